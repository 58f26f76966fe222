// The one store of the front end: the session as the views see it, the nearby-chat and events
// lists, the instant-message sessions with their unread counts, the selected tab and the
// session-lost flags. Notifications are synchronous.
const QuorState = (() => {
  'use strict';

  const LIST_CAP = 1000;
  const CHAT_CAP_MAX = 10000;
  // How long after a resident's last nearby line they still count as online in a conversation.
  const SPOKE_RECENTLY_MS = 10 * 60 * 1000;

  const state = {
    connected: false,
    connecting: false,
    agent: null,
    region: null,
    grid: 'agni',
    position: { x: 128, y: 128, z: 25 },
    fps: 45,
    zavoraBalance: null,
    buddies: [],
    radar: [],
    chatMessages: [],
    eventMessages: [],
    imSessions: {},
    activeImSession: null,
    parcel: null,
    unreadIm: 0,
    unreadChat: 0,
    unreadEvents: 0,
    unreadRadar: 0,
    landUpdated: false,
    activeTab: 'chat',
    radarRange: 96,
    radarAlerts: true,
    sessionLost: false,
    sessionLostReason: '',
    sessionLostDismissed: false,
    canBuyCurrency: true,
    buyNotice: '',
  };

  // The nearby-chat cap follows the chat-history preference of the visible shell (never below
  // the list cap, at most 10,000), so a longer history setting has lines to show.
  let chatCap = LIST_CAP;

  const handlers = new Map();

  function on(name, handler) {
    if (typeof handler !== 'function') return () => {};
    if (!handlers.has(name)) handlers.set(name, []);
    const entry = { handler };
    handlers.get(name).push(entry);
    return () => {
      const list = handlers.get(name);
      if (!list) return;
      const i = list.indexOf(entry);
      if (i >= 0) list.splice(i, 1);
    };
  }

  function emit(name, payload) {
    const list = handlers.get(name);
    if (!list) return;
    for (const entry of list.slice()) {
      try { entry.handler(payload, state); } catch (_) { /* one failing view never stops another */ }
    }
  }

  function get() { return state; }

  function patch(changes) {
    if (changes && typeof changes === 'object') Object.assign(state, changes);
    emit('change', changes || {});
  }

  function reset() {
    Object.assign(state, {
      connected: false, connecting: false, agent: null, region: null, buddies: [], radar: [],
      chatMessages: [], eventMessages: [], imSessions: {}, activeImSession: null, parcel: null,
      unreadIm: 0, unreadChat: 0, unreadEvents: 0, unreadRadar: 0, landUpdated: false,
      zavoraBalance: null, sessionLost: false, sessionLostReason: '', sessionLostDismissed: false,
    });
    emit('reset');
  }

  function gridOnline() { return !!state.connected && !state.sessionLost; }

  // The radar's residents, those with an id: what the people lists and the voice buttons list.
  function radarEntries() {
    const r = state.radar;
    return Array.isArray(r) ? r.filter((e) => e && typeof e === 'object' && !Array.isArray(e) && e.id) : [];
  }

  function setChatLimit(limit) {
    const n = Math.round(Number(limit));
    chatCap = Number.isFinite(n) ? Math.min(CHAT_CAP_MAX, Math.max(LIST_CAP, n)) : LIST_CAP;
    trimFront(state.chatMessages, chatCap);
    return chatCap;
  }

  function chatLimit() { return chatCap; }

  // One line over the cap (a line added to a full list) is shifted off, which the engine does
  // without moving the rest of the list; splice would copy the whole list for every line.
  function trimFront(list, cap) {
    if (list.length === cap + 1) list.shift();
    else if (list.length > cap) list.splice(0, list.length - cap);
  }

  // ---- nearby chat and events ----

  const NON_COUNTING_CHAT_KINDS = new Set([
    'script-dialog', 'script-permission', 'interactive-prompt', 'payment', 'motd', 'group-notice',
  ]);

  function chatCounts(m) {
    if (m.outgoing) return false;
    if (m.type === 'system' || m.source === 'system') return false;
    return !NON_COUNTING_CHAT_KINDS.has(m.kind);
  }

  function eventNeedsAttention(m) {
    if (m.kind === 'script-dialog' && m.dialog && m.dialog.resolved) return false;
    if (m.kind === 'script-permission' && m.permission && m.permission.resolved) return false;
    if (m.kind === 'interactive-prompt' && m.prompt && m.prompt.resolved) return false;
    if (m.kind === 'payment' && m.payment && m.payment.seen) return false;
    return true;
  }

  function addChatMessage(message) {
    if (!message || typeof message !== 'object') return;
    state.chatMessages.push(message);
    trimFront(state.chatMessages, chatCap);
    if (state.activeTab !== 'chat' && chatCounts(message)) state.unreadChat += 1;
    emit('chat', message);
  }

  // The nearby-chat lines drawn no longer show what they should (the look, the block list or a
  // resident's voice settings changed): the chat pane redraws every line at its next draw.
  function markChatStale() { emit('chat-stale'); }

  function addEventMessage(message) {
    if (!message || typeof message !== 'object') return;
    state.eventMessages.push(message);
    trimFront(state.eventMessages, LIST_CAP);
    if (state.activeTab !== 'events' && eventNeedsAttention(message)) state.unreadEvents += 1;
    emit('event', message);
  }

  function mergeInto(record, changes, nested) {
    for (const [k, v] of Object.entries(changes || {})) {
      if (nested.includes(k) && v && typeof v === 'object' && record[k] && typeof record[k] === 'object') {
        record[k] = Object.assign({}, record[k], v);
      } else {
        record[k] = v;
      }
    }
  }

  function patchIn(list, id, changes, nested, eventName) {
    if (id === undefined || id === null) return false;
    const m = list.find((x) => x && x.id === id);
    if (!m) return false;
    mergeInto(m, changes, nested);
    emit(eventName, m);
    return true;
  }

  function patchChatMessage(id, changes) {
    return patchIn(state.chatMessages, id, changes, ['dialog', 'permission', 'prompt'], 'chat-updated');
  }

  function patchEventMessage(id, changes) {
    return patchIn(state.eventMessages, id, changes, ['dialog', 'permission', 'prompt', 'payment'], 'event-updated');
  }

  function patchMessage(id, changes) {
    return patchChatMessage(id, changes) || patchEventMessage(id, changes);
  }

  // ---- instant-message sessions ----

  const lc = QuorUtils.lower;

  function isBase64Binary(text) {
    if (text.length < 16 || text.length % 4 !== 0 || !/^[A-Za-z0-9+/]+={0,2}$/.test(text)) return false;
    let decoded;
    try { decoded = atob(text); } catch (_) { return false; }
    for (let i = 0; i < decoded.length; i += 1) {
      const c = decoded.charCodeAt(i);
      if (c < 32 || c > 126) return true;
    }
    return false;
  }

  function isPlaceholderTitle(title) {
    if (typeof title !== 'string') return true;
    const t = title.trim();
    if (!t || t === 'Group chat' || t === 'Conference') return true;
    if (QuorUtils.isUuid(t)) return true;
    return isBase64Binary(t);
  }

  function resolveParticipantPresence(participant) {
    if (!participant || typeof participant !== 'object' || !participant.id) return participant;
    const copy = Object.assign({}, participant);
    const id = lc(participant.id);
    const friend = (state.buddies || []).find((b) => b && lc(b.id) === id);
    if (friend) {
      if (friend.online) {
        copy.online = true;
        if (friend.region) copy.region = friend.region;
      }
      if (!copy.name || copy.name === 'Resident') {
        if (friend.name) copy.name = friend.name;
      }
      if (!copy.userName && (friend.userName || friend.legacyName)) copy.userName = friend.userName || friend.legacyName;
      if (!copy.displayName && friend.displayName) copy.displayName = friend.displayName;
    }
    const near = (state.radar || []).find((r) => r && lc(r.id) === id);
    if (near) {
      copy.online = true;
      if (near.region) copy.region = near.region;
    }
    // Someone who spoke in nearby chat a moment ago is online.
    const since = Date.now() - SPOKE_RECENTLY_MS;
    if (!copy.online && state.chatMessages.some((m) => m && !m.outgoing && lc(m.fromId) === id && (m.timestamp || 0) >= since)) {
      copy.online = true;
    }
    return copy;
  }

  function newSession(id, fields) {
    return Object.assign({
      id, messages: [], unread: 0, typing: false, typingName: '', muted: false, dismissed: false,
      historyLoaded: false, lastMessage: '', updatedAt: Date.now(),
    }, fields);
  }

  function ensureImSession(participant) {
    const agentId = state.agent && state.agent.id ? lc(state.agent.id) : '';
    if (!agentId || !participant || !participant.id) return null;
    let id;
    try { id = QuorUtils.xorSessionId(agentId, lc(participant.id)); } catch (_) { return null; }
    const existing = state.imSessions[id];
    if (!existing) {
      const record = newSession(id, { participant: resolveParticipantPresence(Object.assign({}, participant)) });
      state.imSessions[id] = record;
      emit('im-session-new', record);
      return id;
    }
    const merged = Object.assign({}, existing.participant || {}, participant);
    const storedName = existing.participant && existing.participant.name;
    if (storedName && !QuorUtils.isUuid(storedName) && QuorUtils.isUuid(participant.name || '')) {
      merged.name = storedName;
    }
    existing.participant = resolveParticipantPresence(merged);
    if (existing.dismissed) {
      existing.dismissed = false;
      emit('im-sessions-updated');
    }
    return id;
  }

  function ensureKeyedSession(id, info) {
    if (!id) return id;
    if (state.imSessions[id]) return id;
    const i = info || {};
    const type = i.type === 'conference' ? 'conference' : (i.type || 'group');
    const title = typeof i.title === 'string' && i.title.trim()
      ? i.title : (type === 'conference' ? 'Conference' : 'Group chat');
    const record = newSession(id, { type, title, participant: { id, name: title, isSession: true }, participants: [] });
    state.imSessions[id] = record;
    emit('im-session-new', record);
    return id;
  }

  function sessionOnScreen(id) {
    return state.activeTab === 'im' && state.activeImSession === id;
  }

  function recountImUnread() {
    let sum = 0;
    for (const s of Object.values(state.imSessions)) sum += s.unread || 0;
    if (sum !== state.unreadIm) {
      state.unreadIm = sum;
      emit('change', { unreadIm: sum });
    }
    return state.unreadIm;
  }

  function addImMessage(sessionId, message, participant, session) {
    if (!message || typeof message !== 'object') return false;
    let id = sessionId;
    if (!id || !state.imSessions[id]) {
      if (session && session.type && session.type !== 'p2p' && id) {
        ensureKeyedSession(id, session);
      } else if (participant) {
        const pid = ensureImSession(participant);
        if (pid) id = pid;
      }
    }
    const s = id ? state.imSessions[id] : null;
    if (!s) return false;
    if (session && session.type === 'group' && s.type && s.type !== 'group') s.type = 'group';
    if (session && typeof session.title === 'string' && !isPlaceholderTitle(session.title) && isPlaceholderTitle(s.title) && s.type) {
      s.title = session.title;
      if (s.participant && s.participant.isSession) s.participant.name = session.title;
    }
    if (message.id !== undefined && message.id !== null && s.messages.some((m) => m.id === message.id)) return false;
    if (!message.outgoing) {
      s.typing = false;
      s.typingName = '';
      if (s.dismissed) {
        s.dismissed = false;
        emit('im-session-reopened', { sessionId: id });
        emit('im-sessions-updated');
      }
    }
    s.messages.push(message);
    trimFront(s.messages, LIST_CAP);
    s.lastMessage = typeof message.text === 'string' ? message.text : '';
    s.updatedAt = message.timestamp || Date.now();
    const counts = !message.outgoing && typeof message.text === 'string' && message.text.trim() !== ''
      && !s.muted && !sessionOnScreen(id);
    if (counts) {
      s.unread = (s.unread || 0) + 1;
      recountImUnread();
    }
    emit('im', { sessionId: id, message });
    return true;
  }

  function addImHistory(id, items) {
    const s = state.imSessions[id];
    if (!s || s.historyLoaded) return false;
    s.historyLoaded = true;
    if (!Array.isArray(items) || items.length === 0) return false;
    s.messages = items.concat(s.messages);
    trimFront(s.messages, LIST_CAP);
    emit('im-history', { sessionId: id });
    return true;
  }

  function markImSessionRead(id) {
    const s = state.imSessions[id];
    if (!s) return false;
    const had = (s.unread || 0) > 0;
    s.unread = 0;
    recountImUnread();
    return had;
  }

  function changeAfterRemoval(activeBefore, unreadBefore) {
    const changes = {};
    if (state.activeImSession !== activeBefore) changes.activeImSession = state.activeImSession;
    if (state.unreadIm !== unreadBefore) changes.unreadIm = state.unreadIm;
    if (Object.keys(changes).length) emit('change', changes);
  }

  function silentRecount() {
    let sum = 0;
    for (const s of Object.values(state.imSessions)) sum += s.unread || 0;
    state.unreadIm = sum;
  }

  function closeImSession(id) {
    if (!state.imSessions[id]) return false;
    const activeBefore = state.activeImSession;
    const unreadBefore = state.unreadIm;
    delete state.imSessions[id];
    if (state.activeImSession === id) state.activeImSession = null;
    silentRecount();
    emit('im-session-closed', id);
    changeAfterRemoval(activeBefore, unreadBefore);
    return true;
  }

  function dismissImSession(id) {
    const s = state.imSessions[id];
    if (!s) return false;
    if (s.type === 'group' || s.type === 'conference') return closeImSession(id);
    if (s.dismissed) return false;
    const activeBefore = state.activeImSession;
    const unreadBefore = state.unreadIm;
    s.dismissed = true;
    s.unread = 0;
    s.typing = false;
    s.typingName = '';
    if (state.activeImSession === id) state.activeImSession = null;
    silentRecount();
    emit('im-session-dismissed', id);
    emit('im-sessions-updated');
    changeAfterRemoval(activeBefore, unreadBefore);
    return true;
  }

  function remapImSession(from, to) {
    if (!from || !to || from === to) return false;
    const temp = state.imSessions[from];
    if (!temp) return false;
    const target = state.imSessions[to];
    if (target) {
      target.messages = temp.messages.concat(target.messages);
      trimFront(target.messages, LIST_CAP);
      target.unread = (target.unread || 0) + (temp.unread || 0);
      target.historyLoaded = !!(target.historyLoaded || temp.historyLoaded);
      delete state.imSessions[from];
    } else {
      delete state.imSessions[from];
      temp.id = to;
      if (temp.participant && temp.participant.isSession) temp.participant = Object.assign({}, temp.participant, { id: to });
      state.imSessions[to] = temp;
    }
    if (state.activeImSession === from) patch({ activeImSession: to });
    recountImUnread();
    emit('im-sessions-updated');
    return true;
  }

  function updateSessionRoster(id, participants, moderator) {
    const s = state.imSessions[id];
    if (!s) return false;
    s.participants = Array.isArray(participants) ? participants : [];
    if (moderator !== undefined) s.canModerate = !!moderator;
    emit('im-roster-updated', { sessionId: id, participants: s.participants, moderator: s.canModerate });
    return true;
  }

  function setSessionTyping(id, typing, name) {
    const s = state.imSessions[id];
    if (!s) return false;
    const t = !!typing;
    const n = t && typeof name === 'string' ? name : '';
    if (s.typing === t && s.typingName === n) return false;
    s.typing = t;
    s.typingName = n;
    emit('im-typing-changed', { sessionId: id, typing: t, fromName: n });
    return true;
  }

  function setSessionMuted(id, muted) {
    const s = state.imSessions[id];
    if (!s) return false;
    const next = muted === undefined ? !s.muted : !!muted;
    const changed = next !== !!s.muted;
    s.muted = next;
    if (next && s.unread) {
      s.unread = 0;
      recountImUnread();
    }
    if (changed) emit('im-sessions-updated');
    return next;
  }

  function renameSession(id, title) {
    const s = state.imSessions[id];
    if (!s || typeof title !== 'string' || isPlaceholderTitle(title) || title === s.title) return false;
    s.title = title;
    if (s.participant && s.participant.isSession) s.participant.name = title;
    emit('im-sessions-updated');
    return true;
  }

  function setSessionType(id, type) {
    const s = state.imSessions[id];
    if (!s || (type !== 'group' && type !== 'conference') || !s.type) return false;
    if (s.type === type || (s.type === 'group' && type === 'conference')) return false;
    s.type = type;
    emit('im-sessions-updated');
    return true;
  }

  function refreshImSessionPresence(id) {
    const s = state.imSessions[id];
    if (!s || !s.participant) return false;
    const before = s.participant;
    const after = resolveParticipantPresence(before);
    s.participant = after;
    const changed = !!before.online !== !!after.online || before.region !== after.region;
    if (changed) emit('im-sessions-updated');
    return changed;
  }

  // ---- lines of a session the page comes back to ----

  // Lines the core kept for a running session, put back without the notices of new lines (no
  // unread counts or sounds); a line already shown (same id) is not doubled.
  // chat: nearby lines, oldest first; im: {sessionId, message, participant, session} records.
  // late: lines that came after an earlier restore (they go in by time among the lines shown).
  // unread: the unread counts by session id that the page showed before the reload.
  function restoreSession({ chat, im, late, unread } = {}) {
    const lines = (Array.isArray(chat) ? chat : []).filter((m) => m && typeof m === 'object');
    const known = new Set(state.chatMessages.map((m) => m.id));
    const fresh = lines.filter((m) => m.id === undefined || !known.has(m.id)).map((m) => Object.assign({}, m, { restored: true }));
    if (fresh.length) {
      if (!late) state.chatMessages.unshift(...fresh);
      for (const m of late ? fresh : []) {
        const at = Number(m.timestamp) || 0;
        const i = state.chatMessages.findIndex((x) => (Number(x.timestamp) || 0) > at);
        state.chatMessages.splice(i < 0 ? state.chatMessages.length : i, 0, m);
      }
      trimFront(state.chatMessages, chatCap);
      emit('chat-updated', fresh[fresh.length - 1]);
    }
    const touched = new Set();
    for (const entry of Array.isArray(im) ? im : []) {
      if (!entry || typeof entry !== 'object' || !entry.message || typeof entry.message !== 'object') continue;
      const session = entry.session && typeof entry.session === 'object' ? entry.session : null;
      let id = entry.sessionId;
      if (!id || !state.imSessions[id]) {
        if (session && session.type && session.type !== 'p2p' && id) ensureKeyedSession(id, session);
        else if (entry.participant && typeof entry.participant === 'object') id = ensureImSession(entry.participant) || id;
      }
      const s = id ? state.imSessions[id] : null;
      if (!s) continue;
      // The core's lines stand in for the chat log's copy of this session.
      s.historyLoaded = true;
      const message = Object.assign({}, entry.message, { restored: true });
      if (message.id !== undefined && s.messages.some((m) => m.id === message.id)) continue;
      s.messages.push(message);
      touched.add(s);
    }
    for (const s of touched) {
      s.messages.sort((a, b) => (Number(a.timestamp) || 0) - (Number(b.timestamp) || 0));
      trimFront(s.messages, LIST_CAP);
      const last = s.messages[s.messages.length - 1];
      s.lastMessage = typeof last.text === 'string' ? last.text : '';
      s.updatedAt = last.timestamp || Date.now();
    }
    let counted = false;
    for (const [id, n] of Object.entries(unread && typeof unread === 'object' ? unread : {})) {
      const s = state.imSessions[id];
      const count = Math.min(Math.floor(Number(n)) || 0, s ? s.messages.length : 0);
      if (!s || count <= 0 || s.muted || sessionOnScreen(id) || (s.unread || 0) >= count) continue;
      s.unread = count;
      counted = true;
    }
    if (counted) recountImUnread();
    if (touched.size || counted) emit('im-sessions-updated');
  }

  return {
    restoreSession,
    NIL_UUID: QuorUtils.NIL_UUID,
    get, patch, reset, on, emit, gridOnline, radarEntries, setChatLimit, chatLimit,
    addChatMessage, markChatStale, addEventMessage, patchChatMessage, patchEventMessage, patchMessage,
    ensureImSession, ensureKeyedSession, addImMessage, addImHistory, markImSessionRead, recountImUnread,
    closeImSession, dismissImSession, remapImSession, updateSessionRoster, setSessionTyping,
    setSessionMuted, renameSession, setSessionType, resolveParticipantPresence, refreshImSessionPresence,
    isPlaceholderTitle,
  };
})();
QuorUtils.provide('QuorState', QuorState);
