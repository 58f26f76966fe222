/*
 * QuorGaming: the visible shell over the classic main screen: the app bar
 * with its account menu, the workspaces and the home dashboard frame, world
 * mode, the user-interface sounds, the login-screen extras, and the shell's
 * preferences with themes and account-scoped storage.
 */
const QuorGaming = (() => {
  'use strict';

  // ---- constants -----------------------------------------------------------

  const WORKSPACES = ['nearby', 'im', 'friends', 'objects', 'inventory', 'map', 'region', 'land', 'news', 'destinations', 'settings', 'events'];
  const HOME_GROUP = ['nearby', 'im', 'friends'];
  const FOCUS_PANES = ['objects', 'inventory', 'region', 'land', 'news', 'destinations', 'settings', 'events'];
  const EXTERNAL_PAGES = {
    account: 'https://accounts.secondlife.com/',
    marketplace: 'https://marketplace.secondlife.com/',
    tos: 'https://secondlife.com/corporate/tos',
    tpv: 'https://secondlife.com/corporate/tpv',
  };

  const K = {
    lastScope: 'zophclient.account.lastScope.v1',
    prefs: 'zophclient.preferences.v1',
    migrated: 'zophclient.accountScopedPrefsMigrated.v1',
    voice: 'zophclient.voice.state.v1',
    residents: 'zophclient.voice.residents.v1',
    aoManual: 'zophclient.ao.manual.v1',
    tracker: 'zophclient.world.regionTracker',
    profiles: 'zophclient.loginProfiles.v1',
    defaultsMarker: 'zophclient.defaults.0311',
    peopleOpen: 'zophclient.sidebar.peopleOpen',
    movementOpen: 'zophclient.sidebar.movementOpen',
    uiVolume: 'zophclient.audio.uiSoundVolume',
    uiMuted: 'zophclient.audio.uiSoundsMuted',
    pingsMuted: 'zophclient.chat.nearbyPingsMuted',
    showRating: 'zophclient.location.showRating',
    loginLocation: 'zophclient.login.defaultLocation',
    accent: 'zophclient.theme.accent',
    mode: 'zophclient.theme.mode',
    textSize: 'zophclient.theme.textSize',
    compact: 'zophclient.theme.compact',
    chatText: 'zophclient.theme.chatText',
    chatName: 'zophclient.theme.chatName',
    notifPrivacy: 'zophclient.privacy.notificationPrivacy',
    objectText: 'zophclient.chat.showObjectText',
    hideBlocked: 'zophclient.block.hideMessages',
    autoReply: 'zophclient.block.autoReply',
    autoReplyMessage: 'zophclient.block.autoReplyMessage',
  };
  const SCOPED_LOOSE = ['defaultsMarker', 'peopleOpen', 'movementOpen', 'uiVolume', 'uiMuted', 'pingsMuted',
    'showRating', 'loginLocation', 'accent', 'mode', 'textSize', 'compact', 'chatText', 'chatName',
    'notifPrivacy', 'objectText', 'hideBlocked', 'autoReply', 'autoReplyMessage'];

  const DEFAULT_AUTO_REPLY = 'I am not accepting messages from you.';
  const DEFAULTS = Object.freeze({
    rememberLoginName: true, startLocation: 'last', confirmLogout: true, autoReconnect: true, maturity: 'moderate',
    theme: 'graphite', accent: 'blue', accentCustom: '#7aa2ff', uiFont: 'system', uiFontCustom: '',
    chatFont: 'system', chatFontCustom: '', chatFontSize: 14, textSize: 'medium', chatLayout: 'columns',
    nameColors: 'theme', nameWeight: 'bold', lineSpacing: 'normal', messageTimestamps: true,
    clockFormat: 'system', corners: 'soft', density: 'comfortable', interfaceScale: 100,
    onlineIndicators: true, nearbyChatVolume: 100, nameDisplay: 'both', showObjectChat: true,
    hideBlockedMessages: true, chatHistoryLimit: 2000, imSounds: true, hideNotificationPreviews: true,
    autoOpenIm: true, receiveGroupIm: true, receiveConferences: true, friendConferences: true,
    quietMode: false, backgroundSounds: true, confirmExternalLinks: true, paymentConfirmation: true,
    blockAutoReply: false, blockAutoReplyMessage: DEFAULT_AUTO_REPLY, showMovement: true,
    teleportConfirm: false, showCoordinates: true, radarZoom: 1, trackerRefresh: 120,
    compactTracker: true, highlightOfflineRegions: true, friendsOnlineFirst: true, showUsernames: true,
    showNearbyDistance: true, highlightNearbyFriends: true, doubleClickIm: true, reduceWhenHidden: true,
    technicalIds: false,
  });

  const APPEARANCE_FIELDS = ['theme', 'accent', 'accentCustom', 'uiFont', 'uiFontCustom', 'chatFont',
    'chatFontCustom', 'chatFontSize', 'textSize', 'chatLayout', 'nameColors', 'nameWeight', 'lineSpacing',
    'corners', 'density'];

  const THEMES = [['graphite', 'Graphite'], ['midnight', 'Midnight'], ['nebula', 'Nebula'],
    ['contrast', 'High contrast'], ['paper', 'Paper'], ['daylight', 'Daylight'], ['system', 'Match system']];
  const THEME_NAMES = THEMES.map((t) => t[0]);
  const LIGHT_THEMES = ['paper', 'daylight'];

  const ACCENTS = {
    blue: '#7aa2ff', violet: '#a78bfa', indigo: '#818cf8', cyan: '#22d3ee', teal: '#2dd4bf',
    green: '#4ade80', amber: '#fbbf24', orange: '#fb923c', rose: '#fb7185', silver: '#c9cdd4',
  };

  const SYSTEM_STACK = '"Segoe UI Variable Text", "Segoe UI", system-ui, sans-serif';
  const FONTS = {
    system: SYSTEM_STACK,
    'Segoe UI': '"Segoe UI", system-ui, sans-serif',
    'system-ui': 'system-ui, sans-serif',
    Arial: 'Arial, "Helvetica Neue", sans-serif',
    Verdana: 'Verdana, Geneva, sans-serif',
    Tahoma: 'Tahoma, Verdana, sans-serif',
    'Trebuchet MS': '"Trebuchet MS", "Segoe UI", sans-serif',
    Calibri: 'Calibri, Carlito, "Segoe UI", sans-serif',
    Georgia: 'Georgia, "Times New Roman", serif',
    Cambria: 'Cambria, Georgia, serif',
    'Cascadia Mono': '"Cascadia Mono", Consolas, ui-monospace, monospace',
    Consolas: 'Consolas, "Cascadia Mono", ui-monospace, monospace',
    'Comic Sans MS': '"Comic Sans MS", "Segoe Print", sans-serif',
  };
  const FONT_OPTIONS = [['system', 'System default']]
    .concat(Object.keys(FONTS).filter((f) => !['system', 'Segoe UI', 'system-ui'].includes(f)).map((f) => [f, f]))
    .concat([['custom', 'Another installed font…']]);

  const CHOICES = {
    textSize: ['small', 'medium', 'large', 'xlarge'],
    chatLayout: ['columns', 'stacked', 'inline'],
    nameColors: ['theme', 'resident'],
    nameWeight: ['bold', 'regular'],
    lineSpacing: ['compact', 'normal', 'relaxed'],
    corners: ['sharp', 'soft', 'round'],
    density: ['comfortable', 'compact'],
  };

  const SOUNDS = {
    startup: ['assets/sounds/startup.wav', 0.72],
    update: ['assets/sounds/update.wav', 0.72],
    receive: ['assets/sounds/receive.mp3', 0.78],
    sent: ['assets/sounds/sent.wav', 0.78],
  };

  const THEME_CODE_PREFIX = 'ZOPH1:';
  const PREFS_SCHEMA = 'zoph-client-preferences';
  const MAX_PROFILES = 8;

  // ---- module state ----------------------------------------------------

  const m = {
    started: false,
    chatSig: '',
    chatDrawn: [],
    chatStale: false,
    chatDrawPending: false,
    workspace: 'nearby',
    worldMode: false,
    socialTab: 'friends',
    renderPending: false,
    startupPlayed: false,
    samples: {},
    lastPlay: {},
    scope: 'guest',
    prefs: Object.assign({}, DEFAULTS),
    loose: {},
    voice: { deafen: false, micLive: false, voiceVolume: 80, micDevice: '', outputDevice: '', streamVolume: 50 },
    rememberedVolume: 80,
    residents: {},
    tracker: [],
    blocked: new Set(),
    working: null,
    snapshot: null,
    category: 'general',
    prefsOpen: false,
    accountMenuOpen: false,
    moreMenuOpen: false,
    ownNav: false,
    timers: [],
  };

  // ---- guarded access to the page and other modules ------------------------

  const $ = (id) => (typeof document !== 'undefined' ? document.getElementById(id) : null);
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  // Other modules are script-level constants of the page; each is looked up only when used.
  const MODULES = {
    QuorUtils: () => (typeof QuorUtils !== 'undefined' ? QuorUtils : null),
    QuorBridge: () => (typeof QuorBridge !== 'undefined' ? QuorBridge : null),
    QuorState: () => (typeof QuorState !== 'undefined' ? QuorState : null),
    QuorTransport: () => (typeof QuorTransport !== 'undefined' ? QuorTransport : null),
    QuorSlurl: () => (typeof QuorSlurl !== 'undefined' ? QuorSlurl : null),
    QuorVoice: () => (typeof QuorVoice !== 'undefined' ? QuorVoice : null),
    QuorSettings: () => (typeof QuorSettings !== 'undefined' ? QuorSettings : null),
    QuorParcelMusic: () => (typeof QuorParcelMusic !== 'undefined' ? QuorParcelMusic : null),
    QuorAvatarThumb: () => (typeof QuorAvatarThumb !== 'undefined' ? QuorAvatarThumb : null),
    QuorProfile: () => (typeof QuorProfile !== 'undefined' ? QuorProfile : null),
    QuorApp: () => (typeof QuorApp !== 'undefined' ? QuorApp : null),
    QuorIm: () => (typeof QuorIm !== 'undefined' ? QuorIm : null),
    QuorChat: () => (typeof QuorChat !== 'undefined' ? QuorChat : null),
    QuorLand: () => (typeof QuorLand !== 'undefined' ? QuorLand : null),
    QuorMap: () => (typeof QuorMap !== 'undefined' ? QuorMap : null),
    QuorNavigation: () => (typeof QuorNavigation !== 'undefined' ? QuorNavigation : null),
    QuorBuddies: () => (typeof QuorBuddies !== 'undefined' ? QuorBuddies : null),
    QuorTeleportUI: () => (typeof QuorTeleportUI !== 'undefined' ? QuorTeleportUI : null),
    QuorSearch: () => (typeof QuorSearch !== 'undefined' ? QuorSearch : null),
    QuorInteract: () => (typeof QuorInteract !== 'undefined' ? QuorInteract : null),
    QuorCurrency: () => (typeof QuorCurrency !== 'undefined' ? QuorCurrency : null),
  };
  const glob = (name) => {
    try {
      const viaScope = MODULES[name] ? MODULES[name]() : null;
      if (viaScope) return viaScope;
      return typeof window !== 'undefined' && window[name] ? window[name] : null;
    } catch (_) { return null; }
  };
  const utils = () => glob('QuorUtils');

  function toast(message, kind) {
    const u = utils();
    try { if (u && typeof u.showToast === 'function') u.showToast(message, kind || 'info'); } catch (_) { /* ignored */ }
  }

  function invoke(cmd, args) {
    const b = glob('QuorBridge');
    if (!b || typeof b.invoke !== 'function') return Promise.reject(new Error('Viewer bridge unavailable'));
    try { return Promise.resolve(b.invoke(cmd, args || {})); } catch (e) { return Promise.reject(e); }
  }

  function storeState() {
    const s = glob('QuorState');
    try { return s && typeof s.get === 'function' ? (s.get() || {}) : {}; } catch (_) { return {}; }
  }
  const connectedNow = () => { const s = storeState(); return s.connected === true && s.sessionLost !== true; };

  function call(moduleName, fn, ...args) {
    const mod = glob(moduleName);
    try { return mod && typeof mod[fn] === 'function' ? mod[fn](...args) : undefined; } catch (_) { return undefined; }
  }

  function nextFrame(fn) {
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => fn());
    else setTimeout(fn, 16);
  }

  function setImportant(el, prop, value) {
    if (el && el.style) el.style.setProperty(prop, value, 'important');
  }

  // ---- local storage -------------------------------------------------------

  function lsGet(key) {
    try { return typeof localStorage !== 'undefined' ? localStorage.getItem(key) : null; } catch (_) { return null; }
  }
  function lsSet(key, value) {
    try { if (typeof localStorage !== 'undefined') localStorage.setItem(key, value); } catch (_) { /* ignored */ }
  }
  function lsJson(key) {
    const raw = lsGet(key);
    if (raw === null) return undefined;
    try { return JSON.parse(raw); } catch (_) { return undefined; }
  }
  const scopedTo = (key, scope) => `${key}.account.${scope}`;
  const scoped = (key) => scopedTo(key, m.scope);
  const sGet = (key) => lsGet(scoped(key));
  const sSet = (key, value) => lsSet(scoped(key), value);
  const sJson = (key) => lsJson(scoped(key));

  function initialScope() {
    return QuorUtils.lower(lsGet(K.lastScope)) || 'guest';
  }

  // The stored preferences record of an account (of the last account seen when the id is
  // empty), read afresh at each call; {} when there is none.
  function storedPreferences(agentId) {
    const rec = lsJson(scopedTo(K.prefs, QuorUtils.lower(agentId) || initialScope()));
    return isObj(rec) ? rec : {};
  }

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

  const clampNum = (v, lo, hi, dflt) => {
    const n = Number(v);
    if (v === null || v === undefined || v === '' || !Number.isFinite(n)) return dflt;
    return Math.min(hi, Math.max(lo, n));
  };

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
    attr('data-zoph-text-size', 'textSize', DEFAULTS.textSize);
    attr('data-zoph-chat-layout', 'chatLayout', DEFAULTS.chatLayout);
    attr('data-zoph-name-colors', 'nameColors', DEFAULTS.nameColors);
    attr('data-zoph-name-weight', 'nameWeight', DEFAULTS.nameWeight);
    attr('data-zoph-leading', 'lineSpacing', DEFAULTS.lineSpacing);
    attr('data-zoph-corners', 'corners', DEFAULTS.corners);
    root.setAttribute('data-zoph-timestamps', p.messageTimestamps === false ? 'off' : 'on');
    if (document.body) document.body.classList.toggle('zoph-compact', p.density === 'compact');
    if (!preview) {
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
    chatStale();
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

  // ---- the preferences dialog -------------------------------------------------

  const CATEGORIES = [['general', 'General'], ['appearance', 'Appearance'], ['chat', 'Nearby Chat'],
    ['im', 'Instant Messages & Groups'], ['voice', 'Voice & Audio'], ['notifications', 'Notifications'],
    ['privacy', 'Privacy & Security'], ['movement', 'Movement & Teleportation'],
    ['world', 'World & Region Tracker'], ['people', 'Friends & People'],
    ['performance', 'Performance & Network'], ['advanced', 'Advanced & Developer']];

  const opts = (list) => list.map((v) => (Array.isArray(v) ? v : [v, v[0].toUpperCase() + v.slice(1)]));
  // Rows per panel: [kind, field or id, label, extra].
  const PANELS = {
    general: [
      ['check', 'rememberLoginName', 'Remember login name'],
      ['select', 'startLocation', 'Start location', [['last', 'Last Location'], ['home', 'Home'], ['region', 'Custom Location']]],
      ['check', 'confirmLogout', 'Confirm before logging out'],
      ['check', 'autoReconnect', 'Reconnect automatically after a lost connection'],
      ['select', 'maturity', 'Ratings shown in search', [['general', 'General only'], ['moderate', 'General and Moderate'], ['adult', 'General, Moderate and Adult']]],
      ['disabled', 'Remember password securely'],
      ['disabled', 'Minimize to system tray'],
    ],
    appearance: [
      ['radio', 'theme', 'Theme', THEMES],
      ['radio', 'accent', 'Accent colour', Object.keys(ACCENTS).map((a) => [a, a[0].toUpperCase() + a.slice(1)]).concat([['custom', 'Custom']])],
      ['color', 'accentCustom', 'Custom accent'],
      ['select', 'uiFont', 'Interface font', FONT_OPTIONS],
      ['text', 'uiFontCustom', 'Interface font name', 48],
      ['select', 'chatFont', 'Chat font', [['same', 'Same as interface']].concat(FONT_OPTIONS)],
      ['text', 'chatFontCustom', 'Chat font name', 48],
      ['number', 'chatFontSize', 'Chat text size', [10, 24, 1]],
      ['select', 'textSize', 'Interface text size', opts([['small', 'Small'], ['medium', 'Medium'], ['large', 'Large'], ['xlarge', 'Extra large']])],
      ['select', 'chatLayout', 'Chat layout', opts(['columns', 'stacked', 'inline'])],
      ['select', 'nameColors', 'Name colours', [['theme', 'Theme'], ['resident', 'Per resident']]],
      ['select', 'nameWeight', 'Name weight', opts(['bold', 'regular'])],
      ['select', 'lineSpacing', 'Line spacing', opts(['compact', 'normal', 'relaxed'])],
      ['check', 'messageTimestamps', 'Show message timestamps'],
      ['select', 'clockFormat', 'Clock format', [['system', 'System'], ['12', '12-hour'], ['24', '24-hour']]],
      ['select', 'corners', 'Corners', opts(['sharp', 'soft', 'round'])],
      ['select', 'density', 'Density', opts(['comfortable', 'compact'])],
      ['range', 'interfaceScale', 'Interface scale', [75, 175, 5]],
      ['check', 'onlineIndicators', 'Show online indicators'],
      ['preview'],
      ['actions', [['zoph-theme-copy', 'Copy theme code'], ['zoph-theme-paste', 'Use a theme code…'], ['zoph-theme-reset', 'Reset appearance']]],
    ],
    chat: [
      ['range', 'nearbyChatVolume', 'Nearby chat ping volume', [0, 100, 1]],
      ['select', 'nameDisplay', 'Names in chat', [['both', 'Display name and username'], ['display', 'Display name'], ['username', 'Username']]],
      ['check', 'showObjectChat', 'Show object chat'],
      ['check', 'hideBlockedMessages', 'Hide messages from blocked residents'],
      ['select', 'chatHistoryLimit', 'Chat history lines', [500, 1000, 2000, 5000, 10000].map((n) => [String(n), String(n)])],
      ['disabled', 'Save Nearby Chat transcripts'],
    ],
    im: [
      ['check', 'imSounds', 'IM notification sounds'],
      ['check', 'hideNotificationPreviews', 'Hide notification previews'],
      ['check', 'autoOpenIm', 'Open new IM sessions automatically'],
      ['check', 'receiveGroupIm', 'Receive group chat'],
      ['check', 'receiveConferences', 'Receive conference chat'],
      ['check', 'friendConferences', 'Always receive conferences started by friends'],
      ['disabled', 'Save IM/group transcripts'],
      ['disabled', 'Away / Busy auto-response'],
    ],
    voice: [
      ['device', 'gaming-pref-input-device', 'Microphone'],
      ['device', 'gaming-pref-output-device', 'Output device'],
      ['actions', [['gaming-pref-refresh-devices', 'Refresh audio devices']]],
      ['slider', 'gaming-pref-voice-volume', 'Master voice volume'],
      ['slider', 'gaming-pref-stream-volume', 'Media / stream volume'],
      ['slider', 'gaming-pref-ui-volume', 'UI sound volume'],
      ['disabled', 'Push-to-Talk / Toggle-to-Talk'],
    ],
    notifications: [
      ['check', 'imSounds', 'IM notification sounds'],
      ['check', 'quietMode', 'Quiet mode (no interface sounds)'],
      ['check', 'backgroundSounds', 'Play sounds while the window is hidden'],
      ['disabled', 'Desktop notifications'],
    ],
    privacy: [
      ['check', 'hideNotificationPreviews', 'Hide notification previews'],
      ['check', 'confirmExternalLinks', 'Confirm before opening external links'],
      ['check', 'paymentConfirmation', 'Confirm before paying'],
      ['check', 'blockAutoReply', 'Send an auto-response when blocking'],
      ['textarea', 'blockAutoReplyMessage', 'Auto-response', 500],
      ['note', 'Passwords are never stored by ZOPH.'],
    ],
    movement: [
      ['check', 'showMovement', 'Show the movement card'],
      ['check', 'teleportConfirm', 'Confirm world-search teleports'],
      ['check', 'showCoordinates', 'Show coordinates'],
      ['actions', [['zoph-pref-copy-location', 'Copy current location']]],
    ],
    world: [
      ['select', 'radarZoom', 'Radar zoom', [1, 1.5, 2, 3, 4].map((n) => [String(n), `${n}×`])],
      ['select', 'trackerRefresh', 'Region tracker refresh', [['0', 'Manual'], ['60', '60 seconds'], ['120', '120 seconds'], ['300', '300 seconds']]],
      ['check', 'compactTracker', 'Compact region tracker'],
      ['check', 'highlightOfflineRegions', 'Highlight offline regions'],
    ],
    people: [
      ['check', 'friendsOnlineFirst', 'List online friends first'],
      ['check', 'showUsernames', 'Show usernames'],
      ['check', 'showNearbyDistance', 'Show distances of nearby people'],
      ['check', 'highlightNearbyFriends', 'Highlight friends nearby'],
      ['check', 'doubleClickIm', 'Double-click opens an IM'],
    ],
    performance: [
      ['check', 'reduceWhenHidden', 'Pause drawing while the window is hidden'],
      ['select', 'chatHistoryLimit', 'Chat history lines', [500, 1000, 2000, 5000, 10000].map((n) => [String(n), String(n)])],
      ['disabled', 'Connection latency display'],
      ['disabled', 'Clear native cache'],
    ],
    advanced: [
      ['check', 'technicalIds', 'Show technical ids'],
      ['disabled', 'Verbose diagnostic logging'],
      ['actions', [['zoph-pref-reset-layout', 'Reset interface layout'], ['zoph-pref-export', 'Export Preferences'], ['zoph-pref-import', 'Import Preferences']]],
      ['file'],
    ],
  };

  function el(tag, attrs, children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'text') e.textContent = v;
      else if (k === 'className') e.className = v;
      else e.setAttribute(k, v === true ? '' : String(v));
    }
    for (const c of children || []) if (c) e.appendChild(c);
    return e;
  }

  function settingRow(label, control) {
    return el('label', { className: 'zoph-pref-setting' }, [el('span', { className: 'zoph-pref-setting__label', text: label }), control]);
  }

  function buildRow(row) {
    const [kind, a, label, extra] = row;
    switch (kind) {
      case 'check':
        return settingRow(label, el('input', { type: 'checkbox', 'data-zoph-pref': a }));
      case 'select': {
        const s = el('select', { 'data-zoph-pref': a });
        for (const [v, t] of extra) s.appendChild(el('option', { value: v, text: t }));
        return settingRow(label, s);
      }
      case 'radio': {
        const group = el('div', { className: 'zoph-pref-setting zoph-pref-choices', role: 'radiogroup', 'aria-label': label });
        group.appendChild(el('span', { className: 'zoph-pref-setting__label', text: label }));
        for (const [v, t] of extra) {
          group.appendChild(el('label', { className: `zoph-pref-choice zoph-pref-choice--${a}`, 'data-choice': v }, [
            el('input', { type: 'radio', name: `zoph-pref-${a}`, value: v, 'data-zoph-pref': a }),
            el('span', { text: t }),
          ]));
        }
        return group;
      }
      case 'color':
        return settingRow(label, el('input', { type: 'color', 'data-zoph-pref': a }));
      case 'text':
        return settingRow(label, el('input', { type: 'text', maxlength: extra, 'data-zoph-pref': a }));
      case 'textarea':
        return settingRow(label, el('textarea', { rows: 3, maxlength: extra, 'data-zoph-pref': a }));
      case 'number':
        return settingRow(label, el('input', { type: 'number', min: extra[0], max: extra[1], step: extra[2], 'data-zoph-pref': a }));
      case 'range':
        return settingRow(label, el('input', { type: 'range', min: extra[0], max: extra[1], step: extra[2], 'data-zoph-pref': a }));
      case 'device':
        return settingRow(label, el('select', { id: a }));
      case 'slider':
        return settingRow(label, el('input', { type: 'range', id: a, min: 0, max: 100, step: 1 }));
      case 'disabled':
        return el('label', { className: 'zoph-pref-setting zoph-pref-setting--disabled' }, [
          el('span', { className: 'zoph-pref-setting__label', text: a }), el('input', { type: 'checkbox', disabled: true }),
        ]);
      case 'note':
        return el('p', { className: 'zoph-pref-note', text: a });
      case 'actions':
        return el('div', { className: 'zoph-pref-actions' }, a.map(([id, t]) => el('button', { type: 'button', id, className: 'btn btn--ghost', text: t })));
      case 'file':
        return el('input', { type: 'file', id: 'zoph-pref-import-file', accept: 'application/json,.json', hidden: true });
      case 'preview':
        return el('div', { className: 'zoph-pref-note zoph-pref-preview', 'aria-label': 'Appearance preview' }, [
          ['12:01', 'Ada Lumen', 'Hello there!'], ['12:02', 'Bo Tanaka', 'Welcome to the region.'],
          ['12:02', 'Object', 'Touch me for a landmark.'], ['12:03', 'You', 'Thanks, see you around.'],
        ].map(([t, n, x]) => el('div', { className: 'zoph-pref-preview__line chat-line' }, [
          el('span', { className: 'chat-line__time', text: t }), el('span', { className: 'chat-line__name', text: n }),
          el('span', { className: 'chat-line__text', text: x }),
        ])));
      default:
        return null;
    }
  }

  function buildPreferencesDialog(dialog) {
    if (dialog.querySelector('[data-pref-category]')) return;
    dialog.setAttribute('role', 'dialog');
    dialog.setAttribute('aria-modal', 'true');
    dialog.setAttribute('aria-labelledby', 'zoph-pref-title');
    const box = el('div', { className: 'zoph-pref-box' });
    box.appendChild(el('header', { className: 'zoph-pref-head' }, [
      el('div', {}, [el('h2', { id: 'zoph-pref-title', text: 'Preferences' }), el('p', { className: 'zoph-pref-sub', text: 'Zoph Client settings' })]),
      el('button', { type: 'button', id: 'gaming-preferences-close', className: 'btn btn--ghost', 'aria-label': 'Close', title: 'Close', text: '×' }),
    ]));
    box.appendChild(el('input', { type: 'search', id: 'zoph-pref-search', placeholder: 'Search settings…', 'aria-label': 'Search settings' }));
    const nav = el('nav', { className: 'zoph-pref-nav' }, CATEGORIES.map(([key, label]) => el('button', {
      type: 'button', className: 'zoph-pref-nav__item', 'data-pref-category': key, text: label,
    })));
    const panels = el('div', { className: 'zoph-pref-panels' }, CATEGORIES.map(([key, label]) => el('section', {
      className: 'zoph-pref-panel', 'data-pref-panel': key, 'aria-label': label, hidden: true,
    }, [el('h3', { text: label })].concat(PANELS[key].map(buildRow)))));
    box.appendChild(el('div', { className: 'zoph-pref-body' }, [nav, panels]));
    box.appendChild(el('footer', { className: 'zoph-pref-foot' }, [
      el('button', { type: 'button', id: 'gaming-preferences-reset', className: 'btn btn--ghost', text: 'Restore Defaults' }),
      el('span', { className: 'zoph-pref-foot__spacer' }),
      el('button', { type: 'button', id: 'gaming-preferences-cancel', className: 'btn btn--ghost', text: 'Cancel' }),
      el('button', { type: 'button', id: 'gaming-preferences-apply', className: 'btn', text: 'Apply' }),
      el('button', { type: 'button', id: 'gaming-preferences-ok', className: 'btn btn--primary', text: 'OK' }),
    ]));
    dialog.appendChild(box);
  }

  const prefControls = () => (m.dialog ? Array.from(m.dialog.querySelectorAll('[data-zoph-pref]')) : []);

  function fillControls() {
    const w = m.working || m.prefs;
    for (const c of prefControls()) {
      const f = c.getAttribute('data-zoph-pref');
      const v = w[f];
      if (c.type === 'checkbox') c.checked = !!v;
      else if (c.type === 'radio') c.checked = String(c.value) === String(v);
      else c.value = v === undefined || v === null ? '' : String(v);
    }
    const reply = m.dialog && m.dialog.querySelector('[data-zoph-pref="blockAutoReplyMessage"]');
    if (reply) reply.disabled = !w.blockAutoReply;
    const vv = $('gaming-pref-voice-volume');
    if (vv) vv.value = String(m.voice.deafen ? 0 : m.voice.voiceVolume);
    const uv = $('gaming-pref-ui-volume');
    if (uv) uv.value = String(m.loose.uiVolume);
    const sv = $('gaming-pref-stream-volume');
    if (sv) sv.value = String(m.voice.streamVolume);
  }

  function controlValue(c) {
    const f = c.getAttribute('data-zoph-pref');
    if (c.type === 'checkbox') return c.checked;
    if (c.type === 'number' || c.type === 'range' || typeof DEFAULTS[f] === 'number') {
      const n = Number(c.value);
      return Number.isFinite(n) && c.value !== '' ? n : DEFAULTS[f];
    }
    return c.value;
  }

  function writeControl(c) {
    if (!m.working) return;
    const f = c.getAttribute('data-zoph-pref');
    if (c.type === 'radio' && !c.checked) return;
    m.working[f] = controlValue(c);
    if (f === 'accentCustom') m.working.accent = 'custom';
  }

  function collect() {
    if (!m.working) m.working = Object.assign({}, m.prefs);
    const byField = new Map();
    for (const c of prefControls()) {
      const f = c.getAttribute('data-zoph-pref');
      if (c.type === 'radio') { if (c.checked) m.working[f] = controlValue(c); continue; }
      if (!byField.has(f)) byField.set(f, []);
      byField.get(f).push(c);
    }
    for (const [f, list] of byField) {
      // A field shown in two panels: the control that no longer shows the working copy's value
      // is the one the user changed last.
      const current = String(m.working[f]);
      const changed = list.find((c) => String(controlValue(c)) !== current);
      m.working[f] = controlValue(changed || list[0]);
    }
    const w = m.working;
    w.chatFontSize = clampNum(w.chatFontSize, 10, 24, 14);
    w.interfaceScale = clampNum(w.interfaceScale, 75, 175, 100);
    w.chatHistoryLimit = clampNum(w.chatHistoryLimit, 500, 10000, 2000);
    w.radarZoom = clampNum(w.radarZoom, 1, 4, 1);
    return w;
  }

  function showCategory(key) {
    const cat = CATEGORIES.some((c) => c[0] === key) ? key : 'general';
    m.category = cat;
    if (!m.dialog) return;
    for (const b of m.dialog.querySelectorAll('[data-pref-category]')) {
      b.classList.toggle('zoph-pref-nav__item--active', b.getAttribute('data-pref-category') === cat);
    }
    for (const p of m.dialog.querySelectorAll('[data-pref-panel]')) {
      p.hidden = p.getAttribute('data-pref-panel') !== cat;
      for (const r of p.querySelectorAll('.zoph-pref-setting, .zoph-pref-note, .zoph-pref-actions')) r.hidden = false;
    }
  }

  function search(query) {
    const q = String(query || '').trim().toLowerCase();
    if (!q) { showCategory(m.category); return; }
    for (const p of m.dialog.querySelectorAll('[data-pref-panel]')) {
      let any = false;
      for (const r of p.querySelectorAll('.zoph-pref-setting, .zoph-pref-note, .zoph-pref-actions')) {
        const hit = r.textContent.toLowerCase().includes(q);
        r.hidden = !hit;
        any = any || hit;
      }
      p.hidden = !any;
    }
  }

  function listDevices() {
    const voice = glob('QuorVoice');
    if (!voice || typeof voice.listDevices !== 'function') return;
    const fill = (id, kind, current) => {
      Promise.resolve(voice.listDevices(kind)).then((pairs) => {
        const sel = $(id);
        if (!sel || !Array.isArray(pairs)) return;
        sel.replaceChildren();
        for (const pair of pairs) {
          const [devId, label] = Array.isArray(pair) ? pair : [pair && pair.id, pair && pair.label];
          sel.appendChild(el('option', { value: devId == null ? '' : devId, text: label || 'Device' }));
        }
        sel.value = current;
      }).catch(() => {});
    };
    fill('gaming-pref-input-device', 'audioinput', m.voice.micDevice);
    fill('gaming-pref-output-device', 'audiooutput', m.voice.outputDevice);
  }

  function openPreferences() {
    const dialog = m.dialog;
    if (!dialog) return;
    if (m.prefsOpen) {
      closePreferencesDialog();
      nextFrame(openPreferences);
      return;
    }
    m.prefs = mergePrefs(m.prefs);  // the settings module's fields as they are now
    m.snapshot = Object.assign({}, m.prefs);
    m.working = Object.assign({}, m.prefs);
    fillControls();
    applyAppearance(m.working, true);
    showCategory(m.category);
    dialog.removeAttribute('inert');
    dialog.removeAttribute('aria-hidden');
    dialog.hidden = false;
    setImportant(dialog, 'display', 'flex');
    setImportant(dialog, 'pointer-events', 'auto');
    if (document.body) document.body.classList.add('zoph-modal-open');
    m.prefsOpen = true;
    listDevices();
    const s = $('zoph-pref-search');
    if (s) s.value = '';
  }

  function closePreferencesDialog() {
    const dialog = m.dialog;
    m.prefsOpen = false;
    if (!dialog) return;
    try {
      const a = document.activeElement;
      if (a && dialog.contains(a) && typeof a.blur === 'function') a.blur();
    } catch (_) { /* ignored */ }
    dialog.hidden = true;
    dialog.setAttribute('aria-hidden', 'true');
    dialog.setAttribute('inert', '');
    setImportant(dialog, 'display', 'none');
    setImportant(dialog, 'pointer-events', 'none');
    const legalOpen = $('zoph-legal-dialog') && !$('zoph-legal-dialog').hidden;
    if (document.body && !legalOpen) document.body.classList.remove('zoph-modal-open');
    if (document.body) document.body.style.removeProperty('pointer-events');
    document.documentElement.style.removeProperty('pointer-events');
  }

  function restoreView() {
    if (m.workspace === 'map') setWorldMode(true);
    else activateWorkspace(m.workspace);
    render();
  }

  function applyWorking(close) {
    try {
      collect();
      const next = Object.assign({}, DEFAULTS, m.working);
      if (close) closePreferencesDialog();
      savePrefs(next);
      m.prefs = mergePrefs(next);
      const finish = () => {
        applyPrefs();
        saveLoose();
        m.snapshot = Object.assign({}, m.prefs);
        if (close) {
          m.working = null;
          m.snapshot = null;
          restoreView();
        } else {
          m.working = Object.assign({}, m.prefs);
        }
      };
      if (close) nextFrame(finish); else finish();
    } catch (e) {
      closePreferencesDialog();
      toast(e && e.message ? e.message : 'Could not save Preferences.', 'error');
    }
  }

  function cancelPreferences() {
    const snap = m.snapshot;
    closePreferencesDialog();
    m.working = null;
    m.snapshot = null;
    nextFrame(() => {
      if (snap) m.prefs = snap;
      applyPrefs();
      fillControls();
      restoreView();
    });
  }

  function copyText(textValue) {
    try {
      if (typeof navigator !== 'undefined' && navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
        return Promise.resolve(navigator.clipboard.writeText(textValue));
      }
    } catch (e) { return Promise.reject(e); }
    return Promise.reject(new Error('no clipboard'));
  }

  async function askPrompt(title, message, label) {
    const u = utils();
    if (!u || typeof u.prompt !== 'function') return null;
    return u.prompt(title, message, label, '');
  }

  async function pasteThemeCode() {
    const code = await askPrompt('Use a theme code', 'Paste a ZOPH theme code (it starts with ZOPH1:).', 'Preview');
    if (code === null || code === undefined) return;
    const fields = parseThemeCode(code);
    if (!fields) { toast('That is not a valid ZOPH theme code.', 'error'); return; }
    if (!m.working) return;
    Object.assign(m.working, fields);
    fillControls();
    applyAppearance(m.working, true);
    toast('Theme loaded. Choose Apply or OK to keep it.', 'success');
  }

  function downloadText(name, textValue, type) {
    try {
      const blob = new Blob([textValue], { type });
      const url = URL.createObjectURL(blob);
      const a = el('a', { href: url, download: name });
      document.body.appendChild(a);
      a.click();
      a.remove();
      setTimeout(() => URL.revokeObjectURL(url), 1000);
    } catch (_) { toast('Could not export Preferences.', 'error'); }
  }

  function importFile(input) {
    const file = input.files && input.files[0];
    if (!file) return;
    const done = () => { input.value = ''; };
    Promise.resolve(typeof file.text === 'function' ? file.text() : new Response(file).text()).then((t) => {
      try {
        const p = parsePreferencesFile(t);
        m.working = p;
        fillControls();
        applyAppearance(m.working, true);
        toast('Preferences loaded. Review them, then choose Apply or OK.', 'success');
      } catch (e) {
        toast(e && e.message ? e.message : 'Invalid Preferences file.', 'error');
      }
    }).catch((e) => toast(e && e.message ? e.message : 'Invalid Preferences file.', 'error')).finally(done);
  }

  function copyLocation() {
    const s = storeState();
    const region = isObj(s.region) ? s.region : {};
    let t = String(region.name || region.regionName || '').trim() || 'Region';
    const p = s.position;
    if (isObj(p) && [p.x, p.y, p.z].every((v) => Number.isFinite(Number(v)))) {
      t += ` ${[p.x, p.y, p.z].map((v) => Math.round(Number(v))).join('/')}`;
    }
    copyText(t).then(() => toast('Current location copied.', 'success')).catch(() => {});
  }

  function onPrefAction(id) {
    switch (id) {
      case 'gaming-preferences-reset': {
        let ok = true;
        try { ok = typeof window.confirm === 'function' ? window.confirm('Restore all ZOPH Preferences to defaults?') : true; } catch (_) { ok = true; }
        if (!ok) return;
        m.working = Object.assign({}, DEFAULTS);
        fillControls();
        applyAppearance(m.working, true);
        return;
      }
      case 'gaming-preferences-cancel':
      case 'gaming-preferences-close':
        cancelPreferences();
        return;
      case 'gaming-preferences-apply':
        applyWorking(false);
        return;
      case 'gaming-preferences-ok':
        applyWorking(true);
        return;
      case 'zoph-theme-copy': {
        collect();
        const code = exportThemeCode(m.working);
        copyText(code)
          .then(() => toast('Theme code copied. Paste it to a friend so they can use your look.', 'success'))
          .catch(() => toast('Could not reach the clipboard.', 'error'));
        return;
      }
      case 'zoph-theme-paste':
        pasteThemeCode();
        return;
      case 'zoph-theme-reset':
        if (!m.working) return;
        for (const f of APPEARANCE_FIELDS) m.working[f] = DEFAULTS[f];
        fillControls();
        applyAppearance(m.working, true);
        return;
      case 'zoph-pref-reset-layout':
        m.loose.peopleOpen = '1';
        m.loose.movementOpen = '1';
        applySideCards();
        toast('Interface layout reset for this session. Apply Preferences to keep other changes.', 'success');
        return;
      case 'zoph-pref-copy-location':
        copyLocation();
        return;
      case 'zoph-pref-export':
        collect();
        downloadText('zoph-client-preferences.json', preferencesFileText(m.working), 'application/json');
        return;
      case 'zoph-pref-import': {
        const f = $('zoph-pref-import-file');
        if (f) f.click();
        return;
      }
      case 'gaming-pref-refresh-devices':
        listDevices();
        return;
      default:
    }
  }

  function onImmediateAudio(target) {
    const v = Number(target.value);
    if (target.id === 'gaming-pref-voice-volume') {
      m.voice.deafen = false;
      m.voice.voiceVolume = clampNum(v, 0, 100, 80);
      m.rememberedVolume = m.voice.voiceVolume || 80;
      saveVoice();
      call('QuorSettings', 'set', 'voiceVolume', m.voice.voiceVolume);
      scheduleRender();
    } else if (target.id === 'gaming-pref-stream-volume') {
      m.voice.streamVolume = clampNum(v, 0, 100, 50);
      saveVoice();
      call('QuorParcelMusic', 'setVolume', m.voice.streamVolume);
    } else if (target.id === 'gaming-pref-ui-volume') {
      m.loose.uiVolume = String(clampNum(v, 0, 100, 50));
    } else if (target.id === 'gaming-pref-input-device') {
      m.voice.micDevice = target.value;
      saveVoice();
      call('QuorSettings', 'set', 'voiceMicDevice', target.value);
    } else if (target.id === 'gaming-pref-output-device') {
      m.voice.outputDevice = target.value;
      saveVoice();
      call('QuorSettings', 'set', 'voiceOutputDevice', target.value);
    }
  }

  function wirePreferences() {
    const dialog = $('gaming-preferences-dialog');
    if (!dialog) return;
    m.dialog = dialog;
    buildPreferencesDialog(dialog);
    closePreferencesDialog();
    dialog.addEventListener('click', (ev) => {
      const t = ev.target;
      if (t === dialog) { cancelPreferences(); return; }
      const cat = t.closest && t.closest('[data-pref-category]');
      if (cat) {
        showCategory(cat.getAttribute('data-pref-category'));
        const s = $('zoph-pref-search');
        if (s) s.value = '';
        return;
      }
      const btn = t.closest && t.closest('button[id]');
      if (btn && dialog.contains(btn)) onPrefAction(btn.id);
    });
    dialog.addEventListener('input', (ev) => {
      const t = ev.target;
      if (t.id === 'zoph-pref-search') { search(t.value); return; }
      if (t.hasAttribute && t.hasAttribute('data-zoph-pref')) {
        const f = t.getAttribute('data-zoph-pref');
        if (APPEARANCE_FIELDS.includes(f) && m.working) {
          writeControl(t);
          applyAppearance(m.working, true);
        }
        return;
      }
      if (t.id === 'gaming-pref-voice-volume' || t.id === 'gaming-pref-stream-volume' || t.id === 'gaming-pref-ui-volume') onImmediateAudio(t);
    });
    dialog.addEventListener('change', (ev) => {
      const t = ev.target;
      if (t.id === 'zoph-pref-import-file') { importFile(t); return; }
      if (t.hasAttribute && t.hasAttribute('data-zoph-pref')) {
        const f = t.getAttribute('data-zoph-pref');
        writeControl(t);
        if (f === 'accentCustom' || ['imSounds', 'hideNotificationPreviews', 'chatHistoryLimit'].includes(f)) fillControls();
        if (APPEARANCE_FIELDS.includes(f) && m.working) applyAppearance(m.working, true);
        if (f === 'blockAutoReply') {
          const r = dialog.querySelector('[data-zoph-pref="blockAutoReplyMessage"]');
          if (r) r.disabled = !t.checked;
        }
        return;
      }
      onImmediateAudio(t);
    });
  }

  // ---- login-screen extras ---------------------------------------------------

  function showRegionFields() {
    const loc = $('zoph-login-location');
    const fields = $('zoph-login-region-fields');
    if (fields) fields.hidden = !loc || loc.value !== 'region';
  }

  function loginStart() {
    const loc = $('zoph-login-location');
    const choice = loc ? loc.value : 'last';
    if (choice === 'home') return 'home';
    if (choice !== 'region') return 'last';
    const region = String(($('zoph-login-region') || {}).value || '').trim();
    if (!region) return 'last';
    const coord = (id, dflt) => {
      const raw = ($(id) || {}).value;
      const n = Number(raw);
      return raw !== undefined && raw !== '' && Number.isFinite(n) ? Math.round(n) : dflt;
    };
    return `uri:${region}&${coord('zoph-login-x', 128)}&${coord('zoph-login-y', 128)}&${coord('zoph-login-z', 25)}`;
  }

  function readProfiles() {
    const list = lsJson(K.profiles);
    const text = (v) => (typeof v === 'string' ? v.trim() : '');
    return (Array.isArray(list) ? list : [])
      .filter((p) => isObj(p) && text(p.username))
      .map((p) => ({
        username: text(p.username), grid: text(p.grid) || 'agni', loginUrl: text(p.loginUrl), id: QuorUtils.lower(p.id),
        savedAt: Number(p.savedAt) || 0,
      }));
  }

  // One profile per account: the agent id when known, else the name however it was typed
  // ("Ada.Tanaka", "ada tanaka", "ada" for "Ada Resident"), on one grid.
  function profileKey(p) {
    const name = QuorUtils.lower(p.username).replace(/[.\s]+/g, ' ').replace(/ resident$/, '');
    return `${p.grid}|${p.grid === 'custom' ? p.loginUrl : ''}|${p.id || name}`;
  }

  function profileGridLabel(p) {
    if (p.grid === 'aditi') return 'Second Life Beta';
    if (p.grid !== 'custom') return 'Second Life';
    try { return new URL(p.loginUrl).host; } catch (_) { return 'Other grid'; }
  }

  function saveProfile(payload) {
    const agent = isObj(payload) && isObj(payload.agent) ? payload.agent : {};
    const field = String(($('login-username') || {}).value || '').trim();
    const name = (field || String(agent.legacyName || '').trim() || String(agent.displayName || '').trim()).trim();
    if (!name) return;
    const grid = String(($('login-grid') || {}).value || '') || 'agni';
    const loginUrl = grid === 'custom' ? String(($('login-url') || {}).value || '').trim() : '';
    const entry = { username: name, grid, loginUrl, id: QuorUtils.lower(agent.id), savedAt: Date.now() };
    const key = profileKey(entry);
    const list = readProfiles().filter((p) => profileKey(p) !== key && profileKey({ ...p, id: '' }) !== profileKey({ ...entry, id: '' }));
    list.unshift(entry);
    lsSet(K.profiles, JSON.stringify(list.slice(0, MAX_PROFILES)));
    renderProfiles();
  }

  function renderProfiles() {
    const host = $('zoph-login-profile-list');
    if (!host) return;
    host.replaceChildren();
    for (const p of readProfiles()) {
      const btn = el('button', { type: 'button', className: 'zoph-login-profile' }, [
        el('img', { src: 'assets/zoph-client-logo.png', alt: '', className: 'zoph-login-profile__logo' }),
        el('span', { className: 'zoph-login-profile__name', text: p.username }),
        el('span', { className: 'zoph-login-profile__grid', text: profileGridLabel(p) }),
      ]);
      btn.addEventListener('click', () => {
        const u = $('login-username');
        const g = $('login-grid');
        const pw = $('login-password');
        const url = $('login-url');
        if (u) u.value = p.username;
        if (url && p.grid === 'custom') url.value = p.loginUrl;
        if (g) {
          g.value = p.grid;
          g.dispatchEvent(new Event('change', { bubbles: true }));
        }
        if (pw) { pw.value = ''; pw.focus(); }
      });
      host.appendChild(btn);
    }
    const add = el('button', { type: 'button', className: 'zoph-login-profile zoph-login-profile--add' }, [
      el('span', { className: 'zoph-login-profile__logo', text: '+' }),
      el('span', { className: 'zoph-login-profile__name', text: 'Add Account' }),
      el('span', { className: 'zoph-login-profile__grid', text: 'Sign in to another account' }),
    ]);
    add.addEventListener('click', () => {
      const u = $('login-username');
      const pw = $('login-password');
      const err = $('login-error');
      if (u) u.value = '';
      if (pw) pw.value = '';
      if (err) err.hidden = true;
      if (u) u.focus();
    });
    host.appendChild(add);
  }

  function wireLoginExtras() {
    if (typeof window !== 'undefined') window.ZophClientLoginStart = loginStart;
    const loc = $('zoph-login-location');
    if (loc) {
      const stored = m.loose.loginLocation;
      loc.value = ['last', 'home', 'region'].includes(stored) ? stored : 'last';
      showRegionFields();
      loc.addEventListener('change', () => {
        showRegionFields();
        m.loose.loginLocation = loc.value;
        sSet(K.loginLocation, loc.value);
      });
    }
    const eye = $('zoph-login-password-eye');
    if (eye) {
      eye.setAttribute('aria-label', 'Show password');
      eye.addEventListener('click', (ev) => {
        ev.preventDefault();
        const pw = $('login-password');
        if (!pw) return;
        const show = pw.type === 'password';
        pw.type = show ? 'text' : 'password';
        eye.setAttribute('aria-label', show ? 'Hide password' : 'Show password');
        eye.title = show ? 'Hide password' : 'Show password';
        eye.classList.toggle('zoph-login-password-eye--shown', show);
      });
    }
    renderProfiles();
  }

  // ---- external links ------------------------------------------------------------

  function openExternal(url) {
    const u = String(url == null ? '' : url).trim();
    if (!u) return;
    try {
      const s = glob('QuorSlurl');
      if (m.prefs.confirmExternalLinks !== false && s && typeof s.openExternalUrlPrompted === 'function') {
        Promise.resolve(s.openExternalUrlPrompted(u)).catch(() => {});
        return;
      }
      const b = glob('QuorBridge');
      const failed = (err) => toast(`Could not open the link: ${(err && err.message) || String(err || 'no program opened it.')}`, 'error');
      if (b && typeof b.openUrl === 'function') { Promise.resolve(b.openUrl(u)).catch(failed); return; }
      window.open(u, '_blank', 'noopener,noreferrer');
    } catch (e) { toast(`Could not open the link: ${(e && e.message) || e}`, 'error'); }
  }

  // ---- legal dialog --------------------------------------------------------------

  function openLegal() {
    const d = $('zoph-legal-dialog');
    if (!d) return;
    d.hidden = false;
    d.removeAttribute('aria-hidden');
    setImportant(d, 'pointer-events', 'auto');
    if (document.body) document.body.classList.add('zoph-modal-open');
    const version = $('zoph-legal-version');
    if (version && !version.textContent) {
      invoke('bridge_version').then((v) => {
        const label = typeof CorvaleVersion !== 'undefined' ? CorvaleVersion.labelOf(v) : (v && v.displayVersion);
        if (typeof label === 'string') version.textContent = label;
      }).catch(() => {});
    }
  }
  function closeLegal() {
    const d = $('zoph-legal-dialog');
    if (!d) return;
    d.hidden = true;
    d.setAttribute('aria-hidden', 'true');
    d.style.removeProperty('pointer-events');
    if (document.body && !m.prefsOpen) document.body.classList.remove('zoph-modal-open');
  }
  const legalOpen = () => { const d = $('zoph-legal-dialog'); return !!d && !d.hidden; };

  // ---- sounds --------------------------------------------------------------------

  function preloadSounds() {
    if (typeof Audio !== 'function') return;
    for (const [name, [src]] of Object.entries(SOUNDS)) {
      try {
        const a = new Audio(src);
        a.preload = 'auto';
        m.samples[name] = a;
      } catch (_) { /* no audio here */ }
    }
  }

  function playUiSound(name, throttleMs) {
    const now = Date.now();
    if (throttleMs && m.lastPlay[name] !== undefined && now - m.lastPlay[name] < throttleMs) return false;
    m.lastPlay[name] = now;
    const vol = clampNum(m.loose.uiVolume, 0, 100, 50);
    const hidden = typeof document !== 'undefined' && document.visibilityState === 'hidden';
    if (m.loose.uiMuted === '1' || vol <= 0 || m.prefs.quietMode || (hidden && m.prefs.backgroundSounds === false)) return false;
    const sample = m.samples[name];
    if (!sample || !SOUNDS[name]) return false;
    try {
      const copy = sample.cloneNode(true);
      copy.volume = Math.min(1, Math.max(0, SOUNDS[name][1] * (vol / 100)));
      const p = copy.play();
      if (p && typeof p.catch === 'function') p.catch(() => {});
    } catch (_) { /* refused playback */ }
    return true;
  }

  // ---- app bar and account menu ---------------------------------------------------

  function maturityWord(region) {
    if (!isObj(region)) return '';
    const raw = region.access !== undefined ? region.access : region.regionAccess;
    if (raw === undefined || raw === null || raw === '') return '';
    const n = Number(raw);
    if (n === 42) return 'Adult';
    if (n === 21) return 'Moderate';
    if (n === 13) return 'General';
    return String(raw).trim();
  }

  function sltClock(date) {
    try {
      if (!m.sltFormat) m.sltFormat = new Intl.DateTimeFormat('en-US', { timeZone: 'America/Los_Angeles', hour: 'numeric', minute: '2-digit' });
      return `${m.sltFormat.format(date || new Date())} SLT`;
    } catch (_) { return '--:-- SLT'; }
  }

  function renderAppBar() {
    const s = storeState();
    const bal = $('gaming-balance-value');
    if (bal) {
      const n = Number(s.zavoraBalance);
      bal.textContent = s.zavoraBalance === null || s.zavoraBalance === undefined || !Number.isFinite(n) ? '—' : n.toLocaleString();
    }
    const clock = $('gaming-top-slt');
    if (clock) clock.textContent = sltClock();
    const region = $('zoph-region-chip');
    if (region) {
      const r = isObj(s.region) ? s.region : {};
      const name = String(r.name || r.regionName || '').trim();
      region.textContent = connectedNow() ? (name || 'Region') : 'Offline';
      region.title = name ? `Region details: ${name}` : 'Region details';
    }
    const badge = $('zoph-social-im-badge');
    if (badge) {
      const unread = Number(s.unreadIm) || 0;
      badge.textContent = String(unread);
      badge.hidden = unread <= 0;
    }
  }

  function accountNames(agent) {
    const a = isObj(agent) ? agent : {};
    const pick = (...vals) => vals.map((v) => String(v == null ? '' : v).trim()).find(Boolean) || '';
    return {
      display: pick(a.displayName, a.name, a.legacyName, a.userName) || 'Resident',
      second: pick(a.userName, a.legacyName) || 'Connected',
    };
  }

  function renderAccount() {
    const s = storeState();
    const nameEl = $('gaming-account-name');
    const userEl = $('gaming-account-username');
    const host = $('gaming-account-avatar');
    const up = connectedNow();
    const agent = isObj(s.agent) ? s.agent : null;
    const names = up ? accountNames(agent) : { display: 'Resident', second: 'Offline' };
    if (nameEl) nameEl.textContent = names.display;
    if (userEl) userEl.textContent = names.second;
    if (!host) return;
    const id = agent && agent.id ? String(agent.id) : '';
    const thumb = glob('QuorAvatarThumb');
    if (id && thumb && typeof thumb.mountIn === 'function') {
      try {
        thumb.mountIn(host, id, { label: names.display, online: up, resolveImage: true, size: 'sm', className: 'gaming-account-thumb' });
        return;
      } catch (_) { /* fall through to the star */ }
    }
    if (!id) host.textContent = '★';
  }

  function positionAccountMenu() {
    positionMenu($('gaming-account-menu'), $('gaming-account'));
    positionMenu($('zoph-more-menu'), $('zoph-primary-more'));
  }

  function positionMenu(menu, btn) {
    if (!menu || !btn || menu.hidden) return;
    const r = btn.getBoundingClientRect();
    const w = Math.max(menu.offsetWidth || 0, 220);
    const vw = window.innerWidth || 1024;
    const vh = window.innerHeight || 768;
    const left = Math.min(Math.max(8, r.right - w), Math.max(8, vw - w - 8));
    const top = Math.max(8, r.bottom + 8);
    const maxH = Math.max(120, vh - top - 10);
    setImportant(menu, 'width', `${w}px`);
    setImportant(menu, 'left', `${left}px`);
    setImportant(menu, 'top', `${top}px`);
    setImportant(menu, 'max-height', `${maxH}px`);
    setImportant(menu, 'overflow-y', 'auto');
  }

  function setAccountMenu(open) {
    const menu = $('gaming-account-menu');
    const btn = $('gaming-account');
    m.accountMenuOpen = !!open && !!menu;
    if (menu) menu.hidden = !m.accountMenuOpen;
    if (btn) btn.setAttribute('aria-expanded', m.accountMenuOpen ? 'true' : 'false');
    if (m.accountMenuOpen) positionMenu(menu, btn);
  }

  // "More": the workspaces without an app-bar item of their own, and Preferences.
  function setMoreMenu(open) {
    const menu = $('zoph-more-menu');
    const btn = $('zoph-primary-more');
    m.moreMenuOpen = !!open && !!menu;
    if (menu) menu.hidden = !m.moreMenuOpen;
    if (btn) btn.setAttribute('aria-expanded', m.moreMenuOpen ? 'true' : 'false');
    if (!m.moreMenuOpen) return;
    positionMenu(menu, btn);
    const first = menu.querySelector('button');
    if (first) first.focus();
  }

  async function accountAction(action) {
    setAccountMenu(false);
    const s = storeState();
    switch (action) {
      case 'profile': {
        const id = isObj(s.agent) ? s.agent.id : '';
        if (id) call('QuorProfile', 'openAvatar', id, { agent: s.agent });
        return;
      }
      case 'account': openExternal(EXTERNAL_PAGES.account); return;
      case 'marketplace': openExternal(EXTERNAL_PAGES.marketplace); return;
      case 'buy-currency': call('QuorCurrency', 'open'); return;
      case 'preferences': openPreferences(); return;
      case 'legal': openLegal(); return;
      case 'logout': {
        if (m.prefs.confirmLogout !== false && (s.connected || s.connecting)) {
          const u = utils();
          let ok = true;
          try {
            ok = u && typeof u.confirm === 'function'
              ? await u.confirm({ title: 'Log out?', message: 'Log out of Second Life?', confirmLabel: 'Log Out', danger: true })
              : true;
          } catch (_) { ok = false; }
          if (!ok) return;
        }
        const app = glob('QuorApp');
        if (app && typeof app.logout === 'function') Promise.resolve(app.logout({ skipConfirm: true })).catch(() => {});
        return;
      }
      default:
    }
  }

  // ---- nearby chat pane ---------------------------------------------------------------

  const EMOJI = ('😀 😃 😄 😁 😆 😅 😂 🤣 😊 🙂 🙃 😉 😍 🥰 😘 😎 🤩 🥳 😭 🥺 😢 😡 🤬 😱 😴 🤔 🫡 🫠 💀 👀 🙄 😇 🤭 🤫 😈 ❤️ 🩷 🧡 💛 💚 '
    + '💙 🩵 💜 🖤 🤍 🤎 💔 💕 💞 💓 💗 💖 💘 👍 👎 👏 🙌 🫶 🤝 🙏 💪 ✌️ 🤞 👌 🤌 👋 🤟 🤘 🖕 💅 🔥 ✨ ⭐ 🌟 💫 ⚡ 💥 💯 ✅ ❌ ❗ ❓ 🎉 🎊 🎵 🎶 🌈 🍌').split(' ');
  const EMOJI_ONLY_MAX = 27;
  const NEAR_BOTTOM_PX = 55;

  function isObjectChat(msg) {
    const src = String(msg.source !== undefined ? msg.source : (msg.sourceType !== undefined ? msg.sourceType : (msg.source_type !== undefined ? msg.source_type : ''))).toLowerCase();
    if (src === 'object' || src === '1' || src === '2') return true;
    if (msg.objectId || msg.object_id) return true;
    return !!(msg.fromId && msg.ownerId && String(msg.fromId).toLowerCase() !== String(msg.ownerId).toLowerCase());
  }

  function isBlockedMessage(msg) {
    if (m.prefs.hideBlockedMessages === false) return false;
    return isBlockedId(msg.fromId || msg.agentId);
  }

  function visibleChat() {
    const s = glob('QuorState');
    const all = s ? (s.get().chatMessages || []) : [];
    const limit = clampNum(m.prefs.chatHistoryLimit, 500, 10000, 2000);
    const shown = all.filter((msg) => isObj(msg) && (m.prefs.showObjectChat !== false || !isObjectChat(msg)) && !isBlockedMessage(msg));
    return { all, shown: shown.slice(-limit) };
  }

  // The hue of a resident's name: FNV-1a over the UTF-16 code units, spread by the golden angle.
  function nameHue(text) {
    let h = 2166136261;
    for (let i = 0; i < text.length; i += 1) {
      h ^= text.charCodeAt(i);
      h = Math.imul(h, 16777619);
    }
    return Math.round(((h >>> 0) * 137.508) % 360) % 360;
  }

  const PICTO = /\p{Extended_Pictographic}/u;
  const REGIONAL = /\p{Regional_Indicator}/u;
  const EMOJI_PART = /^(?:\p{Extended_Pictographic}|\p{Regional_Indicator}|\p{Emoji_Modifier}|\u200D|\uFE0E|\uFE0F|\u20E3|[#*0-9]|[\u{E0020}-\u{E007F}])+$/u;

  // The number of emoji when a text is emoji alone, else 0.
  function emojiOnlyCount(text) {
    const t = String(text || '').trim();
    if (!t || /[A-Za-z]/.test(t)) return 0;  // a letter is never part of an emoji
    let clusters;
    try {
      if (m.segmenter === undefined) {
        m.segmenter = typeof Intl !== 'undefined' && Intl.Segmenter ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;
      }
      clusters = m.segmenter ? Array.from(m.segmenter.segment(t), (x) => x.segment) : Array.from(t);
    } catch (_) { clusters = Array.from(t); }
    let count = 0;
    for (const c of clusters) {
      if (/^\s+$/u.test(c)) continue;
      if (!(PICTO.test(c) || REGIONAL.test(c) || c.includes('\u20E3')) || !EMOJI_PART.test(c)) return 0;
      count += 1;
    }
    return count;
  }

  const WEB_LINK = /https?:\/\/[^\s<]+/gi;

  // Text and web links of a line, as nodes; answers the first address.
  function appendChatText(parent, text) {
    let last = 0;
    let first = '';
    for (const match of text.matchAll(WEB_LINK)) {
      let url = match[0];
      const trimmed = url.replace(/[),.;!?]+$/, '');
      url = trimmed;
      if (!url) continue;
      if (match.index > last) parent.appendChild(document.createTextNode(text.slice(last, match.index)));
      const a = el('a', { className: 'gaming-link', href: '#', title: url, text: url });
      a.addEventListener('click', (ev) => { ev.preventDefault(); openExternal(url); });
      parent.appendChild(a);
      if (!first) first = url;
      last = match.index + url.length;
    }
    if (last < text.length) parent.appendChild(document.createTextNode(text.slice(last)));
    return first;
  }

  function youTubeId(u) {
    const host = u.hostname.toLowerCase();
    const seg = u.pathname.split('/').filter(Boolean);
    if (host === 'youtu.be') return seg[0] || '';
    if (host === 'youtube.com' || host.endsWith('.youtube.com')) {
      if (u.pathname === '/watch') return u.searchParams.get('v') || '';
      if ((seg[0] === 'shorts' || seg[0] === 'embed') && seg[1]) return seg[1];
    }
    return '';
  }

  function linkPreview(address) {
    let u;
    try { u = new URL(address); } catch (_) { return null; }
    const id = youTubeId(u);
    const host = u.hostname.replace(/^www\./i, '');
    const card = el('div', { className: 'gaming-link-preview', role: 'button', tabindex: '0', title: id ? 'Open YouTube video' : `Open ${host}` });
    if (id) {
      card.appendChild(el('img', { className: 'gaming-link-preview__thumb', src: `https://i.ytimg.com/vi/${encodeURIComponent(id)}/hqdefault.jpg`, alt: 'YouTube preview' }));
      card.appendChild(el('span', { className: 'gaming-link-preview__kind', text: 'YouTube' }));
    } else {
      card.appendChild(el('span', { className: 'gaming-link-preview__stub', text: host.slice(0, 2).toUpperCase() }));
      card.appendChild(el('span', { className: 'gaming-link-preview__kind', text: host.includes('spotify') ? 'Spotify' : 'Web link' }));
    }
    card.appendChild(el('span', { className: 'gaming-link-preview__url', text: address }));
    const open = () => openExternal(address);
    card.addEventListener('click', open);
    card.addEventListener('keydown', (ev) => { if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); open(); } });
    return card;
  }

  function chatTime(ts) {
    const hour12 = m.prefs.clockFormat === '12' ? true : (m.prefs.clockFormat === '24' ? false : undefined);
    const u = utils();
    if (u && typeof u.formatTime === 'function') return u.formatTime(ts || Date.now(), hour12);
    return new Date(ts || Date.now()).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', hour12 });
  }

  function chatLine(msg) {
    const system = !msg || msg.type === 'system' || msg.source === 'system' || ['motd', 'region-message', 'radar'].includes(msg.kind);
    const rec = msg || {};
    let text = String(rec.text === undefined || rec.text === null ? '' : rec.text);
    const emote = !system && rec.emote && text.startsWith('/me');
    const row = el('div', { className: `gaming-chat-line${system ? ' gaming-chat-line--system' : ''}${rec.outgoing ? ' gaming-chat-line--outgoing' : ''}${emote ? ' gaming-chat-line--emote' : ''}` });
    if (!(system && !rec.fromName)) {
      const name = rec.fromName || (system ? 'Second Life' : 'Resident');
      const btn = el('button', { type: 'button', className: 'gaming-chat-name gaming-chat-name--button', text: name, title: name });
      if (!system) btn.style.setProperty('--name-h', String(nameHue(String(rec.fromId || rec.fromName || ''))));
      const profile = glob('QuorProfile');
      if (rec.fromId && rec.source !== 'object' && profile && typeof profile.openAvatar === 'function') {
        btn.addEventListener('click', () => profile.openAvatar(rec.fromId));
      } else {
        btn.disabled = true;
      }
      const meta = el('span', { className: 'gaming-chat-meta' }, [btn]);
      if (!system && (rec.type === 'whisper' || rec.type === 'shout')) {
        meta.appendChild(el('span', { className: `gaming-chat-tag gaming-chat-tag--${rec.type}`, text: rec.type === 'whisper' ? 'whispers' : 'shouts' }));
      }
      if (m.prefs.messageTimestamps !== false) meta.appendChild(el('span', { className: 'gaming-chat-time', text: chatTime(rec.timestamp) }));
      row.appendChild(meta);
    }
    // An emote reads "<name> <action>": the name is the line's name, so the text keeps the action.
    if (emote) text = text.slice(3).trimStart();
    const textEl = el('span', { className: 'gaming-chat-text' });
    const emoji = emojiOnlyCount(text);
    if (emoji > 0 && emoji <= EMOJI_ONLY_MAX) {
      textEl.classList.add('gaming-chat-text--emoji-only');
      textEl.setAttribute('data-emoji-count', String(emoji));
    }
    const first = appendChatText(textEl, text);
    row.appendChild(textEl);
    if (first) { const card = linkPreview(first); if (card) row.appendChild(card); }
    return row;
  }

  // How many of the drawn lines lead the shown ones when the shown ones are the drawn ones
  // with lines dropped at the front and new lines added at the end (a burst of new chat);
  // -1 when the list changed in any other way.
  function droppedInFront(drawn, shown) {
    if (!drawn.length || !shown.length) return -1;
    const front = drawn.indexOf(shown[0]);
    if (front < 0) return -1;
    const kept = drawn.length - front;
    if (kept > shown.length) return -1;
    for (let i = 0; i < kept; i += 1) if (drawn[front + i] !== shown[i]) return -1;
    return front;
  }

  function drawChat(force) {
    const list = $('gaming-chat-messages');
    if (!list) return;
    const { all, shown } = visibleChat();
    const last = shown[shown.length - 1];
    const sig = last ? `${all.length}:${last.id}:${String(last.text || '').length}` : (all.length ? `${all.length}::` : '');
    if (!force && sig === m.chatSig) return;
    m.chatSig = sig;
    const near = list.scrollHeight - list.scrollTop - list.clientHeight <= NEAR_BOTTOM_PX;
    if (!shown.length) {
      m.chatDrawn = [];
      list.replaceChildren(el('p', { className: 'gaming-chat-empty', text: 'Nearby chat will appear here after you log in.' }));
      return;
    }
    // New lines only: the burst is appended and the oldest lines removed, in one DOM pass,
    // instead of redrawing every line of the history.
    const front = m.chatStale ? -1 : droppedInFront(m.chatDrawn, shown);
    m.chatStale = false;
    const frag = document.createDocumentFragment();
    if (front >= 0 && list.childElementCount === m.chatDrawn.length) {
      for (let i = m.chatDrawn.length - front; i < shown.length; i += 1) frag.appendChild(chatLine(shown[i]));
      for (let i = 0; i < front; i += 1) list.firstElementChild.remove();
      list.appendChild(frag);
    } else {
      for (const msg of shown) frag.appendChild(chatLine(msg));
      list.replaceChildren(frag);
    }
    m.chatDrawn = shown;
    if (near || force) list.scrollTop = list.scrollHeight;
  }

  // The drawn lines no longer show what they should (a line changed, the look or the block
  // list changed): the next draw redraws every line.
  function chatStale() {
    m.chatStale = true;
    m.chatSig = '';
  }

  // Forced draws of a burst of lines are done once, on the next frame.
  function forceChatDraw() {
    if (m.chatDrawPending) return;
    m.chatDrawPending = true;
    nextFrame(() => { m.chatDrawPending = false; drawChat(true); });
  }

  function chatPings(msg) {
    if (!isObj(msg) || m.loose.pingsMuted === '1') return;
    const vol = clampNum(m.prefs.nearbyChatVolume, 0, 100, 100);
    if (vol <= 0 || msg.outgoing || !String(msg.text || '').trim()) return;
    if ((m.prefs.showObjectChat === false && isObjectChat(msg)) || isBlockedMessage(msg)) return;
    if (String(msg.fromName || '').toLowerCase() === 'system' || msg.kind === 'radar' || msg.kind === 'status') return;
    const keep = m.loose.uiVolume;
    m.loose.uiVolume = String(clampNum(keep, 0, 100, 50) * (vol / 100));
    try { playUiSound('receive', 90); } finally { m.loose.uiVolume = keep; }
  }

  function insertEmoji(emoji) {
    const input = $('gaming-chat-input');
    if (!input) return;
    const start = typeof input.selectionStart === 'number' ? input.selectionStart : input.value.length;
    const end = typeof input.selectionEnd === 'number' ? input.selectionEnd : start;
    input.value = input.value.slice(0, start) + emoji + input.value.slice(end);
    const caret = start + emoji.length;
    input.focus();
    try { input.setSelectionRange(caret, caret); } catch (_) { /* not a text field */ }
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }

  function setEmojiPicker(open) {
    const picker = $('gaming-emoji-picker');
    const btn = $('gaming-chat-emoji');
    if (!picker || !btn) return;
    if (open && !picker.querySelector('.gaming-emoji-option')) {
      const grid = el('div', { className: 'gaming-emoji-grid', role: 'listbox' });
      for (const e of EMOJI) {
        const b = el('button', { type: 'button', className: 'gaming-emoji-option', role: 'option', 'aria-label': `Insert ${e}`, text: e });
        b.addEventListener('click', () => insertEmoji(e));
        grid.appendChild(b);
      }
      picker.appendChild(grid);
    }
    picker.hidden = !open;
    btn.setAttribute('aria-expanded', open ? 'true' : 'false');
    btn.classList.toggle('gaming-chat-emoji-btn--active', !!open);
  }

  function sendNearby(ev) {
    if (ev) ev.preventDefault();
    setEmojiPicker(false);
    const input = $('gaming-chat-input');
    const text = input ? input.value.trim() : '';
    if (!text) return;
    const s = glob('QuorState');
    if (!s || !s.gridOnline()) { toast('Not connected to Second Life.', 'warning'); return; }
    try {
      const volume = ($('gaming-chat-volume') && $('gaming-chat-volume').value) || 'normal';
      const sent = QuorTransport.sendChat(text, { type: volume });
      playUiSound('sent', 40);
      input.value = '';
      input.focus();
      Promise.resolve(sent).catch((err) => {
        // Not said: the line returns to the input unless something new was typed.
        if (!input.value) input.value = text;
        toast(`Not sent: ${(err && err.message) || String(err || 'the line could not be sent.')}`, 'warning');
      });
    } catch (err) {
      toast((err && err.message) || String(err), 'error');
    }
  }

  function buildNearbyPane() {
    const pane = $('gaming-pane-nearby');
    if (!pane || $('gaming-chat-messages')) return;
    const ping = el('input', { type: 'checkbox', id: 'gaming-nearby-ping-toggle' });
    ping.checked = m.loose.pingsMuted !== '1';
    ping.addEventListener('change', () => { m.loose.pingsMuted = ping.checked ? '0' : '1'; saveLoose(); });
    const head = el('header', { className: 'gaming-pane__head' }, [
      el('h2', { className: 'gaming-pane__title', text: 'Nearby Chat' }),
      el('button', { type: 'button', id: 'gaming-nearby-mic-icon', className: 'icon-btn', title: 'Nearby voice microphone', text: '🎙' }),
      el('button', { type: 'button', id: 'gaming-nearby-deafen', className: 'icon-btn', title: 'Deafen nearby voice', text: '🔇' }),
      el('label', { className: 'gaming-nearby-ping' }, [ping, document.createTextNode(' Nearby chat pings')]),
    ]);
    const list = el('div', { id: 'gaming-chat-messages', className: 'gaming-chat-list', role: 'log', 'aria-live': 'polite' });
    const volume = el('select', { id: 'gaming-chat-volume', 'aria-label': 'Chat volume' }, [
      el('option', { value: 'normal', text: 'Say' }), el('option', { value: 'whisper', text: 'Whisper' }), el('option', { value: 'shout', text: 'Shout' }),
    ]);
    const input = el('input', { type: 'text', id: 'gaming-chat-input', maxlength: '1023', placeholder: 'Type nearby chat…', 'aria-label': 'Nearby chat message', autocomplete: 'off' });
    const emojiBtn = el('button', { type: 'button', id: 'gaming-chat-emoji', className: 'gaming-chat-emoji-btn', 'aria-expanded': 'false', 'aria-controls': 'gaming-emoji-picker', title: 'Emoji', text: '☺' });
    const form = el('form', { id: 'gaming-chat-form', className: 'gaming-chat-form', autocomplete: 'off' }, [
      volume, input, emojiBtn, el('button', { type: 'submit', className: 'btn btn--primary', text: 'Send' }),
    ]);
    const closePicker = el('button', { type: 'button', className: 'gaming-emoji-close', 'aria-label': 'Close emoji picker', text: '×' });
    const picker = el('div', { id: 'gaming-emoji-picker', className: 'gaming-emoji-picker', hidden: true }, [closePicker]);
    const tip = el('p', { className: 'gaming-chat-tip', text: 'Enter sends. Emoji-only messages are enlarged when short. Web links are clickable; YouTube links get a visual preview.' });
    // Items other residents offer: the chat view's prompt rows, answered here (Accept / Decline).
    const offers = el('div', { id: 'gaming-chat-offers', className: 'gaming-chat-offers', role: 'region', 'aria-label': 'Inventory offers', hidden: true });
    // Script prompts, invitations and notices, answered in the pane the same way.
    const prompts = el('div', { id: 'gaming-chat-prompts', className: 'gaming-chat-offers', role: 'region', 'aria-label': 'Prompts and notices', tabindex: '0', hidden: true });
    pane.append(head, offers, prompts, list, form, picker, tip);
    form.addEventListener('submit', sendNearby);
    emojiBtn.addEventListener('click', () => setEmojiPicker(picker.hidden));
    closePicker.addEventListener('click', () => { setEmojiPicker(false); input.focus(); });
    drawChat(true);
  }

  // The latest inventory offers, drawn by the chat view (QuorChat.renderMessage) so that its
  // buttons answer them; an answered offer keeps its row until newer ones push it out.
  const OFFERS_SHOWN = 3;
  function drawOffers() {
    const box = $('gaming-chat-offers');
    const chat = glob('QuorChat');
    const s = glob('QuorState');
    if (!box || !chat || typeof chat.renderMessage !== 'function' || !s) return;
    const offers = (s.get().eventMessages || [])
      .filter((e) => isObj(e) && e.kind === 'interactive-prompt' && isObj(e.prompt) && e.prompt.type === 'inventory-offer')
      .slice(-OFFERS_SHOWN);
    box.replaceChildren(...offers.map((e) => chat.renderMessage(e)));
    box.hidden = offers.length === 0;
  }

  // The latest script dialogs, permission requests, script and friendship prompts, group
  // invitations and group notices; answered ones keep their row until newer ones push them out.
  const PROMPTS_SHOWN = 4;
  const PROMPT_KINDS = ['script-dialog', 'script-permission', 'group-notice'];
  function isPanePrompt(e) {
    if (!isObj(e)) return false;
    if (PROMPT_KINDS.includes(e.kind)) return true;
    return e.kind === 'interactive-prompt' && isObj(e.prompt) && e.prompt.type !== 'inventory-offer';
  }
  function drawPrompts() {
    const box = $('gaming-chat-prompts');
    const chat = glob('QuorChat');
    const s = glob('QuorState');
    if (!box || !chat || typeof chat.renderMessage !== 'function' || !s) return;
    const prompts = (s.get().eventMessages || []).filter(isPanePrompt).slice(-PROMPTS_SHOWN);
    box.replaceChildren(...prompts.map((e) => chat.renderMessage(e)));
    box.hidden = prompts.length === 0;
    box.scrollTop = box.scrollHeight;
  }

  // ---- people: nearby residents, friends, home radar, resident menu, voice buttons ----------

  const RADAR_HINT = 'Hover a dot for a name · right-click for resident actions';
  const pp = {
    firstSeen: new Map(),
    away: new Set(),
    selected: '',
    hover: { people: false, friends: false, radar: false },
    focus: { people: false, friends: false, radar: false },
    due: { people: false, friends: false, radar: false },
    tile: { key: '', url: '', busy: false },
    voiceState: 'off',
    voiceMuted: true,
    pendingMic: false,
    rememberedMic: false,
    toggleUntil: 0,
    applied: new Map(),
    volumeTimers: new Map(),
    friendsFilter: '',
    friendsOnlineOnly: false,
    dialogOpener: null,
  };

  const lcId = (v) => String(v == null ? '' : v).trim().toLowerCase();
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);

  function radarEntries() {
    const r = storeState().radar;
    return Array.isArray(r) ? r.filter((e) => isObj(e) && e.id) : [];
  }

  function shownName(rec) {
    const info = call('QuorTransport', 'getCachedNameInfo', rec.id);
    if (isObj(info)) return info.displayName || info.label || info.userName || rec.name || rec.id;
    return rec.displayName || rec.name || rec.userName || rec.id || 'Resident';
  }

  function initialsOf(name) {
    return String(name || '').split(' ').filter(Boolean).slice(0, 2).map((w) => w[0]).join('').toUpperCase();
  }

  const isFriend = (id) => !!call('QuorTransport', 'isBuddy', id);

  function isAway(rec) {
    if (rec.away || rec.afk || rec.isAway) return true;
    const s = lcId(rec.status || rec.presence);
    return s === 'away' || s === 'afk' || pp.away.has(lcId(rec.id));
  }

  function usablePos(rec) {
    const p = rec.pos || rec.position || rec.localPosition;
    if (Array.isArray(p) && finite(p[0]) && finite(p[1])) return { x: p[0], y: p[1], z: finite(p[2]) ? p[2] : 0 };
    if (isObj(p) && finite(p.x) && finite(p.y)) return { x: p.x, y: p.y, z: finite(p.z) ? p.z : 0 };
    return null;
  }

  function voiceInfo(id) {
    const v = call('QuorVoice', 'participantInfo', id);
    return isObj(v) ? v : null;
  }

  // The friends module keeps the block list when it is there (an unblock in the People tab then
  // counts at once); the shell's own set stands in for it otherwise.
  function isBlockedId(id) {
    const key = lcId(id);
    if (!key) return false;
    const b = glob('QuorBuddies');
    if (b && typeof b.isBlocked === 'function') {
      try { return !!b.isBlocked(key); } catch (_) { /* the shell's set below */ }
    }
    return m.blocked.has(key);
  }

  function thumb(rec, label, online, className) {
    const t = glob('QuorAvatarThumb');
    if (t && typeof t.create === 'function') {
      try {
        const e = t.create(rec.id, { label, online, resolveImage: true, size: 'sm', className });
        if (e) { e.setAttribute('aria-hidden', 'true'); return e; }
      } catch (_) { /* initials below */ }
    }
    return el('span', { className: `${className} gaming-initials`, 'aria-hidden': 'true', text: initialsOf(label) });
  }

  // Draws are skipped while the pointer rests on a list; the draw happens when it leaves.
  function deferred(kind, force) {
    if (!force && (pp.hover[kind] || pp.focus[kind])) { pp.due[kind] = true; return true; }
    pp.due[kind] = false;
    return false;
  }

  function trackHover(node, kind, redraw) {
    if (!node) return;
    node.addEventListener('mouseenter', () => { pp.hover[kind] = true; });
    node.addEventListener('mouseleave', () => {
      pp.hover[kind] = false;
      if (pp.due[kind] && !pp.focus[kind]) redraw(true);
    });
    // Nor while the keyboard's focus is in it, which a redraw would lose.
    node.addEventListener('focusin', () => { pp.focus[kind] = true; });
    node.addEventListener('focusout', (ev) => {
      if (ev.relatedTarget && node.contains(ev.relatedTarget)) return;
      pp.focus[kind] = false;
      if (pp.due[kind] && !pp.hover[kind]) setTimeout(() => redraw(false), 0);
    });
  }

  // ---- nearby people ----

  function buildPeopleCard() {
    const card = $('gaming-people-card');
    if (!card || $('gaming-people')) return;
    const search = el('button', { type: 'button', id: 'zoph-people-search-open', className: 'gaming-mini', text: 'Search', title: 'Search for people, places and groups' });
    const blocked = el('button', { type: 'button', id: 'zoph-people-blocked-open', className: 'gaming-mini', text: 'Friends & blocked', title: 'Your friends and your block list' });
    search.addEventListener('click', () => openPeopleDialog('search'));
    blocked.addEventListener('click', () => openPeopleDialog('buddies'));
    card.append(
      el('header', { className: 'gaming-card__head' }, [
        el('h2', { className: 'gaming-card__title', text: 'Nearby' }),
        el('span', { id: 'gaming-people-count', className: 'gaming-pill', text: '0', 'aria-label': 'Residents nearby' }),
        el('span', { className: 'gaming-card__spacer' }),
        search, blocked,
      ]),
      el('div', { id: 'gaming-people', className: 'gaming-people', role: 'list', 'aria-label': 'Nearby residents' }),
    );
    trackHover($('gaming-people'), 'people', drawPeople);
  }

  function drawPeople(force) {
    const host = $('gaming-people');
    if (!host || deferred('people', force)) return;
    const radar = radarEntries();
    const ids = new Set(radar.map((r) => lcId(r.id)));
    const now = Date.now();
    for (const id of ids) if (!pp.firstSeen.has(id)) pp.firstSeen.set(id, now);
    for (const id of Array.from(pp.firstSeen.keys())) {
      if (!ids.has(id)) { pp.firstSeen.delete(id); pp.away.delete(id); }
    }
    const range = (r) => (finite(r.range) ? r.range : Infinity);
    radar.sort((a, b) => range(a) - range(b) || shownName(a).localeCompare(shownName(b)));
    const count = $('gaming-people-count');
    if (count) count.textContent = String(radar.length);
    host.replaceChildren();
    // A list role only while there are rows to list.
    if (radar.length) host.setAttribute('role', 'list'); else host.removeAttribute('role');
    if (!radar.length) {
      host.appendChild(el('p', { className: 'gaming-empty', text: 'Nobody else detected in this region.' }));
      return;
    }
    for (const rec of radar) host.appendChild(el('div', { role: 'listitem' }, [personButton(rec)]));
  }

  function personButton(rec) {
    const name = shownName(rec);
    const friend = isFriend(rec.id);
    const voice = voiceInfo(rec.id);
    const muted = residentMuted(rec.id, voice);
    const classes = ['gaming-person', 'gaming-person--radar'];
    if (voice && voice.speaking) classes.push('gaming-person--speaking');
    if (friend && m.prefs.highlightNearbyFriends !== false) classes.push('gaming-person--friend');
    const avatar = el('span', { className: 'gaming-person__avatar' }, [
      thumb(rec, name, false, 'gaming-person-avatar'),
      el('span', { className: `gaming-presence-dot ${isAway(rec) ? 'gaming-presence-dot--away' : 'gaming-presence-dot--online'}` }),
    ]);
    const user = String(rec.userName || rec.legacyName || '').replace(/^@/, '');
    const names = el('span', { className: 'gaming-person__names' }, [
      el('span', { className: 'gaming-person__name', text: name }),
      m.prefs.showUsernames !== false && user && user !== name ? el('span', { className: 'gaming-person__user', text: user }) : null,
    ]);
    const flags = el('span', { className: 'gaming-person__flags' }, [
      friend ? el('span', { className: 'gaming-person__flag', title: 'Friend', text: '♥' }) : null,
      voice || muted ? el('span', {
        className: 'gaming-person__flag',
        title: voice && voice.speaking ? 'Speaking in voice' : (muted ? 'Voice muted' : 'In voice'),
        text: muted ? '🔇' : '🔊',
      }) : null,
    ]);
    const dist = m.prefs.showNearbyDistance !== false
      ? el('span', { className: 'gaming-person__range', text: finite(rec.range) ? `${rec.range.toFixed(1)} m` : '—' }) : null;
    const b = el('button', {
      type: 'button', className: classes.join(' '), 'data-agent-id': rec.id,
      title: 'Right-click for resident actions',
    }, [avatar, names, flags, dist]);
    b.addEventListener('click', () => { pp.selected = lcId(rec.id); drawRadar(true); });
    b.addEventListener('dblclick', () => { if (m.prefs.doubleClickIm !== false) openImWith(rec); });
    b.addEventListener('contextmenu', (ev) => { ev.preventDefault(); openResidentMenu(rec, b); });
    b.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' || ev.key === 'ContextMenu' || (ev.key === 'F10' && ev.shiftKey)) {
        ev.preventDefault();
        openResidentMenu(rec, b);
      }
    });
    return b;
  }

  // ---- friends ----

  function buildFriendsPane() {
    const pane = $('gaming-pane-friends');
    if (!pane || $('gaming-friends')) return;
    const filter = el('input', { type: 'search', id: 'gaming-friends-filter', className: 'input', placeholder: 'Filter friends', 'aria-label': 'Filter friends', autocomplete: 'off' });
    const only = el('input', { type: 'checkbox', id: 'gaming-friends-online-only', role: 'switch' });
    pane.append(
      el('div', { className: 'gaming-friends-toolbar' }, [
        el('span', { id: 'gaming-friends-summary', className: 'gaming-pill', text: '0 online · 0 total' }),
        filter,
        el('label', { className: 'gaming-switch' }, [only, document.createTextNode(' Online only')]),
      ]),
      el('div', { id: 'gaming-friends', className: 'gaming-friends', role: 'list', 'aria-label': 'Friends' }),
    );
    filter.addEventListener('input', () => { pp.friendsFilter = filter.value.trim(); drawFriends(true); });
    only.addEventListener('change', () => { pp.friendsOnlineOnly = only.checked; drawFriends(true); });
    trackHover($('gaming-friends'), 'friends', drawFriends);
  }

  function drawFriends(force) {
    const host = $('gaming-friends');
    if (!host || deferred('friends', force)) return;
    const s = storeState();
    const radar = new Map(radarEntries().map((r) => [lcId(r.id), r]));
    const all = (Array.isArray(s.buddies) ? s.buddies : []).filter((b) => isObj(b) && b.id).map((b) => {
      const near = radar.get(lcId(b.id));
      return near ? Object.assign({}, b, near, { online: true }) : Object.assign({}, b);
    });
    const online = all.filter((b) => b.online === true).length;
    const summary = $('gaming-friends-summary');
    if (summary) summary.textContent = `${online} online · ${all.length} total`;
    let rows = pp.friendsOnlineOnly ? all.filter((b) => b.online === true) : all;
    if (pp.friendsFilter) {
      const f = pp.friendsFilter.toLowerCase();
      rows = rows.filter((b) => [shownName(b), b.displayName, b.userName, b.legacyName, b.name, b.id].join(' ').toLowerCase().includes(f));
    }
    rows.sort((a, b) => ((m.prefs.friendsOnlineFirst !== false ? (b.online === true) - (a.online === true) : 0)
      || shownName(a).localeCompare(shownName(b))));
    host.replaceChildren();
    if (rows.length) host.setAttribute('role', 'list'); else host.removeAttribute('role');
    if (!all.length) { host.appendChild(el('p', { className: 'gaming-empty', text: 'No friends were returned by Second Life.' })); return; }
    if (!rows.length) { host.appendChild(el('p', { className: 'gaming-empty', text: 'No friends match this filter.' })); return; }
    for (const rec of rows) host.appendChild(friendRow(rec));
  }

  function friendRow(rec) {
    const name = shownName(rec);
    const on = rec.online === true;
    let line = on ? 'Online' : 'Offline';
    if (on && rec.region) line += ` · ${rec.region}`;
    const user = String(rec.userName || rec.legacyName || '');
    if (user && m.prefs.showUsernames !== false) line += ` · ${user}`;
    const nameBtn = el('button', { type: 'button', className: 'gaming-friend__name', text: name, title: `Open ${name}'s profile` });
    nameBtn.addEventListener('click', (ev) => { ev.stopPropagation(); call('QuorProfile', 'openAvatar', rec.id, { agent: rec }); });
    const row = el('div', {
      className: `gaming-friend${on ? ' gaming-friend--online' : ''}`, role: 'listitem', tabindex: '0', 'data-agent-id': rec.id,
      title: 'Right-click for friend actions', 'aria-label': `${name}, ${on ? 'online' : 'offline'}`,
    }, [
      el('span', { className: 'gaming-friend__avatar' }, [
        thumb(rec, name, on, 'gaming-friend-avatar'),
        el('span', { className: `gaming-friend__avatar-status${on ? ' gaming-friend__avatar-status--online' : ''}` }),
      ]),
      el('span', { className: 'gaming-friend__text' }, [nameBtn, el('span', { className: 'gaming-friend__status', text: line })]),
    ]);
    row.addEventListener('dblclick', () => openImWith(rec));
    row.addEventListener('contextmenu', (ev) => { ev.preventDefault(); openResidentMenu(rec, row); });
    row.addEventListener('keydown', (ev) => {
      if (ev.target !== row) return;
      if (ev.key === 'Enter') { ev.preventDefault(); openImWith(rec); }
      else if (ev.key === 'ContextMenu' || (ev.key === 'F10' && ev.shiftKey)) { ev.preventDefault(); openResidentMenu(rec, row); }
    });
    return row;
  }

  // ---- home radar ----

  function buildRadar() {
    const host = $('zoph-home-radar');
    if (!host || $('zoph-home-radar-stage')) return;
    const stage = el('div', {
      id: 'zoph-home-radar-stage', className: 'zoph-home-radar__stage', role: 'group',
      'aria-label': 'Nearby resident radar. Mouse wheel to zoom.',
    }, [
      el('div', { id: 'zoph-home-radar-map', className: 'zoph-home-radar__map' }),
      el('div', { className: 'zoph-home-radar__shade' }),
      el('div', { className: 'zoph-home-radar__ring zoph-home-radar__ring--outer' }),
      el('div', { className: 'zoph-home-radar__ring zoph-home-radar__ring--middle' }),
      el('div', { className: 'zoph-home-radar__ring zoph-home-radar__ring--inner' }),
      el('div', { className: 'zoph-home-radar__axis zoph-home-radar__axis--x' }),
      el('div', { className: 'zoph-home-radar__axis zoph-home-radar__axis--y' }),
      el('span', { className: 'zoph-home-radar__north', text: 'N', 'aria-hidden': 'true' }),
      el('span', { className: 'zoph-home-radar__self', title: 'You', text: '▲' }),
      el('div', { id: 'zoph-home-radar-dots', className: 'zoph-home-radar__dots' }),
    ]);
    host.append(
      el('header', { className: 'gaming-card__head' }, [
        el('h2', { className: 'gaming-card__title', text: 'Radar' }),
        el('span', { id: 'zoph-home-radar-region', className: 'zoph-home-radar__region', text: 'Current region' }),
        el('span', { id: 'zoph-home-radar-count', className: 'gaming-pill', text: '0' }),
      ]),
      stage,
      el('footer', { className: 'zoph-home-radar__foot' }, [
        el('span', { id: 'zoph-home-radar-selected', text: RADAR_HINT }),
        el('span', { id: 'zoph-home-radar-range', text: '96 m' }),
      ]),
    );
    trackHover(stage, 'radar', drawRadar);
    stage.addEventListener('wheel', (ev) => {
      ev.preventDefault();
      const z = Math.round((clampNum(m.prefs.radarZoom, 1, 4, 1) + (ev.deltaY < 0 ? 0.5 : -0.5)) * 2) / 2;
      m.prefs.radarZoom = Math.min(4, Math.max(1, z));
      drawRadar(true);
    }, { passive: false });
  }

  // A bearing that stays the same between draws for a resident without a position.
  function bearingOf(text) {
    let h = 0;
    for (let i = 0; i < text.length; i += 1) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
    return (Math.abs(h) % 360) * (Math.PI / 180);
  }

  function radarPlacement(rec, own, viewRadius) {
    const d0 = Math.max(0, finite(rec.range) ? rec.range : 9999);
    const pos = usablePos(rec);
    let dx;
    let dy;
    if (own && pos) {
      dx = pos.x - own.x;
      dy = pos.y - own.y;
    } else {
      const angle = bearingOf(String(rec.id || rec.name || ''));
      dx = Math.sin(angle) * d0;
      dy = Math.cos(angle) * d0;
    }
    const d = Math.hypot(dx, dy) || d0;
    const radius = (Math.min(viewRadius, d) / viewRadius) * 46;
    const bearing = Math.atan2(dx, dy);
    return { left: 50 + Math.sin(bearing) * radius, top: 50 - Math.cos(bearing) * radius, d, edge: d > viewRadius };
  }

  function refreshRadarTile() {
    const layer = $('zoph-home-radar-map');
    if (!layer) return;
    const region = isObj(storeState().region) ? storeState().region : {};
    const gx = region.gridX !== undefined ? region.gridX : region.x;
    const gy = region.gridY !== undefined ? region.gridY : region.y;
    const key = finite(gx) && finite(gy) ? `${gx},${gy}` : '';
    const show = () => { layer.style.backgroundImage = pp.tile.url ? `url("${pp.tile.url}")` : ''; };
    const bridge = glob('QuorBridge');
    if (!key || pp.tile.busy || (key === pp.tile.key && pp.tile.url) || !bridge || typeof bridge.mapTile !== 'function') { show(); return; }
    pp.tile.busy = true;
    let server = call('QuorTransport', 'getMapServerUrl');
    const normal = call('QuorSlurl', 'normalizeMapServerUrl', server);
    if (normal) server = normal;
    Promise.resolve().then(() => bridge.mapTile(1, gx, gy, server)).then((t) => {
      pp.tile.key = key;
      pp.tile.url = isObj(t) && t.b64 ? `data:${t.contentType || 'image/jpeg'};base64,${t.b64}` : '';
    }, () => { pp.tile.key = key; pp.tile.url = ''; }).finally(() => { pp.tile.busy = false; show(); });
  }

  function drawRadar(force) {
    const dots = $('zoph-home-radar-dots');
    if (!dots || deferred('radar', force)) return;
    const s = storeState();
    const region = isObj(s.region) ? s.region : {};
    const regionLabel = $('zoph-home-radar-region');
    if (regionLabel) regionLabel.textContent = region.name || 'Current region';
    refreshRadarTile();
    const range = clampNum(Number(s.radarRange) || 96, 20, 256, 96);
    const viewRadius = Math.max(8, range / clampNum(m.prefs.radarZoom, 1, 4, 1));
    const rangeLabel = $('zoph-home-radar-range');
    if (rangeLabel) rangeLabel.textContent = `${Math.round(viewRadius)} m`;
    const own = usablePos({ pos: s.position });
    const radar = radarEntries().sort((a, b) => (finite(a.range) ? a.range : 9999) - (finite(b.range) ? b.range : 9999));
    const count = $('zoph-home-radar-count');
    if (count) count.textContent = String(radar.length);
    dots.replaceChildren();
    const footer = $('zoph-home-radar-selected');
    const selectedText = () => {
      const sel = radar.find((r) => lcId(r.id) === pp.selected);
      return sel ? `${shownName(sel)} · ${Math.round(finite(sel.range) ? sel.range : 0)} m · Right-click for actions` : RADAR_HINT;
    };
    for (const rec of radar) {
      const at = radarPlacement(rec, own, viewRadius);
      const friend = isFriend(rec.id);
      const voice = voiceInfo(rec.id);
      const cls = ['zoph-home-radar__dot'];
      if (friend) cls.push('zoph-home-radar__dot--friend');
      if (voice && voice.speaking) cls.push('zoph-home-radar__dot--voice');
      if (at.edge) cls.push('zoph-home-radar__dot--edge');
      if (lcId(rec.id) === pp.selected) cls.push('zoph-home-radar__dot--selected');
      let title = `${shownName(rec)} · ${Math.round(finite(rec.range) ? rec.range : 0)} m`;
      if (friend) title += ' · Friend';
      if (voice) title += voice.speaking ? ' · Speaking' : ' · Voice';
      const dot = el('button', { type: 'button', className: cls.join(' '), title, 'aria-label': title, 'data-agent-id': rec.id });
      dot.style.left = `${at.left}%`;
      dot.style.top = `${at.top}%`;
      dot.addEventListener('mouseenter', () => { if (footer) footer.textContent = title; });
      dot.addEventListener('mouseleave', () => { if (footer) footer.textContent = selectedText(); });
      dot.addEventListener('click', () => { pp.selected = lcId(rec.id); drawRadar(true); drawPeople(true); });
      dot.addEventListener('contextmenu', (ev) => {
        ev.preventDefault();
        pp.selected = lcId(rec.id);
        openResidentMenu(rec, dot);
      });
      dots.appendChild(dot);
    }
    if (footer) footer.textContent = selectedText();
  }

  // ---- the resident menu ----

  function closeResidentMenu() {
    const menu = $('gaming-person-menu');
    if (menu) { menu.hidden = true; menu.replaceChildren(); }
  }

  function menuItem(label, action, danger) {
    const b = el('button', { type: 'button', role: 'menuitem', className: danger ? 'gaming-menu__danger' : '', text: label });
    b.addEventListener('click', (ev) => {
      ev.stopPropagation();
      closeResidentMenu();
      Promise.resolve().then(action).catch((err) => toast(errorText(err, 'Something went wrong.'), 'error'));
    });
    return el('li', { role: 'none' }, [b]);
  }

  function openResidentMenu(rec, anchor) {
    const menu = $('gaming-person-menu');
    if (!menu || !rec || !rec.id) return;
    const id = lcId(rec.id);
    const name = shownName(rec);
    const voice = voiceInfo(id);
    const muted = residentMuted(id, voice);
    menu.replaceChildren();
    // The popup groups the voice row (a slider, which a menu may not hold) with the menu proper.
    menu.setAttribute('role', 'group');
    menu.setAttribute('aria-label', name);
    const list = el('ul', { role: 'menu', className: 'gaming-menu__list', 'aria-label': `Actions for ${name}` });
    const close = el('button', { type: 'button', className: 'gaming-menu__close', title: 'Close menu', 'aria-label': 'Close resident menu', text: '×' });
    close.addEventListener('click', (ev) => { ev.stopPropagation(); closeResidentMenu(); });
    menu.appendChild(el('li', { role: 'none' }, [el('div', { role: 'group', 'aria-label': 'Resident', className: 'gaming-menu__head' }, [el('span', { text: 'Resident', 'aria-hidden': 'true' }), close])]));
    if (voice) {
      const volume = residentVolume(id, voice);
      const pct = el('span', { className: 'gaming-menu__pct', text: `${volume}%` });
      const slider = el('input', { type: 'range', min: '0', max: '200', step: '5', value: String(volume), 'aria-label': `${name} voice volume` });
      slider.addEventListener('input', () => {
        pct.textContent = `${slider.value}%`;
        setResidentVolume(id, Number(slider.value), true);
      });
      const toggle = el('button', {
        type: 'button', text: muted ? '🔈' : '🔇', title: muted ? 'Unmute this resident' : 'Mute this resident',
        'aria-label': muted ? 'Unmute this resident' : 'Mute this resident',
      });
      toggle.addEventListener('click', (ev) => { ev.stopPropagation(); setResidentMute(id, !muted); closeResidentMenu(); });
      menu.appendChild(el('li', { role: 'none' }, [el('div', { role: 'group', 'aria-label': `${name} in voice`, className: 'gaming-menu__voice' }, [
        el('span', { text: muted ? '🔇' : '🔊', 'aria-hidden': 'true' }), slider, pct, toggle,
      ])]));
      list.appendChild(menuItem(muted ? 'Unmute in nearby voice' : 'Mute in nearby voice', () => setResidentMute(id, !muted)));
    }
    list.appendChild(menuItem('Mute everyone in nearby voice', () => muteEveryone(true)));
    list.appendChild(menuItem('Unmute everyone in nearby voice', () => muteEveryone(false)));
    list.appendChild(menuItem('View profile', () => call('QuorProfile', 'openAvatar', rec.id, { agent: rec })));
    const pos = usablePos(rec);
    if (pos) list.appendChild(menuItem('Go to', () => invoke('sl_walk_to', { x: pos.x, y: pos.y, z: pos.z })));
    list.appendChild(menuItem('Send IM', () => openImWith(rec)));
    list.appendChild(menuItem('Offer teleport', () => call('QuorTeleportUI', 'offerTo', rec.id, name, rec)));
    list.appendChild(menuItem('Request teleport', () => call('QuorTeleportUI', 'requestFrom', rec.id, name, rec)));
    if (pos) list.appendChild(menuItem('Show on map', () => showResidentOnMap(rec)));
    if (isFriend(id)) list.appendChild(menuItem('Remove this friend', () => removeFriend(rec, name), true));
    else list.appendChild(menuItem('Add friend', () => addFriend(rec)));
    list.appendChild(menuItem('Pay L$', () => payResident(rec, name)));
    if (isBlockedId(id)) list.appendChild(menuItem('Unblock / Ignore off', () => unblockResident(rec, name)));
    else list.appendChild(menuItem('Block / Ignore', () => blockResident(rec, name), true));
    menu.appendChild(el('li', { role: 'none' }, [list]));
    menu.hidden = false;
    nextFrame(() => {
      const r = anchor && anchor.getBoundingClientRect ? anchor.getBoundingClientRect() : { left: 8, bottom: 8 };
      menu.style.left = `${Math.max(8, Math.min(r.left, window.innerWidth - menu.offsetWidth - 8))}px`;
      menu.style.top = `${Math.max(8, Math.min(r.bottom + 5, window.innerHeight - menu.offsetHeight - 8))}px`;
      const first = menu.querySelector('[role="menuitem"]:not(.gaming-menu__close)');
      if (first) first.focus();
    });
  }

  function openImWith(rec) {
    const region = isObj(storeState().region) ? storeState().region.name : '';
    call('QuorIm', 'startImWith', {
      id: rec.id, name: shownName(rec), displayName: rec.displayName || '', userName: rec.userName || '',
      online: rec.online !== false, region: region || '',
    });
    activateWorkspace('im');
    showSocialTab('im');
  }

  function showResidentOnMap(rec) {
    const pos = usablePos(rec);
    const region = isObj(storeState().region) ? storeState().region : {};
    if (!pos || !finite(region.x) || !finite(region.y)) { toast('This resident has no map position yet.', 'warning'); return; }
    call('QuorMap', 'showLocation', { regionName: region.name || '', gridX: region.x, gridY: region.y, x: pos.x, y: pos.y, z: pos.z });
    activateWorkspace('map');
  }

  async function addFriend(rec) {
    try {
      const r = await glob('QuorTransport').offerFriendship(rec.id);
      if (isObj(r) && r.alreadyFriend) toast('Already friends.', 'warning');
      else toast('Friendship offer sent.', 'success');
    } catch (err) {
      toast(errorText(err, 'Could not send the friendship offer.'), 'error');
    }
  }

  async function removeFriend(rec, name) {
    const ok = await utils().confirm({
      title: 'Remove friend?', message: `Remove ${name} from your Second Life friends list?`, confirmLabel: 'Remove', danger: true,
    });
    if (!ok) return;
    try {
      const r = await glob('QuorTransport').removeFriendship(rec.id);
      if (isObj(r) && r.notFriend) toast(`${name} is not currently on your friends list.`, 'warning');
      else toast(`Removed ${name} from friends.`, 'success');
    } catch (err) {
      toast(errorText(err, 'Could not remove friend.'), 'error');
    }
    scheduleRender();
  }

  async function payResident(rec, name) {
    const answer = await utils().prompt({ title: 'Pay resident', message: `L$ amount to send to ${name}:`, confirmLabel: 'Continue', value: '10' });
    if (answer === null || answer === undefined || answer === false) return;
    const amount = Math.trunc(Number(answer));
    if (!Number.isFinite(amount) || amount <= 0) { toast('Enter a positive L$ amount.', 'warning'); return; }
    const shown = amount.toLocaleString();
    if (m.prefs.paymentConfirmation !== false) {
      const ok = await utils().confirm({ title: `Send L$ ${shown}?`, message: `Pay ${name} L$ ${shown}?`, confirmLabel: 'Pay', danger: true });
      if (!ok) return;
    }
    try {
      await glob('QuorTransport').payResident(rec.id, amount, '');
      toast(`Sent L$ ${shown} to ${name}.`, 'success');
    } catch (err) {
      toast(errorText(err, 'Payment failed.'), 'error');
    }
  }

  async function blockResident(rec, name) {
    const id = lcId(rec.id);
    const ok = await utils().confirm({
      title: 'Block this resident?', message: `Block ${name}? This uses your Second Life grid block list.`, confirmLabel: 'Block', danger: true,
    });
    if (!ok) return;
    const reply = String(m.prefs.blockAutoReplyMessage || '').trim();
    if (m.prefs.blockAutoReply && reply) {
      try {
        const sid = call('QuorState', 'ensureImSession', { id, name, displayName: rec.displayName || '', userName: rec.userName || '' });
        if (sid) await glob('QuorTransport').sendIm(sid, reply);
      } catch (_) { /* the block goes on */ }
    }
    const buddies = glob('QuorBuddies');
    try {
      // The friends module shows its own notice, and its own warning when it refuses.
      if (buddies && typeof buddies.block === 'function') {
        if (!(await buddies.block(id, name))) return;
      } else {
        await invoke('sl_block_agent', { agentId: id, name });
        toast(`Blocked ${name}.`, 'success');
      }
      m.blocked.add(id);
      setResidentMute(id, true);
      chatStale();
    } catch (err) {
      toast(errorText(err, 'Could not block that resident.'), 'error');
    } finally {
      scheduleRender();
    }
  }

  async function unblockResident(rec, name) {
    const id = lcId(rec.id);
    const buddies = glob('QuorBuddies');
    try {
      if (buddies && typeof buddies.unblock === 'function') {
        if (!(await buddies.unblock(id, name))) return;
      } else {
        await invoke('sl_unblock_agent', { agentId: id });
        toast(`Unblocked ${name}.`, 'success');
      }
      m.blocked.delete(id);
      chatStale();
    } catch (err) {
      toast(errorText(err, 'Could not unblock that resident.'), 'error');
    } finally {
      scheduleRender();
    }
  }

  // ---- voice: microphone and deafen buttons, per-resident settings ----

  function saveResidents() { sSet(K.residents, JSON.stringify(m.residents)); }

  function residentMuted(id, voice) {
    const s = m.residents[lcId(id)];
    if (isObj(s) && typeof s.muted === 'boolean') return s.muted;
    return !!(voice && voice.muted);
  }

  function residentVolume(id, voice) {
    const s = m.residents[lcId(id)];
    if (isObj(s) && finite(s.volume)) return s.volume;
    return clampNum(voice && voice.volume, 0, 200, 100);
  }

  function setResidentMute(id, muted) {
    const key = lcId(id);
    m.residents[key] = Object.assign({}, m.residents[key], { muted: !!muted });
    saveResidents();
    const report = voiceInfo(key);
    const applied = pp.applied.get(key) || {};
    if (!(report && !!report.muted === !!muted) && applied.muted !== !!muted) {
      call('QuorVoice', 'setUserMute', key, !!muted);
      pp.applied.set(key, Object.assign({}, applied, { muted: !!muted }));
    }
    scheduleRender();
  }

  function setResidentVolume(id, volume, debounced) {
    const key = lcId(id);
    const v = clampNum(volume, 0, 200, 100);
    m.residents[key] = Object.assign({}, m.residents[key], { volume: v });
    saveResidents();
    clearTimeout(pp.volumeTimers.get(key));
    pp.volumeTimers.delete(key);
    const send = () => {
      pp.volumeTimers.delete(key);
      const report = voiceInfo(key);
      const applied = pp.applied.get(key) || {};
      if ((report && finite(report.volume) && Math.abs(report.volume - v) <= 1) || (finite(applied.volume) && Math.abs(applied.volume - v) <= 1)) return;
      call('QuorVoice', 'setUserVolume', key, v);
      pp.applied.set(key, Object.assign({}, applied, { volume: v }));
    };
    if (debounced) pp.volumeTimers.set(key, setTimeout(send, 140));
    else send();
  }

  function muteEveryone(muted) {
    for (const rec of radarEntries()) if (voiceInfo(rec.id)) setResidentMute(rec.id, muted);
  }

  function onVoiceParticipants() {
    const inVoice = new Set(radarEntries().map((r) => lcId(r.id)).filter((id) => voiceInfo(id)));
    for (const id of Array.from(pp.applied.keys())) if (!inVoice.has(id)) pp.applied.delete(id);
    for (const id of inVoice) {
      const s = m.residents[id];
      if (!isObj(s) || pp.applied.has(id)) continue;
      const entry = {};
      if (typeof s.muted === 'boolean') { call('QuorVoice', 'setUserMute', id, s.muted); entry.muted = s.muted; }
      if (finite(s.volume)) { call('QuorVoice', 'setUserVolume', id, s.volume); entry.volume = s.volume; }
      pp.applied.set(id, entry);
    }
  }

  const micLiveNow = () => pp.voiceState === 'on' && !pp.voiceMuted && !m.voice.deafen;

  function toggleMuteOnce() {
    if (Date.now() < pp.toggleUntil) return false;
    pp.toggleUntil = Date.now() + 250;
    call('QuorVoice', 'toggleMute');
    return true;
  }

  function applyAudio() {
    // The voice module plays at the voiceVolume setting and follows its changes.
    const volume = m.voice.deafen ? 0 : clampNum(m.voice.voiceVolume, 0, 100, 80);
    call('QuorSettings', 'set', 'voiceVolume', volume);
    if (m.voice.micDevice) call('QuorSettings', 'set', 'voiceMicDevice', m.voice.micDevice);
    if (m.voice.outputDevice) call('QuorSettings', 'set', 'voiceOutputDevice', m.voice.outputDevice);
    call('QuorParcelMusic', 'setVolume', clampNum(m.voice.streamVolume, 0, 100, 50));
    if (pp.voiceState === 'on') {
      const want = !m.voice.deafen && !!m.voice.micLive;
      if (want !== !pp.voiceMuted && Date.now() >= pp.toggleUntil) toggleMuteOnce();
    }
    onVoiceParticipants();
    drawAudioIcons();
  }

  function drawAudioIcons() {
    const mic = $('gaming-nearby-mic-icon');
    if (mic) {
      const live = micLiveNow();
      mic.classList.toggle('gaming-audio-icon--active', live);
      mic.classList.toggle('gaming-audio-icon--muted', !live);
      mic.title = live ? 'Mute microphone' : (pp.voiceState === 'on' ? 'Unmute microphone' : 'Join voice and turn microphone on');
      mic.setAttribute('aria-label', live ? 'Microphone on' : 'Microphone off');
      mic.setAttribute('aria-pressed', live ? 'true' : 'false');
      mic.disabled = false;
    }
    const deaf = $('gaming-nearby-deafen');
    if (deaf) {
      const on = !!m.voice.deafen;
      deaf.classList.toggle('gaming-audio-icon--deafened', on);
      deaf.classList.toggle('gaming-audio-icon--muted', on);
      deaf.title = on ? 'Undeafen voice' : 'Deafen voice';
      deaf.setAttribute('aria-label', on ? 'Voice deafened' : 'Voice not deafened');
      deaf.setAttribute('aria-pressed', on ? 'true' : 'false');
      deaf.disabled = false;
    }
  }

  function onMicButton() {
    if (!glob('QuorVoice')) return;
    if (m.voice.deafen) { toast('Undeafen voice before turning the microphone on.', 'warning'); return; }
    if (pp.voiceState !== 'on') {
      pp.pendingMic = true;
      m.voice.micLive = true;
      saveVoice();
      call('QuorSettings', 'set', 'voiceEnabled', true);
      call('QuorVoice', 'join');
      drawAudioIcons();
      return;
    }
    m.voice.micLive = pp.voiceMuted;
    saveVoice();
    call('QuorVoice', 'toggleMute');
    setTimeout(drawAudioIcons, 80);
  }

  function onDeafenButton() {
    const slider = $('gaming-pref-voice-volume');
    if (!m.voice.deafen) {
      const fromSlider = slider ? Number(slider.value) : NaN;
      const stored = call('QuorSettings', 'get', 'voiceVolume');
      pp.rememberedVolume = Math.max(1, [m.voice.voiceVolume, fromSlider, stored, 80].find((v) => finite(Number(v)) && Number(v) > 0) || 80);
      pp.rememberedMic = !!m.voice.micLive || (pp.voiceState === 'on' && !pp.voiceMuted);
      m.voice.deafen = true;
      saveVoice();
      if (slider) slider.value = '0';
    } else {
      m.voice.deafen = false;
      m.voice.micLive = pp.rememberedMic;
      if (finite(pp.rememberedVolume)) m.voice.voiceVolume = pp.rememberedVolume;
      saveVoice();
      if (slider) slider.value = String(m.voice.voiceVolume);
    }
    applyAudio();
  }

  function onVoiceState(payload) {
    const p = isObj(payload) ? payload : {};
    const before = pp.voiceState;
    pp.voiceState = ['off', 'connecting', 'on'].includes(p.state) ? p.state : 'off';
    pp.voiceMuted = p.muted !== false;
    // The voice module mutes on its own (it connects muted, and resumes muted after a call or a
    // teleport): the remembered microphone follows what it reports, so nothing here unmutes
    // again behind the resident's back. Only the shell's own toggles and deafening move it.
    if (pp.voiceState === 'on' && !pp.pendingMic && !m.voice.deafen && Date.now() >= pp.toggleUntil && m.voice.micLive !== !pp.voiceMuted) {
      m.voice.micLive = !pp.voiceMuted;
      saveVoice();
    }
    if (pp.voiceState === 'on' && before !== 'on' && pp.pendingMic) {
      pp.pendingMic = false;
      setTimeout(() => {
        if (!m.voice.deafen && pp.voiceState === 'on' && pp.voiceMuted) toggleMuteOnce();
      }, 120);
    }
    if (Date.now() >= pp.toggleUntil) applyAudio();
    else drawAudioIcons();
  }

  // ---- the search and people panels, borrowed into a dialog of the dashboard ----

  function peopleDialog() {
    let dialog = $('zoph-people-dialog');
    if (dialog) return dialog;
    const close = el('button', { type: 'button', className: 'btn btn--ghost', 'aria-label': 'Close', title: 'Close', text: '×' });
    dialog = el('dialog', { id: 'zoph-people-dialog', className: 'dialog zoph-people-dialog', 'aria-labelledby': 'zoph-people-dialog-title' }, [
      el('header', { className: 'zoph-people-dialog__head' }, [el('h2', { id: 'zoph-people-dialog-title', text: 'Search' }), close]),
      el('div', { id: 'zoph-people-dialog-body', className: 'zoph-people-dialog__body' }),
    ]);
    close.addEventListener('click', () => closePeopleDialog());
    // Escape closes it wherever the focus is (a removed "Load more" button leaves it on the page),
    // unless a menu or a confirmation is open above it.
    document.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Escape' || !dialog.open) return;
      const menu = $('context-menu');
      const confirmDialog = $('confirm-dialog');
      if ((menu && !menu.hidden) || (confirmDialog && confirmDialog.open)) return;
      ev.preventDefault();
      closePeopleDialog();
    });
    // Opening a conversation or a profile from a row leaves the dialog for what was opened.
    dialog.addEventListener('click', (ev) => {
      const action = ev.target.closest && ev.target.closest('[data-action="im"]');
      if (!action) return;
      closePeopleDialog();
      activateWorkspace('im');
      showSocialTab('im');
    }, true);
    document.body.appendChild(dialog);
    return dialog;
  }

  function closePeopleDialog() {
    const dialog = $('zoph-people-dialog');
    if (!dialog) return;
    try { if (dialog.open) dialog.close(); } catch (_) { dialog.removeAttribute('open'); }
    if (pp.dialogOpener && typeof pp.dialogOpener.focus === 'function') pp.dialogOpener.focus();
    pp.dialogOpener = null;
  }

  function openPeopleDialog(which) {
    const dialog = peopleDialog();
    if (!dialog.open) pp.dialogOpener = document.activeElement;
    const body = $('zoph-people-dialog-body');
    for (const id of ['panel-search', 'panel-buddies']) {
      const panel = $(id);
      if (!panel) continue;
      if (panel.parentNode !== body) body.appendChild(panel);
      const shown = id === (which === 'search' ? 'panel-search' : 'panel-buddies');
      panel.hidden = !shown;
      panel.classList.toggle('panel--active', shown);
    }
    const title = $('zoph-people-dialog-title');
    if (title) title.textContent = which === 'search' ? 'Search' : 'Friends and blocked residents';
    // Not modal: the page's pop-up menus, confirmations and notices stay above it.
    try { if (!dialog.open) dialog.show(); } catch (_) { dialog.setAttribute('open', ''); }
    if (which === 'search') {
      call('QuorSearch', 'activate');
      const input = $('search-input');
      if (input) input.focus();
    } else {
      call('QuorBuddies', 'setTab', 'friends');
    }
  }

  // ---- wiring of the people widgets ----

  function buildPeopleWidgets() {
    buildPeopleCard();
    buildFriendsPane();
    buildRadar();
    const mic = $('gaming-nearby-mic-icon');
    if (mic) mic.addEventListener('click', onMicButton);
    const deaf = $('gaming-nearby-deafen');
    if (deaf) deaf.addEventListener('click', onDeafenButton);
    document.addEventListener('click', (ev) => {
      const menu = $('gaming-person-menu');
      if (menu && !menu.hidden && !menu.contains(ev.target)) closeResidentMenu();
    });
    window.addEventListener('resize', () => drawRadar(true));
    drawAudioIcons();
  }

  function drawPeopleWidgets() {
    drawPeople(false);
    drawFriends(false);
    drawRadar(false);
  }

  function wirePeopleEvents(t, s) {
    if (t && typeof t.on === 'function') {
      t.on('mute-list', (payload) => {
        const people = isObj(payload) && Array.isArray(payload.people) ? payload.people : null;
        if (!people) return;
        for (const e of people) {
          if (!isObj(e) || (e.type !== undefined && e.type !== 1)) continue;
          const id = lcId(e.id || e.uuid || e.agentId);
          if (id) m.blocked.add(id);
        }
        chatStale();
        scheduleRender();
      });
      // The friends module's block list changed (a block or unblock in the People tab).
      t.on('blocked-updated', () => { chatStale(); scheduleRender(); });
      t.on('avatar-animation', (payload) => {
        if (!isObj(payload)) return;
        const id = lcId(payload.avatarId || payload.id);
        if (!id) return;
        if (payload.away === true) pp.away.add(id);
        else if (payload.away === false) pp.away.delete(id);
        scheduleRender();
      });
      t.on('voice-state', onVoiceState);
      t.on('voice-participants', () => { onVoiceParticipants(); scheduleRender(); });
      t.on('names-updated', () => scheduleRender());
    }
    if (s && typeof s.on === 'function') {
      s.on('change', (patch) => { if (isObj(patch) && patch.region !== undefined) drawRadar(true); });
    }
  }

  function resetPeople() {
    m.blocked.clear();
    pp.away.clear();
    pp.firstSeen.clear();
    pp.applied.clear();
    for (const timer of pp.volumeTimers.values()) clearTimeout(timer);
    pp.volumeTimers.clear();
    pp.selected = '';
    closeResidentMenu();
  }

  // ---- movement card (the avatar's controls) ------------------------------------------

  const MOVE_KEYS = ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight'];
  const PAD = [['ArrowUp', 'Walk forward', '▲'], ['ArrowLeft', 'Walk left', '◀'], ['ArrowDown', 'Walk backward', '▼'], ['ArrowRight', 'Walk right', '▶']];
  const MOVELOCK_NUDGE_M = 0.75;
  const MOVELOCK_SPACING_MS = 700;

  const mv = {
    sitting: false,
    flying: false,
    held: new Set(),
    walking: false,
    lock: { enabled: false, regionName: '', anchor: null, restoring: false, lastRestoreAt: 0 },
  };

  // The animation overrider of the inventory workspace listens for these two window events.
  function aoStop() { if (typeof window !== 'undefined') window.dispatchEvent(new CustomEvent('zoph-ao-stop')); }
  function aoApply(delay) {
    setTimeout(() => { if (typeof window !== 'undefined') window.dispatchEvent(new CustomEvent('zoph-ao-apply', { detail: { forced: true } })); }, delay || 0);
  }

  const fixed1 = (n) => (Number.isFinite(Number(n)) ? Number(n).toFixed(1) : '');
  const errorText = (e, fallback) => (e && e.message) || (typeof e === 'string' && e) || fallback || 'Something went wrong.';
  function storePosition() {
    const p = storeState().position;
    return isObj(p) && [p.x, p.y, p.z].every((v) => Number.isFinite(Number(v))) ? { x: Number(p.x), y: Number(p.y), z: Number(p.z) } : null;
  }
  const storeRegionName = () => { const r = storeState().region; return isObj(r) && typeof r.name === 'string' ? r.name : ''; };

  function buildMovementCard() {
    const card = $('gaming-movement-card');
    if (!card || $('gaming-side-movement-panel')) return;
    const pill = (id) => el('span', { id, className: 'gaming-state-pill' });
    const head = el('button', { type: 'button', id: 'gaming-side-movement-toggle', className: 'gaming-card__head', title: 'Movement', 'aria-expanded': 'true', 'aria-controls': 'gaming-side-movement-panel' }, [
      el('span', { className: 'gaming-card__title', text: 'Movement' }),
      pill('gaming-movelock-state'), pill('gaming-sit-state'),
      el('span', { id: 'gaming-movement-chevron', className: 'gaming-card__chevron', 'aria-hidden': 'true', text: '⌃' }),
    ]);
    const btn = (id, text, cls) => el('button', { type: 'button', id, className: cls || 'gaming-btn', text });
    const coord = (id, label, min, max) => el('label', { className: 'gaming-walk__field' }, [
      el('span', { text: label }),
      el('input', { id, type: 'number', step: '0.1', min, max, inputmode: 'decimal' }),
    ]);
    const body = el('div', { id: 'gaming-side-movement-panel', className: 'gaming-card__body gaming-movement' }, [
      el('div', { className: 'gaming-movement__row' }, [
        btn('gaming-movelock', 'MoveLock', 'gaming-btn gaming-btn--icon'), btn('gaming-fly', 'Fly', 'gaming-btn gaming-btn--icon'),
        btn('gaming-sit', 'Sit Here', 'gaming-btn gaming-btn--icon'), btn('gaming-stand', 'Stand'), btn('gaming-stop', 'Stop'),
      ]),
      movementPad('gaming-pad'),
      el('form', { id: 'gaming-walk-form', className: 'gaming-walk', 'aria-label': 'Walk to coordinates' }, [
        el('span', { className: 'gaming-walk__title', text: 'Walk to coordinates' }),
        coord('gaming-walk-x', 'X', '0', '256'), coord('gaming-walk-y', 'Y', '0', '256'), coord('gaming-walk-z', 'Z'),
        el('button', { type: 'submit', id: 'gaming-walk-submit', className: 'gaming-btn gaming-btn--primary', text: 'Walk To' }),
      ]),
    ]);
    card.replaceChildren(head, body);
    head.addEventListener('click', () => {
      m.loose.movementOpen = m.loose.movementOpen === '0' ? '1' : '0';
      saveLoose();
      applySideCards();
      renderMovement();
    });
    $('gaming-sit').addEventListener('click', () => posture('sl_sit_ground'));
    $('gaming-stand').addEventListener('click', () => posture('sl_stand_up'));
    $('gaming-stop').addEventListener('click', () => { releaseKeys(); invoke('sl_stop_movement').catch((e) => toast(errorText(e), 'error')); });
    $('gaming-fly').addEventListener('click', () => {
      const want = !mv.flying;
      invoke('sl_set_flying', { flying: want }).then(() => {
        mv.flying = want;
        scheduleRender();
        setTimeout(queryAvatarState, 220);
      }).catch((e) => toast(errorText(e), 'error'));
    });
    $('gaming-movelock').addEventListener('click', () => {
      if (mv.lock.enabled) releaseLock('MoveLock disabled.');
      else enableLock();
    });
    $('gaming-walk-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const read = (id, dflt) => { const v = $(id).value.trim(); return v === '' && dflt !== undefined ? dflt : (v === '' ? NaN : Number(v)); };
      const x = read('gaming-walk-x'), y = read('gaming-walk-y'), z = read('gaming-walk-z', 0);
      if (![x, y, z].every(Number.isFinite)) { toast('Enter valid X, Y and Z coordinates.', 'warning'); return; }
      walkTo(x, y, z);
    });
  }

  function movementPad(cls) {
    const pad = el('div', { className: `gaming-pad ${cls}`, role: 'group', 'aria-label': 'Movement pad' },
      PAD.map(([key, title, glyph]) => el('button', { type: 'button', className: 'gaming-pad__key', 'data-move-key': key, title, 'aria-label': title, text: glyph })));
    const release = (b) => {
      const key = b.getAttribute('data-move-key');
      if (!mv.held.has(key)) return;
      mv.held.delete(key);
      b.classList.remove('gaming-pad--active');
      sendMovement();
    };
    for (const b of pad.querySelectorAll('[data-move-key]')) {
      b.addEventListener('pointerdown', (ev) => {
        ev.preventDefault();
        if (mv.lock.enabled) return;
        const key = b.getAttribute('data-move-key');
        if (mv.held.has(key)) return;
        mv.held.add(key);
        b.classList.add('gaming-pad--active');
        sendMovement();
      });
      for (const name of ['pointerup', 'pointercancel', 'pointerleave']) b.addEventListener(name, () => release(b));
    }
    return pad;
  }

  function padButtons(key) { return Array.from(document.querySelectorAll(`[data-move-key="${key}"]`)); }

  function sendMovement() {
    if (!connectedNow() || mv.lock.enabled) return;
    if (mv.held.size) aoStop();
    invoke('sl_move_control', {
      forward: mv.held.has('ArrowUp'), back: mv.held.has('ArrowDown'), left: mv.held.has('ArrowLeft'), right: mv.held.has('ArrowRight'),
    }).catch((e) => toast(errorText(e), 'error'));
    if (!mv.held.size) aoApply(220);
  }

  function releaseKeys() {
    mv.held.clear();
    for (const b of document.querySelectorAll('.gaming-pad--active')) b.classList.remove('gaming-pad--active');
  }

  function keyTargetIsText(target) {
    if (!target || !target.tagName) return false;
    if (['INPUT', 'SELECT', 'TEXTAREA'].includes(target.tagName.toUpperCase())) return true;
    return !!(target.closest && target.closest('[contenteditable="true"]'));
  }

  function onMoveKey(ev, down) {
    if (!MOVE_KEYS.includes(ev.key) || keyTargetIsText(ev.target) || (down && !connectedNow())) return;
    const panel = $('gaming-panel');
    if (panel && panel.hidden) return;
    if (mv.lock.enabled) { ev.preventDefault(); return; }
    if (down) {
      ev.preventDefault();
      if (mv.held.has(ev.key)) return;
      mv.held.add(ev.key);
      for (const b of padButtons(ev.key)) b.classList.add('gaming-pad--active');
      sendMovement();
    } else if (mv.held.has(ev.key)) {
      ev.preventDefault();
      mv.held.delete(ev.key);
      for (const b of padButtons(ev.key)) b.classList.remove('gaming-pad--active');
      sendMovement();
    }
  }

  function posture(cmd) {
    invoke(cmd).then(() => setTimeout(queryAvatarState, 250)).catch((e) => toast(errorText(e), 'error'));
  }

  function queryAvatarState() {
    invoke('sl_avatar_state').then((a) => {
      if (!isObj(a)) return;
      if (typeof a.sitting === 'boolean') mv.sitting = a.sitting;
      if (typeof a.flying === 'boolean') mv.flying = a.flying;
      scheduleRender();
    }).catch(() => {});
  }

  async function walkTo(x, y, z) {
    if (mv.lock.enabled) { toast('Disable MoveLock before walking.', 'warning'); return; }
    if (!connectedNow()) { toast('Not connected to Second Life.', 'warning'); return; }
    aoStop();
    mv.walking = true;
    toast(`Walking to ${fixed1(x)}, ${fixed1(y)}…`, 'info');
    try {
      const r = await invoke('sl_walk_to', { x, y, z });
      if (isObj(r) && r.arrived) toast('Arrived.', 'success');
      else if (isObj(r) && r.cancelled) toast('Walk cancelled.', 'warning');
    } catch (e) {
      toast(errorText(e), 'error');
    } finally {
      mv.walking = false;
      aoApply(180);
    }
  }

  function enableLock() {
    if (!connectedNow()) { toast('Connect to Second Life before enabling MoveLock.', 'warning'); return; }
    const pos = storePosition();
    const region = storeRegionName();
    if (!pos || !region) { toast('Current position is not available yet.', 'warning'); return; }
    releaseKeys();
    invoke('sl_stop_movement').catch(() => {});
    Object.assign(mv.lock, { enabled: true, regionName: region, anchor: pos, restoring: false });
    scheduleRender();
    toast(`MoveLock enabled at ${fixed1(pos.x)}, ${fixed1(pos.y)}.`, 'success');
  }

  function releaseLock(reason) {
    Object.assign(mv.lock, { enabled: false, regionName: '', anchor: null, restoring: false, lastRestoreAt: 0 });
    scheduleRender();
    if (reason) toast(reason, 'info');
  }

  // Holds the avatar on its anchor: a nudge of 0.75 m or more walks it back, at most every 700 ms.
  function holdLock(patch) {
    const L = mv.lock;
    if (!L.enabled || L.restoring || mv.sitting || !connectedNow() || !L.anchor) return;
    if (!isObj(patch) || !('position' in patch || 'region' in patch)) return;
    const region = storeRegionName();
    if (region && region !== L.regionName) { releaseLock('MoveLock released after region change.'); return; }
    const pos = storePosition();
    if (!pos) return;
    const now = Date.now();
    if (Math.hypot(pos.x - L.anchor.x, pos.y - L.anchor.y) < MOVELOCK_NUDGE_M || now - L.lastRestoreAt < MOVELOCK_SPACING_MS) return;
    L.restoring = true;
    L.lastRestoreAt = now;
    aoStop();
    invoke('sl_walk_to', { x: L.anchor.x, y: L.anchor.y, z: L.anchor.z }).catch(() => {}).then(() => {
      L.restoring = false;
      aoApply(0);
    });
  }

  function renderMovement() {
    const card = $('gaming-movement-card');
    if (!card || !$('gaming-side-movement-panel')) return;
    card.hidden = m.prefs.showMovement === false;
    const open = m.loose.movementOpen !== '0';
    $('gaming-side-movement-panel').hidden = !open;
    $('gaming-side-movement-toggle').setAttribute('aria-expanded', open ? 'true' : 'false');
    $('gaming-movement-chevron').textContent = open ? '⌃' : '⌄';
    const setPill = (id, on, onText, offText, onCls, offCls) => {
      const p = $(id);
      p.textContent = on ? onText : offText;
      p.classList.toggle(onCls, on);
      p.classList.toggle(offCls, !on);
    };
    setPill('gaming-movelock-state', mv.lock.enabled, 'MOVELOCK ON', 'MOVELOCK OFF', 'gaming-state-pill--locked', 'gaming-state-pill--unlocked');
    setPill('gaming-sit-state', mv.sitting, 'SITTING', 'STANDING', 'gaming-state-pill--sitting', 'gaming-state-pill--standing');
    $('gaming-sit').disabled = mv.sitting;
    $('gaming-stand').disabled = !mv.sitting;
    const toggleBtn = (id, on, onText, offText) => {
      const b = $(id);
      b.textContent = on ? onText : offText;
      b.title = on ? onText : offText;
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
      b.classList.toggle('gaming-btn--live', on);
    };
    toggleBtn('gaming-fly', mv.flying, 'Stop Flying', 'Fly');
    toggleBtn('gaming-movelock', mv.lock.enabled, 'Disable MoveLock', 'Enable MoveLock');
    for (const b of document.querySelectorAll('.gaming-pad [data-move-key]')) b.disabled = mv.lock.enabled;
    $('gaming-walk-submit').disabled = mv.lock.enabled;
    const pos = storePosition();
    for (const [axis, id] of [['x', 'gaming-walk-x'], ['y', 'gaming-walk-y'], ['z', 'gaming-walk-z']]) {
      const input = $(id);
      input.placeholder = pos ? `Current ${axis.toUpperCase()} (${fixed1(pos[axis])})` : '';
    }
  }

  function resetMovement() {
    releaseKeys();
    mv.sitting = false;
    mv.flying = false;
    mv.walking = false;
    releaseLock('');
    resetObjects();
  }

  function wireMovement() {
    window.addEventListener('keydown', (ev) => onMoveKey(ev, true));
    window.addEventListener('keyup', (ev) => onMoveKey(ev, false));
    window.addEventListener('blur', () => {
      if (!mv.held.size) return;
      releaseKeys();
      invoke('sl_stop_movement').catch(() => {});
    });
    const t = glob('QuorTransport');
    if (t && typeof t.on === 'function') {
      t.on('teleport-finish', () => { queryAvatarState(); invoke('sl_object_scan', { enable: true }).catch(() => {}); });
      t.on('teleport-started', () => { aoStop(); if (mv.lock.enabled) releaseLock('MoveLock released for teleport.'); });
      t.on('region', (r) => {
        if (mv.lock.enabled && isObj(r) && typeof r.name === 'string' && r.name && r.name !== mv.lock.regionName) releaseLock('MoveLock released after region change.');
      });
      t.on('sit-state', (p) => {
        if (isObj(p) && typeof p.sitting === 'boolean') mv.sitting = p.sitting;
        if (isObj(p) && p.error) toast(String(p.error), 'warning');
        scheduleRender();
      });
      t.on('object-properties', onObjectProperties);
    }
    const s = glob('QuorState');
    if (s && typeof s.on === 'function') {
      s.on('change', (patch) => {
        holdLock(patch);
        if (isObj(patch) && patch.connected === true) queryAvatarState();
      });
    }
    window.addEventListener('zoph-object-selected', (ev) => { if (isObj(ev.detail)) selectObject(ev.detail); });
    queryAvatarState();
  }

  // ---- objects workspace (area search) ----------------------------------------------------

  const ob = { selected: null };

  function ownerLabel(row) {
    const id = row.ownerId;
    if (!id) return '—';
    const t = glob('QuorTransport');
    const info = t && typeof t.getCachedNameInfo === 'function' ? t.getCachedNameInfo(id) : null;
    if (isObj(info) && (info.displayName || info.label || info.userName)) return info.displayName || info.label || info.userName;
    const name = t && typeof t.getCachedName === 'function' ? t.getCachedName(id) : '';
    return name || id;
  }
  const objName = (row) => (row && row.name) || 'this object';
  const posOf = (row) => (isObj(row.position) ? row.position : {});
  const positionUsable = (row) => ['x', 'y', 'z'].every((k) => Number.isFinite(Number(posOf(row)[k])));

  // The list column is the interact view's objects pane (its rows, menu, detail dialog and pay
  // flow); this workspace adds the walk and object tools beside it, following the row the
  // resident picks ("zoph-object-selected").
  function buildObjectsPane() {
    const pane = $('gaming-pane-objects');
    if (!pane || $('gaming-native-interact-host')) return;
    const main = el('div', { id: 'gaming-native-interact-host', className: 'gaming-objects__main' }, [
      el('header', { className: 'gaming-objects__head' }, [el('h2', { text: 'Objects · Area Search' }), el('span', { className: 'gaming-state-pill', text: 'Area Search' })]),
    ]);
    for (const id of ['interact-pane-objects', 'objects-detail']) { const e = $(id); if (e) main.appendChild(e); }
    const toolBtn = (id, text, disabled) => el('button', { type: 'button', id, className: 'gaming-btn', text, disabled });
    const coord = (id, label, value) => el('label', { className: 'gaming-walk__field' }, [el('span', { text: label }), el('input', { id, type: 'number', step: '0.1', value })]);
    const side = el('aside', { id: 'gaming-object-sidebar', className: 'gaming-objects__side', 'aria-label': 'Object tools' }, [
      el('section', { className: 'gaming-card gaming-objects__card' }, [
        el('div', { className: 'gaming-objects__tabs' }, [
          el('span', { className: 'gaming-objects__tab gaming-objects__tab--active', text: 'Walk To' }),
          toolBtn('zoph-object-teleport-selected', 'Teleport', true), toolBtn('zoph-object-goto-selected', 'Go To…', true),
        ]),
        movementPad('gaming-pad--small'),
        el('form', { id: 'zoph-object-walk-form', className: 'gaming-walk', 'aria-label': 'Walk to a point' }, [
          coord('zoph-object-walk-x', 'X', '128'), coord('zoph-object-walk-y', 'Y', '128'), coord('zoph-object-walk-z', 'Z', '25'),
          el('button', { type: 'submit', id: 'zoph-object-walk-submit', className: 'gaming-btn', text: 'Walk To' }),
        ]),
      ]),
      el('section', { className: 'gaming-card gaming-objects__card' }, [el('h3', { text: 'Object Info' }), el('div', { id: 'zoph-object-info' })]),
      el('section', { className: 'gaming-card gaming-objects__card' }, [el('h3', { text: 'Actions' }), el('div', { className: 'gaming-objects__actions' }, [
        toolBtn('zoph-object-sit', 'Sit', true), toolBtn('zoph-object-walk', 'Walk To', true), toolBtn('zoph-object-touch', 'Touch', true),
        toolBtn('zoph-object-copy', 'Copy UUID', true), toolBtn('zoph-object-delete', 'Delete', true), toolBtn('zoph-object-return', 'Return', true),
      ])]),
      el('section', { className: 'gaming-card gaming-objects__card' }, [el('h3', { text: 'Tools' }), el('div', { className: 'gaming-objects__actions' }, [
        toolBtn('zoph-object-rescan', 'Scan Area'), toolBtn('zoph-object-refresh-details', 'Refresh Details'),
      ]), el('p', { id: 'zoph-object-tool-status', className: 'gaming-objects__status', role: 'status', text: 'Object scanning is idle.' })]),
    ]);
    pane.replaceChildren(el('div', { className: 'gaming-objects' }, [main, side]));
    wireObjects();
    renderObjectInfo();
  }

  function wireObjects() {
    const sel = () => ob.selected;
    const warn = (fallback) => (e) => toast(errorText(e, fallback), 'warning');
    $('zoph-object-sit').addEventListener('click', () => { if (sel()) invoke('sl_object_sit', { objectId: sel().id }).catch(warn('Could not sit there.')); });
    $('zoph-object-walk').addEventListener('click', () => {
      const p = sel() ? posOf(sel()) : null;
      if (p) invoke('sl_walk_to', { x: Number(p.x) || 0, y: Number(p.y) || 0, z: Number(p.z) || 0 }).catch(warn('Could not walk to that object.'));
    });
    $('zoph-object-touch').addEventListener('click', () => { if (sel()) invoke('sl_object_touch', { localId: sel().localId }).catch(warn('Could not touch that object.')); });
    $('zoph-object-copy').addEventListener('click', () => { if (sel()) copyText(sel().id).then(() => toast('Object UUID copied.', 'success')).catch(() => {}); });
    $('zoph-object-delete').addEventListener('click', () => sideAction('delete'));
    $('zoph-object-return').addEventListener('click', () => sideAction('return'));
    $('zoph-object-rescan').addEventListener('click', () => { toolStatus('Refreshing nearby objects…'); reloadObjects(); });
    $('zoph-object-refresh-details').addEventListener('click', () => {
      if (!sel()) return;
      invoke('sl_object_details', { objectId: sel().id }).then(() => toolStatus('Object detail request sent.')).catch(warn('Could not refresh object details.'));
    });
    $('zoph-object-walk-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const v = ['x', 'y', 'z'].map((a) => { const t = $(`zoph-object-walk-${a}`).value.trim(); return t === '' ? NaN : Number(t); });
      if (!v.every(Number.isFinite)) { toast('Enter valid X, Y and Z coordinates.', 'warning'); return; }
      walkTo(v[0], v[1], v[2]);
    });
    $('zoph-object-goto-selected').addEventListener('click', () => {
      if (!sel()) return;
      const p = posOf(sel());
      walkTo(Number(p.x) || 0, Number(p.y) || 0, Number(p.z) || 0);
    });
    $('zoph-object-teleport-selected').addEventListener('click', () => {
      if (!sel()) return;
      const region = storeState().region;
      const gx = isObj(region) ? Number(region.gridX) : NaN, gy = isObj(region) ? Number(region.gridY) : NaN;
      if (!Number.isFinite(gx) || !Number.isFinite(gy)) { toast('Could not teleport to that object.', 'warning'); return; }
      const p = posOf(sel());
      const num = (v, d) => (Number.isFinite(Number(v)) ? Number(v) : d);
      const t = glob('QuorTransport');
      Promise.resolve().then(() => t.teleportTo({ regionName: region.name, gridX: gx, gridY: gy, x: num(p.x, 128), y: num(p.y, 128), z: num(p.z, 25) }))
        .catch(warn('Could not teleport to that object.'));
    });
  }

  function toolStatus(text) { const s = $('zoph-object-tool-status'); if (s) s.textContent = text; }

  async function sideAction(kind) {
    const row = ob.selected;
    if (!row) return;
    const u = utils();
    const question = kind === 'delete' ? `Delete ${objName(row)}?` : `Return ${objName(row)} to its owner?`;
    const ok = u && typeof u.confirm === 'function' ? await u.confirm({ title: kind === 'delete' ? 'Delete object' : 'Return object', message: question, confirmLabel: kind === 'delete' ? 'Delete' : 'Return', danger: true }) : false;
    if (!ok) return;
    const rootId = Number(row.rootLocalId) || row.localId;
    invoke(kind === 'delete' ? 'sl_object_delete' : 'sl_object_return', { localId: rootId })
      .then(() => { toast(kind === 'delete' ? 'Delete request sent.' : 'Return request sent.', 'success'); setTimeout(reloadObjects, 700); })
      .catch((e) => toast(errorText(e, kind === 'delete' ? 'Delete was refused by the simulator.' : 'Return was refused by the simulator.'), 'warning'));
  }

  function selectObject(row) {
    ob.selected = row;
    const p = posOf(row);
    const v = (n, d) => (Number.isFinite(Number(n)) ? Number(n).toFixed(1) : String(d));
    const set = (id, val) => { const i = $(id); if (i) i.value = val; };
    set('zoph-object-walk-x', v(p.x, 128));
    set('zoph-object-walk-y', v(p.y, 128));
    set('zoph-object-walk-z', v(p.z, 25));
    for (const id of ['zoph-object-teleport-selected', 'zoph-object-goto-selected']) { const b = $(id); if (b) b.disabled = false; }
    renderObjectInfo();
  }

  function renderObjectInfo() {
    const info = $('zoph-object-info');
    if (!info) return;
    const row = ob.selected;
    for (const id of ['zoph-object-sit', 'zoph-object-walk', 'zoph-object-copy', 'zoph-object-delete', 'zoph-object-return']) $(id).disabled = !row;
    $('zoph-object-touch').disabled = !row || !row.canTouch;
    if (!row) { info.replaceChildren(el('p', { text: 'Select an object from the list to inspect it.' })); return; }
    const p = posOf(row);
    const pos = positionUsable(row) ? `${fixed1(p.x)}, ${fixed1(p.y)}, ${fixed1(p.z)}` : '—';
    const owner = row.ownerLabel || row.ownerName || (row.ownerId ? ownerLabel(row) : '') || 'Unknown';
    const dl = el('dl', { className: 'gaming-objects__info' });
    for (const [k, val] of [['Name', row.name || '(unnamed)'], ['Owner', owner], ['Distance', Number.isFinite(Number(row.distance)) ? `${Number(row.distance).toFixed(1)} m` : '—'], ['Position', pos], ['UUID', row.id || '']]) {
      dl.append(el('dt', { text: k }), el('dd', { text: val }));
    }
    info.replaceChildren(dl);
  }

  function onObjectProperties(p) {
    const row = ob.selected;
    if (!isObj(p) || !p.id || !row || QuorUtils.lower(row.id) !== QuorUtils.lower(p.id)) return;
    for (const k of ['name', 'ownerId', 'creatorId']) if (typeof p[k] === 'string') row[k] = p[k];
    renderObjectInfo();
    toolStatus('Object details are arriving from the simulator.');
  }

  function reloadObjects() { call('QuorInteract', 'refreshObjects'); }

  function objectsActivated() { call('QuorInteract', 'activate'); }

  function resetObjects() {
    ob.selected = null;
    if ($('zoph-object-info')) renderObjectInfo();
  }

  // ---- inventory workspace and animation overrider -----------------------------------

  const INV_TYPES = ['all', 'folder', 'object', 'clothing', 'body part', 'animation', 'gesture', 'notecard', 'script', 'landmark'];
  const INV_GLYPHS = {
    folder: '▣', object: '◇', clothing: '◈', 'body part': '◉', animation: '▶', gesture: '✦', notecard: '▤',
    script: '⌘', landmark: '⌖', sound: '♪', texture: '▧',
  };
  const AO_ROWS = [['Stand', 'stand'], ['Walk', 'walk'], ['Run', 'run'], ['Sit', 'sit'], ['Ground Sit', 'groundSit'], ['Fly', 'fly']];
  const AO_DEFAULTS = {
    '2408fe9e-df1d-1d7d-f4ff-1384fa7b350f': 'stand', '15468e00-3400-bb66-cecc-646d7c14458e': 'stand',
    '370f3a20-6ca6-9971-848c-9a01bc42ae3c': 'stand', '42b46214-4b44-79ae-deb8-0df61424ff4b': 'stand',
    'f22fed8b-a5ed-2c93-64d5-bdd8b93c889f': 'stand', '6ed24bd8-91aa-4b12-ccc7-c97c857ab4e0': 'walk',
    'f5fc7433-043d-e819-8298-f519a119b688': 'walk', '05ddbff8-aaa9-92a1-2b74-8fe77a29b445': 'run',
    '1a5fe8ac-a804-8a5d-7cbd-56bd83184568': 'sit', 'b1709c8d-ecd3-54a1-4f28-d55ac0840782': 'sit',
    '245f3c54-f1c0-bf2e-811f-46d8eeb386e7': 'sit', '1c7600d6-661f-b87b-efe2-d7421eb93c86': 'groundSit',
    '1a2bd58e-87ff-0df8-0b4c-53e047b0bb6e': 'groundSit', 'aec4610c-757f-bc4e-c092-c6e9caf18daf': 'fly',
    '2b5a38b2-5e00-3a97-a495-4c826bc443e6': 'flySlow', '4ae8016b-31b9-03bb-c401-b1ea941db41d': 'hover',
    '20f063ea-8306-2562-0b07-5c853b37b31e': 'hoverDown', '62c5de58-cb33-5743-3d07-9e4cd4352864': 'hoverUp',
    '7a4e87fe-de39-6fcb-6223-024b00893244': 'preJump', '2305bd75-1ca9-b03b-1faa-b176b8a8c49e': 'jump',
    '7a17b059-12b2-41b1-570a-186368b6aa6f': 'land', '201f3fdf-cb1f-dbec-201f-7333e328ae7c': 'crouch',
    '47f5f6fb-22e5-ae44-f871-73aaaf4a6022': 'crouchWalk', '56e0ba0d-4a9f-7f27-6117-32f2ebbf6135': 'turnLeft',
    '2d6daa51-3192-6794-8e2e-a15f8338ec30': 'turnRight',
  };
  const AO_GUARD_MS = 3500;
  const AO_TICK_MS = 4000;
  const AO_IMPORT_DELAY_MS = 1800;
  const AO_RETRY_MS = 3500;
  const MANUAL_SET = 'Manual ZOPH AO';

  const inv = { listing: null, history: [], loading: false, crumb: 'Inventory', animations: [], sets: [], importTimer: null, editor: '' };
  const freshAo = () => ({
    enabled: false, states: {}, setName: '', importing: false, imported: false, detectedState: '', stockAsset: '',
    currentState: '', currentAsset: '', lastApplyAt: 0,
  });
  let ao = freshAo();

  function buildInventoryPane() {
    const pane = $('gaming-pane-inventory');
    if (!pane || $('gaming-inventory-rows')) return;
    const select = (id, label, values) => el('select', { id, 'aria-label': label }, values.map((v) => el('option', { value: v, text: v })));
    const main = el('div', { className: 'gaming-objects__main gaming-inventory__main' }, [
      el('header', { className: 'gaming-objects__head' }, [el('h2', { text: 'Inventory' }),
        el('span', { id: 'gaming-inventory-status', className: 'gaming-state-pill', role: 'status', text: 'Not loaded' })]),
      el('div', { className: 'gaming-objects__toolbar gaming-inventory__toolbar' }, [
        el('button', { type: 'button', id: 'gaming-inventory-up', className: 'gaming-btn', text: '← Up', disabled: true }),
        el('input', { id: 'gaming-inventory-filter', type: 'search', placeholder: 'Filter this folder…', 'aria-label': 'Filter this folder' }),
        select('gaming-inventory-type', 'Type', INV_TYPES),
        select('gaming-inventory-sort', 'Sort', ['name', 'type', 'worn']),
        el('button', { type: 'button', id: 'gaming-inventory-refresh', className: 'gaming-btn', text: 'Refresh' }),
      ]),
      el('nav', { id: 'gaming-inventory-breadcrumb', className: 'gaming-inventory__crumb', 'aria-label': 'Folder', text: 'Inventory' }),
      el('div', { className: 'gaming-objects__table' }, [
        el('div', { className: 'gaming-objects__thead gaming-inventory__thead', 'aria-hidden': 'true' }, [el('span', { text: 'Name' }), el('span', { text: 'Type' }), el('span', { text: 'Status' })]),
        el('div', { id: 'gaming-inventory-rows', className: 'gaming-objects__rows', role: 'group', 'aria-label': 'Folder contents' },
          [el('p', { className: 'gaming-objects__empty', text: 'Open Inventory to load this folder.' })]),
      ]),
    ]);
    const side = el('aside', { className: 'gaming-objects__side', 'aria-label': 'Animation overrider' }, [
      el('section', { className: 'gaming-card gaming-objects__card gaming-ao' }, [
        el('h3', { text: 'Animation Overrider' }),
        el('label', { className: 'gaming-ao__switch' }, [el('input', { id: 'gaming-ao-enabled', type: 'checkbox', role: 'switch' }), document.createTextNode(' Enabled')]),
        el('p', { id: 'gaming-ao-status', className: 'gaming-objects__status', role: 'status', text: 'Checking for Firestorm AO sets…' }),
        el('label', { className: 'gaming-ao__field' }, [el('span', { text: 'AO Set' }), el('select', { id: 'gaming-ao-set' })]),
        el('div', { id: 'gaming-ao-mappings', className: 'gaming-ao__mappings' }),
        el('div', { className: 'gaming-objects__actions' }, [
          el('button', { type: 'button', id: 'gaming-ao-import', className: 'gaming-btn', text: 'Import Firestorm AO' }),
          el('button', { type: 'button', id: 'gaming-ao-save', className: 'gaming-btn gaming-btn--primary', text: 'Apply AO' }),
        ]),
        el('p', { className: 'gaming-ao__note', text: "ZOPH reads Firestorm's #Firestorm/#AO inventory structure when available. Manual mappings are stored locally in ZOPH and do not modify your Firestorm folders." }),
      ]),
      el('section', { className: 'gaming-card gaming-objects__card' }, [el('h3', { text: 'Worn items' }),
        el('p', { className: 'gaming-ao__note', text: 'Items marked Worn are linked from your Current Outfit folder.' })]),
    ]);
    // The scripts and notecards views live under the browser, one at a time.
    const notecards = $('gaming-native-notecards-host');
    const scripts = el('div', { id: 'gaming-native-scripts-host', className: 'gaming-native-host' });
    const tab = (id, text, on, panel) => el('button', { type: 'button', id, className: 'gaming-inventory__tab', role: 'tab', 'aria-selected': on ? 'true' : 'false', 'aria-controls': panel, text });
    const tabs = el('div', { className: 'gaming-inventory__tabs', role: 'tablist', 'aria-label': 'Item editors' },
      [tab('gaming-inventory-tab-notecards', 'Notecards', true, 'panel-notecards'), tab('gaming-inventory-tab-scripts', 'Scripts', false, 'panel-scripts')]);
    pane.replaceChildren(el('div', { className: 'gaming-objects gaming-inventory' }, [main, side]), tabs, scripts);
    if (notecards) pane.appendChild(notecards);
    wireInventory();
  }

  function showEditor(which) {
    for (const k of ['notecards', 'scripts']) {
      const t = $(`gaming-inventory-tab-${k}`);
      if (t) t.setAttribute('aria-selected', k === which ? 'true' : 'false');
    }
    inv.editor = which;
    switchNav(which);
    const p = $(`panel-${which}`);
    if (p) p.hidden = false;
    call(which === 'scripts' ? 'QuorScripts' : 'QuorNotecards', 'activate');
  }

  function wireInventory() {
    $('gaming-inventory-up').addEventListener('click', () => {
      const back = inv.history.pop();
      if (back) loadFolder(back.id, back.name, false);
    });
    $('gaming-inventory-refresh').addEventListener('click', () => {
      if (inv.listing) loadFolder(inv.listing.folderId || null, inv.crumb, false);
      else loadFolder(null, '', false);
    });
    for (const id of ['gaming-inventory-filter', 'gaming-inventory-type', 'gaming-inventory-sort']) {
      $(id).addEventListener(id === 'gaming-inventory-filter' ? 'input' : 'change', drawInventoryRows);
    }
    $('gaming-inventory-rows').addEventListener('click', (ev) => {
      const row = ev.target.closest && ev.target.closest('[data-folder-id]');
      if (row) loadFolder(row.getAttribute('data-folder-id'), row.getAttribute('data-folder-name'), true);
    });
    $('gaming-inventory-tab-notecards').addEventListener('click', () => showEditor('notecards'));
    $('gaming-inventory-tab-scripts').addEventListener('click', () => showEditor('scripts'));
    $('gaming-ao-enabled').addEventListener('change', (ev) => {
      ao.enabled = !!ev.target.checked;
      storeManual();
      if (ao.enabled) aoApplyNow(true); else aoStopOverride();
      drawAo();
    });
    $('gaming-ao-set').addEventListener('change', (ev) => {
      const v = String(ev.target.value || '');
      if (v.startsWith('fs:')) {
        const set = inv.sets[Number(v.slice(3))];
        if (set) useSet(set);
      } else {
        ao.states = manualRecord().states;
        ao.setName = MANUAL_SET;
        drawAo();
      }
    });
    $('gaming-ao-mappings').addEventListener('change', (ev) => {
      const state = ev.target.getAttribute && ev.target.getAttribute('data-ao-state');
      if (!state) return;
      const id = String(ev.target.value || '');
      const anim = inv.animations.find((a) => a.assetId === id);
      if (id) ao.states[state] = [{ assetId: id, name: anim ? String(anim.name || '') : '' }];
      else delete ao.states[state];
      ao.setName = MANUAL_SET;
      storeManual();
      drawAo();
    });
    $('gaming-ao-import').addEventListener('click', () => { ao.imported = false; loadAoCard(); });
    $('gaming-ao-save').addEventListener('click', () => {
      storeManual();
      ao.enabled = !!$('gaming-ao-enabled').checked;
      aoApplyNow(true);
      toast('AO settings applied.', 'success');
      drawAo();
    });
    if (typeof window !== 'undefined') {
      window.addEventListener('zoph-ao-stop', () => aoStopOverride());
      window.addEventListener('zoph-ao-apply', (ev) => aoApplyNow(!!(ev && ev.detail && ev.detail.forced)));
    }
    m.timers.push(setInterval(() => { if (ao.enabled) aoApplyNow(false); }, AO_TICK_MS));
  }

  // ---- folders ----

  async function loadFolder(id, name, remember = true) {
    if (inv.loading || !connectedNow()) return;
    // A folder opened from the keyboard keeps the focus in the list.
    const box = $('gaming-inventory-rows');
    const fromRows = !!(box && document.activeElement && box.contains(document.activeElement));
    inv.loading = true;
    drawInventoryRows();
    try {
      const answer = await invoke('sl_inventory_folder', { folderId: id || null });
      if (remember && inv.listing && id) inv.history.push({ id: inv.listing.folderId, name: inv.crumb || 'Inventory' });
      inv.listing = isObj(answer) ? answer : { folderId: id || '', folders: [], items: [] };
      inv.crumb = name || (id ? 'Folder' : 'Inventory');
    } catch (e) {
      toast(errorText(e, 'Could not load inventory.'), 'error');
    }
    inv.loading = false;
    const crumb = $('gaming-inventory-breadcrumb');
    if (crumb) crumb.textContent = inv.crumb;
    const up = $('gaming-inventory-up');
    if (up) up.disabled = inv.history.length === 0;
    drawInventoryRows();
    const firstRow = fromRows && box ? box.querySelector('.zoph-inventory-row') : null;
    if (firstRow) firstRow.focus();
  }

  function inventoryRows() {
    const l = inv.listing;
    if (!l) return [];
    const folders = (Array.isArray(l.folders) ? l.folders : []).filter(isObj)
      .map((f) => ({ kind: 'folder', id: String(f.id || ''), name: String(f.name || '') || 'Folder', typeLabel: 'folder', worn: false }));
    const items = (Array.isArray(l.items) ? l.items : []).filter(isObj)
      .map((i) => ({ kind: 'item', name: String(i.name || ''), typeLabel: String(i.typeLabel || '') || 'item', worn: i.worn === true }));
    const filter = (($('gaming-inventory-filter') || {}).value || '').trim().toLowerCase();
    const type = ($('gaming-inventory-type') || {}).value || 'all';
    const sort = ($('gaming-inventory-sort') || {}).value || 'name';
    const collator = new Intl.Collator(undefined, { sensitivity: 'base' });
    return folders.concat(items)
      .filter((r) => (!filter || r.name.toLowerCase().includes(filter)) && (type === 'all' || r.typeLabel === type))
      .sort((a, b) => (sort === 'worn' ? Number(b.worn) - Number(a.worn) : 0)
        || (sort === 'type' ? collator.compare(a.typeLabel, b.typeLabel) : 0)
        || collator.compare(a.name, b.name));
  }

  function drawInventoryRows() {
    const box = $('gaming-inventory-rows');
    if (!box) return;
    const rows = inventoryRows();
    const pill = $('gaming-inventory-status');
    if (pill) pill.textContent = inv.listing ? `${rows.length} shown` : (inv.loading ? 'Loading…' : 'Not loaded');
    if (!rows.length) {
      const text = inv.loading ? 'Loading inventory…' : (inv.listing ? 'No matching items in this folder.' : 'Open Inventory to load this folder.');
      box.replaceChildren(el('p', { className: 'gaming-objects__empty', text }));
      return;
    }
    const frag = document.createDocumentFragment();
    for (const r of rows) {
      const cls = 'zoph-inventory-row zoph-inventory-row--item' + (r.worn ? ' zoph-inventory-row--worn' : '');
      const attrs = { type: 'button', className: cls };
      if (r.kind === 'folder') Object.assign(attrs, { 'data-folder-id': r.id, 'data-folder-name': r.name });
      const name = el('span', { className: 'zoph-inventory-row__name' }, [
        el('b', { className: 'zoph-inventory-row__glyph', 'aria-hidden': 'true', text: INV_GLYPHS[r.typeLabel] || '•' }),
        document.createTextNode(` ${r.name || '(unnamed)'}`),
      ]);
      frag.appendChild(el('button', attrs, [name,
        el('span', { className: 'zoph-inventory-row__type', text: r.typeLabel || 'item' }),
        el('span', { className: 'zoph-inventory-row__status', text: r.kind === 'folder' ? 'Open' : (r.worn ? 'Worn' : '') })]));
    }
    box.replaceChildren(frag);
  }

  function inventoryActivated() {
    if (!inv.editor) inv.editor = 'notecards';
    if (!inv.listing && connectedNow()) loadFolder(null, '', false);
    if (connectedNow()) loadAoCard();
  }

  // ---- the overrider ----

  function manualRecord() {
    const rec = sJson(K.aoManual);
    const states = {};
    if (isObj(rec) && isObj(rec.states)) {
      for (const [k, v] of Object.entries(rec.states)) if (isObj(v) && v.assetId) states[k] = [{ assetId: String(v.assetId), name: String(v.name || '') }];
    }
    return { enabled: isObj(rec) ? rec.enabled : undefined, states };
  }

  function storeManual() {
    const states = {};
    for (const [k, list] of Object.entries(ao.states)) if (Array.isArray(list) && list[0] && list[0].assetId) states[k] = { assetId: list[0].assetId, name: list[0].name || '' };
    sSet(K.aoManual, JSON.stringify({ enabled: ao.enabled, states }));
  }

  const hasStates = (states) => isObj(states) && Object.values(states).some((l) => Array.isArray(l) && l.length);

  function useSet(set) {
    ao.states = isObj(set.states) ? set.states : {};
    ao.setName = String(set.name || '') || 'AO';
    ao.enabled = true;
    drawAo();
    aoApplyNow(true);
  }

  async function loadAoCard() {
    try {
      const [anims, imported] = await Promise.all([invoke('sl_animations_list', {}), invoke('sl_firestorm_ao_import', {})]);
      inv.animations = (isObj(anims) && Array.isArray(anims.animations) ? anims.animations : []).filter(isObj);
      inv.sets = (isObj(imported) && Array.isArray(imported.sets) ? imported.sets : []).filter(isObj);
      const select = $('gaming-ao-set');
      if (select) {
        select.replaceChildren(el('option', { value: 'manual', text: MANUAL_SET }),
          ...inv.sets.map((s, i) => el('option', { value: `fs:${i}`, text: String(s.name || '') || `Firestorm AO ${i + 1}` })));
      }
      if (inv.sets.length) {
        const idx = Math.max(0, inv.sets.findIndex((s) => String(s.name || '') === ao.setName));
        useSet(inv.sets[idx]);
      } else {
        const rec = manualRecord();
        ao.states = rec.states;
        ao.enabled = rec.enabled !== false && hasStates(rec.states);
        ao.setName = MANUAL_SET;
        drawAo();
      }
    } catch (_) {
      const s = $('gaming-ao-status');
      drawAo();
      if (s) s.textContent = 'AO inventory is not available yet.';
    }
  }

  function drawAo() {
    const sw = $('gaming-ao-enabled');
    if (sw) sw.checked = ao.enabled;
    const status = $('gaming-ao-status');
    if (status) status.textContent = ao.setName ? `Active set: ${ao.setName}` : 'No AO set selected.';
    const select = $('gaming-ao-set');
    const shown = inv.sets.findIndex((s) => String(s.name || '') === ao.setName);
    if (select && select.options.length) select.value = shown >= 0 ? `fs:${shown}` : 'manual';
    const box = $('gaming-ao-mappings');
    if (!box) return;
    box.replaceChildren(...AO_ROWS.map(([label, state]) => {
      const chosen = Array.isArray(ao.states[state]) && ao.states[state][0] ? String(ao.states[state][0].assetId || '') : '';
      const options = [el('option', { value: '', text: 'Default Second Life animation' })];
      const known = inv.animations.some((a) => a.assetId === chosen);
      for (const a of inv.animations) options.push(el('option', { value: String(a.assetId || ''), text: String(a.name || '') || 'Animation' }));
      if (chosen && !known) options.push(el('option', { value: chosen, text: String(ao.states[state][0].name || '') || 'Animation' }));
      const sel = el('select', { 'data-ao-state': state, 'aria-label': `${label} animation` }, options);
      sel.value = chosen;
      return el('label', { className: 'gaming-ao__field' }, [el('span', { text: label }), sel]);
    }));
  }

  function stateUsed() {
    if (ao.detectedState) return ao.detectedState;
    if (mv.sitting) return 'sit';
    if (mv.flying) return 'fly';
    if (mv.held.has('ArrowUp')) return 'walk';
    return 'stand';
  }

  const chosenFor = (state) => (Array.isArray(ao.states[state]) && ao.states[state][0] ? ao.states[state][0] : null);

  function aoStopOverride() {
    if (!ao.currentAsset) return;
    const asset = ao.currentAsset;
    ao.currentAsset = '';
    ao.currentState = '';
    invoke('sl_animation_stop', { assetId: asset }).catch(() => {});
  }

  function aoApplyNow(forced) {
    if (!ao.enabled || !connectedNow()) { aoStopOverride(); return; }
    const state = stateUsed();
    const pick = chosenFor(state) || (state === 'groundSit' ? chosenFor('sit') : null) || chosenFor('stand');
    const asset = pick && pick.assetId ? String(pick.assetId) : '';
    if (!asset) { aoStopOverride(); return; }
    const now = Date.now();
    if (!forced && asset === ao.currentAsset && state === ao.currentState && now - ao.lastApplyAt < AO_GUARD_MS) return;
    ao.lastApplyAt = now;
    const previous = ao.currentAsset;
    ao.currentState = state;
    ao.currentAsset = asset;
    if (previous && previous !== asset) invoke('sl_animation_stop', { assetId: previous }).catch(() => {});
    if (ao.stockAsset && ao.stockAsset !== asset) invoke('sl_animation_stop', { assetId: ao.stockAsset }).catch(() => {});
    invoke('sl_animation_play', { assetId: asset }).catch(() => { if (ao.currentAsset === asset) ao.currentAsset = ''; });
  }

  function aoDetect(payload) {
    const own = String((storeState().agent || {}).id || '').toLowerCase();
    if (!isObj(payload) || !own || String(payload.avatarId || '').toLowerCase() !== own) return;
    const list = Array.isArray(payload.animations) ? payload.animations.map((a) => String(a).toLowerCase()) : [];
    const stock = list.find((a) => AO_DEFAULTS[a]);
    ao.detectedState = stock ? AO_DEFAULTS[stock] : '';
    ao.stockAsset = stock || '';
    aoApplyNow(false);
  }

  function pickSet(sets) {
    const word = /\b(default|active)\b/i;
    return sets.find((s) => word.test(String(s.name || ''))) || sets[0] || null;
  }

  async function autoImport(retry) {
    if (!connectedNow() || ao.importing || ao.imported) return;
    ao.importing = true;
    let set = null;
    try {
      const answer = await invoke('sl_firestorm_ao_import', {});
      const sets = (isObj(answer) && Array.isArray(answer.sets) ? answer.sets : []).filter((s) => isObj(s) && hasStates(s.states));
      set = pickSet(sets);
    } catch (_) { set = null; }
    ao.importing = false;
    if (!set) {
      if (retry) inv.importTimer = setTimeout(() => autoImport(false), AO_RETRY_MS);
      return;
    }
    ao.states = set.states;
    ao.setName = String(set.name || '') || '#Firestorm AO';
    ao.enabled = hasStates(set.states);
    ao.imported = true;
    drawAo();
    aoApplyNow(true);
  }

  function resetInventory() {
    clearTimeout(inv.importTimer);
    inv.listing = null;
    inv.history = [];
    inv.loading = false;
    inv.crumb = 'Inventory';
    ao = freshAo();
    const up = $('gaming-inventory-up');
    if (up) up.disabled = true;
    const crumb = $('gaming-inventory-breadcrumb');
    if (crumb) crumb.textContent = 'Inventory';
    drawInventoryRows();
    drawAo();
  }

  function wireInventoryEvents() {
    const t = glob('QuorTransport');
    if (!t || typeof t.on !== 'function') return;
    t.on('connected', () => {
      clearTimeout(inv.importTimer);
      inv.importTimer = setTimeout(() => autoImport(true), AO_IMPORT_DELAY_MS);
    });
    t.on('avatar-animation', aoDetect);
    t.on('sit-state', () => setTimeout(() => aoApplyNow(true), 120));
    t.on('teleport-finish', () => setTimeout(() => aoApplyNow(true), 800));
  }

  // ---- world tools: world search, the region workspace and the land summary ----------------

  const TRACK_LIMIT = 30;
  const STATS_LIMIT = 65536;          // the statistics feed is a few short lines
  const STATS_WAIT_MS = 10000;
  const TRACK_THUMBS_MAX = 64;
  const world = {
    kind: 'regions', result: null, chosen: null, built: false,
    trackerSig: null, trackerTimer: null, refreshing: false, thumbs: new Map(), onlineLoaded: false,
  };
  const MAP_OPTIONS = [
    ['zoph-world-opt-tiles', 'Tiles', true, 'zoph-world-no-tiles'],
    ['zoph-world-opt-names', 'Region names', true, 'zoph-world-no-names'],
    ['zoph-world-opt-activity', 'Residents', true, 'zoph-world-no-activity'],
    ['zoph-world-opt-infohubs', 'Telehubs and infohubs', true, ''],
    ['zoph-world-opt-land', 'Land for sale', true, ''],
    ['zoph-world-opt-events', 'Events', false, ''],
  ];
  const wFinite = (v) => v !== null && v !== undefined && v !== '' && typeof v !== 'boolean' && Number.isFinite(Number(v));
  const wNum = (v, d) => (wFinite(v) ? Number(v) : d);
  const dash = (v) => (v === undefined || v === null || v === '' ? '\u2014' : String(v));
  const ratingLetter = (text) => {
    const c = String(text || '').trim().charAt(0).toLowerCase();
    return c === 'a' || c === 'm' || c === 'g' ? c.toUpperCase() : '\u2014';
  };
  const countLine = (n) => `${n} result${n === 1 ? '' : 's'}`;

  function ratingBadge(rating) {
    const letter = ratingLetter(rating);
    const badge = document.createElement('span');
    badge.className = `zoph-rating zoph-rating--${letter === '\u2014' ? 'none' : letter.toLowerCase()}`;
    badge.textContent = letter;
    return badge;
  }

  function worldButton(className, text, label, title) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = className;
    b.textContent = text;
    if (label) b.setAttribute('aria-label', label);
    if (title) b.title = title;
    return b;
  }

  function blockRating(b) {
    for (const k of ['maturity', 'rating', 'accessName']) if (b[k]) return String(b[k]);
    const a = Number(b.access !== undefined ? b.access : b.Access);
    if (b.access === undefined && b.Access === undefined) return '\u2014';
    if (!Number.isFinite(a)) return '\u2014';
    return a >= 42 ? 'Adult' : a >= 21 ? 'Moderate' : 'General';
  }

  function blockAgents(b) {
    for (const k of ['agents', 'agentCount', 'Agents']) if (wFinite(b[k])) return Number(b[k]);
    return null;
  }

  // The region search's own fallback: the simulator's map-block search by name.
  function regionByBlocks(name) {
    return new Promise((resolve, reject) => {
      const t = glob('QuorTransport');
      let done = false;
      const want = name.trim().toLowerCase();
      const finish = (fn, v) => { if (!done) { done = true; clearTimeout(timer); if (off) off(); fn(v); } };
      const timer = setTimeout(() => finish(reject, new Error(`Region not found: ${name}`)), 4500);
      const off = t && typeof t.on === 'function' ? t.on('map-blocks', (payload) => {
        const list = Array.isArray(payload) ? payload : (isObj(payload) ? (payload.blocks || payload.regions || payload.data || []) : []);
        const nameOf = (b) => String((b && (b.name || b.regionName || b.simName)) || '').trim();
        const blocks = (Array.isArray(list) ? list : []).filter(isObj);
        const hit = blocks.find((b) => nameOf(b).toLowerCase() === want) || blocks.find((b) => nameOf(b).toLowerCase().startsWith(want));
        if (!hit) return;
        const gx = hit.gridX !== undefined ? hit.gridX : hit.x;
        const gy = hit.gridY !== undefined ? hit.gridY : hit.y;
        if (!wFinite(gx) || !wFinite(gy)) return;
        finish(resolve, { regionName: nameOf(hit) || name, gridX: Number(gx), gridY: Number(gy), x: 128, y: 128, z: 25, rating: blockRating(hit), agents: blockAgents(hit) });
      }) : null;
      invoke('sl_request_map_name', { name }).catch((e) => finish(reject, e));
    });
  }

  async function lookUpRegion(text) {
    const typed = String(text == null ? '' : text).trim();
    if (!typed) throw new Error('Enter a region name.');
    const parsed = call('QuorSlurl', 'parse', typed);
    const slurl = isObj(parsed) && parsed.type && parsed.type !== 'region' ? parsed : null;
    const name = isObj(parsed) && parsed.regionName ? parsed.regionName : typed;
    if (isObj(parsed) && wFinite(parsed.gridX) && wFinite(parsed.gridY)) return { ...parsed, regionName: name };
    const pos = (o) => ({ x: wNum(slurl ? slurl.x : o.x, 128), y: wNum(slurl ? slurl.y : o.y, 128), z: wNum(slurl ? slurl.z : o.z, 25) });
    try {
      const t = glob('QuorTransport');
      const found = await t.resolveLocation(isObj(parsed) ? parsed : name);
      if (isObj(found) && wFinite(found.gridX) && wFinite(found.gridY)) return { ...found, regionName: found.regionName || name, ...pos(found) };
    } catch (_) { /* the map-block search below */ }
    const found = await regionByBlocks(name);
    return { ...found, ...pos({}) };
  }

  function currentRegionIs(d) {
    const r = isObj(storeState().region) ? storeState().region : {};
    const rx = r.x !== undefined ? r.x : r.gridX;
    const ry = r.y !== undefined ? r.y : r.gridY;
    if (wFinite(rx) && wFinite(ry) && wFinite(d.gridX) && wFinite(d.gridY)) return Number(rx) === Number(d.gridX) && Number(ry) === Number(d.gridY);
    return !!r.name && String(r.name).toLowerCase() === String(d.regionName || '').toLowerCase();
  }

  function population(d) {
    if (connectedNow() && currentRegionIs(d)) return (storeState().radar || []).length + 1;
    return d.agents;
  }

  function updatePopulation() {
    const line = $('zoph-world-result-population');
    const d = world.result;
    if (!line || !d) return;
    const n = population(d);
    if (wFinite(n)) d.agents = Number(n);
    line.textContent = wFinite(n) ? `\u2659 ${n} resident${Number(n) === 1 ? '' : 's'}` : '\u2659 Loading residents\u2026';
  }

  function worldMessage(text) {
    const list = $('zoph-world-results');
    if (!list) return;
    list.textContent = '';
    const p = document.createElement('p');
    p.className = 'zoph-world-message';
    p.textContent = text;
    list.appendChild(p);
  }

  function setCount(n) { const c = $('zoph-world-result-count'); if (c) c.textContent = countLine(n); }

  function showResult(d) {
    world.result = d;
    const list = $('zoph-world-results');
    if (!list) return;
    list.textContent = '';
    setCount(1);
    const card = document.createElement('article');
    card.id = 'zoph-world-result';
    card.className = 'zoph-world-result';
    const thumb = document.createElement('div');
    thumb.id = 'zoph-world-result-thumb';
    thumb.className = 'zoph-world-result__thumb';
    const title = document.createElement('h4');
    title.textContent = d.regionName || 'Region';
    const rating = document.createElement('p');
    rating.append(ratingBadge(d.rating), ` ${d.rating && d.rating !== '\u2014' ? d.rating : 'Rating unavailable'}`);
    const pop = document.createElement('p');
    pop.id = 'zoph-world-result-population';
    const coords = document.createElement('p');
    coords.textContent = `\u2316 (${Math.round(wNum(d.x, 128))}, ${Math.round(wNum(d.y, 128))}, ${Math.round(wNum(d.z, 25))})`;
    const go = worldButton('btn btn--primary', '\u27a4 Teleport');
    go.id = 'zoph-world-primary';
    go.addEventListener('click', () => { world.chosen = d; teleportChosen(); });
    const track = worldButton('btn', '\u2316 Track Region');
    track.addEventListener('click', () => { trackRegion(d.regionName); });
    card.append(thumb, title, rating, pop, coords, go, track);
    list.appendChild(card);
    updatePopulation();
    showTileIn(thumb, d.gridX, d.gridY);
  }

  // A region's level-1 map tile as the background of `el`; nothing when it cannot be had. The
  // tracker's tiles are kept (a few dozen at most) so that a redraw asks for none again.
  function showTileIn(el, gx, gy) {
    const bridge = glob('QuorBridge');
    if (!bridge || typeof bridge.mapTile !== 'function' || !wFinite(gx) || !wFinite(gy)) return;
    const k = `${Number(gx)},${Number(gy)}`;
    const paint = (url) => { if (url) el.style.backgroundImage = `url("${url}")`; };
    if (world.thumbs.has(k)) { paint(world.thumbs.get(k)); return; }
    // The grid logged in to serves its own tiles (the adapter's address is the main grid's).
    const server = call('QuorMap', 'getMapServer') || call('QuorSlurl', 'normalizeMapServerUrl', call('QuorTransport', 'getMapServerUrl'));
    Promise.resolve().then(() => bridge.mapTile(1, Number(gx), Number(gy), server)).then((tile) => {
      if (!isObj(tile) || !tile.b64) return;
      const url = `data:${tile.contentType || 'image/jpeg'};base64,${tile.b64}`;
      if (world.thumbs.size >= TRACK_THUMBS_MAX) world.thumbs.delete(world.thumbs.keys().next().value);
      world.thumbs.set(k, url);
      paint(url);
    }, () => {});
  }

  async function teleportChosen() {
    const d = world.chosen;
    if (!d) return;
    if (m.prefs.teleportConfirm) {
      const ok = await Promise.resolve(call('QuorUtils', 'confirm', { title: 'Teleport?', message: `Teleport to ${d.regionName || 'this destination'}?`, confirmLabel: 'Teleport' }));
      if (!ok) return;
    }
    try {
      await glob('QuorTransport').teleportTo({ ...d, x: wNum(d.x, 128), y: wNum(d.y, 128), z: wNum(d.z, 25) });
    } catch (e) {
      toast((e && e.message) || 'Teleport failed', 'error');
    }
  }

  function coordsInput() {
    const v = (id, d) => { const e = $(id); return e && String(e.value).trim() !== '' && wFinite(e.value) ? Number(e.value) : d; };
    return { x: v('zoph-world-x', 128), y: v('zoph-world-y', 128), z: v('zoph-world-z', 25) };
  }

  function rowsOf(list, make, none) {
    const box = $('zoph-world-results');
    setCount(list.length);
    if (!list.length) { worldMessage(none); return; }
    box.textContent = '';
    for (const item of list.slice(0, 20)) box.appendChild(make(item));
  }

  async function searchWorld() {
    const q = ($('zoph-world-query') ? $('zoph-world-query').value : '').trim();
    if (!q || !$('zoph-world-results')) { toast('Type something to search for.', 'warning'); return; }
    worldMessage('Searching\u2026');
    setCount(0);
    const lq = q.toLowerCase();
    if (world.kind === 'events') { worldMessage('Event directory search is not available on this grid yet. Nothing is made up here.'); return; }
    if (world.kind === 'regions') {
      try {
        const d = { ...(await lookUpRegion(q)), ...coordsInput() };
        const letter = ratingLetter(d.rating);
        const box = $(letter === 'A' ? 'zoph-world-maturity-a' : letter === 'M' ? 'zoph-world-maturity-m' : 'zoph-world-maturity-g');
        if (box && !box.checked) { worldMessage('That region is excluded by the selected maturity filters.'); return; }
        Promise.resolve().then(() => glob('QuorTransport').requestMapAgentCounts([{ gridX: d.gridX, gridY: d.gridY, name: d.regionName }])).catch(() => {});
        showResult(d);
        call('QuorMap', 'showLocation', d);
        setTimeout(updatePopulation, 50);
      } catch (e) {
        worldMessage((e && e.message) || 'Region not found.');
      }
      return;
    }
    if (world.kind === 'friends') {
      const friends = (storeState().buddies || []).filter((b) => isObj(b)
        && [b.displayName, b.name, b.userName].some((n) => String(n || '').toLowerCase().includes(lq)));
      rowsOf(friends, (b) => {
        const row = document.createElement('div');
        row.className = 'zoph-world-person-result';
        const name = document.createElement('span');
        name.textContent = `${b.displayName || b.name || b.userName || 'Resident'} \u00b7 ${b.online ? 'Online' : 'Offline'}`;
        const im = document.createElement('button');
        im.type = 'button';
        im.className = 'btn';
        im.textContent = 'IM';
        im.addEventListener('click', () => openImWith(b));
        const profile = document.createElement('button');
        profile.type = 'button';
        profile.className = 'btn';
        profile.textContent = 'Profile';
        profile.addEventListener('click', () => call('QuorProfile', 'openAvatar', b.id));
        row.append(name, im, profile);
        return row;
      }, 'No friends match that search.');
      return;
    }
    try {
      const all = await glob('QuorTransport').listLandmarks();
      const hits = (Array.isArray(all) ? all : []).filter((l) => isObj(l) && String(l.name || '').toLowerCase().includes(lq));
      rowsOf(hits, (l) => {
        const row = document.createElement('div');
        row.className = 'zoph-world-landmark-result';
        const name = document.createElement('span');
        name.textContent = `${l.name || 'Unnamed landmark'} \u00b7 Inventory landmark`;
        const go = document.createElement('button');
        go.type = 'button';
        go.className = 'btn';
        go.textContent = 'Teleport';
        go.setAttribute('aria-label', `Teleport to ${l.name || 'landmark'}`);
        go.addEventListener('click', () => {
          Promise.resolve().then(() => glob('QuorTransport').teleportToLandmark(l.assetId)).catch((e) => toast((e && e.message) || 'Teleport failed', 'error'));
        });
        row.append(name, go);
        return row;
      }, 'No landmarks match that search.');
    } catch (e) {
      worldMessage((e && e.message) || 'Could not load landmarks.');
    }
  }

  function setWorldKind(kind) {
    world.kind = kind;
    for (const b of document.querySelectorAll('[data-world-kind]')) {
      const on = b.getAttribute('data-world-kind') === kind;
      b.classList.toggle('zoph-world-kind--active', on);
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
  }

  function updateOverview() {
    const canvas = $('map-canvas');
    const regions = $('zoph-world-regions-view');
    const residents = $('zoph-world-residents-view');
    if (!canvas) return;
    if (regions) regions.textContent = String(canvas.querySelectorAll('.map-tile:not(.map-tile--empty)').length);
    if (residents) {
      let n = 0;
      for (const el of canvas.querySelectorAll('.map-marker--avatar')) n += Math.max(1, Number(el.getAttribute('data-count')) || 1);
      residents.textContent = String(n);
    }
    // The map zooms from its own wheel and keys too: the range follows it.
    const range = $('zoph-world-zoom');
    const tiles = call('QuorMap', 'getViewTiles');
    if (range && wFinite(tiles)) range.value = String(tiles);
    // The figure is read when the map is first drawn, not while the page is still starting.
    if (canvas.firstElementChild) loadResidentsOnline();
  }

  // ---- residents online: the grid operator's statistics feed ----

  // The number on the line after "inworld" (digit groups allowed), or null.
  function parseStatistics(text) {
    const lines = String(text == null ? '' : text).slice(0, STATS_LIMIT).split(/\r?\n/);
    for (let i = 0; i + 1 < lines.length; i += 1) {
      if (lines[i].trim().toLowerCase() !== 'inworld') continue;
      const v = lines[i + 1].trim().replace(/,/g, '');
      return /^\d{1,15}$/.test(v) ? Number(v) : null;
    }
    return null;
  }

  // Read once per page, never from a cache; "Unavailable" when the grid has no feed or it fails.
  function loadResidentsOnline() {
    const out = $('zoph-world-residents-online');
    if (!out || world.onlineLoaded) return;
    world.onlineLoaded = true;
    const show = (n) => { out.textContent = n === null ? 'Unavailable' : Number(n).toLocaleString(); };
    invoke('bridge_statistics_feed').then((a) => {
      const url = isObj(a) ? String(a.url || '') : '';
      if (!url || typeof fetch !== 'function') return null;
      const stop = typeof AbortController === 'function' ? new AbortController() : null;
      const timer = stop ? setTimeout(() => stop.abort(), STATS_WAIT_MS) : null;
      return fetch(url, { cache: 'no-store', credentials: 'omit', signal: stop ? stop.signal : undefined })
        .then((r) => (r.ok ? r.text() : ''))
        .then((text) => parseStatistics(text))
        .finally(() => { if (timer) clearTimeout(timer); });
    }).then(show, () => show(null));
  }

  // ---- region tracker ----

  const trackerEntries = () => (Array.isArray(m.tracker) ? m.tracker : []).filter((e) => isObj(e) && typeof (e.regionName || e.label) === 'string');
  const sameName = (a, b) => String(a || '').trim().toLowerCase() === String(b || '').trim().toLowerCase();
  const entryName = (e) => e.regionName || e.label || 'Region';

  function storeTracker() {
    sSet(K.tracker, JSON.stringify(trackerEntries().slice(0, TRACK_LIMIT)));
  }

  // Tracks a region by name (else the chosen region's); at most 30, each once.
  async function trackRegion(name) {
    const typed = String(name == null ? ((world.chosen && world.chosen.regionName) || '') : name).trim();
    if (!typed) { toast('Search or enter a region name first.', 'warning'); return false; }
    const tracked = (n, gx, gy) => trackerEntries().some((e) => sameName(e.regionName, n)
      || (wFinite(gx) && wFinite(gy) && Number(e.gridX) === Number(gx) && Number(e.gridY) === Number(gy)));
    if (tracked(typed)) { toast('That region is already tracked.', 'warning'); return false; }
    if (trackerEntries().length >= TRACK_LIMIT) { toast(`You can track up to ${TRACK_LIMIT} regions.`, 'warning'); return false; }
    try {
      // The region just found or chosen needs no second lookup.
      const known = [world.chosen, world.result].find((d) => isObj(d) && sameName(d.regionName, typed) && wFinite(d.gridX) && wFinite(d.gridY));
      const d = known || await lookUpRegion(typed);
      if (tracked(d.regionName, d.gridX, d.gridY)) { toast('That region is already tracked.', 'warning'); return false; }
      if (trackerEntries().length >= TRACK_LIMIT) { toast(`You can track up to ${TRACK_LIMIT} regions.`, 'warning'); return false; }
      const regionName = d.regionName || typed;
      m.tracker = trackerEntries().concat([{
        label: regionName, regionName, gridX: Number(d.gridX), gridY: Number(d.gridY), x: 128, y: 128, z: 25,
        rating: d.rating && String(d.rating).trim() ? String(d.rating) : '\u2014', agents: wFinite(d.agents) ? Number(d.agents) : null,
        updatedAt: Date.now(),
      }]);
      storeTracker();
      drawTracker();
      restartTrackerTimer();
      toast(`Tracking ${regionName}.`, 'success');
      return true;
    } catch (e) {
      toast((e && e.message) || 'Region not found.', 'error');
      return false;
    }
  }

  function removeTracked(entry) {
    const list = trackerEntries();
    const at = list.indexOf(entry);
    if (at < 0) return;
    m.tracker = list.filter((e) => e !== entry);
    storeTracker();
    drawTracker();
    restartTrackerTimer();
    // The keyboard stays in the list: on the next row's remove button, else the tracker's head.
    const rows = document.querySelectorAll('#zoph-world-tracker-list .zoph-world-track-row__remove');
    const next = rows[Math.min(at, rows.length - 1)] || $('zoph-world-tracker-refresh');
    if (next) next.focus();
  }

  function drawTracker() {
    const ul = $('zoph-world-tracker-list');
    if (!ul) return;
    const list = trackerEntries();
    world.trackerSig = JSON.stringify(list);
    ul.textContent = '';
    if (!list.length) {
      const li = document.createElement('li');
      li.className = 'zoph-world-message';
      li.textContent = 'No tracked regions yet.';
      ul.appendChild(li);
      return;
    }
    for (const e of list) {
      const name = entryName(e);
      const li = document.createElement('li');
      li.className = 'zoph-world-track-row';
      const thumb = document.createElement('span');
      thumb.className = 'zoph-world-track-row__thumb';
      thumb.setAttribute('aria-hidden', 'true');
      const body = document.createElement('span');
      body.className = 'zoph-world-track-row__body';
      const main = worldButton('btn btn--link zoph-world-track-row__main', name);
      const line = document.createElement('span');
      line.className = 'zoph-world-track-row__line';
      const badge = ratingBadge(e.rating);
      badge.title = e.rating && e.rating !== '\u2014' ? String(e.rating) : 'Rating unavailable';
      line.append(badge, ` ${Math.round(wNum(e.x, 128))}, ${Math.round(wNum(e.y, 128))}, ${Math.round(wNum(e.z, 25))}`);
      body.append(main, line);
      const pin = worldButton('btn zoph-world-track-row__pin', '\u2316', `Show ${name} on map`, 'Show on map');
      const drop = worldButton('btn zoph-world-track-row__remove', '\u00d7', `Remove ${name}`, 'Remove');
      const show = () => call('QuorMap', 'showLocation', { ...e, regionName: name, x: wNum(e.x, 128), y: wNum(e.y, 128), z: wNum(e.z, 25) });
      main.addEventListener('click', show);
      pin.addEventListener('click', show);
      drop.addEventListener('click', () => removeTracked(e));
      li.append(thumb, body, pin, drop);
      ul.appendChild(li);
      showTileIn(thumb, e.gridX, e.gridY);
    }
  }

  // Each entry looked up again in order: merged with the answer, failures left as they were.
  // Entries removed meanwhile stay removed; an account change drops the rest of the pass.
  async function refreshTracker() {
    if (world.refreshing) return;
    world.refreshing = true;
    const list = m.tracker;
    try {
      for (const e of trackerEntries()) {
        let a;
        try { a = await lookUpRegion(entryName(e)); } catch (_) { continue; }
        if (m.tracker !== list) return;
        const at = list.indexOf(e);
        if (at < 0 || !isObj(a)) continue;
        list[at] = {
          ...e, ...a,
          rating: a.rating && String(a.rating).trim() ? String(a.rating) : (e.rating || '\u2014'),
          agents: a.agents !== null && a.agents !== undefined ? a.agents : e.agents,
          updatedAt: Date.now(),
        };
      }
      storeTracker();
      drawTracker();
    } finally {
      world.refreshing = false;
    }
  }

  // The automatic refresh every `trackerRefresh` seconds (60 or more; 0 is manual), set again
  // whenever the preferences are applied and when the list gains or loses a region.
  function restartTrackerTimer() {
    if (world.trackerTimer) clearInterval(world.trackerTimer);
    world.trackerTimer = null;
    const every = Number(m.prefs.trackerRefresh);
    if (!(every >= 60) || !trackerEntries().length) return;
    world.trackerTimer = setInterval(() => { if (connectedNow()) refreshTracker(); }, every * 1000);
  }

  // ---- map controls and options ----

  function applyMapOptions() {
    const panel = $('panel-map');
    if (!panel) return;
    for (const [id, , , cls] of MAP_OPTIONS) {
      const box = $(id);
      if (cls) panel.classList.toggle(cls, !!box && !box.checked);
    }
  }

  function onMapOptionChange() {
    applyMapOptions();
    call('QuorMap', 'renderTiles');
    setTimeout(updateOverview, 180);
  }

  function zoomTo(value) {
    const range = $('zoph-world-zoom');
    const used = call('QuorMap', 'setViewTiles', value);
    if (range && wFinite(used)) range.value = String(used);
    setTimeout(updateOverview, 250);
  }

  const zoomValue = () => { const r = $('zoph-world-zoom'); return r && wFinite(r.value) ? Number(r.value) : 9; };

  function showCurrentRegion() {
    const r = isObj(storeState().region) ? storeState().region : {};
    const p = isObj(storeState().position) ? storeState().position : {};
    const gx = r.x !== undefined ? r.x : r.gridX;
    const gy = r.y !== undefined ? r.y : r.gridY;
    activateWorkspace('map');
    if (wFinite(gx) && wFinite(gy)) {
      call('QuorMap', 'showLocation', { regionName: r.name || '', gridX: Number(gx), gridY: Number(gy), x: wNum(p.x, 128), y: wNum(p.y, 128), z: wNum(p.z, 25) });
    }
  }

  function copyCurrentSlurl() {
    invoke('sl_current_slurl').then((a) => {
      const text = isObj(a) ? String(a.slurl || '') : '';
      if (!text) throw new Error('Current SLURL is not available yet.');
      return copyText(text).then(() => toast('Current SLURL copied.', 'success'));
    }).catch((e) => toast((e && e.message) || 'Current SLURL is not available yet.', 'error'));
  }

  // Every render pass: the region tiles, and the tracker list when an account change replaced it.
  function renderWorld() {
    renderRegionTiles();
    if (world.built && world.trackerSig !== JSON.stringify(trackerEntries())) drawTracker();
  }

  function tile(id, label) {
    return `<div class="gaming-summary-tile"><span class="gaming-summary-tile__label">${label}</span><span id="${id}" class="gaming-summary-tile__value">\u2014</span></div>`;
  }

  function renderRegionTiles() {
    const r = isObj(storeState().region) ? storeState().region : {};
    const p = storeState().position;
    const set = (id, v) => { const e = $(id); if (e) e.textContent = dash(v); };
    const gx = r.x !== undefined ? r.x : r.gridX;
    const gy = r.y !== undefined ? r.y : r.gridY;
    set('gaming-region-name-detail', r.name);
    set('gaming-region-grid-detail', wFinite(gx) && wFinite(gy) ? `${gx}, ${gy}` : '');
    set('gaming-region-rating-detail', maturityWord(r));
    set('gaming-region-product-detail', r.product || r.productName || r.regionProduct || r.productLabel);
    set('gaming-region-agents-detail', connectedNow() ? (storeState().radar || []).length + 1 : '');
    set('gaming-region-position-detail', isObj(p) && wFinite(p.x) ? `${Number(p.x).toFixed(1)}, ${Number(p.y).toFixed(1)}, ${Number(p.z).toFixed(1)}` : '');
    const parcel = isObj(storeState().parcel) ? storeState().parcel : {};
    set('gaming-land-region', r.name);
    set('gaming-land-product', [r.product || r.productName || r.regionProduct || r.productLabel, maturityWord(r)].filter(Boolean).join(' \u00b7 '));
    set('gaming-land-parcel', parcel.name || 'Current parcel');
    set('gaming-land-area', Number(parcel.area) > 0 ? `${Number(parcel.area).toLocaleString()} m\u00b2` : '');
  }

  function buildWorldTools() {
    if (world.built) return;
    const host = $('zoph-world-tools-host');
    const region = $('gaming-pane-region');
    const land = $('gaming-pane-land');
    if (!host && !region && !land) return;
    world.built = true;
    if (region) {
      region.innerHTML = `<section class="gaming-summary" aria-labelledby="gaming-region-head">
        <h3 id="gaming-region-head" class="gaming-summary__head">Region Settings</h3>
        <div class="gaming-summary__tiles">${tile('gaming-region-name-detail', 'Region')}${tile('gaming-region-grid-detail', 'Grid coordinates')}${tile('gaming-region-rating-detail', 'Maturity')}${tile('gaming-region-product-detail', 'Region type')}${tile('gaming-region-agents-detail', 'Residents detected')}${tile('gaming-region-position-detail', 'Your position')}</div>
        <div class="gaming-summary__actions"><button type="button" id="gaming-region-refresh" class="btn">Refresh</button><button type="button" id="gaming-region-map" class="btn">Show on Map</button><button type="button" id="gaming-region-copy-slurl" class="btn">Copy Current SLURL</button></div>
      </section>`;
      $('gaming-region-refresh').addEventListener('click', () => { renderRegionTiles(); call('QuorTransport', 'refreshParcel'); });
      $('gaming-region-map').addEventListener('click', showCurrentRegion);
      $('gaming-region-copy-slurl').addEventListener('click', copyCurrentSlurl);
    }
    if (land) {
      const summary = document.createElement('section');
      summary.className = 'gaming-summary';
      summary.setAttribute('aria-label', 'Land summary');
      summary.innerHTML = `<div class="gaming-summary__tiles">${tile('gaming-land-region', 'Region')}${tile('gaming-land-product', 'Region type')}${tile('gaming-land-parcel', 'Parcel')}${tile('gaming-land-area', 'Parcel area')}</div>
        <div class="gaming-summary__actions"><button type="button" id="gaming-refresh-land" class="btn">Refresh parcel details</button></div>`;
      land.insertBefore(summary, land.firstChild);
      $('gaming-refresh-land').addEventListener('click', () => { call('QuorTransport', 'refreshParcel'); call('QuorLand', 'activate'); });
    }
    if (host) {
      host.innerHTML = `<section class="zoph-world-card" aria-labelledby="zoph-world-search-head">
        <h3 id="zoph-world-search-head" class="map-tracked__title">\u2316 Search World</h3>
        <div class="zoph-world-search">
          <input id="zoph-world-query" class="input" type="search" placeholder="Search the grid\u2026" aria-label="Search the grid">
          <button type="button" id="zoph-world-query-clear" class="btn" aria-label="Clear the search text">\u00d7</button>
        </div>
        <div class="zoph-world-kinds" role="group" aria-label="Search for">
          <button type="button" class="btn zoph-world-kind--active" data-world-kind="regions" aria-pressed="true">Regions</button>
          <button type="button" class="btn" data-world-kind="landmarks" aria-pressed="false">Landmarks</button>
          <button type="button" class="btn" data-world-kind="friends" aria-pressed="false">Friends</button>
          <button type="button" class="btn" data-world-kind="events" aria-pressed="false">Events</button>
        </div>
        <div class="zoph-world-maturity" role="group" aria-label="Maturity">
          <label><input type="checkbox" id="zoph-world-maturity-g" checked> General</label>
          <label><input type="checkbox" id="zoph-world-maturity-m" checked> Moderate</label>
          <label><input type="checkbox" id="zoph-world-maturity-a"> Adult</label>
        </div>
        <div class="zoph-world-coords">
          <label>X <input id="zoph-world-x" class="input" type="number" min="0" max="256" value="128"></label>
          <label>Y <input id="zoph-world-y" class="input" type="number" min="0" max="256" value="128"></label>
          <label>Z <input id="zoph-world-z" class="input" type="number" min="0" max="4096" value="25"></label>
        </div>
        <div class="zoph-world-actions">
          <button type="button" id="zoph-world-find" class="btn btn--primary">\u2315 Find</button>
          <button type="button" id="zoph-world-copy-search-slurl" class="btn">\u26d3 Copy SLURL</button>
          <button type="button" id="zoph-world-clear" class="btn">\u21bb Clear</button>
        </div>
        <h4 class="zoph-world-results__head">Search Result <span id="zoph-world-result-count">0 results</span></h4>
        <div id="zoph-world-results" class="zoph-world-results" aria-live="polite"><p class="zoph-world-message">Search for a region, landmark, or friend.</p></div>
        <dl class="zoph-world-overview">
          <dt>Regions in View</dt><dd id="zoph-world-regions-view">0</dd>
          <dt>Residents Online</dt><dd id="zoph-world-residents-online">\u2014</dd>
          <dt>Residents in View</dt><dd id="zoph-world-residents-view">0</dd>
        </dl>
      </section>
      <section class="zoph-world-card" aria-labelledby="zoph-world-tracker-head">
        <div class="zoph-world-subtabs">
          <h3 id="zoph-world-tracker-head" class="zoph-world-subtab zoph-world-kind--active">\u2316 Region Tracker</h3>
          <button type="button" id="zoph-world-landmarks-shortcut" class="btn zoph-world-subtab">\u25b1 Landmarks</button>
          <button type="button" id="zoph-world-tracker-refresh" class="btn" aria-label="Refresh tracked regions" title="Refresh tracked regions">\u21bb</button>
        </div>
        <ul id="zoph-world-tracker-list" class="zoph-world-tracker-list" aria-labelledby="zoph-world-tracker-head"></ul>
      </section>
      <section class="zoph-world-card" aria-labelledby="zoph-world-view-head">
        <h3 id="zoph-world-view-head" class="map-tracked__title">Map View</h3>
        <div class="zoph-world-zoom">
          <button type="button" id="zoph-world-center" class="btn">Center on me</button>
          <button type="button" id="zoph-world-zoom-out" class="btn" aria-label="Zoom out" title="Zoom out">\u2212</button>
          <input type="range" id="zoph-world-zoom" min="3" max="11" step="2" value="7" aria-label="Regions per side">
          <button type="button" id="zoph-world-zoom-in" class="btn" aria-label="Zoom in" title="Zoom in">+</button>
        </div>
        <fieldset class="map-options">
          <legend>Show</legend>
          ${MAP_OPTIONS.map(([id, label, on]) => `<label class="map-option"><input type="checkbox" id="${id}"${on ? ' checked' : ''}> ${label}</label>`).join('')}
        </fieldset>
      </section>`;
      for (const b of host.querySelectorAll('[data-world-kind]')) b.addEventListener('click', () => setWorldKind(b.getAttribute('data-world-kind')));
      $('zoph-world-find').addEventListener('click', searchWorld);
      $('zoph-world-query').addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); searchWorld(); } });
      $('zoph-world-query-clear').addEventListener('click', () => { $('zoph-world-query').value = ''; });
      $('zoph-world-clear').addEventListener('click', () => {
        $('zoph-world-query').value = '';
        world.result = null;
        worldMessage('Search for a region, landmark, or friend.');
        setCount(0);
      });
      $('zoph-world-copy-search-slurl').addEventListener('click', () => {
        const d = world.result;
        if (!d) { toast('Search for a region first.', 'warning'); return; }
        const url = call('QuorSlurl', 'buildMapsUrl', d.regionName, { x: wNum(d.x, 128), y: wNum(d.y, 128), z: wNum(d.z, 25) });
        copyText(url).then(() => toast('SLURL copied.', 'success')).catch(() => toast('The clipboard is not available.', 'warning'));
      });
      $('zoph-world-landmarks-shortcut').addEventListener('click', () => { setWorldKind('landmarks'); $('zoph-world-query').focus(); });
      $('zoph-world-tracker-refresh').addEventListener('click', () => { refreshTracker(); });
      $('zoph-world-center').addEventListener('click', showCurrentRegion);
      $('zoph-world-zoom').addEventListener('input', () => zoomTo(zoomValue()));
      // Zoom in shows fewer regions a side, zoom out more.
      $('zoph-world-zoom-in').addEventListener('click', () => zoomTo(Math.max(3, zoomValue() - 2)));
      $('zoph-world-zoom-out').addEventListener('click', () => zoomTo(Math.min(11, zoomValue() + 2)));
      for (const [id] of MAP_OPTIONS) $(id).addEventListener('change', onMapOptionChange);
      for (const id of ['zoph-world-maturity-g', 'zoph-world-maturity-m', 'zoph-world-maturity-a']) $(id).addEventListener('change', onMapOptionChange);
      const canvas = $('map-canvas');
      if (canvas && typeof MutationObserver !== 'undefined') new MutationObserver(updateOverview).observe(canvas, { childList: true, attributes: true, attributeFilter: ['class'] });
      const t = glob('QuorTransport');
      if (t && typeof t.on === 'function') {
        t.on('map-agents', (p) => {
          const d = world.result;
          if (d && isObj(p) && Number(p.gridX) === Number(d.gridX) && Number(p.gridY) === Number(d.gridY)) {
            d.agents = Math.max(0, wNum(p.agents, 0));
            updatePopulation();
          }
        });
      }
      const st = glob('QuorState');
      if (st && typeof st.on === 'function') {
        st.on('radar-update', () => { if (world.result && currentRegionIs(world.result)) updatePopulation(); });
        st.on('reset', () => { world.chosen = null; });
      }
      drawTracker();
      applyMapOptions();
      updateOverview();
    }
    renderRegionTiles();
  }

  // ---- workspaces -------------------------------------------------------------------

  function adoptNativePanels() {
    for (const [from, to] of [['panel-im', 'gaming-native-im-host'], ['panel-land', 'gaming-native-land-host'],
      ['panel-notecards', 'gaming-native-notecards-host'], ['panel-scripts', 'gaming-native-scripts-host'],
      ['panel-news', 'gaming-native-news-host'], ['panel-destinations', 'gaming-native-destinations-host'],
      ['panel-settings', 'gaming-native-settings-host'], ['panel-events', 'gaming-native-events-host']]) {
      const e = $(from);
      const h = $(to);
      if (e && h && e.parentNode !== h) {
        e.classList.add('gaming-native-panel');
        h.appendChild(e);
      }
    }
  }

  function buildHomeDashboard() {
    const grid = $('gaming-grid');
    const card = $('gaming-workspace-card');
    const side = $('gaming-side-stack');
    if (!grid || !card || !side || $('zoph-home-dashboard')) return;
    const dash = el('div', { id: 'zoph-home-dashboard', className: 'zoph-home-dashboard' });
    const chatCol = el('section', { className: 'zoph-home-column zoph-home-column--chat' });
    const midCol = el('section', { className: 'zoph-home-column zoph-home-column--middle' });
    const rightCol = el('section', { className: 'zoph-home-column zoph-home-column--right' });
    dash.append(chatCol, midCol, rightCol);
    grid.insertBefore(dash, card);

    const nearby = $('gaming-pane-nearby');
    if (nearby) chatCol.appendChild(el('section', { className: 'gaming-card zoph-concept-card zoph-concept-chat' }, [nearby]));

    const people = $('gaming-people-card');
    if (people) {
      people.classList.add('zoph-concept-card', 'zoph-concept-people');
      midCol.appendChild(people);
    }
    const friends = $('gaming-pane-friends');
    const im = $('gaming-pane-im');
    if (friends || im) {
      const tabs = el('div', { className: 'zoph-social-tabs', role: 'tablist', 'aria-label': 'Friends and instant messages' }, [
        el('button', { type: 'button', role: 'tab', className: 'zoph-social-tab', 'data-zoph-social-tab': 'friends', text: 'Friends' }),
        el('button', { type: 'button', role: 'tab', className: 'zoph-social-tab', 'data-zoph-social-tab': 'im' }, [
          document.createTextNode('IMs'),
          el('span', { id: 'zoph-social-im-badge', className: 'gaming-tab-badge', hidden: true, text: '0' }),
        ]),
      ]);
      const body = el('div', { className: 'zoph-social-body' });
      if (friends) body.appendChild(friends);
      if (im) body.appendChild(im);
      const social = el('section', { id: 'zoph-social-card', className: 'gaming-card zoph-concept-card zoph-social-card' }, [
        el('div', { className: 'zoph-social-head' }, [tabs]), body,
      ]);
      // A social tab is a workspace of the home group: choosing it also brings the classic
      // navigation along, which is what shows the borrowed IM panel and counts its lines read.
      tabs.addEventListener('click', (ev) => {
        const t = ev.target.closest && ev.target.closest('[data-zoph-social-tab]');
        if (t) activateWorkspace(t.getAttribute('data-zoph-social-tab') === 'im' ? 'im' : 'friends');
      });
      midCol.appendChild(social);
      showSocialTab(m.socialTab);
    }

    rightCol.appendChild(el('section', { id: 'zoph-home-radar', className: 'gaming-card zoph-concept-card zoph-home-radar' }));
    const moveHost = el('div', { id: 'zoph-home-movement-host' });
    rightCol.appendChild(moveHost);
    const movement = $('gaming-movement-card');
    if (movement) {
      movement.classList.add('zoph-concept-card', 'zoph-concept-movement');
      moveHost.appendChild(movement);
    }
    side.hidden = true;
    card.classList.add('zoph-focus-workspace');
  }

  function showSocialTab(tab) {
    m.socialTab = tab === 'im' ? 'im' : 'friends';
    const friends = $('gaming-pane-friends');
    const im = $('gaming-pane-im');
    if (friends) friends.hidden = m.socialTab !== 'friends';
    if (im) im.hidden = m.socialTab !== 'im';
    if (m.socialTab === 'im') { const p = $('panel-im'); if (p) p.hidden = false; }
    if (typeof document !== 'undefined') {
      for (const b of document.querySelectorAll('[data-zoph-social-tab]')) {
        const on = b.getAttribute('data-zoph-social-tab') === m.socialTab;
        b.classList.toggle('zoph-social-tab--active', on);
        b.setAttribute('aria-selected', on ? 'true' : 'false');
      }
    }
    if (m.socialTab === 'im') call('QuorIm', 'activate');
  }

  // The shell's own switches of the classic navigation never move the shell again.
  function switchNav(tab) {
    m.ownNav = true;
    try { call('QuorNavigation', 'switchTab', tab); } finally { m.ownNav = false; }
  }

  function setWorldMode(on) {
    m.worldMode = !!on;
    for (const id of ['screen-main', 'gaming-panel']) {
      const e = $(id);
      if (e) e.classList.toggle('zoph-native-world-mode', m.worldMode);
    }
    if (m.worldMode) {
      switchNav('map');
      const p = $('panel-map');
      if (p) p.hidden = false;
      setTimeout(() => {
        call('QuorMap', 'activate');
        call('QuorMap', 'renderTiles');
      }, 80);
    }
  }

  function activateWorkspace(key) {
    const dialog = m.dialog;
    if (dialog && !m.prefsOpen && (document.body.classList.contains('zoph-modal-open') || dialog.style.pointerEvents === 'auto') && !legalOpen()) {
      closePreferencesDialog();
    }
    const ws = WORKSPACES.includes(key) ? key : 'nearby';
    m.workspace = ws;
    const moveHost = $('zoph-home-movement-host');
    const movement = $('gaming-movement-card');
    if (moveHost && movement && movement.parentNode !== moveHost) moveHost.appendChild(movement);
    // Tabs say "selected"; the app bar's buttons and menu items say which page is current.
    for (const t of document.querySelectorAll('[data-gaming-tab]')) {
      const key = t.getAttribute('data-gaming-tab');
      const tab = t.getAttribute('role') === 'tab';
      // The app bar's Home stands for the whole home group (nearby chat, friends and IMs).
      const on = key === ws || (!tab && key === 'nearby' && HOME_GROUP.includes(ws));
      const attr = tab ? 'aria-selected' : 'aria-current';
      t.classList.toggle('gaming-workspace-tab--active', on);
      if (on) t.setAttribute(attr, attr === 'aria-current' ? 'page' : 'true'); else t.removeAttribute(attr);
    }
    const dash = $('zoph-home-dashboard');
    const card = $('gaming-workspace-card');
    const show = (e, display) => { if (e) { e.hidden = false; setImportant(e, 'display', display); if (display === 'flex') setImportant(e, 'flex-direction', 'column'); } };
    const hide = (e) => { if (e) { e.hidden = true; setImportant(e, 'display', 'none'); } };
    if (ws === 'map') {
      hide(dash);
      show(card, 'flex');
      setWorldMode(true);
      return;
    }
    if (m.worldMode) {
      setWorldMode(false);
      switchNav('chat');
    }
    const home = HOME_GROUP.includes(ws);
    if (home) { show(dash, 'grid'); hide(card); } else { hide(dash); show(card, 'flex'); }
    if (dash) dash.classList.remove('zoph-home-dashboard--map-focus');
    const nearby = $('gaming-pane-nearby');
    if (nearby) nearby.hidden = !home;
    if (home) showSocialTab(ws === 'im' || ws === 'friends' ? ws : m.socialTab);
    for (const k of FOCUS_PANES) {
      const pane = $(`gaming-pane-${k}`);
      if (pane) pane.hidden = home || k !== ws;
    }
    // In the home group the IM panel is on screen whenever the social card shows it.
    const imShown = ws === 'im' || (home && m.socialTab === 'im');
    const ownNav = ['land', 'news', 'destinations', 'settings', 'events'].includes(ws) ? ws : (ws === 'inventory' ? (inv.editor || 'notecards') : 'chat');
    switchNav(imShown ? 'im' : ownNav);
    if (ws === 'im') { const p = $('panel-im'); if (p) p.hidden = false; }
    if (ws === 'land') { const p = $('panel-land'); if (p) p.hidden = false; call('QuorLand', 'activate'); }
    if (ws === 'inventory') { showEditor(inv.editor || 'notecards'); inventoryActivated(); }
    if (ws === 'news' || ws === 'destinations' || ws === 'settings' || ws === 'events') { const p = $(`panel-${ws}`); if (p) p.hidden = false; }
    if (ws === 'im') call('QuorIm', 'activate');
    if (ws === 'objects') objectsActivated();
    scheduleRender();
  }

  function applySideCards() {
    const movement = $('gaming-movement-card');
    if (movement) movement.classList.toggle('gaming-card--collapsed', m.loose.movementOpen === '0');
  }

  // ---- rendering ------------------------------------------------------------------

  // The composer takes nothing while no session runs: there is no grid to say it to.
  function renderComposer() {
    const form = $('gaming-chat-form');
    if (!form) return;
    const up = connectedNow();
    for (const c of form.querySelectorAll('input, select, button')) c.disabled = !up;
    const input = $('gaming-chat-input');
    if (input) input.placeholder = up ? 'Type nearby chat…' : 'Not connected';
  }

  function render() {
    m.renderPending = false;
    renderAppBar();
    renderAccount();
    renderComposer();
    applySideCards();
    renderMovement();
    drawChat(false);
    drawPeopleWidgets();
    renderWorld();
  }

  function scheduleRender() {
    if (!m.started) return;
    if (m.prefs.reduceWhenHidden !== false && typeof document !== 'undefined' && document.visibilityState === 'hidden') return;
    if (m.renderPending) return;
    m.renderPending = true;
    nextFrame(() => { if (m.renderPending) render(); });
  }

  // ---- session reset and events ----------------------------------------------------------

  function sessionReset() {
    resetPeople();
    m.startupPlayed = false;
    setAccountMenu(false);
    setMoreMenu(false);
    const pm = $('gaming-person-menu');
    if (pm) pm.hidden = true;
    for (const e of document.querySelectorAll('.gaming-context-menu, .gaming-popover')) e.hidden = true;
    resetMovement();
    resetInventory();
    activateWorkspace('nearby');
    applySideCards();
    scheduleRender();
  }

  function onStoreChange(patch) {
    const p = isObj(patch) ? patch : {};
    if (p.connected === true && !m.startupPlayed) {
      m.startupPlayed = true;
      playUiSound('startup');
    }
    if (p.activeTab !== undefined && !m.ownNav) {
      const tab = p.activeTab === 'buddies' ? 'friends' : p.activeTab;
      if (!m.worldMode && ['im', 'friends', 'land'].includes(tab) && tab !== m.workspace) activateWorkspace(tab);
    }
    scheduleRender();
  }

  function wireEvents() {
    const t = glob('QuorTransport');
    if (t && typeof t.on === 'function') {
      t.on('connected', (payload) => {
        const changed = onAccountConnected(payload);
        saveProfile(payload);
        invoke('sl_request_mute_list').catch(() => {});
        invoke('sl_object_scan', { enable: true }).catch(() => {});
        if (changed) scheduleRender();
      });
      for (const name of ['buddies-updated', 'parcel-updated']) t.on(name, () => scheduleRender());
    }
    const s = glob('QuorState');
    if (s && typeof s.on === 'function') {
      s.on('reset', () => { chatStale(); drawChat(true); });
      s.on('reset', sessionReset);
      s.on('chat', (msg) => { forceChatDraw(); chatPings(msg); });
      s.on('chat-updated', () => { chatStale(); forceChatDraw(); });
      s.on('event', drawOffers);
      s.on('reset', drawOffers);
      s.on('event', drawPrompts);
      s.on('reset', drawPrompts);
      s.on('change', onStoreChange);
      s.on('im', (payload) => {
        const msg = isObj(payload) ? payload.message : null;
        if (!isObj(msg)) return;
        if (msg.outgoing) playUiSound('sent', 40);
        else if (msg.text && m.prefs.imSounds !== false && !isBlockedMessage(msg)) playUiSound('receive', 90);
        scheduleRender();
      });
      s.on('im-session-new', () => {
        const a = document.activeElement;
        const typing = a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA');
        if (m.prefs.autoOpenIm !== false && !typing) {
          if (HOME_GROUP.includes(m.workspace) && !m.worldMode) activateWorkspace('im');
          else showSocialTab('im');
        }
        scheduleRender();
      });
      s.on('im-sessions-updated', () => scheduleRender());
      s.on('radar-update', () => scheduleRender());
    }
    wirePeopleEvents(t, s);
  }

  function wireControls() {
    const panel = $('gaming-panel');
    panel.addEventListener('click', (ev) => {
      const tab = ev.target.closest && ev.target.closest('[data-gaming-tab]');
      if (tab) { setMoreMenu(false); activateWorkspace(tab.getAttribute('data-gaming-tab')); return; }
      const item = ev.target.closest && ev.target.closest('[data-account-action]');
      if (item) { setMoreMenu(false); accountAction(item.getAttribute('data-account-action')); }
    });
    const more = $('zoph-primary-more');
    if (more) {
      more.addEventListener('click', (ev) => {
        ev.preventDefault();
        ev.stopPropagation();
        setAccountMenu(false);
        setMoreMenu(!m.moreMenuOpen);
      });
    }
    const acct = $('gaming-account');
    if (acct) {
      acct.addEventListener('click', (ev) => {
        ev.stopPropagation();
        setMoreMenu(false);
        setAccountMenu(!m.accountMenuOpen);
      });
    }
    const bal = $('gaming-top-balance');
    if (bal) bal.addEventListener('click', () => { invoke('sl_request_balance').catch(() => {}); });
    for (const [id, fn] of [['zoph-legal-close', closeLegal], ['zoph-legal-done', closeLegal]]) {
      const b = $(id);
      if (b) b.addEventListener('click', (ev) => { ev.preventDefault(); fn(); });
    }
    const legal = $('zoph-legal-dialog');
    if (legal) legal.addEventListener('click', (ev) => { if (ev.target === legal) closeLegal(); });
    const tos = $('zoph-legal-tos');
    if (tos) tos.addEventListener('click', () => openExternal(EXTERNAL_PAGES.tos));
    const tpv = $('zoph-legal-tpv');
    if (tpv) tpv.addEventListener('click', () => openExternal(EXTERNAL_PAGES.tpv));

    window.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Escape') return;
      const personMenu = $('gaming-person-menu');
      const popoverOpen = Array.from(document.querySelectorAll('.gaming-popover')).some((e) => !e.hidden);
      const any = m.prefsOpen || m.accountMenuOpen || m.moreMenuOpen || legalOpen() || (personMenu && !personMenu.hidden) || popoverOpen;
      if (!any) return;
      ev.preventDefault();
      ev.stopPropagation();
      if (personMenu) personMenu.hidden = true;
      if (m.moreMenuOpen && more) more.focus();
      setMoreMenu(false);
      setAccountMenu(false);
      for (const e of document.querySelectorAll('.gaming-context-menu, .gaming-popover')) if (e !== m.dialog) e.hidden = true;
      closeLegal();
      if (m.prefsOpen) cancelPreferences();
    }, true);
    document.addEventListener('click', (ev) => {
      const menu = $('gaming-account-menu');
      if (m.accountMenuOpen && menu && !menu.contains(ev.target) && !(acct && acct.contains(ev.target))) setAccountMenu(false);
      const moreMenu = $('zoph-more-menu');
      if (m.moreMenuOpen && moreMenu && !moreMenu.contains(ev.target) && !(more && more.contains(ev.target))) setMoreMenu(false);
    });
    window.addEventListener('resize', positionAccountMenu);
    window.addEventListener('scroll', positionAccountMenu, true);
    window.addEventListener('zoph-client:update-available', () => playUiSound('update', 1500));
    try {
      if (typeof matchMedia === 'function') {
        const mq = matchMedia('(prefers-color-scheme: light)');
        const onScheme = () => { if (m.prefs.theme === 'system') applyAppearance(m.prefs, false); };
        if (typeof mq.addEventListener === 'function') mq.addEventListener('change', onScheme);
      }
    } catch (_) { /* ignored */ }
    document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') scheduleRender(); });
  }

  // The app bar wraps onto more rows in narrow windows; world mode and the phone layout place
  // themselves under its real height, kept in a root property.
  function trackAppBarHeight() {
    const bar = $('gaming-appbar');
    if (!bar || typeof bar.getBoundingClientRect !== 'function') return;
    const write = () => {
      const h = Math.ceil(bar.getBoundingClientRect().height);
      if (h > 0) document.documentElement.style.setProperty('--zoph-appbar-h', `${h}px`);
    };
    if (typeof ResizeObserver === 'function') new ResizeObserver(write).observe(bar);
    window.addEventListener('resize', write);
    write();
  }

  // ---- start-up ------------------------------------------------------------------------

  function init() {
    if (m.started || typeof document === 'undefined' || !$('gaming-panel')) return;
    m.started = true;
    m.scope = initialScope();
    loadAccount(true);
    preloadSounds();
    wireLoginExtras();
    adoptNativePanels();
    buildNearbyPane();
    buildHomeDashboard();
    buildPeopleWidgets();
    buildMovementCard();
    buildObjectsPane();
    buildInventoryPane();
    buildWorldTools();
    adoptNativePanels();
    wirePreferences();
    wireControls();
    wireEvents();
    wireMovement();
    wireInventoryEvents();
    trackAppBarHeight();
    invoke('sl_request_mute_list').catch(() => {});
    activateWorkspace('nearby');
    applySideCards();
    render();
    m.timers.push(setInterval(renderAppBar, 30000));
  }

  return {
    init,
    render,
    activateWorkspace,
    scheduleRender,
    setWorldMode,
    playUiSound,
    openPreferences,
    openExternal,
    appendLinkedText: (parent, text) => { appendChatText(parent, String(text == null ? '' : text)); },
    exportThemeCode,
    parseThemeCode,
    preferencesFileText,
    parsePreferencesFile,
    maturityWord,
    trackRegion,
    refreshTracker,
    getPreferences: () => Object.assign({}, m.prefs),
    storedPreferences,
    getScope: () => m.scope,
    loginStart,
    DEFAULTS,
  };
})();

if (typeof window !== 'undefined') window.QuorGaming = QuorGaming;
