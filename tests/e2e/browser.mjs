// The one helper of the browser tests: Debian's chromium through playwright-core, the built
// browser host and test grid, logging in as a resident does, screenshots and the accessibility
// audit. Every tests/e2e/<room>.test.mjs builds on it.
//
// Places and programs
//   ROOT, ARTIFACTS            the checkout; the folder for screenshots (artifacts/)
//   CLIENT, GRID               the built client (ZOPH_CLIENT) and test grid (ZOPH_TESTGRID)
//   ACCOUNTS, account(name)    the grid's ready accounts (tests/grid/accounts.json) as
//                              {username, password, id}; account('Second Tester') finds one
//   pageUrl()                  the browser host scripts/run-e2e started (ZOPH_PAGE_URL), or ''
//   gridMissing()              why the grid tests cannot run here ('' when they can)
//   IN_CI, lacking(t, reason)  a test that lacks a program (Xvfb, say): skipped with the reason on
//                              a developer's machine, failed with it in CI (CI set), where
//                              scripts/install-deps installed everything and the build built it all
//
// Starting things (each answers a stop()/close() that the caller or useTestGrid calls)
//   launchBrowser(extraArgs, contextOptions)  headless chromium with a fresh profile (contextOptions:
//                              playwright's, {hasTouch: true} say): {context, close()}
//   startProgram(file, args, re, env)  a program, once a stdout line matches re: {proc, match, lines}
//   startGrid(args)            the test grid: {proc, loginUrl, control(line), stop()}
//   startHost(extraArgs)       a browser host with data folders of its own (extraArgs: more of its
//                              switches, --statistics-feed URL say): {proc, url, home, stop()}
//
// Acting on the page as a resident
//   openLogin(context, url, loginUrl)  a new page on the login screen, directed at the grid
//   chooseGrid(page, loginUrl)         on the login screen: "Other grid (login URL)" and the URL
//   submitLogin(page, account)         types the username and password and clicks Log In
//   expectShell(page, {keepLogs})      waits for the shell after "connected" (name shown, online)
//                                      and answers the first connection's ratings and chat-log
//                                      questions (logs kept only with keepLogs)
//   logIn(page, account, loginUrl, {keepLogs})  chooseGrid + submitLogin + expectShell
//   logOut(page)                       logs out from the account menu, back to the login screen
//   screenshot(page, name, options)    a screenshot kept as artifacts/<name>; answers its path
//   coveredBy(locator)                 '' once the element, scrolled to, is what the pointer finds at
//                                      the centre of its first line box (waiting a few seconds for a view drawn anew to
//                                      settle); else what is there instead
//   hitAsShown(locator)                true when, the page left as it stands (nothing scrolled), what
//                                      the pointer finds at the element's centre is the element
//   clickLine(locator, options)        clicks where a resident would: the centre of the element's first
//                                      line box (a link broken over two lines is no box's centre);
//                                      options as playwright's mouse.click ({button: 'right'})
//   checkA11y(page, {include, exclude, options})  runs axe-core on the page (or a part of it) and
//                                      throws one error listing every violation found
//   axeSource(), axeAudit(args), failOnViolations(list)  its parts, for pages driven otherwise
//                                      (the desktop window)
//
// One file's grid, started before its tests and stopped after them
//   const world = useTestGrid('chat');  then in a test:  if (world.skipped(t)) return;
//                                      (a program missing: lacking() above; a grid that is there
//                                      but cannot start fails every test of the file, with why)
//                                      ({gridArgs, browserArgs}: the grid's and chromium's switches)
//   world.loginUrl, world.grid         the grid; world.grid.control('kick') types a control line
//   world.openLogin()                  a page of the shared browser host on the login screen
//   world.logIn(account, {keepLogs})   a page of the shared browser host, logged in
//   world.openResident(account, opts)  another resident: a browser host and a browser of its own,
//                                      logged in: {page, host, browser}; closed after the file
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { before, after } from 'node:test';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { execFileSync, spawn } from 'node:child_process';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const ARTIFACTS = path.join(ROOT, 'artifacts');
export const CLIENT = process.env.ZOPH_CLIENT || path.join(ROOT, 'build', 'zoph-client');
export const GRID = process.env.ZOPH_TESTGRID || path.join(ROOT, 'build', 'testgrid', 'zoph-testgrid');

const START_WAIT_MS = 15000;
const STEP_WAIT_MS = 30000;
const RATINGS_WAIT_MS = 3000;

// ---- places and programs ----

export const ACCOUNTS = JSON.parse(fs.readFileSync(path.join(ROOT, 'tests', 'grid', 'accounts.json'), 'utf8'))
  .accounts.map((a) => ({ username: `${a.first} ${a.last}`, password: a.password, id: a.agentId || '' }));

