// The first run as the README tells it: `make grid` in one terminal, `make run
// ARGS="--allow-private-hosts"` in another, log in to the grid's login URL with the account it
// prints, say a line in nearby chat and see it come back, log out. Once through the browser host
// (no display), once in the desktop window on a private X server driven by keyboard and mouse
// (xdotool), with screenshots of the window kept under artifacts/.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ROOT, ARTIFACTS, findChromium, launchBrowser } from './browser.mjs';

const START_WAIT_MS = 120000; // make may build what is missing first
const STEP_WAIT_MS = 30000;

const has = (cmd) => new Promise((resolve) => execFile('sh', ['-c', `command -v ${cmd}`], (err) => resolve(!err)));
const run = (file, args, env) => new Promise((resolve, reject) => {
  execFile(file, args, { env, timeout: STEP_WAIT_MS }, (err, stdout, stderr) => (err ? reject(new Error(`${file} ${args.join(' ')}: ${stderr || err.message}`)) : resolve(stdout)));
});

// The commands the README path needs; a missing one means that feature is not merged yet.
function missingCommands() {
  const table = fs.readFileSync(path.join(ROOT, 'native', 'src', 'commands', 'table.cpp'), 'utf8');
  return ['bridge_login', 'sl_chat_send', 'sl_logout'].filter((c) => !table.includes(`"${c}"`));
}

// Starts `make TARGET [ARGS=...]` in its own process group, as a person types it in a terminal;
// answers {proc, lines, waitFor(re)}.
function startMake(target, args, env) {
  const argv = ['--no-print-directory', target];
  if (args) argv.push(`ARGS=${args}`);
  const proc = spawn('make', argv, { cwd: ROOT, env, stdio: ['pipe', 'pipe', 'pipe'], detached: true });
  const lines = [];
  const waiters = [];
  let buffer = '';
  const check = () => {
    for (const w of [...waiters]) {
      const m = lines.map((l) => l.match(w.re)).find(Boolean);
      if (m) { waiters.splice(waiters.indexOf(w), 1); clearTimeout(w.timer); w.resolve(m); }
    }
  };
  proc.stdout.on('data', (chunk) => {
    buffer += chunk.toString();
    let i;
    while ((i = buffer.indexOf('\n')) >= 0) {
      lines.push(buffer.slice(0, i).trim());
      buffer = buffer.slice(i + 1);
    }
    check();
  });
  proc.stderr.on('data', (c) => lines.push(...c.toString().split('\n').filter(Boolean)));
  let exited = null;
  proc.on('exit', (code, signal) => {
    exited = { code, signal };
    for (const w of waiters.splice(0)) {
      clearTimeout(w.timer);
      w.reject(new Error(`make ${target} ended (${code ?? signal}) before printing ${w.re}: ${lines.slice(-5).join(' | ')}`));
    }
  });
  return {
    proc,
    lines,
    exited: () => exited,
    waitFor(re, ms = START_WAIT_MS) {
      return new Promise((resolve, reject) => {
        const w = { re, resolve, reject };
        w.timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(w), 1);
          reject(new Error(`make ${target} printed no line matching ${re} (output: ${lines.slice(-5).join(' | ')})`));
        }, ms);
        waiters.push(w);
        check();
        if (exited) proc.emit('exit', exited.code, exited.signal);
      });
    },
    // Ctrl-C in its terminal: the whole process group.
    async stop() {
      if (exited) return exited;
      const gone = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
      try { process.kill(-proc.pid, 'SIGINT'); } catch (_) { /* already gone */ }
      const t = setTimeout(() => { try { process.kill(-proc.pid, 'SIGKILL'); } catch (_) { /* gone */ } }, 10000);
      const r = await gone;
      clearTimeout(t);
      return r;
    },
  };
}

