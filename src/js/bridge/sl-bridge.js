/*
 * QuorSLBridge: the Second Life adapter behind QuorTransport.
 *
 * Runs the login dialogue with the core (bridge_login rounds while the
 * resident answers terms-of-service, critical-message and multi-factor
 * prompts), starts the session, maps every facade operation onto one core
 * command and re-publishes the core's events on the transport bus, keeping
 * small caches of names, group names and friends.
 */
const QuorSLBridge = (() => {
  'use strict';

  const EVENT_PREFIX = 'corvale-viewer://';
  const MFA_KEY_PREFIX = 'corvale-mfa-';
  const MAX_LOGIN_ROUNDS = 12;
  const GROUP_ACTION_WAIT_MS = 15000;
  const PARCEL_INFO_WAIT_MS = 12000;
  // Friends' ids per name lookup at login (the core asks the service 40 at a time).
  const NAME_LOOKUP_PART = 1000;

  const AL_ACCESS = 1;
  const AL_BAN = 2;
  const AL_ALLOW_EXPERIENCE = 8;
  const AL_BLOCK_EXPERIENCE = 16;

  // Core events re-published on the bus unchanged.
  const PASSTHROUGH_EVENTS = [
    'connected', 'disconnected', 'session-lost', 'caps-status', 'region', 'position', 'parcel',
    'chat', 'event', 'event-answered', 'im', 'im-typing', 'im-roster', 'im-session-force-close', 'im-session-remap',
    'im-session-started', 'money-balance', 'radar-update', 'avatar-animation', 'map-blocks',
    'map-agents', 'map-items', 'stats', 'teleport-started', 'teleport-progress', 'teleport-finish',
    'teleport-failed', 'teleport-offer', 'teleport-request', 'teleport-accepted', 'teleport-declined',
    'sit-state', 'object-properties', 'pay-price', 'mute-list', 'region-restart', 'net-rate',
    'covenant', 'covenant-text', 'parcel-access', 'parcel-object-owners', 'script-source',
    'script-created', 'notecard-source', 'notecard-created', 'voice-neighbours', 'voice-call-invite',
    'close-requested',
  ];

  const MSG = {
    noBackend: 'The Zoph Client core is unavailable: open this page from the application (its window or its browser host), not as a plain web page.',
    outOfDate: 'This viewer is out of date and must be updated to log in.',
    codeRejected: 'Authenticator code rejected. Generate a new code and try again.',
    loginFailed: 'Login failed.',
    needsInteraction: 'Login requires user interaction (TOS/MFA).',
    cancelled: 'Login cancelled.',
    codeRequired: 'Authenticator code required.',
    tooManyRounds: 'Login failed after multiple attempts.',
    reconnectFailed: 'Reconnect failed.',
  };

  const state = {
    eventsAttached: false,
    agentId: '',
    grid: 'agni',
    names: new Map(),
    friendSet: new Set(),
    online: new Map(),
    friends: [],
    groupNames: new Map(),
    groupWaiters: new Map(),
    parcelWaiters: new Map(),
    rememberedKey: '',
  };

  // ---- small helpers --------------------------------------------------

  const lc = QuorUtils.lower;
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const text = (v) => (typeof v === 'string' ? v : '');
  const num = (v, dflt) => {
    const n = Number(v);
    return v === null || v === undefined || v === '' || !Number.isFinite(n) ? dflt : n;
  };
  const numOr = (v, dflt) => {
    const n = Number(v);
    return Number.isFinite(n) && n !== 0 ? n : dflt;
  };
  const quiet = (p) => { Promise.resolve(p).catch(() => {}); };

  function invoke(cmd, args) {
    try {
      if (typeof QuorBridge === 'undefined' || !QuorBridge || typeof QuorBridge.invoke !== 'function') {
        return Promise.reject(new Error(MSG.noBackend));
      }
      return Promise.resolve(QuorBridge.invoke(cmd, args || {})).catch((e) => {
        throw e instanceof Error ? e : new Error(String(e));
      });
    } catch (e) {
      return Promise.reject(e instanceof Error ? e : new Error(String(e)));
    }
  }
  const sent = (p) => p.then(() => ({ sent: true }));
  // For operations whose callers often ignore the answer: the caller still sees a rejection,
  // but an ignored one is not reported as unhandled.
  const handled = (p) => { p.catch(() => {}); return p; };

  function emit(name, payload) {
    try {
      if (typeof QuorTransport !== 'undefined' && QuorTransport && typeof QuorTransport.emit === 'function') {
        QuorTransport.emit(name, payload);
      }
    } catch (_) { /* bus handlers are isolated by the bus */ }
  }

  function store() {
    try {
      if (typeof QuorState !== 'undefined' && QuorState && typeof QuorState.get === 'function') {
        return QuorState.get() || {};
      }
    } catch (_) { /* fall through */ }
    return {};
  }

  function slurl() {
    return typeof QuorSlurl !== 'undefined' && QuorSlurl ? QuorSlurl : null;
  }
  function defaultMapServer() {
    const s = slurl();
    return s && s.DEFAULT_MAP_SERVER ? s.DEFAULT_MAP_SERVER : '';
  }
  // The tile server of the grid logged in to last (a grid given by login URL has its own).
  let sessionMapServer = '';
  const mapServer = () => sessionMapServer || defaultMapServer();

  function gridNameOf(grid) {
    const g = lc(grid);
    if (g === 'agni' || g === '') return 'Second Life';
    if (g === 'aditi') return 'Second Life Beta';
    return String(grid);
  }

  function mfaStorageKey(grid, username) {
    const g = String(grid || '').trim() || 'agni';
    const user = String(username || '').trim().toLowerCase()
      .replace(/[\s._]+/g, '.')
      .replace(/\.resident$/, '');
    return `${MFA_KEY_PREFIX}${g}-${user}`;
  }

  function isMfaStorageKey(key) {
    return typeof key === 'string' && key.toLowerCase().startsWith(MFA_KEY_PREFIX);
  }

  // ---- caches ----------------------------------------------------------

  function cacheName(entry) {
    if (!isObj(entry)) return;
    const id = lc(entry.id);
    if (!id) return;
    const name = text(entry.name);
    const userName = text(entry.userName);
    state.names.set(id, {
      label: name || userName || '',
      displayName: text(entry.displayName) || '',
      userName: userName || name || '',
    });
  }

  // The friends as the views get them: a list of their own, over records that are never changed
  // in place (a change of presence puts a new record in the friend's place), so that a notice
  // about a few friends does not copy thousands.
  function friendCopy() {
    return state.friends.slice();
  }

  function resetFromConnected(payload) {
    const p = isObj(payload) ? payload : {};
    const agent = isObj(p.agent) ? p.agent : {};
    state.agentId = lc(agent.id);
    if (state.agentId) {
      const dn = text(agent.displayName);
      const un = text(agent.userName) || text(agent.legacyName);
      cacheName({ id: state.agentId, name: text(agent.legacyName) || text(agent.name) || dn, displayName: dn, userName: un });
    }
    // Presence the grid reported before this record reached the page (a friend already online
    // is announced as soon as the circuit is up) outlives the login list's flags.
    const heard = state.online;
    state.friendSet = new Set();
    state.online = new Map();
    state.friends = [];
    const buddies = Array.isArray(p.buddies) ? p.buddies : [];
    for (const b of buddies) {
      if (!isObj(b)) continue;
      const id = lc(b.id);
      if (!id || state.friendSet.has(id)) continue;
      state.friendSet.add(id);
      state.online.set(id, heard.has(id) ? heard.get(id) : !!b.online);
      if (heard.has(id)) b.online = heard.get(id);
      state.friends.push(Object.assign({}, b));
    }
  }

  function clearFriends() {
    state.agentId = '';
    state.friendSet = new Set();
    state.online = new Map();
    state.friends = [];
  }

  function addFriend(id, name) {
    const key = lc(id);
    if (!key || key === QuorUtils.NIL_UUID || state.friendSet.has(key)) return;
    state.friendSet.add(key);
    const given = text(name);
    state.friends.push({
      id: key,
      name: given || key,
      displayName: given || '',
      userName: '',
      online: state.online.get(key) === true,
      rightsHas: 1,
      rightsGiven: 1,
    });
    quiet(invoke('sl_resolve_display_names', { ids: [key] }));
    emit('buddies-updated', friendCopy());
  }

  function dropFriend(id) {
    const key = lc(id);
    if (!key || !state.friendSet.has(key)) return false;
    state.friendSet.delete(key);
    state.online.delete(key);
    state.friends = state.friends.filter((f) => lc(f.id) !== key);
    return true;
  }

  function setOnline(ids, flag) {
    let changed = false;
    for (const raw of Array.isArray(ids) ? ids : []) {
      const id = lc(raw);
      if (!id) continue;
      if (state.online.get(id) !== flag) {
        state.online.set(id, flag);
        changed = true;
      }
    }
    if (!changed) return;
    state.friends = state.friends.map((f) => {
      const id = lc(f.id);
      return state.online.has(id) && f.online !== state.online.get(id) ? Object.assign({}, f, { online: state.online.get(id) }) : f;
    });
    emit('buddies-updated', friendCopy());
  }

  function settleWaiters(map, key, value) {
    const list = map.get(key);
    if (!list) return;
    map.delete(key);
    for (const w of list) {
      clearTimeout(w.timer);
      try { w.resolve(value); } catch (_) { /* ignored */ }
    }
  }

  function addWaiter(map, key, ms, timeoutValue) {
    return new Promise((resolve) => {
      const waiter = { resolve, timer: null };
      waiter.timer = setTimeout(() => {
        const list = map.get(key);
        if (!list) return;
        const i = list.indexOf(waiter);
        if (i < 0) return;
        list.splice(i, 1);
        if (!list.length) map.delete(key);
        resolve(timeoutValue);
      }, ms);
      if (!map.has(key)) map.set(key, []);
      map.get(key).push(waiter);
    });
  }

  function awaitGroupAction(action, groupId) {
    return addWaiter(state.groupWaiters, `${action}:${lc(groupId)}`, GROUP_ACTION_WAIT_MS,
      { success: false, timedOut: true });
  }

  // ---- events ------------------------------------------------------------

  function onCore(name, handler) {
    try {
      if (typeof QuorBridge === 'undefined' || !QuorBridge || typeof QuorBridge.listen !== 'function') return;
      quiet(QuorBridge.listen(EVENT_PREFIX + name, (payload) => {
        try { handler(payload); } catch (_) { /* one bad payload must not stop the stream */ }
      }));
    } catch (_) { /* no shell: nothing to listen to */ }
  }

  function attachNativeEvents() {
    if (state.eventsAttached) return;
    state.eventsAttached = true;
    for (const name of PASSTHROUGH_EVENTS) {
      onCore(name, (payload) => {
        if (name === 'connected') resetFromConnected(payload);
        else if (name === 'disconnected') clearFriends();
        emit(name, payload);
      });
    }
    onCore('names-updated', (payload) => {
      const list = isObj(payload) && Array.isArray(payload.names) ? payload.names : [];
      list.forEach(cacheName);
      emit('names-updated', payload);
    });
    onCore('group-membership', (payload) => {
      const list = isObj(payload) && Array.isArray(payload.groups) ? payload.groups : [];
      for (const g of list) {
        if (!isObj(g)) continue;
        const id = lc(g.id || g.groupId);
        const name = text(g.name) || text(g.groupName);
        if (id && name) state.groupNames.set(id, name);
      }
    });
    onCore('group-names', (payload) => {
      const list = isObj(payload) && Array.isArray(payload.groups) ? payload.groups : [];
      let added = false;
      for (const g of list) {
        if (!isObj(g)) continue;
        const id = lc(g.id);
        const name = text(g.name);
        if (id && name && !state.groupNames.has(id)) {
          state.groupNames.set(id, name);
          added = true;
        }
      }
      if (added) emit('group-names', payload);
    });
    onCore('group-action', (payload) => {
      emit('group-action', payload);
      if (isObj(payload)) settleWaiters(state.groupWaiters, `${text(payload.action)}:${lc(payload.groupId)}`, payload);
    });
    onCore('buddy-online', (payload) => setOnline(isObj(payload) ? payload.ids : [], true));
    onCore('buddy-offline', (payload) => setOnline(isObj(payload) ? payload.ids : [], false));
    onCore('buddy-added', (payload) => {
      if (isObj(payload)) addFriend(payload.id, payload.name);
    });
    onCore('buddy-removed', (payload) => {
      if (isObj(payload) && dropFriend(payload.id)) emit('buddies-updated', friendCopy());
    });
    onCore('parcel-info', (payload) => {
      if (isObj(payload)) settleWaiters(state.parcelWaiters, lc(payload.parcelId), payload);
      emit('parcel-info', payload);
    });
  }

  // ---- login, reconnect, session start -----------------------------------

  function placeholderParcel(agent) {
    return {
      localId: 0,
      name: 'Current parcel',
      desc: '',
      area: 0,
      primsUsed: 0,
      primsTotal: 0,
      ownerId: text(agent && agent.id),
      ownerName: text(agent && agent.displayName),
      canEdit: true,
      access: 0,
      pushRestricted: false,
      allowBuild: false,
      allowScripts: true,
      musicUrl: '',
      mediaUrl: '',
      stub: true,
    };
  }

  function connectedRecord(result, grid) {
    const parsed = result.parsed;
    const agent = isObj(parsed.agent) ? parsed.agent : {};
    const spawn = isObj(parsed.spawnPosition) ? parsed.spawnPosition : null;
    const login = isObj(result.login) ? result.login : {};
    return {
      agent,
      region: parsed.region,
      grid,
      gridName: gridNameOf(grid),
      mapServerUrl: text(result.mapServerUrl) || defaultMapServer(),
      buddies: Array.isArray(parsed.buddies) ? parsed.buddies : [],
      parcel: placeholderParcel(agent),
      position: spawn || { x: 128, y: 128, z: 25 },
      motd: text(login.message),
    };
  }

  async function startSession(result, grid) {
    const parsed = result.parsed;
    const connected = connectedRecord(result, grid);
    sessionMapServer = connected.mapServerUrl;
    const seed = isObj(result.seedCaps) ? result.seedCaps : {};
    const caps = seed.ok && isObj(seed.caps) ? seed.caps : {};
    const eventQueueCapUrl = text(caps.EventQueueGet) || text(caps.eventqueueget) || '';
    await invoke('sl_start_session', {
      params: {
        agentId: text(connected.agent.id),
        sessionId: parsed.sessionId,
        circuitCode: parsed.circuitCode,
        simIp: parsed.simIp,
        simPort: parsed.simPort,
        caps,
        eventQueueCapUrl,
        seedCapability: text(parsed.seedCapability),
        connected,
      },
    });
    const ids = connected.buddies.map((b) => (isObj(b) ? text(b.id) : '')).filter(Boolean);
    // A long list is looked up in parts side by side: each part's names come as soon as it is
    // answered, not after the whole list went through the service one request after the other.
    for (let i = 0; i < ids.length; i += NAME_LOOKUP_PART) {
      quiet(invoke('sl_resolve_display_names', { ids: ids.slice(i, i + NAME_LOOKUP_PART) }));
    }
    return connected;
  }

  function classifiedOf(answer) {
    return isObj(answer) && isObj(answer.classified) ? answer.classified : {};
  }
  function isAccepted(answer) {
    const c = classifiedOf(answer);
    return c.ok === true || c.type === 'ok';
  }

  async function login(options) {
    const opts = isObj(options) ? options : {};
    // The core's events are subscribed to while its health answer is on its way: subscribing
    // sends nothing, and the page is ready for them when the first login round goes out.
    const healthCall = invoke('bridge_health', {});
    attachNativeEvents();
    let health = null;
    try { health = await healthCall; } catch (_) { health = null; }
    if (!isObj(health) || health.ok !== true) {
      const b = typeof QuorBridge !== 'undefined' ? QuorBridge : null;
      throw new Error(b && typeof b.keyMissing === 'function' && b.keyMissing() ? b.KEY_MISSING : MSG.noBackend);
    }

    const grid = text(opts.grid) || 'agni';
    const username = text(opts.username);
    const recordKey = mfaStorageKey(grid, username);
    const stored = QuorUtils.storageGet(recordKey, null);
    const round = {
      token: '',
      agreeToTos: false,
      readCritical: false,
      mfaHash: '',
      mfaSealed: typeof stored === 'string' ? stored : '',
      remember: undefined,
    };

    let answer = null;
    for (let attempt = 0; attempt < MAX_LOGIN_ROUNDS; attempt += 1) {
      const sentToken = round.token;
      answer = await invoke('bridge_login', {
        payload: {
          loginUrl: text(opts.loginUrl),
          username,
          password: text(opts.password),
          grid,
          start: text(opts.start) || 'last',
          token: round.token,
          mfaHash: round.mfaHash,
          mfaSealed: round.mfaSealed,
          agreeToTos: round.agreeToTos,
          readCritical: round.readCritical,
        },
      });
      const c = classifiedOf(answer);
      if (isAccepted(answer)) {
        state.rememberedKey = '';
        if (typeof answer.mfaSealed === 'string' && answer.mfaSealed) {
          const remember = round.remember !== undefined ? round.remember : answer.mfaStoredUsed === true;
          if (remember) {
            QuorUtils.storageSet(recordKey, answer.mfaSealed);
            state.rememberedKey = recordKey;
          } else {
            QuorUtils.storageRemove(recordKey);
          }
        }
        break;
      }
      if (typeof c.mfaHash === 'string' && c.mfaHash) round.mfaHash = c.mfaHash;
      const type = text(c.type);
      const message = text(c.message).trim();
      if (type === 'update') throw new Error(message || MSG.outOfDate);
      if (type === 'error') {
        if (sentToken) {
          round.token = '';
          round.mfaHash = '';
          throw new Error(MSG.codeRejected);
        }
        throw new Error(message || MSG.loginFailed);
      }
      if (type === 'mfa' && round.mfaSealed) {
        round.mfaSealed = '';
        QuorUtils.storageRemove(recordKey);
      }
      if (typeof opts.onChallenge !== 'function') throw new Error(MSG.needsInteraction);
      const reply = await opts.onChallenge({ type, message, attempt });
      if (!isObj(reply) || reply.action === 'decline') throw new Error(MSG.cancelled);
      if (type === 'tos') {
        round.agreeToTos = true;
        round.token = '';
      } else if (type === 'critical') {
        round.readCritical = true;
        round.token = '';
      } else if (type === 'mfa') {
        round.token = String(reply.token == null ? '' : reply.token).replace(/\s+/g, '');
        if (!round.token) throw new Error(MSG.codeRequired);
        round.remember = reply.rememberMfa !== false;
      } else {
        throw new Error(message || MSG.loginFailed);
      }
      answer = null;
    }
    if (!answer || !isAccepted(answer) || !isObj(answer.parsed)) throw new Error(MSG.tooManyRounds);

    state.grid = grid;
    return startSession(answer, grid);
  }

  async function reconnect() {
    attachNativeEvents();
    const answer = await invoke('bridge_relogin', {});
    if (!isAccepted(answer) || !isObj(answer.parsed)) throw new Error(MSG.reconnectFailed);
    if (typeof answer.mfaSealed === 'string' && answer.mfaSealed && state.rememberedKey) {
      QuorUtils.storageSet(state.rememberedKey, answer.mfaSealed);
    }
    return startSession(answer, state.grid || 'agni');
  }

  async function logout() {
    try { await invoke('sl_logout', {}); } catch (_) { /* logging out never fails for the page */ }
  }

  // ---- coming back to a running session --------------------------------

  // The core's snapshot of the session it still holds (a reload, a second tab), or of one that
  // was lost and is not back yet: the caches are filled as after a login and the core's events
  // are followed from here on. Answers the connected record, marked `resumed`, or null when the
  // snapshot holds no session.
  function resume(snapshot) {
    const snap = isObj(snapshot) ? snapshot : {};
    const held = snap.live === true || (typeof snap.lost === 'string' && snap.lost !== '');
    if (!held || !isObj(snap.connected)) return null;
    attachNativeEvents();
    const record = Object.assign({}, snap.connected, { resumed: true });
    resetFromConnected(record);
    (Array.isArray(snap.names) ? snap.names : []).forEach(cacheName);
    state.grid = text(record.grid) || 'agni';
    sessionMapServer = text(record.mapServerUrl) || defaultMapServer();
    // A device record this resident's login remembered is renewed by later relogins, as it
    // would have been without the reload.
    const agent = isObj(record.agent) ? record.agent : {};
    const loginName = `${text(agent.first)} ${text(agent.last)}`.trim() || text(agent.userName) || text(agent.legacyName);
    const key = mfaStorageKey(state.grid, loginName);
    state.rememberedKey = typeof QuorUtils.storageGet(key, null) === 'string' ? key : '';
    return record;
  }

  // ---- chat, IM, groups ------------------------------------------------

  function imRoute(sessionId) {
    const sessions = store().imSessions;
    const s = sessions && typeof sessions === 'object' ? sessions[sessionId] : null;
    if (s && (s.type === 'group' || s.type === 'conference')) {
      return { toId: QuorUtils.NIL_UUID, imId: sessionId, dialog: 17, fromGroup: s.type === 'group' };
    }
    return { toId: QuorUtils.xorSessionId(state.agentId, sessionId), imId: '', dialog: 0, fromGroup: false };
  }

  function chatTypeOf(opts) {
    const t = isObj(opts) ? (opts.chatType !== undefined ? opts.chatType : opts.type) : undefined;
    if (t === 'whisper') return 0;
    if (t === 'normal') return 1;
    if (t === 'shout') return 2;
    if (typeof t === 'number' && Number.isFinite(t)) return t;
    return 1;
  }

  function sendChat(message, opts) {
    const channel = isObj(opts) && Number.isFinite(Number(opts.channel)) ? Number(opts.channel) : 0;
    return handled(invoke('sl_chat_send', { message: String(message == null ? '' : message), channel, chatType: chatTypeOf(opts) }));
  }

  function sendIm(sessionId, message) {
    const r = imRoute(sessionId);
    return handled(invoke('sl_im_send', { toId: r.toId, imId: r.imId, dialog: r.dialog, text: String(message == null ? '' : message), fromGroup: r.fromGroup }));
  }

  function sendTypingState(sessionId, typing) {
    const r = imRoute(sessionId);
    if (r.dialog !== 0) return undefined;
    return invoke('sl_send_typing', { toId: r.toId, typing: !!typing }).catch(() => {});
  }

  function openGroupChat(groupId, title) {
    quiet(invoke('sl_im_send', { toId: groupId, imId: groupId, dialog: 15, text: '', fromGroup: true }));
    const rec = { sessionId: groupId, type: 'group', title };
    emit('im-session-open', rec);
    return rec;
  }

  // The conference is announced under a temporary id at once; the grid's start reply renames
  // it. A refused start rejects, so the view can drop the temporary session.
  async function startConference(agentIds, title) {
    const tempSessionId = QuorUtils.uuid();
    const rec = { sessionId: tempSessionId, type: 'conference', title: title || 'Conference' };
    emit('im-session-open', rec);
    await invoke('sl_chat_session_start_conference', { tempSessionId, agentIds: Array.isArray(agentIds) ? agentIds : [] });
    return rec;
  }

  function leaveImSession(sessionId) {
    const sessions = store().imSessions;
    const s = sessions && typeof sessions === 'object' ? sessions[sessionId] : null;
    if (!s || (s.type !== 'group' && s.type !== 'conference')) return;
    quiet(invoke('sl_chat_session_decline', { sessionId }));
  }

  async function joinGroup(groupId) {
    const wait = awaitGroupAction('join', groupId);
    try { await invoke('sl_group_join', { groupId }); } catch (e) { settleWaiters(state.groupWaiters, `join:${lc(groupId)}`, null); throw e; }
    return wait;
  }

  async function leaveGroup(groupId) {
    const wait = awaitGroupAction('leave', groupId);
    try { await invoke('sl_group_leave', { groupId }); } catch (e) { settleWaiters(state.groupWaiters, `leave:${lc(groupId)}`, null); throw e; }
    return wait;
  }

  // ---- friends ---------------------------------------------------------

  function isBuddy(id) { return state.friendSet.has(lc(id)); }

  function isAgentOnline(id, entry) {
    const key = lc(id);
    if (state.online.has(key)) return state.online.get(key);
    if (isObj(entry) && entry.online !== undefined) return !!entry.online;
    return true;
  }

  async function offerFriendship(agentId, message) {
    if (isBuddy(agentId)) return { sent: false, alreadyFriend: true };
    await invoke('sl_offer_friendship', { toId: agentId, message: text(message) });
    return { sent: true };
  }

  async function removeFriendship(agentId) {
    if (!isBuddy(agentId)) return { sent: false, notFriend: true };
    await invoke('sl_remove_friendship', { otherId: agentId });
    if (dropFriend(agentId)) emit('buddies-updated', friendCopy());
    return { sent: true };
  }

  async function acceptFriendship(transactionId, fromId, fromName) {
    await invoke('sl_accept_friendship', { transactionId });
    if (fromId) addFriend(fromId, fromName);
    return { sent: true };
  }

  // ---- search ------------------------------------------------------------

  async function searchDirectory(kind, query, start) {
    const cmd = kind === 'places' ? 'sl_search_places' : (kind === 'groups' ? 'sl_search_groups' : 'sl_search_people');
    const a = await invoke(cmd, { query: String(query == null ? '' : query), start: num(start, 0) });
    const r = isObj(a) ? a : {};
    return {
      rows: Array.isArray(r.results) ? r.results : [],
      hasMore: !!r.hasMore,
      nextStart: num(r.nextStart, 0),
      statusText: text(r.statusText),
      note: text(r.note),
    };
  }

  // ---- land --------------------------------------------------------------

  function updateParcel(parcel) {
    emit('parcel-updated', parcel);
    return handled(invoke('sl_update_parcel', { parcel }));
  }

  function refreshParcel() {
    const pos = store().position;
    const x = isObj(pos) ? numOr(pos.x, 128) : 128;
    const y = isObj(pos) ? numOr(pos.y, 128) : 128;
    return handled(invoke('sl_request_parcel', { x, y }));
  }

  async function fetchParcelInfo(parcelId) {
    const id = lc(parcelId);
    if (!id) throw new Error('No parcel id');
    const wait = addWaiter(state.parcelWaiters, id, PARCEL_INFO_WAIT_MS, null);
    try {
      await invoke('sl_request_parcel_info', { parcelId: id });
    } catch (e) {
      settleWaiters(state.parcelWaiters, id, null);
      throw e;
    }
    return wait;
  }

  function remoteParcel(gridX, gridY, x, y, z, regionId) {
    return invoke('sl_remote_parcel', {
      gridX: num(gridX, 0), gridY: num(gridY, 0), x: num(x, 128), y: num(y, 128), z: num(z, 25),
      regionId: regionId == null ? null : regionId,
    }).catch(() => null);
  }

  // ---- teleports and map ---------------------------------------------------

  function hasGrid(o) {
    return isObj(o) && Number.isFinite(Number(o.gridX)) && Number.isFinite(Number(o.gridY))
      && o.gridX !== null && o.gridY !== null && o.gridX !== '' && o.gridY !== '';
  }

  function located(o) {
    return {
      regionName: text(o.regionName) || text(o.name),
      gridX: Number(o.gridX),
      gridY: Number(o.gridY),
      x: num(o.x, 128),
      y: num(o.y, 128),
      z: num(o.z, 25),
    };
  }

  async function resolveLocation(location) {
    let name = '';
    let x = 128;
    let y = 128;
    let z = 25;
    if (isObj(location)) {
      if (hasGrid(location)) return located(location);
      name = (text(location.regionName) || text(location.name)).trim();
      x = num(location.x, 128); y = num(location.y, 128); z = num(location.z, 25);
    } else {
      const raw = String(location == null ? '' : location);
      const s = slurl();
      let parsed = null;
      try { parsed = s && typeof s.parse === 'function' ? s.parse(raw) : null; } catch (_) { parsed = null; }
      if (isObj(parsed) && hasGrid(parsed)) return located(parsed);
      if (isObj(parsed) && text(parsed.regionName).trim()) {
        name = text(parsed.regionName).trim();
        x = num(parsed.x, 128); y = num(parsed.y, 128); z = num(parsed.z, 25);
      } else {
        const pieces = raw.trim().replace(/^secondlife:\/\//i, '').replace(/^\/+/, '').split('/').filter((p) => p !== '');
        if (pieces.length) {
          try { name = decodeURIComponent(pieces[0]).trim(); } catch (_) { name = pieces[0].trim(); }
        }
        const coord = (p, d) => {
          if (p === undefined) return d;
          const n = Number(p);
          return p.trim() !== '' && Number.isFinite(n) ? n : d;
        };
        x = coord(pieces[1], 128); y = coord(pieces[2], 128); z = coord(pieces[3], 25);
      }
    }
    if (!name) throw new Error('Enter a region name or SLURL');
    let region = null;
    try {
      region = typeof QuorBridge !== 'undefined' && QuorBridge && typeof QuorBridge.regionByName === 'function'
        ? await QuorBridge.regionByName(name) : null;
    } catch (_) { region = null; }
    const gx = isObj(region) ? (region.gridX !== undefined ? region.gridX : region.x) : undefined;
    const gy = isObj(region) ? (region.gridY !== undefined ? region.gridY : region.y) : undefined;
    if (!Number.isFinite(Number(gx)) || !Number.isFinite(Number(gy)) || gx === null || gy === null) {
      throw new Error(`Region not found: ${name}`);
    }
    return { regionName: name, gridX: Number(gx), gridY: Number(gy), x, y, z };
  }

  async function teleportTo(destination) {
    if (destination === null || destination === undefined || destination === ''
      || (typeof destination === 'string' && !destination.trim())) {
      throw new Error('No destination');
    }
    const loc = isObj(destination) && hasGrid(destination) ? located(destination) : await resolveLocation(destination);
    await invoke('sl_teleport_to', {
      gridX: num(loc.gridX, 0), gridY: num(loc.gridY, 0), x: num(loc.x, 128), y: num(loc.y, 128), z: num(loc.z, 25),
      regionName: loc.regionName,
    });
    return loc;
  }

  async function cancelTeleport() {
    try {
      await invoke('sl_teleport_cancel', {});
    } catch (_) {
      return false;
    }
    emit('teleport-cancelled', {});
    return true;
  }

  function regionCells(regions) {
    return (Array.isArray(regions) ? regions : []).filter(isObj);
  }

  async function requestMapAgentCounts(regions) {
    await Promise.all(regionCells(regions).map((r) => invoke('sl_request_map_agents', {
      gridX: num(r.gridX !== undefined ? r.gridX : r.x, 0), gridY: num(r.gridY !== undefined ? r.gridY : r.y, 0),
    }).catch(() => {})));
  }

  async function requestMapItems(itemType, regions) {
    const type = num(itemType, 0);
    if (type === 6) {
      await Promise.all(regionCells(regions).map((r) => invoke('sl_request_map_items', {
        itemType: type, gridX: num(r.gridX !== undefined ? r.gridX : r.x, 0), gridY: num(r.gridY !== undefined ? r.gridY : r.y, 0),
      }).catch(() => {})));
      return;
    }
    await invoke('sl_request_map_items', { itemType: type, gridX: 0, gridY: 0 }).catch(() => {});
  }

  function getMapTileUrl(x, y, z) {
    const s = slurl();
    return s && typeof s.tileUrl === 'function' ? s.tileUrl(mapServer(), x, y, z) : '';
  }

  const listOf = (key) => (a) => (isObj(a) && Array.isArray(a[key]) ? a[key] : []);

  // ---- names -------------------------------------------------------------

  function getCachedName(id) {
    const e = state.names.get(lc(id));
    return e ? e.label : '';
  }
  function getCachedNameInfo(id) {
    const e = state.names.get(lc(id));
    return e ? Object.assign({}, e) : null;
  }
  function getGroupName(id) { return state.groupNames.get(lc(id)) || ''; }

  // The non-empty ids of one id or a list, as texts.
  const idTexts = (ids) => (Array.isArray(ids) ? ids : [ids]).map((i) => String(i == null ? '' : i).trim()).filter(Boolean);

  function queueNameResolve(ids) {
    const list = idTexts(ids);
    if (list.length) quiet(invoke('sl_resolve_display_names', { ids: list }));
  }

  function queueGroupNameResolve(ids) {
    const list = idTexts(ids).filter((i) => !state.groupNames.has(i.toLowerCase()));
    if (list.length) quiet(invoke('sl_resolve_group_names', { ids: list }));
  }

  // ---- the adapter -------------------------------------------------------

  return {
    AL_ACCESS, AL_BAN, AL_ALLOW_EXPERIENCE, AL_BLOCK_EXPERIENCE,
    mfaStorageKey, isMfaStorageKey, imRoute, awaitGroupAction, attachNativeEvents, startSession, gridNameOf,

    login, reconnect, logout, resume,
    start() {}, stop() {},

    sendChat, sendIm, sendTypingState, openGroupChat, startConference,
    inviteToSession: (sessionId, agentIds) => sent(invoke('sl_chat_session_invite', { sessionId, agentIds })),
    moderateSessionText: (sessionId, agentId, mute) => sent(invoke('sl_chat_session_moderate', { sessionId, agentId, muteText: !!mute })),
    leaveImSession, joinGroup, leaveGroup,
    activateGroup: (groupId) => sent(invoke('sl_group_activate', { groupId: groupId || '' })),
    saveGroupTitle: (groupId, roleId) => sent(invoke('sl_group_save_title', { groupId, roleId })),

    offerFriendship, removeFriendship, acceptFriendship,
    acceptCallingCard: (transactionId) => sent(invoke('sl_accept_calling_card', { transactionId })),
    declineCallingCard: (transactionId) => sent(invoke('sl_decline_calling_card', { transactionId })),
    declineFriendship: (transactionId) => sent(invoke('sl_decline_friendship', { transactionId })),
    saveAvatarNotes: (targetId, notes) => sent(invoke('sl_save_notes', { targetId, notes })),
    payResident: (destId, amount, description) => sent(invoke('sl_pay', { destId, amount: Math.trunc(num(amount, 0)), description: text(description) })),
    giveInventory: (toId, item) => {
      const it = isObj(item) ? item : {};
      const at = Number(it.assetType);
      return sent(invoke('sl_inventory_give', { toId, itemId: it.itemId !== undefined ? it.itemId : it.id, assetType: Number.isFinite(at) ? Math.trunc(at) : 0, name: text(it.name) }));
    },
    searchDirectory,
    replyScriptDialog: (objectId, buttonIndex, buttonLabel, chatChannel) => sent(invoke('sl_reply_script_dialog', { objectId, buttonIndex, buttonLabel, chatChannel: num(chatChannel, 0) })),
    replyScriptPermission: (taskId, itemId, questions) => sent(invoke('sl_reply_script_permission', { taskId, itemId, questions: num(questions, 0) })),

    updateParcel, refreshParcel, fetchParcelInfo, remoteParcel,
    requestCovenant: () => invoke('sl_request_covenant', {}),
    fetchCovenantText: () => invoke('sl_fetch_covenant_text', {}),
    requestParcelAccess: (localId, flags) => invoke('sl_request_parcel_access', { localId, flags }),
    updateParcelAccess: (localId, flags, entries) => invoke('sl_update_parcel_access', { localId, flags, entries }),
    requestParcelObjectOwners: (localId) => invoke('sl_request_parcel_object_owners', { localId }),
    parcelReturnObjects: (localId, returnType, ownerIds) => invoke('sl_parcel_return_objects', { localId, returnType, ownerIds }),
    parcelSetAutoreturn: (localId, minutes) => invoke('sl_parcel_set_autoreturn', { localId, minutes }),
    // The price and area (or hours) the resident confirmed: a parcel that changed since is refused as stale.
    parcelBuy: (localId, price, area) => invoke('sl_parcel_buy', Object.assign({ localId },
      Number.isFinite(price) ? { price: Math.trunc(price) } : {}, Number.isFinite(area) ? { area: Math.trunc(area) } : {})),
    parcelRelease: (localId) => invoke('sl_parcel_release', { localId }),
    parcelBuyPass: (localId, price, hours) => invoke('sl_parcel_buy_pass', Object.assign({ localId },
      Number.isFinite(price) ? { price: Math.trunc(price) } : {}, Number.isFinite(hours) ? { hours } : {})),
    parcelDeedToGroup: (localId, groupId) => invoke('sl_parcel_deed_to_group', { localId, groupId }),
    parcelEnvironment: (localId) => invoke('sl_parcel_environment', { localId }),
    experienceNames: (ids) => invoke('sl_experience_names', { ids }),

    teleportTo, resolveLocation, cancelTeleport,
    teleportHome: () => invoke('sl_teleport_home', {}),
    sendTeleportOffer: (toId, message) => invoke('sl_send_teleport_offer', { toId, message: text(message) }),
    sendTeleportRequest: (toId, message) => invoke('sl_send_teleport_request', { toId, message: text(message) }),
    acceptTeleportOffer: (offer) => invoke('sl_accept_teleport_offer', { lureId: isObj(offer) ? offer.lureId : undefined }),
    declineTeleportOffer: (offer) => invoke('sl_decline_teleport_offer', { toId: isObj(offer) ? offer.fromId : undefined, lureId: isObj(offer) ? offer.lureId : undefined }),
    acceptTeleportRequest: (request, message) => invoke('sl_send_teleport_offer', { toId: isObj(request) ? request.fromId : undefined, message: text(message) || 'Join me' }),
    declineTeleportRequest: (request) => invoke('sl_decline_teleport_offer', { toId: isObj(request) ? request.fromId : undefined, lureId: isObj(request) ? request.lureId : undefined }),
    requestMapArea: (minX, minY, maxX, maxY) => invoke('sl_request_map_area', { minX, minY, maxX, maxY }).then(() => []),
    requestMapAgentCounts, requestMapItems,
    getMapServerUrl: mapServer,
    getMapTileUrl,

    listLandmarks: () => invoke('sl_landmarks_list', {}).then(listOf('landmarks')),
    landmarkInfo: (assetId) => invoke('sl_landmark_info', { assetId }),
    teleportToLandmark: (assetId, target) => invoke('sl_teleport_landmark', { assetId, target: target == null ? null : target }),
    // The whole answer, so that the scripts view sees `truncated` too.
    listScripts: () => invoke('sl_scripts_list', {}),
    requestScriptSource: (itemId, assetId) => invoke('sl_script_source', { itemId, assetId: assetId || '' }),
    saveScript: (itemId, textValue, target) => invoke('sl_script_save', { itemId, text: textValue, target: target == null ? null : target }),
    createScript: (name) => invoke('sl_script_create', { name }),
    renameScript: (itemId, name) => invoke('sl_script_rename', { itemId, name }),
    lslLanguage: () => invoke('sl_lsl_language', {}),
    formatLsl: (textValue) => invoke('sl_lsl_format', { text: textValue }),
    // The whole answer: the notecards view shows `truncated` as well as the list.
    listNotecards: () => invoke('sl_notecards_list', {}),
    requestNotecardSource: (itemId, assetId) => invoke('sl_notecard_source', { itemId, assetId: assetId || '' }),
    saveNotecard: (itemId, textValue) => invoke('sl_notecard_save', { itemId, text: textValue }),
    createNotecard: (name) => invoke('sl_notecard_create', { name }),
    chatLogTail: (kind, name, lines) => invoke('chat_log_tail', { agent: state.agentId, kind, name, lines }),
    chatLogUsage: () => invoke('chat_log_usage', {}),

    getCachedName, getCachedNameInfo, getGroupName, queueNameResolve, queueGroupNameResolve,
    isBuddy, isAgentOnline,
  };
})();
QuorUtils.provide('QuorSLBridge', QuorSLBridge);
