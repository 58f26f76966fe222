// Logging in and out of the test grid through the browser host, as a person would click.
// Runs against the browser host that scripts/run-e2e starts (or build/zoph-client --serve
// --allow-private-hosts started here) and build/testgrid/zoph-testgrid; skips with the reason
// printed while either is missing or the grid's login service is not up.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { ROOT, findChromium, launchBrowser, pageUrl } from './browser.mjs';

const CLIENT = process.env.ZOPH_CLIENT || path.join(ROOT, 'build', 'zoph-client');
const GRID = process.env.ZOPH_TESTGRID || path.join(ROOT, 'build', 'testgrid', 'zoph-testgrid');
// Extra arguments of the test grid, split at spaces (its defaults serve tests/grid/accounts.json).
const GRID_ARGS = (process.env.ZOPH_TESTGRID_ARGS || '').split(' ').filter(Boolean);
const START_WAIT_MS = 15000;
const STEP_WAIT_MS = 30000;

const executable = (file) => { try { fs.accessSync(file, fs.constants.X_OK); return true; } catch (_) { return false; } };

// Starts a program and waits for the first stdout line matching re; answers {proc, match, lines}.
function startProgram(file, args, re, env = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(file, args, { cwd: ROOT, env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    const lines = [];
    let buffer = '';
    let done = false;
    const finish = (err, match) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (err) { proc.kill('SIGTERM'); reject(err); } else resolve({ proc, match, lines });
    };
    const timer = setTimeout(() => finish(new Error(`${path.basename(file)} printed no line matching ${re} (output: ${lines.slice(-5).join(' | ')})`)), START_WAIT_MS);
    const onData = (chunk) => {
      buffer += chunk.toString();
      let i;
      while ((i = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, i).trim();
        buffer = buffer.slice(i + 1);
        lines.push(line);
        const m = line.match(re);
        if (m) finish(null, m);
      }
    };
    proc.stdout.on('data', onData);
    proc.stderr.on('data', (c) => lines.push(...c.toString().split('\n').filter(Boolean)));
    proc.on('error', (e) => finish(e));
    proc.on('exit', (code) => finish(new Error(`${path.basename(file)} exited with ${code} (output: ${lines.slice(-5).join(' | ')})`)));
  });
}

let skipReason = '';
if (!executable(CLIENT)) skipReason = `${path.relative(ROOT, CLIENT)} is not built`;
else if (!executable(GRID)) skipReason = `${path.relative(ROOT, GRID)} is not built`;
else if (!findChromium()) skipReason = 'chromium is not installed';

const ctx = { grid: null, client: null, browser: null, loginUrl: '', pageUrl: '' };

before(async () => {
  if (skipReason) return;
  try {
    ctx.grid = await startProgram(GRID, GRID_ARGS, /(https?:\/\/127\.0\.0\.1:\d+\/\S*login\S*)/i);
    ctx.loginUrl = ctx.grid.match[1];
  } catch (e) {
    skipReason = `the test grid's login service is not available: ${e.message}`;
    return;
  }
  try {
    ctx.pageUrl = pageUrl();
    if (!ctx.pageUrl) {
      ctx.client = await startProgram(CLIENT, ['--serve', '--port', '0', '--allow-private-hosts'], /serving (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)/);
      ctx.pageUrl = ctx.client.match[1];
    }
    ctx.browser = await launchBrowser();
  } catch (e) {
    skipReason = `the browser host could not be started: ${e.message}`;
  }
});

after(async () => {
  if (ctx.browser) await ctx.browser.close().catch(() => {});
  for (const p of [ctx.client, ctx.grid]) if (p) p.proc.kill('SIGTERM');
});

// A fresh page on the login screen, directed at the test grid.
async function openLogin() {
  const page = await ctx.browser.context.newPage();
  page.setDefaultTimeout(STEP_WAIT_MS);
  await page.goto(ctx.pageUrl);
  await page.waitForSelector('#screen-login.screen--active');
  await page.selectOption('#login-grid', 'custom');
  await page.fill('#login-url', ctx.loginUrl);
  return page;
}

