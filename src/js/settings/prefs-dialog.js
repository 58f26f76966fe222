/*
 * QuorGaming, the preferences dialog: its categories and rows, search, devices, the working
 * copy with apply and cancel, and the actions of its buttons.
 */
var QuorGamingParts = QuorGamingParts || {};
QuorGamingParts['prefs-dialog'] = (shared) => {
  'use strict';

  const {
    DEFAULTS, APPEARANCE_FIELDS, THEMES, ACCENTS, FONT_OPTIONS, m, $, isObj, glob, utils, toast, storeState,
    call, nextFrame, setImportant, clampNum, el, copyText, setWorldMode, activateWorkspace, applySideCards,
    render, scheduleRender,
  } = shared;
  // From the other sections, bound once every section is loaded.
  let mergePrefs, applyAppearance, applyPrefs, saveLoose, saveVoice, savePrefs, exportThemeCode, parseThemeCode,
    preferencesFileText, parsePreferencesFile;
  shared.link(() => ({
    mergePrefs, applyAppearance, applyPrefs, saveLoose, saveVoice, savePrefs, exportThemeCode, parseThemeCode,
    preferencesFileText, parsePreferencesFile,
  } = shared));

  // ---- the preferences dialog -------------------------------------------------

  const CATEGORIES = [['general', 'General'], ['appearance', 'Appearance'], ['chat', 'Nearby Chat'],
    ['im', 'Instant Messages & Groups'], ['voice', 'Voice & Audio'], ['notifications', 'Notifications'],
    ['privacy', 'Privacy & Security'], ['movement', 'Movement & Teleportation'],
    ['world', 'World & Region Tracker'], ['people', 'Friends & People'],
    ['performance', 'Performance & Network'], ['advanced', 'Advanced & Developer']];

  const opts = (list) => list.map((v) => (Array.isArray(v) ? v : [v, v[0].toUpperCase() + v.slice(1)]));
  // Rows shown in two panels (one preference, one control each time the panel is built).
  const IM_SOUNDS = ['check', 'imSounds', 'IM notification sounds'];
  const HIDE_PREVIEWS = ['check', 'hideNotificationPreviews', 'Hide notification previews'];
  const HISTORY_LINES = ['select', 'chatHistoryLimit', 'Chat history lines', [500, 1000, 2000, 5000, 10000].map((n) => [String(n), String(n)])];
  // Rows per panel: [kind, field or id, label, extra].
  const PANELS = {
    general: [
      ['check', 'rememberLoginName', 'Remember login name'],
      ['select', 'startLocation', 'Start location', [['last', 'Last Location'], ['home', 'Home'], ['region', 'Custom Location']]],
      ['check', 'confirmLogout', 'Confirm before logging out'],
      ['check', 'autoReconnect', 'Reconnect automatically after a lost connection'],
      ['select', 'maturity', 'Ratings shown in search', [['general', 'General only'], ['moderate', 'General and Moderate'], ['adult', 'General, Moderate and Adult']]],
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
      HISTORY_LINES,
      ['setting', 'chatLogsLocal', 'Save nearby chat transcripts'],
    ],
    im: [
      IM_SOUNDS,
      HIDE_PREVIEWS,
      ['check', 'autoOpenIm', 'Open new IM sessions automatically'],
      ['check', 'receiveGroupIm', 'Receive group chat'],
      ['check', 'receiveConferences', 'Receive conference chat'],
      ['check', 'friendConferences', 'Always receive conferences started by friends'],
      ['setting', 'chatLogsAvatars', 'Save IM transcripts (people)'],
      ['setting', 'chatLogsGroups', 'Save group and conference transcripts'],
    ],
    voice: [
      ['device', 'gaming-pref-input-device', 'Microphone'],
      ['device', 'gaming-pref-output-device', 'Output device'],
      ['actions', [['gaming-pref-refresh-devices', 'Refresh audio devices']]],
      ['slider', 'gaming-pref-voice-volume', 'Master voice volume'],
      ['slider', 'gaming-pref-stream-volume', 'Media / stream volume'],
      ['slider', 'gaming-pref-ui-volume', 'UI sound volume'],
    ],
    notifications: [
      IM_SOUNDS,
      ['check', 'quietMode', 'Quiet mode (no interface sounds)'],
      ['check', 'backgroundSounds', 'Play sounds while the window is hidden'],
    ],
    privacy: [
      HIDE_PREVIEWS,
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
      HISTORY_LINES,
    ],
    advanced: [
      ['check', 'technicalIds', 'Show technical ids'],
      ['setting', 'debugLogDiagnostics', 'Verbose diagnostic logging'],
      ['actions', [['zoph-pref-reset-layout', 'Reset interface layout'], ['zoph-pref-export', 'Export Preferences'], ['zoph-pref-import', 'Import Preferences']]],
      ['file'],
    ],
  };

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
      case 'range':
        return settingRow(label, el('input', { type: kind, min: extra[0], max: extra[1], step: extra[2], 'data-zoph-pref': a }));
      case 'device':
        return settingRow(label, el('select', { id: a }));
      case 'slider':
        return settingRow(label, el('input', { type: 'range', id: a, min: 0, max: 100, step: 1 }));
      case 'setting': {
        // A switch of the settings module, shown here too: it acts at once, as in Settings.
        const st = glob('QuorSettings');
        const box = el('input', { type: 'checkbox', id: `zoph-pref-setting-${a}` });
        box.checked = !!(st && st.get(a));
        box.addEventListener('change', () => { if (st) st.set(a, box.checked); });
        if (st && typeof st.onChange === 'function') st.onChange((key, value) => { if (key === a) box.checked = !!value; });
        return settingRow(label, box);
      }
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
      className: 'zoph-pref-panel', 'data-pref-panel': key, role: 'group', 'aria-label': label, hidden: true,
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
        QuorUtils.confirm({
          title: 'Restore defaults?', message: 'Restore all ZOPH Preferences to defaults?', confirmLabel: 'Restore Defaults', danger: true,
        }).then((ok) => {
          if (!ok) return;
          m.working = Object.assign({}, DEFAULTS);
          fillControls();
          applyAppearance(m.working, true);
        });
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

  // ---- the interface scale from the keyboard ----
  // In the desktop window Ctrl+plus, Ctrl+minus and Ctrl+0 zoom the interface as a browser
  // zooms its page, through the interface-scale preference, in steps of 10 within its range.
  // In the browser host the browser's own zoom keeps those keys.
  const SCALE_STEP = 10;

  function setInterfaceScale(value) {
    const v = clampNum(Math.round(Number(value) / 5) * 5, 75, 175, 100);
    if (v === clampNum(m.prefs.interfaceScale, 75, 175, 100)) return v;
    const next = Object.assign({}, m.prefs, { interfaceScale: v });
    savePrefs(next);
    m.prefs = mergePrefs(next);
    if (m.working) m.working.interfaceScale = v;
    for (const c of prefControls()) if (c.getAttribute('data-zoph-pref') === 'interfaceScale') c.value = String(v);
    applyPrefs();
    toast(`Interface scale ${v}%`, 'info', { key: 'interface-scale' });
    return v;
  }

  function onScaleKey(ev) {
    if (!ev.ctrlKey || ev.altKey || ev.metaKey || ev.isComposing) return;
    const current = clampNum(m.prefs.interfaceScale, 75, 175, 100);
    let next = null;
    if (ev.key === '+' || ev.key === '=' || ev.code === 'NumpadAdd') next = current + SCALE_STEP;
    else if (ev.key === '-' || ev.key === '_' || ev.code === 'NumpadSubtract') next = current - SCALE_STEP;
    else if (ev.key === '0' || ev.code === 'Numpad0') next = 100;
    if (next === null) return;
    ev.preventDefault();
    setInterfaceScale(next);
  }

  function wireScaleKeys() {
    if (typeof location === 'undefined' || location.protocol !== 'zoph:') return;
    document.addEventListener('keydown', onScaleKey, true);
  }

  function wirePreferences() {
    wireScaleKeys();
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

  return { openPreferences, closePreferencesDialog, cancelPreferences, wirePreferences };
};
