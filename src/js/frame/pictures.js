// Pictures from outside the page (profile pictures, a parcel's snapshot, the pictures of feeds
// and of the destination guide, link previews): the core fetches each one through its guard (the
// checked address pinned, every redirect checked), the page takes its bytes from its own origin
// and shows it from a blob: address of its own, so the page's loader never asks an outside host.
// A picture that cannot be had is drawn as a placeholder that says so, never as an empty box.
const QuorPictures = (() => {
  'use strict';

  // The pictures remembered: at most this many, holding at most this many bytes together (the
  // newest is kept whatever its size).
  const CACHE_MAX = 256;
  const CACHE_BYTES = 64 * 1024 * 1024;
  const cache = new Map(); // address -> promise of the blob: address (oldest first)
  const sizes = new Map(); // address -> bytes of its picture, once it has come
  let heldBytes = 0;
  const onMissing = new WeakMap(); // img -> what its view does in place of the placeholder
  const wired = new WeakSet();

  // A framed landscape with "No picture" under it, in neutral greys that read on every theme.
  const PLACEHOLDER = `data:image/svg+xml,${encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 160 120">'
    + '<rect width="160" height="120" fill="#8a8f98" fill-opacity="0.18"/>'
    + '<rect x="1" y="1" width="158" height="118" fill="none" stroke="#8a8f98" stroke-width="2" stroke-dasharray="6 4"/>'
    + '<path d="M52 78l18-22 12 14 8-9 18 17z" fill="#8a8f98"/><circle cx="98" cy="44" r="7" fill="#8a8f98"/>'
    + '<text x="80" y="102" text-anchor="middle" font-family="sans-serif" font-size="13" fill="#6b7079">No picture</text>'
    + '</svg>')}`;

  // The page's own files and addresses it made itself load as they are.
  function isLocal(url) {
    return /^(data|blob):/i.test(url) || !/^[a-z][a-z0-9+.-]*:/i.test(url);
  }

  function bytesOf(b64) {
    const raw = atob(b64);
    const out = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i += 1) out[i] = raw.charCodeAt(i);
    return out;
  }

  // An address of the page for a picture the core answered as text ({contentType, b64}, a map
  // tile): a blob: address (to be revoked when dropped), or a data: address where the page cannot
  // make one.
  function fromCore(answer) {
    const type = String(answer.contentType || 'image/jpeg');
    if (typeof URL === 'undefined' || typeof URL.createObjectURL !== 'function' || typeof Blob === 'undefined') {
      return { url: `data:${type};base64,${answer.b64}`, revoke: false };
    }
    return { url: URL.createObjectURL(new Blob([bytesOf(answer.b64)], { type })), revoke: true };
  }

  function forget(url) {
    const entry = cache.get(url);
    cache.delete(url);
    heldBytes -= sizes.get(url) || 0;
    sizes.delete(url);
    if (entry) entry.then((made) => { if (made.startsWith('blob:')) URL.revokeObjectURL(made); }, () => {});
  }

  // Lets the oldest pictures go until the cache is within its bounds; `keep` (the one just asked
  // for or just come) stays.
  function trim(keep) {
    for (const oldest of cache.keys()) {
      if (cache.size <= 1 || (cache.size <= CACHE_MAX && heldBytes <= CACHE_BYTES)) break;
      if (oldest !== keep) forget(oldest);
    }
  }

  // The core answers {contentType, url}: `url` is a path of the page's own origin where the
  // fetched picture waits, handed over once; the page keeps it as a blob of its own.
  function fetchThroughCore(url) {
    const bridge = QuorUtils.module('QuorBridge');
    if (!bridge || typeof bridge.invoke !== 'function') return Promise.reject(new Error('no bridge'));
    return Promise.resolve(bridge.invoke('bridge_picture', { url })).then((answer) => {
      if (!answer || typeof answer.url !== 'string' || !answer.url.startsWith('/picture/')) throw new Error('no picture');
      return fetch(answer.url, { cache: 'no-store' });
    }).then((response) => {
      if (!response.ok) throw new Error(`picture not handed over (HTTP ${response.status})`);
      return response.blob();
    }).then((blob) => {
      const made = URL.createObjectURL(blob);
      if (cache.has(url) && !sizes.has(url)) {
        sizes.set(url, blob.size);
        heldBytes += blob.size;
        trim(url);
      }
      return made;
    });
  }

  // The blob: address of the picture at `url`, asked of the core once while it is remembered.
  function load(url) {
    const known = cache.get(url);
    if (known) {
      cache.delete(url);
      cache.set(url, known);
      return known;
    }
    const made = fetchThroughCore(url);
    made.catch(() => {});
    cache.set(url, made);
    trim(url);
    return made;
  }

  function markMissing(img) {
    const instead = onMissing.get(img);
    if (instead) { instead(img); return; }
    img.classList.add('picture--missing');
    img.title = 'Picture unavailable';
    if (img.getAttribute('src') !== PLACEHOLDER) img.src = PLACEHOLDER;
  }

  // Shows the picture at `url` in `img`. When it cannot be had, `options.onMissing(img)` runs
  // when given, else the placeholder is drawn. Answers a promise of whether the picture is shown.
  function show(img, url, options) {
    if (!img) return Promise.resolve(false);
    const want = String(url || '').trim();
    img.dataset.picture = want;
    img.classList.remove('picture--missing');
    img.removeAttribute('title');
    if (options && typeof options.onMissing === 'function') onMissing.set(img, options.onMissing);
    else onMissing.delete(img);
    if (!wired.has(img)) {
      wired.add(img);
      // A picture that arrives but does not decode is missing too.
      img.addEventListener('error', () => {
        if (img.dataset.picture && img.getAttribute('src') !== PLACEHOLDER) markMissing(img);
      });
    }
    const missing = () => {
      if (img.dataset.picture === want) markMissing(img);
      return false;
    };
    if (!want) return Promise.resolve(missing());
    if (isLocal(want)) {
      if (img.getAttribute('src') !== want) img.src = want;
      return Promise.resolve(true);
    }
    return load(want).then((blobUrl) => {
      if (img.dataset.picture !== want) return false;
      if (img.getAttribute('src') !== blobUrl) img.src = blobUrl;
      return true;
    }, missing);
  }

  // Fills every `img[data-picture-src]` inside `root` (views that draw markup name the address
  // there instead of in src).
  function fill(root) {
    if (!root || typeof root.querySelectorAll !== 'function') return;
    for (const img of root.querySelectorAll('img[data-picture-src]')) {
      const url = img.getAttribute('data-picture-src');
      img.removeAttribute('data-picture-src');
      show(img, url);
    }
  }

  return { show, fill, fromCore, PLACEHOLDER };
})();
QuorUtils.provide('QuorPictures', QuorPictures);
