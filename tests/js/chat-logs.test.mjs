// The chat-log writer over a recording adapter: switches, record format, held person-to-person
// batches, history on a new session and the first-connection question.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeClock, makeShell, flush, plain } from './session-harness.mjs';

const ME = '11111111-1111-4111-8111-111111111111';
const BOB = 'bbbbbbbb-0000-4000-8000-00000000000b';
const GROUP = '33333333-3333-4333-8333-333333333333';

// sent: every record handed to the core, as given.
function setup({ names = {}, groups = {}, tail = () => ({ ok: true, lines: [] }), confirm = true, sent = [], appends = [], writes = [] } = {}) {
  const clock = makeClock();
  const page = makePage({ scripts: ['frame/utils', 'frame/state', 'frame/settings', 'map/sl-slurl', 'bridge/transport', 'chat/chat-logs'], shell: makeShell({}), clock });
  const tails = [];
  const resolves = [];
  const asked = [];
  page.get('QuorTransport').use({
    chatLogWrite: (records, account) => {
      writes.push(records.length);
      const results = records.map((r) => {
        sent.push({ ...r });
        appends.push([r.kind, r.name, r.line, account]);
        return 'written';
      });
      return Promise.resolve({ ok: true, results });
    },
    chatLogTail: (kind, name, n) => { tails.push([kind, name, n]); return Promise.resolve(tail(kind, name)); },
    getCachedNameInfo: (id) => (names[String(id).toLowerCase()] ? { ...names[String(id).toLowerCase()] } : null),
    getGroupName: (id) => groups[id] || '',
    queueNameResolve: (ids) => resolves.push(...ids),
    sendChat() {}, sendIm() {}, updateParcel() {}, refreshParcel() {},
  });
  page.get('QuorUtils').confirm = (req) => { asked.push(req); return Promise.resolve(confirm); };
  const S = page.get('QuorState');
  const settings = page.get('QuorSettings');
  settings.set('chatLogsAsked', true);
  S.patch({ agent: { id: ME } });
  page.get('QuorChatLogs').init();
  return { page, clock, S, settings, appends, writes, tails, resolves, asked, names, transport: page.get('QuorTransport') };
}

const at905 = new Date(2026, 1, 3, 9, 5, 42).getTime();

test('nearby chat: the switch, skipped kinds and the record format', async () => {
  const { S, settings, appends } = setup();
  S.addChatMessage({ id: 1, fromName: 'Ann', text: 'off' });
  settings.set('chatLogsLocal', true);
  const lines = [
    { id: 2, fromName: 'Ann', text: 'hello', timestamp: at905 },
    { id: 3, fromName: '', outgoing: true, text: 'mine', timestamp: at905 },
    { id: 4, fromName: '', text: 'who', timestamp: at905 },
    { id: 5, fromName: 'Ann', text: '   ' },
    { id: 6, fromName: 'Region', kind: 'motd', text: 'Welcome' },
    { id: 7, fromName: 'Group', kind: 'group-notice', text: 'Notice' },
    { id: 8, fromName: 'System', type: 'system', text: 'Sys' },
    { id: 9, fromName: 'Box', kind: 'script-dialog', text: 'Pick' },
  ];
  for (const l of lines) S.addChatMessage(l);
  await flush();
  assert.deepEqual(plain(appends), [
    ['local', 'Nearby Chat', '[2026-02-03 09:05] Ann: hello', ME],
    ['local', 'Nearby Chat', '[2026-02-03 09:05] Me: mine', ME],
    ['local', 'Nearby Chat', '[2026-02-03 09:05] Unknown: who', ME],
  ]);
});

test('a person without a known user name: lines are held until names-updated, under the original account', async () => {
  const { S, settings, appends, resolves, names, transport } = setup();
  settings.set('chatLogsAvatars', true);
  const id = S.ensureImSession({ id: BOB, name: 'Bob' });
  S.addImMessage(id, { id: 'm1', fromName: 'Bob', text: 'one', timestamp: at905 });
  S.addImMessage(id, { id: 'm2', fromName: 'Bob', text: 'two', timestamp: at905 });
  await flush();
  assert.deepEqual(appends, []);
  assert.ok(resolves.includes(BOB));
  // The connection ends while the name is asked for: the account stays that of the lines.
  S.patch({ agent: null });
  names[BOB] = { userName: 'Bob Resident', displayName: 'Bobby' };
  transport.emit('names-updated');
  await flush();
  assert.deepEqual(plain(appends), [
    ['avatars', 'bob', '[2026-02-03 09:05] Bob: one', ME],
    ['avatars', 'bob', '[2026-02-03 09:05] Bob: two', ME],
  ]);
});

