// Logging in and out of the test grid through the browser host, as a person would click.
// Runs against the browser host that scripts/run-e2e starts (or build/zoph-client --serve
// --allow-private-hosts started here) and build/testgrid/zoph-testgrid.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, chooseGrid, expectShell, hitAsShown, logOut, screenshot, submitLogin, useTestGrid } from './browser.mjs';

const world = useTestGrid('login flows');
const STEP_WAIT_MS = 30000;

const nearbyTexts = (page) => page.$$eval('#gaming-chat-messages .gaming-chat-text', (els) => els.map((e) => e.textContent));
const threadTexts = (page) => page.$$eval('#im-messages .msg__body', (els) => els.map((e) => e.textContent));

async function waitForTexts(page, read, expected) {
  const deadline = Date.now() + STEP_WAIT_MS;
  let got = [];
  while (Date.now() < deadline) {
    got = await read(page);
    if (expected.every((x) => got.includes(x))) return;
    await page.waitForTimeout(100);
  }
  assert.fail(`expected ${JSON.stringify(expected)} among ${JSON.stringify(got)}`);
}

async function sayNearby(page, text) {
  await page.fill('#gaming-chat-input', text);
  await page.press('#gaming-chat-input', 'Enter');
}

// The conversations from the social card's tab, and the one with `name` opened from the list.
async function openConversation(page, name) {
  await page.click('[data-zoph-social-tab="im"]');
  const row = page.locator('#im-sessions .im-session__open', { hasText: name });
  await row.first().click();
}

// The shell is back after a page load without a login: the name on the account chip, online.
async function expectResumed(page, name) {
  await page.waitForSelector('#screen-main:not([hidden])');
  await page.waitForFunction(() => QuorState.gridOnline());
  const shown = (await page.locator('#gaming-account-name').textContent()).trim();
  assert.ok(name.startsWith(shown) && shown, `the account chip shows ${JSON.stringify(shown)}`);
  await page.locator('#toast-container', { hasText: `Welcome back, ${shown}` }).waitFor({ state: 'visible' });
  assert.equal(await page.isVisible('#screen-login'), false);
}

// Every toast's text in the order shown, from before the page's own scripts start.
function recordToasts() {
  const seen = [];
  window.__toastsSeen = seen;
  const watch = () => new MutationObserver((list) => {
    for (const m of list) for (const n of m.addedNodes) if (n.nodeType === 1) seen.push(n.textContent.trim());
  }).observe(document.getElementById('toast-container'), { childList: true });
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', watch, { once: true });
  else watch();
}

// The grid's "kick REASON" and "logout" controls end the agent's session from the simulator's
// side; the page goes offline. A grid that does not know the control says so on its error output,
// and the test fails with that.
async function endedByGrid(page, line) {
  const word = line.split(' ')[0];
  let onError;
  const refused = new Promise((resolve, reject) => {
    onError = (c) => { if (c.toString().includes(`unknown command: ${word}`)) reject(new Error(`the test grid has no "${word}" control command`)); };
    world.grid.proc.stderr.on('data', onError);
  });
  world.grid.control(line);
  try {
    await Promise.race([refused, page.waitForSelector('#app.app--offline', { timeout: 60000 })]);
  } finally {
    world.grid.proc.stderr.off('data', onError);
  }
}

// The logins the page asks the core for (by password or again with the kept login), as they go
// over the page's connection; from the next load of the page on.
function watchLogins(page) {
  const seen = [];
  page.on('websocket', (ws) => ws.on('framesent', (f) => {
    const text = String(f.payload);
    if (/"cmd":"bridge_(re)?login"/.test(text)) seen.push(text);
  }));
  return seen;
}

// A page of the shared host logged in as `name`, its logins counted from then on and its toasts
// recorded: {page, logins}.
async function logInWatched(name) {
  const page = await world.openLogin();
  const logins = watchLogins(page);
  await page.reload();
  await chooseGrid(page, world.loginUrl);
  await page.evaluate(recordToasts);
  await submitLogin(page, account(name));
  await expectShell(page);
  return { page, logins };
}

// The session-lost view as a session the grid ended shows it: its title, the grid's reason and
// Log in again where the pointer finds it; the page offline.
async function expectEnded(page, reason) {
  await page.waitForSelector('#app.app--offline');
  const view = page.locator('#session-lost-blocker');
  await view.waitFor({ state: 'visible' });
  assert.equal((await page.textContent('#session-lost-title')).trim(), 'Session ended');
  assert.equal((await page.textContent('#session-lost-reason')).trim(), reason);
  assert.ok(await hitAsShown(page.locator('#session-lost-relogin')), 'Log in again is hit-testable');
  assert.equal((await page.textContent('#session-lost-relogin')).trim(), 'Log in again');
}

