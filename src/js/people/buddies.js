// The People tab: the Friends pane (friends, their online state and private notes) and the
// Blocked pane (the grid's block list). It also owns the page's copy of the block list, which the
// profile, IM and shell views ask through isBlocked, block and unblock.
const QuorBuddies = (() => {
  'use strict';

  const FILTER_DELAY_MS = 200;

  const st = {
    wired: false,
    friendsFilter: '',
    onlineOnly: false,
    blocked: [],
    blockedFilter: '',
    loaded: false,
    tab: 'friends',
  };

  const $ = (id) => (typeof document !== 'undefined' ? document.getElementById(id) : null);
  const esc = (v) => QuorUtils.escapeHtml(v);
  const glob = (name) => QuorUtils.module(name);
  const lc = (v) => String(v == null ? '' : v).toLowerCase();
  const sameId = (a, b) => lc(a) === lc(b);
  const { call: callModule, gridOnline } = QuorUtils.moduleCalls();

  function setting(key, dflt) {
    const v = callModule('QuorSettings', 'get', key);
    return v === undefined || v === null ? dflt : v;
  }

  // ---- derived texts ----

  function buddyNameLines(rec) {
    const info = QuorTransport.getCachedNameInfo(rec.id);
    if (info && (info.userName || info.label || info.displayName)) {
      return QuorUtils.agentNameLines({
        displayName: info.displayName || '',
        userName: info.userName || info.label || '',
        name: info.label || rec.name || '',
      });
    }
    return QuorUtils.agentNameLines(rec);
  }

  function buddyNote(rec) {
    if (rec.notes) return String(rec.notes);
    const profile = callModule('QuorProfiles', 'getAvatarProfile', rec.id);
    return profile && profile.notes ? String(profile.notes) : '';
  }

  function peopleLabel(entry) {
    return QuorTransport.getCachedName(entry.id) || entry.name || entry.id || '';
  }

  function blockName(agentId, label) {
    const profile = callModule('QuorProfiles', 'getAvatarProfile', agentId);
    const fromProfile = profile ? String(profile.userName || profile.legacyName || '').trim() : '';
    if (fromProfile && !QuorUtils.isUuid(fromProfile)) return fromProfile;
    const text = String(label || '');
    const m = /\(([^()]*)\)\s*$/.exec(text);
    return (m ? m[1] : text).trim();
  }

  // ---- friends ----

  function buddies() {
    const s = glob('QuorState');
    const list = s && typeof s.get === 'function' ? s.get().buddies : null;
    return Array.isArray(list) ? list.slice() : [];
  }

  function render() {
    const list = $('buddies-list');
    if (!list) return;
    list.replaceChildren();
    let rows = buddies().filter((b) => b && b.id);
    if (st.onlineOnly) rows = rows.filter((b) => b.online === true);
    const lines = new Map(rows.map((b) => [b, buddyNameLines(b)]));
    if (st.friendsFilter) {
      const f = st.friendsFilter.toLowerCase();
      rows = rows.filter((b) => {
        const l = lines.get(b);
        const names = QuorUtils.agentNames(b, QuorTransport.getCachedNameInfo(b.id));
        return [l.title, l.subtitle, buddyNote(b), ...names].some((t) => lc(t).includes(f));
      });
    }
    const titleOf = (b) => lc(lines.get(b).title || b.name || b.id);
    rows.sort((a, b) => (b.online === true) - (a.online === true) || titleOf(a).localeCompare(titleOf(b)));
    if (!rows.length) {
      const li = document.createElement('li');
      li.className = 'entity-item entity-item--empty';
      li.textContent = 'No buddies match your filter.';
      list.appendChild(li);
      return;
    }
    for (const rec of rows) list.appendChild(friendRow(rec, lines.get(rec)));
    for (const a of list.querySelectorAll('.entity-item__avatar')) callModule('QuorAvatarThumb', 'refresh', a);
  }

  function friendRow(rec, lines) {
    const online = rec.online === true;
    const note = buddyNote(rec);
    const li = document.createElement('li');
    li.className = 'entity-item';
    li.setAttribute('data-id', rec.id);
    li.tabIndex = 0;
    li.setAttribute('aria-label', `${lines.title}, ${online ? 'online' : 'offline'}. Press Enter for friend actions.`);
    li.innerHTML = `<span class="entity-item__avatar${online ? ' entity-item__avatar--online' : ''}" data-agent-id="${esc(rec.id)}" data-resolve-image="1" data-label="${esc(lines.title)}" aria-hidden="true">${esc(QuorUtils.initials(lines.title))}</span>`
      + `<span class="entity-item__body"><span class="entity-item__name">${esc(lines.title)}</span>`
      + (lines.subtitle ? `<span class="entity-item__legacy">${esc(lines.subtitle)}</span>` : '')
      + `<span class="entity-item__sub">${online ? 'Online' : 'Offline'}${note ? ` - ${esc(note)}` : ''}</span></span>`
      + '<span class="entity-item__actions">'
      + '<button type="button" class="icon-btn" data-action="profile" title="Profile" aria-label="Profile">&#128100;</button>'
      + '<button type="button" class="icon-btn" data-action="im" title="Send IM" aria-label="Send IM">&#9993;</button></span>';
    li.querySelector('[data-action="profile"]').addEventListener('click', (ev) => {
      ev.stopPropagation();
      callModule('QuorProfile', 'openAvatar', rec.id, { agent: rec });
    });
    li.querySelector('[data-action="im"]').addEventListener('click', (ev) => {
      ev.stopPropagation();
      callModule('QuorIm', 'startImWith', rec);
    });
    li.addEventListener('click', (ev) => { ev.stopPropagation(); openFriendMenu(rec, lines, ev.clientX, ev.clientY); });
    li.addEventListener('contextmenu', (ev) => {
      ev.preventDefault();
      ev.stopPropagation();
      openFriendMenu(rec, lines, ev.clientX, ev.clientY);
    });
    li.addEventListener('keydown', (ev) => {
      if (ev.target !== li || (ev.key !== 'Enter' && ev.key !== 'ContextMenu' && !(ev.key === 'F10' && ev.shiftKey))) return;
      ev.preventDefault();
      const r = QuorUtils.viewportRect(li);
      openFriendMenu(rec, lines, r.left + 16, r.bottom);
    });
    return li;
  }

  // ---- the friend menu ----

  function hideMenu() {
    const menu = $('context-menu');
    if (menu && menu.getAttribute('data-owner') === 'buddies') {
      menu.hidden = true;
      menu.replaceChildren();
      menu.removeAttribute('data-owner');
    }
  }

  function copyText(text, toast) {
    try {
      const p = navigator.clipboard && navigator.clipboard.writeText(text);
      if (p && typeof p.then === 'function') p.then(() => QuorUtils.showToast(toast, 'success'), () => {});
    } catch (_) { /* ignored */ }
  }

  function openFriendMenu(rec, lines, x, y) {
    const menu = $('context-menu');
    if (!menu) return;
    const online = rec.online === true;
    const name = lines.title || rec.name;
    const items = [
      ['Send IM', () => callModule('QuorIm', 'startImWith', rec)],
      ['Copy name', () => copyText(lines.title || rec.name || '', 'Name copied')],
      ['Copy UUID', () => copyText(rec.id, 'UUID copied')],
    ];
    const im = glob('QuorIm');
    if (im && typeof im.openConferenceDialog === 'function') items.push(['Start conference...', () => im.openConferenceDialog([rec.id])]);
    items.push(
      ['Profile', () => callModule('QuorProfile', 'openAvatar', rec.id, { agent: rec })],
      ['Teleport offer', () => callModule('QuorTeleportUI', 'offerTo', rec.id, name, rec), !online],
      ['Teleport request', () => callModule('QuorTeleportUI', 'requestFrom', rec.id, name, rec), !online],
      ['Remove friend', () => removeFriend(rec, lines), false, true],
    );
    menu.replaceChildren();
    menu.setAttribute('data-owner', 'buddies');
    for (const [label, action, disabled, danger] of items) {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.type = 'button';
      b.setAttribute('role', 'menuitem');
      b.textContent = label;
      if (disabled) { b.disabled = true; b.title = 'Resident is offline'; }
      if (danger) b.setAttribute('data-danger', 'true');
      b.addEventListener('click', (ev) => {
        ev.stopPropagation();
        hideMenu();
        action();
      });
      li.appendChild(b);
      menu.appendChild(li);
    }
    QuorUtils.placePopup(menu, { x, y });
    const first = menu.querySelector('button:not([disabled])');
    if (first) first.focus();
  }

  async function removeFriend(rec, lines) {
    const name = lines.title || rec.name || 'this friend';
    const yes = await QuorUtils.confirm({
      title: 'Remove friend?', message: `Remove ${name} from your friends list?`, confirmLabel: 'Remove', danger: true,
    });
    if (!yes) return;
    try {
      const r = await QuorTransport.removeFriendship(rec.id);
      if (r && r.sent) QuorUtils.showToast('Friend removed.', 'success');
      else if (r && r.notFriend) QuorUtils.showToast('Not on your friends list.', 'warning');
      else QuorUtils.showToast('Could not remove friend.', 'warning');
    } catch (_) {
      QuorUtils.showToast('Could not remove friend.', 'warning');
    }
  }

  // ---- blocked ----

  function renderBlocked() {
    const list = $('blocked-list');
    if (!list) return;
    list.replaceChildren();
    let rows = st.blocked.slice();
    if (st.blockedFilter) {
      const f = st.blockedFilter.toLowerCase();
      rows = rows.filter((e) => lc(peopleLabel(e)).includes(f));
    }
    rows.sort((a, b) => lc(peopleLabel(a)).localeCompare(lc(peopleLabel(b))));
    if (!rows.length) {
      const li = document.createElement('li');
      li.className = 'entity-item entity-item--empty';
      li.textContent = st.blockedFilter
        ? 'Nobody blocked matches your filter.'
        : (st.loaded ? 'You have not blocked anyone.' : 'Press Refresh to load your block list.');
      list.appendChild(li);
      return;
    }
    for (const entry of rows) {
      const label = peopleLabel(entry);
      const li = document.createElement('li');
      li.className = 'entity-item';
      li.setAttribute('data-id', entry.id);
      li.setAttribute('data-agent-id', entry.id);
      li.setAttribute('data-label', label);
      li.innerHTML = `<span class="entity-item__body"><span class="entity-item__name">${esc(label)}</span>`
        + '<span class="entity-item__sub">Blocked</span></span>'
        + '<span class="entity-item__actions">'
        + `<button type="button" class="btn btn--ghost btn--sm" data-action="profile" aria-label="Profile of ${esc(label)}">Profile</button>`
        + `<button type="button" class="btn btn--secondary btn--sm" data-action="unblock" aria-label="Unblock ${esc(label)}">Unblock</button></span>`;
      li.querySelector('[data-action="profile"]').addEventListener('click', () => callModule('QuorProfile', 'openAvatar', entry.id));
      li.querySelector('[data-action="unblock"]').addEventListener('click', () => unblock(entry.id, label));
      list.appendChild(li);
    }
  }

  async function requestBlocked(force) {
    if (st.loaded && !force) return;
    if (!gridOnline()) return;
    st.loaded = true;
    try {
      await QuorBridge.invoke('sl_request_mute_list', {});
    } catch (_) {
      st.loaded = false;
    }
  }

  function isBlocked(agentId) {
    return !!agentId && st.blocked.some((e) => sameId(e.id, agentId));
  }

  async function block(agentId, label) {
    if (!agentId || !glob('QuorBridge')) return false;
    const name = blockName(agentId, label);
    try {
      await QuorBridge.invoke('sl_block_agent', { agentId, name });
    } catch (err) {
      QuorUtils.showToast(QuorUtils.errText(err) || 'Could not block that resident.', 'warning');
      return false;
    }
    QuorUtils.showToast(`Blocked ${label || 'resident'}.`, 'success');
    if (!isBlocked(agentId)) st.blocked.push({ id: agentId, name, type: 1, flags: 0 });
    renderBlocked();
    QuorTransport.emit('blocked-updated');
    return true;
  }

  async function unblock(agentId, label) {
    if (!agentId || !glob('QuorBridge')) return false;
    const name = blockName(agentId, label);
    try {
      await QuorBridge.invoke('sl_unblock_agent', { agentId, name });
    } catch (err) {
      QuorUtils.showToast(QuorUtils.errText(err) || 'Could not unblock that resident.', 'warning');
      return false;
    }
    QuorUtils.showToast(`Unblocked ${label || 'resident'}.`, 'success');
    st.blocked = st.blocked.filter((e) => !sameId(e.id, agentId));
    renderBlocked();
    QuorTransport.emit('blocked-updated');
    return true;
  }

  // ---- panes ----

  function setTab(name) {
    st.tab = name === 'blocked' ? 'blocked' : 'friends';
    for (const b of document.querySelectorAll('[data-people-tab]')) {
      const on = b.getAttribute('data-people-tab') === st.tab;
      b.classList.toggle('settings-tab--active', on);
      b.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    const friends = $('people-pane-friends');
    const blocked = $('people-pane-blocked');
    if (friends) friends.hidden = st.tab !== 'friends';
    if (blocked) blocked.hidden = st.tab !== 'blocked';
    if (st.tab === 'blocked') {
      requestBlocked(false);
      renderBlocked();
    } else {
      render();
    }
  }

  // Shown in the classic People tab or in a dialog of the shell alike.
  const peopleShown = () => QuorUtils.isShown('buddies');

  // The friends drawn once per frame however many changes come in it: a login's presence notices
  // and names come by the dozen, and each draw makes a row per friend.
  let renderQueued = false;
  function scheduleRender() {
    if (renderQueued) return;
    renderQueued = true;
    const run = () => { renderQueued = false; if (peopleShown()) render(); };
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(run);
    else setTimeout(run, 0);
  }

  function reset() {
    st.friendsFilter = '';
    st.blockedFilter = '';
    for (const id of ['buddies-search', 'blocked-search']) { const e = $(id); if (e) e.value = ''; }
    st.onlineOnly = setting('buddiesOnlineOnly', false) === true;
    const box = $('buddies-online-only');
    if (box) box.checked = st.onlineOnly;
    st.blocked = [];
    st.loaded = false;
    setTab('friends');
  }

  function init() {
    if (st.wired || !$('panel-buddies')) return;
    st.wired = true;
    st.onlineOnly = setting('buddiesOnlineOnly', false) === true;
    const box = $('buddies-online-only');
    if (box) {
      box.checked = st.onlineOnly;
      box.addEventListener('change', () => {
        st.onlineOnly = box.checked;
        callModule('QuorSettings', 'set', 'buddiesOnlineOnly', st.onlineOnly);
        render();
      });
    }
    callModule('QuorContextMenu', 'register', '#blocked-list .entity-item', (el) => [{
      label: 'Unblock', action: () => unblock(el.getAttribute('data-id'), el.getAttribute('data-label')),
    }]);
    for (const b of document.querySelectorAll('[data-people-tab]')) {
      b.addEventListener('click', () => setTab(b.getAttribute('data-people-tab')));
    }
    const search = $('buddies-search');
    if (search) {
      search.addEventListener('input', QuorUtils.debounce(() => { st.friendsFilter = search.value.trim(); render(); }, FILTER_DELAY_MS));
    }
    const bsearch = $('blocked-search');
    if (bsearch) {
      bsearch.addEventListener('input', QuorUtils.debounce(() => { st.blockedFilter = bsearch.value.trim(); renderBlocked(); }, FILTER_DELAY_MS));
    }
    const refresh = $('blocked-refresh');
    if (refresh) refresh.addEventListener('click', () => requestBlocked(true));

    QuorTransport.on('mute-list', (p) => {
      const payload = p && typeof p === 'object' ? p : {};
      st.blocked = (Array.isArray(payload.people) ? payload.people : [])
        .filter((e) => e && typeof e === 'object' && e.id)
        .map((e) => ({ id: String(e.id), name: String(e.name || ''), type: e.type, flags: e.flags }));
      st.loaded = true;
      if (payload.error) QuorUtils.showToast(String(payload.error), 'warning');
      renderBlocked();
    });
    QuorTransport.on('names-updated', () => {
      if (!peopleShown()) return;
      scheduleRender();
      renderBlocked();
    });
    const s = glob('QuorState');
    if (s && typeof s.on === 'function') {
      s.on('change', (patch) => {
        const p = patch && typeof patch === 'object' ? patch : {};
        if (p.connected === true) {
          st.loaded = false;
          requestBlocked(true);
        }
        if (p.buddies !== undefined && peopleShown()) scheduleRender();
      });
      s.on('reset', reset);
    }
    document.addEventListener('click', (ev) => {
      const menu = $('context-menu');
      if (menu && !menu.hidden && !menu.contains(ev.target)) hideMenu();
    });
  }

  return { init, render, setTab, block, unblock, isBlocked, requestBlocked };
})();
QuorUtils.provide('QuorBuddies', QuorBuddies);
