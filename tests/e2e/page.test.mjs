// The page in a real browser through the browser host: it loads cleanly and starts up.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, pageUrl, screenshot } from './browser.mjs';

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