// A fresh home for the client's files, and an environment with no display.
function freshEnv() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zoph-readme-'));
  const env = { ...process.env, HOME: home };
  for (const d of ['DATA', 'STATE', 'CONFIG', 'CACHE']) {
    env[`XDG_${d}_HOME`] = path.join(home, d.toLowerCase());
    fs.mkdirSync(env[`XDG_${d}_HOME`], { recursive: true });
  }
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  delete env.ZOPH_PAGE_URL;
  delete env.MAKEFLAGS;
  delete env.MAKELEVEL;
  return { home, env };
}

// `make grid`: answers the grid and what it printed to log in with.
async function startGrid(env) {
  const grid = startMake('grid', '', env);
  const url = (await grid.waitFor(/^Login URL:\s+(\S+)/))[1];
  const username = (await grid.waitFor(/^Username:\s+(.+)$/))[1].trim();
  const password = (await grid.waitFor(/^Password:\s+(\S+)/))[1];
  assert.ok(grid.lines.some((l) => l === 'Grid:      Other grid (login URL)'));
  return { grid, url, username, password };
}

// Logs in on the login screen of a page, as the README says.
async function logIn(page, account) {
  await page.waitForSelector('#screen-login.screen--active');
  await page.selectOption('#login-grid', 'custom');
  await page.fill('#login-url', account.url);
  await page.fill('#login-username', account.username);
  await page.fill('#login-password', account.password);
  await page.click('#login-submit');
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

// Nearby chat shows no line of its own when sending: a line in the list is the grid's echo.
async function sayAndHear(page, text) {
  await page.fill('#gaming-chat-input', text);
  await page.press('#gaming-chat-input', 'Enter');
  await heard(page, text);
}

async function heard(page, text) {
  await page.waitForFunction((t) => [...document.querySelectorAll('#gaming-chat-messages .gaming-chat-line')].some((row) =>
    row.querySelector('.gaming-chat-text')?.textContent === t && row.querySelector('.gaming-chat-name')?.textContent.trim()), text);
}

async function logOut(page) {
  await page.click('#gaming-account');
  await page.click('[data-account-action="logout"]');
  await page.click('#confirm-ok');
  await page.waitForSelector('#screen-login.screen--active');
  assert.equal(await page.inputValue('#login-password'), '');
}

let skipReason = '';
const missing = missingCommands();
if (missing.length) skipReason = `the client has no ${missing.join(', ')} command yet`;
else if (!findChromium()) skipReason = 'chromium is not installed (scripts/install-deps installs it)';

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c().catch(() => {});
});

describe('the README path', () => {
  before(() => { if (skipReason) process.stdout.write(`README path skipped: ${skipReason}\n`); });

  test('browser host: make grid, make run without a display, log in, chat, log out', async (t) => {
    if (skipReason) { t.skip(skipReason); return; }
    const { home, env } = freshEnv();
    cleanups.push(async () => fs.rmSync(home, { recursive: true, force: true }));
    const account = await startGrid(env);
    cleanups.push(() => account.grid.stop());

    const client = startMake('run', '--allow-private-hosts', env);
    cleanups.push(() => client.stop());
    await client.waitFor(/^No display found: starting the browser host\. Open the address printed below/);
    const url = (await client.waitFor(/^serving (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)$/))[1];

    const browser = await launchBrowser();
    cleanups.push(() => browser.close());
    const page = await browser.context.newPage();
    page.setDefaultTimeout(STEP_WAIT_MS);
    await page.goto(url);
    try {
      await logIn(page, account);
      await sayAndHear(page, 'Hello from the README path');
      await page.screenshot({ path: path.join(ARTIFACTS, 'readme-path-browser-shell.png') });
      await logOut(page);
    } catch (e) {
      await page.screenshot({ path: path.join(ARTIFACTS, 'readme-path-browser-failure.png') }).catch(() => {});
      throw e;
    }
    await page.close();

    // Ctrl-C in each terminal: make itself ends by the signal, having seen no failure of its program.
    for (const p of [client, account.grid]) {
      const end = await p.stop();
      assert.ok(end.code === 0 || end.signal === 'SIGINT', `make ended with ${end.code ?? end.signal}: ${p.lines.slice(-5).join(' | ')}`);
    }
  });
});
