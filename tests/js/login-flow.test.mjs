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
  await clock.advance(3100);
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
  assert.equal($('gaming-panel').hasAttribute('inert'), true);
  assert.equal($('gaming-chat-input').disabled, true);
  assert.equal(doc.activeElement, $('session-lost-login'));
  $('session-lost-login').click();
  await clock.advance(200);
  assert.equal($('gaming-panel').hasAttribute('inert'), false);
  await flush();
});
