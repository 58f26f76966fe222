import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, FakeShell, settle } from './harness.mjs';

const VIEWS = ['QuorLogin', 'QuorChat', 'QuorIm', 'QuorEvents', 'QuorBuddies', 'QuorSearch', 'QuorRadar', 'QuorMap',
  'QuorLandmarks', 'QuorLand', 'QuorScripts', 'QuorNotecards', 'QuorChatLogs', 'QuorVoice', 'QuorGaming',
  'QuorDestinations', 'QuorTeleportUI', 'QuorTeleportProgress', 'QuorAvatarThumb', 'QuorProfile', 'QuorSettingsUI',
  'QuorNews', 'QuorInteract', 'QuorSessionLost', 'QuorCapsBanner', 'QuorSounds', 'QuorParcelMusic',
  'QuorAndroidBridge', 'QuorSLBridge', 'QuorUpdater', 'QuorCurrency', 'QuorGive'];

const AGENT = { id: '11111111-1111-1111-1111-111111111111', displayName: 'Jane' };

function baseHandlers(extra = {}) {
  return {
    set_close_guard: () => null,
    confirm_close: () => null,
    cancel_close: () => null,
    bridge_log_path: () => ({ enabled: false, path: '/x' }),
    settings_load: () => ({ ok: true, settings: { 'corvale-settings': { radarRange: 64, dataSaver: true, maturityAsked: true } }, path: '/s' }),
    settings_save: () => ({ ok: true }),
    app_distribution: () => ({ ok: true, canBuyCurrency: false, buyNotice: 'Not in this build' }),
    sl_set_data_saver: () => ({ ok: true }),
    sl_set_radar_alerts: () => ({ ok: true }),
    sl_set_max_maturity: () => ({ ok: true }),
    bridge_version: () => ({ semver: '0.12.0', build: 7, displayVersion: '0.12.0 (7) Client Release' }),
    ...extra,
  };
}

async function started(extra, opts = {}) {
  const shell = new FakeShell(baseHandlers(extra));
  const p = loadPage({ shell, stubs: VIEWS, ...opts });
  p.doc.dispatchEvent(new p.win.Event('DOMContentLoaded'));
  await settle();
  return { ...p, T: p.get('QuorTransport'), S: p.get('QuorState'), App: p.get('QuorApp') };
}

// An adapter whose operations record into the shell's call log.
function adapter(shell, over = {}) {
  return {
    login: async () => ({}),
    sendChat() {}, sendIm() {}, updateParcel() {},
    refreshParcel() { shell.calls.push({ cmd: 'adapter.refreshParcel' }); },
    logout: async () => { shell.calls.push({ cmd: 'adapter.logout' }); await new Promise((r) => setImmediate(r)); },
    isBuddy: () => false,
    ...over,
  };
}

test('start-up runs in its fixed order with the stored settings', async () => {
  const { shell, S, stubLog, doc } = await started();
  // The voice media layer asks the window what it offers as it loads; start-up itself follows.
  assert.equal(shell.names()[0], 'voice_media_probe');
  const startup = shell.calls.filter((c) => c.cmd !== 'voice_media_probe');
  assert.deepEqual(startup.map((c) => c.cmd), ['set_close_guard', 'bridge_log_path', 'settings_load', 'drafts_load', 'app_distribution',
    'sl_set_data_saver', 'sl_set_radar_alerts', 'sl_set_max_maturity', 'sl_session_snapshot', 'bridge_version']);
  assert.deepEqual(startup[0].args, { guard: false });
  assert.deepEqual(shell.commands('sl_set_data_saver')[0].args, { enabled: true });
  assert.deepEqual(shell.commands('sl_set_radar_alerts')[0].args, { enabled: true, range: 64 });
  assert.deepEqual(shell.commands('sl_set_max_maturity')[0].args, { level: 'moderate' });
  assert.equal(S.get().canBuyCurrency, false);
  assert.equal(S.get().buyNotice, 'Not in this build');
  assert.equal(S.get().radarRange, 64);
  const inits = stubLog.filter((c) => c.endsWith('.init'));
  assert.deepEqual(inits, ['QuorLogin', 'QuorChat', 'QuorIm', 'QuorEvents', 'QuorBuddies', 'QuorSearch', 'QuorRadar',
    'QuorMap', 'QuorLandmarks', 'QuorLand', 'QuorScripts', 'QuorNotecards', 'QuorChatLogs', 'QuorVoice', 'QuorGaming',
    'QuorDestinations', 'QuorTeleportUI', 'QuorTeleportProgress', 'QuorAvatarThumb', 'QuorProfile', 'QuorSettingsUI',
    'QuorNews', 'QuorInteract', 'QuorSessionLost', 'QuorCapsBanner', 'QuorSounds', 'QuorParcelMusic',
    'QuorAndroidBridge'].map((m) => `${m}.init`));
  assert.equal(doc.getElementById('login-version').textContent, '0.12.0 (7) Client Release');
  assert.equal(doc.getElementById('login-error').hidden, true);
});

