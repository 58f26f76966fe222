// The first run as the README tells it: `make grid` in one terminal, `make run
// ARGS="--allow-private-hosts"` in another, log in to the grid's login URL with the account it
// prints, say a line in nearby chat and see it come back, log out. Once through the browser host
// (no display), once in the desktop window on a private X server driven by keyboard and mouse
// (xdotool), with screenshots of the window kept under artifacts/.
import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ROOT, ARTIFACTS, VOICE_FLAGS, account, findChromium, lacking, launchBrowser, logIn, logOut, screenshot } from './browser.mjs';
import { descendants, diaglogText, has, startXvfb, until } from './window.mjs';
import { assertOnLoopback, multicastGroups } from './sockets.mjs';

const START_WAIT_MS = 120000; // make may build what is missing first
const STEP_WAIT_MS = 30000;

const run = (file, args, env) => new Promise((resolve, reject) => {
  execFile(file, args, { env, timeout: STEP_WAIT_MS }, (err, stdout, stderr) => (err ? reject(new Error(`${file} ${args.join(' ')}: ${stderr || err.message}`)) : resolve(stdout)));
});

// The commands the README path needs (rows of the command areas); a missing one means that
// feature is not merged yet.
function missingCommands() {
  const dir = path.join(ROOT, 'native', 'src', 'commands');
  const table = fs.readdirSync(dir).filter((f) => f.endsWith('.cpp')).map((f) => fs.readFileSync(path.join(dir, f), 'utf8')).join('\n');
  return ['bridge_login', 'sl_chat_send', 'sl_logout'].filter((c) => !table.includes(`"${c}"`));
}

