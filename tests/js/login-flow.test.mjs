// The whole page in jsdom: the login form, the adapter's rounds, "connected", the shell, the
// account menu's logout and a lost session, with the core played by a fake shell.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makeShell, makeClock, flush } from './session-harness.mjs';
import { loadPage } from './harness.mjs';

const AGENT = '7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f';

function accepted() {
  return {
    classified: { ok: true, type: 'ok' },
    login: { message: '' },
    parsed: {
      agent: { id: AGENT, displayName: 'Test Resident', userName: 'test.resident' },
      region: { name: 'Test Region' }, sessionId: 's1', circuitCode: 7, simIp: '127.0.0.1', simPort: 9000, buddies: [],
    },
    seedCaps: { ok: true, caps: {} },
  };
}

test('log in through a terms prompt, see the shell after "connected", log out to the login screen', async () => {
  const rounds = [{ classified: { ok: false, type: 'tos', message: 'Please agree to the Terms of Service.' } }, accepted()];
  let shell = null;
  shell = makeShell({
    bridge_health: () => ({ ok: true }),
    bridge_login: () => rounds.shift(),
    sl_start_session: (args) => { setImmediate(() => shell.emit('connected', args.params.connected)); return { ok: true }; },
    sl_logout: () => { setImmediate(() => shell.emit('disconnected', {})); return { ok: true }; },
    settings_load: () => ({ ok: true, settings: {} }),
    settings_save: () => ({ ok: true }),
  });
  const clock = makeClock();
  const page = loadPage({ shell, clock });
  const { doc, win } = page;
  const $ = (id) => doc.getElementById(id);
  doc.dispatchEvent(new win.Event('DOMContentLoaded'));
  await clock.advance(100);
  assert.ok($('zoph-home-dashboard'), 'the shell started');

  $('login-username').value = 'Terms Tester';
  $('login-password').value = 'test-password';
  $('login-form').dispatchEvent(new win.Event('submit', { cancelable: true }));
  await clock.advance(50);
  assert.equal($('challenge-title').textContent, 'Terms of Service');
  $('challenge-accept').click();
  await clock.advance(200);
  assert.equal(shell.commands('bridge_login')[1].args.payload.agreeToTos, true);
  assert.equal($('screen-main').hidden, false);
  assert.equal($('gaming-account-name').textContent, 'Test Resident');
  assert.equal($('gaming-account-username').textContent, 'test.resident');
  assert.match(win.localStorage.getItem('zophclient.loginProfiles.v1'), /Terms Tester/);

  // A lost session that is not reconnected by itself shows the view.
  page.get('QuorSettings').set('autoReconnect', false);
  shell.emit('session-lost', { reason: 'The region went down.' });
  await clock.advance(50);
  assert.equal($('session-lost-blocker').hidden, false);
  assert.equal($('session-lost-reason').textContent, 'The region went down.');
  $('session-lost-login').click();
  await clock.advance(200);
  assert.ok($('screen-login').classList.contains('screen--active'));
  assert.equal($('session-lost-blocker').hidden, true);
  assert.equal($('app').classList.contains('app--offline'), false);
  assert.equal(shell.commands('sl_logout').length, 1);
  await flush();
});

