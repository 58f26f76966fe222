/*
 * QuorGaming, people: the shared pieces of the people widgets, the nearby residents card, the
 * friends pane, the search and people panels borrowed into a dialog, and the widgets' wiring.
 */
var QuorGamingParts = QuorGamingParts || {};
QuorGamingParts.people = (shared) => {
  'use strict';

  const {
    m, $, isObj, glob, storeState, call, el, lcId, finite, showSocialTab, activateWorkspace, scheduleRender, gridWords,
  } = shared;
  // From the other sections, bound once every section is loaded.
  let chatStale, buildRadar, drawRadar, closeResidentMenu, openResidentMenu, openImWith, residentMuted,
    onVoiceParticipants, drawAudioIcons, onMicButton, onDeafenButton, onVoiceState;
  shared.link(() => ({
    chatStale, buildRadar, drawRadar, closeResidentMenu, openResidentMenu, openImWith, residentMuted,
    onVoiceParticipants, drawAudioIcons, onMicButton, onDeafenButton, onVoiceState,
  } = shared));

  // ---- people: nearby residents, friends, home radar, resident menu, voice buttons ----------

  // A touch screen has no hover and no right button: there a tap names and a long press acts.
  const touchOnly = () => typeof matchMedia === 'function' && matchMedia('(hover: none)').matches;
  const RADAR_HINT = touchOnly() ? 'Tap a dot for a name · long-press for resident actions'
    : 'Hover a dot for a name · right-click for resident actions';
  const ACTIONS_HINT = touchOnly() ? 'Long-press for actions' : 'Right-click for actions';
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

  function radarEntries() {
    const r = storeState().radar;
    return Array.isArray(r) ? r.filter((e) => isObj(e) && e.id) : [];
  }

  // A resident whose name has not come yet reads "Loading...", never an id.
  function shownName(rec) {
    const info = call('QuorTransport', 'getCachedNameInfo', rec.id);
    const known = isObj(info) ? info.displayName || info.label || info.userName || rec.name
      : rec.displayName || rec.name || rec.userName;
    if (known && !QuorUtils.isUuid(known)) return known;
    return rec.id ? 'Loading...' : 'Resident';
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
    const radar = el('button', { type: 'button', id: 'zoph-people-radar-open', className: 'gaming-mini', text: 'Radar', title: 'Everyone around you, with distance and actions' });
    search.addEventListener('click', () => openPeopleDialog('search'));
    blocked.addEventListener('click', () => openPeopleDialog('buddies'));
    radar.addEventListener('click', () => openPeopleDialog('radar'));
    card.append(
      el('header', { className: 'gaming-card__head' }, [
        el('h2', { className: 'gaming-card__title', text: 'Nearby' }),
        el('span', { id: 'gaming-people-count', className: 'gaming-pill', text: '0', 'aria-label': 'Residents nearby' }),
        el('span', { className: 'gaming-card__spacer' }),
        search, radar, blocked,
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
    listRole(host, radar.length > 0, 'Nearby residents');
    if (!radar.length) {
      host.appendChild(el('p', { className: 'gaming-empty', text: 'Nobody else detected in this region.' }));
      return;
    }
    for (const rec of radar) host.appendChild(el('div', { role: 'listitem' }, [personButton(rec)]));
  }

  // A list role, and the name that goes with it, only while there are rows to list: a plain
  // block may not carry a name.
  function listRole(host, on, label) {
    if (on) { host.setAttribute('role', 'list'); host.setAttribute('aria-label', label); } else { host.removeAttribute('role'); host.removeAttribute('aria-label'); }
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
      type: 'button', className: classes.join(' '), 'data-agent-id': rec.id, 'aria-haspopup': 'menu',
      title: 'Click for resident actions',
    }, [avatar, names, flags, dist]);
    // A click selects the resident (its radar dot lights up) and opens its actions.
    b.addEventListener('click', () => { pp.selected = lcId(rec.id); drawRadar(true); openResidentMenu(rec, b); });
    b.addEventListener('dblclick', () => { if (m.prefs.doubleClickIm !== false) { closeResidentMenu(); openImWith(rec); } });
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
    listRole(host, rows.length > 0, 'Friends');
    if (!all.length) { host.appendChild(el('p', { className: 'gaming-empty', text: `No friends were returned by ${gridWords()}.` })); return; }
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
    // Escape reaches it when it is the page's top dialog (the frame's stack of open dialogs).
    dialog.addEventListener('cancel', (ev) => { ev.preventDefault(); closePeopleDialog(); });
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
    const wanted = which === 'search' || which === 'radar' ? `panel-${which}` : 'panel-buddies';
    for (const id of ['panel-search', 'panel-buddies', 'panel-radar']) {
      const panel = $(id);
      if (!panel) continue;
      if (panel.parentNode !== body) body.appendChild(panel);
      const shown = id === wanted;
      panel.hidden = !shown;
      panel.classList.toggle('panel--active', shown);
    }
    const title = $('zoph-people-dialog-title');
    if (title) title.textContent = { search: 'Search', radar: 'Nearby residents' }[which] || 'Friends and blocked residents';
    // Not modal: the page's pop-up menus, confirmations and notices stay above it.
    try { if (!dialog.open) dialog.show(); } catch (_) { dialog.setAttribute('open', ''); }
    if (which === 'search') {
      call('QuorSearch', 'activate');
      const input = $('search-input');
      if (input) input.focus();
    } else if (which === 'radar') {
      call('QuorRadar', 'render');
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
    // A click on a resident's row opens its own menu; any other click outside the menu closes it.
    document.addEventListener('click', (ev) => {
      const menu = $('gaming-person-menu');
      const row = ev.target.closest && ev.target.closest('.gaming-person');
      if (menu && !menu.hidden && !menu.contains(ev.target) && !row) closeResidentMenu();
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

  return {
    RADAR_HINT, ACTIONS_HINT, pp, radarEntries, shownName, isFriend, usablePos, voiceInfo, isBlockedId, deferred, trackHover,
    drawPeople, buildPeopleWidgets, drawPeopleWidgets, wirePeopleEvents, resetPeople, openPeopleDialog, closePeopleDialog,
  };
};
