// The transport facade: every grid operation of the views goes through here to the one
// installed protocol adapter, with a fixed neutral answer while none is installed. It also
// carries the page's event bus.
const QuorTransport = (() => {
  'use strict';

  let adapter = null;
  const bus = new Map();

  function use(next) { adapter = next || null; }
  function getAdapter() { return adapter; }

  // Subscribes a handler; one function subscribed twice to one name is held once. Answers a
  // function that removes the subscription.
  function on(name, handler) {
    if (typeof handler !== 'function') return () => {};
    if (!bus.has(name)) bus.set(name, new Set());
    bus.get(name).add(handler);
    return () => {
      const set = bus.get(name);
      if (set) set.delete(handler);
    };
  }

  function emit(name, payload) {
    const set = bus.get(name);
    if (!set) return;
    for (const handler of Array.from(set)) {
      try { handler(payload); } catch (_) { /* isolated */ }
    }
  }

  function has(op) { return !!adapter && typeof adapter[op] === 'function'; }
  function call(op, args) { return adapter[op](...args); }
  const rejectWith = (text) => Promise.reject(new Error(text));

  function login(credentials) {
    if (!adapter) throw new Error('No transport adapter configured');
    return adapter.login(credentials);
  }

  async function logout() {
    if (adapter && typeof adapter.logout === 'function') await adapter.logout();
    emit('disconnected');
  }

  function reconnect() {
    if (!has('reconnect')) return rejectWith('Reconnect not supported');
    return adapter.reconnect();
  }

  function start() { if (has('start')) return adapter.start(); return undefined; }
  function stop() { if (has('stop')) return adapter.stop(); return undefined; }

  // Operation name -> what it answers while no adapter (or no such operation) is there.
  const none = () => undefined;
  const sentFalse = () => Promise.resolve({ sent: false });
  const notConnected = () => rejectWith('Not connected');
  const resolvedEmpty = () => Promise.resolve();
  const FALLBACKS = {
    sendTypingState: none, leaveImSession: none, queueNameResolve: none, queueGroupNameResolve: none,
    openGroupChat: () => null,
    startConference: () => rejectWith('Conference chat unavailable'),
    inviteToSession: () => rejectWith('Invite unavailable'),
    moderateSessionText: () => rejectWith('Moderation unavailable'),
    searchDirectory: () => Promise.resolve({ rows: [], hasMore: false, nextStart: 0, statusText: '' }),
    isBuddy: () => false,
    isAgentOnline: () => true,
    fetchParcelInfo: () => rejectWith('Parcel info unavailable'),
    remoteParcel: () => Promise.resolve(null),
    resolveLocation: () => rejectWith('Map not available'),
    teleportTo: () => rejectWith('Teleport not available'),
    teleportHome: () => rejectWith('Teleport home not available'),
    teleportToLandmark: () => rejectWith('Landmark teleport not available'),
    chatLogTail: () => Promise.resolve(null),
    chatLogUsage: () => rejectWith('Logs not available'),
    cancelTeleport: () => Promise.resolve(false),
    isTeleportInProgress: () => false,
    requestMapArea: () => Promise.resolve([]),
    requestMapAgentCounts: resolvedEmpty,
    requestMapItems: resolvedEmpty,
    getMapServerUrl: () => QuorSlurl.DEFAULT_MAP_SERVER,
    getMapTileUrl: (level, x, y) => QuorSlurl.tileUrl(QuorSlurl.DEFAULT_MAP_SERVER, level, x, y),
    getBridgeUrl: () => '',
    getCachedName: () => '',
    getGroupName: () => '',
    getCachedNameInfo: () => null,
  };
  for (const op of ['replyScriptDialog', 'replyScriptPermission', 'acceptCallingCard', 'declineCallingCard',
    'acceptFriendship', 'declineFriendship', 'offerFriendship', 'removeFriendship', 'joinGroup', 'leaveGroup',
    'activateGroup', 'saveGroupTitle', 'saveAvatarNotes', 'payResident', 'giveInventory']) FALLBACKS[op] = sentFalse;
  for (const op of ['requestCovenant', 'fetchCovenantText', 'requestParcelAccess', 'updateParcelAccess',
    'requestParcelObjectOwners', 'parcelReturnObjects', 'parcelSetAutoreturn', 'parcelBuy', 'parcelRelease',
    'parcelBuyPass', 'parcelDeedToGroup', 'parcelEnvironment', 'experienceNames']) FALLBACKS[op] = notConnected;
  for (const op of ['sendTeleportOffer', 'sendTeleportRequest', 'acceptTeleportOffer', 'declineTeleportOffer',
    'acceptTeleportRequest', 'declineTeleportRequest']) FALLBACKS[op] = resolvedEmpty;
  for (const op of ['listLandmarks', 'landmarkInfo']) FALLBACKS[op] = () => rejectWith('Landmarks not available');
  for (const op of ['listScripts', 'requestScriptSource', 'saveScript', 'createScript', 'renameScript',
    'lslLanguage', 'formatLsl']) FALLBACKS[op] = () => rejectWith('Scripts not available');
  for (const op of ['listNotecards', 'requestNotecardSource', 'saveNotecard', 'createNotecard']) {
    FALLBACKS[op] = () => rejectWith('Notecards not available');
  }

  const api = { use, getAdapter, on, emit, login, logout, reconnect, start, stop };

  for (const [op, fallback] of Object.entries(FALLBACKS)) {
    api[op] = (...args) => (has(op) ? call(op, args) : fallback(...args));
  }

  // Called whenever an adapter is installed: the adapter must offer them.
  for (const op of ['sendChat', 'sendIm', 'updateParcel', 'refreshParcel']) {
    api[op] = (...args) => (adapter ? call(op, args) : undefined);
  }

  api.accessListFlags = () => {
    const pick = (name, dflt) => (adapter && adapter[name] ? adapter[name] : dflt);
    return {
      access: pick('AL_ACCESS', 1),
      ban: pick('AL_BAN', 2),
      allowExperience: pick('AL_ALLOW_EXPERIENCE', 8),
      blockExperience: pick('AL_BLOCK_EXPERIENCE', 16),
    };
  };

  return api;
})();
QuorUtils.provide('QuorTransport', QuorTransport);
