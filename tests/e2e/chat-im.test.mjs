// Two residents on the test grid, each in a browser of its own against a browser host of its
// own: they chat nearby and exchange instant messages with typing shown, and each sees the
// other's lines in order. Skips with the reason printed while something it needs is missing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ROOT, findChromium, launchBrowser } from './browser.mjs';

const CLIENT = process.env.ZOPH_CLIENT || path.join(ROOT, 'build', 'zoph-client');
const GRID = process.env.ZOPH_TESTGRID || path.join(ROOT, 'build', 'testgrid', 'zoph-testgrid');
const START_WAIT_MS = 15000;
const STEP_WAIT_MS = 30000;
const ANN = { user: 'Test Resident', id: '7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f' };
const BOB = { user: 'Second Tester', id: '8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60' };

const executable = (file) => { try { fs.accessSync(file, fs.constants.X_OK); return true; } catch (_) { return false; } };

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
      if (err) { proc.kill('SIGTERM'); reject(err); } else resolve({ proc, match });
    };
    const timer = setTimeout(() => finish(new Error(`${path.basename(file)} printed no line matching ${re}`)), START_WAIT_MS);
    proc.stdout.on('data', (chunk) => {
      buffer += chunk.toString();
      let i;
      while ((i = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, i).trim();
        buffer = buffer.slice(i + 1);
        lines.push(line);
        const m = line.match(re);
        if (m) finish(null, m);
      }
    });
    proc.stderr.on('data', () => {});
    proc.on('error', (e) => finish(e));
    proc.on('exit', (code) => finish(new Error(`${path.basename(file)} exited with ${code}`)));
  });
}

// A browser host with data folders of its own, so the two residents share nothing.
async function startClient() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zoph-e2e-resident-'));
  const env = {};
  for (const k of ['XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME']) {
    env[k] = path.join(home, k.toLowerCase());
    fs.mkdirSync(env[k]);
  }
  const p = await startProgram(CLIENT, ['--serve', '--port', '0', '--allow-private-hosts'], /serving (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)/, env);
  return { ...p, home, url: p.match[1] };
}

let skipReason = '';
if (!executable(CLIENT)) skipReason = `${path.relative(ROOT, CLIENT)} is not built`;
else if (!executable(GRID)) skipReason = `${path.relative(ROOT, GRID)} is not built`;
else if (!findChromium()) skipReason = 'chromium is not installed';

const ctx = { grid: null, loginUrl: '', clients: [], browsers: [] };

before(async () => {
  if (skipReason) return;
  try {
    ctx.grid = await startProgram(GRID, [], /(https?:\/\/127\.0\.0\.1:\d+\/\S*login\S*)/i);
    ctx.loginUrl = ctx.grid.match[1];
  } catch (e) {
    skipReason = `the test grid's login service is not available: ${e.message}`;
    return;
  }
  try {
    for (let i = 0; i < 2; i += 1) {
      ctx.clients.push(await startClient());
      ctx.browsers.push(await launchBrowser());
    }
  } catch (e) {
    skipReason = `a browser host could not be started: ${e.message}`;
  }
});

after(async () => {
  for (const b of ctx.browsers) await b.close().catch(() => {});
  for (const c of ctx.clients) {
    c.proc.kill('SIGTERM');
    fs.rmSync(c.home, { recursive: true, force: true });
  }
  if (ctx.grid) ctx.grid.proc.kill('SIGTERM');
});

async function logIn(i, who) {
  const page = await ctx.browsers[i].context.newPage();
  page.setDefaultTimeout(STEP_WAIT_MS);
  await page.goto(ctx.clients[i].url);
  await page.waitForSelector('#screen-login.screen--active');
  await page.selectOption('#login-grid', 'custom');
  await page.fill('#login-url', ctx.loginUrl);
  await page.fill('#login-username', who.user);
  await page.fill('#login-password', 'test-password');
  await page.click('#login-submit');
  await page.waitForSelector('#screen-main:not([hidden])');
  await page.waitForFunction(() => QuorState.gridOnline());
  const asked = await page.waitForFunction(() => {
    const d = document.getElementById('confirm-dialog');
    return d && d.open && /What would you like to see/.test(document.getElementById('confirm-title').textContent);
  }, null, { timeout: 3000 }).then(() => true, () => false);
  if (asked) await page.click('#confirm-ok');
  return page;
}