test('start-up without the shell still shows the login screen and fails quietly', async () => {
  const p = loadPage({ shell: null, stubs: VIEWS });
  p.doc.dispatchEvent(new p.win.Event('DOMContentLoaded'));
  await settle();
  assert.equal(p.doc.getElementById('login-error').hidden, true);
  assert.ok(p.doc.getElementById('screen-login').classList.contains('screen--active'));
  assert.ok(p.stubLog.includes('QuorLogin.init'));
});

test('a failing step stops start-up and says so on the login screen', async () => {
  const p = loadPage({
    shell: new FakeShell(baseHandlers()),
    stubs: VIEWS,
    before: (win) => { win.document.getElementById('btn-logout').remove(); },
  });
  p.doc.dispatchEvent(new p.win.Event('DOMContentLoaded'));
  await settle();
  const line = p.doc.getElementById('login-error');
  assert.equal(line.hidden, false);
  assert.match(line.textContent, /^Viewer init failed: btn-logout is missing/);
  assert.ok(!p.stubLog.includes('QuorChat.init'), 'modules after the failure do not start');
});

test('close requests: at once while offline, asked while connected, logout before closing', async () => {
  const { shell, T, doc, clock } = await started();
  T.emit('close-requested');
  await settle();
  assert.equal(shell.commands('confirm_close').length, 1);

  T.use(adapter(shell));
  T.emit('connected', { agent: AGENT, region: { name: 'Ahern' } });
  assert.deepEqual(shell.commands('set_close_guard').at(-1).args, { guard: true });

  T.emit('close-requested');
  await settle();
  assert.equal(doc.getElementById('confirm-title').textContent, 'Close Zoph Client?');
  assert.equal(doc.getElementById('confirm-ok').textContent, 'Log out & quit');
  doc.getElementById('confirm-cancel').click();
  await settle();
  assert.equal(shell.commands('cancel_close').length, 1);

  shell.calls.length = 0;
  T.emit('close-requested');
  await settle();
  doc.getElementById('confirm-ok').click();
  await clock.advance(0);
  const order = shell.names().filter((n) => ['adapter.logout', 'set_close_guard', 'confirm_close'].includes(n));
  // The held close must still be pending when confirm_close arrives: no guard change between.
  assert.deepEqual(order, ['adapter.logout', 'confirm_close']);
});

test('a lost session reconnects after 3 s and then every 60 s', async () => {
  let attempts = 0;
  const { shell, T, S, clock, doc, stubLog } = await started();
  T.use(adapter(shell, { reconnect: () => { attempts += 1; return Promise.reject(new Error('down')); } }));
  T.emit('connected', { agent: AGENT });
  // The greeting follows the event.
  await clock.advance(0);
  const welcome = doc.getElementById('toast-container').textContent;
  assert.match(welcome, /Welcome, Jane/);

  T.emit('session-lost', { reason: 'Simulator: no response for 100 s' });
  assert.equal(S.get().sessionLost, false, 'the watchdog reason keeps the session');
  assert.match(doc.getElementById('toast-container').textContent, /Simulator traffic is delayed/);

  T.emit('session-lost', { reason: 'Circuit closed' });
  assert.deepEqual([S.get().sessionLost, S.get().connecting, S.get().sessionLostDismissed], [true, true, true]);
  assert.ok(!stubLog.includes('QuorSessionLost.show'));
  await clock.advance(2999);
  assert.equal(attempts, 0);
  await clock.advance(1);
  assert.equal(attempts, 1);
  assert.match(doc.getElementById('toast-container').textContent, /reconnecting \(attempt 1\)/);
  await clock.advance(60000);
  assert.equal(attempts, 2);
  assert.match(doc.getElementById('toast-container').textContent, /attempt 2/);

  doc.getElementById('toast-container').replaceChildren();
  T.emit('connected', { agent: AGENT });
  await clock.advance(120000);
  assert.equal(attempts, 2, 'the new session stops the attempts');
  assert.doesNotMatch(doc.getElementById('toast-container').textContent, /Welcome/, 'no welcome on a reconnection');
});

test('a session the grid ended on purpose stays ended: the view, and no attempt however long', async () => {
  let attempts = 0;
  const { shell, T, S, clock, stubLog } = await started();
  T.use(adapter(shell, { reconnect: () => { attempts += 1; return Promise.resolve(); } }));
  for (const kind of ['kicked', 'logged-out']) {
    T.emit('connected', { agent: AGENT });
    stubLog.length = 0;
    T.emit('session-lost', { reason: 'New login detected', kind });
    assert.ok(stubLog.includes('QuorSessionLost.show'), kind);
    assert.equal(S.get().connecting, false, kind);
    await clock.advance(180000);
    assert.equal(attempts, 0, `no login by itself after a session ${kind}`);
  }
  // A lost connection after a kick still reconnects.
  T.emit('connected', { agent: AGENT });
  T.emit('session-lost', { reason: 'Lost connection to the region.', kind: 'lost' });
  await clock.advance(3000);
  assert.equal(attempts, 1);
});

