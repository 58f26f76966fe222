// The profile cache: the front end's one memory of residents' profiles and of groups. It listens
// to the core's profile and group events, merges what arrives, tells its subscribers what
// changed ({kind, id}) and offers requests that send the matching commands and wait (12 s) for
// the answering event. Picture and group-name lookups are de-duplicated for 30 s.
const QuorProfiles = (() => {
  'use strict';

  const EVENT_PREFIX = 'corvale-viewer://';
  const WAIT_MS = 12000;
  // A grid without the profile capability answers the simulator's profile request within a
  // moment or not at all: its profile wait ends sooner.
  const UDP_PROFILE_WAIT_MS = 4000;
  const LOOKUP_WINDOW_MS = 30000;
  // Base addresses of the grid's web image service and public web-profile site; the core
  // answers the build's settings (bridge_profile_hosts) once the page is up.
  const hosts = { image: '', webProfile: '' };

  // Every record here can come from the grid: each table keeps its most recently stored entries
  // only, and a group keeps its newest notices.
  const CACHE_LIMIT = 2000;
  const NOTICES_PER_GROUP = 200;
  function keep(map, key, value) {
    map.delete(key);
    map.set(key, value);
    while (map.size > CACHE_LIMIT) map.delete(map.keys().next().value);
  }

  const avatars = new Map();
  const groupProfiles = new Map();
  const groupNames = new Map();
  const groupTitles = new Map();
  const groupNotices = new Map();
  const noticeDetails = new Map();
  let ownGroups = new Map();
  const pickDetails = new Map();
  const classifiedDetails = new Map();
  let activeGroup = { id: '', name: '', title: '' };
  const listeners = [];
  const waiters = new Map();
  const pendingPictures = new Map();
  const pendingGroupNames = new Map();
  let pendingNotices = [];
  let listening = false;
  let ownAgentId = '';
  // What this session's grid lacks for profiles: the capability (refused by the core), and an
  // answer to the simulator's profile request (a wait that ended empty without the capability).
  // Once both are known missing, a profile says so at once instead of waiting again.
  const lacking = { capability: false, udpAnswer: false };

  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const text = (v) => (typeof v === 'string' ? v : (v === undefined || v === null ? '' : String(v)));

  // ---- identity and formatting ----

  function normId(value) {
    const t = QuorUtils.normUuid(value);
    return QuorUtils.isUuid(t) ? t : '';
  }

  function isZero(value) {
    return QuorUtils.isNilId(normId(value));
  }

  // "" when the grid logged in to has no web image service.
  function textureImageUrl(textureId, size) {
    if (isZero(textureId) || !hosts.image) return '';
    const px = size === undefined || size === null ? 256 : size;
    return `${hosts.image.replace(/(?<!\/)\/+$/, '')}/app/image/${normId(textureId)}/${px}`;
  }

  function resolveWebProfileUrl(record) {
    const r = isObj(record) ? record : {};
    const given = text(r.profileUrl).trim();
    if (given) return given;
    const name = (text(r.userName).trim() || text(r.legacyName).trim());
    if (!name || /\s/.test(name) || !hosts.webProfile) return '';
    return hosts.webProfile + encodeURIComponent(name.toLowerCase());
  }

  function formatAvatarInterests(payload) {
    const p = isObj(payload) ? payload : {};
    const wantTo = Array.isArray(p.wantTo) ? p.wantTo : [];
    const skills = Array.isArray(p.skills) ? p.skills : [];
    const wantToText = text(p.wantToText).trim();
    const skillsText = text(p.skillsText).trim();
    const languagesText = text(p.languagesText).trim();
    const hasContent = wantTo.length > 0 || skills.length > 0 || !!wantToText || !!skillsText || !!languagesText;
    return { hasContent, wantTo, skills, wantToText, skillsText, languagesText };
  }

  function formatBornLabel(value, hideAge) {
    if (hideAge === true) return 'Age hidden';
    if (value === undefined || value === null || value === '') return '';
    const date = value instanceof Date ? value : new Date(value);
    if (Number.isNaN(date.getTime())) return String(value);
    const days = Math.max(0, Math.floor((Date.now() - date.getTime()) / 86400000));
    let age;
    if (days < 30) age = `${days} days`;
    else if (days < 365) age = `${Math.floor(days / 30)} months`;
    else {
      const years = Math.floor(days / 365);
      age = `${years} year${years === 1 ? '' : 's'}`;
    }
    const label = date.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
    return `${label} (${age})`;
  }

  function onlineStatus(record, friend) {
    const f = isObj(friend) ? friend : {};
    if (f.isFriend === true) return f.friendOnline === true ? 'online' : 'offline';
    const r = isObj(record) ? record : {};
    if (r.online === true) return 'online';
    if (r.online === false) return 'offline';
    if (isObj(r.flags) && r.flags.online === true) return 'online';
    return 'unknown';
  }

  // ---- notices and waiters ----

  function notify(kind, id) {
    const change = { kind, id: normId(id) };
    for (const fn of listeners.slice()) {
      try { fn(change); } catch (_) { /* one subscriber never stops another */ }
    }
  }

  function onChange(callback) {
    if (typeof callback !== 'function') return () => {};
    listeners.push(callback);
    return () => {
      const i = listeners.indexOf(callback);
      if (i >= 0) listeners.splice(i, 1);
    };
  }

  function resolveWaiters(key, value) {
    const list = waiters.get(key);
    if (!list) return;
    waiters.delete(key);
    for (const w of list) {
      clearTimeout(w.timer);
      try { w.resolve(value); } catch (_) { /* ignored */ }
    }
  }

  // A promise resolved by the matching event, or at its own time-out with `fallback()`.
  // Waits for the event filed under key, at most ms; answers the waiter's shorten(ms), which
  // ends the wait that long after it started if that is sooner.
  function waiter(key, fallback, onEnd, ms = WAIT_MS) {
    let shorten = () => {};
    const started = Date.now();
    const promise = new Promise((resolve) => {
      const waiter = {
        resolve: (v) => { if (onEnd) onEnd(); resolve(v); },
        timer: null,
      };
      const end = () => {
        const list = waiters.get(key);
        const i = list ? list.indexOf(waiter) : -1;
        if (i < 0) return;
        list.splice(i, 1);
        if (!list.length) waiters.delete(key);
        let value = null;
        try { value = fallback(); } catch (_) { value = null; }
        waiter.resolve(value === undefined ? null : value);
      };
      waiter.timer = setTimeout(end, ms);
      shorten = (sooner) => {
        clearTimeout(waiter.timer);
        waiter.timer = setTimeout(end, Math.max(0, Math.min(ms, sooner) - (Date.now() - started)));
      };
      if (!waiters.has(key)) waiters.set(key, []);
      waiters.get(key).push(waiter);
    });
    return { promise, shorten: (sooner) => shorten(sooner) };
  }

  function wait(key, fallback, onEnd) {
    return waiter(key, fallback, onEnd).promise;
  }

  // Sends a command and forgets it; onFail runs when the core refuses it.
  function send(command, args, onFail) {
    try {
      if (typeof QuorBridge === 'undefined' || !QuorBridge || typeof QuorBridge.invoke !== 'function') return;
      Promise.resolve(QuorBridge.invoke(command, args)).catch(() => { if (onFail) onFail(); });
    } catch (_) { /* a failed command only means the wait ends at its time-out */ }
  }

  // A set entry that lives 30 s (or until cleared by the answer).
  function markPending(map, id) {
    clearTimeout(map.get(id));
    map.set(id, setTimeout(() => map.delete(id), LOOKUP_WINDOW_MS));
  }
  function clearPending(map, id) {
    if (!map.has(id)) return;
    clearTimeout(map.get(id));
    map.delete(id);
  }

  // ---- merging ----

  function rememberGroupName(id, name, insignia) {
    const key = normId(id);
    if (!key) return;
    const old = groupNames.get(key) || { name: '', insigniaId: '' };
    const ins = text(insignia).trim();
    keep(groupNames, key, {
      name: text(name) || old.name || '',
      insigniaId: ins && !isZero(ins) ? ins : (old.insigniaId || ''),
    });
  }

  function record(id) { return avatars.get(id) || { avatarId: id }; }

  function mergeProfile(p) {
    const id = normId(p.avatarId);
    if (isZero(id)) return;
    clearPending(pendingPictures, id);
    if (p.source === 'udp') lacking.udpAnswer = false;
    const old = avatars.get(id) || {};
    const merged = p.source === 'udp' && old.source === 'cap' ? Object.assign({}, p, old) : Object.assign({}, old, p);
    for (const key of ['imageId', 'flImageId', 'partnerId']) {
      const given = text(p[key]).trim();
      if ((!given || isZero(given)) && text(old[key]).trim()) merged[key] = old[key];
    }
    keep(avatars, id, merged);
    notify('avatar', id);
    resolveWaiters(`profile:${id}`, merged);
  }

  function setExtra(id, key, value) {
    if (isZero(id)) return;
    const r = Object.assign({}, record(normId(id)));
    r[key] = value;
    keep(avatars, normId(id), r);
    notify('avatar', id);
  }

  function mergeAvatarGroups(p) {
    const id = normId(p.avatarId);
    if (isZero(id)) return;
    const r = Object.assign({}, record(id));
    const byId = new Map();
    for (const g of Array.isArray(r.groups) ? r.groups : []) {
      const gid = isObj(g) ? normId(g.id) : '';
      if (gid) byId.set(gid, g);
    }
    for (const g of Array.isArray(p.groups) ? p.groups : []) {
      if (!isObj(g)) continue;
      const gid = normId(g.id);
      if (!gid) continue;
      byId.set(gid, Object.assign({}, byId.get(gid) || {}, g));
      if (text(g.name)) rememberGroupName(gid, g.name, g.insigniaId);
    }
    r.groups = Array.from(byId.values());
    keep(avatars, id, r);
    notify('avatar', id);
  }

  function mergeNotices(p) {
    const gid = normId(p.groupId);
    if (isZero(gid)) return;
    const byId = new Map();
    const old = groupNotices.get(gid);
    for (const n of [...(old ? old.notices : []), ...(Array.isArray(p.notices) ? p.notices : [])]) {
      const nid = isObj(n) ? normId(n.id) : '';
      if (nid) byId.set(nid, n);
    }
    const stamp = (n) => (typeof n.timestamp === 'number' && Number.isFinite(n.timestamp) ? n.timestamp : 0);
    const notices = Array.from(byId.values()).map((n, i) => [n, i])
      .sort((a, b) => stamp(b[0]) - stamp(a[0]) || a[1] - b[1]).map(([n]) => n)
      .slice(0, NOTICES_PER_GROUP);
    const entry = { notices, complete: true, updatedAt: Date.now() };
    keep(groupNotices, gid, entry);
    notify('group-notices', gid);
    resolveWaiters(`notices:${gid}`, entry);
  }

  // A detail whose notice id is known goes under that id; only a detail without one is given
  // to the oldest request still waiting, so an attachment never lands on the wrong notice.
  function fileNoticeDetail(p) {
    let nid = normId(p.noticeId);
    if (isZero(nid)) nid = pendingNotices.length ? pendingNotices[0] : '';
    if (isZero(nid)) return;
    pendingNotices = pendingNotices.filter((x) => x !== nid);
    const old = noticeDetails.get(nid);
    const stored = Object.assign({}, p, { noticeId: nid });
    if (old && old.attachmentResponse !== undefined) stored.attachmentResponse = old.attachmentResponse;
    keep(noticeDetails, nid, stored);
    notify('group-notice-detail', nid);
    resolveWaiters(`notice:${nid}`, stored);
  }

  const HANDLERS = {
    'avatar-profile': (p) => { if (isObj(p)) mergeProfile(p); },
    'avatar-interests': (p) => { if (isObj(p)) setExtra(p.avatarId, 'interests', p); },
    'avatar-groups': (p) => { if (isObj(p)) mergeAvatarGroups(p); },
    'avatar-notes': (p) => { if (isObj(p)) setExtra(p.targetId, 'notes', typeof p.notes === 'string' ? p.notes : ''); },
    'avatar-picks': (p) => { if (isObj(p)) setExtra(p.avatarId, 'picks', Array.isArray(p.picks) ? p.picks : []); },
    'avatar-classifieds': (p) => {
      if (isObj(p)) setExtra(p.avatarId, 'classifieds', Array.isArray(p.classifieds) ? p.classifieds : []);
    },
    'pick-info': (p) => {
      const id = isObj(p) ? normId(p.pickId) : '';
      if (isZero(id)) return;
      keep(pickDetails, id, p);
      notify('pick-detail', id);
      resolveWaiters(`pick:${id}`, p);
    },
    'classified-info': (p) => {
      const id = isObj(p) ? normId(p.classifiedId) : '';
      if (isZero(id)) return;
      keep(classifiedDetails, id, p);
      notify('classified-detail', id);
      resolveWaiters(`classified:${id}`, p);
    },
    'group-profile': (p) => {
      const id = isObj(p) ? normId(p.groupId) : '';
      if (isZero(id)) return;
      clearPending(pendingGroupNames, id);
      if (text(p.name)) rememberGroupName(id, p.name, p.insigniaId);
      keep(groupProfiles, id, p);
      notify('group', id);
      resolveWaiters(`group:${id}`, p);
    },
    'group-titles': (p) => {
      const id = isObj(p) ? normId(p.groupId) : '';
      if (isZero(id)) return;
      const entry = { titles: Array.isArray(p.titles) ? p.titles : [], complete: true };
      keep(groupTitles, id, entry);
      notify('group-titles', id);
      resolveWaiters(`titles:${id}`, entry);
    },
    'group-notices': (p) => { if (isObj(p)) mergeNotices(p); },
    'group-notice-detail': (p) => { if (isObj(p)) fileNoticeDetail(p); },
    'group-membership': (p) => {
      const next = new Map();
      for (const g of isObj(p) && Array.isArray(p.groups) ? p.groups : []) {
        const id = isObj(g) ? normId(g.id) : '';
        if (!id) continue;
        next.set(id, g);
        rememberGroupName(id, g.name, g.insigniaId);
      }
      ownGroups = next;
      notify('membership', '');
    },
    'active-group': (p) => {
      const a = isObj(p) ? p : {};
      activeGroup = { id: normId(a.id), name: text(a.name), title: text(a.title) };
      if (activeGroup.id) rememberGroupName(activeGroup.id, activeGroup.name, '');
      notify('active-group', activeGroup.id);
    },
  };

  // The resident's groups and active group as the session's journal kept them, for a page that
  // comes back to a running session (the core tells them once per change, not again).
  function restoreOwnGroups(record) {
    if (!isObj(record)) return;
    if (isObj(record.groups)) HANDLERS['group-membership'](record.groups);
    if (isObj(record.activeGroup)) HANDLERS['active-group'](record.activeGroup);
  }

  // ---- the account's own data ----

  // What belongs to the logged-in account goes when the session resets or the account changes:
  // another account must never see (or save over) these notes, groups or waits.
  function dropAccountData() {
    for (const [id, r] of avatars) {
      if (r && Object.prototype.hasOwnProperty.call(r, 'notes')) {
        const copy = Object.assign({}, r);
        delete copy.notes;
        avatars.set(id, copy);
      }
    }
    ownGroups = new Map();
    activeGroup = { id: '', name: '', title: '' };
    pendingNotices = [];
    const pending = Array.from(waiters.values()).flat();
    waiters.clear();
    for (const w of pending) {
      clearTimeout(w.timer);
      try { w.resolve(null); } catch (_) { /* ignored */ }
    }
    notify('membership', '');
    notify('active-group', '');
  }

  function currentAgentId() {
    try {
      const s = QuorState.get();
      return normId(s && s.agent ? s.agent.id : '');
    } catch (_) { return ''; }
  }

  function watchAccount() {
    if (typeof QuorState === 'undefined' || !QuorState || typeof QuorState.on !== 'function') return;
    QuorState.on('reset', () => {
      ownAgentId = '';
      lacking.capability = false;
      lacking.udpAnswer = false;
      dropAccountData();
    });
    QuorState.on('change', () => {
      const now = currentAgentId();
      if (now && ownAgentId && now !== ownAgentId) dropAccountData();
      if (now) ownAgentId = now;
    });
  }

  // ---- reading ----

  const getAvatarProfile = (id) => avatars.get(normId(id)) || null;
  const getImageId = (id) => { const r = avatars.get(normId(id)); return r && r.imageId ? r.imageId : ''; };
  const getGroupProfile = (id) => groupProfiles.get(normId(id)) || null;
  const getGroupName = (id) => { const g = groupNames.get(normId(id)); return g ? g.name : ''; };
  const getGroupInsigniaId = (id) => { const g = groupNames.get(normId(id)); return g ? g.insigniaId : ''; };
  const getGroupTitles = (id) => groupTitles.get(normId(id)) || null;
  const hasGroupTitlesCache = (id) => groupTitles.has(normId(id));
  const isGroupTitlesFetchSettled = (id) => { const t = groupTitles.get(normId(id)); return !!t && t.complete === true; };
  const getGroupNotices = (id) => groupNotices.get(normId(id)) || null;
  const getGroupNoticeDetail = (id) => noticeDetails.get(normId(id)) || null;
  const getPickDetail = (id) => pickDetails.get(normId(id)) || null;
  const getClassifiedDetail = (id) => classifiedDetails.get(normId(id)) || null;
  const getActiveGroupId = () => activeGroup.id || '';
  function getActiveGroupInfo() {
    if (isZero(activeGroup.id)) return null;
    return { id: activeGroup.id, name: activeGroup.name || getGroupName(activeGroup.id), title: activeGroup.title };
  }
  const isActiveGroup = (id) => !!activeGroup.id && activeGroup.id === normId(id);
  const isAgentInGroup = (id) => ownGroups.has(normId(id));
  const getAgentGroups = () => Array.from(ownGroups.values());
  const needsCapProfileFetch = (r) => !(isObj(r) && r.source === 'cap');

  function getProfileGroupsForDisplay(avatarId, given) {
    const id = normId(avatarId);
    const r = isObj(given) ? given : (avatars.get(id) || {});
    const who = id || normId(r.avatarId);
    let own = false;
    try { own = !!who && currentAgentId() === who; } catch (_) { own = false; }
    const byId = new Map();
    for (const g of Array.isArray(r.groups) ? r.groups : []) {
      const gid = isObj(g) ? normId(g.id) : '';
      if (gid && !byId.has(gid)) byId.set(gid, g);
    }
    if (own) for (const [gid, g] of ownGroups) if (!byId.has(gid)) byId.set(gid, g);
    return Array.from(byId.values())
      .filter((g) => g.id && text(g.name) && (own || g.listInProfile !== false))
      .sort((a, b) => text(a.name).toLowerCase().localeCompare(text(b.name).toLowerCase()));
  }

  // ---- changing ----

  function mergeAvatarProfile(id, partial) {
    const key = normId(id);
    const r = Object.assign({}, avatars.get(key) || { avatarId: key }, isObj(partial) ? partial : {});
    keep(avatars, key, r);
    notify('avatar', key);
    return r;
  }

  function markGroupNoticeAttachment(noticeId, answer) {
    const id = normId(noticeId);
    const d = noticeDetails.get(id);
    if (!d) return false;
    d.attachmentResponse = answer === undefined || answer === null ? '' : String(answer);
    notify('group-notice-detail', id);
    return true;
  }

  // ---- requests ----

  function fetchAvatarProfile(avatarId) {
    const id = normId(avatarId);
    if (isZero(id)) return Promise.resolve(null);
    const w = waiter(`profile:${id}`, () => getAvatarProfile(id));
    send('sl_request_avatar_properties', { avatarId: id });
    send('sl_fetch_agent_profile', { avatarId: id }, () => {
      lacking.capability = true;
      w.shorten(lacking.udpAnswer ? 0 : UDP_PROFILE_WAIT_MS);
    });
    send('sl_request_avatar_notes', { avatarId: id });
    return w.promise.then((answer) => {
      if (!(answer && answer.source) && lacking.capability) lacking.udpAnswer = true;
      return answer;
    });
  }

  // 'capability' when the grid grants no profile capability, 'service' when besides its
  // simulator answered no profile request either; '' while nothing is known missing.
  function profileShortfall() {
    if (!lacking.capability) return '';
    return lacking.udpAnswer ? 'service' : 'capability';
  }

  function ensureAvatarExtras(avatarId) {
    const id = normId(avatarId);
    if (isZero(id)) return Promise.resolve();
    send('sl_request_avatar_notes', { avatarId: id });
    send('sl_request_avatar_picks', { avatarId: id });
    send('sl_request_avatar_classifieds', { avatarId: id });
    return Promise.resolve();
  }

  function request(command, args, key, fallback, onEnd) {
    send(command, args);
    return wait(key, fallback, onEnd);
  }

  function fetchGroupProfile(groupId) {
    const id = normId(groupId);
    if (isZero(id)) return Promise.resolve(null);
    return request('sl_request_group_profile', { groupId: id }, `group:${id}`, () => getGroupProfile(id));
  }

  function fetchGroupTitles(groupId) {
    const id = normId(groupId);
    if (isZero(id)) return Promise.resolve(null);
    return request('sl_group_request_titles', { groupId: id }, `titles:${id}`, () => getGroupTitles(id));
  }

  function fetchGroupNotices(groupId, options) {
    const id = normId(groupId);
    if (isZero(id)) return Promise.resolve(null);
    if (isObj(options) && options.force) groupNotices.delete(id);
    return request('sl_group_notices_request', { groupId: id }, `notices:${id}`, () => getGroupNotices(id));
  }

  function fetchGroupNotice(noticeId) {
    const id = normId(noticeId);
    if (isZero(id)) return Promise.resolve(null);
    if (!pendingNotices.includes(id)) pendingNotices.push(id);
    return request('sl_group_notice_request', { noticeId: id }, `notice:${id}`, () => getGroupNoticeDetail(id),
      () => { pendingNotices = pendingNotices.filter((x) => x !== id); });
  }

  function fetchPickInfo(avatarId, pickId) {
    const avatar = normId(avatarId);
    const pick = normId(pickId) || avatar;
    if (isZero(avatar) || isZero(pick)) return Promise.resolve(null);
    return request('sl_request_pick_info', { avatarId: avatar, pickId: pick }, `pick:${pick}`, () => getPickDetail(pick));
  }

  function fetchClassifiedInfo(classifiedId) {
    const id = normId(classifiedId);
    if (isZero(id)) return Promise.resolve(null);
    return request('sl_request_classified_info', { classifiedId: id }, `classified:${id}`, () => getClassifiedDetail(id));
  }

  function queueAvatarThumb(avatarId) {
    const id = normId(avatarId);
    if (isZero(id) || pendingPictures.has(id)) return;
    const r = avatars.get(id);
    if (r && (r.source || !isZero(r.imageId))) return;
    markPending(pendingPictures, id);
    send('sl_request_avatar_properties', { avatarId: id });
  }

  function queueGroupName(ids) {
    for (const raw of Array.isArray(ids) ? ids : [ids]) {
      const id = normId(raw);
      if (isZero(id) || getGroupName(id) || pendingGroupNames.has(id)) continue;
      markPending(pendingGroupNames, id);
      send('sl_request_group_profile', { groupId: id });
    }
  }

  // ---- start-up ----

  function init() {
    if (listening) return;
    if (typeof QuorBridge === 'undefined' || !QuorBridge || typeof QuorBridge.listen !== 'function') return;
    listening = true;
    for (const [name, handler] of Object.entries(HANDLERS)) {
      const guarded = (payload) => { try { handler(payload); } catch (_) { /* a bad payload changes nothing */ } };
      Promise.resolve(QuorBridge.listen(EVENT_PREFIX + name, guarded)).catch(() => {});
    }
    // Pictures and web profiles matter once a session is up: the addresses, which follow the
    // grid logged in to, are asked at every connection.
    Promise.resolve(QuorBridge.listen(`${EVENT_PREFIX}connected`, loadHosts)).catch(() => {});
  }

  function loadHosts() {
    Promise.resolve(QuorBridge.invoke('bridge_profile_hosts', {})).then((h) => {
      if (!isObj(h)) return;
      const image = text(h.imageBase);
      const webProfile = text(h.webProfileBase);
      if (image === hosts.image && webProfile === hosts.webProfile) return;
      hosts.image = image;
      hosts.webProfile = webProfile;
      notify('avatar', '');
    }).catch(() => {});
  }

  init();
  watchAccount();

  return {
    normId, isZero, textureImageUrl, resolveWebProfileUrl, formatAvatarInterests, formatBornLabel, onlineStatus,
    getAvatarProfile, getImageId, getGroupProfile, getGroupName, getGroupInsigniaId, getGroupTitles,
    hasGroupTitlesCache, isGroupTitlesFetchSettled, getGroupNotices, getGroupNoticeDetail, getPickDetail,
    getClassifiedDetail, getActiveGroupId, getActiveGroupInfo, isActiveGroup, isAgentInGroup, getAgentGroups,
    getProfileGroupsForDisplay, needsCapProfileFetch, profileShortfall,
    onChange, mergeAvatarProfile, markGroupNoticeAttachment, init,
    fetchAvatarProfile, ensureAvatarExtras, fetchGroupProfile, fetchGroupTitles, fetchGroupNotices, fetchGroupNotice,
    fetchPickInfo, fetchClassifiedInfo, queueAvatarThumb, queueGroupName, restoreOwnGroups,
  };
})();
QuorUtils.provide('QuorProfiles', QuorProfiles);
