// The user settings: schema with types, defaults and bounds, kept as one object in the storage
// under "corvale-settings"; normalises every write, tells listeners, mirrors two settings into
// the store and applies the colour theme.
const QuorSettings = (() => {
  'use strict';

  const STORAGE_KEY = 'corvale-settings';

  const SCHEMA = Object.freeze({
    radarRange: { type: 'number', default: 96, min: 16, max: 256, step: 8 },
    radarAlerts: { type: 'boolean', default: true },
    buddiesOnlineOnly: { type: 'boolean', default: false },
    destFeed: { type: 'string', default: 'mobile' },
    autoReconnect: { type: 'boolean', default: true },
    autoSitAfterLogin: { type: 'boolean', default: false },
    debugLogDiagnostics: { type: 'boolean', default: false },
    voiceEnabled: { type: 'boolean', default: true },
    voiceVolume: { type: 'number', default: 80, min: 0, max: 100, step: 1 },
    voiceMicVolume: { type: 'number', default: 100, min: 0, max: 200, step: 5 },
    voiceMicDevice: { type: 'string', default: '' },
    voiceOutputDevice: { type: 'string', default: '' },
    parcelMusicEnabled: { type: 'boolean', default: false },
    parcelMusicVolume: { type: 'number', default: 50, min: 0, max: 100, step: 1 },
    chatLogsAvatars: { type: 'boolean', default: false },
    chatLogsGroups: { type: 'boolean', default: false },
    chatLogsLocal: { type: 'boolean', default: false },
    chatLogsAsked: { type: 'boolean', default: false },
    objectsRange: { type: 'number', default: 32, choices: [16, 32, 48, 64, 96, 128, 256, 384] },
    objectsIncludeAttachments: { type: 'boolean', default: false },
    objectsIncludePhysical: { type: 'boolean', default: true },
    scriptDocsExpanded: { type: 'boolean', default: true },
    chatRadarPanel: { type: 'boolean', default: false },
    imSound: { type: 'boolean', default: true },
    imSoundGroups: { type: 'boolean', default: false },
    dataSaver: { type: 'boolean', default: false },
    maturity: { type: 'string', default: 'moderate', choices: ['general', 'moderate', 'adult'] },
    maturityAsked: { type: 'boolean', default: false },
    theme: { type: 'string', default: 'dark', choices: ['dark', 'light', 'system'] },
  });

  let current = {};
  const listeners = new Set();
  let systemWatch = false;

  function normalize(key, value) {
    const def = SCHEMA[key];
    if (key === 'objectsRange') {
      const n = parseInt(value, 10);
      return def.choices.includes(n) ? n : def.default;
    }
    if (def.type === 'boolean') return !!value;
    if (def.type === 'number') {
      let n = parseInt(value, 10);
      if (Number.isNaN(n)) return def.default;
      if (def.min !== undefined) n = Math.max(def.min, n);
      if (def.max !== undefined) n = Math.min(def.max, n);
      if (def.step) n = Math.round(n / def.step) * def.step;
      return n;
    }
    const text = value === undefined || value === null ? '' : String(value).trim();
    if (def.choices && !def.choices.includes(text)) return def.default;
    return text || def.default;
  }

  function prefersDark() {
    try {
      if (typeof globalThis.matchMedia !== 'function') return true;
      return globalThis.matchMedia('(prefers-color-scheme: dark)').matches;
    } catch (_) {
      return true;
    }
  }

  function resolveTheme(name) {
    if (name === 'light') return 'light';
    if (name === 'system') return prefersDark() ? 'dark' : 'light';
    return 'dark';
  }

  function applyTheme(name) {
    if (name === 'system' && !systemWatch && typeof globalThis.matchMedia === 'function') {
      try {
        const mq = globalThis.matchMedia('(prefers-color-scheme: dark)');
        const again = () => { if (current.theme === 'system') applyTheme('system'); };
        if (typeof mq.addEventListener === 'function') mq.addEventListener('change', again);
        else if (typeof mq.addListener === 'function') mq.addListener(again);
        systemWatch = true;
      } catch (_) { /* no system watcher */ }
    }
    const effective = resolveTheme(name);
    const light = effective === 'light';
    document.documentElement.setAttribute('data-theme', effective);
    const meta = document.querySelector('meta[name="theme-color"]');
    if (meta) meta.setAttribute('content', light ? '#faf7f2' : '#16120c');
    const sun = document.getElementById('theme-icon-sun');
    const moon = document.getElementById('theme-icon-moon');
    if (sun) sun.hidden = !light;
    if (moon) moon.hidden = light;
    const btn = document.getElementById('btn-theme');
    if (btn) {
      const label = light ? 'Switch to dark mode' : 'Switch to light mode';
      btn.title = label;
      btn.setAttribute('aria-label', label);
    }
    return effective;
  }

  function init() {
    const stored = QuorUtils.storageGet(STORAGE_KEY, null);
    const src = stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : {};
    const next = {};
    for (const key of Object.keys(SCHEMA)) {
      next[key] = Object.prototype.hasOwnProperty.call(src, key) ? normalize(key, src[key]) : SCHEMA[key].default;
    }
    current = next;
    QuorUtils.storageSet(STORAGE_KEY, current);
    QuorState.patch({ radarRange: current.radarRange, radarAlerts: current.radarAlerts });
    applyTheme(current.theme);
  }

  function get(key) {
    if (!Object.prototype.hasOwnProperty.call(SCHEMA, key)) return undefined;
    return Object.prototype.hasOwnProperty.call(current, key) ? current[key] : SCHEMA[key].default;
  }

  function set(key, value) {
    if (!Object.prototype.hasOwnProperty.call(SCHEMA, key)) return;
    const v = normalize(key, value);
    current[key] = v;
    QuorUtils.storageSet(STORAGE_KEY, current);
    if (key === 'theme') applyTheme(v);
    if (key === 'radarRange' || key === 'radarAlerts') QuorState.patch({ [key]: v });
    for (const fn of Array.from(listeners)) {
      try { fn(key, v); } catch (_) { /* isolated */ }
    }
  }

  function onChange(listener) {
    if (typeof listener !== 'function') return () => {};
    listeners.add(listener);
    return () => listeners.delete(listener);
  }

  function effectiveTheme() { return resolveTheme(get('theme')); }

  function toggleTheme() { set('theme', effectiveTheme() === 'light' ? 'dark' : 'light'); }

  return { init, get, set, onChange, applyTheme, effectiveTheme, toggleTheme, SCHEMA };
})();
QuorUtils.provide('QuorSettings', QuorSettings);