describe('login and session against the test grid', () => {
  test('log in: the progress words, the shell drawn after "connected" with its greeting, log out to the login screen', async (t) => {
    if (world.skipped(t)) return;
    const page = await world.openLogin();
    // What the login button says, and every toast, from before the click on.
    await page.evaluate(() => {
      const btn = document.getElementById('login-submit');
      window.__buttonWords = [];
      new MutationObserver(() => window.__buttonWords.push(btn.textContent.trim()))
        .observe(btn, { childList: true, characterData: true, subtree: true });
    });
    await page.evaluate(recordToasts);
    await submitLogin(page, account('Test Resident'));
    await expectShell(page);
    assert.deepEqual(await page.evaluate(() => window.__buttonWords), ['Connecting...', 'Log In']);
    // What follows "connected": the greeting, and the shell drawn once it is shown (the chat
    // composer takes text, where the pointer finds it).
    assert.ok((await page.evaluate(() => window.__toastsSeen)).some((s) => /^Welcome, Test/.test(s)));
    const input = page.locator('#gaming-chat-input');
    assert.equal(await input.isEnabled(), true);
    assert.equal(await input.getAttribute('placeholder'), 'Type nearby chat…');
    assert.ok(await hitAsShown(input));
    await logOut(page);
    await page.close();
  });

  test('each prompt round is answered in the page', async (t) => {
    if (world.skipped(t)) return;
    const rounds = [
      { user: 'Terms Tester', title: 'Terms of Service', answer: async (p) => p.click('#challenge-accept') },
      { user: 'Critical Tester', title: 'Important message', answer: async (p) => p.click('#challenge-accept') },
      {
        user: 'Mfa Tester',
        title: 'Two-factor authentication',
        answer: async (p) => { await p.fill('#challenge-mfa-token', '123456'); await p.click('#challenge-accept'); },
      },
    ];
    for (const r of rounds) {
      const page = await world.openLogin();
      await submitLogin(page, account(r.user));
      await page.waitForSelector('#login-challenge[open]');
      assert.equal((await page.textContent('#challenge-title')).trim(), r.title);
      await r.answer(page);
      await expectShell(page);
      await logOut(page);
      await page.close();
    }
  });

  test('a wrong password shows the grid\'s message', async (t) => {
    if (world.skipped(t)) return;
    const page = await world.openLogin();
    await submitLogin(page, { ...account('Test Resident'), password: 'wrong-password' });
    await page.waitForSelector('#login-error:not([hidden])');
    assert.match(await page.textContent('#login-error'), /couldn't log you in/i);
    assert.equal(await page.isDisabled('#login-submit'), false);
    assert.equal((await page.textContent('#login-submit')).trim(), 'Log In');
    assert.equal(await page.isVisible('#screen-main'), false);
    await page.close();
  });

  test('a kick with "New login detected" stays ended: the reason, no login by itself, and Log in again by hand', { timeout: 150000 }, async (t) => {
    if (world.skipped(t)) return;
    const { page, logins } = await logInWatched('Second Tester');
    assert.equal(logins.length, 1);
    await endedByGrid(page, 'kick New login detected');
    await expectEnded(page, 'New login detected');
    // However long the resident looks, the page does not log in again by itself (which would
    // push the other login out in turn), and the view stays.
    await page.waitForTimeout(20000);
    assert.equal(logins.length, 1, 'no login by itself');
    assert.ok(!(await page.evaluate(() => window.__toastsSeen.slice())).some((s) => /reconnecting/i.test(s)));
    await expectEnded(page, 'New login detected');
    await screenshot(page, 'session-ended-by-the-grid.png');
    await checkA11y(page, { include: '#session-lost-blocker' });
    // Log in again, by hand.
    await page.click('#session-lost-relogin');
    await page.waitForFunction(() => !document.getElementById('app').classList.contains('app--offline'), null, { timeout: 60000 });
    await expectShell(page);
    assert.equal(logins.length, 2);
    assert.equal(await page.isVisible('#session-lost-blocker'), false);
    await logOut(page);
    await page.close();
  });

  test('a logout the grid starts stays ended: the reason, no Log in again, and Return to Login to the login screen', { timeout: 150000 }, async (t) => {
    if (world.skipped(t)) return;
    const { page, logins } = await logInWatched('Second Tester');
    await endedByGrid(page, 'logout');
    const view = page.locator('#session-lost-blocker');
    await view.waitFor({ state: 'visible' });
    assert.equal((await page.textContent('#session-lost-title')).trim(), 'Session ended');
    assert.equal((await page.textContent('#session-lost-reason')).trim(), 'The region logged you out.');
    // The login is forgotten: the way back is the login screen, the first control of the view.
    assert.equal(await page.isVisible('#session-lost-relogin'), false, 'no Log in again');
    const back = page.locator('#session-lost-login');
    assert.equal((await back.textContent()).trim(), 'Return to Login');
    assert.ok(await hitAsShown(back), 'Return to Login is hit-testable');
    assert.match(await back.getAttribute('class'), /\bbtn--primary\b/);
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'session-lost-login');
    await page.waitForTimeout(5000);
    assert.equal(logins.length, 1, 'no login by itself');
    assert.ok(!(await page.evaluate(() => window.__toastsSeen.slice())).some((s) => /reconnecting/i.test(s)));
    await screenshot(page, 'session-logged-out-by-the-grid.png');
    await checkA11y(page, { include: '#session-lost-blocker' });
    await page.keyboard.press('Enter');
    await page.waitForSelector('#screen-login.screen--active');
    assert.equal(await page.isVisible('#session-lost-blocker'), false);
    assert.equal(logins.length, 1);
    await page.close();
  });

  test('a page reloaded after a kick shows the ended session with its reason and lines, and logs in again from the keyboard', { timeout: 180000 }, async (t) => {
    if (world.skipped(t)) return;
    const page = await world.openLogin();
    await page.addInitScript(recordToasts);
    await submitLogin(page, account('Second Tester'));
    await expectShell(page);
    await sayNearby(page, 'Said before the kick');
    await waitForTexts(page, nearbyTexts, ['Said before the kick']);
    await endedByGrid(page, 'kick Kicked before a reload');
    await expectEnded(page, 'Kicked before a reload');
    page.on('dialog', (d) => { d.accept().catch(() => {}); });
    await page.reload();
    // Not the login screen: the shell with the session ended, the grid's reason, the name kept on
    // the chip, the lines kept; and no attempt of its own.
    await page.waitForSelector('#screen-main:not([hidden])');
    assert.equal(await page.isVisible('#screen-login'), false);
    await expectEnded(page, 'Kicked before a reload');
    assert.match(await page.locator('#gaming-account-name').textContent(), /^Second( Tester)?$/);
    await waitForTexts(page, nearbyTexts, ['Said before the kick']);
    await page.waitForTimeout(5000);
    assert.ok(!(await page.evaluate(() => window.__toastsSeen.slice())).some((s) => /reconnecting/i.test(s)));
    await screenshot(page, 'session-ended-reloaded.png').catch(() => {});
    await checkA11y(page);
    // The view has the focus on Log in again: Enter logs in again.
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'session-lost-relogin');
    await page.keyboard.press('Enter');
    await page.waitForFunction(() => !document.getElementById('app').classList.contains('app--offline'), null, { timeout: 60000 });
    await expectShell(page);
    await waitForTexts(page, nearbyTexts, ['Said before the kick']);
    await logOut(page);
    await page.close();
  });

  test('a reload and a second tab come back to the running session with its lines', { timeout: 180000 }, async (t) => {
    if (world.skipped(t)) return;
    const annAccount = account('Test Resident');
    const ann = await world.openResident(annAccount);
    const bob = (await world.openResident(account('Second Tester'))).page;
    const page = ann.page;

    // A line nearby (heard back), and a conversation both ways.
    await sayNearby(page, 'Before the reload');
    await waitForTexts(page, nearbyTexts, ['Before the reload']);
    const friendsTab = page.locator('[data-zoph-social-tab="friends"][aria-selected="false"]');
    if (await friendsTab.count()) await friendsTab.click();
    const friend = page.locator('#gaming-friends .gaming-friend', { hasText: 'Second Tester' });
    await friend.focus();
    await page.keyboard.press('Enter');
    await page.waitForSelector('#im-input:not([disabled])');
    await page.fill('#im-input', 'Private before the reload');
    await page.press('#im-input', 'Enter');
    await openConversation(bob, 'Test');
    await waitForTexts(bob, threadTexts, ['Private before the reload']);
    await bob.fill('#im-input', 'Answer before the reload');
    await bob.press('#im-input', 'Enter');
    await waitForTexts(page, threadTexts, ['Private before the reload', 'Answer before the reload']);

    // The reload: the page asks before it leaves a connected session; the resident agrees.
    page.on('dialog', (d) => { d.accept().catch(() => {}); });
    await page.reload();
    await expectResumed(page, 'Test Resident');
    await waitForTexts(page, nearbyTexts, ['Before the reload']);
    await openConversation(page, 'Second');
    await waitForTexts(page, threadTexts, ['Private before the reload', 'Answer before the reload']);
    // Bob still sees Ann online: the session never ended.
    const bobFriends = bob.locator('[data-zoph-social-tab="friends"][aria-selected="false"]');
    if (await bobFriends.count()) await bobFriends.click();
    await bob.locator(`#gaming-friends .gaming-friend--online[data-agent-id="${annAccount.id}"]`).waitFor({ state: 'visible' });
    await screenshot(page, 'session-resumed.png').catch(() => {});

    // A second tab with the printed address joins the same session, and both hear it speak.
    const tab = await ann.browser.context.newPage();
    tab.setDefaultTimeout(STEP_WAIT_MS);
    await tab.goto(ann.host.url);
    await expectResumed(tab, 'Test Resident');
    await waitForTexts(tab, nearbyTexts, ['Before the reload']);
    await sayNearby(tab, 'From the second tab');
    for (const p of [tab, page, bob]) await waitForTexts(p, nearbyTexts, ['From the second tab']);
    await tab.close();
    await page.close();
    await bob.close();
  });
});
