import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage } from './harness.mjs';

const AGENT = '11111111-1111-1111-1111-111111111111';
const PEER = '22222222-2222-2222-2222-222222222222';
const P2P = '33333333-3333-3333-3333-333333333333'; // AGENT xor PEER

function store() {
  const page = loadPage({ only: ['frame/utils', 'frame/state'] });
  const S = page.get('QuorState');
  const events = [];
  for (const name of ['change', 'chat', 'event', 'im', 'im-history', 'im-session-new', 'im-session-closed',
    'im-sessions-updated', 'im-session-reopened', 'im-typing-changed']) {
    S.on(name, (payload) => events.push([name, payload]));
  }
  return { S, events, page };
}

const msg = (id, extra = {}) => ({ id, text: `m${id}`, fromName: 'Peer', timestamp: id, ...extra });

test('lists keep their newest entries', () => {
  const { S } = store();
  for (let i = 0; i < 1001; i += 1) S.addEventMessage({ id: i, kind: 'notice' });
  assert.equal(S.get().eventMessages.length, 1000);
  assert.equal(S.get().eventMessages[0].id, 1);

  // The nearby-chat cap follows the history preference within 1,000..10,000.
  for (const [limit, cap] of [[500, 1000], [2000, 2000], [50000, 10000], ['junk', 1000]]) {
    assert.equal(S.setChatLimit(limit), cap, String(limit));
  }
  S.setChatLimit(1000);
  for (let i = 0; i < 1001; i += 1) S.addChatMessage({ id: i, text: 'x' });
  assert.equal(S.get().chatMessages.length, 1000);
  assert.equal(S.get().chatMessages[0].id, 1);
  S.setChatLimit(2000);
  for (let i = 1001; i < 2500; i += 1) S.addChatMessage({ id: i, text: 'x' });
  assert.equal(S.get().chatMessages.length, 2000);
  assert.equal(S.get().chatMessages[0].id, 500);
});

test('unread counters follow the tab and the kinds that count', () => {
  const { S } = store();
  const rows = [
    [{ text: 'hi' }, 'chat', 0],
    [{ text: 'hi' }, 'im', 1],
    [{ text: 'hi', outgoing: true }, 'im', 0],
    [{ text: 'hi', type: 'system' }, 'im', 0],
    [{ text: 'hi', source: 'system' }, 'im', 0],
    [{ text: 'hi', kind: 'motd' }, 'im', 0],
    [{ text: 'hi', kind: 'script-dialog' }, 'im', 0],
  ];
  for (const [m, tab, add] of rows) {
    S.patch({ activeTab: tab, unreadChat: 0 });
    S.addChatMessage(m);
    assert.equal(S.get().unreadChat, add, JSON.stringify(m));
  }
  const events = [
    [{ kind: 'script-dialog', dialog: { resolved: true } }, 0],
    [{ kind: 'script-dialog', dialog: {} }, 1],
    [{ kind: 'payment', payment: { seen: true } }, 0],
    [{ kind: 'interactive-prompt', prompt: { resolved: true } }, 0],
    [{ kind: 'group-notice' }, 1],
  ];
  S.patch({ activeTab: 'chat' });
  for (const [m, add] of events) {
    S.get().unreadEvents = 0;
    S.addEventMessage(m);
    assert.equal(S.get().unreadEvents, add, JSON.stringify(m));
  }
});

test('person-to-person sessions are keyed by the xor of both ids', () => {
  const { S, events } = store();
  assert.equal(S.ensureImSession({ id: PEER }), null, 'needs the agent');
  S.patch({ agent: { id: AGENT.toUpperCase() } });
  assert.equal(S.ensureImSession({ id: PEER, name: 'Jane Doe' }), P2P);
  assert.equal(S.get().imSessions[P2P].participant.name, 'Jane Doe');
  assert.equal(S.ensureImSession({ id: PEER, name: PEER, displayName: 'Jane' }), P2P);
  assert.equal(S.get().imSessions[P2P].participant.name, 'Jane Doe', 'a UUID never replaces a name');
  assert.equal(S.get().imSessions[P2P].participant.displayName, 'Jane');
  assert.equal(events.filter(([n]) => n === 'im-session-new').length, 1);
});

