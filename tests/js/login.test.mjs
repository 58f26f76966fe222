import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeShell, makeClock, flush, plain } from './session-harness.mjs';

// The login view over the real page, with QuorApp.login replaced by the test's function.
function setup({ login, stored = {} } = {}) {
  const clock = makeClock();
  const page = makePage({ scripts: ['frame/utils', 'frame/state', 'map/sl-slurl', 'bridge/transport', 'bridge/bridge', 'bridge/sl-bridge', 'session/login'], clock });
  const utils = page.get('QuorUtils');
  for (const [k, v] of Object.entries(stored)) utils.storageSet(k, v);
  const calls = [];
  page.window.QuorApp = { login: async (creds) => { calls.push(creds); return login ? login(creds) : {}; } };
  const view = page.get('QuorLogin');
  view.init();
  const $ = (id) => page.document.getElementById(id);
  // Submits the form; empty fields are filled in first unless `asTyped`.
  const submit = async ({ asTyped = false } = {}) => {
    if (!asTyped && !$('login-username').value) $('login-username').value = 'ada';
    if (!asTyped && !$('login-password').value) $('login-password').value = 'hunter2';
    $('login-form').dispatchEvent(new page.window.Event('submit', { cancelable: true }));
    await flush();
  };
  return { page, view, utils, calls, $, submit, state: page.get('QuorState') };
}

