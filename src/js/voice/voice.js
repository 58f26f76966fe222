// The voice module: nearby voice in the own region's voice server (estate or parcel channel),
// extra links to neighbouring regions' voice servers near a shared border, voice calls that ride
// on chat sessions, the microphone and its gain stage, playback volume and devices, and each
// resident's volume and mute. Media goes through QuorVoiceMedia's backend; the core is reached
// only through the sl_voice_* commands.
const QuorVoice = (() => {
  'use strict';

  const CONNECT_TIMEOUT_MS = 20000;
  const RECONNECT_MS = 2500;
  // Nearby connections that fail in a row (none came up between them); then voice stays off
  // and says why.
  const MAX_FAILED_TRIES = 3;
  const ICE_FLUSH_MS = 300;
  const ICE_BATCH = 64; // the core refuses larger batches, so the queue goes out in slices
  const GATHER_WAIT_MS = 3000;
  const TICK_MS = 2000;
  const STATS_DELAY_MS = 8000;
  const MIC_STATS_DELAY_MS = 5000;
  const REGION_SIDE = 256;
  const JOIN_M = 50;
  const LEAVE_M = 60;
  const RETRY_DROPPED_MS = 15000;
  const RETRY_FAILED_MS = 30000;
  const LOGGED_MESSAGES = 3;
  const CALL_RETRY_MS = 1500;
  const P2P_WAIT_MS = 5000;
  const NO_ANSWER_MS = 45000;
  const P2P_INVITATION = 2;
  const MAX_PARTICIPANTS = 500; // the voice server names who is there; the map stays bounded
  const MAX_NEIGHBOURS = 16;
  const PEERS_KEY = 'corvale-voice-peers';
  const PARCEL_ALLOW_VOICE = 1 << 29;
  const PARCEL_ESTATE_VOICE = 1 << 30;
  const ID_RE = /^[0-9a-f-]{36}$/i;

  // nearby voice
  let desired = false;
  let state = 'off';
  let muted = true;
  let nearbyGen = 0;
  let nearby = null; // {peer, dc, joined} of the current nearby connection
  let viewerSession = '';
  let parcelChannel = null;
  let iceQueue = [];
  let gatheringComplete = false;
  let markerSent = false;
  let iceTimer = null;
  let tickTimer = null;
  let reconnectTimer = null;
  let connectTimer = null;
  let loggedMessages = 0;
  let failedTries = 0;
  const participants = new Map();
  // neighbours
  const links = new Map();
  let neighbourList = [];
  const retryAfter = new Map();
  let linkGen = 0;
  // calls and the microphone
  let call = null;
  let resumeAfterCall = false;
  let p2pWaiter = null;
  let mic = null;
  let micOpening = false;
  let peerStore = null;
  let started = false;

  // ---- small helpers ----

  const $ = (id) => document.getElementById(id);
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const lower = (v) => text(v).toLowerCase();
  const errText = (err) => QuorUtils.errText(err);
  const shortSession = (s) => `${text(s).slice(0, 13)}...`;

  function log(message) {
    if (typeof QuorDiag !== 'undefined') QuorDiag.log('voice', message);
  }

  function toast(message, kind) { QuorUtils.showToast(message, kind); }

  function invoke(cmd, args) { return QuorBridge.invoke(cmd, args); }

  function setting(key) {
    return typeof QuorSettings !== 'undefined' ? QuorSettings.get(key) : undefined;
  }

  function numberSetting(key, fallback, low, high) {
    const v = Number(setting(key));
    if (setting(key) === undefined || setting(key) === null || !Number.isFinite(v)) return fallback;
    return Math.min(high, Math.max(low, v));
  }

  const gridOnline = () => QuorState.gridOnline();
  const media = () => QuorVoiceMedia.current();
  const voiceEnabled = () => typeof QuorSettings !== 'undefined' && setting('voiceEnabled') === true;

  function voiceAvailable() { return voiceEnabled() && gridOnline() && media() !== null; }

  function clearTimer(t) { if (t) clearTimeout(t); return null; }

  function sendOn(ch, message) {
    if (!ch || ch.readyState !== 'open') return;
    try { ch.send(JSON.stringify(message)); } catch (_) { /* a failed send is dropped */ }
  }

  function openConnections() {
    const list = [];
    if (nearby) list.push(nearby);
    for (const link of links.values()) list.push(link);
    if (call) list.push(call);
    return list;
  }

  function broadcastData(message) {
    for (const conn of openConnections()) sendOn(conn.dc, message);
  }

  function closeConnection(conn) {
    try { if (conn.dc) conn.dc.close(); } catch (_) { /* already closed */ }
    try { if (conn.peer) conn.peer.close(); } catch (_) { /* already closed */ }
    conn.dc = null;
    conn.peer = null;
  }

  // ---- events out ----

  function emitVoiceState() {
    QuorTransport.emit('voice-state', { state, muted, desired });
    renderVoiceButton();
  }

  function emitParticipants() {
    const list = [];
    for (const [id, p] of participants) {
      const s = storedFor(id);
      list.push({ id, speaking: p.speaking, level: p.level, muted: s.muted, volume: s.volume });
    }
    QuorTransport.emit('voice-participants', { participants: list });
  }

  function emitCall() {
    QuorTransport.emit('voice-call', call
      ? { active: true, sessionId: call.sessionId, title: call.title, connected: call.up }
      : { active: false });
    renderVoiceButton();
  }

  // ---- the shared peer-connection set-up ----

  // conn gets peer and dc; hooks say what differs between nearby voice, neighbour links and
  // calls. Every callback first checks hooks.current(), so a superseded connection does nothing.
  async function setUpPeer(conn, hooks) {
    const stun = await invoke('sl_voice_stun');
    if (!hooks.current()) return null;
    const servers = stun && Array.isArray(stun.servers) ? stun.servers.filter((s) => typeof s === 'string') : [];
    if (hooks.stun) hooks.stun(servers.length);
    const backend = media();
    if (!backend) throw new Error('Voice is not available here.');
    const peer = backend.createPeer({ iceServers: servers, log });
    conn.peer = peer;
    const opened = () => {
      if (!hooks.current() || !conn.dc || conn.joined === conn.dc) return;
      conn.joined = conn.dc;
      hooks.open(conn.dc);
    };
    const adopt = (ch) => {
      conn.dc = ch;
      ch.onmessage = (msg) => { if (hooks.current()) hooks.message(msg); };
      ch.onopen = opened;
      if (ch.readyState === 'open') opened();
    };
    peer.onchannel = (ch) => {
      if (!hooks.current()) return;
      if (hooks.serverChannel) hooks.serverChannel(ch);
      adopt(ch);
    };
    adopt(peer.createChannel('SLData'));
    if (hooks.beforeAudio) hooks.beforeAudio();
    await peer.setAudio(mic);
    peer.ontrack = () => { if (hooks.current()) hooks.track(peer); };
    peer.onstate = (s) => {
      if (!hooks.current()) return;
      if (hooks.state) hooks.state(s);
      if (s === 'failed' || s === 'closed') hooks.dropped(s);
    };
    if (hooks.candidate) peer.oncandidate = (c) => { if (hooks.current()) hooks.candidate(c); };
    const offerSdp = await peer.createOffer();
    const gathering = await peer.waitForGathering(GATHER_WAIT_MS);
    if (!hooks.current()) return null;
    const sdp = peer.localSdp() || offerSdp || '';
    if (hooks.gathered) hooks.gathered(gathering, sdp);
    const answer = await hooks.provision(sdp);
    if (!hooks.current()) return null;
    hooks.provisioned(answer || {});
    await peer.setAnswer(answer && typeof answer.sdp === 'string' ? answer.sdp : '');
    return answer || {};
  }

  function playRemote(peer, isNearby) {
    peer.setVolume(numberSetting('voiceVolume', 80, 0, 100) / 100);
    applyOutputDevice(peer);
    Promise.resolve().then(() => peer.play()).catch((err) => {
      if (isNearby) log(`audio play refused: ${errText(err)}`);
    });
  }

  // ---- nearby voice ----

  function connectNearby(mode) {
    if (state !== 'off' || call || !voiceAvailable()) return;
    const manual = mode === 'manual';
    nearbyGen += 1;
    const gen = nearbyGen;
    const conn = { peer: null, dc: null, joined: null };
    nearby = conn;
    state = 'connecting';
    iceQueue = [];
    gatheringComplete = false;
    markerSent = false;
    emitVoiceState();
    log(`connect: starting (${manual ? 'manual' : 'auto'})`);
    const current = () => gen === nearbyGen;
    connectTimer = clearTimer(connectTimer);
    connectTimer = setTimeout(() => {
      connectTimer = null;
      if (!current() || state !== 'connecting') return;
      log('connect: timed out waiting for the data channel');
      reconnectNearbySoon(manual ? 'Voice took too long to connect.' : undefined, 'it took too long to connect');
    }, CONNECT_TIMEOUT_MS);
    setUpPeer(conn, {
      current,
      stun: (n) => log(`connect: ${n} STUN server(s)`),
      beforeAudio: () => {
        muted = true;
        if (mic) mic.setEnabled(false);
      },
      serverChannel: (ch) => log(`server opened data channel "${text(ch.label)}"; adopting it`),
      open: (ch) => nearbyJoin(ch),
      message: (msg) => {
        if (loggedMessages < LOGGED_MESSAGES) {
          loggedMessages += 1;
          log(`data: ${text(msg).slice(0, 200)}`);
        }
        handleVoiceData(msg, false);
      },
      track: (peer) => {
        log('remote audio track arrived');
        playRemote(peer, true);
      },
      state: (s) => log(`peer connection state: ${s}`),
      dropped: (how) => reconnectNearbySoon('The voice connection dropped.',
        how === 'failed' ? 'no network path to the voice server was found' : 'the voice server closed the connection'),
      candidate: queueIceCandidate,
      gathered: (gathering, sdp) => {
        if (gathering === 'complete') {
          iceQueue = [];
          gatheringComplete = true;
          markerSent = true;
        }
        log(`offer ready (${new TextEncoder().encode(sdp).length} bytes, gathering ${gathering}); provisioning`);
      },
      provision: (sdp) => invoke('sl_voice_provision', { offer: sdp }),
      provisioned: (answer) => {
        viewerSession = text(answer.viewerSession);
        const id = answer.parcelLocalId;
        parcelChannel = id === null || id === undefined || !Number.isFinite(Number(id)) ? null : Number(id);
        log(`provisioned; viewer session ${shortSession(viewerSession)}, channel ${parcelChannel === null ? 'estate' : `parcel ${parcelChannel}`}, applying answer`);
      },
    }).then((answer) => {
      if (answer && current()) flushIceCandidates();
    }).catch((err) => {
      if (!current()) return;
      log(`connect failed: ${errText(err)}`);
      teardownNearby();
      if (manual) desired = false;
      emitVoiceState();
      if (manual) toast(errText(err) || 'Voice could not connect.', 'error');
    });
  }

  function nearbyJoin(ch) {
    log(`data channel up (${ch.label ? `"${ch.label}"` : '?'}); joining`);
    connectTimer = clearTimer(connectTimer);
    sendOn(ch, { j: {} });
    sendOn(ch, { j: { p: true } });
    startPositionTick();
    logStatsLater(STATS_DELAY_MS);
    if (state !== 'on') {
      state = 'on';
      failedTries = 0;
      emitVoiceState();
    }
    refreshNeighbours();
  }

  function startPositionTick() {
    sendVoicePosition();
    if (tickTimer) clearInterval(tickTimer);
    tickTimer = setInterval(sendVoicePosition, TICK_MS);
  }

  function stopPositionTick() {
    if (tickTimer) clearInterval(tickTimer);
    tickTimer = null;
  }

  function queueIceCandidate(c) {
    if (c && c.candidate) {
      if (String(c.candidate).includes('.local')) {
        log('ice: skipping mDNS candidate');
        return;
      }
      iceQueue.push({ sdpMid: text(c.sdpMid), sdpMLineIndex: Number(c.sdpMLineIndex) || 0, candidate: String(c.candidate) });
    } else {
      gatheringComplete = true;
    }
    flushIceCandidates();
  }

  function flushIceCandidates() {
    iceTimer = clearTimer(iceTimer);
    const gen = nearbyGen;
    iceTimer = setTimeout(() => {
      iceTimer = null;
      sendIce(gen);
    }, gatheringComplete ? 0 : ICE_FLUSH_MS);
  }

  function sendIce(gen) {
    if (gen !== nearbyGen || !viewerSession) return;
    const session = viewerSession;
    if (iceQueue.length) {
      const batch = iceQueue.splice(0, ICE_BATCH);
      log(`ice: sending ${batch.length} candidate(s)`);
      const more = () => {
        if (gen === nearbyGen && (iceQueue.length || (gatheringComplete && !markerSent))) flushIceCandidates();
      };
      invoke('sl_voice_ice', { viewerSession: session, candidates: batch, completed: false }).then(more, (err) => {
        log(`ice: send failed: ${errText(err)}`);
        more();
      });
      return;
    }
    if (gatheringComplete && !markerSent) {
      markerSent = true;
      log('ice: sending completed marker');
      invoke('sl_voice_ice', { viewerSession: session, candidates: [], completed: true })
        .catch((err) => log(`ice: completed-marker send failed: ${errText(err)}`));
    }
  }

  function sendVoicePosition() {
    invoke('sl_voice_position').then((answer) => {
      if (!answer || !answer.ok || !Array.isArray(answer.position)) return;
      const cm = (v) => (Number.isFinite(Number(v)) && v !== null ? Math.round(Number(v) * 100) : 0);
      const [x, y, z] = [0, 1, 2].map((i) => cm(answer.position[i]));
      const r = Array.isArray(answer.rotation) && answer.rotation.length === 4 ? answer.rotation : [0, 0, 0, 1];
      const p = { x, y, z };
      const h = { x: cm(r[0]), y: cm(r[1]), z: cm(r[2]), w: cm(r[3]) };
      broadcastData({ sp: p, sh: h, lp: p, lh: h });
      syncNeighbours();
    }, () => syncNeighbours());
  }

  function storedMixFor(id, mutes, gains) {
    const s = storedFor(id);
    if (s.muted) mutes[id] = true;
    if (s.volume !== 100) gains[id] = s.volume * 2;
  }

  function handleVoiceData(raw, fromCall) {
    let msg;
    try { msg = JSON.parse(raw); } catch (_) { return; }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
    let changed = false;
    const mutes = {};
    const gains = {};
    for (const [key, value] of Object.entries(msg)) {
      if (!ID_RE.test(key) || !value || typeof value !== 'object' || Array.isArray(value)) continue;
      const id = key.toLowerCase();
      if (value.l === true) {
        if (participants.delete(id)) changed = true;
        continue;
      }
      if (typeof value.V === 'string') log(`join acknowledged; server version ${value.V}`);
      const join = value.j && typeof value.j === 'object';
      if (!participants.has(id) && join && (fromCall || value.j.p === true) && participants.size < MAX_PARTICIPANTS) {
        participants.set(id, { speaking: false, level: 0 });
        changed = true;
        storedMixFor(id, mutes, gains);
      }
      const p = participants.get(id);
      if (!p) continue;
      if (typeof value.p === 'number' && Number.isFinite(value.p)) p.level = value.p / 128;
      if (typeof value.v === 'boolean' && value.v !== p.speaking) {
        p.speaking = value.v;
        changed = true;
      }
    }
    const out = {};
    if (Object.keys(mutes).length) out.m = mutes;
    if (Object.keys(gains).length) out.ug = gains;
    if (out.m || out.ug) broadcastData(out);
    if (changed) emitParticipants();
  }

  function teardownNearby() {
    nearbyGen += 1;
    iceTimer = clearTimer(iceTimer);
    stopPositionTick();
    reconnectTimer = clearTimer(reconnectTimer);
    connectTimer = clearTimer(connectTimer);
    iceQueue = [];
    gatheringComplete = false;
    markerSent = false;
    if (viewerSession) {
      const session = viewerSession;
      viewerSession = '';
      if (gridOnline()) invoke('sl_voice_logout', { viewerSession: session }).catch(() => {});
    }
    if (nearby) closeConnection(nearby);
    nearby = null;
    leaveAllNeighbours();
    closeMicrophone();
    loggedMessages = 0;
    parcelChannel = null;
    if (participants.size) {
      participants.clear();
      emitParticipants();
    }
    state = 'off';
  }

  // `failure` names why a connection that never came up failed; such tries are counted.
  function reconnectNearbySoon(message, failure) {
    teardownNearby();
    if (failure && desired) {
      failedTries += 1;
      if (failedTries >= MAX_FAILED_TRIES) {
        failedTries = 0;
        desired = false;
        emitVoiceState();
        log(`connect: giving up after ${MAX_FAILED_TRIES} tries (${failure})`);
        toast(`Voice is off: it could not connect to the voice server after ${MAX_FAILED_TRIES} tries (${failure}). Turn voice on to try again.`, 'error');
        return;
      }
    }
    emitVoiceState();
    if (!desired) return;
    if (message) toast(`${message} Reconnecting voice...`, 'warning');
    reconnectTimer = setTimeout(() => {
      reconnectTimer = null;
      if (desired && state === 'off' && voiceAvailable()) connectNearby('auto');
    }, RECONNECT_MS);
  }

  function join() {
    desired = true;
    connectNearby('manual');
  }

  function leave() {
    desired = false;
    teardownNearby();
    emitVoiceState();
  }

  function autoJoin() {
    if (!voiceAvailable() || desired || state !== 'off') return;
    desired = true;
    connectNearby('auto');
  }

  function onParcel(p) {
    if (!desired || !p || typeof p !== 'object') return;
    const flags = Number(p.parcelFlags) || 0;
    if (!(flags & PARCEL_ALLOW_VOICE)) {
      if (state !== 'off') {
        log('parcel forbids voice; disconnecting');
        teardownNearby();
        emitVoiceState();
      }
      return;
    }
    if (state === 'off') {
      connectNearby('auto');
      return;
    }
    const local = Number(p.localId);
    const wanted = (flags & PARCEL_ESTATE_VOICE) || !Number.isFinite(local) || local === 0 ? null : local;
    if (wanted !== parcelChannel && state === 'on') {
      const name = (c) => (c === null ? 'estate' : String(c));
      log(`parcel voice channel changed (${name(parcelChannel)} -> ${name(wanted)}); reconnecting`);
      reconnectNearbySoon();
    }
  }

  // ---- neighbouring regions ----

  function nearBorder(nb, d) {
    const s = QuorState.get();
    const region = s.region;
    const pos = s.position;
    if (!region || !pos || !nb) return false;
    const gx = Number(region.gridX);
    const gy = Number(region.gridY);
    if (region.gridX === null || !Number.isFinite(gx)) return false;
    const dx = Number(nb.gridX) - gx;
    const dy = Number(nb.gridY) - gy;
    if (dx === 0 && dy === 0) return false;
    if (!(Math.abs(dx) <= 1 && Math.abs(dy) <= 1)) return false;
    const x = Number(pos.x);
    const y = Number(pos.y);
    const near = (delta, v) => (delta === -1 ? v <= d : delta === 1 ? v >= REGION_SIDE - d : true);
    return near(dx, x) && near(dy, y);
  }

  function syncNeighbours() {
    if (state !== 'on') return;
    const now = Date.now();
    const keys = new Set();
    for (const nb of neighbourList) {
      if (!nb || typeof nb.key !== 'string' || !nb.key) continue;
      keys.add(nb.key);
      if (!links.has(nb.key)) {
        const until = retryAfter.get(nb.key);
        if (nearBorder(nb, JOIN_M) && (until === undefined || now >= until)) joinNeighbour(nb);
      } else if (!nearBorder(nb, LEAVE_M)) {
        log(`neighbour ${nb.key}: out of earshot, leaving`);
        leaveNeighbour(nb.key);
      }
    }
    for (const key of Array.from(links.keys())) if (!keys.has(key)) leaveNeighbour(key);
  }

  function joinNeighbour(nb) {
    const key = nb.key;
    linkGen += 1;
    const link = { key, gen: linkGen, peer: null, dc: null, viewerSession: '', joined: null };
    links.set(key, link);
    log(`neighbour ${key}: connecting`);
    const current = () => links.get(key) === link;
    setUpPeer(link, {
      current,
      open: (ch) => {
        sendOn(ch, { j: {} });
        log(`neighbour ${key}: data channel up`);
      },
      message: (msg) => handleVoiceData(msg, false),
      track: (peer) => playRemote(peer, false),
      dropped: (s) => {
        log(`neighbour ${key}: connection ${s}`);
        retryAfter.set(key, Date.now() + RETRY_DROPPED_MS);
        leaveNeighbour(key);
      },
      gathered: (gathering) => {
        if (gathering !== 'complete') log(`neighbour ${key}: gathering incomplete, proceeding anyway`);
      },
      provision: (sdp) => invoke('sl_voice_provision', { offer: sdp, neighbour: key }),
      provisioned: (answer) => { link.viewerSession = text(answer.viewerSession); },
    }).then((answer) => {
      if (answer && current()) log(`neighbour ${key}: provisioned`);
    }).catch((err) => {
      if (!current()) return;
      log(`neighbour ${key}: failed: ${errText(err)}`);
      retryAfter.set(key, Date.now() + RETRY_FAILED_MS);
      leaveNeighbour(key);
    });
  }

  function leaveNeighbour(key) {
    const link = links.get(key);
    if (!link) return;
    links.delete(key);
    if (link.viewerSession && gridOnline()) {
      invoke('sl_voice_logout', { viewerSession: link.viewerSession, neighbour: key }).catch(() => {});
    }
    closeConnection(link);
  }

  function leaveAllNeighbours() {
    for (const key of Array.from(links.keys())) leaveNeighbour(key);
    retryAfter.clear();
  }

  function setNeighbours(list) {
    neighbourList = Array.isArray(list) ? list.slice(0, MAX_NEIGHBOURS) : [];
    syncNeighbours();
  }

  function refreshNeighbours() {
    invoke('sl_voice_neighbours').then((answer) => setNeighbours(answer && answer.neighbours), () => {});
  }

  // ---- calls ----

  async function startCall(sessionId, title, origin, p2p) {
    if (call) {
      toast('Already in a voice call.', 'warning');
      return;
    }
    if (!gridOnline() || !media()) return;
    let answer;
    try {
      answer = await invoke('sl_voice_call_request', { sessionId });
    } catch (err) {
      log(`call: request failed once (${errText(err)}); retrying`);
      await new Promise((resolve) => setTimeout(resolve, CALL_RETRY_MS));
      try {
        answer = await invoke('sl_voice_call_request', { sessionId });
      } catch (again) {
        toast(errText(again) || 'The call could not be started.', 'error');
        return;
      }
    }
    connectCall(text(sessionId), text(title), text(answer && answer.channelUri), text(answer && answer.credentials), text(origin), !!p2p);
  }

  function settleWaiter(waiter, outcome) {
    if (waiter.settled) return;
    waiter.settled = true;
    clearTimeout(waiter.timer);
    if (p2pWaiter === waiter) p2pWaiter = null;
    waiter.resolve(outcome);
  }

  async function startP2PCall(sessionId, peerId, name) {
    if (call) {
      toast('Already in a voice call.', 'warning');
      return;
    }
    if (p2pWaiter) {
      toast('A call is already being set up.', 'warning');
      return;
    }
    if (!gridOnline() || !media()) return;
    const waiter = { id: lower(sessionId), settled: false, timer: null, resolve: null };
    const outcome = new Promise((resolve) => { waiter.resolve = resolve; });
    waiter.timer = setTimeout(() => settleWaiter(waiter, 'timeout'), P2P_WAIT_MS);
    p2pWaiter = waiter;
    try {
      await invoke('sl_voice_call_p2p', { sessionId, peerId });
    } catch (err) {
      settleWaiter(waiter, 'failed');
      toast(errText(err) || 'The call could not be started.', 'error');
      return;
    }
    toast(`Calling ${text(name) || '...'}...`, 'info');
    const result = await outcome;
    if (result === 'failed') {
      toast('The call could not be started.', 'error');
      return;
    }
    if (result === 'timeout') log('call: no start reply for the p2p session; calling anyway');
    await startCall(sessionId, name, '', true);
  }

  function onSessionStarted(p) {
    if (!p2pWaiter || !p || typeof p !== 'object') return;
    if (lower(p.sessionId) === p2pWaiter.id || (p.tempId && lower(p.tempId) === p2pWaiter.id)) {
      settleWaiter(p2pWaiter, p.success === false ? 'failed' : 'started');
    }
  }

  function answerCall(invitation) {
    const inv = invitation && typeof invitation === 'object' ? invitation : {};
    if (call) {
      toast('Already in a voice call.', 'warning');
      return;
    }
    connectCall(text(inv.sessionId), text(inv.sessionName) || text(inv.fromName) || 'Voice call',
      text(inv.channelUri), text(inv.credentials), '', Number(inv.invitationType) === P2P_INVITATION);
  }

  function ownId() {
    const agent = QuorState.get().agent;
    return agent && agent.id ? lower(agent.id) : '';
  }

  function connectCall(sessionId, title, channel, credentials, origin, p2p) {
    if (!channel) {
      toast('The call carried no voice channel.', 'error');
      return;
    }
    if (call) {
      toast('Already in a voice call.', 'warning');
      return;
    }
    resumeAfterCall = desired;
    desired = false;
    teardownNearby();
    linkGen += 1;
    const rec = {
      sessionId, title, origin, p2p, peerJoined: false, noAnswerTimer: null, gen: linkGen,
      peer: null, dc: null, joined: null, viewerSession: '', up: false,
    };
    call = rec;
    emitVoiceState();
    emitCall();
    log(`call: connecting to ${channel}`);
    const current = () => call === rec;
    setUpPeer(rec, {
      current,
      open: (ch) => {
        sendOn(ch, { j: { p: true } });
        rec.up = true;
        log('call: data channel up');
        startPositionTick();
        emitCall();
        if (rec.p2p) {
          toast('Ringing...', 'info');
          rec.noAnswerTimer = clearTimer(rec.noAnswerTimer);
          rec.noAnswerTimer = setTimeout(() => {
            rec.noAnswerTimer = null;
            if (call === rec && !rec.peerJoined) finishCall('No answer.');
          }, NO_ANSWER_MS);
        } else {
          toast('Voice call connected.', 'success');
        }
      },
      message: (msg) => {
        handleVoiceData(msg, true);
        if (rec.p2p && call === rec) checkPeer(rec);
      },
      track: (peer) => playRemote(peer, false),
      state: (s) => log(`call: peer connection state ${s}`),
      dropped: () => finishCall('The call dropped.'),
      provision: (sdp) => invoke('sl_voice_call_provision', { offer: sdp, channel, credentials }),
      provisioned: (answer) => {
        rec.viewerSession = text(answer.viewerSession);
        log(`call: provisioned; viewer session ${shortSession(rec.viewerSession)}`);
      },
    }).catch((err) => {
      if (call !== rec) return;
      log(`call: failed: ${errText(err)}`);
      finishCall();
      toast(errText(err) || 'The call could not connect.', 'error');
    });
  }

  function checkPeer(rec) {
    const me = ownId();
    let others = 0;
    for (const id of participants.keys()) if (id !== me) others += 1;
    if (others > 0 && !rec.peerJoined) {
      rec.peerJoined = true;
      rec.noAnswerTimer = clearTimer(rec.noAnswerTimer);
      log('call: peer joined');
      toast('Call connected.', 'success');
    } else if (others === 0 && rec.peerJoined) {
      finishCall('The call ended.');
    }
  }

  function finishCall(reason) {
    const rec = call;
    if (!rec) return;
    call = null;
    rec.noAnswerTimer = clearTimer(rec.noAnswerTimer);
    stopPositionTick();
    if (rec.viewerSession && gridOnline()) {
      invoke('sl_voice_logout', { viewerSession: rec.viewerSession, neighbour: null }).catch(() => {});
    }
    closeConnection(rec);
    if (participants.size) {
      participants.clear();
      emitParticipants();
    }
    if (rec.p2p) {
      const sessions = QuorState.get().imSessions || {};
      const session = sessions[rec.sessionId];
      if (session && session.type === 'conference' && !(Array.isArray(session.messages) && session.messages.length)) {
        if (typeof QuorTransport.leaveImSession === 'function') QuorTransport.leaveImSession(rec.sessionId);
        QuorState.closeImSession(rec.sessionId);
      }
    }
    log(`call: ended${reason ? ` (${reason})` : ''}`);
    if (reason) toast(reason, 'warning');
    emitCall();
    const resume = resumeAfterCall;
    resumeAfterCall = false;
    if (resume || voiceEnabled()) {
      desired = true;
      log('call: resuming nearby voice');
      if (voiceAvailable()) connectNearby('auto');
    }
  }

  function endCall() { finishCall(); }

  function inCall() { return !!call; }

  function callInfo() {
    return call ? { sessionId: call.sessionId, title: call.title, origin: call.origin, connected: call.up } : null;
  }

  // ---- the microphone ----

  function micGain() { return numberSetting('voiceMicVolume', 100, 0, 200) / 100; }

  function closeMicrophone() {
    if (mic) {
      try { mic.close(); } catch (_) { /* already closed */ }
    }
    mic = null;
    muted = true;
  }

  const active = () => state === 'on' || !!call;

  async function openMicrophone(backend) {
    const device = text(setting('voiceMicDevice'));
    const gain = micGain();
    let opened = null;
    try {
      if (device) {
        try {
          opened = await backend.openMicrophone({ deviceId: device, gain });
        } catch (_) {
          log('chosen microphone unavailable, falling back to default');
          opened = await backend.openMicrophone({ deviceId: '', gain });
        }
      } else {
        opened = await backend.openMicrophone({ deviceId: '', gain });
      }
      if (!opened) return false;
      if (!active() || mic) {
        opened.close();
        return !!mic;
      }
      opened.setEnabled(false);
      mic = opened;
      if (nearby && nearby.peer) await nearby.peer.setAudio(mic);
      for (const link of links.values()) {
        if (link.peer) Promise.resolve().then(() => link.peer && link.peer.setAudio(mic)).catch(() => {});
      }
      if (call && call.peer) await call.peer.setAudio(mic);
      log(`microphone attached (gain ${Math.round(gain * 100)}%)`);
      logStatsLater(MIC_STATS_DELAY_MS);
      return true;
    } catch (err) {
      if (opened) {
        try { opened.close(); } catch (_) { /* already closed */ }
        if (mic === opened) mic = null;
      }
      const name = err && err.name;
      if (name === 'NotAllowedError') toast('Microphone access was denied.', 'error');
      else if (name === 'NotFoundError') toast('No microphone found.', 'error');
      else toast(errText(err) || 'The microphone could not be opened.', 'error');
      return false;
    }
  }

  async function setMicLive(live) {
    if (!active()) return;
    if (!live) {
      muted = true;
      if (mic) mic.setEnabled(false);
      emitVoiceState();
      toast('Microphone muted.', 'warning');
      return;
    }
    if (!mic) {
      const backend = media();
      if (!backend || !backend.canCapture()) {
        // A backend that knows why (the window's own voice layer: no microphone plugged in)
        // says so; a web view without microphone access has only the general words.
        const why = backend && typeof backend.captureProblem === 'function' ? backend.captureProblem() : '';
        toast(why || 'This platform offers no microphone access.', 'error');
        return;
      }
      if (micOpening) return;
      micOpening = true;
      let ok = false;
      try { ok = await openMicrophone(backend); } finally { micOpening = false; }
      if (!ok || !mic) return;
    }
    muted = false;
    mic.setEnabled(true);
    emitVoiceState();
    toast('Microphone live.', 'success');
  }

  function toggleMute() { return setMicLive(muted); }

  async function reopenMicrophone() {
    if (!mic) return;
    const wasLive = !muted;
    const silence = (conn) => (conn && conn.peer ? Promise.resolve().then(() => conn.peer.setAudio(null)).catch(() => {}) : null);
    await silence(nearby);
    for (const link of links.values()) silence(link);
    silence(call);
    closeMicrophone();
    emitVoiceState();
    if (wasLive && state === 'on') await setMicLive(true);
  }

  // ---- audio output and devices ----

  function applyVolume() {
    const v = numberSetting('voiceVolume', 80, 0, 100);
    for (const conn of openConnections()) if (conn.peer) conn.peer.setVolume(v / 100);
    const input = $('voice-volume');
    if (input && Number(input.value) !== v) input.value = String(v);
  }

  function applyOutputDevice(peer) {
    const device = text(setting('voiceOutputDevice'));
    Promise.resolve().then(() => peer.setOutputDevice(device))
      .catch((err) => log(`output device rejected, using default: ${errText(err)}`));
  }

  // A pair is [id, label]; it also answers value and label, which the settings view reads.
  function pair(id, label) { return Object.assign([id, label], { value: id, label }); }

  async function listDevices(kind) {
    const out = [pair('', 'System default')];
    try {
      const backend = QuorVoiceMedia.devices();
      const list = await backend.listDevices(kind);
      let n = 0;
      for (const d of Array.isArray(list) ? list : []) {
        const id = text(d && d.deviceId);
        if (!id || id === 'default' || id === 'communications') continue;
        n += 1;
        out.push(pair(id, text(d.label) || `${kind === 'audioinput' ? 'Microphone' : 'Output'} ${n}`));
      }
    } catch (_) { /* what was collected */ }
    return out;
  }

  function logStatsLater(delay) {
    const gen = nearbyGen;
    setTimeout(() => {
      if (gen !== nearbyGen || !nearby || !nearby.peer) return;
      Promise.resolve().then(() => nearby.peer.stats()).then((s) => {
        if (!s || gen !== nearbyGen) return;
        if (s.micLevel !== undefined) {
          log(`stats: mic capture level ${typeof s.micLevel === 'number' ? s.micLevel.toFixed(4) : 'unknown'}`);
        }
        const o = s.out;
        if (!o) return;
        let line = `stats: audio out ${o.packets} packets, ${o.bytes} bytes`;
        if (o.targetBitrate) line += `, target ${o.targetBitrate}bps`;
        if (o.codec) {
          line += `, codec ${o.codec.mimeType}/${o.codec.clockRate} ch${o.codec.channels || 1}`;
          if (o.codec.sdpFmtpLine) line += ` [${o.codec.sdpFmtpLine}]`;
        }
        log(line);
      }).catch(() => {});
    }, delay);
  }

  // ---- per-resident volume and mute ----

  function peerMap() {
    if (peerStore) return peerStore;
    let v = null;
    try { v = QuorUtils.storageGet(PEERS_KEY, {}); } catch (_) { v = null; }
    peerStore = v && typeof v === 'object' && !Array.isArray(v) ? { ...v } : {};
    return peerStore;
  }

  function storedFor(id) {
    const e = peerMap()[lower(id)];
    const volume = e && typeof e.volume === 'number' && Number.isFinite(e.volume) ? e.volume : 100;
    return { volume, muted: !!(e && e.muted === true) };
  }

  function store(id, entry) {
    const map = peerMap();
    if (entry.volume === 100 && !entry.muted) delete map[id];
    else map[id] = entry;
    QuorUtils.storageSet(PEERS_KEY, map);
  }

  function setUserVolume(id, percent) {
    const key = lower(id);
    const n = Math.round(Number(percent));
    const volume = Number.isFinite(n) ? Math.min(200, Math.max(0, n)) : 0;
    store(key, { volume, muted: storedFor(key).muted });
    broadcastData({ ug: { [key]: volume * 2 } });
    emitParticipants();
  }

  function setUserMute(id, isMuted) {
    const key = lower(id);
    store(key, { volume: storedFor(key).volume, muted: !!isMuted });
    broadcastData({ m: { [key]: !!isMuted } });
    emitParticipants();
  }

  function participantInfo(id) {
    const p = participants.get(lower(id));
    if (!p) return null;
    const s = storedFor(id);
    return { speaking: p.speaking, level: p.level, muted: s.muted, volume: s.volume };
  }

  // ---- the voice button and its menu ----

  function buttonTitle() {
    if (call) {
      return `In a call: ${call.title || 'voice call'}${muted ? ' - tap to unmute (right-click to hang up)' : ' - tap to mute (right-click to hang up)'}`;
    }
    if (state === 'connecting') return 'Voice connecting...';
    if (state === 'on') {
      return muted ? 'Voice on, listening - tap to unmute the microphone (right-click to leave)' : 'Microphone live - tap to mute (right-click to leave)';
    }
    return 'Join voice (nearby chat)';
  }

  function renderVoiceButton() {
    const bar = $('voice-bar');
    if (bar) bar.hidden = !(voiceEnabled() && gridOnline());
    const on = active();
    const btn = $('btn-voice');
    if (btn) {
      btn.classList.toggle('top-bar__voice--connecting', state === 'connecting' || (!!call && !call.up));
      btn.classList.toggle('top-bar__voice--on', on && muted);
      btn.classList.toggle('top-bar__voice--live', on && !muted);
      const title = buttonTitle();
      btn.title = title;
      btn.setAttribute('aria-label', title);
    }
    const iconOn = $('voice-icon-on');
    const iconOff = $('voice-icon-off');
    if (iconOn) iconOn.hidden = !(on && !muted);
    if (iconOff) iconOff.hidden = on && !muted;
    const volume = $('voice-volume');
    if (volume) volume.hidden = state !== 'on';
  }

  function onButton() {
    if (call || state === 'on') toggleMute();
    else if (state === 'off') join();
  }

  function menuEntries() {
    const entries = [];
    if (state === 'on' || call) {
      entries.push({ label: muted ? 'Unmute microphone' : 'Mute microphone', action: () => toggleMute() });
      if (call) entries.push({ label: 'Hang up', action: () => endCall() });
      else entries.push({ label: 'Leave voice', action: () => leave() });
    } else if (state === 'off') {
      entries.push({ label: 'Join voice', disabled: !voiceAvailable(), action: () => join() });
    }
    entries.push({
      label: 'Voice settings',
      action: () => { if (typeof QuorNavigation !== 'undefined') QuorNavigation.switchTab('settings'); },
    });
    return entries;
  }

  // ---- start ----

  function onSetting(key) {
    if (key === 'voiceVolume') applyVolume();
    else if (key === 'voiceMicVolume') { if (mic) mic.setGain(micGain()); }
    else if (key === 'voiceMicDevice') reopenMicrophone();
    else if (key === 'voiceOutputDevice') { for (const conn of openConnections()) if (conn.peer) applyOutputDevice(conn.peer); }
    else if (key === 'voiceEnabled') {
      if (voiceEnabled()) autoJoin();
      else leave();
    }
    renderVoiceButton();
  }

  function endEverything() {
    finishCall();
    leave();
  }

  function init() {
    if (started) return;
    started = true;
    const btn = $('btn-voice');
    if (btn) btn.addEventListener('click', onButton);
    if (typeof QuorContextMenu !== 'undefined') QuorContextMenu.register('#voice-bar', menuEntries);
    const volume = $('voice-volume');
    if (volume) {
      volume.addEventListener('input', () => {
        if (typeof QuorSettings !== 'undefined') QuorSettings.set('voiceVolume', Number(volume.value));
        applyVolume();
      });
    }
    applyVolume();
    const T = QuorTransport;
    T.on('teleport-finish', () => { if (desired) reconnectNearbySoon(); });
    T.on('region', () => { if (desired && state !== 'off') reconnectNearbySoon(); });
    T.on('parcel', onParcel);
    T.on('voice-neighbours', (p) => setNeighbours(p && p.neighbours));
    T.on('im-session-started', onSessionStarted);
    T.on('session-lost', endEverything);
    T.on('disconnected', endEverything);
    QuorState.on('reset', endEverything);
    QuorState.on('change', (changes) => {
      if (!changes) return;
      // Nearby voice joins after the session is up, not inside the handling of "connected".
      if (changes.connected === true) setTimeout(autoJoin, 0);
      if ('connected' in changes || 'sessionLost' in changes) renderVoiceButton();
    });
    if (typeof QuorSettings !== 'undefined') QuorSettings.onChange(onSetting);
    renderVoiceButton();
  }

  const api = {
    init, join, leave, toggleMute, isConnected: () => state === 'on', participants: () => participants,
    participantInfo, setUserMute, setUserVolume, listDevices, startCall, startP2PCall, answerCall,
    endCall, inCall, callInfo,
  };
  globalThis.QuorVoice = api;
  return api;
})();
QuorUtils.provide('QuorVoice', QuorVoice);