export function account(name) {
  const found = ACCOUNTS.find((a) => a.username === name);
  if (!found) throw new Error(`the test grid has no account "${name}" (tests/grid/accounts.json)`);
  return found;
}

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch (_) { /* try the next name */ }
  }
  return '';
}

// The address of the browser host that scripts/run-e2e started.
export function pageUrl() {
  return process.env.ZOPH_PAGE_URL || '';
}

const executable = (file) => { try { fs.accessSync(file, fs.constants.X_OK); return true; } catch (_) { return false; } };

// In CI every browser test runs: nothing there is missing but by a fault of the set-up.
export const IN_CI = !!process.env.CI && !/^(0|false|no)$/i.test(process.env.CI);

const lackingSaid = new Set();

// A test that cannot run because this machine lacks a program: skipped, and the reason printed
// once, on a developer's machine; in CI the test fails with the reason. Answers true (skipped).
export function lacking(t, reason) {
  if (IN_CI) throw new Error(`cannot run in CI: ${reason}`);
  if (!lackingSaid.has(reason)) process.stdout.write(`e2e skipped: ${reason}\n`);
  lackingSaid.add(reason);
  t.skip(reason);
  return true;
}

export function gridMissing() {
  if (!executable(CLIENT)) return `${path.relative(ROOT, CLIENT)} is not built`;
  if (!executable(GRID)) return `${path.relative(ROOT, GRID)} is not built`;
  if (!findChromium()) return 'chromium is not installed (scripts/install-deps installs it)';
  return '';
}

// ---- starting things ----

// Tests talk to this machine only: Chromium resolves no host name (a link's host looked up ahead
// of a click, say, would be a query to the machine's DNS server), and WebRTC's host candidates are
// shown as addresses (with mDNS names in their place, Chromium would announce those names by
// multicast on the machine's network).
export const CHROMIUM_FLAGS = [
  '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1', '--disable-features=WebRtcHideLocalIpsWithMdns',
];

// Answers {context, close}. The profile folder is fresh for every launch; extraArgs are more
// chromium switches (a fake microphone for voice, say).
// Chromium for voice against the grid's voice server: a fake capture device that answers without
// asking, and host candidates on loopback too, so the server on this machine can reach them.
export const VOICE_FLAGS = [
  '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream', '--allow-loopback-in-peer-connection',
];