test('"Reconnect automatically" in Preferences is the one switch the reconnect rule reads', async () => {
  let shell = null;
  shell = makeShell({
    bridge_health: () => ({ ok: true }),
    bridge_login: () => accepted(),
    bridge_relogin: () => accepted(),
    sl_start_session: (args) => { setImmediate(() => shell.emit('connected', args.params.connected)); return { ok: true }; },
    sl_logout: () => { setImmediate(() => shell.emit('disconnected', {})); return { ok: true }; },
    settings_load: () => ({ ok: true, settings: {} }),
    settings_save: () => ({ ok: true }),
  });
  const clock = makeClock();
  const page = loadPage({ shell, clock });
  const { doc, win } = page;
  const $ = (id) => doc.getElementById(id);
  const settings = page.get('QuorSettings');
  doc.dispatchEvent(new win.Event('DOMContentLoaded'));
  await clock.advance(100);
  $('login-username').value = 'Test Resident';
  $('login-password').value = 'test-password';
  $('login-form').dispatchEvent(new win.Event('submit', { cancelable: true }));
  await clock.advance(200);
  assert.equal($('screen-main').hidden, false);

  // The dialog shows the settings module's value and writes it back there.
  const box = () => doc.querySelector('[data-zoph-pref="autoReconnect"]');
  page.get('QuorGaming').openPreferences();
  assert.equal(box().checked, true);
  box().click();
  $('gaming-preferences-ok').click();
  await clock.advance(50);
  assert.equal(settings.get('autoReconnect'), false);
  settings.set('autoReconnect', true);
  page.get('QuorGaming').openPreferences();
  assert.equal(box().checked, true, 'a change made elsewhere shows in the dialog');
  $('gaming-preferences-cancel').click();
  await clock.advance(50);

  // On: a kick is reconnected, the toast carrying the grid's reason; the composer takes nothing
  // meanwhile.
  shell.emit('session-lost', { reason: 'You were kicked for a test.' });
  await clock.advance(50);
  assert.match($('toast-container').textContent, /You were kicked for a test\. Reconnecting\.\.\./, 'the reason at once');
  assert.equal($('gaming-account-name').textContent, 'Test Resident', 'the name stays on the chip');
  assert.equal($('gaming-account-username').textContent, 'Reconnecting...');
  await clock.advance(3050);
  assert.match($('toast-container').textContent, /Connection lost \(You were kicked for a test\) - reconnecting \(attempt 1\)\.\.\./);
  assert.equal($('session-lost-blocker').hidden, true);
  await clock.advance(100);
  assert.equal(page.get('QuorState').gridOnline(), true, 'the reconnection brought the session back');
  await flush();
  assert.equal($('gaming-chat-input').disabled, false);

  // Off: the view, above an inert shell and composer.
  settings.set('autoReconnect', false);
  shell.emit('session-lost', { reason: 'Kicked again.' });
  await clock.advance(50);
  assert.equal($('session-lost-blocker').hidden, false);
  // The shell's content is inert; its bar (navigation, the account menu with Log Out) is not.
  assert.equal($('gaming-grid').hasAttribute('inert'), true);
  assert.equal($('gaming-appbar').closest('[inert]'), null);
  assert.equal($('gaming-chat-input').disabled, true);
  assert.equal(doc.activeElement, $('session-lost-login'));
  $('session-lost-login').click();
  await clock.advance(200);
  assert.equal($('gaming-panel').querySelector('[inert]'), null);
  await flush();
});

// The page started over a core played by `handlers` (the first connection's questions already
// answered), at `url`.
async function startPage(handlers, url) {
  const shell = makeShell({
    settings_load: () => ({ ok: true, settings: { 'corvale-settings': { maturityAsked: true, chatLogsAsked: true, autoSitAfterLogin: true } } }),
    settings_save: () => ({ ok: true }),
    ...handlers,
  });
  const clock = makeClock();
  const page = loadPage({ shell, clock, url });
  page.doc.dispatchEvent(new page.win.Event('DOMContentLoaded'));
  await clock.advance(200);
  return { shell, clock, page, doc: page.doc, win: page.win, $: (id) => page.doc.getElementById(id) };
}

