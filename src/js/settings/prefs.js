/*
 * QuorGaming, the shell's preferences: cleaning and applying them (theme, accent, fonts),
 * loading and saving an account's settings, the theme code and the preferences file.
 */
var QuorGamingParts = QuorGamingParts || {};
QuorGamingParts.prefs = (shared) => {
  'use strict';

  const {
    K, SCOPED_LOOSE, DEFAULT_AUTO_REPLY, DEFAULTS, APPEARANCE_FIELDS, THEME_NAMES, LIGHT_THEMES, ACCENTS,
    SYSTEM_STACK, FONTS, CHOICES, THEME_CODE_PREFIX, PREFS_SCHEMA, m, $, isObj, glob, lsGet, lsSet, lsJson,
    scoped, sGet, sSet, sJson, clampNum, scheduleRender, call,
  } = shared;
  // From the other sections, bound once every section is loaded.
  let showRegionFields, restartTrackerTimer;
  shared.link(() => ({ showRegionFields, restartTrackerTimer } = shared));

  // ---- preference cleaning -------------------------------------------------

  function normalizeTheme(v) {
    const t = String(v == null ? '' : v).trim().toLowerCase();
    if (THEME_NAMES.includes(t)) return t;
    if (t === 'light') return 'paper';
    return 'graphite';
  }

  function prefersLight() {
    try {
      return typeof matchMedia === 'function' && matchMedia('(prefers-color-scheme: light)').matches;
    } catch (_) { return false; }
  }

  function resolveTheme(choice) {
    const t = normalizeTheme(choice);
    if (t === 'system') return prefersLight() ? 'paper' : 'graphite';
    return t;
  }

  const HEX6 = /^#[0-9a-fA-F]{6}$/;

  function cleanFontName(v) {
    return String(v == null ? '' : v).replace(/[^A-Za-z0-9 -]/g, '').trim().slice(0, 48);
  }

  function fontStack(choice, custom) {
    if (choice === 'custom') {
      const name = cleanFontName(custom);
      return name ? `"${name}", ${SYSTEM_STACK}` : SYSTEM_STACK;
    }
    return FONTS[choice] || SYSTEM_STACK;
  }

  // Fields the preferences show that the settings module keeps: "Reconnect automatically" is the
  // switch the reconnect rule reads, and the search ratings are pushed to the core from there.
  // The preferences read and write those values and never keep copies of their own.
  const SETTINGS_OWNED = ['autoReconnect', 'maturity'];
  function settingsModule() {
    const st = glob('QuorSettings');
    return st && typeof st.get === 'function' && typeof st.set === 'function' ? st : null;
  }

  function mergePrefs(record) {
    const p = Object.assign({}, DEFAULTS, isObj(record) ? record : {});
    const st = settingsModule();
    if (st) for (const f of SETTINGS_OWNED) p[f] = st.get(f);
    p.theme = normalizeTheme(p.theme);
    p.radarZoom = clampNum(p.radarZoom, 1, 4, 1);
    return p;
  }

  // The theme of Settings (dark, light or the system's) and the theme of Preferences are one
  // setting, kept here: Settings shows the family of the theme in use, and a family chosen there
  // picks a theme of it unless the one in use already is one.
  const themeFamily = (choice) => (choice === 'system' ? 'system' : (LIGHT_THEMES.includes(choice) ? 'light' : 'dark'));
  const FAMILY_THEME = { dark: 'graphite', light: 'paper', system: 'system' };
  let settingsWatched = false;
  function followedBySettings(choice) {
    const st = settingsModule();
    if (!st) return;
    if (!settingsWatched && typeof st.onChange === 'function') {
      settingsWatched = true;
      st.onChange((key, value) => {
        if (key !== 'theme' || !FAMILY_THEME[value] || !m.prefs || themeFamily(normalizeTheme(m.prefs.theme)) === value) return;
        m.prefs.theme = FAMILY_THEME[value];
        savePrefs(m.prefs);
        applyPrefs();
      });
    }
    if (st.get('theme') !== themeFamily(choice)) st.set('theme', themeFamily(choice));
  }

  // ---- colour --------------------------------------------------------------

  function hexToRgb(hex) {
    const h = String(hex).replace('#', '');
    return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
  }
  function rgbToHex(rgb) {
    return `#${rgb.map((c) => Math.max(0, Math.min(255, Math.round(c))).toString(16).padStart(2, '0')).join('')}`;
  }
  function luminance(hex) {
    const [r, g, b] = hexToRgb(hex).map((c) => {
      const s = c / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  }

  function accentColour(p, theme) {
    let colour;
    if (p.accent === 'custom') colour = HEX6.test(String(p.accentCustom)) ? String(p.accentCustom).toLowerCase() : ACCENTS.blue;
    else colour = ACCENTS[p.accent] || ACCENTS.blue;
    if (LIGHT_THEMES.includes(theme) && luminance(colour) > 0.25) {
      colour = rgbToHex(hexToRgb(colour).map((c) => c * 0.65));
    } else if (theme === 'contrast' && luminance(colour) < 0.35) {
      colour = rgbToHex(hexToRgb(colour).map((c) => c + (255 - c) * 0.35));
    }
    return colour;
  }

  // ---- applying ------------------------------------------------------------

  function applyAppearance(p, preview) {
    if (typeof document === 'undefined') return;
    const root = document.documentElement;
    const choice = normalizeTheme(p.theme);
    const theme = resolveTheme(choice);
    const colour = accentColour(p, theme);
    root.style.setProperty('--c-accent', colour);
    root.style.setProperty('--c-accent-ink', luminance(colour) > 0.36 ? '#0e0f11' : '#ffffff');
    for (const v of ['--zoph-purple', '--zoph-accent', '--zoph-accent-soft', '--zoph-accent-glow', '--zoph-accent-deep',
      '--zoph-chat-text', '--zoph-chat-name', '--zoph-chat-font', '--zoph-chat-font-size']) {
      root.style.removeProperty(v);
    }
    root.style.setProperty('--f-ui', fontStack(p.uiFont, p.uiFontCustom));
    root.style.setProperty('--f-chat', p.chatFont === 'same' ? 'var(--f-ui)' : fontStack(p.chatFont, p.chatFontCustom));
    root.style.setProperty('--chat-size', `${clampNum(p.chatFontSize, 10, 24, 14)}px`);
    const attr = (name, field, dflt) => {
      const list = CHOICES[field];
      root.setAttribute(name, list.includes(p[field]) ? p[field] : dflt);
    };
    root.setAttribute('data-zoph-theme', theme);
    root.setAttribute('data-zoph-theme-choice', choice);
    root.setAttribute('data-theme', LIGHT_THEMES.includes(theme) ? 'light' : 'dark');
    attr('data-zoph-text-size', 'textSize', DEFAULTS.textSize);
    attr('data-zoph-chat-layout', 'chatLayout', DEFAULTS.chatLayout);
    attr('data-zoph-name-colors', 'nameColors', DEFAULTS.nameColors);
    attr('data-zoph-name-weight', 'nameWeight', DEFAULTS.nameWeight);
    attr('data-zoph-leading', 'lineSpacing', DEFAULTS.lineSpacing);
    attr('data-zoph-corners', 'corners', DEFAULTS.corners);
    root.setAttribute('data-zoph-timestamps', p.messageTimestamps === false ? 'off' : 'on');
    if (document.body) document.body.classList.toggle('zoph-compact', p.density === 'compact');
    if (!preview) {
      followedBySettings(choice);
      m.loose.mode = theme;
      m.loose.textSize = CHOICES.textSize.includes(p.textSize) ? p.textSize : DEFAULTS.textSize;
      m.loose.accent = p.accent;
      const remember = $('login-remember');
      if (remember) remember.checked = p.rememberLoginName !== false;
      const loc = $('zoph-login-location');
      if (loc && ['last', 'home', 'region'].includes(p.startLocation)) {
        loc.value = p.startLocation;
        showRegionFields();
      }
    }
  }

  function applyPrefs() {
    const p = m.prefs;
    p.theme = normalizeTheme(p.theme);
    m.loose.compact = p.density === 'compact' ? '1' : '0';
    if (['last', 'home', 'region'].includes(p.startLocation)) m.loose.loginLocation = p.startLocation;
    m.loose.notifPrivacy = p.hideNotificationPreviews ? '1' : '0';
    m.loose.objectText = p.showObjectChat ? '1' : '0';
    m.loose.hideBlocked = p.hideBlockedMessages ? '1' : '0';
    m.loose.autoReply = p.blockAutoReply ? '1' : '0';
    m.loose.autoReplyMessage = String(p.blockAutoReplyMessage || '').trim() ? String(p.blockAutoReplyMessage) : DEFAULT_AUTO_REPLY;
    p.radarZoom = clampNum(p.radarZoom, 1, 4, 1);
    if (typeof document !== 'undefined') {
      const root = document.documentElement;
      root.style.setProperty('--zoph-ui-scale', String(clampNum(Number(p.interfaceScale) / 100, 0.75, 1.75, 1)));
      root.setAttribute('data-zoph-online-indicators', p.onlineIndicators === false ? 'off' : 'on');
      root.setAttribute('data-zoph-show-coords', p.showCoordinates === false ? 'off' : 'on');
    }
    applyAppearance(p, false);
    call('QuorState', 'markChatStale');
    const movement = $('gaming-movement-card');
    if (movement) movement.hidden = p.showMovement === false;
    restartTrackerTimer();
    scheduleRender();
  }

  // ---- loading an account's settings ----------------------------------------

  function loadPrefsRecord() {
    let rec = sJson(K.prefs);
    if (!isObj(rec) && m.scope !== 'guest' && lsGet(K.migrated) === null) {
      const old = lsJson(K.prefs);
      // The marker makes this a one-time move, so the record is written to its new key at
      // once rather than with the next save, which may never come.
      if (isObj(old)) lsSet(scoped(K.prefs), JSON.stringify(old));
      lsSet(K.migrated, m.scope);
      rec = isObj(old) ? old : undefined;
    }
    return mergePrefs(rec);
  }

  function loadLoose() {
    const L = {};
    if (sGet(K.defaultsMarker) === null) {
      L.peopleOpen = '1';
      L.movementOpen = '1';
      L.uiVolume = '50';
      L.defaultsMarker = '1';
      sSet(K.peopleOpen, '1');
      sSet(K.movementOpen, '1');
      sSet(K.uiVolume, '50');
      sSet(K.defaultsMarker, '1');
    } else {
      L.defaultsMarker = '1';
      L.peopleOpen = sGet(K.peopleOpen) === '0' ? '0' : '1';
      L.movementOpen = sGet(K.movementOpen) === '0' ? '0' : '1';
      L.uiVolume = String(clampNum(sGet(K.uiVolume), 0, 100, 50));
    }
    const dflt = {
      uiMuted: '0', pingsMuted: '0', showRating: '1', loginLocation: 'last', accent: 'violet', mode: '',
      textSize: 'medium', compact: '0', chatText: '#e8e2ef', chatName: '#cdb8f4', notifPrivacy: '0',
      objectText: '1', hideBlocked: '1', autoReply: '0', autoReplyMessage: DEFAULT_AUTO_REPLY,
    };
    for (const [name, value] of Object.entries(dflt)) {
      const v = sGet(K[name]);
      L[name] = v === null ? value : v;
    }
    return L;
  }

  function saveLoose() {
    for (const name of SCOPED_LOOSE) {
      if (m.loose[name] !== undefined) sSet(K[name], String(m.loose[name]));
    }
  }

  function loadVoice() {
    const rec = sJson(K.voice);
    const v = Object.assign({ deafen: false, micLive: false, voiceVolume: 80, micDevice: '', outputDevice: '', streamVolume: 50 },
      isObj(rec) ? rec : {});
    const vol = clampNum(v.voiceVolume, 0, 100, 80);
    v.voiceVolume = vol === 0 ? 80 : vol;
    v.streamVolume = clampNum(v.streamVolume, 0, 100, 50);
    v.deafen = !!v.deafen;
    v.micLive = !!v.micLive;
    m.voice = v;
    m.rememberedVolume = Math.max(1, v.voiceVolume) || 80;
    const res = sJson(K.residents);
    m.residents = isObj(res) ? res : {};
  }

  function saveVoice() {
    sSet(K.voice, JSON.stringify(m.voice));
  }

  function loadAccount(atStartup) {
    m.prefs = loadPrefsRecord();
    m.loose = loadLoose();
    const tracker = sJson(K.tracker);
    m.tracker = Array.isArray(tracker) ? tracker : [];
    loadVoice();
    const keepLocation = atStartup ? m.loose.loginLocation : null;
    applyPrefs();
    if (atStartup) {
      const loc = $('zoph-login-location');
      if (loc && ['last', 'home', 'region'].includes(keepLocation)) {
        loc.value = keepLocation;
        showRegionFields();
      }
    }
  }

  function savePrefs(record) {
    const rec = Object.assign({}, record, { version: 1 });
    rec.theme = normalizeTheme(rec.theme);
    const st = settingsModule();
    if (st) {
      for (const f of SETTINGS_OWNED) {
        if (rec[f] !== undefined && rec[f] !== st.get(f)) st.set(f, rec[f]);
        delete rec[f];
      }
    }
    lsSet(scoped(K.prefs), JSON.stringify(rec));
  }

  function onAccountConnected(payload) {
    const agent = isObj(payload) && isObj(payload.agent) ? payload.agent : {};
    const id = QuorUtils.lower(agent.id);
    if (!id || id === m.scope) return false;
    m.scope = id;
    lsSet(K.lastScope, id);
    m.blocked.clear();
    loadAccount(false);
    // The block list of the new account is asked for by the "connected" handler.
    scheduleRender();
    return true;
  }

  // ---- theme code and preferences file -------------------------------------

  function utf8ToBase64(str) {
    const bytes = new TextEncoder().encode(str);
    let bin = '';
    for (const b of bytes) bin += String.fromCharCode(b);
    return btoa(bin);
  }
  function base64ToUtf8(b64) {
    const bin = atob(b64);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i += 1) bytes[i] = bin.charCodeAt(i);
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  }

  function exportThemeCode(prefs) {
    const p = isObj(prefs) ? prefs : (m.working || m.prefs);
    try {
      const out = {};
      for (const f of APPEARANCE_FIELDS) if (p[f] !== undefined) out[f] = p[f];
      return THEME_CODE_PREFIX + utf8ToBase64(JSON.stringify(out));
    } catch (_) { return ''; }
  }

  function cleanAppearanceField(field, v) {
    switch (field) {
      case 'theme': return normalizeTheme(v);
      case 'accent': return v === 'custom' || Object.prototype.hasOwnProperty.call(ACCENTS, v) ? v : 'blue';
      case 'accentCustom': return HEX6.test(String(v)) ? String(v).toLowerCase() : '#7aa2ff';
      case 'uiFont':
      case 'chatFont':
        return v === 'custom' || v === 'same' || Object.prototype.hasOwnProperty.call(FONTS, v) ? v : 'system';
      case 'uiFontCustom':
      case 'chatFontCustom':
        return cleanFontName(v);
      case 'chatFontSize': return clampNum(v, 10, 24, 14);
      default: return CHOICES[field] && CHOICES[field].includes(v) ? v : DEFAULTS[field];
    }
  }

  // Reads a theme code; answers the cleaned appearance fields, or null for an invalid code.
  function parseThemeCode(code) {
    const t = String(code == null ? '' : code).trim();
    if (!t.startsWith(THEME_CODE_PREFIX)) return null;
    const body = t.slice(THEME_CODE_PREFIX.length);
    if (!/^[A-Za-z0-9+/=]{8,4000}$/.test(body)) return null;
    let obj;
    try { obj = JSON.parse(base64ToUtf8(body)); } catch (_) { return null; }
    if (!isObj(obj)) return null;
    const out = {};
    for (const f of APPEARANCE_FIELDS) {
      if (Object.prototype.hasOwnProperty.call(obj, f)) out[f] = cleanAppearanceField(f, obj[f]);
    }
    return Object.keys(out).length ? out : null;
  }

  function preferencesFileText(prefs) {
    return JSON.stringify({ schema: PREFS_SCHEMA, version: 1, preferences: prefs }, null, 2);
  }

  // Reads a preferences file; answers the preferences (defaults overlaid) or throws with the
  // message shown to the user.
  function parsePreferencesFile(textValue) {
    const doc = JSON.parse(String(textValue));
    if (!isObj(doc) || doc.schema !== PREFS_SCHEMA || doc.version !== 1 || !isObj(doc.preferences)) {
      throw new Error('Unsupported Preferences file.');
    }
    const p = Object.assign({}, DEFAULTS);
    for (const f of Object.keys(DEFAULTS)) {
      if (Object.prototype.hasOwnProperty.call(doc.preferences, f)) p[f] = doc.preferences[f];
    }
    return p;
  }

  return {
    mergePrefs, applyAppearance, applyPrefs, saveLoose, saveVoice, loadAccount, savePrefs, onAccountConnected,
    exportThemeCode, parseThemeCode, preferencesFileText, parsePreferencesFile,
  };
};
