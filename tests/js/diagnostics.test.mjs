import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, FakeShell, settle } from './harness.mjs';

const MODULES = ['frame/utils', 'frame/state', 'frame/settings', 'map/sl-slurl', 'bridge/transport', 'bridge/bridge', 'frame/diaglog', 'frame/errors'];

test('errors are kept when they matter and echoed as system chat lines', () => {
  const { get } = loadPage({ only: MODULES });
  const E = get('QuorErrors');
  const T = get('QuorTransport');
  const chat = [];
  T.on('chat', (m) => chat.push(m));
  const notices = [];
  E.on((list) => notices.push(list.length));

  E.warn('music', 'stream refused');
  E.info('app', '   ');
  assert.deepEqual([E.list().length, chat.length], [0, 0], 'a warning without chat or debug is dropped');
  E.error('voice', 'no microphone');
  assert.equal(E.list().length, 1);
  assert.equal(chat.length, 1);
  assert.deepEqual(
    { text: chat[0].text, type: chat[0].type, source: chat[0].source, fromName: chat[0].fromName },
    { text: '[voice] no microphone', type: 'system', source: 'system', fromName: 'System' },
  );
  E.error('x', 'quiet', false);
  assert.equal(chat.length, 1);

  get('QuorSettings').set('debugLogDiagnostics', true);
  E.warn('music', 'kept now', true);
  assert.equal(E.list().length, 3);
  assert.equal(chat.at(-1).text, '[music] kept now');
  for (let i = 0; i < 200; i += 1) E.error('bulk', `e${i}`, false);
  assert.equal(E.list().length, 200);
  assert.equal(E.list()[0].text, 'e0');
  E.clear();
  assert.equal(E.list().length, 0);
  assert.equal(notices.at(-1), 0);
});

test('diagnostics reach the core log only while it is on', async () => {
  const on = new FakeShell({ bridge_log_path: () => ({ enabled: true, path: '/state/diag.log' }), bridge_log: () => ({ ok: true }) });
  const { get, win } = loadPage({ only: MODULES, shell: on });
  const D = get('QuorDiag');
  assert.equal(await D.init(), true);
  assert.equal(await D.init(), true);
  assert.equal(on.commands('bridge_log_path').length, 1, 'the core is asked once');
  D.log('', 'hello');
  win.dispatchEvent(new win.ErrorEvent('error', { message: 'boom', filename: 'app.js', lineno: 3, colno: 9 }));
  await settle();
  assert.deepEqual(on.commands('bridge_log').map((c) => c.args), [
    { source: 'page', message: 'frontend diaglog attached; core log at /state/diag.log' },
    { source: 'page', message: 'hello' },
    { source: 'page-error', message: 'boom @ app.js:3:9' },
  ]);

  const off = new FakeShell({ bridge_log_path: () => ({ enabled: false }) });
  const quiet = loadPage({ only: MODULES, shell: off });
  assert.equal(await quiet.get('QuorDiag').init(), false);
  quiet.get('QuorDiag').log('x', 'never');
  await settle();
  assert.deepEqual(off.names(), ['bridge_log_path']);
});