test('without a connection of this login the loss shows the modal view', async () => {
  const { shell, T, stubLog } = await started();
  T.use(adapter(shell, { reconnect: () => Promise.resolve() }));
  T.emit('session-lost', { reason: 'Circuit closed' });
  assert.ok(stubLog.includes('QuorSessionLost.show'));
});

test('the region-restart countdown', async () => {
  const { T, doc, clock } = await started();
  const text = () => doc.getElementById('region-restart-text').textContent;
  const rows = [
    [{ seconds: 150, regionName: 'Ahern' }, 'The region "Ahern" is restarting in about 3 minutes.'],
    [{ seconds: 119 }, 'The region is restarting in 119 seconds.'],
    [{ seconds: 0 }, 'The region is restarting in any moment now.'],
  ];
  for (const [payload, want] of rows) {
    T.emit('region-restart', payload);
    assert.equal(text(), want);
  }
  T.emit('region-restart', { seconds: 3, regionName: 'Ahern' });
  await clock.advance(2000);
  assert.equal(text(), 'The region "Ahern" is restarting in 1 seconds.');
  assert.equal(doc.getElementById('region-restart-dialog').open, true);
  T.emit('teleport-finish', { region: { name: 'Elsewhere' } });
  assert.equal(doc.getElementById('region-restart-dialog').open, false);
});

test('frame-rate updates are throttled to one change per 3 s', async () => {
  const { T, S, clock } = await started();
  const seen = [];
  S.on('change', (c) => { if ('fps' in c) seen.push(c.fps); });
  T.emit('stats', { fps: 45 });
  await clock.advance(1000);
  T.emit('stats', { fps: 30 });
  await clock.advance(2000);
  T.emit('stats', { fps: 45 });
  T.emit('stats', { fps: 0 });
  T.emit('stats', { fps: 30 });
  assert.deepEqual(seen, [45, 30]);
});

test('group and conference messages follow the shell preferences', async () => {
  // The shell preferences are the workspace module's: it runs for real here.
  const { shell, T, S, win } = await started({}, { stubs: VIEWS.filter((v) => v !== 'QuorGaming') });
  const friend = '22222222-2222-2222-2222-222222222222';
  T.use(adapter(shell, { isBuddy: (id) => id === friend }));
  T.emit('connected', { agent: AGENT });
  win.localStorage.setItem(`zophclient.preferences.v1.account.${AGENT.id}`,
    JSON.stringify({ receiveGroupIm: false, receiveConferences: false, friendConferences: true }));
  const im = (sessionId, type, fromId, id) => ({
    sessionId, session: { type, title: 'T' }, participant: { id: fromId }, message: { id, text: 'hello', fromId },
  });
  T.emit('im', im('g1', 'group', friend, 1));
  T.emit('im', im('c1', 'conference', '33333333-3333-3333-3333-333333333333', 2));
  T.emit('im', im('c2', 'conference', friend, 3));
  T.emit('im', im('c2', 'conference', '33333333-3333-3333-3333-333333333333', 4));
  assert.deepEqual(Object.keys(S.get().imSessions), ['c2']);
  assert.equal(S.get().imSessions.c2.messages.length, 2, 'an admitted conference lets later messages through');
});

test('connected, money and parcel events fill the store', async () => {
  const { shell, T, S } = await started();
  T.use(adapter(shell));
  T.emit('connected', { agent: AGENT, parcel: { stub: true, name: 'Parcel' }, motd: '  Hello grid  ' });
  assert.equal(S.get().connected, true);
  assert.equal(S.get().chatMessages.at(-1).kind, 'motd');
  assert.equal(S.get().chatMessages.at(-1).text, 'Hello grid');
  assert.ok(shell.names().includes('adapter.refreshParcel'));
  T.emit('money-balance', { balance: 250, description: 'Paid you L$10', transactionType: 5001 });
  assert.equal(S.get().zavoraBalance, 250);
  assert.equal(S.get().eventMessages.at(-1).kind, 'payment');
  T.emit('parcel', { name: 'Beach', localId: 7 });
  assert.deepEqual([S.get().parcel.name, S.get().parcel.stub, S.get().landUpdated], ['Beach', false, true]);
  T.emit('disconnected');
  assert.deepEqual([S.get().connected, S.get().zavoraBalance, S.get().parcel], [false, null, null]);
  assert.deepEqual(shell.commands('set_close_guard').at(-1).args, { guard: false });
});