test('a held batch goes out under the lower-case id after 30 s, or at a disconnection', async () => {
  const { S, settings, appends, clock, transport } = setup({ names: { [BOB]: { displayName: 'bobby' } } });
  settings.set('chatLogsAvatars', true);
  const id = S.ensureImSession({ id: BOB.toUpperCase(), name: 'Bob', userName: 'Bobby' });
  // Only known name equal to the display name: treated as unnamed.
  S.addImMessage(id, { id: 'm1', fromName: 'Bob', text: 'wait', timestamp: at905 });
  await clock.tick(29999);
  assert.equal(appends.length, 0);
  await clock.tick(1);
  assert.deepEqual(plain(appends).map((a) => a.slice(0, 2)), [['avatars', BOB]]);

  S.addImMessage(id, { id: 'm2', fromName: 'Bob', text: 'again' });
  transport.emit('disconnected');
  await flush();
  assert.equal(appends.length, 2);
  assert.deepEqual(plain(appends[1]).slice(0, 2), ['avatars', BOB]);
  assert.equal(appends[1][3], ME);
});

test('group and conference logs are named by the session id, the title written inside', async () => {
  const { S, settings, appends } = setup({ groups: { [GROUP]: 'Builders' } });
  settings.set('chatLogsGroups', true);
  const g = S.ensureKeyedSession(GROUP, { type: 'group', title: 'Group chat' });
  S.addImMessage(g, { id: 'g1', fromName: 'Ann', text: 'hi', timestamp: at905 });
  await flush();
  S.addImMessage(g, { id: 'g2', fromName: 'Ann', text: 'again', timestamp: at905 });
  // An invitation titled like the resident's group, and two titles a file name cannot tell apart.
  const lookalike = '44444444-4444-4444-8444-444444444444';
  const slash = '55555555-5555-4555-8555-555555555555';
  const colon = '66666666-6666-4666-8666-666666666666';
  S.ensureKeyedSession(lookalike, { type: 'conference', title: 'Builders' });
  S.ensureKeyedSession(slash, { type: 'conference', title: 'a/b?' });
  S.ensureKeyedSession(colon, { type: 'conference', title: 'a:b*' });
  for (const id of [lookalike, slash, colon]) S.addImMessage(id, { id: `c-${id}`, fromName: 'Eve', text: 'yo', timestamp: at905 });
  await flush();
  const byLog = {};
  for (const [kind, name, line] of plain(appends)) (byLog[`${kind}/${name}`] ||= []).push(line);
  assert.deepEqual(byLog, {
    [`groups/${GROUP}`]: ['# Builders', '[2026-02-03 09:05] Ann: hi', '[2026-02-03 09:05] Ann: again'],
    [`groups/${lookalike}`]: ['# Builders', '[2026-02-03 09:05] Eve: yo'],
    [`groups/${slash}`]: ['# a/b?', '[2026-02-03 09:05] Eve: yo'],
    [`groups/${colon}`]: ['# a:b*', '[2026-02-03 09:05] Eve: yo'],
  });
});

test('group history: title lines are left out; a group (not a conference) falls back to its older log', async () => {
  // The group's own log holds only its title so far; the conference's is empty.
  const lookalike = '44444444-4444-4444-8444-444444444444';
  const files = {
    [`groups/${GROUP}`]: ['# Builders'],
    'groups/Builders': ['[2026-02-03 09:05] Ann: from the old log'],
  };
  const { S, tails } = setup({ groups: { [GROUP]: 'Builders' }, tail: (kind, name) => ({ ok: true, lines: files[`${kind}/${name}`] || [] }) });
  S.ensureKeyedSession(GROUP, { type: 'group', title: 'Group chat' });
  S.ensureKeyedSession(lookalike, { type: 'conference', title: 'Builders' });
  await flush();
  assert.deepEqual(plain(tails).map((t) => t[1]).sort(), [GROUP, lookalike, 'Builders'].sort());
  assert.deepEqual(plain(S.get().imSessions[GROUP].messages).map((m) => m.text), ['[2026-02-03 09:05] Ann: from the old log']);
  assert.deepEqual(plain(S.get().imSessions[lookalike].messages), []);
});

