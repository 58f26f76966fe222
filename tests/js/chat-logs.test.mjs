// The page's side of the chat logs over a recording adapter: history on a new session and the
// first-connection question. The page writes no line: the core writes them all.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeClock, makeShell, flush, plain } from './session-harness.mjs';

const ME = '11111111-1111-4111-8111-111111111111';
const BOB = 'bbbbbbbb-0000-4000-8000-00000000000b';
const GROUP = '33333333-3333-4333-8333-333333333333';

function setup({ names = {}, groups = {}, tail = () => ({ ok: true, lines: [] }), confirm = true } = {}) {
  const clock = makeClock();
  const page = makePage({ scripts: ['frame/utils', 'frame/state', 'frame/settings', 'map/sl-slurl', 'bridge/transport', 'chat/chat-logs'], shell: makeShell({}), clock });
  const tails = [];
  const resolves = [];
  const asked = [];
  page.get('QuorTransport').use({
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
  return { page, clock, S, settings, tails, resolves, asked, names, transport: page.get('QuorTransport') };
}

const at905 = new Date(2026, 1, 3, 9, 5, 42).getTime();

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

// The core logs each line as it comes: the log read for a conversation that a line opened may
// end with that line and the ones after it, which the conversation shows already.
test('history leaves out the lines the conversation shows already, and only those', async () => {
  const { S } = setup({
    names: { [BOB]: { userName: 'bob.smith' } },
    tail: () => ({
      ok: true,
      lines: [
        '[2026-02-03 09:05] Bob: hello',
        '[2026-02-02 09:05] Bob: hello¦there',
        '[2026-02-03 09:05] Bob: hello¦there',
        '[2026-02-03 09:05] Ann: hi',
        '[2026-02-03 09:05] Bob: ring<U+0007>',
        '[2026-02-03 09:05] Ann: hi',
      ],
    }),
  });
  const bob = { id: BOB, name: 'Bob' };
  S.addImMessage(null, { id: 'm1', fromId: BOB, fromName: 'Bob', text: 'hello\nthere', timestamp: at905 }, bob);
  S.addImMessage(null, { id: 'm2', fromName: 'Ann', text: 'hi', outgoing: true, timestamp: at905 + 1000 }, bob);
  S.addImMessage(null, { id: 'm3', fromId: BOB, fromName: 'Bob', text: 'ring\u0007', timestamp: at905 + 2000 }, bob);
  await flush();
  const [id] = Object.keys(S.get().imSessions);
  assert.deepEqual(plain(S.get().imSessions[id].messages).map((m) => m.text), [
    '[2026-02-03 09:05] Bob: hello', '[2026-02-02 09:05] Bob: hello¦there', '[2026-02-03 09:05] Ann: hi', 'hello\nthere', 'hi', 'ring\u0007',
  ]);
});

test('history: log names as the core gives them, and what a line said read back', async () => {
  // User names of the grid's form as they always were; any other form as it came (lower case).
  const cases = [['Bob Smith', 'bob.smith'], ['Bob Resident', 'bob'], ['A B C', 'a.b.c'], [' abc', ' abc'],
    ['abc\u3000', 'abc\u3000'], ['\u00a0abc', '\u00a0abc'], ['a  b', 'a  b'], ['a .b', 'a .b'], ['Ab. Cd', 'ab. cd']];
  const stored = '[2026-02-03 09:05] A<U+003A> b<U+202E>: x<U+001B>]0;t<U+0007> <U+2028><U+0041>\u00a6';
  const { S, tails } = setup({ tail: () => ({ ok: true, lines: [stored] }) });
  const ids = cases.map(([userName], i) => S.ensureImSession({ id: `bbbbbbbb-0000-4000-8000-0000000001${String(i).padStart(2, '0')}`, name: 'Someone', userName }));
  await flush();
  assert.deepEqual(plain(tails).map((t) => t[1]), cases.map((c) => c[1]));
  // Codes are turned back in the text only; the name stays as written, and so does a code of
  // a character that is written raw.
  assert.equal(S.get().imSessions[ids[0]].messages[0].text, '[2026-02-03 09:05] A<U+003A> b<U+202E>: x\u001b]0;t\u0007 \u2028<U+0041>\u00a6');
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