test('a page that starts while the core holds a session comes back to it, lines and conversations included', async () => {
  const BOB = '2b2b2b2b-2b2b-4b2b-8b2b-2b2b2b2b2b2b';
  const snapshot = (trimmed) => ({
    live: true,
    trimmed,
    connected: {
      agent: { id: AGENT, displayName: 'Test Resident', userName: 'test.resident' }, grid: 'agni',
      region: { name: 'Test Region' }, position: { x: 1, y: 2, z: 3 },
      buddies: [{ id: BOB, name: 'Second Tester', online: true }], parcel: { stub: true },
      balance: 1234, motd: ' Welcome to the grid ', connectedAt: 500, voice: { call: 'Builders' },
    },
    events: [
      { id: 'e1', kind: 'script-dialog', text: 'Pick one', dialog: { objectId: BOB, buttons: ['Red'], chatChannel: 5, resolved: false } },
      { id: 'e2', kind: 'script-dialog', text: 'Done', dialog: { objectId: BOB, buttons: ['Red'], chatChannel: 5, resolved: true, response: 'Red' } },
    ],
    sessions: [{ sessionId: 'g1', type: 'group', title: 'Builders', participants: [{ id: BOB }], moderator: false }],
    // Long ago, and just now (the page's clock starts at 1,700,000,000,000).
    asks: [{ kind: 'teleport-offer', fromName: 'Old Friend', at: 1000 }, { kind: 'teleport-offer', fromName: 'Second Tester', at: 1_699_999_990_000 }],
    chat: [{ id: 'c1', fromId: BOB, fromName: 'Second Tester', text: 'Kept by the core', type: 'normal', source: 'agent', channel: 0, timestamp: 1000 }],
    im: [
      { sessionId: 'ignored', message: { id: 'm1', fromId: BOB, fromName: 'Second Tester', text: 'Hello there', timestamp: 2000 }, participant: { id: BOB, name: 'Second Tester' } },
      { sessionId: 'ignored', message: { id: 'm2', fromId: AGENT, text: 'Hello back', outgoing: true, timestamp: 3000 }, participant: { id: BOB, name: 'Second Tester' } },
    ],
    names: [{ id: BOB, name: 'Second Tester', displayName: 'Bob' }],
  });
  const cases = [
    { url: 'http://127.0.0.1/?token=t', trimmed: false, toast: /Welcome back, Test Resident/, earlier: false },
    { url: 'http://127.0.0.1/?recovered=crash', trimmed: true, toast: /The page stopped unexpectedly and was reloaded\. You are still logged in\./, earlier: true },
  ];
  for (const c of cases) {
    const { shell, clock, page, win, $ } = await startPage({
      sl_session_snapshot: () => snapshot(c.trimmed),
      sl_session_note: () => ({ ok: true }),
    }, c.url);
    await clock.advance(2600); // past the auto-sit delay
    const S = page.get('QuorState');
    assert.equal($('screen-main').hidden, false, 'the shell, not the login screen');
    assert.equal(S.gridOnline(), true);
    assert.equal($('gaming-account-name').textContent, 'Test Resident');
    assert.match($('toast-container').textContent, c.toast);
    assert.doesNotMatch($('toast-container').textContent, /Welcome, /, 'no first-login welcome');
    assert.equal(shell.commands('sl_sit_ground').length, 0, 'no auto-sit: the avatar is where it was');
    assert.equal(shell.commands('bridge_login').length, 0);
    assert.doesNotMatch(win.location.href, /recovered/, 'the mark is taken out of the address');
    const texts = [...S.get().chatMessages.map((m) => m.text)];
    const away = 'Before the reload: a teleport offer from Second Tester. It can no longer be answered here; ask for it again if still wanted. '
      + 'The voice call "Builders" ended with the reload; call again to go on.';
    assert.deepEqual(texts, [...(c.earlier ? ['Earlier lines are not shown.'] : []), 'Welcome to the grid', 'Kept by the core', away]);
    assert.equal(S.get().chatMessages[c.earlier ? 1 : 0].kind, 'motd');
    // What else the session showed: the balance, and the events list with the open prompt.
    assert.equal(S.get().zavoraBalance, 1234);
    assert.equal(shell.commands('sl_request_balance').length, 0);
    assert.deepEqual([...S.get().eventMessages.map((e) => [e.id, e.dialog.resolved])], [['e1', false], ['e2', true]]);
    assert.equal(S.get().imSessions.g1.title, 'Builders');
    assert.equal(S.get().imSessions.g1.participants.length, 1);
    const notes = () => shell.commands('sl_session_note').filter((n) => !n.args.entry.reading);
    assert.deepEqual(notes().map((n) => n.args.entry), [{ voice: { call: '' } }], 'the ended call is named once');
    const sessions = Object.values(S.get().imSessions).filter((x) => !x.type);
    assert.equal(sessions.length, 1);
    assert.deepEqual([...sessions[0].messages.map((m) => m.text)], ['Hello there', 'Hello back']);
    assert.equal(S.get().unreadIm, 0, 'lines seen before are not new');
    assert.equal(page.get('QuorTransport').isBuddy(BOB), true);
    assert.equal(page.get('QuorTransport').isAgentOnline(BOB), true);

    // A line the page sends itself is kept with the core's, and so is the answer to a prompt.
    S.addImMessage(sessions[0].id, { id: 'm3', fromId: AGENT, text: 'Sent after', outgoing: true, timestamp: 4000 });
    S.patchMessage('e1', { dialog: { resolved: true, response: 'Red' } });
    await clock.advance(10);
    const noted = notes().slice(1);
    assert.equal(noted.length, 2);
    assert.equal(noted[0].args.entry.message.text, 'Sent after');
    assert.equal(noted[0].args.entry.participant.id, BOB);
    assert.deepEqual(noted[1].args.entry, { eventId: 'e1', changes: { dialog: { resolved: true, response: 'Red' } } });
    await flush();
  }
});

