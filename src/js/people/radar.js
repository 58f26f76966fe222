// The radar view: the other avatars of the region, nearest first, in the radar tab and in the
// side panel beside nearby chat, with an actions menu. It keeps no list of its own: it draws the
// store's `radar` array, which the application glue fills from "radar-update".
const QuorRadar = (() => {
  'use strict';

  const SIDE_QUERY = '(min-width: 900px)';
  const FILTER_DEBOUNCE_MS = 200;
  const KEYBOARD_ANCHOR_X = 12;
  const DAY_MS = 86400000;

  const m = { filter: '', tabPending: false, sidePending: false, started: false, mq: null, teleportCommand: false };

  const $ = (id) => document.getElementById(id);
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const glob = (name) => QuorUtils.module(name);
  const fn = (mod, name) => { const o = glob(mod); return o && typeof o[name] === 'function' ? o[name].bind(o) : null; };
  const store = () => { const s = glob('QuorState'); return (s && s.get()) || {}; };

  function toast(text, kind) { const t = fn('QuorUtils', 'showToast'); if (t) t(text, kind); }

  // ---- reading a record ----

  function rangeLimit() { const n = Number(store().radarRange); return Number.isFinite(n) ? n : 96; }
  function alertsOn() { return store().radarAlerts !== false; }
  function rangeOf(r) { const n = Number(r.range); return Number.isFinite(n) ? n : Infinity; }
  function inRange(r) { return rangeOf(r) <= rangeLimit(); }
  const lower = (v) => { const u = glob('QuorUtils'); return u ? u.lower(v) : ''; };
  function highlighted(r) { return alertsOn() && inRange(r) && lower(r.name).includes('visitor'); }

  function nameLines(r) {
    const cached = fn('QuorTransport', 'getCachedNameInfo');
    const info = cached ? cached(r.id) : null;
    let person = { name: r.name, displayName: r.displayName, userName: r.userName || r.legacyName };
    if (isObj(info) && (info.userName || info.label || info.displayName)) {
      person = { displayName: info.displayName, userName: info.userName || info.label, name: info.label || r.name };
    }
    const lines = fn('QuorUtils', 'agentNameLines');
    return lines ? lines(person) : { title: String(r.name || '') || '?', subtitle: '' };
  }

  function ageLabel(bornOn, now) {
    const t = bornOn instanceof Date ? bornOn.getTime() : Date.parse(bornOn);
    if (!Number.isFinite(t)) return '';
    const days = Math.max(0, Math.floor(((now == null ? Date.now() : now) - t) / DAY_MS));
    if (days < 60) return `${days}d`;
    if (days < 730) return `${Math.floor(days / 30)}mo`;
    return `${Math.floor(days / 365)}y`;
  }

  function ageOf(r) {
    const get = fn('QuorProfiles', 'getAvatarProfile');
    const profile = get ? get(r.id) : null;
    const label = isObj(profile) ? ageLabel(profile.bornOn) : '';
    if (label) return label;
    const queue = fn('QuorProfiles', 'queueAvatarThumb');
    if (queue) queue(r.id);
    return typeof r.age === 'string' && r.age && r.age !== '?' ? r.age : '';
  }

  function voiceInfo(id) { const f = fn('QuorVoice', 'participantInfo'); return f ? f(id) : null; }

  function voiceMark(id) {
    const info = voiceInfo(id);
    if (!isObj(info)) return null;
    const s = document.createElement('span');
    s.className = 'entity-item__voice';
    if (info.muted) s.classList.add('entity-item__voice--muted');
    else if (info.speaking) s.classList.add('entity-item__voice--speaking');
    s.title = info.muted ? 'Voice muted for you' : info.speaking ? 'Speaking' : 'In voice';
    s.textContent = info.muted ? '\u{1F507}' : '\u{1F3A4}';
    return s;
  }

  function sorted(list) {
    return list.map((r, i) => [r, i]).sort((a, b) => (rangeOf(a[0]) - rangeOf(b[0])) || (a[1] - b[1])).map((p) => p[0]);
  }

  function records() { return (Array.isArray(store().radar) ? store().radar : []).filter(isObj); }

  function countLabel(list) {
    const near = list.filter(inRange).length;
    if (list.length > near) return `${near} / ${list.length} nearby`;
    return near === 1 ? '1 nearby' : `${near} nearby`;
  }

  // ---- the radar tab ----

  const SVG_NS = 'http://www.w3.org/2000/svg';
  function icon(path) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('width', '18');
    svg.setAttribute('height', '18');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('aria-hidden', 'true');
    const p = document.createElementNS(SVG_NS, 'path');
    p.setAttribute('d', path);
    p.setAttribute('fill', 'none');
    p.setAttribute('stroke', 'currentColor');
    p.setAttribute('stroke-width', '2');
    svg.appendChild(p);
    return svg;
  }
  const PERSON = 'M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8zm-7 8a7 7 0 0 1 14 0';
  const ENVELOPE = 'M3 6h18v12H3zM3 6l9 7 9-7';

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = text;
    return e;
  }

  // Rows are kept by avatar between draws, in the tab and in the side panel alike: a draw
  // writes the distance, the age and the range marks of a row in place and builds a row anew
  // only when its names or its voice mark changed. Their handlers act on the latest record.
  const tabRows = new Map();  // id -> {node, key, rec, sub, range}
  const sideRows = new Map(); // id -> {node, key, rec, range}

  function voiceKey(id) {
    const info = voiceInfo(id);
    return isObj(info) ? (info.muted ? 'm' : info.speaking ? 's' : 'v') : '';
  }

  // The rows of `list` in order, each reused from `rows` while its key holds, else made anew;
  // `update` writes the rest of a row. Rows of avatars no longer listed are forgotten.
  function keptRows(rows, list, keyOf, make, update) {
    const nodes = [];
    const seen = new Set();
    for (const r of list) {
      const id = lower(r.id);
      if (seen.has(id)) continue;
      seen.add(id);
      const key = keyOf(r);
      let entry = rows.get(id);
      if (!entry || entry.key !== key) {
        entry = { key, rec: r };
        entry.node = make(entry);
        rows.set(id, entry);
      }
      entry.rec = r;
      update(entry);
      nodes.push(entry.node);
    }
    for (const id of Array.from(rows.keys())) if (!seen.has(id)) rows.delete(id);
    return nodes;
  }

  function tabKey(r) {
    const lines = nameLines(r);
    return JSON.stringify([r.id, lines.title, lines.subtitle, voiceKey(r.id)]);
  }

  function row(entry) {
    const r = entry.rec;
    const lines = nameLines(r);
    const li = el('li', 'entity-item');
    li.dataset.id = r.id;
    const pic = el('span', 'entity-item__avatar');
    pic.setAttribute('data-agent-id', r.id);
    pic.setAttribute('data-resolve-image', '0');
    pic.setAttribute('data-label', lines.title);
    pic.setAttribute('aria-hidden', 'true');
    const body = el('div', 'entity-item__body');
    const name = el('span', 'entity-item__name', lines.title);
    body.appendChild(name);
    const mark = voiceMark(r.id);
    if (mark) body.appendChild(mark);
    if (lines.subtitle) body.appendChild(el('span', 'entity-item__legacy', lines.subtitle));
    entry.sub = el('span', 'entity-item__sub', '');
    body.appendChild(entry.sub);
    const actions = el('div', 'entity-item__actions');
    for (const [action, label, path] of [['profile', 'Profile', PERSON], ['im', 'Send IM', ENVELOPE]]) {
      const b = el('button', 'icon-btn');
      b.type = 'button';
      b.dataset.action = action;
      b.title = label;
      b.setAttribute('aria-label', label);
      b.appendChild(icon(path));
      actions.appendChild(b);
    }
    entry.range = el('span', 'entity-item__range', '');
    li.append(pic, body, actions, entry.range);
    li.addEventListener('click', (ev) => {
      ev.stopPropagation();
      const b = ev.target.closest && ev.target.closest('button[data-action]');
      if (b && b.dataset.action === 'profile') openProfile(entry.rec);
      else if (b && b.dataset.action === 'im') sendIm(entry.rec);
      else openMenu(entry.rec, ev.clientX, ev.clientY, li);
    });
    li.addEventListener('contextmenu', (ev) => { ev.preventDefault(); ev.stopPropagation(); openMenu(entry.rec, ev.clientX, ev.clientY, li); });
    // From the keyboard the menu opens with the menu key (or Shift+F10) on one of the row's buttons.
    li.addEventListener('keydown', (ev) => {
      if (ev.key !== 'ContextMenu' && !(ev.key === 'F10' && ev.shiftKey)) return;
      ev.preventDefault();
      const box = QuorUtils.viewportRect(li);
      openMenu(entry.rec, box.left + KEYBOARD_ANCHOR_X, box.bottom, ev.target);
    });
    const thumb = fn('QuorAvatarThumb', 'refresh');
    if (thumb) thumb(pic);
    return li;
  }

  function updateRow(entry) {
    const r = entry.rec;
    const near = inRange(r);
    entry.node.classList.toggle('entity-item--out-of-range', !near);
    entry.node.classList.toggle('entity-item--alert', near && highlighted(r));
    const age = ageOf(r);
    const status = typeof r.status === 'string' && r.status ? ` [${r.status}]` : '';
    QuorUtils.setText(entry.sub, `Age: ${age || '...'} \u00b7 ${r.range}m${status}`);
    QuorUtils.setText(entry.range, `${r.range}m`);
  }

  function render() {
    m.tabPending = false;
    const list = $('radar-list');
    if (!list) return;
    const all = records();
    let shown = all.slice();
    const filter = lower(m.filter);
    if (filter) {
      shown = shown.filter((r) => {
        const l = nameLines(r);
        return lower(l.title).includes(filter) || lower(l.subtitle).includes(filter) || lower(r.id).includes(filter);
      });
    }
    shown = sorted(shown);
    if (shown.length) {
      QuorUtils.placeChildren(list, keptRows(tabRows, shown, tabKey, row, updateRow));
    } else {
      tabRows.clear();
      const li = el('li', 'entity-item');
      li.style.cursor = 'default';
      li.appendChild(el('span', 'entity-item__sub', all.length && filter ? 'No avatars match your search.' : 'No other avatars detected in this region.'));
      list.replaceChildren(li);
    }
    const count = $('radar-count');
    if (count) count.textContent = countLabel(all);
    const region = $('radar-region');
    if (region) region.textContent = isObj(store().region) && store().region.name ? store().region.name : '';
  }

  // ---- the side panel ----

  function sideKey(r) {
    const lines = nameLines(r);
    return JSON.stringify([r.id, lines.title, lines.subtitle, voiceKey(r.id), typeof r.status === 'string' ? r.status : '']);
  }

  function sideRow(entry) {
    const r = entry.rec;
    const lines = nameLines(r);
    const b = el('button', 'chat-radar__item');
    b.type = 'button';
    b.dataset.id = r.id;
    let title = lines.title;
    if (lines.subtitle) title += ` (${lines.subtitle})`;
    if (typeof r.status === 'string' && r.status) title += ` [${r.status}]`;
    b.title = title;
    b.appendChild(el('span', 'chat-radar__name', lines.title));
    const mark = voiceMark(r.id);
    if (mark) b.appendChild(mark);
    entry.range = el('span', 'chat-radar__range', '');
    b.appendChild(entry.range);
    const open = (ev) => {
      ev.preventDefault();
      ev.stopPropagation();
      const box = QuorUtils.viewportRect(b);
      const pointer = ev.clientX || ev.clientY;
      openMenu(entry.rec, pointer ? ev.clientX : box.left + KEYBOARD_ANCHOR_X, pointer ? ev.clientY : box.bottom, b);
    };
    b.addEventListener('click', open);
    b.addEventListener('contextmenu', open);
    return b;
  }

  function updateSideRow(entry) {
    const r = entry.rec;
    const near = inRange(r);
    entry.node.classList.toggle('chat-radar__item--far', !near);
    entry.node.classList.toggle('chat-radar__item--alert', near && highlighted(r));
    const rounded = Number.isFinite(Number(r.range)) ? Math.round(Number(r.range)) : r.range;
    QuorUtils.setText(entry.range, `${rounded}m`);
  }

  function renderSidebar() {
    m.sidePending = false;
    const list = $('chat-radar-list');
    if (!list) return;
    const all = records();
    const nodes = keptRows(sideRows, sorted(all), sideKey, sideRow, updateSideRow);
    if (!all.length) nodes.push(el('div', 'chat-radar__empty', 'Nobody nearby'));
    QuorUtils.placeChildren(list, nodes);
    const count = $('chat-radar-count');
    if (count) count.textContent = countLabel(all).replace(/ nearby$/, '');
  }

  function sidePanelShown() { const p = $('chat-radar'); return !!p && !p.hidden; }

  // A draw is due at the next frame, where whether the view is on screen is asked once: asked at
  // every change, it would make the page work out its styles between the changes of a burst.
  function scheduleTab() {
    if (m.tabPending) return;
    m.tabPending = true;
    frame(() => {
      if (!m.tabPending) return;
      if (radarTabActive()) render();
      else m.tabPending = false;
    });
  }
  // Drawn wherever the page shows the panel (the classic chat tab, the shell's nearby chat).
  function sideOnScreen() { return shown($('chat-radar')); }

  function scheduleSide() {
    if (m.sidePending || !sidePanelShown()) return;
    m.sidePending = true;
    frame(() => {
      if (!m.sidePending) return;
      if (sideOnScreen()) renderSidebar();
      else m.sidePending = false;
    });
  }
  function frame(f) { if (typeof requestAnimationFrame === 'function') requestAnimationFrame(f); else setTimeout(f, 16); }
  // The radar view in its classic tab or in a dialog of the shell.
  const shown = (view) => QuorUtils.isShown(view);
  const radarTabActive = () => shown('radar');
  function scheduleBoth() { scheduleTab(); scheduleSide(); }

  // ---- the menu ----

  const menu = QuorUtils.ownedMenu('radar');
  const hideMenu = menu.hide;

  function openProfile(r) { const f = fn('QuorProfile', 'openAvatar'); if (f) f(r.id, { agent: r }); }
  function sendIm(r) {
    const f = fn('QuorIm', 'startImWith');
    const region = isObj(store().region) ? store().region.name || '' : '';
    if (f) f({ id: r.id, name: r.name, online: true, region });
  }

  function copy(textValue, label) {
    if (!textValue) return;
    const clip = typeof navigator !== 'undefined' ? navigator.clipboard : null;
    if (!clip || typeof clip.writeText !== 'function') return;
    Promise.resolve(clip.writeText(textValue)).then(() => toast(`${label} copied`, 'success'), () => {});
  }

  function teleportTo(r) {
    const b = glob('QuorBridge');
    const name = nameLines(r).title || 'resident';
    Promise.resolve(b ? b.invoke('sl_teleport_to_agent', { agentId: r.id }) : Promise.reject(new Error('')))
      .then(() => toast(`Teleporting to ${name}...`, 'info'))
      .catch((e) => toast((e && e.message) || (typeof e === 'string' && e) || 'Teleport failed.', 'warning'));
  }

  async function askVolume(r, info) {
    const p = fn('QuorUtils', 'prompt');
    if (!p) return;
    const title = nameLines(r).title || 'this resident';
    const value = await p({ title: 'Voice volume', message: `Volume for ${title} (0-200%):`, confirmLabel: 'Set', value: String(info.volume == null ? 100 : info.volume) });
    if (value == null) return;
    const match = /^\s*([+-]?\d+)/.exec(String(value));
    if (!match) { toast('Enter a number between 0 and 200.', 'warning'); return; }
    const set = fn('QuorVoice', 'setUserVolume');
    if (set) set(r.id, parseInt(match[1], 10));
  }

  function menuEntries(r) {
    const online = (() => { const s = glob('QuorState'); return s && typeof s.gridOnline === 'function' ? s.gridOnline() : !!store().connected; })();
    const canTeleport = isObj(r.pos) && online;
    const entries = [
      { label: 'Send IM', run: () => sendIm(r) },
      { label: 'Profile', run: () => openProfile(r) },
    ];
    // Teleporting to a resident needs the core's teleport command; without it the entry is not offered.
    if (m.teleportCommand) entries.push({ label: 'Teleport to', run: () => teleportTo(r), disabled: !canTeleport, title: canTeleport ? '' : 'Position not known yet' });
    entries.push({ label: 'Copy name', run: () => copy(nameLines(r).title || r.name, 'Name') });
    entries.push({ label: 'Copy UUID', run: () => copy(r.id, 'UUID') });
    const info = voiceInfo(r.id);
    if (isObj(info)) {
      entries.push({ label: info.muted ? 'Unmute voice (for me)' : 'Mute voice (for me)', run: () => { const f = fn('QuorVoice', 'setUserMute'); if (f) f(r.id, !info.muted); } });
      entries.push({ label: `Voice volume... (${info.volume == null ? 100 : info.volume}%)`, run: () => askVolume(r, info) });
    }
    return entries;
  }

  function openMenu(r, x, y, origin) { menu.show(menuEntries(r), x, y, origin); }

  // ---- the side panel's visibility ----

  function applySidePanel() {
    const settings = glob('QuorSettings');
    let wanted = false;
    if (settings) {
      let matches = true;
      try { if (typeof matchMedia === 'function') matches = matchMedia(SIDE_QUERY).matches; } catch (_) { matches = true; }
      wanted = !!settings.get('chatRadarPanel') && matches;
    }
    const toggle = $('chat-radar-toggle');
    if (toggle) toggle.setAttribute('aria-pressed', wanted ? 'true' : 'false');
    const panel = $('chat-radar');
    if (panel) panel.hidden = !wanted;
    if (wanted) renderSidebar();
  }

  // ---- start-up ----

  function setRange(n) {
    const settings = glob('QuorSettings');
    if (settings) settings.set('radarRange', n);
    else { const s = glob('QuorState'); if (s) s.patch({ radarRange: n }); }
  }
  function setAlerts(on) {
    const settings = glob('QuorSettings');
    if (settings) settings.set('radarAlerts', on);
    else { const s = glob('QuorState'); if (s) s.patch({ radarAlerts: on }); }
  }

  // Whether the core has a command, asked without arguments: a command that needs them refuses the
  // call before it acts, an unknown one answers "command <name> not found".
  function probeCommand(name) {
    const b = glob('QuorBridge');
    if (!b || typeof b.invoke !== 'function') return Promise.resolve(false);
    const missing = (e) => String((e && e.message) || e || '') === `command ${name} not found`;
    return Promise.resolve().then(() => b.invoke(name, {})).then(() => true, (e) => !missing(e));
  }

  function init() {
    if (m.started) return;
    m.started = true;
    probeCommand('sl_teleport_to_agent').then((ok) => { m.teleportCommand = ok; });
    const T = glob('QuorTransport');
    const S = glob('QuorState');
    const settings = glob('QuorSettings');
    if (T && typeof T.on === 'function') T.on('voice-participants', () => scheduleBoth());
    const range = $('radar-range');
    const label = $('radar-range-label');
    const alert = $('radar-alert');
    if (settings) {
      if (range) range.value = String(settings.get('radarRange'));
      if (label) label.textContent = `${settings.get('radarRange')}m`;
      if (alert) alert.checked = !!settings.get('radarAlerts');
    }
    if (range) {
      range.addEventListener('input', () => {
        const n = Math.round(Number(range.value));
        if (label) label.textContent = `${n}m`;
        setRange(n);
        render();
        const nav = glob('QuorNavigation');
        if (nav && typeof nav.noteRadarUpdate === 'function') nav.noteRadarUpdate(store().radar);
        if (nav && typeof nav.updateBadges === 'function') nav.updateBadges();
      });
    }
    const search = $('radar-search');
    if (search) {
      let timer = null;
      search.addEventListener('input', () => {
        clearTimeout(timer);
        timer = setTimeout(() => { m.filter = search.value.trim(); render(); }, FILTER_DEBOUNCE_MS);
      });
    }
    if (alert) alert.addEventListener('change', () => { setAlerts(alert.checked); render(); });
    document.addEventListener('click', (ev) => {
      if (menu.isOpen() && !$('context-menu').contains(ev.target)) hideMenu();
    });
    document.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape' && menu.isOpen()) hideMenu();
    });
    if (S && typeof S.on === 'function') {
      S.on('change', (patch) => {
        if (!isObj(patch)) return;
        if ('radar' in patch) scheduleTab();
        if ('radar' in patch || patch.activeTab === 'chat') scheduleSide();
      });
      S.on('radar-update', scheduleBoth);
    }
    if (T && typeof T.on === 'function') T.on('names-updated', scheduleBoth);
    const profiles = glob('QuorProfiles');
    if (profiles && typeof profiles.onChange === 'function') {
      profiles.onChange((kind) => { if (kind === 'avatar') scheduleTab(); });
    }
    if (settings && typeof settings.onChange === 'function') {
      settings.onChange((key, value) => {
        if (key === 'radarRange') {
          if (range) range.value = String(value);
          if (label) label.textContent = `${value}m`;
          scheduleTab(); scheduleSide();
        } else if (key === 'radarAlerts') {
          if (alert) alert.checked = !!value;
          scheduleTab(); scheduleSide();
        } else if (key === 'chatRadarPanel') applySidePanel();
      });
    }
    const toggle = $('chat-radar-toggle');
    if (toggle && settings) toggle.addEventListener('click', () => settings.set('chatRadarPanel', !settings.get('chatRadarPanel')));
    try {
      if (typeof matchMedia === 'function') {
        m.mq = matchMedia(SIDE_QUERY);
        if (m.mq && typeof m.mq.addEventListener === 'function') m.mq.addEventListener('change', applySidePanel);
      }
    } catch (_) { /* ignored */ }
    applySidePanel();
  }

  return { init, render, renderSidebar, ageLabel, countLabel, probeCommand };
})();

if (typeof window !== 'undefined') window.QuorRadar = QuorRadar;
QuorUtils.provide('QuorRadar', QuorRadar);
