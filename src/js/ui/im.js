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
  // The other modules are script-level constants of the page, not properties of the window:
  // each is looked up by its own name, when used.
  const MODULES = {
    QuorNavigation: () => (typeof QuorNavigation !== 'undefined' ? QuorNavigation : null),
    QuorProfiles: () => (typeof QuorProfiles !== 'undefined' ? QuorProfiles : null),
    QuorAvatarThumb: () => (typeof QuorAvatarThumb !== 'undefined' ? QuorAvatarThumb : null),
    QuorChat: () => (typeof QuorChat !== 'undefined' ? QuorChat : null),
    QuorProfile: () => (typeof QuorProfile !== 'undefined' ? QuorProfile : null),
    QuorGaming: () => (typeof QuorGaming !== 'undefined' ? QuorGaming : null),
  };
  const glob = (name) => (MODULES[name] && MODULES[name]()) || (typeof globalThis[name] !== 'undefined' ? globalThis[name] : null);

  const m = {
    started: false,
    sub: 'residents',
    outgoing: { sessionId: null, active: false, lastSent: 0, timer: null },
    incoming: new Map(),
    resize: () => {},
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
  const imTabActive = () => { const n = glob('QuorNavigation'); return n ? n.isTabActive('im') : QuorState.get().activeTab === 'im'; };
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
    if (!shown.length) {
      list.replaceChildren(el('p', 'im-sessions__empty', m.sub === 'sessions' ? 'No group chats or conferences open.' : 'No conversations yet.'));
      return;
    }
    list.replaceChildren(...shown.map(sessionRow));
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
    if (shell && typeof shell.appendLinkedText === 'function') shell.appendLinkedText(body, text);
    else if (chat && typeof chat.appendLinkified === 'function') chat.appendLinkified(body, text, false);
    else body.textContent = text;
    row.append(meta, body);
    if (msg.notSent) row.append(el('p', 'msg__status msg__status--failed', 'Not sent'));
    if (msg.notSent) row.classList.add('msg--failed');
    if (chat && typeof chat.bindLinks === 'function') chat.bindLinks(row);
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
  }

  function startImWith(record) {
    const id = QuorState.ensureImSession(record || {});
    if (id) openSession(id);
    return id;
  }

  function closeSession(id) {
    const s = sessions()[id];
    if (!s) return;
    if (isSessionType(s)) QuorTransport.leaveImSession(id);
    QuorState.dismissImSession(id);
  }

  function openGroupChat(groupId, groupName) {
    const r = QuorTransport.openGroupChat(groupId, groupName);
    const id = QuorState.ensureKeyedSession(groupId, { type: 'group', title: groupName });
    openSession(id);
    return r;
  }

  function activate() {
    const id = openId();
    if (id && sessions()[id]) QuorState.markImSessionRead(id);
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
      m.resize = QuorUtils.bindAutoGrowTextarea(input, { maxRows: 3 });
      input.addEventListener('input', onInput);
      input.addEventListener('blur', stopTyping);
    }
    for (const b of document.querySelectorAll('.im-subtab')) b.addEventListener('click', () => setSub(b.getAttribute('data-im-sub')));
    const nameBtn = $('im-thread-name');
    if (nameBtn) {
      nameBtn.addEventListener('click', () => {
        const s = sessions()[openId()];
        const profile = glob('QuorProfile');
        if (!s || !profile) return;
        if (s.type === 'group' && typeof profile.openGroup === 'function') profile.openGroup(s.id);
        else if (!isSessionType(s) && s.participant && typeof profile.openAvatar === 'function') profile.openAvatar(s.participant.id);
      });
    }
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

  return { init, openSession, startImWith, openGroupChat, activate, closeSession };
})();