// The texts of the nearby pane's lines, in order.
const nearbyTexts = (page) => page.$$eval('#gaming-chat-messages .gaming-chat-text', (els) => els.map((e) => e.textContent));
const threadTexts = (page) => page.$$eval('#im-messages .msg__body', (els) => els.map((e) => e.textContent));

async function sayNearby(page, text) {
  await page.fill('#gaming-chat-input', text);
  await page.press('#gaming-chat-input', 'Enter');
}

async function waitForTexts(page, read, expected) {
  const deadline = Date.now() + STEP_WAIT_MS;
  let got = [];
  while (Date.now() < deadline) {
    got = await read(page);
    if (expected.every((t) => got.includes(t))) break;
    await page.waitForTimeout(100);
  }
  const order = expected.map((t) => got.indexOf(t));
  assert.ok(order.every((n) => n >= 0), `expected ${JSON.stringify(expected)} among ${JSON.stringify(got)}`);
  assert.deepEqual([...order].sort((a, b) => a - b), order, `lines out of order: ${JSON.stringify(got)}`);
}

test('two residents chat nearby and by instant message, typing shown, lines in order', { timeout: 180000 }, async (t) => {
  if (skipReason) {
    process.stdout.write(`e2e chat and IM skipped: ${skipReason}\n`);
    t.skip(skipReason);
    return;
  }
  const ann = await logIn(0, ANN);
  const bob = await logIn(1, BOB);

  // Nearby chat: both stand in the same spot, so each hears the other and the echo of its own.
  await sayNearby(ann, 'Hello from Ann');
  await waitForTexts(bob, nearbyTexts, ['Hello from Ann']);
  await sayNearby(bob, 'Hi Ann, Bob here');
  for (const page of [ann, bob]) await waitForTexts(page, nearbyTexts, ['Hello from Ann', 'Hi Ann, Bob here']);
  // A shouted line from the other resident carries the volume tag; the name is drawn as text.
  await bob.selectOption('#gaming-chat-volume', 'shout');
  await sayNearby(bob, '<b>not bold</b>');
  await waitForTexts(ann, nearbyTexts, ['Hello from Ann', 'Hi Ann, Bob here', '<b>not bold</b>']);
  assert.equal(await ann.$$eval('#gaming-chat-messages b', (els) => els.length), 0);
  assert.ok(await ann.$('#gaming-chat-messages .gaming-chat-tag--shout'));

  // Instant messages: Ann opens a conversation with Bob and writes.
  await ann.evaluate((id) => { QuorGaming.activateWorkspace('im'); QuorIm.startImWith({ id, name: 'Second Tester' }); }, BOB.id);
  await ann.waitForSelector('#im-input:not([disabled])');
  await ann.fill('#im-input', 'Private hello');
  await ann.press('#im-input', 'Enter');
  // Bob gets the conversation in his list and opens it.
  await bob.evaluate(() => QuorGaming.activateWorkspace('im'));
  await bob.waitForSelector('#im-sessions .im-session__open');
  await bob.click('#im-sessions .im-session__open');
  await waitForTexts(bob, threadTexts, ['Private hello']);

  // Ann types without sending: Bob sees it; sending clears it.
  await ann.fill('#im-input', 'Still typ');
  await bob.waitForSelector('#im-typing:not([hidden])');
  assert.match(await bob.textContent('#im-typing-text'), /^Test( Resident)? is typing\.\.\.$/);
  await ann.press('#im-input', 'Enter');
  await waitForTexts(bob, threadTexts, ['Private hello', 'Still typ']);
  await bob.waitForSelector('#im-typing', { state: 'hidden' });

  await bob.fill('#im-input', 'Got it, Ann');
  await bob.press('#im-input', 'Enter');
  for (const page of [ann, bob]) await waitForTexts(page, threadTexts, ['Private hello', 'Still typ', 'Got it, Ann']);
  await ann.screenshot({ path: path.join(ROOT, 'artifacts', 'chat-im-ann.png') }).catch(() => {});
  await ann.close();
  await bob.close();
});
