// Avatar thumbnails: the small pictures of residents and groups in lists and dialogs. A
// thumbnail is a page element carrying what it shows in data attributes: the profile picture
// or group insignia from the profile cache, or initials until (or unless) one is known.
const QuorAvatarThumb = (() => {
  'use strict';

  const SIZE = 64;
  const SELECTOR = '.avatar-thumb[data-agent-id], .entity-item__avatar[data-agent-id], .im-session__avatar[data-agent-id]';
  const ATTRS = ['data-agent-id', 'data-kind', 'data-label', 'data-online', 'data-image-id', 'data-resolve-image'];

  function profiles() { return typeof QuorProfiles !== 'undefined' ? QuorProfiles : null; }
  function norm(id) { const p = profiles(); return p ? p.normId(id) : String(id || '').trim().toLowerCase(); }
  function zero(id) { const p = profiles(); return p ? p.isZero(id) : !id; }

  function setAttrs(el, id, options) {
    const o = options || {};
    for (const a of ATTRS) el.removeAttribute(a);
    if (id !== undefined && id !== null && id !== '') el.setAttribute('data-agent-id', String(id));
    if (o.kind) el.setAttribute('data-kind', String(o.kind));
    if (o.label) el.setAttribute('data-label', String(o.label));
    if (o.online) el.setAttribute('data-online', '1');
    if (o.imageId && !zero(o.imageId)) el.setAttribute('data-image-id', norm(o.imageId));
    if (o.resolveImage) el.setAttribute('data-resolve-image', '1');
  }

  function setClasses(el, options) {
    const o = options || {};
    for (const c of Array.from(el.classList)) if (c.startsWith('avatar-thumb')) el.classList.remove(c);
    el.classList.add('avatar-thumb');
    if (o.size) el.classList.add(`avatar-thumb--${o.size}`);
    if (o.online) el.classList.add('avatar-thumb--online');
    if (o.kind === 'group') el.classList.add('avatar-thumb--group');
    if (o.kind === 'session') el.classList.add('avatar-thumb--session');
    for (const c of String(o.className || '').split(/\s+/).filter(Boolean)) el.classList.add(c);
  }

  // A thumbnail drawn again keeps its element when it shows the same kind of thing: only the
  // text or the picture's address changes, which costs the page no new style or layout.
  function showInitials(el, text) {
    const current = el.firstElementChild;
    if (current && el.childNodes.length === 1 && current.className === 'avatar-thumb__initials') {
      if (current.textContent !== text) current.textContent = text;
    } else {
      const span = document.createElement('span');
      span.className = 'avatar-thumb__initials';
      span.textContent = text;
      el.replaceChildren(span);
    }
    el.classList.remove('avatar-thumb--image');
  }

  function fallbackInitials(el) {
    const label = el.getAttribute('data-label') || '';
    if (label) return QuorUtils.initials(label);
    return el.getAttribute('data-kind') === 'group' ? 'G' : '?';
  }

  function showPicture(el, url) {
    const current = el.firstElementChild;
    const kept = current && el.childNodes.length === 1 && current.tagName === 'IMG' && current.className === 'avatar-thumb__img';
    el.classList.add('avatar-thumb--image');
    if (kept && current.getAttribute('data-for') === url) return;
    const img = kept ? current : document.createElement('img');
    if (!kept) {
      img.className = 'avatar-thumb__img';
      img.alt = '';
      img.loading = 'lazy';
      img.decoding = 'async';
      el.replaceChildren(img);
    }
    img.setAttribute('data-for', url);
    // Through the core; a picture that cannot be had leaves the initials.
    QuorPictures.show(img, url, { onMissing: () => { if (img.parentNode === el) showInitials(el, fallbackInitials(el)); } });
  }

  function fill(el) {
    const p = profiles();
    const id = el.getAttribute('data-agent-id') || '';
    const kind = el.getAttribute('data-kind') || 'avatar';
    const label = el.getAttribute('data-label') || '';
    if (kind === 'group') {
      const given = el.getAttribute('data-image-id') || '';
      const insignia = !zero(given) ? given : (p ? p.getGroupInsigniaId(id) : '');
      const url = p && !zero(insignia) ? p.textureImageUrl(insignia, SIZE) : '';
      if (url) showPicture(el, url);
      else showInitials(el, 'G');
      return;
    }
    const imageId = p ? p.getImageId(id) : '';
    const url = p && !zero(imageId) ? p.textureImageUrl(imageId, SIZE) : '';
    if (url) {
      showPicture(el, url);
      return;
    }
    showInitials(el, label ? QuorUtils.initials(label) : '?');
    if (id && el.getAttribute('data-resolve-image') === '1' && p) askWhenShown(el);
  }

  // A missing picture is asked for once its thumbnail has been in view a moment: a list of
  // thousands asks for the rows the resident looks at, not for every row it holds, nor for
  // rows scrolled past. Without an observer (an old engine) it is asked at once.
  const IN_VIEW_MS = 150;
  const watched = new Map(); // thumbnail -> timer while in view, 0 while out of it
  let watcher = null;
  let sweepAt = 500;

  function askPicture(el) {
    const p = profiles();
    const id = el.getAttribute('data-agent-id') || '';
    if (p && id && el.getAttribute('data-resolve-image') === '1') p.queueAvatarThumb(id);
  }

  function unwatch(el) {
    clearTimeout(watched.get(el));
    watched.delete(el);
    if (watcher) watcher.unobserve(el);
  }

  function onSeen(entries) {
    for (const entry of entries) {
      const el = entry.target;
      if (!watched.has(el)) continue;
      clearTimeout(watched.get(el));
      if (entry.isIntersecting) watched.set(el, setTimeout(() => { unwatch(el); askPicture(el); }, IN_VIEW_MS));
      else if (el.isConnected) watched.set(el, 0);
      else unwatch(el);
    }
  }

  function askWhenShown(el) {
    if (typeof IntersectionObserver !== 'function') { askPicture(el); return; }
    if (watched.has(el)) return;
    if (!watcher) watcher = new IntersectionObserver(onSeen);
    watched.set(el, 0);
    watcher.observe(el);
    // Thumbnails of redrawn lists leave the page without ever being seen: forget those.
    if (watched.size > sweepAt) {
      for (const old of Array.from(watched.keys())) if (!old.isConnected) unwatch(old);
      sweepAt = Math.max(500, watched.size * 2);
    }
  }

  function refresh(el) {
    if (!el || typeof el.getAttribute !== 'function') return;
    if (el.matches(SELECTOR) || el.classList.contains('avatar-thumb')) {
      fill(el);
      return;
    }
    // Views hand over a list or a row now and then: fill the thumbnails inside it instead.
    for (const inner of el.querySelectorAll(SELECTOR)) fill(inner);
  }

  function create(id, options) {
    const el = document.createElement('div');
    setAttrs(el, id, options);
    setClasses(el, options);
    fill(el);
    return el;
  }

  function apply(target, id, options) {
    const el = typeof target === 'string' ? document.getElementById(target) : target;
    if (!el) return null;
    setAttrs(el, id, options);
    setClasses(el, options);
    fill(el);
    return el;
  }

  function mountIn(container, id, options) {
    if (!container) return null;
    const el = create(id, options);
    container.replaceChildren(el);
    return el;
  }

  function refreshAll(root) {
    const scope = root || document;
    if (scope.matches && scope.matches(SELECTOR)) fill(scope);
    for (const el of scope.querySelectorAll(SELECTOR)) fill(el);
  }

  // The thumbnails of one (normalised) id: the page's selector engine picks the few whose id
  // holds it in any case, and those that hold it with other spacing are kept too.
  function thumbnailsOf(id) {
    const holding = SELECTOR.replaceAll('[data-agent-id]', `[data-agent-id*="${id.replace(/["\\]/g, '\\$&')}" i]`);
    return Array.from(document.querySelectorAll(holding)).filter((el) => norm(el.getAttribute('data-agent-id')) === id);
  }

  let started = false;
  function init() {
    if (started) return;
    const p = profiles();
    if (!p || typeof p.onChange !== 'function') return;
    started = true;
    p.onChange((change) => {
      if (!change || (change.kind !== 'avatar' && change.kind !== 'group')) return;
      if (!change.id) {
        refreshAll();
        return;
      }
      for (const el of thumbnailsOf(change.id)) fill(el);
    });
  }

  return { create, apply, mountIn, refresh, refreshAll, init };
})();
QuorUtils.provide('QuorAvatarThumb', QuorAvatarThumb);