test('a page that comes back counts what arrived unread, while no page ran too, and shows the conversation shown', async () => {
  const BOB = '2b2b2b2b-2b2b-4b2b-8b2b-2b2b2b2b2b2b';
  let stored = { 'corvale-settings': { maturityAsked: true, chatLogsAsked: true } };
  const im = [];
  // The core's side: the lines it kept and what the pages noted of their reading.
  const kept = { read: {}, shown: '' };
  const handlers = {
    settings_load: () => ({ ok: true, settings: stored }),
    settings_save: ({ settings }) => { stored = Object.assign({}, stored, settings); return { ok: true }; },
    sl_session_snapshot: () => ({
      live: true,
      connected: {
        agent: { id: AGENT, displayName: 'Test Resident' }, grid: 'agni', region: { name: 'Test Region' },
        buddies: [{ id: BOB, name: 'Second Tester', online: true }], parcel: { stub: true }, connectedAt: 500,
        reading: JSON.parse(JSON.stringify(kept)),
      },
      im: [...im],
    }),
    sl_session_note: ({ entry }) => {
      if (entry.reading && typeof entry.reading.shown === 'string') kept.shown = entry.reading.shown;
      if (entry.reading && entry.reading.read) kept.read[entry.reading.read.sessionId] = entry.reading.read.at;
      return { ok: true };
    },
  };
  let at = 2000;
  // Bob writes: the core keeps the line, and a page that runs hears it.
  const bobSays = (text, page) => {
    at += 1000;
    const entry = { sessionId: 'ignored', message: { id: `m${at}`, fromId: BOB, fromName: 'Second Tester', text, timestamp: at }, participant: { id: BOB, name: 'Second Tester' } };
    im.push(entry);
    if (page) page.shell.emit('im', { ...entry, sessionId: undefined });
  };
  const unread = (p) => p.page.get('QuorState').get().unreadIm;

  const first = await startPage(handlers, 'http://127.0.0.1/?token=t');
  bobSays('Are you there?', first);
  bobSays('Hello?', first);
  await first.clock.advance(1000);
  assert.equal(unread(first), 2);
  // The page's process ends; two more lines come while no page runs.
  bobSays('Still there?', null);
  bobSays('Call me', null);
  const second = await startPage(handlers, 'http://127.0.0.1/?recovered=crash');
  assert.equal(unread(second), 4, 'the lines that came while no page ran are unread too');
  assert.equal(second.$('zoph-social-im-badge').textContent, '4');

  // Read there, and open while a burst comes and the page stops in its middle.
  const S = second.page.get('QuorState');
  const [session] = Object.values(S.get().imSessions);
  second.page.get('QuorIm').openSession(session.id);
  await second.clock.advance(10);
  for (let i = 0; i < 5; i += 1) bobSays(`Burst ${i}`, second);
  await second.clock.advance(10);
  assert.equal(unread(second), 0, 'lines to the conversation on screen are read');
  bobSays('One more', null);
  const third = await startPage(handlers, 'http://127.0.0.1/?recovered=crash');
  const T = third.page.get('QuorState').get();
  assert.equal(T.activeImSession, session.id, 'the conversation shown comes back shown');
  assert.equal(T.activeTab, 'im');
  assert.equal(unread(third), 0);

  // On the map, away from the conversation, Bob writes while no page runs: one unread, not the burst.
  third.page.get('QuorNavigation').switchTab('map');
  await third.clock.advance(10);
  bobSays('Bye', null);
  const fourth = await startPage(handlers, 'http://127.0.0.1/?token=t');
  assert.equal(unread(fourth), 1);
  assert.equal(fourth.page.get('QuorState').get().activeImSession, null, 'no conversation was shown');
  await flush();
});

