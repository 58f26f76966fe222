// The parcel music player: one audio element plays the parcel's music stream while parcel music
// is on, and the top bar's small bar shows the stream, a play/stop toggle and the volume.
const QuorParcelMusic = (() => {
  'use strict';

  const mod = (name) => QuorUtils.module(name);
  const st = {
    audio: null,
    url: '',
    enabled: false,
    volume: 0.5,
    playing: false,
    retried: false,
    sources: new Map(), // the stream's address (or its https form) -> the core's relay of it
    listeners: [],
    el: {},
  };

  // The desktop window's own scheme is registered as secure, so it counts as https: too.
  function mixedContent(url) {
    try {
      const scheme = window.location.protocol;
      return (scheme === 'https:' || scheme === 'zoph:') && /^http:\/\//i.test(String(url));
    } catch (_) {
      return false;
    }
  }
  function warn(message) {
    const errors = mod('QuorErrors');
    if (errors && typeof errors.warn === 'function') errors.warn('parcel-music', `${message} url=${st.url}`);
  }
  function setStatus(text) {
    if (st.el.now) st.el.now.textContent = text;
    if (st.el.bar) st.el.bar.title = text || 'Parcel music';
  }
  function refresh() {
    const t = st.el.toggle;
    if (t) {
      t.setAttribute('aria-pressed', st.enabled ? 'true' : 'false');
      t.title = st.enabled ? 'Stop parcel music' : 'Play parcel music';
    }
    if (st.el.iconOn) st.el.iconOn.hidden = !st.enabled;
    if (st.el.iconOff) st.el.iconOff.hidden = st.enabled;
    for (const fn of st.listeners) {
      try { fn(); } catch (_) { /* a listener's fault is its own */ }
    }
  }
  function errorText() {
    const code = st.audio && st.audio.error ? st.audio.error.code : 0;
    const text = { 1: 'playback aborted', 2: 'network error', 3: 'cannot decode the stream', 4: 'stream format not supported' }[code] || 'unknown error';
    const insecure = mixedContent(st.url) ? ' (insecure http:// stream blocked on an https:// page)' : '';
    return `${text}${insecure} [code ${code}]`;
  }
  function audio() {
    if (st.audio) return st.audio;
    const a = new Audio();
    // CORS mode: the request names the page's origin, which is all the core's relay answers.
    a.crossOrigin = 'anonymous';
    a.preload = 'none';
    a.volume = st.volume;
    a.addEventListener('playing', () => { st.playing = true; refresh(); });
    a.addEventListener('pause', () => { st.playing = false; refresh(); });
    a.addEventListener('error', () => {
      // stop() empties the source, which raises an error of its own: not a stream failure.
      if (!a.getAttribute('src')) return;
      st.playing = false;
      if (!st.retried && mixedContent(st.url) && st.enabled) {
        st.retried = true;
        warn('http stream failed, retrying over https');
        play();
        return;
      }
      refresh();
      const description = errorText();
      warn(`stream error: ${description}`);
      if (st.url) setStatus(`Stream unavailable (${description}): ${st.url}`);
    });
    st.audio = a;
    return a;
  }
  // Starts the audio element on `source` (the core's relay of the stream `url`).
  function start(source, url) {
    const a = audio();
    if (a.getAttribute('src') !== source) a.src = source;
    a.volume = st.volume;
    const started = () => { st.playing = true; refresh(); setStatus(`Playing: ${url}`); };
    let pending;
    try {
      pending = a.play();
    } catch (err) {
      pending = Promise.reject(err);
    }
    if (!pending || typeof pending.then !== 'function') { started(); return; }
    pending.then(started, (err) => {
      st.playing = false;
      refresh();
      const name = (err && err.name) || 'error';
      warn(`play() rejected: ${name}${mixedContent(url) ? ' (insecure http:// stream on an https:// page)' : ''}`);
      setStatus(name === 'NotAllowedError' ? `Click Play to start: ${url}` : `Could not start (${name}): ${url}`);
    });
  }
  // The media stack never fetches a parcel owner's address itself: the core judges the address,
  // fetches the stream through its guard (the checked address pinned, every redirect checked) and
  // relays it on a loopback address of its own, which is what the audio element plays. Nothing is
  // fetched for an address it refuses.
  function play() {
    if (!st.url) return;
    const url = st.url;
    const form = st.retried && mixedContent(url) ? url.replace(/^http:\/\//i, 'https://') : url;
    if (st.sources.has(form)) { start(st.sources.get(form), url); return; }
    const bridge = mod('QuorBridge');
    const opened = bridge && typeof bridge.invoke === 'function'
      ? Promise.resolve(bridge.invoke('sl_parcel_music_open', { url: form }))
      : Promise.reject(new Error('the address could not be checked'));
    opened.then((answer) => {
      const source = answer && typeof answer.source === 'string' ? answer.source : '';
      if (!source) throw new Error('the stream could not be opened');
      if (st.url !== url) return;
      st.sources.set(form, source);
      if (st.enabled) start(source, url);
    }).catch((err) => {
      if (st.url !== url) return;
      const reason = (err && err.message) || String(err || 'refused');
      warn(`stream refused: ${reason}`);
      setStatus(`Stream refused (${reason}): ${url}`);
    });
  }
  function stop() {
    if (st.audio) {
      st.audio.pause();
      try {
        st.audio.removeAttribute('src');
        st.audio.load();
      } catch (_) { /* nothing left to stop */ }
    }
    st.playing = false;
    refresh();
  }
  function showBar(on) { if (st.el.bar) st.el.bar.hidden = !on; }
  function applyUrl(value) {
    const url = value == null ? '' : String(value).trim();
    if (url === st.url) { showBar(!!url); return; }
    stop();
    st.url = url;
    st.retried = false;
    st.sources.clear();
    showBar(!!url);
    if (st.el.bar) {
      if (url) { st.el.bar.dataset.copy = url; st.el.bar.dataset.copyLabel = 'Copy stream URL'; }
      else { delete st.el.bar.dataset.copy; delete st.el.bar.dataset.copyLabel; }
    }
    refresh();
    if (!url) { setStatus(''); return; }
    if (st.enabled) play();
    else setStatus(`Parcel music available: ${url}`);
  }
  function settings() { return mod('QuorSettings'); }
  function setEnabled(flag) {
    st.enabled = !!flag;
    const s = settings();
    if (s) s.set('parcelMusicEnabled', st.enabled);
    refresh();
    if (st.enabled) { if (st.url) play(); return; }
    stop();
    if (st.url) setStatus(`Parcel music available: ${st.url}`);
  }
  function toggle() { setEnabled(!st.playing); }
  function parsePercent(value) {
    const n = parseInt(String(value), 10);
    return Math.min(100, Math.max(0, Number.isNaN(n) ? 50 : n));
  }
  function setVolume(value) {
    const percent = parsePercent(value);
    st.volume = percent / 100;
    if (st.audio) st.audio.volume = st.volume;
    if (st.el.volume) st.el.volume.value = String(percent);
    const s = settings();
    if (s) s.set('parcelMusicVolume', percent);
  }
  function init() {
    const $ = (id) => document.getElementById(id);
    // The visible shell's app bar is the top bar the resident sees: the bar moves there.
    const appbar = $('gaming-appbar');
    const balance = $('gaming-top-balance');
    if (appbar && $('parcel-music')) appbar.insertBefore($('parcel-music'), balance && balance.parentElement === appbar ? balance : null);
    st.el = {
      bar: $('parcel-music'), toggle: $('parcel-music-toggle'), iconOn: $('parcel-music-icon-on'),
      iconOff: $('parcel-music-icon-off'), volume: $('parcel-music-volume'), now: $('parcel-music-now'),
    };
    const s = settings();
    if (s) {
      st.enabled = s.get('parcelMusicEnabled') === true;
      const v = Number(s.get('parcelMusicVolume'));
      st.volume = (Number.isFinite(v) ? Math.min(100, Math.max(0, v)) : 50) / 100;
    }
    if (st.el.volume) {
      st.el.volume.value = String(Math.round(st.volume * 100));
      st.el.volume.addEventListener('input', () => setVolume(st.el.volume.value));
    }
    if (st.el.toggle) st.el.toggle.addEventListener('click', toggle);
    const menu = mod('QuorContextMenu');
    if (menu && typeof menu.register === 'function') {
      menu.register('#parcel-music', () => [
        { label: st.enabled ? 'Stop the stream' : 'Play the stream', action: toggle, disabled: !st.url },
        { label: 'Music settings', action: () => { const nav = mod('QuorNavigation'); if (nav && nav.switchTab) nav.switchTab('settings'); } },
      ]);
    }
    showBar(false);
    refresh();
    if (s && typeof s.onChange === 'function') {
      s.onChange((key, value) => {
        if (key === 'parcelMusicEnabled') {
          const flag = value === true;
          if (flag === st.enabled) return;
          st.enabled = flag;
          refresh();
          if (flag) { if (st.url) play(); } else { stop(); if (st.url) setStatus(`Parcel music available: ${st.url}`); }
        } else if (key === 'parcelMusicVolume') {
          const n = Number(value);
          const percent = Math.min(100, Math.max(0, Number.isFinite(n) ? n : 0));
          if (percent === Math.round(st.volume * 100)) return;
          st.volume = percent / 100;
          if (st.audio) st.audio.volume = st.volume;
          if (st.el.volume) st.el.volume.value = String(percent);
        }
      });
    }
    const state = mod('QuorState');
    if (state) {
      state.on('change', (patch) => {
        if (!patch) return;
        if ('parcel' in patch) applyUrl(patch.parcel && patch.parcel.musicUrl ? patch.parcel.musicUrl : '');
        if (patch.connected === false || patch.sessionLost === true) applyUrl('');
      });
      state.on('reset', () => applyUrl(''));
      const p = state.get().parcel;
      if (p && p.musicUrl) applyUrl(p.musicUrl);
    }
  }

  return {
    init, applyUrl, setEnabled, setVolume, toggle, stop,
    nowPlaying: () => (st.playing ? st.url : ''),
    state: () => ({ url: st.url, enabled: st.enabled, playing: st.playing }),
    onChange: (fn) => { if (typeof fn === 'function') st.listeners.push(fn); },
  };
})();
QuorUtils.provide('QuorParcelMusic', QuorParcelMusic);
