import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeClock, makeShell, flush } from './session-harness.mjs';

function setup({ host = true, sounds } = {}) {
  const clock = makeClock();
  const shell = makeShell({ sl_network_changed: () => ({ ok: true }) });
  const pushes = [];
  const page = makePage({
    scripts: ['frame/utils', 'frame/state', 'bridge/transport', 'bridge/bridge', 'bridge/android-bridge'],
    shell,
    clock,
    before: (w) => { if (host) w.CorvaleAndroid = { updateState: (t) => pushes.push(JSON.parse(t)) }; },
  });
  if (sounds) page.run(`var QuorSounds = { wantsSound: ${sounds} };`);
  const bridge = page.get('QuorAndroidBridge');
  const state = page.get('QuorState');
  return { page, clock, shell, pushes, bridge, state };
}

describe('mobile host bridge', () => {
  test('without a host it looks eleven times, wires nothing, and still answers', async () => {
    const { page, clock, shell, bridge, state, pushes } = setup({ host: false });
    bridge.init();
    for (let i = 0; i < 10; i += 1) {
      assert.equal(clock.pending(), 1, `look ${i + 2} is booked`);
      await clock.tick(500);
    }
    assert.equal(clock.pending(), 0);
    page.window.CorvaleAndroid = { updateState: (t) => pushes.push(t) };
    state.patch({ unreadIm: 3 });
    await clock.tick(1000);
    assert.equal(pushes.length, 0);
    assert.equal(bridge.back(), 'exit');
    bridge.networkChanged();
    assert.equal(shell.named('sl_network_changed').length, 0, 'nothing is sent while disconnected');
    state.patch({ connected: true });
    bridge.networkChanged();
    await flush();
    assert.equal(shell.named('sl_network_changed').length, 1);
  });

  test('changes within 250 ms go out in one push, an unchanged snapshot not at all', async () => {
    const { clock, bridge, state, pushes } = setup();
    bridge.init();
    assert.equal(pushes.length, 1, 'the first push is immediate');
    for (let i = 1; i <= 5; i += 1) { state.patch({ unreadIm: i }); await clock.tick(20); }
    assert.equal(pushes.length, 1);
    await clock.tick(150);
    assert.equal(pushes.length, 2);
    assert.equal(pushes[1].unreadIms, 5);
    state.patch({ unreadIm: 5 });
    await clock.tick(300);
    assert.equal(pushes.length, 2);
    assert.deepEqual(Object.keys(pushes[1]), ['musicAvailable', 'musicPlaying', 'voiceConnected', 'voiceMuted', 'unreadIms', 'lastMessage', 'imAlerts', 'imAlertText']);
  });

  test('incoming messages set the line and, when they chime, the alert counter', async () => {
    const { clock, bridge, state, pushes } = setup({ sounds: '(session, m) => m.text.startsWith("ding")' });
    bridge.init();
    const s = state.get();
    s.imSessions = { a: { id: 'a' }, m: { id: 'm', muted: true } };
    const cases = [
      { session: 'm', msg: { fromName: 'Bo', text: 'ding muted' }, line: '', alerts: 0 },
      { session: 'a', msg: { fromName: 'Bo', text: 'quiet hello' }, line: 'Bo: quiet hello', alerts: 0 },
      { session: 'a', msg: { fromName: '', text: 'ding' }, line: 'Someone: ding', alerts: 1 },
      { session: 'a', msg: { fromName: 'Bo', text: 'x'.repeat(200) }, line: `Bo: ${'x'.repeat(116)}`, alerts: 1 },
      { session: 'a', msg: { fromName: 'Me', text: 'ding out', outgoing: true }, line: `Bo: ${'x'.repeat(116)}`, alerts: 1 },
    ];
    state.patch({ unreadIm: 1 });
    for (const c of cases) {
      state.emit('im', { sessionId: c.session, message: c.msg });
      await clock.tick(300);
      const last = pushes[pushes.length - 1];
      assert.equal(last.lastMessage, c.line, c.msg.text.slice(0, 12));
      assert.equal(last.imAlerts, c.alerts, c.msg.text.slice(0, 12));
    }
    state.patch({ unreadIm: 0 });
    await clock.tick(300);
    assert.equal(pushes[pushes.length - 1].lastMessage, '', 'no line while nothing is unread');
  });

  test('voice state without a muted key stays muted', async () => {
    const { page, clock, bridge, pushes } = setup();
    bridge.init();
    const transport = page.get('QuorTransport');
    transport.emit('voice-state', { state: 'on' });
    await clock.tick(300);
    assert.equal(pushes.at(-1).voiceConnected, true);
    assert.equal(pushes.at(-1).voiceMuted, true);
    transport.emit('voice-state', { state: 'on', muted: false });
    await clock.tick(300);
    assert.equal(pushes.at(-1).voiceMuted, false);
  });

  test('back closes the later of two open dialogs, then answers by connection', () => {
    const { page, bridge, state } = setup();
    // Two of the page's dialogs, in document order.
    const d1 = page.document.getElementById('confirm-dialog');
    const d2 = page.document.getElementById('login-challenge');
    d1.setAttribute('open', '');
    d2.setAttribute('open', '');
    assert.equal(bridge.back(), 'handled');
    assert.equal(d1.hasAttribute('open'), true);
    assert.equal(d2.hasAttribute('open'), false);
    d1.removeAttribute('open');
    state.patch({ connected: true });
    assert.equal(bridge.back(), 'background');
    state.patch({ connected: false });
    assert.equal(page.window.CorvaleAndroidBack(), 'exit');
  });
});