async function fillCredentials(page, username, password) {
  await page.fill('#login-username', username);
  await page.fill('#login-password', password);
  await page.click('#login-submit');
}

async function expectShell(page) {
  await page.waitForSelector('#screen-main:not([hidden])');
  await page.waitForFunction(() => {
    const u = document.getElementById('gaming-account-username');
    return u && u.textContent.trim() && u.textContent.trim() !== 'Offline';
  });
  // The first connection of a profile asks once which ratings to show.
  const asked = await page.waitForFunction(() => {
    const d = document.getElementById('confirm-dialog');
    return d && d.open && /What would you like to see/.test(document.getElementById('confirm-title').textContent);
  }, null, { timeout: 3000 }).then(() => true, () => false);
  if (asked) await page.click('#confirm-ok');
}

async function logOutFromAccountMenu(page) {
  await page.click('#gaming-account');
  await page.click('[data-account-action="logout"]');
  await page.click('#confirm-ok');
  await page.waitForSelector('#screen-login.screen--active');
  assert.equal(await page.inputValue('#login-password'), '');
}

let reasonPrinted = false;
const skipped = () => {
  if (!skipReason) return false;
  if (!reasonPrinted) process.stdout.write(`e2e login flows skipped: ${skipReason}\n`);
  reasonPrinted = true;
  return true;
};

describe('login and session against the test grid', () => {
  test('log in, see the shell after "connected", log out to the login screen', async (t) => {
    if (skipped()) { t.skip(skipReason); return; }
    const page = await openLogin();
    await fillCredentials(page, 'Test Resident', 'test-password');
    await expectShell(page);
    await logOutFromAccountMenu(page);
    await page.close();
  });

  test('each prompt round is answered in the page', async (t) => {
    if (skipped()) { t.skip(skipReason); return; }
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
      const page = await openLogin();
      await fillCredentials(page, r.user, 'test-password');
      await page.waitForSelector('#login-challenge[open]');
      assert.equal((await page.textContent('#challenge-title')).trim(), r.title);
      await r.answer(page);
      await expectShell(page);
      await logOutFromAccountMenu(page);
      await page.close();
    }
  });

  test('a wrong password shows the grid\'s message', async (t) => {
    if (skipped()) { t.skip(skipReason); return; }
    const page = await openLogin();
    await fillCredentials(page, 'Test Resident', 'wrong-password');
    await page.waitForSelector('#login-error:not([hidden])');
    assert.match(await page.textContent('#login-error'), /couldn't log you in/i);
    assert.equal(await page.isDisabled('#login-submit'), false);
    await page.close();
  });

  test('a kicked session brings the session-lost marks, and the reconnect the shell', async (t) => {
    if (skipped()) { t.skip(skipReason); return; }
    const page = await openLogin();
    await fillCredentials(page, 'Second Tester', 'test-password');
    await expectShell(page);
    // The grid's "kick" control ends the agent's session from the simulator's side; a grid
    // without it answers "unknown command" on its error output.
    const refused = new Promise((resolve) => {
      ctx.grid.proc.stderr.on('data', (c) => { if (/unknown command: kick/.test(c.toString())) resolve(true); });
    });
    ctx.grid.proc.stdin.write('kick\n');
    const lost = page.waitForSelector('#app.app--offline', { timeout: 60000 }).then(() => false);
    if (await Promise.race([refused, lost])) {
      const reason = 'the test grid has no "kick" control command';
      process.stdout.write(`e2e session-lost flow skipped: ${reason}\n`);
      t.skip(reason);
      await page.close();
      return;
    }
    // With automatic reconnection on, the page keeps the session marked lost and logs in again.
    await page.waitForFunction(() => !document.getElementById('app').classList.contains('app--offline'), null, { timeout: 90000 });
    await expectShell(page);
    await logOutFromAccountMenu(page);
    await page.close();
  });
});
