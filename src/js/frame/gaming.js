/*
 * QuorGaming: the visible shell over the classic main screen: the app bar
 * with its account menu, the workspaces and the home dashboard frame, world
 * mode, the user-interface sounds, the login-screen extras, and the shell's
 * preferences with themes and account-scoped storage. This file is its frame
 * (constants, state, shared helpers, workspaces, rendering and start-up); each
 * concern is a section file in the folder of its capability, loaded just before this one.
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
    renderWhenShown: false,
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
  const glob = (name) => QuorUtils.module(name);
  const utils = () => glob('QuorUtils');

  function toast(message, kind, options) {
    const u = utils();
    try { if (u && typeof u.showToast === 'function') u.showToast(message, kind || 'info', undefined, options); } catch (_) { /* ignored */ }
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

  const call = (moduleName, fn, ...args) => QuorUtils.callModule(moduleName, fn, ...args);
  // The grid's name in a sentence: "Second Life" on its own grids, "the grid" on any other.
  const gridWords = () => call('QuorSlurl', 'gridWords') || 'the grid';

  function nextFrame(fn) {
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => fn());
    else setTimeout(fn, 16);
  }

  function setImportant(el, prop, value) {
    if (el && el.style) el.style.setProperty(prop, value, 'important');
  }

  // ---- helpers shared by the sections ---------------------------------------

  const clampNum = (v, lo, hi, dflt) => {
    const n = Number(v);
    if (v === null || v === undefined || v === '' || !Number.isFinite(n)) return dflt;
    return Math.min(hi, Math.max(lo, n));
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

  function copyText(textValue) {
    try {
      if (typeof navigator !== 'undefined' && navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
        return Promise.resolve(navigator.clipboard.writeText(textValue));
      }
    } catch (e) { return Promise.reject(e); }
    return Promise.reject(new Error('no clipboard'));
  }

  // Opens a web address outside the page: after the resident's consent when Preferences ask for it.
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

  const lcId = (v) => String(v == null ? '' : v).trim().toLowerCase();
  const finite = (v) => typeof v === 'number' && Number.isFinite(v);
  const errorText = (e, fallback) => (e && e.message) || (typeof e === 'string' && e) || fallback || 'Something went wrong.';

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
      // The world opens at its top, the map in sight, however far down it was left.
      if (p && p.scrollTop) p.scrollTop = 0;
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
    // The people dialog belongs to the workspace it was opened from.
    if (ws !== m.workspace) closePeopleDialog();
    // Another page starts at its top; within Home (chat, friends, IMs) the page stays where the
    // resident is, beside the tab just chosen.
    const samePage = HOME_GROUP.includes(ws) && HOME_GROUP.includes(m.workspace);
    m.workspace = ws;
    const shell = $('gaming-panel');
    if (shell && shell.scrollTop && !samePage) shell.scrollTop = 0;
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

  // The shell behind the login screen is drawn once it is shown (see shell-events.js), not at
  // every change of the store while a login runs.
  function shellOutOfSight() {
    const main = $('screen-main');
    return !!main && main.hidden;
  }

  function scheduleRender() {
    if (!m.started) return;
    if (m.prefs.reduceWhenHidden !== false && typeof document !== 'undefined' && document.visibilityState === 'hidden') return;
    if (shellOutOfSight()) { m.renderWhenShown = true; return; }
    if (m.renderPending) return;
    m.renderPending = true;
    nextFrame(() => { if (m.renderPending) render(); });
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
    wireNearbyEvents();
    wirePeopleEvents();
    wireVoiceButtons();
    wireMovement();
    wireInventoryEvents();
    trackAppBarHeight();
    invoke('sl_request_mute_list').catch(() => {});
    activateWorkspace('nearby');
    applySideCards();
    render();
    m.timers.push(setInterval(renderAppBar, 30000));
  }

  // ---- the sections ------------------------------------------------------------------

  // Each section file (in its capability's folder, loaded just before this one) registers a function on
  // QuorGamingParts that takes what the frame and the other sections share and answers what
  // it shares itself; names from other sections are bound once every section is loaded.
  const SECTIONS = [
    'prefs', 'prefs-dialog', 'login-extras', 'shell-sounds', 'appbar', 'nearby', 'people', 'home-radar',
    'resident-menu', 'voice-buttons', 'movement', 'objects-workspace', 'inventory-workspace', 'world-tools',
    'region-tracker', 'map-controls', 'shell-events',
  ];
  const shared = {
    HOME_GROUP, EXTERNAL_PAGES, K, SCOPED_LOOSE, DEFAULT_AUTO_REPLY, DEFAULTS, APPEARANCE_FIELDS, THEMES,
    THEME_NAMES, LIGHT_THEMES, ACCENTS, SYSTEM_STACK, FONTS, FONT_OPTIONS, CHOICES, SOUNDS, THEME_CODE_PREFIX,
    PREFS_SCHEMA, MAX_PROFILES, m, $, isObj, glob, utils, toast, invoke, storeState, connectedNow, call, gridWords,
    nextFrame, setImportant, lsGet, lsSet, lsJson, scoped, sGet, sSet, sJson, clampNum, el, copyText, openExternal, lcId,
    finite, errorText, showSocialTab, switchNav, setWorldMode, activateWorkspace, applySideCards, render,
    scheduleRender,
  };
  const links = [];
  shared.link = (fn) => { links.push(fn); };
  const registered = typeof QuorGamingParts !== 'undefined' ? QuorGamingParts : {};
  for (const name of SECTIONS) {
    if (typeof registered[name] !== 'function') throw new Error(`QuorGaming: the section ${name} is not loaded`);
    Object.assign(shared, registered[name](shared));
  }
  for (const fn of links) fn();
  const {
    loadAccount, exportThemeCode, parseThemeCode, preferencesFileText, parsePreferencesFile, openPreferences,
    closePreferencesDialog, wirePreferences, loginStart, wireLoginExtras, legalOpen,
    preloadSounds, playUiSound, maturityWord, renderAppBar, renderAccount, appendChatText, drawChat,
    buildNearbyPane, buildPeopleWidgets, drawPeopleWidgets, buildMovementCard, renderMovement, wireMovement,
    buildObjectsPane, objectsActivated, inv, buildInventoryPane, showEditor, inventoryActivated,
    wireInventoryEvents, trackRegion, refreshTracker, renderWorld, buildWorldTools, wireEvents, wireControls,
    trackAppBarHeight, closePeopleDialog, wireNearbyEvents, wirePeopleEvents, wireVoiceButtons,
  } = shared;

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
QuorUtils.provide('QuorGaming', QuorGaming);
