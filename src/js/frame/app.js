// The front end's glue: starts every module in a fixed order, drives login and logout, turns the
// transport's events into store changes, keeps the core's close guard in step with the
// connection, asks before closing while connected, reconnects after a lost session and shows the
// region-restart countdown.
const QuorApp = (() => {
  'use strict';

  // The grid's name in a sentence ("Second Life" on its own grids, "the grid" on another), and as
  // the sender of its messages.
  const gridWords = () => QuorUtils.callModule('QuorSlurl', 'gridWords') || 'the grid';
  const gridSender = () => { const w = gridWords(); return w.charAt(0).toUpperCase() + w.slice(1); };

  const LOST_DEFAULT = 'Lost connection to the region';
  const FIRST_RECONNECT_MS = 3000;
  const RECONNECT_EVERY_MS = 60000;
  const AUTO_SIT_MS = 2500;
  const PARCEL_REFRESH_MS = 1500;
  const FPS_THROTTLE_MS = 3000;
  const RESTART_TICK_MS = 1000;
  const LOGOUT_BOUND_MS = 8000;

  let leaving = false;
  let closing = false;
  let connectedOnce = false;
  let reconnectTimer = null;
  let reconnectAttempt = 0;
  let reconnectInFlight = false;
  const admittedConferences = new Set();
  let restartDeadline = 0;
  let restartRegion = '';
  let restartTicker = null;
  let restartWired = false;
  let lastFps = null;
  let lastFpsAt = -Infinity;
  let started = false;
  let wired = false;

  const ignore = () => {};
  const invokeQuietly = (cmd, args) => {
    try { return QuorBridge.invoke(cmd, args).catch(ignore); } catch (_) { return Promise.resolve(); }
  };
  const lc = QuorUtils.lower;
  const $ = (id) => document.getElementById(id);

  // ---- preferences of the visible shell, read at each use ----

  function shellPrefs() {
    if (typeof QuorGaming === 'undefined' || typeof QuorGaming.storedPreferences !== 'function') return {};
    const agent = QuorState.get().agent;
    return QuorGaming.storedPreferences(agent && agent.id) || {};
  }

  function prefOn(prefs, key) { return prefs[key] !== false; }

  function applyChatHistoryLimit() {
    const limit = Number(shellPrefs().chatHistoryLimit);
    QuorState.setChatLimit(Number.isFinite(limit) && limit > 0 ? limit : 2000);
  }

  // ---- preferences pushed to the core ----

  function pushDataSaver() {
    invokeQuietly('sl_set_data_saver', { enabled: !!QuorSettings.get('dataSaver') });
  }

  function pushRadarAlerts() {
    let range = Math.round(Number(QuorSettings.get('radarRange')));
    if (!range || Number.isNaN(range)) range = 96;
    invokeQuietly('sl_set_radar_alerts', { enabled: !!QuorSettings.get('radarAlerts'), range: Math.max(1, range) });
  }

  function pushMaturity() {
    invokeQuietly('sl_set_max_maturity', { level: String(QuorSettings.get('maturity') || '') || 'moderate' });
  }

  function askMaturity() {
    if (QuorSettings.get('maturityAsked')) return;
    QuorSettings.set('maturityAsked', true);
    QuorUtils.choose({
      title: 'What would you like to see?',
      message: `${gridSender()} rates places and groups as General, Moderate or Adult. Choose which ratings Zoph Client shows in search results and the Destination Guide; what your account may see is still decided by the grid. You can change this any time in Preferences, under General.`,
      confirmLabel: 'Continue',
      hideCancel: true,
      choices: [['general', 'General only'], ['moderate', 'General and Moderate'], ['adult', 'General, Moderate and Adult']],
      value: QuorSettings.get('maturity') || 'moderate',
    }).then((value) => {
      if (value) QuorSettings.set('maturity', value);
    }).catch(ignore);
  }

  // ---- start-up ----

  async function init() {
    if (started) return;
    started = true;
    // Busy until start-up knows whether a session is running that the page comes back to.
    const loginScreen = $('screen-login');
    if (loginScreen) loginScreen.setAttribute('aria-busy', 'true');
    try {
      invokeQuietly('set_close_guard', { guard: false });
      QuorDiag.init();
      QuorContextMenu.init();
      await QuorUtils.storageInit();
      try {
        const dist = await QuorBridge.invoke('app_distribution');
        if (dist && dist.ok) {
          QuorState.patch({
            canBuyCurrency: dist.canBuyCurrency !== false,
            buyNotice: typeof dist.buyNotice === 'string' ? dist.buyNotice : '',
          });
        }
      } catch (_) { /* keeps the defaults */ }
      QuorSettings.init();
      pushDataSaver();
      pushRadarAlerts();
      pushMaturity();
      QuorSettings.onChange((key) => {
        if (key === 'dataSaver') pushDataSaver();
        else if (key === 'radarAlerts' || key === 'radarRange') pushRadarAlerts();
        else if (key === 'maturity') pushMaturity();
      });
      QuorState.on('change', (changes) => {
        if (changes && changes.connected === true) askMaturity();
      });
      globalThis.addEventListener('beforeunload', (ev) => {
        const s = QuorState.get();
        if (!leaving && (s.connected || s.connecting)) {
          ev.preventDefault();
          ev.returnValue = '';
        }
      });
      wireTransportEvents();
      watchUnread();
      watchDownloads();
      noteOwnLines();
      const modules = [
        QuorLogin, QuorNavigation, QuorChat, QuorIm, QuorEvents, QuorBuddies, QuorSearch, QuorRadar, QuorMap,
        QuorLandmarks, QuorLand, QuorScripts, QuorNotecards, QuorChatLogs, QuorVoice, QuorGaming,
        QuorDestinations, QuorTeleportUI, QuorTeleportProgress, QuorAvatarThumb, QuorProfile, QuorSettingsUI,
        QuorNews, QuorInteract, QuorSessionLost, QuorCapsBanner,
      ];
      for (const m of modules) runInit(m);
      if (typeof QuorSounds !== 'undefined') runInit(QuorSounds);
      if (typeof QuorParcelMusic !== 'undefined') runInit(QuorParcelMusic);
      if (typeof QuorAndroidBridge !== 'undefined') runInit(QuorAndroidBridge);
      await resumeLiveSession();
      if (loginScreen) loginScreen.removeAttribute('aria-busy');
      try {
        Promise.resolve(CorvaleVersion.load()).catch(ignore);
      } catch (_) { /* the version line stays empty */ }
    } catch (err) {
      if (loginScreen) loginScreen.removeAttribute('aria-busy');
      const line = $('login-error');
      if (line) {
        line.textContent = `Viewer init failed: ${(err && err.message) || String(err)}`;
        line.hidden = false;
      }
    }
  }

  function runInit(module) {
    const result = module.init();
    if (result && typeof result.then === 'function') {
      result.then(ignore, (err) => QuorDiag.log('', `init failed: ${QuorUtils.errText(err)}`));
    }
  }

  // ---- login and logout ----

  async function login(credentials) {
    leaving = false;
    forgetReading();
    // The login screen has usually said so already.
    if (!QuorState.get().connecting) QuorState.patch({ connecting: true });
    QuorTransport.use(QuorSLBridge);
    const record = await QuorTransport.login(credentials);
    QuorTransport.start();
    reading.live = true;
    noteReading();
    return record;
  }

  async function logout(options) {
    const opts = options || {};
    const s = QuorState.get();
    if (!opts.skipConfirm && (s.connected || s.connecting)) {
      const ok = await QuorUtils.confirm({
        title: 'Log out?',
        message: `You will be disconnected from ${gridWords()}.`,
        confirmLabel: 'Log out',
        danger: true,
      });
      if (!ok) return false;
    }
    leaving = true;
    try {
      await QuorTransport.logout();
    } finally {
      QuorState.reset();
      QuorLogin.showScreen(false);
    }
    return true;
  }

  // ---- close confirmation ----

  function boundedLogout() {
    let timer = null;
    const bound = new Promise((resolve) => { timer = setTimeout(resolve, LOGOUT_BOUND_MS); });
    const run = Promise.resolve().then(() => QuorTransport.logout()).catch(ignore);
    return Promise.race([run, bound]).finally(() => clearTimeout(timer));
  }

  async function onCloseRequested() {
    const s = QuorState.get();
    if (!s.connected && !s.connecting) {
      await invokeQuietly('confirm_close');
      return;
    }
    let ok = false;
    try {
      ok = await QuorUtils.confirm({
        title: 'Close Zoph Client?',
        message: `You are still connected to ${gridWords()}. Closing will log you out and quit the viewer.`,
        confirmLabel: 'Log out & quit',
        danger: true,
      });
    } catch (_) { ok = false; }
    if (!ok) {
      await invokeQuietly('cancel_close');
      return;
    }
    leaving = true;
    // The window's destruction sends no logout, so log out first; a failed or slow logout still
    // closes the window. The held close stays pending meanwhile: clearing the guard on the
    // disconnection would drop it, and confirm_close would then close nothing.
    closing = true;
    await boundedLogout();
    await invokeQuietly('confirm_close');
    closing = false;
  }

  // ---- reconnection ----

  function stopReconnect() {
    if (reconnectTimer !== null) clearTimeout(reconnectTimer);
    reconnectTimer = null;
    reconnectAttempt = 0;
    reconnectInFlight = false;
  }

  function armReconnect(delay) {
    if (reconnectTimer !== null) clearTimeout(reconnectTimer);
    reconnectTimer = setTimeout(reconnectTick, delay);
  }

  function scheduleReconnect() {
    if (reconnectTimer !== null || reconnectInFlight) return;
    reconnectAttempt = 0;
    QuorState.patch({ connecting: true });
    armReconnect(FIRST_RECONNECT_MS);
  }

  function reconnectTick() {
    reconnectTimer = null;
    const s = QuorState.get();
    if (s.connected && !s.sessionLost) {
      stopReconnect();
      return;
    }
    if (reconnectInFlight) {
      armReconnect(RECONNECT_EVERY_MS);
      return;
    }
    reconnectInFlight = true;
    reconnectAttempt += 1;
    // The grid's own words for the loss (a kick's reason, say) go with every attempt.
    const reason = String(s.sessionLostReason || '').trim().replace(/(?<!\.)\.+$/, '');
    const why = reason && reason !== LOST_DEFAULT ? ` (${reason})` : '';
    QuorUtils.showToast(`Connection lost${why} - reconnecting (attempt ${reconnectAttempt})...`, 'warning', 4000);
    Promise.resolve().then(() => QuorTransport.reconnect()).then(() => {
      reconnectInFlight = false;
      if (!QuorState.get().connected && connectedOnce) armReconnect(RECONNECT_EVERY_MS);
    }, () => {
      reconnectInFlight = false;
      if (connectedOnce) armReconnect(RECONNECT_EVERY_MS);
    });
  }

  // How the core says a session ended: a lost connection (the default), or on purpose by the grid
  // (a kick, a logout the grid started), which stays ended until the resident logs in again:
  // logging in again by itself would only push the other login out in turn.
  const ENDED_ON_PURPOSE = new Set(['kicked', 'logged-out']);

  function canReconnect() {
    const adapter = QuorTransport.getAdapter();
    return !!adapter && typeof adapter.reconnect === 'function';
  }

  function onSessionLost(payload) {
    const reason = payload && typeof payload.reason === 'string' ? payload.reason : '';
    const kind = payload && typeof payload.kind === 'string' ? payload.kind : 'lost';
    const s = QuorState.get();
    if (ENDED_ON_PURPOSE.has(kind)) {
      stopReconnect();
      QuorState.patch({ connecting: false });
      // A logout the grid started forgets the login: the login screen is the way back then.
      QuorSessionLost.show(reason, { ended: true, canLogInAgain: kind === 'kicked' && canReconnect() });
      return;
    }
    if (/no response/i.test(reason) && s.connected) {
      QuorUtils.showToast('Simulator traffic is delayed. ZOPH is keeping the current session instead of logging in again.', 'warning', 6500);
      return;
    }
    if (connectedOnce && QuorSettings.get('autoReconnect') && canReconnect()) {
      const shown = reason.trim() || `${LOST_DEFAULT}.`;
      QuorState.patch({ sessionLost: true, sessionLostReason: shown, sessionLostDismissed: true });
      // The grid's reason at once; the attempts follow.
      QuorUtils.showToast(`${/[.!?]$/.test(shown) ? shown : `${shown}.`} Reconnecting...`, 'warning', 4000);
      scheduleReconnect();
      return;
    }
    QuorSessionLost.show(reason);
  }

  // ---- coming back to the session the core holds ----
  //
  // A reload, a second tab or a page that the window reloaded after its process ended finds the
  // session still running in the core: the shell comes back with it (who and where, friends and
  // presence, the conversations and the lines the core kept) instead of a login screen in front
  // of an avatar that everyone else still sees online.

  const RECOVERED_CRASH = 'The page stopped unexpectedly and was reloaded. You are still logged in.';

  function recoveredFrom() {
    let why = '';
    try {
      const url = new URL(globalThis.location.href);
      why = url.searchParams.get('recovered') || '';
      if (why) {
        url.searchParams.delete('recovered');
        globalThis.history.replaceState(globalThis.history.state, '', url.pathname + url.search + url.hash);
      }
    } catch (_) { /* no address to read */ }
    return why;
  }

  // A session that another tab starts while this one shows the login screen is joined too.
  let watchingOthers = false;
  function joinWhenAnotherTabLogsIn() {
    if (watchingOthers) return;
    watchingOthers = true;
    Promise.resolve(QuorBridge.listen('corvale-viewer://connected', () => {
      const s = QuorState.get();
      if (!s.connected && !s.connecting) resumeLiveSession();
    })).catch(ignore);
  }

  // ---- unread conversations across a reload ----
  // The core keeps what this page has read of each conversation (the time of its newest line read)
  // and which conversation it shows, noted as they change. A page that comes back (a reload, a
  // page whose process ended, another tab) counts as unread every line that came after, those that
  // arrived while no page ran included, and shows the conversation that was shown.
  // live: this page's reading is noted (from its login, or once a page that came back has taken
  // in what the core kept).
  const reading = { read: new Map(), shown: null, live: false };

  // The time of a session's newest line (whoever answers has read what came before).
  function newestLineAt(session) {
    const lines = session.messages || [];
    for (let i = lines.length - 1; i >= 0; i -= 1) {
      const at = Number(lines[i] && lines[i].timestamp) || 0;
      if (at) return at;
    }
    return 0;
  }

  function noteReading() {
    if (!reading.live || !QuorState.gridOnline()) return;
    const s = QuorState.get();
    for (const [id, session] of Object.entries(s.imSessions || {})) {
      if (!session || (session.unread || 0) > 0) continue;
      const at = newestLineAt(session);
      if (!at || (reading.read.get(id) || 0) >= at) continue;
      reading.read.set(id, at);
      invokeQuietly('sl_session_note', { entry: { reading: { read: { sessionId: id, at } } } });
    }
    const shown = s.activeTab === 'im' && s.activeImSession ? String(s.activeImSession) : '';
    if (shown === reading.shown) return;
    reading.shown = shown;
    invokeQuietly('sl_session_note', { entry: { reading: { shown } } });
  }

  function forgetReading() {
    reading.read.clear();
    reading.shown = null;
    reading.live = false;
  }

  // The counts a page coming back shows: the lines from the other side since the last one read or
  // answered, by session.
  function unreadSince(marks) {
    const counts = {};
    for (const [id, session] of Object.entries(QuorState.get().imSessions || {})) {
      let since = Number(marks[id]) || 0;
      for (const m of session.messages || []) if (m && m.outgoing) since = Math.max(since, Number(m.timestamp) || 0);
      let n = 0;
      for (const m of session.messages || []) {
        if (m && !m.outgoing && typeof m.text === 'string' && m.text.trim() !== '' && (Number(m.timestamp) || 0) > since) n += 1;
      }
      if (n) counts[id] = n;
    }
    return counts;
  }

  function restoreReading(record) {
    const kept = record && record.reading && typeof record.reading === 'object' ? record.reading : {};
    const marks = kept.read && typeof kept.read === 'object' ? kept.read : {};
    forgetReading();
    for (const [id, at] of Object.entries(marks)) if (Number.isFinite(Number(at))) reading.read.set(id, Number(at));
    QuorState.restoreSession({ unread: unreadSince(marks) });
    const shown = typeof kept.shown === 'string' ? kept.shown : '';
    reading.shown = shown;
    reading.live = true;
    if (shown && QuorState.get().imSessions[shown]) QuorUtils.callModule('QuorIm', 'openSession', shown);
    noteReading();
  }

  function watchUnread() {
    QuorState.on('im', noteReading);
    QuorState.on('change', (changes) => {
      if (changes && ('unreadIm' in changes || 'activeImSession' in changes || 'activeTab' in changes)) noteReading();
    });
    QuorTransport.on('disconnected', forgetReading);
  }

  // ---- files saved from the window ----
  // The desktop window asks where a download goes and says here where it went (the browser host
  // leaves downloads to the browser, which says so itself).
  function watchDownloads() {
    Promise.resolve(QuorBridge.listen('corvale-viewer://download', (p) => {
      if (!p || typeof p !== 'object') return;
      const name = typeof p.name === 'string' && p.name ? p.name : 'The file';
      if (p.state === 'saved') QuorUtils.showToast(`Saved ${typeof p.path === 'string' && p.path ? p.path : name}.`, 'success', 8000);
      else if (p.state === 'failed') QuorUtils.showToast(`${name} could not be saved${p.error ? `: ${p.error}` : '.'}`, 'error', 8000);
    })).catch(ignore);
  }

  async function resumeLiveSession() {
    const why = recoveredFrom();
    let snap = null;
    try { snap = await QuorBridge.invoke('sl_session_snapshot'); } catch (_) { return false; }
    joinWhenAnotherTabLogsIn();
    // A session lost and not back yet (a kick while reconnecting) comes back as lost: the
    // reason and the reconnection, never a login screen.
    const lost = !!snap && snap.live !== true && typeof snap.lost === 'string' && snap.lost !== '';
    if (!snap || (snap.live !== true && !lost)) return false;
    const now = QuorState.get();
    if (now.connected || now.connecting) return false;
    try {
      leaving = false;
      QuorTransport.use(QuorSLBridge);
      const record = QuorSLBridge.resume(snap);
      if (!record) throw new Error('The running session could not be read.');
      QuorTransport.emit('connected', record);
      (Array.isArray(snap.sessions) ? snap.sessions : []).forEach(applyRoster);
      QuorState.restoreSession({ chat: [...motdLine(record), ...(Array.isArray(snap.chat) ? snap.chat : [])], im: snapshotIm(snap) });
      restoreShown(record, snap);
      if (snap.trimmed) {
        const first = QuorState.get().chatMessages[0];
        QuorState.restoreSession({ chat: [clientNotice('Earlier lines are not shown.', (first && first.timestamp) || Date.now())] });
      }
      QuorLogin.showScreen(true);
      restoreReading(record);
      const agent = record.agent || {};
      const name = agent.displayName || agent.name || 'Resident';
      if (why === 'crash') QuorUtils.showToast(RECOVERED_CRASH, 'warning', 8000);
      else if (!lost) QuorUtils.showToast(`Welcome back, ${name}: the session kept running.`, 'success');
      if (lost) onSessionLost({ reason: snap.lost, kind: snap.lostKind });
      QuorDiag.log('', `resumed the ${lost ? 'lost' : 'running'} session${why ? ` (recovered after a ${why})` : ''}`);
      takeInLateLines();
      return true;
    } catch (err) {
      QuorDiag.log('', `could not resume the running session: ${QuorUtils.errText(err)}`);
      QuorLogin.offerRunningLogout();
      return false;
    }
  }

  // Group and conference lines of a snapshot pass the same admission as when they arrive.
  function snapshotIm(snap) {
    return (Array.isArray(snap.im) ? snap.im : []).filter((e) => e && typeof e === 'object' && ((e.message && e.message.outgoing) || admitIm(e)));
  }

  // The core's events are followed from the moment the snapshot was taken in: what arrived
  // between the two (lines, entries of the events list) comes from a second snapshot, each in
  // its place and none twice.
  async function takeInLateLines() {
    let snap = null;
    try { snap = await QuorBridge.invoke('sl_session_snapshot'); } catch (_) { return; }
    if (!snap || snap.live !== true) return;
    QuorState.restoreSession({ chat: Array.isArray(snap.chat) ? snap.chat : [], im: snapshotIm(snap), late: true });
    const known = new Set(QuorState.get().eventMessages.map((m) => m && m.id));
    for (const entry of Array.isArray(snap.events) ? snap.events : []) {
      if (entry && typeof entry === 'object' && entry.id && !known.has(entry.id)) QuorState.addEventMessage(Object.assign({}, entry, { restored: true }));
    }
  }

  function clientNotice(text, timestamp) {
    return {
      id: QuorUtils.uuid(), kind: 'notice', fromId: QuorUtils.NIL_UUID, fromName: 'Zoph Client',
      text, type: 'system', source: 'system', channel: 0, timestamp: timestamp || Date.now(),
    };
  }

  // The grid's welcome line of this login, first in nearby chat as it was.
  function motdLine(record) {
    const motd = typeof record.motd === 'string' ? record.motd.trim() : '';
    if (!motd) return [];
    const at = Number(record.connectedAt) || 0;
    return [{
      id: `motd:${at}`, kind: 'motd', fromId: QuorUtils.NIL_UUID, fromName: gridSender(), text: motd,
      type: 'system', source: 'system', channel: 0, timestamp: at || Date.now(),
    }];
  }

  // Teleport offers and requests and voice-call invitations are answered in a dialog of the page
  // that received them; after a reload they are named, not asked again.
  const ASK_WORDS = { 'teleport-offer': 'a teleport offer', 'teleport-request': 'a teleport request', 'voice-call-invite': 'a voice call' };
  const ASKS_RECENT_MS = 10 * 60 * 1000;
  // The progress dialog's own bound on a teleport without news: one older is over.
  const TELEPORT_SHOWN_MS = 30 * 1000;

  function unansweredAsks(asks) {
    const since = Date.now() - ASKS_RECENT_MS;
    const named = (Array.isArray(asks) ? asks : [])
      .filter((a) => a && ASK_WORDS[a.kind] && Number(a.at) >= since)
      .map((a) => `${ASK_WORDS[a.kind]}${a.fromName ? ` from ${a.fromName}` : ''}`);
    if (!named.length) return '';
    return `Before the reload: ${named.join(', ')}. ${named.length > 1 ? 'They' : 'It'} can no longer be answered here; ask for ${named.length > 1 ? 'them' : 'it'} again if still wanted.`;
  }

  // What the session showed besides its lines: the balance, the events list with the prompts and
  // offers still open (answered from here as before), and words for what a reload ends.
  function restoreShown(record, snap) {
    QuorUtils.callModule('QuorProfiles', 'restoreOwnGroups', record);
    const balance = Number(record.balance);
    if (record.balance !== null && record.balance !== undefined && Number.isFinite(balance)) QuorState.patch({ zavoraBalance: balance });
    else invokeQuietly('sl_request_balance');
    for (const entry of Array.isArray(snap.events) ? snap.events : []) {
      if (entry && typeof entry === 'object' && entry.id) QuorState.addEventMessage(Object.assign({}, entry, { restored: true }));
    }
    // A teleport still under way shows its progress dialog, with Cancel, as on the page that began it.
    const tp = record.teleport;
    if (tp && typeof tp === 'object' && Date.now() - Number(tp.at) < TELEPORT_SHOWN_MS) {
      QuorTransport.emit('teleport-progress', { message: typeof tp.stage === 'string' ? tp.stage : '' });
    }
    const asks = unansweredAsks(snap.asks);
    const call = record.voice && typeof record.voice.call === 'string' ? record.voice.call : '';
    const voice = call ? `The voice call "${call}" ended with the reload; call again to go on.` : '';
    if (call) invokeQuietly('sl_session_note', { entry: { voice: { call: '' } } });
    const words = [asks, voice].filter(Boolean).join(' ');
    if (words) QuorState.addChatMessage(clientNotice(words));
  }

  // The page's own lines (its outgoing instant messages) are kept with the core's, so that a
  // resumed page shows both sides of a conversation; so are the answers given to prompts, so that
  // a reloaded page does not ask again.
  function noteOwnLines() {
    // An answer given in another page of the session: shown here at once, and not noted again.
    let answeredElsewhere = false;
    QuorTransport.on('event-answered', (p) => {
      const id = p && typeof p.eventId === 'string' ? p.eventId : '';
      const changes = p && p.changes && typeof p.changes === 'object' ? p.changes : null;
      const rec = id && changes ? QuorState.get().eventMessages.find((m) => m && m.id === id) : null;
      if (!rec) return;
      const kept = {};
      for (const key of ['dialog', 'permission', 'prompt', 'payment']) {
        const part = changes[key];
        if (!part || typeof part !== 'object' || !rec[key] || typeof rec[key] !== 'object') continue;
        for (const field of ['resolved', 'response', 'seen']) {
          if (part[field] !== undefined && rec[key][field] !== part[field]) (kept[key] ||= {})[field] = part[field];
        }
      }
      if (!Object.keys(kept).length) return;
      answeredElsewhere = true;
      try { QuorState.patchEventMessage(id, kept); } finally { answeredElsewhere = false; }
    });
    QuorState.on('event-updated', (rec) => {
      if (answeredElsewhere || !rec || !rec.id || !QuorState.gridOnline()) return;
      const changes = {};
      for (const key of ['dialog', 'permission', 'prompt', 'payment']) {
        const part = rec[key];
        if (!part || typeof part !== 'object') continue;
        changes[key] = {};
        for (const field of ['resolved', 'response', 'seen']) if (part[field] !== undefined) changes[key][field] = part[field];
      }
      if (Object.keys(changes).length) invokeQuietly('sl_session_note', { entry: { eventId: rec.id, changes } });
    });
    // A voice call lives in the page: the one under way as the page goes is named when it comes back.
    globalThis.addEventListener('pagehide', () => {
      const info = QuorState.gridOnline() ? QuorUtils.callModule('QuorVoice', 'callInfo') : null;
      if (info) invokeQuietly('sl_session_note', { entry: { voice: { call: String(info.title || 'Voice call') } } });
    });
    QuorState.on('im', (p) => {
      const msg = p && p.message;
      if (!msg || !msg.outgoing || msg.restored || !QuorState.gridOnline()) return;
      const session = QuorState.get().imSessions[p.sessionId] || {};
      const entry = { sessionId: p.sessionId, message: msg, participant: session.participant || null };
      if (session.type) entry.session = { type: session.type, title: session.title };
      invokeQuietly('sl_session_note', { entry });
    });
  }

  // ---- region restart ----

  function closeRestart() {
    if (restartTicker !== null) clearInterval(restartTicker);
    restartTicker = null;
    restartRegion = '';
    restartDeadline = 0;
    const dialog = $('region-restart-dialog');
    if (dialog) QuorUtils.dismissDialog(dialog);
  }

  function restartText() {
    const left = Math.max(0, Math.round((restartDeadline - Date.now()) / 1000));
    let when;
    if (left >= 120) when = `about ${Math.round(left / 60)} minutes`;
    else if (left > 0) when = `${left} seconds`;
    else when = 'any moment now';
    const name = restartRegion ? `"${restartRegion}" ` : '';
    return { left, text: `The region ${name}is restarting in ${when}.` };
  }

  function writeRestart() {
    const { left, text } = restartText();
    const el = $('region-restart-text');
    if (el) el.textContent = text;
    if (left <= 0 && restartTicker !== null) {
      clearInterval(restartTicker);
      restartTicker = null;
    }
  }

  function onRegionRestart(payload) {
    const dialog = $('region-restart-dialog');
    if (!dialog) return;
    const p = payload || {};
    const seconds = Math.max(0, Number(p.seconds) || 0);
    restartDeadline = Date.now() + seconds * 1000;
    restartRegion = typeof p.regionName === 'string' ? p.regionName : '';
    if (!restartWired) {
      restartWired = true;
      const ok = $('region-restart-ok');
      const map = $('region-restart-map');
      if (ok) ok.addEventListener('click', () => closeRestart());
      if (map) map.addEventListener('click', () => { closeRestart(); QuorNavigation.switchTab('map'); });
    }
    if (restartTicker !== null) clearInterval(restartTicker);
    restartTicker = null;
    writeRestart();
    if (restartDeadline > Date.now()) restartTicker = setInterval(writeRestart, RESTART_TICK_MS);
    if (!dialog.open) {
      try { dialog.showModal(); } catch (_) { dialog.setAttribute('open', ''); }
    }
  }

  function restartRegionCheck(region) {
    if (!restartRegion || !restartDeadline) return;
    const name = region && (region.name || region.regionName);
    if (typeof name === 'string' && name && lc(name) !== lc(restartRegion)) closeRestart();
  }

  // ---- admission of group and conference messages ----

  function admitIm(payload) {
    const prefs = shellPrefs();
    const session = payload.session || {};
    const type = lc(session.type || payload.type || '');
    if (type === 'group') return prefOn(prefs, 'receiveGroupIm');
    if (type !== 'conference' || prefOn(prefs, 'receiveConferences')) return true;
    const sid = lc(payload.sessionId || '');
    if (sid && admittedConferences.has(sid)) return true;
    if (!prefOn(prefs, 'friendConferences')) return false;
    const participant = payload.participant || {};
    const sender = lc(participant.id || payload.fromId || payload.agentId || '');
    if (sender && QuorTransport.isBuddy(sender)) {
      if (sid) admittedConferences.add(sid);
      return true;
    }
    return false;
  }

  // ---- transport events ----

  function isP2pHeld(id) {
    const s = id ? QuorState.get().imSessions[id] : null;
    return !!s && !s.type;
  }

  function applyRoster(p) {
    if (!p || !p.sessionId || (p.type !== 'group' && p.type !== 'conference') || isP2pHeld(p.sessionId)) return;
    const S = QuorState;
    S.ensureKeyedSession(p.sessionId, { type: p.type, title: p.title });
    if (p.title) S.renameSession(p.sessionId, p.title);
    if (p.type) S.setSessionType(p.sessionId, p.type);
    S.updateSessionRoster(p.sessionId, Array.isArray(p.participants) ? p.participants : [], p.moderator);
  }

  function mergeRegion(extra) {
    return Object.assign({}, QuorState.get().region || {}, extra);
  }

  function wireTransportEvents() {
    if (wired) return;
    wired = true;
    const T = QuorTransport;
    const S = QuorState;

    T.on('connected', (rec) => {
      const record = rec || {};
      const first = !connectedOnce;
      leaving = false;
      connectedOnce = true;
      stopReconnect();
      invokeQuietly('set_close_guard', { guard: true });
      const changes = {
        connected: true, connecting: false, sessionLost: false, sessionLostReason: '', sessionLostDismissed: false,
      };
      for (const k of ['agent', 'region', 'grid', 'buddies', 'parcel', 'position']) {
        if (record[k] !== undefined) changes[k] = record[k];
      }
      applyChatHistoryLimit();
      S.patch(changes);
      if (typeof QuorMap !== 'undefined' && typeof QuorMap.onConnected === 'function') {
        try { QuorMap.onConnected(record); } catch (_) { /* map is optional here */ }
      }
      if (first) {
        S.get().unreadChat = 0;
        S.get().unreadEvents = 0;
      }
      S.recountImUnread();
      T.refreshParcel();
      if (!first) return;
      if (record.resumed === true) return;
      // The session is up once the store says so; the shell's first tab and the greeting follow
      // right after, not inside the handling of the event.
      setTimeout(() => {
        if (!S.get().connected) return;
        QuorNavigation.switchTab('chat');
        const agent = record.agent || {};
        QuorUtils.showToast(`Welcome, ${agent.displayName || agent.name || 'Resident'}`, 'success');
      }, 0);
      setTimeout(() => {
        const now = S.get();
        if (!QuorSettings.get('autoSitAfterLogin') || !now.connected || now.sessionLost) return;
        QuorBridge.invoke('sl_sit_ground').then(() => {
          if (typeof QuorInteract.refreshState === 'function') QuorInteract.refreshState();
        }, ignore);
      }, AUTO_SIT_MS);
      const motd = typeof record.motd === 'string' ? record.motd.trim() : '';
      if (motd) {
        S.addChatMessage({
          id: QuorUtils.uuid(), kind: 'motd', fromId: QuorUtils.NIL_UUID, fromName: gridSender(), text: motd,
          type: 'system', source: 'system', channel: 0, timestamp: Date.now(),
        });
      }
    });

    T.on('session-lost', onSessionLost);
    T.on('close-requested', () => { onCloseRequested(); });
    T.on('caps-status', (p) => QuorCapsBanner.update(p));

    T.on('disconnected', () => {
      admittedConferences.clear();
      connectedOnce = false;
      stopReconnect();
      if (!closing) invokeQuietly('set_close_guard', { guard: false });
      QuorSessionLost.hide();
      S.reset();
      QuorLogin.showScreen(false);
      closeRestart();
    });

    T.on('region', (p) => {
      if (p && typeof p === 'object') S.patch({ region: mergeRegion(p) });
      restartRegionCheck(p);
    });

    T.on('chat', (m) => {
      if (!m || typeof m !== 'object') return;
      S.addChatMessage(m);
      if (m.kind === 'region-message' && S.get().activeTab !== 'chat') {
        const text = typeof m.text === 'string' ? m.text.slice(0, 160) : '';
        QuorUtils.showToast(`${m.fromName || 'Estate'}: ${text}`, 'info', 8000);
      }
    });

    T.on('event', (m) => S.addEventMessage(m));

    T.on('im', (p) => {
      if (!p || typeof p !== 'object' || !admitIm(p)) return;
      const stype = p.session && p.session.type;
      if (p.participant && (!stype || stype === 'p2p')) S.ensureImSession(p.participant);
      S.addImMessage(p.sessionId, p.message, p.participant, p.session);
    });

    T.on('im-session-open', (p) => {
      if (!p || !p.sessionId || (p.type !== 'group' && p.type !== 'conference')) return;
      const prefs = shellPrefs();
      if (p.type === 'group' && !prefOn(prefs, 'receiveGroupIm')) return;
      if (p.type === 'conference' && !prefOn(prefs, 'receiveConferences')) return;
      S.ensureKeyedSession(p.sessionId, { type: p.type, title: p.title });
    });

    T.on('im-session-remap', (p) => {
      if (!p || !p.tempId || !p.sessionId || isP2pHeld(p.tempId) || p.success === false) return;
      S.remapImSession(p.tempId, p.sessionId);
    });

    T.on('im-roster', applyRoster);

    T.on('im-typing', (p) => {
      const s = p && p.sessionId ? S.get().imSessions[p.sessionId] : null;
      if (!s) return;
      if (s.dismissed) {
        s.dismissed = false;
        S.emit('im-sessions-updated');
      }
      S.setSessionTyping(p.sessionId, p.typing, p.fromName);
    });

    T.on('im-session-force-close', (p) => {
      if (!p || !p.sessionId) return;
      const s = S.get().imSessions[p.sessionId];
      const title = (s && s.title) || 'chat session';
      S.closeImSession(p.sessionId);
      QuorUtils.showToast(`${p.reason || 'The chat session was closed'} (${title})`, 'warning', 5000);
    });

    T.on('radar-update', (list) => {
      const radar = Array.isArray(list) ? list : [];
      S.patch({ radar });
      S.emit('radar-update', radar);
    });

    T.on('region-restart', onRegionRestart);

    T.on('teleport-finish', (p) => {
      const payload = p || {};
      const changes = {};
      if (payload.position) changes.position = payload.position;
      let region = null;
      if (payload.region && typeof payload.region === 'object') {
        const { name, regionName, ...rest } = payload.region;
        region = mergeRegion(rest);
        // "home" and "region" are the requested destinations, not region names.
        const rname = typeof name === 'string' && name ? name : regionName;
        if (typeof rname === 'string' && rname.trim() && !['home', 'region'].includes(lc(rname))) region.name = rname;
      }
      if (region) changes.region = region;
      if (Object.keys(changes).length) S.patch(changes);
      setTimeout(() => { if (!S.get().sessionLost) T.refreshParcel(); }, PARCEL_REFRESH_MS);
      closeRestart();
    });

    T.on('stats', (p) => {
      const fps = p && p.fps;
      if (fps === undefined || fps === null || Number(fps) === 0 || fps === lastFps) return;
      const now = Date.now();
      if (now - lastFpsAt < FPS_THROTTLE_MS) return;
      lastFps = fps;
      lastFpsAt = now;
      S.patch({ fps });
    });

    T.on('money-balance', (p) => {
      if (!p || p.balance === undefined || p.balance === null) return;
      S.patch({ zavoraBalance: p.balance });
      const description = typeof p.description === 'string' ? p.description.trim() : '';
      if (description) {
        // Named as the core's journal names it, so that a page that comes back finds the same entry.
        const tx = typeof p.transactionId === 'string' ? lc(p.transactionId) : '';
        S.addEventMessage({
          id: tx && tx !== QuorUtils.NIL_UUID ? `pay:${tx}` : QuorUtils.uuid(), kind: 'payment', text: description, timestamp: Date.now(),
          payment: { balance: p.balance, transactionType: p.transactionType, description: p.description },
        });
      }
    });

    T.on('parcel', (p) => {
      if (!p || typeof p !== 'object') return;
      const stored = S.get().parcel;
      let parcel;
      if (p.stub && stored && stored.stub) parcel = p;
      else parcel = Object.assign({}, stored || {}, p, { stub: p.stub === true });
      const changes = { parcel };
      if (!p.stub && S.get().activeTab !== 'land') changes.landUpdated = true;
      S.patch(changes);
    });

    T.on('parcel-updated', (p) => {
      if (!p || typeof p !== 'object') return;
      const changes = { parcel: Object.assign({}, S.get().parcel || {}, p, { stub: false }) };
      if (S.get().activeTab !== 'land') changes.landUpdated = true;
      S.patch(changes);
    });

    // The People tab draws itself on the store's change.
    T.on('buddies-updated', (list) => {
      S.patch({ buddies: Array.isArray(list) ? list : [] });
    });

    T.on('position', (p) => {
      if (!p || typeof p !== 'object') return;
      const changes = {};
      if (p.position) changes.position = p.position;
      if (p.region && typeof p.region === 'object') changes.region = mergeRegion(p.region);
      if (Object.keys(changes).length) S.patch(changes);
    });
  }

  const api = { init, login, logout, onCloseRequested, scheduleReconnect, wireTransportEvents, resumeLiveSession };
  globalThis.QuorApp = api;

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => { init(); }, { once: true });
  } else {
    init();
  }

  return api;
})();
QuorUtils.provide('QuorApp', QuorApp);