test('instant messages: duplicates, muting, screen and dismissal', () => {
  const { S, events } = store();
  S.patch({ agent: { id: AGENT }, activeTab: 'chat' });
  const id = S.ensureImSession({ id: PEER });
  assert.ok(S.addImMessage(id, msg(1)));
  assert.equal(S.addImMessage(id, msg(1)), false);
  assert.equal(S.get().unreadIm, 1);
  assert.equal(events.filter(([n]) => n === 'im').length, 1);
  S.addImMessage(id, msg(2, { text: '   ' }));
  S.addImMessage(id, msg(3, { outgoing: true }));
  assert.equal(S.get().unreadIm, 1, 'blank and outgoing messages do not count');
  S.addImMessage(id, msg(4));
  assert.equal(S.get().unreadIm, 2);
  assert.equal(S.setSessionMuted(id), true);
  assert.equal(S.get().unreadIm, 0, 'muting clears at once');
  S.addImMessage(id, msg(5));
  assert.equal(S.get().unreadIm, 0);
  S.setSessionMuted(id, false);
  S.patch({ activeTab: 'im', activeImSession: id });
  S.addImMessage(id, msg(6));
  assert.equal(S.get().unreadIm, 0, 'the session on screen does not count');
  S.patch({ activeTab: 'chat' });
  assert.ok(S.dismissImSession(id));
  assert.equal(S.get().activeImSession, null);
  S.addImMessage(id, msg(7));
  assert.equal(S.get().imSessions[id].dismissed, false);
  assert.ok(events.some(([n, p]) => n === 'im-session-reopened' && p.sessionId === id));
  assert.equal(S.addImMessage('unknown', msg(8)), false);
});

test('history and remapping keep the cap, the order and the counts', () => {
  const { S } = store();
  S.ensureKeyedSession('temp', { type: 'conference' });
  S.ensureKeyedSession('final', { type: 'conference', title: 'Planning' });
  for (let i = 0; i < 600; i += 1) S.addImMessage('temp', msg(`t${i}`));
  for (let i = 0; i < 600; i += 1) S.addImMessage('final', msg(`f${i}`));
  assert.equal(S.get().unreadIm, 1200);
  assert.ok(S.remapImSession('temp', 'final'));
  const merged = S.get().imSessions.final;
  assert.equal(S.get().imSessions.temp, undefined);
  assert.equal(merged.messages.length, 1000);
  assert.equal(merged.messages[0].id, 't200', 'the oldest lines go first');
  assert.equal(merged.messages[999].id, 'f599');
  assert.equal(merged.unread, 1200);

  assert.equal(S.addImHistory('final', Array.from({ length: 5 }, (_, i) => msg(`h${i}`))), true);
  assert.equal(merged.messages.length, 1000);
  assert.equal(merged.messages[999].id, 'f599');
  assert.equal(S.addImHistory('final', [msg('again')]), false, 'history is added once');

  S.ensureKeyedSession('solo', { type: 'group' });
  assert.equal(S.addImHistory('solo', []), false);
  assert.equal(S.get().imSessions.solo.historyLoaded, true);
});

test('session types and titles only move one way', () => {
  const { S } = store();
  S.ensureKeyedSession('g', { type: 'group' });
  S.ensureKeyedSession('c', { type: 'conference' });
  assert.equal(S.get().imSessions.g.title, 'Group chat');
  assert.equal(S.get().imSessions.c.title, 'Conference');
  assert.equal(S.setSessionType('g', 'conference'), false);
  assert.equal(S.setSessionType('c', 'group'), true);
  assert.equal(S.get().imSessions.c.type, 'group');
  for (const title of ['', 'Conference', AGENT, 'AAECAwQFBgcICQoLDA0ODw==']) {
    assert.equal(S.renameSession('g', title), false, title);
  }
  assert.equal(S.renameSession('g', 'Builders'), true);
  assert.equal(S.get().imSessions.g.participant.name, 'Builders');
});

test('reset clears the session part and keeps the view choices', () => {
  const { S, events } = store();
  S.patch({ connected: true, activeTab: 'map', radarRange: 64, unreadChat: 3, zavoraBalance: 10, grid: 'aditi' });
  S.reset();
  const s = S.get();
  assert.deepEqual([s.connected, s.unreadChat, s.zavoraBalance], [false, 0, null]);
  assert.deepEqual([s.activeTab, s.radarRange, s.grid], ['map', 64, 'aditi']);
  assert.equal(events.filter(([n]) => n === 'change').length, 1, 'reset sends no change');
});
