// Quitting the desktop window loses nothing: with instant messages pouring in from a second
// resident (in the browser host), the resident closes the window as the window manager's close
// button does and confirms "Log out & quit"; every line the window had shown is in the chat log
// once when the process has ended. A forced quit (a second close while the dialog is open), the
// window's display going away (its X server ended) and SIGHUP (the terminal it was started from
// closed) still log the resident out: the grid hears the LogoutRequest before the process is gone.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { ROOT, account, lacking, useTestGrid } from './browser.mjs';
import { diaglogText, has, logInWindow, openWindow, until } from './window.mjs';

const world = useTestGrid('window quit');
const TESS = account('Test Resident');
const BOB = account('Second Tester');
const XCLOSE = process.env.ZOPH_XCLOSE || path.join(ROOT, 'build', 'tools', 'xclose', 'zoph-xclose');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const cleanups = [];
after(async () => { for (const c of cleanups.reverse()) await c().catch(() => {}); });

const run = (cmd, args, env) => new Promise((resolve, reject) => {
  execFile(cmd, args, { env, timeout: 30000 }, (err, out) => (err ? reject(err) : resolve(String(out))));
});

let missing = null;
async function windowMissing() {
  if (missing === null) {
    const tools = await Promise.all(['Xvfb', 'WebKitWebDriver', 'xdotool'].map(has));
    missing = tools.includes(false) ? 'Xvfb, WebKitWebDriver or xdotool is missing (scripts/install-deps installs them)'
      : !fs.existsSync(XCLOSE) ? `${XCLOSE} is not built` : '';
  }
  return missing;
}

// A fresh client window on a private X server, logged in as Tess with the chat logs kept:
// {w, env, x, home, pid, close()} (x: its X server; close: the window manager's close request).
async function tessWindow() {
  const { w, env, x, folders } = await openWindow(cleanups, { env: { CORVALE_ENABLE_LOGFILES: '1' } });
  await logInWindow(w, world.loginUrl, TESS, { keepLogs: true });
  const win = (await until('the window', async () => (await run('xdotool', ['search', '--onlyvisible', '--name', 'Zoph Client'], env).catch(() => '')).trim())).split('\n')[0];
  const pid = Number((await run('xdotool', ['getwindowpid', win], env)).trim());
  const alive = () => { try { process.kill(pid, 0); return true; } catch (_) { return false; } };
  return {
    w, env, x, home: folders.home, pid, alive,
    close: () => run(XCLOSE, [win], env),
    log: () => {
      const file = path.join(folders.env.XDG_DATA_HOME, 'com.zophclient.desktop', TESS.id, 'logs', 'avatars', 'second.tester.txt');
      try { return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean); } catch (_) { return []; }
    },
  };
}

let bobPage = null;
async function bob() {
  bobPage = bobPage || (await world.openResident(BOB)).page;
  return bobPage;
}

test('quitting during an IM burst leaves every line the window showed in the log', { timeout: 300000 }, async (t) => {
  if (world.skipped(t)) return;
  if (await windowMissing()) { lacking(t, missing); return; }
  const win = await tessWindow();
  const page = await bob();
  const send = (lines) => page.evaluate(async ({ toId, lines: texts }) => {
    for (const text of texts) await QuorBridge.invoke('sl_im_send', { toId, text });
  }, { toId: TESS.id, lines });
  await send(['Burst opens']);
  await win.w.click('.zoph-social-tab[data-zoph-social-tab="im"]');
  await win.w.click('#im-sessions .im-session__open', { text: 'Second' });
  await win.w.waitFor('#im-messages .msg__body', { text: 'Burst opens' });

  // The burst: lines keep coming while the resident closes the window and confirms.
  const burst = send(Array.from({ length: 400 }, (_, i) => `Burst line ${i}`));
  await until('a good part of the burst shown', () => win.w.run(() => document.querySelectorAll('#im-messages .msg__body').length > 60));
  await win.close();
  await win.w.waitFor('#confirm-dialog[open] #confirm-title', { text: 'Close Zoph Client?' });
  const shown = await win.w.run(() => [...document.querySelectorAll('#im-messages .msg__body')].map((e) => e.textContent));
  await win.w.click('#confirm-ok');
  await until('the process ended', () => !win.alive(), 20000);
  await burst.catch(() => {});

  const log = win.log();
  const missingLines = shown.filter((text) => log.filter((l) => l.endsWith(`: ${text}`)).length !== 1);
  assert.deepEqual(missingLines, [], `${shown.length} lines shown, ${log.length} logged`);
});

test('a forced quit (a second close while the dialog is open) still logs out', { timeout: 180000 }, async (t) => {
  if (world.skipped(t)) return;
  if (await windowMissing()) { lacking(t, missing); return; }
  const win = await tessWindow();
  const before = world.grid.lines.filter((l) => l === `logout ${TESS.id}`).length;
  await win.close();
  await win.w.waitFor('#confirm-dialog[open] #confirm-title', { text: 'Close Zoph Client?' });
  await sleep(300);
  await win.close();
  await until('the process ended', () => !win.alive(), 15000);
  await until('the LogoutRequest at the grid', () => world.grid.lines.filter((l) => l === `logout ${TESS.id}`).length > before, 5000);
});

for (const [ending, end, noted] of [
  ['its display goes away (the X server ended)', (win) => win.x.stop(), /shell: the window's display is gone/],
  ['it gets SIGHUP (its terminal closed)', (win) => process.kill(win.pid, 'SIGHUP'), /shell: asked to stop by a signal/],
]) {
  test(`the window logs out when ${ending}`, { timeout: 180000 }, async (t) => {
    if (world.skipped(t)) return;
    if (await windowMissing()) { lacking(t, missing); return; }
    const win = await tessWindow();
    const before = world.grid.lines.filter((l) => l === `logout ${TESS.id}`).length;
    await end(win);
    await until('the process ended', () => !win.alive(), 15000);
    // The grid answered before the process was gone.
    const log = diaglogText(win.env);
    assert.match(log, noted);
    assert.match(log, /logout at exit: LogoutReply received/);
    await until('the LogoutRequest at the grid', () => world.grid.lines.filter((l) => l === `logout ${TESS.id}`).length > before, 5000);
  });
}
