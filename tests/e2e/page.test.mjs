// The page in a real browser through the browser host: it loads cleanly and starts up.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { checkA11y, hitAsShown, launchBrowser, pageUrl, screenshot } from './browser.mjs';

let browser = null;

before(async () => {
  assert.ok(pageUrl(), 'ZOPH_PAGE_URL is not set: run these tests through scripts/run-e2e (make test-e2e)');
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
});

test('the page loads without console errors and shows the login screen', async () => {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('console', (msg) => { if (msg.type() === 'error') problems.push(`console: ${msg.text()}`); });
  page.on('pageerror', (err) => problems.push(`page: ${err.message}`));
  page.on('requestfailed', (req) => problems.push(`request: ${req.url()} ${req.failure()?.errorText || ''}`));
  page.on('response', (res) => { if (res.status() >= 400) problems.push(`response: ${res.status()} ${res.url()}`); });

  await page.goto(pageUrl(), { waitUntil: 'load' });
  await page.waitForFunction(() => document.getElementById('login-version')?.textContent !== undefined);
  // Start-up has run its storage step once the settings file answers through the shell.
  const answer = await page.evaluate(() => QuorBridge.invoke('settings_load').then((a) => ({ ok: a.ok, path: a.path })));
  assert.equal(answer.ok, true);
  assert.match(answer.path, /settings\.json$/);
  assert.equal(await page.isVisible('#screen-login'), true);
  assert.equal(await page.isVisible('#login-error'), false, await page.textContent('#login-error'));
  assert.equal(await page.getAttribute('html', 'data-theme'), 'dark');
  // The version line is the core's display text of its version record.
  await page.waitForFunction(() => document.getElementById('login-version').textContent !== '');
  assert.equal(await page.textContent('#login-version'), '0.12.0 (0) Client Release');
  assert.equal(await page.isVisible('#login-version'), true);

  await screenshot(page, 'login-screen.png', { fullPage: true });
  assert.deepEqual(problems, []);
  await page.close();
});

test('settings written by the page come back after a reload', async () => {
  const page = await browser.context.newPage();
  await page.goto(pageUrl(), { waitUntil: 'load' });
  // Wait until start-up has loaded the store, then change a setting and flush it at once.
  await page.waitForFunction(() => QuorUtils.storageGet('corvale-settings', null) !== null);
  await page.evaluate(() => {
    QuorSettings.set('theme', 'light');
    QuorSettings.set('radarRange', 250);
    return QuorUtils.storageFlush();
  });
  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
  assert.equal(await page.evaluate(() => QuorSettings.get('radarRange')), 248);
  assert.equal(await page.evaluate(() => QuorState.get().radarRange), 248);
  await page.evaluate(() => { QuorSettings.set('theme', 'dark'); return QuorUtils.storageFlush(); });
  await page.close();
});

test('the address token opens the channel and leaves no trace in the address or in cookies', async () => {
  const page = await browser.context.newPage();
  await page.goto(pageUrl(), { waitUntil: 'load' });
  await page.waitForFunction(() => document.getElementById('login-version')?.textContent !== undefined);
  assert.doesNotMatch(page.url(), /token=/);
  assert.equal(await page.evaluate(() => document.cookie), '');
  assert.deepEqual(await browser.context.cookies(), []);
  // The channel answers, and still does after a reload of the cleaned address.
  assert.equal(await page.evaluate(() => QuorBridge.invoke('settings_load').then((a) => a.ok)), true);
  await page.reload({ waitUntil: 'load' });
  assert.doesNotMatch(page.url(), /token=/);
  assert.equal(await page.evaluate(() => QuorBridge.invoke('settings_load').then((a) => a.ok)), true);
  assert.equal(await page.isVisible('#screen-login'), true);
  // A message far above the largest real command is refused on the page, with a clear text.
  const big = await page.evaluate(() => window.__ZOPH__.invoke('bridge_log', { message: 'x'.repeat(5 * 1024 * 1024) })
    .then(() => 'sent', (e) => String(e)));
  assert.match(big, /too large to send/);

  // A page opened at the bare address gets no channel; its calls fail with a clear text.
  const bare = await browser.context.newPage();
  const url = new URL(pageUrl());
  url.searchParams.delete('token');
  await bare.goto(url.href, { waitUntil: 'load' });
  const failure = await bare.evaluate(() => window.__ZOPH__.invoke('settings_load').then(() => 'answered', (e) => String(e)));
  assert.match(failure, /opened without its address/);
  await bare.close();
  await page.close();
});

test('the login card stands in the middle of the window at every width, the form answering where it shows', async () => {
  const page = await browser.context.newPage();
  await page.goto(pageUrl(), { waitUntil: 'load' });
  const card = page.locator('.zoph-login-card');
  await card.waitFor({ state: 'visible' });
  const found = [];
  for (const width of [1100, 1280, 1480, 800]) {
    await page.setViewportSize({ width, height: 800 });
    const { left, right, screen } = await card.evaluate((e) => {
      const r = e.getBoundingClientRect();
      return { left: r.left, right: r.right, screen: document.documentElement.clientWidth };
    });
    if (Math.abs(left - (screen - right)) > 1) found.push(`${width} px: the card spans ${Math.round(left)}-${Math.round(right)} of ${screen}`);
    for (const id of ['#login-username', '#login-password', '#login-grid']) {
      if (!(await hitAsShown(page.locator(id)))) found.push(`${width} px: ${id} does not answer at its centre`);
    }
    await screenshot(page, `login-card-${width}.png`);
  }
  assert.deepEqual(found, []);
  // With the keyboard alone: the user name takes the focus first, Tab leads to the password.
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.focus('#login-username');
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'login-password');
  await checkA11y(page, { include: '#screen-login' });
  await page.close();
});