test('a page that comes back misses nothing that arrives meanwhile, and shows an answer given in another tab', async () => {
  const BOB = '2b2b2b2b-2b2b-4b2b-8b2b-2b2b2b2b2b2b';
  const prompt = (resolved) => ({ id: 'e1', kind: 'script-dialog', text: 'Pick one', dialog: { objectId: BOB, buttons: ['Red'], chatChannel: 5, resolved } });
  const line = (id, text, timestamp) => ({ id, fromId: BOB, fromName: 'Second Tester', text, type: 'normal', source: 'agent', channel: 0, timestamp });
  let snaps = 0;
  // The second look at the session holds a line and an entry that came after the first.
  const snapshot = () => {
    snaps += 1;
    return {
      live: true,
      connected: { agent: { id: AGENT, displayName: 'Test Resident', userName: 'test.resident' }, grid: 'agni', region: { name: 'Test Region' }, balance: 5 },
      events: snaps === 1 ? [prompt(false)] : [prompt(false), { id: 'e2', kind: 'notice', text: 'Later notice' }],
      chat: snaps === 1 ? [line('c1', 'before', 1000)] : [line('c1', 'before', 1000), line('c2', 'in between', 2000)],
      im: [],
    };
  };
  const { shell, clock, page } = await startPage({ sl_session_snapshot: snapshot, sl_session_note: () => ({ ok: true }) }, 'http://127.0.0.1/?token=t');
  await clock.advance(50);
  const S = page.get('QuorState');
  shell.emit('chat', line('c3', 'after', 3000));
  await clock.advance(10);
  assert.deepEqual([...S.get().chatMessages.map((m) => m.text)], ['before', 'in between', 'after']);
  assert.deepEqual([...S.get().eventMessages.map((e) => e.id)], ['e1', 'e2']);
  // Another tab answers the prompt: shown here at once, and not noted again from here.
  const notes = shell.commands('sl_session_note').length;
  shell.emit('event-answered', { eventId: 'e1', changes: { dialog: { resolved: true, response: 'Red' } } });
  await clock.advance(10);
  const e1 = S.get().eventMessages.find((e) => e.id === 'e1');
  assert.equal(e1.dialog.resolved, true);
  assert.equal(e1.dialog.response, 'Red');
  assert.equal(shell.commands('sl_session_note').length, notes);
});

test('a session the page cannot come back to is offered for logout, never hidden behind the form', async () => {
  const { shell, clock, $ } = await startPage({
    sl_session_snapshot: () => ({ live: true, connected: 'not a record' }),
    sl_logout: () => ({ ok: true }),
  });
  assert.ok($('screen-login').classList.contains('screen--active'));
  assert.match($('login-error').textContent, /A session is still running in the background/);
  $('login-running-logout').click();
  await clock.advance(50);
  assert.equal(shell.commands('sl_logout').length, 1);
  assert.equal($('login-running-logout'), null);
  assert.equal($('login-error').hidden, true);
  await flush();
});

