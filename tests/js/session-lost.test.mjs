import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeClock, flush } from './session-harness.mjs';

function setup() {
  const clock = makeClock();
  const page = makePage({ scripts: ['frame/utils', 'frame/state', 'session/session-lost'], clock });
  const logouts = [];
  page.window.QuorApp = { logout: async (opts) => { logouts.push(opts); } };
  const view = page.get('QuorSessionLost');
  const state = page.get('QuorState');
  view.init();
  const $ = (id) => page.document.getElementById(id);
  const classes = () => ['app--offline', 'app--session-lost-modal', 'app--logout-pulse'].filter((c) => $('app').classList.contains(c));
  return { page, view, state, $, classes, logouts, clock };
}

describe('session-lost view', () => {
  test('a blank reason shows the default text and marks the page offline', () => {
    const { view, state, $, classes } = setup();
    view.show('   ');
    assert.equal($('session-lost-reason').textContent, 'Disconnected from the simulator.');
    assert.equal($('session-lost-blocker').hidden, false);
    assert.equal($('session-lost-blocker').getAttribute('aria-hidden'), 'false');
    assert.equal(state.get().sessionLost, true);
    assert.equal(state.get().sessionLostDismissed, false);
    assert.deepEqual(classes(), ['app--offline', 'app--session-lost-modal']);
    assert.match($('toast-container').textContent, /Session ended/);
  });

  test('the reason is shown as text, not markup', () => {
    const { view, $ } = setup();
    view.show('<img src=x onerror=alert(1)> kicked');
    assert.equal($('session-lost-reason').querySelector('img'), null);
    assert.equal($('session-lost-reason').textContent, '<img src=x onerror=alert(1)> kicked');
  });

  test('every way of browsing offline keeps the loss and starts the pulse', () => {
    const ways = [
      ['Escape', (p) => p.document.body.dispatchEvent(new p.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }))],
      ['close button', (p, $) => $('session-lost-dismiss').click()],
      ['backdrop', (p, $) => $('session-lost-blocker').dispatchEvent(new p.window.MouseEvent('click', { bubbles: true }))],
      ['Browse offline', (p) => p.document.querySelector('button[data-session-lost-dismiss]').click()],
    ];
    for (const [name, act] of ways) {
      const { page, view, state, $, classes } = setup();
      view.show('Region went down');
      act(page, $);
      assert.equal($('session-lost-blocker').hidden, true, name);
      assert.equal(state.get().sessionLost, true, name);
      assert.equal(state.get().sessionLostDismissed, true, name);
      assert.deepEqual(classes(), ['app--offline', 'app--logout-pulse'], name);
    }
  });

  test('a click inside the box and Escape while closed do nothing', () => {
    const { page, view, $ } = setup();
    const esc = new page.window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    page.document.dispatchEvent(esc);
    assert.equal(esc.defaultPrevented, false);
    view.show('x');
    $('session-lost-reason').click();
    assert.equal($('session-lost-blocker').hidden, false);
  });

  test('dismiss does nothing once the state is no longer lost', () => {
    const { view, state, $ } = setup();
    view.show('x');
    state.get().sessionLost = false;
    view.dismiss();
    assert.equal($('session-lost-blocker').hidden, false);
    assert.equal(state.get().sessionLostDismissed, false);
  });

  test('Return to Login logs out without asking', async () => {
    const { view, $, logouts } = setup();
    view.show('x');
    $('session-lost-login').click();
    await flush();
    assert.deepEqual(logouts.map((o) => ({ ...o })), [{ skipConfirm: true }]);
  });

  test('a session the grid ended: its own title, and Log in again by hand (a failure said in words)', async () => {
    const { page, view, state, $ } = setup();
    const tries = [];
    page.window.QuorTransport = { reconnect: () => { tries.push(1); return tries.length === 1 ? Promise.reject(new Error('The grid refused the login.')) : Promise.resolve(); } };
    view.show('x');
    assert.equal($('session-lost-title').textContent, 'Connection lost');
    assert.equal($('session-lost-relogin').hidden, true, 'a plain loss offers no second way');
    view.show('New login detected', { ended: true, canLogInAgain: true });
    assert.equal($('session-lost-title').textContent, 'Session ended');
    assert.equal($('session-lost-reason').textContent, 'New login detected');
    assert.equal($('session-lost-relogin').hidden, false);
    assert.equal(page.document.activeElement, $('session-lost-relogin'));
    $('session-lost-relogin').click();
    assert.equal($('session-lost-relogin').disabled, true);
    await flush();
    assert.equal($('session-lost-status').textContent, 'Could not log in again: The grid refused the login.');
    assert.equal($('session-lost-relogin').disabled, false);
    $('session-lost-relogin').click();
    await flush();
    assert.equal(tries.length, 2);
    assert.equal($('session-lost-status').textContent, '');
    // The new session closes the view.
    state.patch({ connected: true, sessionLost: false });
    assert.equal($('session-lost-blocker').hidden, true);
  });

  test('an open teleport prompt is closed when the session is lost', () => {
    const { view, $ } = setup();
    $('teleport-prompt').setAttribute('open', '');
    view.show('x');
    assert.equal($('teleport-prompt').hasAttribute('open'), false);
  });

  test('a reconnection closes the dialog and removes the offline marks', () => {
    const { view, state, $, classes } = setup();
    view.show('x');
    view.dismiss();
    state.patch({ connected: true, sessionLost: false });
    assert.equal($('session-lost-blocker').hidden, true);
    assert.deepEqual(classes(), []);
    view.show('again');
    state.reset();
    assert.deepEqual(classes(), []);
    assert.equal($('session-lost-blocker').hidden, true);
  });
});
