// The command and event bridge: the only module that touches the shell's page global.
const QuorBridge = (() => {
  'use strict';

  const UNAVAILABLE = 'The Zoph Client back end is unavailable: run this page inside the application, not in a browser.';

  function shell() {
    const g = globalThis.__ZOPH__;
    return g && typeof g === 'object' ? g : null;
  }

  function invoke(command, args) {
    const s = shell();
    if (!s || typeof s.invoke !== 'function') return Promise.reject(new Error(UNAVAILABLE));
    try {
      return Promise.resolve(s.invoke(command, args === undefined || args === null ? {} : args));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  // The browser host's page opened at an address without its key: no command can reach the core.
  const KEY_MISSING = 'This address lacks its key: open the address Zoph Client printed when it started '
    + '(the line "serving http://127.0.0.1:…/?token=…").';
  function keyMissing() {
    const s = shell();
    return !!(s && s.keyMissing === true);
  }

  function listen(name, callback) {
    const s = shell();
    if (!s || typeof s.listen !== 'function') return Promise.resolve(() => {});
    try {
      return Promise.resolve(s.listen(name, (payload) => callback(payload)));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  // The desktop window serves the page from its own scheme; the browser host over http from
  // 127.0.0.1, to a browser the resident is already looking at.
  const inBrowser = () => typeof location !== 'undefined' && /^https?:$/.test(location.protocol);

  // A part of a mail link as it goes out: percent-encoded but for letters, digits and "-._~"
  // (an address list also keeps "@", "," and "+").
  function mailEncoded(text, address) {
    const out = encodeURIComponent(text).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
    return address ? out.replace(/%(40|2C|2B)/g, (_, hex) => String.fromCharCode(parseInt(hex, 16))) : out;
  }

  // A mail link keeps what a mail needs: its addresses, and a subject and a body; every other
  // field (cc, bcc, an attachment) and a fragment stay behind. A mail program may decode a link
  // before it parses it, so the link is read decoded, as such a program reads it: an encoded "?",
  // "&" or "#" brings in no field of its own. What is kept goes out encoded again. A link that
  // still holds an encoding once decoded (encoded twice), or that has no address, opens nothing
  // (null).
  function mailFields(url) {
    let text;
    try { text = decodeURIComponent(url.slice('mailto:'.length).split('#')[0]); } catch (_) { return null; }
    text = text.split('#')[0];
    if (/%[0-9a-f]{2}/i.test(text)) return null;
    const [address, query] = text.split(/\?(.*)/s);
    if (!address) return null;
    const kept = (query === undefined ? [] : query.split('&'))
      .filter((field) => /^(subject|body)$/i.test(field.split('=')[0]))
      .map((field) => field.split(/=(.*)/s).slice(0, 2).map((part) => mailEncoded(part, false)).join('='));
    const head = `mailto:${mailEncoded(address, true)}`;
    return kept.length ? `${head}?${kept.join('&')}` : head;
  }

  // Opens a link: in the browser host as a new tab of the resident's own browser (never with a
  // program on the host), in the window with the system's handler. Only the schemes the shell's
  // opener accepts.
  function openUrl(url) {
    const s = shell();
    let text = typeof url === 'string' ? url.trim() : '';
    if (!/^(https?:\/\/|mailto:|tel:)/i.test(text)) return Promise.reject(new Error('This link cannot be opened.'));
    if (/^mailto:/i.test(text)) text = mailFields(text);
    if (text === null) return Promise.reject(new Error('This link cannot be opened.'));
    if (inBrowser() && typeof window !== 'undefined' && typeof window.open === 'function') {
      const tab = window.open(text, '_blank');
      if (!tab) return Promise.reject(new Error('The browser did not open a new tab; it may be blocking pop-ups for this page.'));
      try { tab.opener = null; } catch (_) { /* a tab of another origin */ }
      return Promise.resolve(true);
    }
    if (!s || !s.opener || typeof s.opener.openUrl !== 'function') return Promise.reject(new Error(UNAVAILABLE));
    try {
      return Promise.resolve(s.opener.openUrl(text));
    } catch (err) {
      return Promise.reject(err);
    }
  }

  function exitProcess(code) {
    const s = shell();
    if (!s || !s.process || typeof s.process.exit !== 'function') return Promise.reject(new Error(UNAVAILABLE));
    return Promise.resolve(s.process.exit(code | 0));
  }

  function restartProcess() {
    const s = shell();
    if (!s || !s.process || typeof s.process.restart !== 'function') return Promise.reject(new Error(UNAVAILABLE));
    return Promise.resolve(s.process.restart());
  }

  function num(v, fallback) {
    const n = Number(v);
    return n && !Number.isNaN(n) ? n : fallback;
  }

  function text(v, fallback) {
    return v === undefined || v === null ? fallback : String(v);
  }

  function mapTile(level, x, y, server) {
    const args = { level: num(level, 1), x: num(x, 0), y: num(y, 0) };
    if (server !== undefined && server !== null) args.server = server;
    return invoke('bridge_map_tile', args);
  }

  function mapRegions(tiles) { return invoke('bridge_map_regions', { tiles: text(tiles, '') }); }
  function mapRegion(x, y) { return invoke('bridge_map_region', { x: num(x, 0), y: num(y, 0) }); }
  function regionByName(name) { return invoke('bridge_region_by_name', { name: text(name, '') }); }
  function destinations(feed) { return invoke('bridge_destinations', { feed: text(feed, 'mobile') || 'mobile' }); }
  function version() { return invoke('bridge_version'); }

  return {
    invoke, listen, openUrl, exitProcess, restartProcess, keyMissing, KEY_MISSING,
    mapTile, mapRegions, mapRegion, regionByName, destinations, version,
  };
})();
QuorUtils.provide('QuorBridge', QuorBridge);