describe('login screen', () => {
  test('restores the saved username and grid, never a password', () => {
    const cases = [
      [{ username: 'ada', grid: 'aditi', remember: true }, 'aditi'],
      [{ username: 'ada', grid: 'someplace', remember: true }, 'agni'],
    ];
    for (const [saved, grid] of cases) {
      const { $ } = setup({ stored: { 'corvale-credentials': saved } });
      assert.equal($('login-username').value, 'ada');
      assert.equal($('login-grid').value, grid);
      assert.equal($('login-password').value, '');
      assert.equal($('login-forget').hidden, false);
    }
  });

  test('a name is remembered only once its login succeeds, as the remember box says', async () => {
    let tries = 0;
    const { $, utils, submit, state } = setup({
      stored: { 'corvale-credentials': { username: 'old', grid: 'agni', remember: true } },
      login: () => { tries += 1; if (tries === 1) throw new Error('Sorry! We couldn\'t log you in.'); return {}; },
    });
    $('login-username').value = 'ada';
    $('login-password').value = 'hunter2';
    $('login-remember').checked = true;
    await submit();
    assert.equal(utils.storageGet('corvale-credentials', null).username, 'old', 'a failed login remembers nothing new');
    assert.equal($('login-error').hidden, false);
    assert.equal($('login-error').textContent, 'Sorry! We couldn\'t log you in.');
    assert.equal(state.get().connecting, false);
    assert.equal($('login-submit').disabled, false);
    assert.equal($('login-submit').textContent, 'Log In');

    await submit();
    const saved = utils.storageGet('corvale-credentials', null);
    assert.deepEqual({ ...saved }, { username: 'ada', grid: 'agni', remember: true });
    assert.ok(!JSON.stringify(utils.storageKeys().map((k) => utils.storageGet(k))).includes('hunter2'), 'the password is never stored');
    $('login-remember').checked = false;
    await submit();
    assert.equal(utils.storageGet('corvale-credentials', null), null);
  });

  test('with "Remember me" off the saved login is gone before the attempt, even one that fails', async () => {
    let seenDuringAttempt;
    const { $, utils, submit } = setup({
      stored: { 'corvale-credentials': { username: 'old', grid: 'other', loginUrl: 'http://127.0.0.1:9000/login', remember: true } },
      login: () => { seenDuringAttempt = utils.storageGet('corvale-credentials', null); throw new Error('Sorry! We couldn\'t log you in.'); },
    });
    $('login-remember').checked = false;
    await submit();
    assert.equal(seenDuringAttempt, null, 'removed before the login is tried');
    assert.equal(utils.storageGet('corvale-credentials', null), null);
    assert.equal($('login-error').textContent, 'Sorry! We couldn\'t log you in.');
  });

  test('an empty username or password is refused on the page and nothing is sent', async () => {
    for (const [user, pass, message, field] of [['', 'pw', 'Enter your username.', 'login-username'], ['  ', 'pw', 'Enter your username.', 'login-username'], ['ada', '', 'Enter your password.', 'login-password']]) {
      const { $, calls, submit, page } = setup();
      $('login-username').value = user;
      $('login-password').value = pass;
      await submit({ asTyped: true });
      assert.equal(calls.length, 0, message);
      assert.equal($('login-error').textContent, message);
      assert.equal(page.document.activeElement, $(field));
    }
  });

  test('the start text comes from the shell, else the last location', async () => {
    const { page, calls, submit } = setup();
    await submit();
    page.window.ZophClientLoginStart = () => 'uri:Foo&11&20&30';
    await submit();
    assert.deepEqual(calls.map((c) => c.start), ['last', 'uri:Foo&11&20&30']);
  });

  test('another grid is reached through its login URL', async () => {
    const { $, calls, submit, utils, page } = setup();
    $('login-grid').value = 'custom';
    $('login-grid').dispatchEvent(new page.window.Event('change'));
    assert.equal($('login-url-fields').hidden, false);
    for (const bad of ['', 'not a url', 'ftp://127.0.0.1/']) {
      $('login-url').value = bad;
      await submit();
      assert.match($('login-error').textContent, /login URL/, bad);
    }
    assert.equal(calls.length, 0);
    $('login-url').value = 'http://127.0.0.1:9000/login';
    await submit();
    assert.equal(calls[0].loginUrl, 'http://127.0.0.1:9000/login');
    assert.equal(calls[0].grid, '127.0.0.1:9000');
    assert.equal(utils.storageGet('corvale-credentials', null).grid, 'custom');
  });

  test('a success shows the main screen', async () => {
    const { $, submit } = setup();
    await submit();
    assert.equal($('screen-main').hidden, false);
    assert.ok($('screen-main').classList.contains('screen--active'));
    assert.ok(!$('screen-login').classList.contains('screen--active'));
  });

  test('each challenge shows its own title and buttons and answers the dialog', async () => {
    const cases = [
      { type: 'tos', title: 'Terms of Service', accept: 'I Agree', decline: 'Decline', answer: { action: 'accept' } },
      { type: 'critical', title: 'Important message', accept: 'I have read this', decline: 'Cancel', answer: { action: 'accept' } },
      { type: 'mfa', title: 'Two-factor authentication', accept: 'Verify', decline: 'Cancel', code: ' 123456 ', answer: { action: 'submit', token: '123456', rememberMfa: true } },
      { type: 'odd', title: 'Action required', accept: 'Continue', decline: 'Cancel', answer: { action: 'accept' } },
    ];
    for (const c of cases) {
      const { view, $ } = setup();
      const answer = view.askChallenge({ type: c.type, message: '' });
      assert.equal($('challenge-title').textContent, c.title);
      assert.equal($('challenge-accept').textContent, c.accept);
      assert.equal($('challenge-decline').textContent, c.decline);
      assert.equal($('challenge-mfa-fields').hidden, c.type !== 'mfa');
      assert.equal($('challenge-body').textContent, 'Please confirm to continue.');
      if (c.code) {
        $('challenge-accept').click();
        assert.ok($('login-challenge').open, 'an empty code keeps the dialog open');
        $('challenge-mfa-token').value = c.code;
      }
      $('challenge-accept').click();
      assert.deepEqual({ ...(await answer) }, c.answer, c.type);
      assert.equal($('login-challenge').open, false);
    }
  });

  test('grid text in a challenge stays text, links survive', async () => {
    const { view, $ } = setup();
    const answer = view.askChallenge({ type: 'critical', message: 'Read https://example.com/notice\n<img src=x onerror=alert(1)><script>x()</script>' });
    const body = $('challenge-body');
    assert.equal(body.querySelector('img, script'), null);
    assert.match(body.textContent, /<img src=x onerror=alert\(1\)>/);
    $('challenge-decline').click();
    assert.deepEqual({ ...(await answer) }, { action: 'decline' });
  });

  test('cancelling the multi-factor prompt ends the login with "Login cancelled."', async () => {
    const shellCalls = [];
    const { page, $, submit } = setup();
    page.window.__ZOPH__ = {
      invoke(cmd) {
        shellCalls.push(cmd);
        if (cmd === 'bridge_health') return Promise.resolve({ ok: true });
        if (cmd === 'bridge_login') return Promise.resolve({ classified: { ok: false, type: 'mfa', message: 'Enter your code' } });
        return Promise.reject('no');
      },
      listen: () => Promise.resolve(() => {}),
    };
    const adapter = page.get('QuorSLBridge');
    page.window.QuorApp = { login: (creds) => adapter.login(creds) };
    const done = submit();
    await flush();
    assert.equal($('challenge-body').textContent, 'Enter your code');
    $('challenge-decline').click();
    await done;
    await flush();
    assert.equal($('login-error').textContent, 'Login cancelled.');
    assert.deepEqual(shellCalls, ['bridge_health', 'bridge_login']);
  });

  test('forgetting clears saved logins and device records; the button follows what is left', async () => {
    const { page, view, utils, $ } = setup({ stored: { 'corvale-credentials': { username: 'ada', grid: 'aditi', remember: true }, 'corvale-mfa-agni-ada': 'rec', 'Corvale-MFA-aditi-bo': 'rec2', other: 1 } });
    utils.storageRemove('corvale-credentials');
    view.updateForgetButton();
    assert.equal($('login-forget').hidden, false, 'a device record alone keeps the button');
    page.window.HTMLDialogElement.prototype.showModal = function showModal() { this.setAttribute('open', ''); };
    const forgetting = view.forget();
    await flush();
    page.document.getElementById('confirm-ok').click();
    await forgetting;
    assert.deepEqual(plain(utils.storageKeys()), ['other']);
    assert.equal($('login-forget').hidden, true);
    assert.equal($('login-grid').value, 'agni');
  });
});

test('a page opened without its address key says so at once and on Log In', async () => {
  const page = makePage({
    scripts: ['frame/utils', 'frame/state', 'map/sl-slurl', 'bridge/transport', 'bridge/bridge', 'bridge/sl-bridge', 'session/login'],
    shell: makeShell({}),
    before: (win) => { win.__ZOPH__ = { ...win.__ZOPH__, keyMissing: true }; },
  });
  page.get('QuorLogin').init();
  const error = page.document.getElementById('login-error');
  assert.equal(error.hidden, false);
  assert.match(error.textContent, /^This address lacks its key: open the address Zoph Client printed/);
  const bridge = page.get('QuorSLBridge');
  await assert.rejects(bridge.login({ username: 'ada', password: 'pw' }), (e) => /lacks its key/.test(e.message));
});