// Starts `make TARGET [ARGS=...]` in its own process group, as a person types it in a terminal;
// answers {proc, lines, exited(), waitFor(re), stop()}.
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
        if (exited && waiters.includes(w)) {
          waiters.splice(waiters.indexOf(w), 1);
          clearTimeout(w.timer);
          reject(new Error(`make ${target} has ended (${exited.code ?? exited.signal}) without printing ${re}`));
        }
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
async function startGrid(env, args = '') {
  const grid = startMake('grid', args, env);
  const url = (await grid.waitFor(/^Login URL:\s+(\S+)/))[1];
  const username = (await grid.waitFor(/^Username:\s+(.+)$/))[1].trim();
  const password = (await grid.waitFor(/^Password:\s+(\S+)/))[1];
  assert.ok(grid.lines.some((l) => l === 'Grid:      Other grid (login URL)'));
  return { grid, url, username, password };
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

let skipReason = '';
const missing = missingCommands();
if (missing.length) skipReason = `the client has no ${missing.join(', ')} command yet`;
else if (!findChromium()) skipReason = 'chromium is not installed (scripts/install-deps installs it)';

const cleanups = [];
after(async () => {
  for (const c of cleanups.reverse()) await c().catch(() => {});
});

describe('the README path', () => {
  test('browser host: make grid, make run without a display, log in, chat, log out', async (t) => {
    if (skipReason) { lacking(t, skipReason); return; }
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
      await logIn(page, account, account.url);
      await sayAndHear(page, 'Hello from the README path');
      await screenshot(page, 'readme-path-browser-shell.png');
      await logOut(page);
    } catch (e) {
      await screenshot(page, 'readme-path-browser-failure.png').catch(() => {});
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

// ---- the desktop window on a private X server ----

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const readOr = (file) => { try { return fs.readFileSync(file, 'utf8'); } catch (_) { return ''; } };

const settingsText = (env) => readOr(path.join(env.XDG_DATA_HOME, 'com.zophclient.desktop', 'settings.json'));

// Centre of an element in the browser page's viewport; the window shows the same page at the
// same size, so the same point in the window.
async function centre(page, selector) {
  const box = await page.locator(selector).boundingBox();
  assert.ok(box, `${selector} has no box`);
  return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)];
}

// The login screen by keyboard, from the username box: username, password, past the eye to the
// grid, its last choice ("Other grid (login URL)"), the login URL it shows, Enter; then the wait
// for the core's login line.
async function windowLogIn(xdo, xenv, who) {
  await xdo('type', '--delay', '20', who.username);
  await xdo('key', 'Tab');
  await xdo('type', '--delay', '20', who.password);
  await xdo('key', 'Tab', 'Tab', 'End', 'Tab');
  await xdo('type', '--delay', '10', who.url);
  await xdo('key', 'Return');
  await until('"login ok=true" in the diagnostic log', () => /login ok=true/.test(diaglogText(xenv)));
}

// A resident in a browser host of its own (its own folders), logged in to the grid; answers the
// page and the host's `make run`.
async function browserResident(who, loginUrl, browserArgs = []) {
  const { home, env } = freshEnv();
  cleanups.push(async () => fs.rmSync(home, { recursive: true, force: true }));
  const host = startMake('run', '--allow-private-hosts', env);
  cleanups.push(() => host.stop());
  const url = (await host.waitFor(/^serving (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)$/))[1];
  const browser = await launchBrowser(browserArgs);
  cleanups.push(() => browser.close());
  const page = await browser.context.newPage();
  page.setDefaultTimeout(STEP_WAIT_MS);
  await page.goto(url);
  await logIn(page, who, loginUrl);
  return { page, host };
}

// The process `make` started by that name (the client, the grid), or 0.
const startedBy = (make, comm) => descendants(make.proc.pid).find((p) => p.comm === comm)?.pid || 0;

// `make run` with a display: a private X server, the window started in `env` with the
// diagnostic log on; answers {xenv, xdo, shot, desktop}.
async function startWindow(env) {
  const x = await startXvfb();
  cleanups.push(() => x.stop());
  const xenv = { ...env, DISPLAY: x.display, CORVALE_ENABLE_LOGFILES: '1' };
  const xdo = (...args) => run('xdotool', args, xenv);
  const shot = (name) => run('import', ['-window', 'root', path.join(ARTIFACTS, name)], xenv);
  const desktop = startMake('run', '--allow-private-hosts', xenv);
  cleanups.push(() => desktop.stop());
  return { xenv, xdo, shot, desktop };
}

// The window on the private X server with its page loaded; answers its X window id.
async function windowOpened(xenv) {
  const win = (await until('the window', async () => (await run('xdotool', ['search', '--onlyvisible', '--name', 'Zoph Client'], xenv).catch(() => '')).trim())).split('\n')[0];
  await until('the page in the window', () => /\[core\] data saver/.test(diaglogText(xenv)));
  return win;
}

// The first connection's two questions in the window: the ratings (the choice has the focus)
// and the chat logs (Escape answers "No, thanks").
async function answerFirstLogin(xdo, xenv) {
  await until('the ratings question', () => /"maturityAsked":\s*true/.test(settingsText(xenv)));
  await sleep(500);
  await xdo('key', 'Tab', 'Return');
  await until('the chat-log question', () => /"chatLogsAsked":\s*true/.test(settingsText(xenv)));
  await sleep(500);
  await xdo('key', 'Escape');
}

describe('the README path in the desktop window', () => {
  test('make run with a display: log in, chat, log out by keyboard and mouse; screenshots kept', async (t) => {
    if (skipReason) { lacking(t, skipReason); return; }
    const tools = await Promise.all(['Xvfb', 'xdotool', 'import'].map(has));
    if (tools.includes(false)) {
      const reason = 'Xvfb, xdotool or import is missing (scripts/install-deps installs them)';
      lacking(t, reason);
      return;
    }
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const { home, env } = freshEnv();
    cleanups.push(async () => fs.rmSync(home, { recursive: true, force: true }));
    const account = await startGrid(env);
    cleanups.push(() => account.grid.stop());

    // A second resident in the browser host hears the window's line, and shows where things are.
    const { home: home2, env: env2 } = freshEnv();
    cleanups.push(async () => fs.rmSync(home2, { recursive: true, force: true }));
    const host = startMake('run', '--allow-private-hosts', env2);
    cleanups.push(() => host.stop());
    const url = (await host.waitFor(/^serving (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)$/))[1];
    const browser = await launchBrowser();
    cleanups.push(() => browser.close());
    const page = await browser.context.newPage();
    page.setDefaultTimeout(STEP_WAIT_MS);
    await page.goto(url);
    await page.waitForSelector('#screen-login.screen--active');
    const usernameAt = await centre(page, '#login-username');
    await logIn(page, { ...account, username: 'Second Tester' }, account.url);
    const chatAt = await centre(page, '#gaming-chat-input');
    const accountAt = await centre(page, '#gaming-account');

    const x = await startXvfb();
    cleanups.push(() => x.stop());
    const xenv = { ...env, DISPLAY: x.display, CORVALE_ENABLE_LOGFILES: '1' };
    const xdo = (...args) => run('xdotool', args, xenv);
    const shot = (name) => run('import', ['-window', 'root', path.join(ARTIFACTS, name)], xenv);
    const click = async ([px, py]) => { await xdo('mousemove', String(px), String(py)); await xdo('click', '1'); };

    const desktop = startMake('run', '--allow-private-hosts', xenv);
    cleanups.push(() => desktop.stop());
    try {
      await until('the window', async () => (await run('xdotool', ['search', '--onlyvisible', '--name', 'Zoph Client'], xenv).catch(() => '')).trim());
      await until('the page in the window', () => /\[core\] data saver/.test(diaglogText(xenv)));
      await shot('desktop-login.png');

      await click(usernameAt);
      await windowLogIn(xdo, xenv, account);
      // The first connection asks once which ratings to show (the choice has the focus).
      await until('the ratings question', () => /"maturityAsked":\s*true/.test(settingsText(xenv)));
      await sleep(500);
      await xdo('key', 'Tab', 'Return');
      await until('the ratings answer', () => /"maturity":\s*"moderate"/.test(settingsText(xenv)));
      // Then once whether to keep chat logs: Escape answers "No, thanks".
      await until('the chat-log question', () => /"chatLogsAsked":\s*true/.test(settingsText(xenv)));
      await sleep(500);
      await xdo('key', 'Escape');
      await sleep(300);

      await click(chatAt);
      await xdo('type', '--delay', '20', 'Hello from the desktop window');
      await xdo('key', 'Return');
      await heard(page, 'Hello from the desktop window');
      await sleep(500);
      await shot('desktop-shell.png');

      // Log out from the account menu: the same points as in the browser page.
      await page.click('#gaming-account');
      const logoutAt = await centre(page, '[data-account-action="logout"]');
      await page.click('[data-account-action="logout"]');
      const confirmAt = await centre(page, '#confirm-ok');
      await page.click('#confirm-ok');
      await page.waitForSelector('#screen-login.screen--active');
      await click(accountAt);
      await sleep(300);
      await click(logoutAt);
      await sleep(300);
      await click(confirmAt);
      await until('"logout: closing circuit" in the diagnostic log', () => /logout: closing circuit/.test(diaglogText(xenv)));
      await sleep(500);
      await shot('desktop-logged-out.png');
    } catch (e) {
      await shot('desktop-failure.png').catch(() => {});
      throw e;
    }
  });
});

// ---- voice in the desktop window ----

// The grid's `voice sessions` control line: its answer, one JSON line on the grid's output.
async function voiceSessions(grid) {
  const before = grid.lines.length;
  grid.proc.stdin.write('voice sessions\n');
  const line = await until('the grid\'s voice sessions', () => grid.lines.slice(before).find((l) => l.startsWith('voice-sessions ')), 5000);
  return JSON.parse(line.slice('voice-sessions '.length));
}

describe('voice in the desktop window', () => {
  const groupsBefore = multicastGroups();
  test('voice turns on after login: the window joins nearby voice by itself on its silent source', async (t) => {
    if (skipReason) { lacking(t, skipReason); return; }
    const tools = await Promise.all(['Xvfb', 'xdotool', 'import'].map(has));
    if (tools.includes(false)) { lacking(t, 'Xvfb, xdotool or import is missing (scripts/install-deps installs them)'); return; }
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const { home, env } = freshEnv();
    cleanups.push(async () => fs.rmSync(home, { recursive: true, force: true }));
    const account1 = await startGrid(env, '--voice');
    cleanups.push(() => account1.grid.stop());
    const windowResident = account(account1.username);
    const second = account('Second Tester');

    // A second resident in the browser host, in voice too: the window sees them in voice, and
    // the page there shows where the window's buttons are.
    const { page, host } = await browserResident(second, account1.url, VOICE_FLAGS);
    const micAt = await centre(page, '#gaming-nearby-mic-icon');

    // The grid's voice server is on this machine: with private hosts allowed, as a resident
    // starts the client for it, the window's peers gather on loopback as well.
    const { xenv, xdo, shot, desktop } = await startWindow(env);
    try {
      await xdo('windowfocus', '--sync', await windowOpened(xenv));

      // From the keyboard alone: Tab to the username, then as on the README path.
      await xdo('key', 'Tab');
      await windowLogIn(xdo, xenv, account1);

      // Nothing more is pressed: voice connects and joins by itself.
      await until('the join acknowledged in the diagnostic log', () => /join acknowledged; server version zoph-grid-voice\/1/.test(diaglogText(xenv)));
      // The window's silent source still sends audio: RTP reaches the server, and it is silent.
      const mine = await until('the window\'s audio at the voice server', async () => {
        const s = (await voiceSessions(account1.grid)).find((v) => v.agentId === windowResident.id);
        return s && s.rtpIn > 0 ? s : null;
      });
      assert.match(mine.channel, /^local:/);
      assert.deepEqual([mine.dataChannel, mine.joined, mine.primary, mine.connection, mine.speaking], [true, true, true, 'connected', false]);
      assert.ok(!/No microphone found/.test(diaglogText(xenv)), 'no microphone is asked for before an unmute');
      // In voice, everything of the run keeps to loopback: the grid (nothing open off 127.0.0.1),
      // the window and its web processes, the browser host and Chromium. Each is named, so that
      // one that is not there fails the check instead of passing unseen.
      const gridPid = startedBy(account1.grid, 'zoph-testgrid');
      const windowPid = startedBy(desktop, 'zoph-client');
      const hostPid = startedBy(host, 'zoph-client');
      assert.ok(gridPid && windowPid && hostPid, `the grid (${gridPid}), the window (${windowPid}) and the browser host (${hostPid}) are found`);
      const webkit = descendants(windowPid).filter((p) => /^WebKit(WebProces|NetworkPr)/.test(p.comm));
      assert.deepEqual([...new Set(webkit.map((p) => p.comm))].sort(), ['WebKitNetworkPr', 'WebKitWebProces'], 'the window\'s web and network processes are found');
      assertOnLoopback({ roots: [windowPid, ...webkit.map((p) => p.pid), hostPid, process.pid], strict: [gridPid], groupsBefore });
      // The window's statistics: what went out, as the browser's peer reports it.
      await until('the voice statistics in the diagnostic log', () => /stats: audio out [1-9]\d* packets, [1-9]\d* bytes, codec audio\/opus\/48000 ch2/.test(diaglogText(xenv)));
      // The browser resident hears the window's resident join.
      await page.locator(`.gaming-person[data-agent-id="${windowResident.id}"] .gaming-person__flag[title="In voice"]`).first().waitFor({ state: 'visible' });

      // The ratings and chat-log questions after the first login, then what the shell shows: the
      // other resident in voice, and the microphone offered to unmute (its tooltip).
      await answerFirstLogin(xdo, xenv);
      await xdo('mousemove', String(micAt[0]), String(micAt[1]));
      await sleep(1500);
      await shot('desktop-voice-on.png');
    } catch (e) {
      await shot('desktop-voice-failure.png').catch(() => {});
      throw e;
    }
  });
});

// ---- the desktop window's page process ends ----

// How many pixels of two screenshots (or of one region of them, "WxH+X+Y") differ by more than a little.
function differingPixels(a, b, env, region = '') {
  const part = region ? `[${region}]` : '';
  return new Promise((resolve, reject) => {
    execFile('compare', ['-metric', 'AE', '-fuzz', '8%', a + part, b + part, 'null:'], { env, timeout: STEP_WAIT_MS }, (err, stdout, stderr) => {
      const n = Number.parseFloat(String(stderr).trim());
      if (Number.isFinite(n)) resolve(n);
      else reject(new Error(`compare ${a} ${b}: ${stderr || (err && err.message)}`));
    });
  });
}

// The number of colours in a screenshot: one while the window shows only its blank background.
function colours(file, env) {
  return new Promise((resolve, reject) => {
    execFile('identify', ['-format', '%k', file], { env, timeout: STEP_WAIT_MS }, (err, stdout, stderr) => {
      const n = Number.parseInt(String(stdout).trim(), 10);
      if (Number.isFinite(n)) resolve(n);
      else reject(new Error(`identify ${file}: ${stderr || (err && err.message)}`));
    });
  });
}

describe('the desktop window when its page process ends', () => {
  test('the page is reloaded and comes back to the running session', async (t) => {
    if (skipReason) { lacking(t, skipReason); return; }
    const tools = await Promise.all(['Xvfb', 'xdotool', 'import', 'compare', 'identify'].map(has));
    if (tools.includes(false)) { lacking(t, 'Xvfb, xdotool or ImageMagick is missing (scripts/install-deps installs them)'); return; }
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    const { home, env } = freshEnv();
    cleanups.push(async () => fs.rmSync(home, { recursive: true, force: true }));
    const grid = await startGrid(env);
    cleanups.push(() => grid.grid.stop());
    const windowResident = account(grid.username);

    // A second resident in the browser host: a friend of the window's resident, who hears it.
    const { page } = await browserResident(account('Second Tester'), grid.url);
    const chatAt = await centre(page, '#gaming-chat-input');

    const { xenv, xdo, shot, desktop } = await startWindow(env);
    const frame = (name) => path.join(ARTIFACTS, name);
    try {
      await xdo('windowfocus', '--sync', await windowOpened(xenv));
      // The login screen as the window draws it, to tell it from the shell later.
      await until('the login screen drawn in the window', async () => {
        await shot('desktop-recovery-login.png');
        return (await colours(frame('desktop-recovery-login.png'), xenv)) > 16;
      });
      await xdo('key', 'Tab');
      await windowLogIn(xdo, xenv, grid);
      await answerFirstLogin(xdo, xenv);
      // The shell once the welcome has gone: no toast above the composers.
      await sleep(5000);
      await shot('desktop-recovery-shell.png');

      // The page's web process, ended by its id.
      const web = await until('the window\'s page process', () => descendants(desktop.proc.pid).find((p) => p.comm.startsWith('WebKitWebProces')));
      process.kill(web.pid, 'SIGKILL');
      await until('the page reloaded', () => /the page's process crashed; reloading the page/.test(diaglogText(xenv)));
      await until('the page back in the session', () => /resumed the running session \(recovered after a crash\)/.test(diaglogText(xenv)));
      // The window shows it without being touched: a new frame of the shell, neither the login
      // screen the new page started with nor the last frame before the crash (the new page says
      // what happened in a toast above the composers, where the shell had none).
      const toasts = '440x140+520+660';
      await until('the shell drawn anew in the window', async () => {
        await shot('desktop-page-recovered.png');
        const now = frame('desktop-page-recovered.png');
        const toShell = await differingPixels(now, frame('desktop-recovery-shell.png'), xenv);
        const toLogin = await differingPixels(now, frame('desktop-recovery-login.png'), xenv);
        const toastArea = await differingPixels(now, frame('desktop-recovery-shell.png'), xenv, toasts);
        return toShell * 4 < toLogin && toastArea > 1000;
      });

      // The same session: the friend still sees the window's resident online, and hears it.
      const friendsTab = page.locator('[data-zoph-social-tab="friends"][aria-selected="false"]');
      if (await friendsTab.count()) await friendsTab.click();
      await page.locator(`#gaming-friends .gaming-friend--online[data-agent-id="${windowResident.id}"]`).waitFor({ state: 'visible' });
      await xdo('mousemove', String(chatAt[0]), String(chatAt[1]));
      await xdo('click', '1');
      await xdo('type', '--delay', '20', 'After the page came back');
      await xdo('key', 'Return');
      await heard(page, 'After the page came back');
      assert.equal(diaglogText(xenv).match(/login ok=true/g).length, 1, 'no second login');
      await sleep(500);
      await shot('desktop-page-recovered.png');
    } catch (e) {
      await shot('desktop-recovery-failure.png').catch(() => {});
      throw e;
    }
  });
});
