/*
 * QuorGaming, people: the shared pieces of the people widgets, the nearby residents card, the
 * friends pane, the search and people panels borrowed into a dialog, and the widgets' wiring.
 */
var QuorGamingParts = QuorGamingParts || {};
QuorGamingParts.people = (shared) => {
  'use strict';

  const {
    m, $, isObj, glob, storeState, call, el, lcId, finite, showSocialTab, activateWorkspace, scheduleRender, gridWords,
    nextFrame,
  } = shared;
  // From the other sections, bound once every section is loaded.
  let buildRadar, drawRadar, closeResidentMenu, openResidentMenu, openImWith, residentMuted;
  shared.link(() => ({ buildRadar, drawRadar, closeResidentMenu, openResidentMenu, openImWith, residentMuted } = shared));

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
    friendsFilter: '',
    friendsOnlineOnly: false,
    namesSeen: 0,
    dialogOpener: null,
  };

  const radarEntries = () => call('QuorState', 'radarEntries') || [];

  // A resident whose name has not come yet reads "Loading...", never an id.
  // `infoOf` (the name cache's lookup, taken once for a long list) stands in for the module call.
  function shownName(rec, infoOf) {
    const info = infoOf ? infoOf(rec.id) : call('QuorTransport', 'getCachedNameInfo', rec.id);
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

  // The rows of the list, kept by resident between draws: a draw moves the rows and writes the
  // distance of each in place, and builds a row anew only when anything else it shows changed.
  const nearbyRows = new Map(); // id -> {item, look, dist, rec}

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
    const names = new Map(radar.map((r) => [r, shownName(r)]));
    radar.sort((a, b) => range(a) - range(b) || names.get(a).localeCompare(names.get(b)));
    const count = $('gaming-people-count');
    if (count) count.textContent = String(radar.length);
    listRole(host, radar.length > 0, 'Nearby residents');
    if (!radar.length) {
      nearbyRows.clear();
      host.replaceChildren(el('p', { className: 'gaming-empty', text: 'Nobody else detected in this region.' }));
      return;
    }
    const items = [];
    const seen = new Set();
    for (const rec of radar) {
      const id = lcId(rec.id);
      if (seen.has(id)) continue;
      seen.add(id);
      const look = personLook(rec, names.get(rec));
      let row = nearbyRows.get(id);
      if (!row || row.look.key !== look.key) {
        row = { look, rec, dist: null, item: null };
        row.item = el('div', { role: 'listitem' }, [personButton(row)]);
        nearbyRows.set(id, row);
      }
      row.rec = rec;
      if (row.dist) QuorUtils.setText(row.dist, finite(rec.range) ? `${rec.range.toFixed(1)} m` : '—');
      items.push(row.item);
    }
    for (const id of Array.from(nearbyRows.keys())) if (!seen.has(id)) nearbyRows.delete(id);
    QuorUtils.placeChildren(host, items);
  }

  // A list role, and the name that goes with it, only while there are rows to list: a plain
  // block may not carry a name.
  function listRole(host, on, label) {
    if (on) { host.setAttribute('role', 'list'); host.setAttribute('aria-label', label); } else { host.removeAttribute('role'); host.removeAttribute('aria-label'); }
  }

  // What a resident's row shows but its distance, and a key that changes with any of it.
  function personLook(rec, name) {
    const friend = isFriend(rec.id);
    const voice = voiceInfo(rec.id);
    const muted = residentMuted(rec.id, voice);
    const away = isAway(rec);
    const user = String(rec.userName || rec.legacyName || '').replace(/^@/, '');
    const prefs = [m.prefs.highlightNearbyFriends !== false, m.prefs.showUsernames !== false, m.prefs.showNearbyDistance !== false];
    const key = JSON.stringify([rec.id, name, friend, voice ? [!!voice.speaking] : 0, !!muted, away, user, prefs]);
    return { key, name, friend, voice, muted, away, user };
  }

  // The row of a resident; its handlers act on the record of the latest draw (row.rec).
  function personButton(row) {
    const { name, friend, voice, muted, away, user } = row.look;
    const { rec } = row;
    const classes = ['gaming-person', 'gaming-person--radar'];
    if (voice && voice.speaking) classes.push('gaming-person--speaking');
    if (friend && m.prefs.highlightNearbyFriends !== false) classes.push('gaming-person--friend');
    const avatar = el('span', { className: 'gaming-person__avatar' }, [
      thumb(rec, name, false, 'gaming-person-avatar'),
      el('span', { className: `gaming-presence-dot ${away ? 'gaming-presence-dot--away' : 'gaming-presence-dot--online'}` }),
    ]);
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
    row.dist = m.prefs.showNearbyDistance !== false
      ? el('span', { className: 'gaming-person__range', text: finite(rec.range) ? `${rec.range.toFixed(1)} m` : '—' }) : null;
    const b = el('button', {
      type: 'button', className: classes.join(' '), 'data-agent-id': rec.id, 'aria-haspopup': 'menu',
      title: 'Click for resident actions',
    }, [avatar, names, flags, row.dist]);
    // A click selects the resident (its radar dot lights up) and opens its actions.
    b.addEventListener('click', () => { pp.selected = lcId(row.rec.id); drawRadar(true); openResidentMenu(row.rec, b); });
    b.addEventListener('dblclick', () => { if (m.prefs.doubleClickIm !== false) { closeResidentMenu(); openImWith(row.rec); } });
    b.addEventListener('contextmenu', (ev) => { ev.preventDefault(); openResidentMenu(row.rec, b); });
    b.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' || ev.key === 'ContextMenu' || (ev.key === 'F10' && ev.shiftKey)) {
        ev.preventDefault();
        openResidentMenu(row.rec, b);
      }
    });
    return b;
  }

  // ---- friends ----

  // The list draws the rows in view and a margin, between gaps of the missing rows' height,
  // over the friends sorted once per change of the friends, the radar, the names or the
  // preferences: a filter keystroke only picks the matching rows and draws the few in view.
  const FRIENDS_MARGIN = 8;
  const FRIENDS_UNMEASURED = 30;
  const FRIEND_ROW_GUESS = 48;
  // What of a buddy's record its row shows or is sorted by.
  const FRIEND_FIELDS = ['name', 'displayName', 'userName', 'legacyName', 'online', 'region'];
  const fl = {
    key: [], all: [], online: 0,  // the sorted friends, each {id, rec, base, near, name, online, text (filterText)}
    shown: [], filter: null,      // the rows that pass the filter, and the filter they were picked by
    rows: new Map(),              // entry -> its row, kept while the entry stays
    from: 0, to: 0, onlineOnly: false,
    drawnTotal: 0,                // how many friends the last full draw had
    // The list's box as last laid out: read after layouts, never in a draw, which forcing a
    // layout of the page would slow.
    rowHeight: 0, viewHeight: 0, scroll: 0, framed: false, settling: false,
    above: null, below: null,     // the gaps standing for the rows not drawn
  };

  function buildFriendsPane() {
    const pane = $('gaming-pane-friends');
    if (!pane || $('gaming-friends')) return;
    const filter = el('input', { type: 'search', id: 'gaming-friends-filter', className: 'input', placeholder: 'Filter friends', 'aria-label': 'Filter friends', autocomplete: 'off' });
    const only = el('input', { type: 'checkbox', id: 'gaming-friends-online-only', role: 'switch' });
    const host = el('div', { id: 'gaming-friends', className: 'gaming-friends', role: 'list', 'aria-label': 'Friends' });
    fl.above = el('div', { className: 'gaming-friends__gap', 'aria-hidden': 'true' });
    fl.below = el('div', { className: 'gaming-friends__gap', 'aria-hidden': 'true' });
    pane.append(
      el('div', { className: 'gaming-friends-toolbar' }, [
        el('span', { id: 'gaming-friends-summary', className: 'gaming-pill', text: '0 online · 0 total' }),
        filter,
        el('label', { className: 'gaming-switch' }, [only, document.createTextNode(' Online only')]),
      ]),
      host,
    );
    filter.addEventListener('input', () => { pp.friendsFilter = filter.value.trim(); drawFriends(true); });
    only.addEventListener('change', () => { pp.friendsOnlineOnly = only.checked; drawFriends(true); });
    trackHover(host, 'friends', drawFriends);
    host.addEventListener('scroll', () => {
      if (fl.framed) return;
      fl.framed = true;
      nextFrame(() => { fl.framed = false; fl.scroll = host.scrollTop; drawFriendsWindow(); });
    }, { passive: true });
    // Shown after being hidden, or given another size: the rows in view are others.
    if (typeof ResizeObserver === 'function') {
      new ResizeObserver(() => {
        if (host.clientHeight === fl.viewHeight) return;
        fl.viewHeight = host.clientHeight;
        drawFriendsWindow();
      }).observe(host);
    }
    // Arrow keys, Page keys, Home and End walk every friend, drawing the rows they reach.
    host.addEventListener('keydown', (ev) => {
      const row = ev.target.closest && ev.target.closest('.gaming-friend');
      const step = { ArrowDown: 1, ArrowUp: -1, PageDown: 10, PageUp: -10, Home: -Infinity, End: Infinity }[ev.key];
      if (!row || ev.target !== row || step === undefined) return;
      ev.preventDefault();
      focusFriendRow(Number(row.dataset.index) + step);
    });
  }

  // The order of names as the page's language sorts them; one collator for every sort (a compare
  // through localeCompare costs several times more, which thousands of friends feel).
  let collator = null;
  function friendsCollator() {
    if (!collator) collator = new Intl.Collator().compare;
    return collator;
  }

  // A friend's id as the lists compare it, made once per record (a list of thousands is looked
  // through again at every change of presence or names).
  const friendIds = new WeakMap();
  function friendId(b) {
    let id = friendIds.get(b);
    if (id === undefined) { id = lcId(b.id); friendIds.set(b, id); }
    return id;
  }

  // A buddy merged with its radar entry: a friend in the radar is online.
  function withRadar(b, near) {
    return near ? Object.assign({}, b, near, { online: true }) : Object.assign({}, b);
  }

  // The record a row's actions get: merged with the radar as it is now (positions move on).
  function currentFriend(rec) {
    const key = lcId(rec.id);
    return withRadar(rec, radarEntries().find((r) => lcId(r.id) === key));
  }

  // The friends merged with their radar entries, named and sorted; made again only when what
  // they are made of changed (of the radar, who is in it and what they show, not where they are).
  // A friend whose record, radar entry and names are unchanged keeps its entry, and so its row.
  function sortedFriends() {
    const s = storeState();
    const onlineFirst = m.prefs.friendsOnlineFirst !== false;
    const radar = new Map(radarEntries().map((r) => [lcId(r.id), r]));
    const nearKey = (r) => (r ? [r.region, r.displayName, r.name, r.userName, r.legacyName].join('|') : '');
    const near = Array.from(radar, ([id, r]) => `${id}|${nearKey(r)}`).join('\n');
    const key = [s.buddies, near, pp.namesSeen, onlineFirst, m.prefs.showUsernames !== false];
    if (key.length === fl.key.length && key.every((k, i) => k === fl.key[i])) return fl;
    // New names (a lookup answered) keep the entries whose shown name did not change: a lookup
    // of a long list answers in parts, each naming a part of the friends.
    const names = key[4] === fl.key[4];
    const before = new Map(fl.all.map((e) => [e.id, e]));
    const t = glob('QuorTransport');
    const infoOf = t && typeof t.getCachedNameInfo === 'function' ? (id) => t.getCachedNameInfo(id) : undefined;
    let changed = key[3] !== fl.key[3];
    const all = [];
    for (const b of Array.isArray(s.buddies) ? s.buddies : []) {
      if (!isObj(b) || !b.id) continue;
      const id = friendId(b);
      const r = radar.get(id);
      const old = before.get(id);
      if (old && names && old.near === nearKey(r) && (old.base === b || FRIEND_FIELDS.every((f) => old.base[f] === b[f]))
        && (key[2] === fl.key[2] || shownName(old.rec, infoOf) === old.name)) {
        // New names may bring one the filter finds (a user name behind the same display name).
        if (key[2] !== fl.key[2]) old.text = null;
        all.push(old);
        continue;
      }
      changed = true;
      // The store's records are never changed in place: one without a radar entry is used as it is.
      const rec = r ? withRadar(b, r) : b;
      const name = shownName(rec, infoOf);
      all.push({ id, rec, base: b, near: nearKey(r), name, online: rec.online === true, text: null });
    }
    if (changed || all.length !== fl.all.length) {
      const order = friendsCollator();
      all.sort((a, b) => (onlineFirst ? b.online - a.online : 0) || order(a.name, b.name));
      fl.all = all;
      fl.online = all.filter((e) => e.online).length;
    }
    fl.key = key;
    return fl;
  }

  // What a filter matches in a friend's entry, made at the first filter typed: every name the
  // client knows the friend by (the name cache's too, as the People view reads them), and the id.
  function filterText(e) {
    if (e.text === null) {
      const { rec } = e;
      const names = QuorUtils.agentNames(rec, call('QuorTransport', 'getCachedNameInfo', rec.id));
      e.text = [e.name, ...names, rec.id].join('\n').toLowerCase();
    }
    return e.text;
  }

  function drawFriends(force) {
    const host = $('gaming-friends');
    if (!host) return;
    const { all, online } = sortedFriends();
    const summary = $('gaming-friends-summary');
    if (summary) summary.textContent = `${online} online · ${all.length} total`;
    // A friend removed leaves the list at once, under the pointer or the focus too: a row of a
    // friend no more is no row to keep in place.
    const removed = all.length < fl.drawnTotal;
    if (deferred('friends', force || removed)) { renameShownFriends(host); return; }
    fl.drawnTotal = all.length;
    let rows = pp.friendsOnlineOnly ? all.filter((e) => e.online) : all;
    const filter = pp.friendsFilter.toLowerCase();
    if (filter) rows = rows.filter((e) => filterText(e).includes(filter));
    // Another filter shows its matches from the top; the same one keeps the place.
    if (fl.filter !== null && (filter !== fl.filter || pp.friendsOnlineOnly !== fl.onlineOnly)) {
      host.scrollTop = 0;
      fl.scroll = 0;
      fl.from = 0;
    }
    fl.filter = filter;
    fl.onlineOnly = pp.friendsOnlineOnly;
    fl.shown = rows;
    listRole(host, rows.length > 0, 'Friends');
    if (!rows.length) {
      fl.from = 0;
      fl.to = 0;
      const text = all.length ? 'No friends match this filter.' : `No friends were returned by ${gridWords()}.`;
      host.replaceChildren(el('p', { className: 'gaming-empty', text }));
      return;
    }
    drawFriendsWindow();
  }

  // Draws the rows in view and the margin (around row `want` when given); rows still in the
  // window stay where they are, so the one with the keyboard's focus keeps it.
  function drawFriendsWindow(want, settled) {
    const host = $('gaming-friends');
    const rows = fl.shown;
    const n = rows.length;
    if (!host || !n) return;
    const h = fl.rowHeight || FRIEND_ROW_GUESS;
    const [from, to] = QuorUtils.windowRange({
      count: n, rowHeight: h, margin: FRIENDS_MARGIN, unmeasured: FRIENDS_UNMEASURED,
      view: { above: fl.scroll, height: fl.viewHeight }, last: fl.from, want,
    });
    const wanted = [];
    for (let i = from; i < to; i += 1) {
      const entry = rows[i];
      let row = fl.rows.get(entry);
      if (!row) { row = friendRow(entry); fl.rows.set(entry, row); }
      row.dataset.index = String(i);
      row.setAttribute('aria-posinset', String(i + 1));
      row.setAttribute('aria-setsize', String(n));
      wanted.push(row);
    }
    // Between a gap of the rows above and one of the rows below.
    const keep = new Set(wanted);
    keep.add(fl.above);
    keep.add(fl.below);
    for (const child of Array.from(host.children)) if (!keep.has(child)) child.remove();
    if (fl.above.parentNode !== host) host.prepend(fl.above);
    let at = fl.above.nextElementSibling;
    for (const row of wanted) {
      if (row === at) at = at.nextElementSibling;
      else host.insertBefore(row, at);
    }
    if (fl.below.parentNode !== host || fl.below.nextElementSibling) host.appendChild(fl.below);
    fl.above.style.height = `${from * h}px`;
    fl.below.style.height = `${(n - to) * h}px`;
    fl.from = from;
    fl.to = to;
    // Rows drawn once are kept for a return while the list stays; not more than a few windows.
    if (fl.rows.size > 4 * wanted.length + 100) for (const [entry, row] of fl.rows) if (!keep.has(row)) fl.rows.delete(entry);
    if (!settled) settleFriendsWindow();
  }

  // In the frame after a draw, the box as laid out: rows are of one height (a line of name, one
  // of status), which the text size changes; the box's height and place follow the page. The
  // window is drawn again when they moved.
  function settleFriendsWindow() {
    if (fl.settling) return;
    fl.settling = true;
    nextFrame(() => {
      fl.settling = false;
      const host = $('gaming-friends');
      const first = host && host.querySelector('.gaming-friend');
      if (!first) return;
      const rowHeight = QuorUtils.ownRect(first).height;
      const moved = (rowHeight > 0 && Math.abs(rowHeight - (fl.rowHeight || FRIEND_ROW_GUESS)) > 0.5)
        || host.clientHeight !== fl.viewHeight || host.scrollTop !== fl.scroll;
      if (rowHeight > 0) fl.rowHeight = rowHeight;
      fl.viewHeight = host.clientHeight;
      fl.scroll = host.scrollTop;
      if (moved) drawFriendsWindow(undefined, true);
    });
  }

  function focusFriendRow(i) {
    const host = $('gaming-friends');
    const n = fl.shown.length;
    if (!host || !n) return;
    const at = Math.max(0, Math.min(n - 1, i));
    drawFriendsWindow(at);
    const row = host.querySelector(`.gaming-friend[data-index="${at}"]`);
    if (!row) return;
    row.focus({ preventScroll: true });
    if (typeof row.scrollIntoView === 'function') row.scrollIntoView({ block: 'nearest' });
  }

  // While the pointer or the focus rests on the list its rows stay where they are; names that
  // came meanwhile are written into the rows shown, in place.
  function renameShownFriends(host) {
    for (const row of host.querySelectorAll('.gaming-friend')) {
      const entry = fl.shown[Number(row.dataset.index)];
      if (!entry || lcId(entry.rec.id) !== lcId(row.dataset.agentId)) continue;
      const name = shownName(entry.rec);
      const button = row.querySelector('.gaming-friend__name');
      if (!button || button.textContent === name) continue;
      nameFriendRow(row, button, name, entry.online);
    }
  }

  function nameFriendRow(row, button, name, on) {
    button.textContent = name;
    button.title = `Open ${name}'s profile`;
    row.setAttribute('aria-label', `${name}, ${on ? 'online' : 'offline'}`);
  }

  function friendRow({ rec, name, online: on }) {
    let line = on ? 'Online' : 'Offline';
    if (on && rec.region) line += ` · ${rec.region}`;
    const user = String(rec.userName || rec.legacyName || '');
    if (user && m.prefs.showUsernames !== false) line += ` · ${user}`;
    const nameBtn = el('button', { type: 'button', className: 'gaming-friend__name' });
    nameBtn.addEventListener('click', (ev) => { ev.stopPropagation(); call('QuorProfile', 'openAvatar', rec.id, { agent: currentFriend(rec) }); });
    const row = el('div', {
      className: `gaming-friend${on ? ' gaming-friend--online' : ''}`, role: 'listitem', tabindex: '0', 'data-agent-id': rec.id,
      title: 'Right-click for friend actions',
    }, [
      el('span', { className: 'gaming-friend__avatar' }, [
        thumb(rec, name, on, 'gaming-friend-avatar'),
        el('span', { className: `gaming-friend__avatar-status${on ? ' gaming-friend__avatar-status--online' : ''}` }),
      ]),
      el('span', { className: 'gaming-friend__text' }, [nameBtn, el('span', { className: 'gaming-friend__status', text: line })]),
    ]);
    nameFriendRow(row, nameBtn, name, on);
    row.addEventListener('dblclick', () => openImWith(currentFriend(rec)));
    row.addEventListener('contextmenu', (ev) => { ev.preventDefault(); openResidentMenu(currentFriend(rec), row); });
    row.addEventListener('keydown', (ev) => {
      if (ev.target !== row) return;
      if (ev.key === 'Enter') { ev.preventDefault(); openImWith(currentFriend(rec)); }
      else if (ev.key === 'ContextMenu' || (ev.key === 'F10' && ev.shiftKey)) { ev.preventDefault(); openResidentMenu(currentFriend(rec), row); }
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
    // A click on a resident's row opens its own menu; any other click outside the menu closes it.
    document.addEventListener('click', (ev) => {
      const menu = $('gaming-person-menu');
      const row = ev.target.closest && ev.target.closest('.gaming-person');
      if (menu && !menu.hidden && !menu.contains(ev.target) && !row) closeResidentMenu();
    });
    window.addEventListener('resize', () => drawRadar(true));
  }

  function drawPeopleWidgets() {
    drawPeople(false);
    drawFriends(false);
    drawRadar(false);
  }

  function wirePeopleEvents() {
    const t = glob('QuorTransport');
    const s = glob('QuorState');
    if (t && typeof t.on === 'function') {
      t.on('mute-list', (payload) => {
        const people = isObj(payload) && Array.isArray(payload.people) ? payload.people : null;
        if (!people) return;
        for (const e of people) {
          if (!isObj(e) || (e.type !== undefined && e.type !== 1)) continue;
          const id = lcId(e.id || e.uuid || e.agentId);
          if (id) m.blocked.add(id);
        }
        call('QuorState', 'markChatStale');
        scheduleRender();
      });
      // The friends module's block list changed (a block or unblock in the People tab).
      t.on('blocked-updated', () => { call('QuorState', 'markChatStale'); scheduleRender(); });
      t.on('avatar-animation', (payload) => {
        if (!isObj(payload)) return;
        const id = lcId(payload.avatarId || payload.id);
        if (!id) return;
        if (payload.away === true) pp.away.add(id);
        else if (payload.away === false) pp.away.delete(id);
        scheduleRender();
      });
      t.on('names-updated', () => { pp.namesSeen += 1; scheduleRender(); });
    }
    if (s && typeof s.on === 'function') {
      s.on('change', (patch) => { if (isObj(patch) && patch.region !== undefined) drawRadar(true); });
      s.on('reset', resetPeople);
    }
  }

  function resetPeople() {
    m.blocked.clear();
    pp.away.clear();
    pp.firstSeen.clear();
    pp.selected = '';
    closeResidentMenu();
  }

  return {
    RADAR_HINT, ACTIONS_HINT, pp, radarEntries, shownName, isFriend, usablePos, voiceInfo, isBlockedId, deferred, trackHover,
    drawPeople, buildPeopleWidgets, drawPeopleWidgets, wirePeopleEvents, openPeopleDialog, closePeopleDialog,
  };
};
