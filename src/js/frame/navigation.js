// The classic tab list, the top bar with its session and location menus, the unread badges,
// the count of avatars newly in radar range and the network meter.
const QuorNavigation = (() => {
  'use strict';

  const TABS = ['chat', 'im', 'interact', 'events', 'buddies', 'search', 'radar', 'map', 'land',
    'destinations', 'scripts', 'notecards', 'news', 'settings'];
  const CLOCK_MS = 60000;

  const seenRadar = new Set();
  let clockTimer = null;
  let netTip = '';
  let pointerOnMeter = false;
  let started = false;

  const $ = (id) => document.getElementById(id);
  const S = () => QuorState.get();
  const online = () => QuorState.gridOnline();

  function copyText(text, toast) {
    const done = () => { if (toast) QuorUtils.showToast(toast, 'success'); };
    const fallback = () => {
      try {
        const ta = document.createElement('textarea');
        ta.value = text;
        document.body.appendChild(ta);
        ta.select();
        const ok = document.execCommand && document.execCommand('copy');
        ta.remove();
        if (ok) done();
      } catch (_) { /* silent */ }
    };
    const clip = globalThis.navigator && navigator.clipboard;
    if (clip && typeof clip.writeText === 'function') clip.writeText(String(text)).then(done, fallback);
    else fallback();
  }

  // ---- tabs ----

  function activate(tab) {
    const call = (fn) => { try { fn(); } catch (_) { /* a view's failure stays its own */ } };
    switch (tab) {
      case 'chat': call(() => QuorChat.renderAll && QuorChat.renderAll()); break;
      case 'im': call(() => QuorIm.activate && QuorIm.activate()); break;
      case 'events': call(() => QuorEvents.activate && QuorEvents.activate()); break;
      case 'buddies': call(() => QuorBuddies.render && QuorBuddies.render()); break;
      case 'search': call(() => QuorSearch.activate && QuorSearch.activate()); break;
      case 'radar': call(() => QuorRadar.render && QuorRadar.render()); break;
      case 'map':
        call(() => {
          if (QuorMap.activate) QuorMap.activate();
          else if (QuorMap.renderTiles) requestAnimationFrame(() => QuorMap.renderTiles());
        });
        break;
      case 'land': call(() => QuorLand.activate && QuorLand.activate()); break;
      case 'destinations': call(() => QuorDestinations.loadFeed && QuorDestinations.loadFeed(null, false)); break;
      case 'scripts': call(() => QuorScripts.activate && QuorScripts.activate()); break;
      case 'notecards': call(() => QuorNotecards.activate && QuorNotecards.activate()); break;
      case 'interact': call(() => QuorInteract.activate && QuorInteract.activate()); break;
      case 'news': call(() => QuorNews.activate && QuorNews.activate()); break;
      case 'settings': call(() => QuorSettingsUI.activate && QuorSettingsUI.activate()); break;
      default: break;
    }
  }

  function switchTab(tab) {
    if (!TABS.includes(tab)) return;
    const changes = { activeTab: tab };
    if (tab === 'chat') changes.unreadChat = 0;
    if (tab === 'events') changes.unreadEvents = 0;
    if (tab === 'radar') changes.unreadRadar = 0;
    if (tab === 'land') changes.landUpdated = false;
    QuorState.patch(changes);
    for (const el of document.querySelectorAll('.bottom-nav__item')) {
      const on = el.getAttribute('data-tab') === tab;
      el.classList.toggle('bottom-nav__item--active', on);
      el.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    for (const el of document.querySelectorAll('.panel')) {
      const on = el.getAttribute('data-panel') === tab;
      el.classList.toggle('panel--active', on);
      el.hidden = !on;
    }
    if (tab === 'radar') {
      for (const a of S().radar || []) if (a && a.id && inRange(a)) seenRadar.add(a.id);
    }
    activate(tab);
    updateBadges();
    QuorState.emit('tab', tab);
  }

  function isTabActive(tab) { return S().activeTab === tab; }

  // Whether a view is on screen, in its tab, a workspace or a dialog alike (QuorUtils.isShown).
  const isShown = (view) => QuorUtils.isShown(view);

  // ---- badges ----

  function countText(n) { return n > 99 ? '99+' : String(n); }

  // Written only when it changes: a burst of chat calls this for every line, and each write
  // would make the next frame lay out and paint the bar again.
  function setCount(id, n) {
    const el = $(id);
    if (!el) return;
    const text = n > 0 ? countText(n) : '';
    if (el.textContent !== text) el.textContent = text;
    if (el.hidden !== !(n > 0)) el.hidden = !(n > 0);
  }

  function updateBadges() {
    const s = S();
    setCount('badge-chat', s.activeTab === 'chat' ? 0 : s.unreadChat);
    setCount('badge-im', s.activeTab === 'im' ? 0 : s.unreadIm);
    setCount('badge-events', s.activeTab === 'events' ? 0 : s.unreadEvents);
    const radar = $('badge-radar');
    if (radar) radar.hidden = !(s.unreadRadar > 0 && s.activeTab !== 'radar');
    const land = $('badge-land');
    if (land) land.hidden = !(s.landUpdated && s.activeTab !== 'land');
  }

  // ---- radar newcomers ----

  function inRange(a) {
    const r = Number(S().radarRange) || 96;
    return Number(a.range) <= r;
  }

  function noteRadarUpdate(list) {
    const items = Array.isArray(list) ? list.filter((a) => a && a.id) : [];
    const ids = new Set(items.map((a) => a.id));
    for (const id of Array.from(seenRadar)) if (!ids.has(id)) seenRadar.delete(id);
    const near = items.filter(inRange);
    if (S().activeTab === 'radar') {
      seenRadar.clear();
      for (const a of near) seenRadar.add(a.id);
      if (S().unreadRadar !== 0) QuorState.patch({ unreadRadar: 0 });
      return;
    }
    if (seenRadar.size === 0 && items.length > 0) {
      for (const a of near) seenRadar.add(a.id);
      return;
    }
    let added = 0;
    for (const a of near) {
      if (!seenRadar.has(a.id)) {
        seenRadar.add(a.id);
        added += 1;
      }
    }
    if (added > 0) QuorState.patch({ unreadRadar: (S().unreadRadar || 0) + added });
  }

  function resetRadarTracking() {
    seenRadar.clear();
    if (S().unreadRadar !== 0) QuorState.patch({ unreadRadar: 0 });
  }

  // ---- top bar ----

  function isPlaceholderParcel(p) {
    const name = String((p && (p.name || p.parcelName)) || '').trim();
    return !name || name === 'Current parcel' || name === 'Parcel';
  }

  function locationLine() {
    const s = S();
    if (!s.connected || s.sessionLost) return '';
    const pos = s.position;
    const c = pos && typeof pos === 'object'
      ? ` (${Math.round(Number(pos.x) || 0)}, ${Math.round(Number(pos.y) || 0)}, ${Math.round(Number(pos.z) || 0)})`
      : '';
    const p = s.parcel;
    if (!p || isPlaceholderParcel(p)) return c ? `Land${c}` : '';
    return `${String(p.name || p.parcelName).trim()}${c}`;
  }

  function regionText() {
    const s = S();
    if (s.sessionLost) return 'Disconnected';
    return (s.region && s.region.name) || 'Offline';
  }

  function setText(id, text) {
    const el = $(id);
    if (el) el.textContent = text;
  }

  function drawTopBar() {
    const s = S();
    const on = online();
    const dot = $('status-dot');
    if (dot) {
      let cls = 'status-dot--offline';
      if (s.sessionLost) cls = 'status-dot--lost';
      else if (s.connecting) cls = 'status-dot--connecting';
      else if (s.connected) cls = 'status-dot--online';
      dot.className = `status-dot ${cls}`;
      let title = 'Offline';
      if (s.sessionLost) title = 'Disconnected from simulator';
      else if (s.connected) title = 'Connected';
      else if (s.connecting) title = 'Connecting';
      dot.title = title;
    }
    const name = $('agent-name');
    const identity = document.querySelector('.top-bar__identity');
    if (name) {
      const agent = s.agent;
      name.textContent = (agent && (agent.displayName || agent.name)) || 'Agent';
      const interactive = on && !!(agent && agent.id);
      name.classList.toggle('top-bar__name--interactive', interactive);
      if (identity) identity.classList.toggle('top-bar__identity--interactive', interactive);
      name.title = interactive ? 'View your profile' : '';
      name.disabled = !interactive;
    }
    drawGroupLine();
    setText('region-name', regionText());
    setText('location-menu-region', regionText());
    const line = locationLine();
    const parcelLine = $('parcel-line');
    if (parcelLine) {
      parcelLine.textContent = line || '\u2014';
      parcelLine.title = line || 'Parcel';
    }
    setText('location-menu-parcel', line || '-');
    const stats = $('top-bar-stats');
    if (stats) stats.hidden = !on;
    const balanceText = QuorUtils.formatZavoraBalance(s.zavoraBalance);
    for (const id of ['balance-badge', 'quor-menu-balance']) {
      const el = $(id);
      if (!el) continue;
      el.textContent = balanceText;
      el.disabled = !on;
      if (!on) el.title = 'L$ balance';
      else el.title = s.canBuyCurrency
        ? 'L$ balance - click to buy L$ or refresh'
        : 'L$ balance - click to refresh';
    }
    setText('fps-badge', s.connected ? `${s.fps} FPS` : '-- FPS');
    setText('quor-menu-fps', s.connected ? `${s.fps} FPS` : '--');
    drawClock();
  }

  function drawGroupLine() {
    const title = $('agent-group-title');
    const gname = $('agent-group-name');
    if (gname) {
      gname.hidden = true;
      gname.textContent = '';
    }
    if (!title) return;
    let info = null;
    if (online()) {
      try { info = QuorProfiles.getActiveGroupInfo(); } catch (_) { info = null; }
    }
    const id = info && (info.id || info.groupId);
    let zero = !id;
    if (id) {
      try { zero = QuorProfiles.isZero(id); } catch (_) { zero = false; }
    }
    if (!info || zero) {
      title.textContent = 'No active group title';
      title.classList.add('top-bar__group-title--empty');
    } else {
      title.textContent = String(info.title || '').trim() || 'Member';
      title.classList.remove('top-bar__group-title--empty');
    }
  }

  function drawClock() {
    const s = S();
    const text = !s.connected || s.sessionLost ? '--:-- SLT' : QuorUtils.formatSltTime(Date.now());
    setText('slt-clock', text);
    setText('quor-menu-slt', text);
  }

  function startClock() {
    if (clockTimer !== null) return;
    clockTimer = setInterval(drawClock, CLOCK_MS);
  }

  function stopClock() {
    if (clockTimer !== null) clearInterval(clockTimer);
    clockTimer = null;
  }

  // ---- menus ----

  function setMenu(menuId, buttonId, open) {
    const menu = $(menuId);
    const btn = $(buttonId);
    if (!menu) return;
    menu.hidden = !open;
    if (btn) btn.setAttribute('aria-expanded', open ? 'true' : 'false');
  }

  function menuOpen(id) {
    const m = $(id);
    return !!m && !m.hidden;
  }

  function toggleSessionMenu() {
    const open = !menuOpen('quor-menu');
    if (open) {
      setMenu('location-menu', 'btn-location-menu', false);
      drawTopBar();
    }
    setMenu('quor-menu', 'btn-quor-menu', open);
  }

  function toggleLocationMenu() {
    const open = !menuOpen('location-menu');
    if (open) {
      setMenu('quor-menu', 'btn-quor-menu', false);
      drawTopBar();
    }
    setMenu('location-menu', 'btn-location-menu', open);
  }

  function closeMenus() {
    setMenu('quor-menu', 'btn-quor-menu', false);
    setMenu('location-menu', 'btn-location-menu', false);
  }

  function placeMenu(menu, x, y) {
    QuorUtils.placePopup(menu, { x, y });
  }

  function fillMenu(menu, entries) {
    menu.replaceChildren();
    for (const e of entries) {
      const item = document.createElement('button');
      item.type = 'button';
      item.className = 'context-menu__item';
      item.textContent = e.label;
      item.disabled = !!e.disabled;
      item.addEventListener('click', () => {
        menu.hidden = true;
        if (!e.disabled) e.action();
      });
      menu.appendChild(item);
    }
  }

  function onLocationContext(ev) {
    ev.preventDefault();
    ev.stopPropagation();
    const menu = $('context-menu');
    if (!menu) return;
    const s = S();
    const region = (s.region && s.region.name) || '';
    const p = s.parcel;
    const parcel = p && !isPlaceholderParcel(p) ? String(p.name || p.parcelName).trim() : '';
    fillMenu(menu, [
      {
        label: 'Copy SLURL',
        disabled: !online(),
        action: () => QuorBridge.invoke('sl_current_slurl').then((a) => copyText(a.slurl, 'SLURL copied'), (err) => {
          QuorUtils.showToast(QuorUtils.errText(err) || 'No location yet.', 'warning');
        }),
      },
      { label: 'Copy region name', disabled: !region, action: () => copyText(region, 'Region name copied') },
      { label: 'Copy parcel name', disabled: !parcel, action: () => copyText(parcel, 'Parcel name copied') },
    ]);
    placeMenu(menu, ev.clientX, ev.clientY);
  }

  function openBelow(el) {
    setTimeout(() => {
      const r = QuorUtils.viewportRect(el);
      el.dispatchEvent(new MouseEvent('contextmenu', {
        bubbles: true, cancelable: true, clientX: r.left, clientY: r.bottom + 4, button: 2,
      }));
    }, 0);
  }

  // ---- network meter ----

  function onNetRate(p) {
    const meter = $('net-meter');
    if (!meter || !p) return;
    meter.hidden = !online();
    const level = Math.max(0, Math.min(1, Number(p.level) || 0));
    const flowing = (Number(p.inBps) || 0) + (Number(p.outBps) || 0) > 0;
    const bar = $('net-meter-bar');
    if (bar) {
      bar.style.height = `${flowing ? Math.max(Math.round(level * 100), 12) : 4}%`;
      bar.style.backgroundColor = `hsl(${Math.round(120 - level * 120)}, 85%, 52%)`;
    }
    const label = p.label === undefined ? '' : String(p.label);
    const totals = p.totalsLabel === undefined ? '' : String(p.totalsLabel);
    netTip = `Network: ${label}${totals ? `\n${totals}` : ''}`;
    if (!pointerOnMeter) meter.title = netTip;
    setText('quor-menu-net', label);
    if (totals) setText('quor-menu-net-total', totals.replace(/^Since launch:\s*/, ''));
  }

  // ---- wiring ----

  function onChange(changes) {
    drawTopBar();
    updateBadges();
    if (changes && changes.connected === true) startClock();
    if (changes && (changes.connected === false || changes.sessionLost === true)) stopClock();
  }

  function on(id, type, fn) {
    const el = $(id);
    if (el) el.addEventListener(type, fn);
    return el;
  }

  function registerMenus() {
    QuorContextMenu.register('.top-bar__identity', () => {
      const s = S();
      const agent = s.agent;
      const name = agent ? (agent.displayName || agent.name || '') : '';
      return [
        { label: 'View profile', disabled: !(agent && agent.id && online()), action: () => QuorProfile.openAvatar(agent.id, { agent }) },
        { label: 'Copy name', disabled: !agent, action: () => copyText(name, 'Name copied') },
        { label: 'Copy UUID', disabled: !(agent && agent.id), action: () => copyText(agent.id, 'UUID copied') },
      ];
    });
    QuorContextMenu.register('#balance-badge, #quor-menu-balance', () => {
      const s = S();
      const entries = [];
      if (s.canBuyCurrency) {
        entries.push({
          label: 'Buy L$...',
          disabled: !online(),
          action: () => { if (typeof QuorCurrency !== 'undefined') QuorCurrency.open(); },
        });
      }
      entries.push({
        label: 'Refresh balance',
        disabled: !online(),
        action: () => { QuorBridge.invoke('sl_request_balance').catch(() => {}); },
      });
      entries.push({
        label: 'Copy balance',
        disabled: typeof s.zavoraBalance !== 'number',
        action: () => copyText(String(s.zavoraBalance), 'Balance copied'),
      });
      return entries;
    });
    QuorContextMenu.register('#slt-clock, #quor-menu-slt', (el) => {
      const text = (el.textContent || '').trim();
      return [{ label: 'Copy time', disabled: !text || text.startsWith('--'), action: () => copyText(text, 'Time copied') }];
    });
  }

  function init() {
    if (started) return;
    started = true;
    const logoutBtn = $('btn-logout');
    if (!logoutBtn) throw new Error('btn-logout is missing');
    logoutBtn.addEventListener('click', () => { QuorUtils.callModule('QuorApp', 'logout'); });
    for (const btn of document.querySelectorAll('.bottom-nav__item')) {
      btn.addEventListener('click', () => switchTab(btn.getAttribute('data-tab')));
    }
    on('btn-theme', 'click', () => QuorSettings.toggleTheme());
    on('btn-quor-menu', 'click', (ev) => { ev.stopPropagation(); toggleSessionMenu(); });
    on('btn-location-menu', 'click', (ev) => { ev.stopPropagation(); toggleLocationMenu(); });
    on('quor-menu-logout', 'click', () => { closeMenus(); QuorUtils.callModule('QuorApp', 'logout'); });
    on('location-menu-land', 'click', () => { closeMenus(); switchTab('land'); });
    on('location-menu-map', 'click', () => { closeMenus(); switchTab('map'); });
    document.addEventListener('click', (ev) => {
      for (const [menuId, btnId] of [['quor-menu', 'btn-quor-menu'], ['location-menu', 'btn-location-menu']]) {
        const menu = $(menuId);
        const btn = $(btnId);
        if (menu && !menu.hidden && !menu.contains(ev.target) && !(btn && btn.contains(ev.target))) {
          setMenu(menuId, btnId, false);
        }
      }
    });
    document.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Escape') return;
      closeMenus();
      const shared = $('context-menu');
      if (shared) shared.hidden = true;
    });
    document.addEventListener('click', (ev) => {
      const shared = $('context-menu');
      if (shared && !shared.hidden && !shared.contains(ev.target)) shared.hidden = true;
    });
    const identity = document.querySelector('.top-bar__identity');
    if (identity) {
      identity.addEventListener('click', () => {
        const agent = S().agent;
        if (online() && agent && agent.id) QuorProfile.openAvatar(agent.id, { agent });
      });
    }
    const center = document.querySelector('.top-bar__center');
    if (center) center.addEventListener('contextmenu', onLocationContext);
    for (const id of ['balance-badge', 'quor-menu-balance']) {
      const el = $(id);
      if (el) el.addEventListener('click', () => openBelow(el));
    }
    const meter = $('net-meter');
    if (meter) {
      meter.addEventListener('pointerenter', () => { pointerOnMeter = true; });
      meter.addEventListener('pointerleave', () => { pointerOnMeter = false; meter.title = netTip; });
    }
    registerMenus();
    QuorState.on('change', onChange);
    QuorState.on('reset', () => { drawTopBar(); updateBadges(); stopClock(); resetRadarTracking(); });
    for (const name of ['chat', 'im', 'event']) QuorState.on(name, updateBadges);
    QuorState.on('radar-update', (list) => { noteRadarUpdate(list); updateBadges(); });
    QuorTransport.on('teleport-started', resetRadarTracking);
    QuorTransport.on('teleport-finish', resetRadarTracking);
    QuorTransport.on('net-rate', onNetRate);
    QuorTransport.on('disconnected', () => {
      const meter2 = $('net-meter');
      if (meter2) meter2.hidden = true;
      setText('quor-menu-net', '-');
    });
    try {
      if (typeof QuorProfiles.onChange === 'function') {
        QuorProfiles.onChange((change) => { if (change && change.kind === 'active-group') drawGroupLine(); });
      }
    } catch (_) { /* profiles optional */ }
    updateBadges();
  }

  return { init, switchTab, isTabActive, isShown, updateBadges, resetRadarTracking, noteRadarUpdate, TABS };
})();
QuorUtils.provide('QuorNavigation', QuorNavigation);