export async function launchBrowser(extraArgs = [], contextOptions = {}) {
  const executablePath = findChromium();
  if (!executablePath) throw new Error('chromium is not installed (scripts/install-deps installs it)');
  const { chromium } = await import('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zoph-e2e-profile-'));
  const args = [...CHROMIUM_FLAGS, ...extraArgs];
  if (typeof process.getuid === 'function' && process.getuid() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath, args, headless: true, viewport: { width: 1480, height: 900 }, ...contextOptions,
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Starts a program and waits for the first stdout line matching re; answers {proc, match, lines}
// (lines: what it printed so far, stdout and stderr).
export function startProgram(file, args, re, env = {}) {
  return new Promise((resolve, reject) => {
    const proc = spawn(file, args, { cwd: ROOT, env: { ...process.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
    const lines = [];
    let buffer = '';
    let done = false;
    const tail = () => lines.slice(-5).join(' | ');
    const finish = (err, match) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (err) { proc.kill('SIGTERM'); reject(err); } else resolve({ proc, match, lines });
    };
    const timer = setTimeout(() => finish(new Error(`${path.basename(file)} printed no line matching ${re} (output: ${tail()})`)), START_WAIT_MS);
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
    proc.stderr.on('data', (c) => lines.push(...c.toString().split('\n').filter(Boolean)));
    proc.on('error', (e) => finish(e));
    proc.on('exit', (code) => finish(new Error(`${path.basename(file)} exited with ${code} (output: ${tail()})`)));
  });
}

const stopProc = (proc) => { if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGTERM'); };

// The test grid with its ready accounts; extra arguments default to ZOPH_TESTGRID_ARGS (split at
// spaces). control(line) types one line of its control input ("kick", ...).
export async function startGrid(args = (process.env.ZOPH_TESTGRID_ARGS || '').split(' ').filter(Boolean)) {
  const p = await startProgram(GRID, args, /(https?:\/\/127\.0\.0\.1:\d+\/\S*login\S*)/i);
  return {
    proc: p.proc,
    lines: p.lines,
    loginUrl: p.match[1],
    control: (line) => p.proc.stdin.write(`${line}\n`),
    async stop() { stopProc(p.proc); },
  };
}

// A browser host with data folders of its own, so residents share nothing.
export async function startHost(extraArgs = []) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zoph-e2e-resident-'));
  const env = {};
  for (const k of ['XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME']) {
    env[k] = path.join(home, k.toLowerCase());
    fs.mkdirSync(env[k]);
  }
  try {
    const p = await startProgram(CLIENT, ['--serve', '--port', '0', '--allow-private-hosts', ...extraArgs], /serving (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)/, env);
    return {
      proc: p.proc,
      url: p.match[1],
      home,
      async stop() {
        stopProc(p.proc);
        fs.rmSync(home, { recursive: true, force: true });
      },
    };
  } catch (e) {
    fs.rmSync(home, { recursive: true, force: true });
    throw e;
  }
}

// ---- acting on the page ----

export async function chooseGrid(page, loginUrl) {
  await page.waitForSelector('#screen-login.screen--active');
  await page.selectOption('#login-grid', 'custom');
  await page.fill('#login-url', loginUrl);
}

// A fresh page on the login screen, directed at the test grid. A page of a host whose session an
// earlier test left running comes back to that session: it is logged out first.
export async function openLogin(context, url, loginUrl) {
  const page = await context.newPage();
  page.setDefaultTimeout(STEP_WAIT_MS);
  await page.goto(url);
  await page.waitForSelector('#screen-login:not([aria-busy="true"])', { state: 'attached' });
  if (await page.isVisible('#screen-main')) await logOut(page);
  await chooseGrid(page, loginUrl);
  return page;
}

export async function submitLogin(page, { username, password }) {
  await page.fill('#login-username', username);
  await page.fill('#login-password', password);
  await page.click('#login-submit');
}

export async function expectShell(page, { keepLogs = false } = {}) {
  await page.waitForSelector('#screen-main:not([hidden])');
  await page.waitForFunction(() => {
    const u = document.getElementById('gaming-account-username');
    return u && u.textContent.trim() && u.textContent.trim() !== 'Offline';
  });
  await page.waitForFunction(() => QuorState.gridOnline());
  // The first connection of a profile asks once which ratings to show and once whether to keep
  // chat logs ("Keep logs" with keepLogs, else "No, thanks"), one dialog after the other.
  for (let i = 0; i < 2; i += 1) {
    const title = await page.waitForFunction(() => {
      const d = document.getElementById('confirm-dialog');
      const t = document.getElementById('confirm-title').textContent;
      return d && d.open && /What would you like to see|Keep chat logs\?/.test(t) ? t : '';
    }, null, { timeout: RATINGS_WAIT_MS }).then((h) => h.jsonValue(), () => '');
    if (!title) break;
    await page.click(/Keep chat logs/.test(title) && !keepLogs ? '#confirm-cancel' : '#confirm-ok');
    await page.waitForFunction((t) => {
      const d = document.getElementById('confirm-dialog');
      return !(d && d.open && document.getElementById('confirm-title').textContent === t);
    }, title);
  }
}

// Submits the login form and waits for the shell; answers the page.
async function enter(page, who, options) {
  await submitLogin(page, who);
  await expectShell(page, options);
  return page;
}

export async function logIn(page, who, loginUrl, options) {
  await chooseGrid(page, loginUrl);
  await enter(page, who, options);
}

export async function logOut(page) {
  await page.click('#gaming-account');
  await page.click('[data-account-action="logout"]');
  await page.click('#confirm-ok');
  await page.waitForSelector('#screen-login.screen--active');
  assert.equal(await page.inputValue('#login-password'), '');
}

// The whole text of a code editor (the scripts and notecards views) by the id of its field: the
// page holds only the lines in view.
export function editorText(page, id) {
  return page.evaluate((fieldId) => QuorCodeMirror.EditorView.findFromDOM(document.getElementById(fieldId)).state.doc.toString(), id);
}

export async function screenshot(page, name, options = {}) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name);
  await page.screenshot({ ...options, path: file });
  return file;
}

export async function coveredBy(locator, { tries = 20, everyMs = 250 } = {}) {
  const look = () => locator.evaluate((e) => {
    e.scrollIntoView({ block: 'nearest' });
    // A link broken over two lines is taken at its first line.
    const r = e.getClientRects()[0] || e.getBoundingClientRect();
    if (!r.width || !r.height) return 'nothing: it has no size';
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit && (hit === e || e.contains(hit)) ? '' : (hit ? hit.outerHTML.slice(0, 160) : 'nothing');
  }).catch((err) => `nothing: ${err.message.split('\n')[0]}`);
  let covered = await look();
  for (let i = 0; covered && i < tries; i += 1) {
    await locator.page().waitForTimeout(everyMs);
    covered = await look();
  }
  return covered;
}

export function hitAsShown(locator) {
  return locator.evaluate((e) => {
    const r = e.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!hit && (hit === e || e.contains(hit));
  });
}

export async function clickLine(locator, options = {}) {
  // Where the first line box's centre is once it holds still for two frames and the pointer finds
  // the element there (a list drawn anew moves it); null until then.
  const settled = () => locator.evaluate((e) => new Promise((resolve) => {
    const place = () => { const r = e.getClientRects()[0] || e.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; };
    const a = place();
    requestAnimationFrame(() => requestAnimationFrame(() => {
      const b = place();
      const hit = document.elementFromPoint(b.x, b.y);
      resolve(a.x === b.x && a.y === b.y && hit && (hit === e || e.contains(hit)) ? b : null);
    }));
  }));
  for (let i = 0; i < 40; i += 1) {
    // A list drawn anew replaces the element: the locator finds the new one on the next look.
    const at = await locator.scrollIntoViewIfNeeded().then(settled, () => null);
    if (at) { await locator.page().mouse.click(at.x, at.y, options); return; }
    await locator.page().waitForTimeout(100);
  }
  throw new Error('clickLine: the element did not hold still where the pointer reaches it');
}

// ---- the accessibility audit ----

let axeText = '';

// axe-core's own script, to evaluate in a page.
export function axeSource() {
  if (!axeText) axeText = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
  return axeText;
}

// Runs in the page, where axe is loaded: the violations found over `include` less `exclude`.
export async function axeAudit({ include, exclude, options }) {
  const context = include || exclude ? { include: include ? [include] : [document], exclude: exclude ? [exclude] : [] } : document;
  const result = await window.axe.run(context, options || {});
  return result.violations.map((v) => ({
    id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.map((n) => n.target.join(' ')),
  }));
}

// Throws one error listing every violation of axeAudit's answer (none: nothing).
export function failOnViolations(violations) {
  if (!violations.length) return;
  const lines = violations.map((v) => `  ${v.id} (${v.impact}): ${v.help}\n    ${v.nodes.slice(0, 8).join('\n    ')}${v.nodes.length > 8 ? `\n    ... ${v.nodes.length - 8} more` : ''}`);
  throw new Error(`accessibility audit: ${violations.length} rule(s) violated\n${lines.join('\n')}`);
}

// Runs axe-core in the page (the page's content policy does not apply to what the test itself
// evaluates) over the page, or over `include` less `exclude` (selectors); `options` go to
// axe.run as they are. Throws listing each violated rule with its elements.
export async function checkA11y(page, { include, exclude, options } = {}) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource());
  failOnViolations(await page.evaluate(axeAudit, { include, exclude, options }));
}

