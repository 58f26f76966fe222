// The instant-message panel: conversations in two sub tabs (people; groups and conferences),
// the open conversation's thread with its chat-log history, the composer with outgoing typing
// notices, the other side's typing indicator and unread counts. Lines are text, never markup.
const QuorIm = (() => {
  'use strict';

  const TYPING_REPEAT_MS = 4000;
  const TYPING_IDLE_MS = 5000;
  const INCOMING_TYPING_MS = 9000;
  const MAX_ELEMENTS = 1000;
  const BOTTOM_SLACK_PX = 40;
  const $ = (id) => document.getElementById(id);
  const glob = (name) => QuorUtils.module(name);

  const m = {
    started: false,
    sub: 'residents',
    outgoing: { sessionId: null, active: false, lastSent: 0, timer: null },
    incoming: new Map(),
    resize: () => {},
    membersOn: true,
    conference: { mode: 'create', sessionId: null },
    paying: false,
  };

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  const sessions = () => QuorState.get().imSessions || {};
  const isSessionType = (s) => !!s && (s.type === 'group' || s.type === 'conference');
  const subOf = (s) => (isSessionType(s) ? 'sessions' : 'residents');
  const imTabActive = () => QuorUtils.isShown('im');
  const openId = () => QuorState.get().activeImSession || null;

  function nameLines(p) {
    const rec = p || {};
    const info = rec.id ? QuorTransport.getCachedNameInfo(rec.id) : null;
    const src = info ? { displayName: info.displayName, userName: info.userName || info.label, name: info.label } : rec;
    return QuorUtils.agentNameLines(src);
  }

  function groupName(s) {
    const profiles = glob('QuorProfiles');
    const n = profiles && typeof profiles.getGroupName === 'function' ? profiles.getGroupName(s.id) : '';
    if (!n && profiles && typeof profiles.queueGroupName === 'function') profiles.queueGroupName(s.id);
    return n;
  }

  function titleOf(s) {
    if (isSessionType(s)) return (s.type === 'group' && groupName(s)) || s.title || nameLines(s.participant).title;
    return nameLines(s.participant).title;
  }

  // ---- the conversation list ----

  function badge(sub, count) {
    const btn = document.querySelector(`.im-subtab[data-im-sub="${sub}"] .im-subtab__badge`);
    if (!btn) return;
    btn.textContent = count > 99 ? '99+' : String(count);
    btn.hidden = count === 0;
  }

  function sessionRow(s) {
    const row = el('div', `im-session${s.id === openId() ? ' im-session--active' : ''}`);
    row.dataset.sessionId = s.id;
    const open = el('button', 'im-session__open');
    open.type = 'button';
    const title = titleOf(s);
    const pic = el('span', 'im-session__avatar avatar-thumb', QuorUtils.initials(title));
    if (isSessionType(s)) {
      pic.classList.add('im-session__avatar--session');
      if (s.type === 'group') {
        pic.setAttribute('data-agent-id', s.id);
        pic.setAttribute('data-kind', 'group');
        pic.setAttribute('data-resolve-image', '0');
        pic.setAttribute('data-label', title);
      }
      const members = Array.isArray(s.participants) ? s.participants.length : 0;
      if (members) pic.appendChild(el('span', 'im-session__count', members));
    } else if (s.participant) {
      pic.setAttribute('data-agent-id', s.participant.id);
      pic.setAttribute('data-resolve-image', '1');
      pic.setAttribute('data-label', title);
      if (s.participant.online) { pic.setAttribute('data-online', '1'); pic.classList.add('im-session__avatar--online'); }
    }
    const bodyEl = el('span', 'im-session__body');
    const top = el('span', 'im-session__top');
    top.appendChild(el('span', 'im-session__name', title));
    if (s.muted) { const g = el('span', 'im-session__muted-glyph', '🔕'); g.title = 'Notifications muted'; top.appendChild(g); }
    top.appendChild(el('span', 'im-session__time', QuorUtils.formatRelative(s.updatedAt)));
    bodyEl.appendChild(top);
    const sub = isSessionType(s) ? '' : nameLines(s.participant).subtitle;
    if (sub) bodyEl.appendChild(el('span', 'im-session__legacy', sub));
    const typing = !isSessionType(s) && s.typing;
    const preview = el('span', `im-session__preview${typing ? ' im-session__preview--typing' : ''}`,
      typing ? 'typing...' : (lastLine(s) || 'No messages yet'));
    bodyEl.appendChild(preview);
    open.append(pic, bodyEl);
    if (s.unread) open.appendChild(el('span', 'im-session__unread', s.unread > 99 ? '99+' : s.unread));
    open.addEventListener('click', () => openSession(s.id));
    const close = el('button', 'im-session__close icon-btn', '×');
    close.type = 'button';
    close.title = isSessionType(s) ? 'Leave session' : 'Close conversation';
    close.addEventListener('click', (ev) => { ev.stopPropagation(); closeSession(s.id); });
    row.append(open, close);
    return row;
  }

  // Under the open sessions, the resident's other groups, each a button that starts its chat.
  function groupStarts(open) {
    const profiles = glob('QuorProfiles');
    const groups = profiles && typeof profiles.getAgentGroups === 'function' ? profiles.getAgentGroups() : [];
    const openIds = new Set(open.map((s) => QuorUtils.lower(s.id)));
    const startable = groups.filter((g) => g && g.id && !openIds.has(QuorUtils.lower(g.id)))
      .map((g) => ({ id: g.id, name: String(g.name || '') || 'Group' }))
      .sort((a, b) => a.name.localeCompare(b.name));
    if (!startable.length) return [];
    const box = el('div', 'im-group-starts');
    box.setAttribute('role', 'group');
    box.setAttribute('aria-labelledby', 'im-group-starts-head');
    const head = el('p', 'im-group-starts__head', 'Start a group chat');
    head.id = 'im-group-starts-head';
    box.appendChild(head);
    for (const g of startable) {
      const b = el('button', 'im-group-start btn btn--ghost', g.name);
      b.type = 'button';
      b.title = `Open group chat: ${g.name}`;
      b.addEventListener('click', () => openGroupChat(g.id, g.name));
      box.appendChild(b);
    }
    return [box];
  }

  // The list's preview of the last line; an emote reads as it does in the thread.
  function lastLine(s) {
    const last = s.messages[s.messages.length - 1];
    if (last && last.emote && typeof last.text === 'string' && last.text === s.lastMessage) {
      return `${last.fromName || ''} ${emoteAction(last.text)}`.trim();
    }
    return s.lastMessage;
  }

  const isEmoteText = (text) => /^\/me[ ']/.test(text);
  const emoteAction = (text) => text.slice(3).trimStart();

  function renderList() {
    const list = $('im-sessions');
    const all = Object.values(sessions()).filter((s) => !s.dismissed);
    const sums = { residents: 0, sessions: 0 };
    for (const s of all) sums[subOf(s)] += s.unread || 0;
    badge('residents', sums.residents);
    badge('sessions', sums.sessions);
    if (!list) return;
    const shown = all.filter((s) => subOf(s) === m.sub).sort((a, b) => (b.updatedAt || 0) - (a.updatedAt || 0));
    const starts = m.sub === 'sessions' ? groupStarts(shown) : [];
    if (!shown.length) {
      list.replaceChildren(el('p', 'im-sessions__empty', m.sub === 'sessions' ? 'No group chats or conferences open.' : 'No conversations yet.'), ...starts);
      return;
    }
    list.replaceChildren(...shown.map(sessionRow), ...starts);
    const thumbs = glob('QuorAvatarThumb');
    if (thumbs && typeof thumbs.refresh === 'function') { try { thumbs.refresh(list); } catch (_) { /* optional */ } }
  }

  function redrawRow(id) {
    const list = $('im-sessions');
    const s = sessions()[id];
    const old = list && Array.from(list.children).find((c) => c.dataset && c.dataset.sessionId === id);
    if (old && s) old.replaceWith(sessionRow(s));
    else renderList();
  }

  function setSub(sub, redraw) {
    m.sub = sub === 'sessions' ? 'sessions' : 'residents';
    for (const b of document.querySelectorAll('.im-subtab')) {
      const on = b.getAttribute('data-im-sub') === m.sub;
      b.classList.toggle('im-subtab--active', on);
      b.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    if (redraw !== false) renderList();
  }

  // ---- the open conversation ----

  function messageEl(s, msg) {
    if (msg.history) return el('div', 'msg msg--history', msg.text);
    const row = el('div', `msg ${msg.outgoing ? 'msg--outgoing' : 'msg--incoming'}`);
    let text = String(msg.text === undefined || msg.text === null ? '' : msg.text);
    const name = msg.fromName || '';
    // An emote reads "<name> <action>" with the name once: the name of the line, then the action.
    if (msg.emote && isEmoteText(text)) { row.classList.add('msg--emote'); text = emoteAction(text); }
    const meta = el('div', 'msg__meta');
    const nameEl = el('span', 'msg__name', name);
    if (msg.fromId) { nameEl.setAttribute('data-agent-id', msg.fromId); nameEl.setAttribute('data-label', name); }
    meta.append(nameEl, el('span', 'msg__time', QuorUtils.formatTime(msg.timestamp || Date.now())));
    const body = el('p', 'msg__body');
    // Web links read and open as they do in the shell's nearby chat.
    const shell = glob('QuorGaming');
    const chat = glob('QuorChat');
    // The shell's links open on their own; the chat view's are bound here (once: a second
    // handler would ask twice, or show the place twice).
    if (shell && typeof shell.appendLinkedText === 'function') shell.appendLinkedText(body, text);
    else if (chat && typeof chat.appendLinkified === 'function') { chat.appendLinkified(body, text, false); chat.bindLinks(body); }
    else body.textContent = text;
    row.append(meta, body);
    if (msg.notSent) row.append(el('p', 'msg__status msg__status--failed', 'Not sent'));
    if (msg.notSent) row.classList.add('msg--failed');
    return row;
  }

  function atBottom(list) { return list.scrollHeight - list.scrollTop - list.clientHeight < BOTTOM_SLACK_PX; }

  function renderThread() {
    const list = $('im-messages');
    if (!list) return;
    const s = sessions()[openId()];
    if (!s) { list.replaceChildren(); renderHeader(); return; }
    const items = [];
    const msgs = s.messages.slice(-MAX_ELEMENTS);
    let lastHistory = -1;
    msgs.forEach((msg, i) => { if (msg.history) lastHistory = i; });
    msgs.forEach((msg, i) => {
      items.push(messageEl(s, msg));
      if (i === lastHistory) items.push(el('div', 'im-history-divider', 'From your chat log'));
    });
    list.replaceChildren(...items);
    list.scrollTop = list.scrollHeight;
    renderHeader();
  }

  function appendToThread(s, msg) {
    const list = $('im-messages');
    if (!list) return;
    const was = atBottom(list);
    list.appendChild(messageEl(s, msg));
    while (list.childElementCount > MAX_ELEMENTS) list.firstElementChild.remove();
    if (was) list.scrollTop = list.scrollHeight;
  }

  function renderHeader() {
    const nameBtn = $('im-thread-name');
    const status = $('im-thread-status');
    const s = sessions()[openId()];
    if (!nameBtn || !status) return;
    if (!s) {
      nameBtn.textContent = 'Conversation';
      nameBtn.disabled = true;
      status.textContent = '';
      renderTyping();
      renderActions();
      return;
    }
    if (isSessionType(s)) {
      const kind = s.type === 'group' ? 'Group chat' : 'Conference';
      nameBtn.textContent = s.title || nameLines(s.participant).title || kind;
      if (s.type === 'group' && groupName(s)) nameBtn.textContent = groupName(s);
      const n = Array.isArray(s.participants) ? s.participants.length : 0;
      status.textContent = `${kind} - ${n} ${n === 1 ? 'member' : 'members'}`;
      nameBtn.disabled = s.type !== 'group';
      nameBtn.title = s.type === 'group' ? 'View group profile' : '';
    } else {
      const lines = nameLines(s.participant);
      const p = s.participant || {};
      // Presence as known: online when anything says so, offline only for a friend the grid
      // reports offline, and no word at all for a resident nothing is known about.
      const knownOffline = !p.online && !!p.id && typeof QuorTransport.isBuddy === 'function' && QuorTransport.isBuddy(p.id);
      const presence = p.online ? (p.region ? `Online - ${p.region}` : 'Online') : (knownOffline ? 'Offline' : '');
      nameBtn.textContent = lines.title;
      status.textContent = [lines.subtitle, presence].filter(Boolean).join(' · ');
      nameBtn.disabled = false;
      nameBtn.title = 'View profile';
    }
    renderTyping();
    renderActions();
  }

  function renderTyping() {
    const box = $('im-typing');
    if (!box) return;
    const s = sessions()[openId()];
    const on = !!s && !isSessionType(s) && !!s.typing;
    box.hidden = !on;
    const text = $('im-typing-text');
    if (on && text) text.textContent = `${s.typingName || nameLines(s.participant).title || 'Someone'} is typing...`;
  }

  function updateControls() {
    const open = !!sessions()[openId()];
    const layout = $('im-layout');
    if (layout) layout.classList.toggle('im-layout--active', open);
    const empty = $('im-empty');
    if (empty) empty.hidden = open;
    for (const id of ['im-thread-body', 'im-messages']) { const e = $(id); if (e) e.hidden = !open; }
    // The composer works only with a conversation open and a session running.
    const usable = open && QuorState.gridOnline();
    const form = $('im-form');
    if (form) {
      form.classList.toggle('composer--disabled', !usable);
      for (const c of form.querySelectorAll('textarea, button')) c.disabled = !usable;
    }
    renderHeader();
  }

  function openSession(id) {
    const s = sessions()[id];
    if (!s) return;
    QuorState.refreshImSessionPresence(id);
    QuorState.markImSessionRead(id);
    QuorState.patch({ activeImSession: id });
    setSub(subOf(s), false);
    updateControls();
    renderList();
    renderThread();
    const nav = glob('QuorNavigation');
    if (nav) nav.switchTab('im');
    const input = $('im-input');
    if (input && !input.disabled) input.focus();
  }

  function startImWith(record) {
    const id = QuorState.ensureImSession(record || {});
    if (id) openSession(id);
    return id;
  }

  // A group or conference session is left and removed; a resident conversation is only
  // dismissed: it comes back, with its lines, when the resident writes again.
  function closeSession(id) {
    const s = sessions()[id];
    if (!s) return;
    if (isSessionType(s)) {
      QuorTransport.leaveImSession(id);
      QuorState.closeImSession(id);
    } else {
      QuorState.dismissImSession(id);
    }
    updateControls();
    renderList();
  }

  function openGroupChat(groupId, groupName) {
    if (!groupId) return null;
    if (!QuorState.gridOnline()) {
      QuorUtils.showToast('Connect to the grid to open group chat.', 'warning');
      return null;
    }
    const id = QuorState.ensureKeyedSession(groupId, { type: 'group', title: groupName });
    const r = QuorTransport.openGroupChat(groupId, groupName);
    openSession(id);
    return r;
  }

  // ---- conversation actions: header controls, members, conferences, payment, calls ----

  const voice = () => glob('QuorVoice');
  const friends = () => glob('QuorBuddies');
  const teleports = () => glob('QuorTeleportUI');
  const settingOn = (key) => {
    const st = glob('QuorSettings');
    return !st || typeof st.get !== 'function' || st.get(key) !== false;
  };
  const isResident = (s) => !!s && (!s.type || s.type === 'p2p');
  const residentId = (s) => (isResident(s) && s.participant ? s.participant.id : '');
  const lc = QuorUtils.lower;

  function voiceUsable() {
    const v = voice();
    return !!v && typeof v.startCall === 'function' && settingOn('voiceEnabled') && QuorState.gridOnline();
  }

  // The call in progress: {sessionId, origin} or null.
  function currentCall() {
    const v = voice();
    if (!v || typeof v.callInfo !== 'function') return null;
    const inCall = typeof v.inCall === 'function' ? v.inCall() : true;
    const info = inCall ? v.callInfo() : null;
    return info && typeof info === 'object' ? info : null;
  }

  function isThisCall(call, id) {
    return !!call && !!id && (lc(call.sessionId) === lc(id) || lc(call.origin) === lc(id));
  }

  function setControl(id, shown, enabled, title) {
    const b = $(id);
    if (!b) return null;
    b.hidden = !shown;
    b.disabled = !enabled;
    if (title !== undefined) b.title = title;
    return b;
  }

  function renderActions() {
    const id = openId();
    const s = sessions()[id];
    const open = !!s;
    const session = open && isSessionType(s);
    const conference = session && s.type === 'conference';
    const resident = open && isResident(s);
    const rid = residentId(s);

    const call = currentCall();
    const mine = isThisCall(call, id);
    const callBtn = setControl('im-call', open && voiceUsable(), !call || mine,
      mine ? 'Hang up' : (call ? 'Already in another call' : 'Start voice call'));
    if (callBtn) callBtn.classList.toggle('im-action-btn--active', mine);

    setControl('im-members', session, true, m.membersOn ? 'Hide members' : 'Show members');
    setControl('im-invite', conference, conference);
    const muteBtn = setControl('im-mute-session', session, true, s && s.muted ? 'Unmute notifications' : 'Mute notifications');
    if (muteBtn) {
      muteBtn.classList.toggle('im-action-btn--active', !!(s && s.muted));
      muteBtn.setAttribute('aria-pressed', s && s.muted ? 'true' : 'false');
    }
    const closeBtn = setControl('im-close', true, open, session ? 'Leave session' : 'Close conversation');
    if (closeBtn) {
      closeBtn.setAttribute('aria-label', closeBtn.title);
      closeBtn.textContent = session ? 'Leave' : 'Close';
    }
    setControl('im-profile', !conference, resident || (session && s.type === 'group'), session ? 'Group profile' : 'Profile');
    const buddy = resident && typeof QuorTransport.isBuddy === 'function' && QuorTransport.isBuddy(rid);
    setControl('im-pay', !session, resident);
    setControl('im-friend', !session, resident && !buddy, buddy ? 'Already friends' : 'Offer friendship');
    const online = resident && QuorTransport.isAgentOnline(rid, s.participant) !== false;
    setControl('im-tp-offer', !session, online, online || !resident ? 'Offer teleport' : 'Resident is offline');
    setControl('im-tp-request', !session, online, online || !resident ? 'Request teleport' : 'Resident is offline');
    const f = friends();
    const blocked = resident && !!f && typeof f.isBlocked === 'function' && f.isBlocked(rid);
    const blockBtn = setControl('im-block', true, resident, blocked ? 'Unblock resident' : 'Block resident');
    if (blockBtn) {
      blockBtn.classList.toggle('im-action-btn--active', blocked);
      blockBtn.setAttribute('aria-pressed', blocked ? 'true' : 'false');
    }
    fitActions();
    renderRoster();
  }

  // ---- the header's actions: those that fit on its row, the rest behind "More" ----

  // The actions in their order; Close stays on the row after "More".
  const ROW_ACTIONS = ['im-call', 'im-members', 'im-invite', 'im-mute-session', 'im-profile', 'im-pay', 'im-friend',
    'im-tp-offer', 'im-tp-request', 'im-block'];

  function setMoreMenu(open, focusFirst) {
    const menu = $('im-more-menu');
    const more = $('im-more');
    if (!menu || !more) return;
    const on = !!open && !more.hidden;
    menu.hidden = !on;
    more.setAttribute('aria-expanded', on ? 'true' : 'false');
    if (on && focusFirst) {
      const first = menuItems()[0];
      if (first) first.focus();
    }
  }

  const menuItems = () => {
    const menu = $('im-more-menu');
    return menu ? Array.from(menu.children).filter((b) => !b.hidden && !b.disabled) : [];
  };

  // Puts every action back on the row, then moves the last ones shown into the menu until the
  // row holds what is left without overflowing. Measured only while the head is laid out.
  function fitActions() {
    const bar = $('im-thread-actions');
    const menu = $('im-more-menu');
    const more = $('im-more');
    if (!bar || !menu || !more) return;
    const buttons = ROW_ACTIONS.map((id) => $(id)).filter(Boolean);
    for (const b of buttons) {
      b.removeAttribute('role');
      bar.insertBefore(b, more);
    }
    more.hidden = true;
    if (!bar.clientWidth || bar.scrollWidth <= bar.clientWidth + 1) { setMoreMenu(false); return; }
    more.hidden = false;
    const shown = buttons.filter((b) => !b.hidden);
    while (shown.length && bar.scrollWidth > bar.clientWidth + 1) {
      const b = shown.pop();
      b.setAttribute('role', 'menuitem');
      menu.insertBefore(b, menu.firstChild);
    }
    // What follows an action moved out goes with it, so the menu keeps the row's order.
    for (const b of buttons.slice(buttons.indexOf(menu.firstChild) + 1)) {
      if (b.parentNode !== menu) { b.setAttribute('role', 'menuitem'); menu.appendChild(b); }
    }
    if (!Array.from(menu.children).some((b) => !b.hidden)) { more.hidden = true; setMoreMenu(false); }
  }

  function initMoreMenu() {
    const more = $('im-more');
    const menu = $('im-more-menu');
    if (!more || !menu) return;
    more.addEventListener('click', (ev) => {
      ev.stopPropagation();
      setMoreMenu(menu.hidden, true);
    });
    more.addEventListener('keydown', (ev) => {
      if (ev.key === 'ArrowDown') { ev.preventDefault(); setMoreMenu(true, true); }
    });
    // An action chosen from the menu has run its own click handler by now.
    menu.addEventListener('click', (ev) => { if (ev.target.closest('button')) setMoreMenu(false); });
    menu.addEventListener('keydown', (ev) => {
      const items = menuItems();
      const i = items.indexOf(document.activeElement);
      if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
        ev.preventDefault();
        const next = items[(i + (ev.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length];
        if (next) next.focus();
      } else if (ev.key === 'Home' || ev.key === 'End') {
        ev.preventDefault();
        const next = ev.key === 'Home' ? items[0] : items[items.length - 1];
        if (next) next.focus();
      } else if (ev.key === 'Escape') {
        ev.preventDefault();
        ev.stopPropagation();
        setMoreMenu(false);
        more.focus();
      } else if (ev.key === 'Tab') {
        setMoreMenu(false);
      }
    });
    document.addEventListener('click', (ev) => {
      if (!menu.hidden && !menu.contains(ev.target) && ev.target !== more) setMoreMenu(false);
    });
    // The head changes width with the window and the column, and is measured once it is shown.
    const head = more.closest('.im-thread__head');
    if (head && typeof ResizeObserver === 'function') {
      let width = -1;
      new ResizeObserver(() => {
        if (head.clientWidth === width) return;
        width = head.clientWidth;
        fitActions();
      }).observe(head);
    }
  }

  function displayOf(rec) {
    const lines = nameLines(rec);
    return lines.title || (rec && rec.name) || (rec && rec.id) || '';
  }

  function renderRoster() {
    const box = $('im-roster');
    const s = sessions()[openId()];
    const on = !!s && isSessionType(s) && m.membersOn;
    if (box) box.hidden = !on;
    const list = $('im-roster-list');
    if (!on || !list) return;
    const members = Array.isArray(s.participants) ? s.participants.slice() : [];
    const count = $('im-roster-count');
    if (count) count.textContent = String(members.length);
    if (!members.length) { list.replaceChildren(el('p', 'conference-picker__empty', 'No members yet')); return; }
    members.sort((a, b) => (b.isModerator ? 1 : 0) - (a.isModerator ? 1 : 0)
      || String(a.name || a.id || '').localeCompare(String(b.name || b.id || '')));
    const me = lc((QuorState.get().agent || {}).id);
    const group = s.type === 'group';
    list.replaceChildren(...members.map((p) => {
      const row = el('div', 'im-roster__item');
      row.dataset.agentId = p.id;
      const own = lc(p.id) === me;
      const name = displayOf(p);
      const btn = el('button', `im-roster__name-btn${own ? ' im-roster__name-btn--static' : ''}`);
      btn.type = 'button';
      btn.appendChild(el('span', `im-roster__dot${p.online !== false ? ' im-roster__dot--online' : ''}`));
      btn.appendChild(el('span', `im-roster__name${p.muted ? ' im-roster__name--muted' : ''}`, name));
      if (group && p.isModerator) btn.appendChild(el('span', 'im-roster__mod', 'MOD'));
      if (own) {
        btn.disabled = true;
        btn.title = name;
      } else {
        btn.title = `View profile: ${name}`;
        btn.addEventListener('click', () => {
          const profile = glob('QuorProfile');
          if (profile && typeof profile.openAvatar === 'function') profile.openAvatar(p.id, { agent: { id: p.id, name } });
          else startImWith({ id: p.id, name });
        });
      }
      row.appendChild(btn);
      if (group && s.canModerate && !own) row.appendChild(muteButton(s.id, p));
      return row;
    }));
  }

  function muteButton(sessionId, p) {
    const b = el('button', `im-roster__mute${p.muted ? ' im-roster__mute--active' : ''}`, p.muted ? 'Allow' : 'Mute');
    b.type = 'button';
    b.title = p.muted ? 'Allow text chat' : 'Mute text chat';
    b.setAttribute('aria-label', `${b.title}: ${displayOf(p)}`);
    b.setAttribute('aria-pressed', p.muted ? 'true' : 'false');
    b.addEventListener('click', async () => {
      if (typeof QuorTransport.moderateSessionText !== 'function') {
        QuorUtils.showToast('Moderation is not available.', 'warning');
        return;
      }
      b.disabled = true;
      try {
        await QuorTransport.moderateSessionText(sessionId, p.id, !p.muted);
      } catch (e) {
        QuorUtils.showToast(`Moderation failed: ${(e && e.message) || e}`, 'warning');
      } finally {
        b.disabled = false;
      }
    });
    return b;
  }

  // ---- the conference dialog ----

  function openConferenceDialog(preselected, options) {
    const opts = options || {};
    if (!QuorState.gridOnline()) {
      QuorUtils.showToast('Connect to the grid to start a conference.', 'warning');
      return;
    }
    const dialog = $('conference-dialog');
    if (!dialog) return;
    m.conference = { mode: opts.mode === 'invite' ? 'invite' : 'create', sessionId: opts.sessionId || null };
    const invite = m.conference.mode === 'invite';
    $('conference-dialog-title').textContent = invite ? 'Invite to conference' : 'New conference chat';
    $('conference-submit').textContent = invite ? 'Invite' : 'Start';
    const excluded = new Set((opts.excludeIds || []).map(lc));
    const picked = new Set((preselected || []).map(lc));
    const rows = (QuorState.get().buddies || [])
      .filter((f) => f && f.id && !excluded.has(lc(f.id)))
      .map((f) => ({ f, lines: nameLines(f) }))
      .sort((a, b) => String(a.lines.title || '').localeCompare(String(b.lines.title || '')));
    const picker = $('conference-picker');
    const filter = $('conference-title');
    if (filter) filter.value = '';
    if (!rows.length) {
      picker.replaceChildren(el('p', 'conference-picker__empty', 'No contacts available. Add friends first.'));
    } else {
      picker.replaceChildren(...rows.map(({ f, lines }) => {
        const row = el('label', 'conference-picker__row');
        row.dataset.filter = lc([f.userName, lines.subtitle, lines.title].filter(Boolean).join(' '));
        const box = document.createElement('input');
        box.type = 'checkbox';
        box.value = f.id;
        box.checked = picked.has(lc(f.id));
        row.append(box, el('span', 'conference-picker__name', lines.title || f.name || f.id));
        return row;
      }));
    }
    try { dialog.showModal(); } catch (_) { dialog.setAttribute('open', ''); }
  }

  function filterPicker() {
    const text = lc(($('conference-title') || {}).value);
    for (const row of document.querySelectorAll('#conference-picker .conference-picker__row')) {
      row.hidden = !!text && !String(row.dataset.filter || '').includes(text);
    }
  }

  function closeDialog(id) {
    const d = $(id);
    if (!d) return;
    QuorUtils.dismissDialog(d);
    d.removeAttribute('open');
  }

  async function submitConference(ev) {
    if (ev) ev.preventDefault();
    const ids = Array.from(document.querySelectorAll('#conference-picker input[type="checkbox"]:checked')).map((b) => b.value);
    if (!ids.length) {
      QuorUtils.showToast('Select at least one participant.', 'warning');
      return;
    }
    closeDialog('conference-dialog');
    const mode = m.conference || { mode: 'create' };
    if (mode.mode === 'invite') {
      try {
        const r = await QuorTransport.inviteToSession(mode.sessionId, ids);
        if (r && r.sent === true) QuorUtils.showToast(`Invited ${ids.length}${ids.length === 1 ? ' person.' : ' people.'}`, 'success');
        else QuorUtils.showToast(`Could not invite: ${(r && r.error) || 'no answer'}`, 'warning');
      } catch (e) {
        QuorUtils.showToast(`Could not invite: ${(e && e.message) || e}`, 'warning');
      }
      return;
    }
    // The adapter announces the conference under a temporary id at once; it is opened then, and
    // dropped again when the grid refuses to start it.
    const before = new Set(Object.keys(sessions()));
    const started = QuorTransport.startConference(ids, '');
    const temp = Object.keys(sessions()).find((k) => !before.has(k));
    if (temp) openSession(temp);
    try {
      const rec = await started;
      if (!temp && rec && rec.sessionId && sessions()[rec.sessionId]) openSession(rec.sessionId);
    } catch (e) {
      if (temp && sessions()[temp]) QuorState.closeImSession(temp);
      updateControls();
      renderList();
      QuorUtils.showToast(`Could not start conference: ${(e && e.message) || e}`, 'warning');
    }
  }

  // ---- payment ----

  function openPayDialog() {
    const s = sessions()[openId()];
    const dialog = $('pay-dialog');
    if (!dialog || !isResident(s)) return;
    const lines = nameLines(s.participant);
    $('pay-target-name').textContent = `Pay ${lines.title || (s.participant && s.participant.name) || 'resident'}`;
    $('pay-amount').value = '';
    $('pay-note').value = '';
    dialog.dataset.targetId = residentId(s);
    try { dialog.showModal(); } catch (_) { dialog.setAttribute('open', ''); }
  }

  async function submitPay(ev) {
    if (ev) ev.preventDefault();
    const dialog = $('pay-dialog');
    const submit = $('pay-submit');
    if (!dialog || m.paying) return;
    const target = dialog.dataset.targetId;
    const amount = Math.trunc(Number($('pay-amount').value));
    if (!target || !Number.isFinite(amount) || amount < 1) return;
    m.paying = true;
    if (submit) submit.disabled = true;
    try {
      const r = await QuorTransport.payResident(target, amount, $('pay-note').value.trim());
      if (r && r.sent === true) {
        QuorUtils.showToast('Payment sent.', 'success');
        closeDialog('pay-dialog');
      } else {
        QuorUtils.showToast('Payment failed.', 'warning');
      }
    } catch (e) {
      QuorUtils.showToast(`Payment failed: ${(e && e.message) || e}`, 'warning');
    } finally {
      m.paying = false;
      if (submit) submit.disabled = false;
    }
  }

  // ---- friendship, blocking, teleports, calls ----

  async function offerFriend() {
    const s = sessions()[openId()];
    if (!isResident(s)) return;
    const name = nameLines(s.participant).title || s.participant.name || 'this resident';
    const yes = await QuorUtils.confirm({ title: 'Offer friendship?', message: `Send a friendship offer to ${name}?`, confirmLabel: 'Send offer' });
    if (!yes) return;
    try {
      const r = await QuorTransport.offerFriendship(residentId(s));
      if (r && r.alreadyFriend) { QuorUtils.showToast('Already friends.', 'warning'); renderActions(); }
      else if (r && r.sent === true) QuorUtils.showToast('Friendship offer sent.', 'success');
      else QuorUtils.showToast('Could not send friendship offer.', 'warning');
    } catch (_) {
      QuorUtils.showToast('Could not send friendship offer.', 'warning');
    }
  }

  async function toggleBlock() {
    const s = sessions()[openId()];
    const f = friends();
    if (!isResident(s) || !f) return;
    const id = residentId(s);
    const name = nameLines(s.participant).title || s.participant.name || '';
    try {
      if (typeof f.isBlocked === 'function' && f.isBlocked(id)) {
        await f.unblock(id, name);
      } else {
        const yes = await QuorUtils.confirm({
          title: 'Block this resident?',
          message: `Block ${name}? You will stop seeing their chat and messages, on this and any other viewer you use.`,
          confirmLabel: 'Block', danger: true,
        });
        if (!yes) return;
        await f.block(id, name);
      }
    } catch (e) {
      QuorUtils.showToast((e && e.message) || String(e), 'warning');
    }
    renderActions();
  }

  function teleportAction(kind) {
    const s = sessions()[openId()];
    const tp = teleports();
    if (!isResident(s) || !tp) return;
    const name = nameLines(s.participant).title || s.participant.name || '';
    const fn = kind === 'offer' ? tp.offerTo : tp.requestFrom;
    Promise.resolve(fn(residentId(s), name, s.participant)).catch(() => {});
  }

  function callAction() {
    const id = openId();
    const s = sessions()[id];
    const v = voice();
    if (!s || !v) return;
    const call = currentCall();
    if (isThisCall(call, id)) { v.endCall(); return; }
    if (call) return;
    const name = s.title || nameLines(s.participant).title || 'Voice call';
    if (isSessionType(s)) v.startCall(id, name);
    else v.startP2PCall(id, residentId(s), name);
  }

  async function onCallInvite(p) {
    const v = voice();
    if (!p || !p.sessionId || !v || !settingOn('voiceEnabled') || currentCall()) return;
    const caller = p.fromName || 'Someone';
    let message = `${caller} is inviting you to a voice call`;
    if (p.sessionName && p.sessionName !== p.fromName) message += ` in "${p.sessionName}"`;
    const join = await QuorUtils.confirm({ title: 'Incoming voice call', message: `${message}.`, confirmLabel: 'Join call', cancelLabel: 'Decline' });
    if (p.invitationType !== 2) {
      QuorBridge.invoke(join ? 'sl_chat_session_accept' : 'sl_chat_session_decline', { sessionId: p.sessionId }).catch(() => {});
    }
    if (join && typeof v.answerCall === 'function') v.answerCall(p);
  }

  function profileAction() {
    const s = sessions()[openId()];
    const profile = glob('QuorProfile');
    if (!s || !profile || s.type === 'conference') return;
    if (s.type === 'group') {
      const opts = { isMember: true };
      if (s.title) opts.group = { name: s.title };
      profile.openGroup(s.id, opts);
    } else if (s.participant) {
      profile.openAvatar(s.participant.id, { agent: s.participant });
    }
  }

  function toggleMuteSession() {
    const id = openId();
    const s = sessions()[id];
    if (!s) return;
    QuorState.setSessionMuted(id, !s.muted);
    QuorUtils.showToast(sessions()[id] && sessions()[id].muted ? 'Notifications muted for this session.' : 'Notifications unmuted.', 'success', 2500);
    renderActions();
    renderList();
  }

  function copyToClipboard(text, toast) {
    const clip = globalThis.navigator && navigator.clipboard;
    const done = () => QuorUtils.showToast(toast, 'success');
    if (clip && typeof clip.writeText === 'function') clip.writeText(String(text)).then(done, () => {});
  }

  function registerMenus() {
    const menus = glob('QuorContextMenu');
    if (!menus || typeof menus.register !== 'function') return;
    menus.register('.im-session', (row) => {
      const id = row.dataset.sessionId;
      const s = sessions()[id];
      if (!s) return [];
      const out = [{ label: 'Open conversation', action: () => openSession(id) }];
      if (isSessionType(s)) out.push({ label: s.muted ? 'Unmute notifications' : 'Mute notifications', action: () => { QuorState.setSessionMuted(id, !s.muted); renderList(); renderActions(); } });
      out.push({ label: isSessionType(s) ? 'Leave session' : 'Close conversation', action: () => closeSession(id) });
      const rid = residentId(s);
      if (rid) {
        out.push({ label: 'View profile', action: () => { const p = glob('QuorProfile'); if (p) p.openAvatar(rid, { agent: s.participant }); } });
        out.push({ label: 'Copy UUID', action: () => copyToClipboard(rid, 'UUID copied') });
      }
      return out;
    });
    menus.register('.im-thread__title', () => {
      const s = sessions()[openId()];
      if (!s) return [];
      const rid = residentId(s);
      const out = [];
      if (rid) out.push({ label: 'View profile', action: profileAction });
      const name = (s.participant && rid && (nameLines(s.participant).title || s.participant.name)) || s.title;
      if (name) out.push({ label: 'Copy name', action: () => copyToClipboard(name, 'Name copied') });
      out.push({ label: 'Copy UUID', action: () => copyToClipboard(rid || s.id, 'UUID copied') });
      return out;
    });
  }

  function initActions() {
    const on = (id, fn) => { const b = $(id); if (b) b.addEventListener('click', fn); };
    on('im-call', callAction);
    on('im-members', () => { m.membersOn = !m.membersOn; renderActions(); });
    on('im-invite', () => {
      const s = sessions()[openId()];
      if (!s || s.type !== 'conference') return;
      openConferenceDialog([], { mode: 'invite', sessionId: s.id, excludeIds: (s.participants || []).map((p) => p.id) });
    });
    on('im-mute-session', toggleMuteSession);
    on('im-close', () => { const id = openId(); if (id) closeSession(id); });
    on('im-profile', profileAction);
    on('im-pay', openPayDialog);
    on('im-friend', offerFriend);
    on('im-tp-offer', () => teleportAction('offer'));
    on('im-tp-request', () => teleportAction('request'));
    on('im-block', toggleBlock);
    initMoreMenu();
    on('im-new-conference', () => openConferenceDialog([], { mode: 'create' }));
    on('im-back', () => { QuorState.patch({ activeImSession: null }); updateControls(); renderList(); });
    on('conference-cancel', () => closeDialog('conference-dialog'));
    on('pay-cancel', () => closeDialog('pay-dialog'));
    const confForm = $('conference-form');
    if (confForm) confForm.addEventListener('submit', submitConference);
    const filter = $('conference-title');
    if (filter) filter.addEventListener('input', filterPicker);
    const payForm = $('pay-form');
    if (payForm) payForm.addEventListener('submit', submitPay);
    for (const b of document.querySelectorAll('.im-tab-link')) {
      b.addEventListener('click', () => { const nav = glob('QuorNavigation'); if (nav) nav.switchTab(b.getAttribute('data-tab-link')); });
    }
    QuorTransport.on('voice-call-invite', onCallInvite);
    QuorTransport.on('voice-call', renderActions);
    QuorTransport.on('mute-list', renderActions);
    QuorTransport.on('buddies-updated', () => { if (imTabActive()) { renderActions(); renderList(); } });
    // The header counts the members the roster lists (and draws the roster with its actions).
    QuorState.on('im-roster-updated', (p) => { if (p && p.sessionId === openId()) renderHeader(); });
    const st = glob('QuorSettings');
    if (st && typeof st.onChange === 'function') st.onChange((key) => { if (key === 'voiceEnabled') renderActions(); });
    registerMenus();
  }

  function activate() {
    const id = openId();
    if (id && sessions()[id]) QuorState.markImSessionRead(id);
    else {
      // With nothing chosen and one conversation waiting, that one is what the resident came for.
      const waiting = Object.keys(sessions()).filter((k) => sessions()[k].unread > 0);
      if (waiting.length === 1) { openSession(waiting[0]); return; }
    }
    renderList();
    updateControls();
    renderThread();
  }

  // ---- sending and typing ----

  function stopTyping() {
    const o = m.outgoing;
    if (o.timer) clearTimeout(o.timer);
    if (o.active && o.sessionId) QuorTransport.sendTypingState(o.sessionId, false);
    m.outgoing = { sessionId: null, active: false, lastSent: 0, timer: null };
  }

  function onInput() {
    const input = $('im-input');
    if (!input || !input.value.trim()) { stopTyping(); return; }
    const id = openId();
    const s = sessions()[id];
    if (typeof QuorTransport.sendTypingState !== 'function' || !s || isSessionType(s) || !QuorState.gridOnline()) return;
    const o = m.outgoing;
    const now = Date.now();
    if (!o.active || o.sessionId !== id) {
      if (o.active && o.sessionId) QuorTransport.sendTypingState(o.sessionId, false);
      o.sessionId = id;
      o.active = true;
      o.lastSent = now;
      QuorTransport.sendTypingState(id, true);
    } else if (now - o.lastSent > TYPING_REPEAT_MS) {
      o.lastSent = now;
      QuorTransport.sendTypingState(id, true);
    }
    if (o.timer) clearTimeout(o.timer);
    o.timer = setTimeout(stopTyping, TYPING_IDLE_MS);
  }

  function send(ev) {
    if (ev) ev.preventDefault();
    const input = $('im-input');
    const id = openId();
    if (!input || !id || !sessions()[id]) return;
    const text = input.value.trim();
    if (!text || !QuorState.gridOnline()) return;
    const agent = QuorState.get().agent || {};
    const msg = {
      id: QuorUtils.uuid(), fromId: agent.id, fromName: agent.displayName || agent.name || 'You', text, outgoing: true, timestamp: Date.now(),
      emote: isEmoteText(text),
    };
    Promise.resolve(QuorTransport.sendIm(id, text)).catch(() => {
      // The line stays in the thread, marked as not sent.
      msg.notSent = true;
      if (openId() === id && imTabActive()) renderThread();
      QuorUtils.showToast('Your message could not be sent.', 'warning');
    });
    QuorState.addImMessage(id, msg);
    input.value = '';
    m.resize();
    stopTyping();
  }

  function onIncomingTyping(p) {
    if (!p || !p.sessionId) return;
    const t = m.incoming.get(p.sessionId);
    if (t) clearTimeout(t);
    m.incoming.delete(p.sessionId);
    if (p.typing) {
      m.incoming.set(p.sessionId, setTimeout(() => {
        m.incoming.delete(p.sessionId);
        QuorState.setSessionTyping(p.sessionId, false);
      }, INCOMING_TYPING_MS));
    }
    if (!imTabActive()) return;
    renderList();
    if (p.sessionId === openId()) renderTyping();
  }

  function onArrival(p) {
    if (!p || !imTabActive()) return;
    const s = sessions()[p.sessionId];
    if (!s) return;
    if (p.sessionId === openId()) {
      appendToThread(s, p.message);
      QuorState.markImSessionRead(p.sessionId);
      redrawRow(p.sessionId);
      renderTyping();
    } else if (p.message && !p.message.outgoing && !s.muted) {
      renderList();
    }
  }

  function reset() {
    for (const t of m.incoming.values()) clearTimeout(t);
    m.incoming.clear();
    if (m.outgoing.timer) clearTimeout(m.outgoing.timer);
    m.outgoing = { sessionId: null, active: false, lastSent: 0, timer: null };
    for (const id of ['im-sessions', 'im-messages']) { const e = $(id); if (e) e.replaceChildren(); }
    badge('residents', 0);
    badge('sessions', 0);
    const box = $('im-typing');
    if (box) box.hidden = true;
    updateControls();
  }

  function init() {
    if (m.started) return;
    m.started = true;
    const form = $('im-form');
    const input = $('im-input');
    if (form) form.addEventListener('submit', send);
    if (input) {
      const grow = QuorUtils.bindAutoGrowTextarea(input, { maxRows: 3 });
      const count = QuorUtils.watchLength(input);
      m.resize = () => { grow(); count(); };
      input.addEventListener('input', onInput);
      input.addEventListener('blur', stopTyping);
    }
    for (const b of document.querySelectorAll('.im-subtab')) b.addEventListener('click', () => setSub(b.getAttribute('data-im-sub')));
    const nameBtn = $('im-thread-name');
    if (nameBtn) nameBtn.addEventListener('click', profileAction);
    initActions();
    QuorState.on('im-session-new', renderList);
    QuorState.on('im-session-reopened', (p) => {
      const s = p && sessions()[p.sessionId];
      if (s && s.messages.length) onArrival({ sessionId: p.sessionId, message: s.messages[s.messages.length - 1] });
      else if (imTabActive()) renderList();
    });
    QuorState.on('im-sessions-updated', () => { renderList(); if (imTabActive()) renderHeader(); });
    QuorState.on('im-history', (p) => { if (p && p.sessionId === openId() && imTabActive()) renderThread(); });
    QuorState.on('im', onArrival);
    QuorState.on('im-typing-changed', onIncomingTyping);
    for (const n of ['im-session-closed', 'im-session-dismissed']) QuorState.on(n, () => { updateControls(); renderList(); });
    QuorState.on('reset', reset);
    QuorState.on('change', (c) => { if (c && ('connected' in c || 'sessionLost' in c)) updateControls(); });
    QuorTransport.on('names-updated', () => { if (imTabActive()) { renderList(); renderHeader(); } });
    const profiles = glob('QuorProfiles');
    if (profiles && typeof profiles.onChange === 'function') {
      profiles.onChange((c) => { if (c && (c.kind === 'group' || c.kind === 'membership') && imTabActive()) renderList(); });
    }
    updateControls();
  }

  return { init, openSession, startImWith, openGroupChat, openConferenceDialog, activate, closeSession };
})();
QuorUtils.provide('QuorIm', QuorIm);