test('history: ten lines once per connection, also with every switch off', async () => {
  const { S, tails, transport, names } = setup({
    names: { [BOB]: { userName: 'bob.smith' } },
    tail: () => ({ ok: true, lines: ['[2026-02-03 09:05] Bob: old one', '[2026-02-03 09:06] Me: old two'] }),
  });
  const id = S.ensureImSession({ id: BOB, name: 'Bob' });
  await flush();
  assert.deepEqual(plain(tails), [['avatars', 'bob.smith', 10]]);
  const s = S.get().imSessions[id];
  assert.deepEqual(plain(s.messages), [
    { id: `history:${id}:0`, text: '[2026-02-03 09:05] Bob: old one', history: true },
    { id: `history:${id}:1`, text: '[2026-02-03 09:06] Me: old two', history: true },
  ]);
  // A new connection asks again for a session that opens anew.
  transport.emit('disconnected');
  S.reset();
  S.patch({ agent: { id: ME } });
  S.ensureImSession({ id: BOB, name: 'Bob' });
  await flush();
  assert.equal(tails.length, 2);
});

test('the first connection asks once; "No, thanks" turns both switches off', async () => {
  const { S, settings, asked } = setup({ confirm: false });
  settings.set('chatLogsAsked', false);
  settings.set('chatLogsAvatars', true);
  S.patch({ connected: true });
  await flush();
  S.patch({ connected: false });
  S.patch({ connected: true });
  await flush();
  assert.equal(asked.length, 1);
  assert.equal(asked[0].title, 'Keep chat logs?');
  assert.equal(asked[0].confirmLabel, 'Keep logs');
  assert.equal(asked[0].cancelLabel, 'No, thanks');
  assert.equal(settings.get('chatLogsAvatars'), false);
  assert.equal(settings.get('chatLogsGroups'), false);
  assert.equal(settings.get('chatLogsAsked'), true);
});

// The core writes a line the first time any page (or the core itself) hands it in under its id,
// and skips it after that; what the page owes is to hand in each line it is shown, once, under
// the id the core gave the line, however it came: live, in a second tab, or kept while no page
// was open.
test('each line is written once: every page hands each line in once, under the id of the line', async () => {
  const bob = { id: BOB, name: 'Bob', userName: 'bob.resident' };
  const keys = (sent) => plain(sent).map((r) => [r.id, r.kind, r.name, r.line]);
  const tabs = [[], []].map((sent) => ({ sent, ...setup({ sent }) }));
  for (const tab of tabs) {
    tab.settings.set('chatLogsAvatars', true);
    tab.settings.set('chatLogsLocal', true);
    tab.S.addImMessage(tab.S.ensureImSession(bob), { id: 'm1', fromName: 'Bob', text: 'one', timestamp: at905 });
    tab.S.addChatMessage({ id: 'c1', fromName: 'Ann', text: 'nearby', timestamp: at905 });
  }
  await flush();
  for (const tab of tabs) {
    assert.deepEqual(keys(tab.sent), [
      ['m1', 'avatars', 'bob', '[2026-02-03 09:05] Bob: one'],
      ['c1', 'local', 'Nearby Chat', '[2026-02-03 09:05] Ann: nearby'],
    ]);
  }
  // Both tabs are closed; two more lines arrive; a page attaches and hands in what the core kept,
  // the lines written before among them, each under its own id.
  const sent = [];
  const back = setup({ sent });
  back.settings.set('chatLogsAvatars', true);
  back.settings.set('chatLogsLocal', true);
  const sessionId = back.S.ensureImSession(bob);
  back.S.restoreSession({
    chat: [{ id: 'c1', fromName: 'Ann', text: 'nearby', timestamp: at905 }],
    im: ['m1', 'm2', 'm3'].map((id, i) => ({ sessionId, participant: bob, message: { id, fromName: 'Bob', text: `line ${i + 1}`, timestamp: at905 + i } })),
  });
  await flush();
  assert.deepEqual(keys(sent), [
    ['c1', 'local', 'Nearby Chat', '[2026-02-03 09:05] Ann: nearby'],
    ['m1', 'avatars', 'bob', '[2026-02-03 09:05] Bob: line 1'],
    ['m2', 'avatars', 'bob', '[2026-02-03 09:05] Bob: line 2'],
    ['m3', 'avatars', 'bob', '[2026-02-03 09:05] Bob: line 3'],
  ]);
  assert.ok(sent.every((r) => r.at >= at905), 'each with the time the core orders it by');
});

test('a burst goes out in few round trips, in order', async () => {
  const { S, settings, appends, writes } = setup();
  settings.set('chatLogsLocal', true);
  for (let i = 0; i < 450; i += 1) S.addChatMessage({ id: `b${i}`, fromName: 'Ann', text: `burst ${i}`, timestamp: at905 });
  await flush();
  assert.equal(appends.length, 450);
  assert.deepEqual(appends.map((a) => a[2]), Array.from({ length: 450 }, (_, i) => `[2026-02-03 09:05] Ann: burst ${i}`));
  assert.ok(writes.length <= 4, `round trips: ${writes.length}`);
});