// ---- one file's grid ----

export function useTestGrid(label, { gridArgs, browserArgs = [] } = {}) {
  const closers = [];
  let failurePrinted = false;
  const world = {
    // What this machine lacks for the grid tests ('' when nothing), and why the grid, there, did
    // not start ('' when it did).
    reason: gridMissing(),
    failure: '',
    grid: null,
    loginUrl: '',
    pageUrl: '',
    browser: null,
    // True (the test skipped) while a program is missing here, outside CI; a grid that cannot
    // start fails the test, with why.
    skipped(t) {
      if (world.failure) {
        if (!failurePrinted) process.stdout.write(`e2e ${label}: ${world.failure}\n`);
        failurePrinted = true;
        throw new Error(world.failure);
      }
      return !!world.reason && lacking(t, `${label}: ${world.reason}`);
    },
    async openLogin() {
      if (!world.browser) {
        world.pageUrl = pageUrl();
        if (!world.pageUrl) {
          const host = await startHost();
          closers.push(() => host.stop());
          world.pageUrl = host.url;
        }
        world.browser = await launchBrowser(browserArgs);
        closers.push(() => world.browser.close());
        // The shared host keeps a session that a test left running; the next file starts without.
        closers.push(async () => {
          const page = await world.browser.context.newPage();
          await page.goto(world.pageUrl);
          await page.waitForSelector('#screen-login:not([aria-busy="true"])', { state: 'attached' });
          await page.evaluate(() => QuorBridge.invoke('sl_logout', {}).catch(() => {}));
          await page.close();
        });
      }
      return openLogin(world.browser.context, world.pageUrl, world.loginUrl);
    },
    logIn: async (who, options) => enter(await world.openLogin(), who, options),
    async openResident(who, options) {
      const host = await startHost();
      closers.push(() => host.stop());
      const browser = await launchBrowser(browserArgs);
      closers.push(() => browser.close());
      const page = await enter(await openLogin(browser.context, host.url, world.loginUrl), who, options);
      return { page, host, browser };
    },
  };

  before(async () => {
    if (world.reason) return;
    try {
      world.grid = await startGrid(gridArgs);
      closers.push(() => world.grid.stop());
      world.loginUrl = world.grid.loginUrl;
    } catch (e) {
      world.failure = `the test grid could not start: ${e.message}`;
    }
  });

  after(async () => {
    for (const close of closers.reverse()) await close().catch(() => {});
  });

  return world;
}