test('a page on the login screen joins a session that another tab starts', async () => {
  let live = false;
  const { shell, clock, page, $ } = await startPage({
    sl_session_snapshot: () => (live ? {
      live: true, trimmed: false, chat: [], im: [], names: [],
      connected: { agent: { id: AGENT, displayName: 'Test Resident' }, grid: 'agni', region: { name: 'Test Region' }, buddies: [] },
    } : { live: false }),
  });
  assert.ok($('screen-login').classList.contains('screen--active'));
  live = true;
  shell.emit('connected', { agent: { id: AGENT, displayName: 'Test Resident' } });
  await clock.advance(200);
  assert.equal($('screen-main').hidden, false);
  assert.equal(page.get('QuorState').gridOnline(), true);
  await flush();
});

test('a page that starts while a lost session reconnects shows the reason, then the shell; a remembered device record stays renewed', async () => {
  const record = { agent: { id: AGENT, first: 'Test', last: 'Resident', displayName: 'Test Resident' }, grid: 'agni', region: { name: 'Test Region' }, buddies: [] };
  const cases = [
    { autoReconnect: true, stored: 'old-record' },
    { autoReconnect: false, stored: null },
  ];
  for (const c of cases) {
    let shell = null;
    const settings = { 'corvale-settings': { maturityAsked: true, chatLogsAsked: true, autoReconnect: c.autoReconnect } };
    if (c.stored) settings['corvale-mfa-agni-test'] = c.stored;
    const { clock, page, $ } = await startPage({
      settings_load: () => ({ ok: true, settings }),
      sl_session_snapshot: () => ({
        live: false, lost: 'Kicked for a test', connected: record, trimmed: false, names: [],
        chat: [{ id: 'c1', fromId: AGENT, fromName: 'Test Resident', text: 'Said before the kick', type: 'normal', source: 'agent', channel: 0, timestamp: 1000 }], im: [],
      }),
      bridge_relogin: () => ({ ...accepted(), mfaSealed: 'renewed-record' }),
      sl_start_session: (args) => { setImmediate(() => shell.emit('connected', args.params.connected)); return { ok: true }; },
      sl_resolve_display_names: () => ({ ok: true }),
    });
    shell = page.shell;
    const S = page.get('QuorState');
    const utils = page.get('QuorUtils');
    assert.equal($('screen-main').hidden, false, 'the shell, not the login screen');
    assert.ok($('app').classList.contains('app--offline'), 'grid actions are off while the session is lost');
    assert.equal($('gaming-account-name').textContent, 'Test Resident');
    assert.deepEqual([...S.get().chatMessages.map((m) => m.text)], ['Said before the kick']);
    if (!c.autoReconnect) {
      assert.equal($('session-lost-blocker').hidden, false);
      assert.equal($('session-lost-reason').textContent, 'Kicked for a test');
      await clock.advance(5000);
      assert.equal(shell.commands('bridge_relogin').length, 0, 'nothing is tried without automatic reconnection');
      continue;
    }
    assert.match($('toast-container').textContent, /Kicked for a test\. Reconnecting\.\.\./);
    assert.doesNotMatch($('toast-container').textContent, /attempt/, 'the reason comes before the first attempt');
    assert.equal($('session-lost-blocker').hidden, true);
    await clock.advance(3100);
    assert.match($('toast-container').textContent, /reconnecting \(attempt 1\)/);
    await clock.advance(200);
    assert.equal(shell.commands('bridge_relogin').length, 1);
    assert.equal(S.gridOnline(), true, 'back online');
    assert.equal($('app').classList.contains('app--offline'), false);
    assert.equal(utils.storageGet('corvale-mfa-agni-test', null), 'renewed-record', 'the relogin renews the record remembered before the reload');
    await flush();
  }
});
