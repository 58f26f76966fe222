// How the chat-log writer keeps up with a burst: Second Tester (a browser host of its own) sends
// 400 instant messages one after the other to Test Resident, who keeps IM logs; the lines in
// Test Resident's log are counted 1, 2 and 3 s after the burst began, with the time until every
// line is there, in the browser host and in the desktop window (under Xvfb, when Xvfb and
// WebKitWebDriver are here). With ZOPH_ANCHOR_CLIENT (another build of the client), the same runs
// alternate with that build, side by side. A measurement, not a test: nothing is asserted.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { account, gridMissing, launchBrowser, logIn, openLogin, startGrid, startProgram } from '../e2e/browser.mjs';
import { clientHome, has, logInWindow, startDriven, startXvfb } from '../e2e/window.mjs';

const BURST = 400;
const ROUNDS = 2;
const TESS = account('Test Resident');
const BOB = account('Second Tester');
const load = () => os.loadavg().map((n) => n.toFixed(2)).join(' ');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function logCount(dataHome) {
  const file = path.join(dataHome, 'com.zophclient.desktop', TESS.id, 'logs', 'avatars', 'second.tester.txt');
  try { return fs.readFileSync(file, 'utf8').split('\n').filter((l) => / Burst \d+$/.test(l)).length; } catch (_) { return 0; }
}

async function browserResident(grid, who, keepLogs) {
  const folders = clientHome();
  const p = await startProgram(process.env.ZOPH_CLIENT, ['--serve', '--port', '0', '--allow-private-hosts'], /serving (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)/, folders.env);
  const browser = await launchBrowser();
  const page = await openLogin(browser.context, p.match[1], grid.loginUrl);
  await logIn(page, who, grid.loginUrl, { keepLogs });
  return { page, dataHome: folders.env.XDG_DATA_HOME, stop: async () => { await browser.close(); p.proc.kill('SIGTERM'); await sleep(500); folders.remove(); } };
}

async function windowResident(grid) {
  const x = await startXvfb();
  const folders = clientHome();
  const env = { ...process.env, ...folders.env, DISPLAY: x.display };
  delete env.WAYLAND_DISPLAY;
  const w = await startDriven({ env, args: ['--automation', '--allow-private-hosts'] });
  await logInWindow(w, grid.loginUrl, TESS, { keepLogs: true });
  return { dataHome: folders.env.XDG_DATA_HOME, stop: async () => { await w.stop(); await x.stop(); folders.remove(); } };
}

// One burst into a resident already logged in: the log's counts at 1, 2 and 3 s, and the time to all.
async function burst(bob, dataHome) {
  await bob.page.evaluate((toId) => QuorBridge.invoke('sl_im_send', { toId, text: 'Burst opens' }), TESS.id);
  await sleep(2000);
  const t0 = Date.now();
  const sent = bob.page.evaluate(async ({ toId, n }) => {
    for (let i = 0; i < n; i += 1) await QuorBridge.invoke('sl_im_send', { toId, text: `Burst ${i}` });
  }, { toId: TESS.id, n: BURST });
  const at = [];
  let all = null;
  while (Date.now() - t0 < 30000) {
    await sleep(50);
    const elapsed = Date.now() - t0;
    const n = logCount(dataHome);
    while (at.length < 3 && elapsed >= (at.length + 1) * 1000) at.push(n);
    if (n >= BURST) { all = elapsed; break; }
  }
  while (at.length < 3) at.push(logCount(dataHome));
  await sent;
  return { after1s: at[0], after2s: at[1], after3s: at[2], allMs: all };
}

async function child() {
  const grid = await startGrid();
  const out = {};
  try {
    const bob = await browserResident(grid, BOB, false);
    const tess = await browserResident(grid, TESS, true);
    out.browser = await burst(bob, tess.dataHome);
    await tess.stop();
    if ((await Promise.all(['Xvfb', 'WebKitWebDriver'].map(has))).every(Boolean)) {
      await sleep(1000);
      const win = await windowResident(grid);
      out.window = await burst(bob, win.dataHome);
      await win.stop();
    }
    await bob.stop();
  } finally {
    await grid.stop();
  }
  process.stdout.write(`RESULT ${JSON.stringify(out)}\n`);
}

function runChild(client) {
  return new Promise((resolve) => {
    const proc = spawn(process.execPath, [fileURLToPath(import.meta.url)], { env: { ...process.env, ZOPH_CLIENT: client, ZOPH_BENCH_CHILD: '1' }, stdio: ['ignore', 'pipe', 'inherit'] });
    let text = '';
    proc.stdout.on('data', (c) => { text += c.toString(); });
    proc.on('exit', () => {
      const m = text.match(/^RESULT (.*)$/m);
      resolve(m ? JSON.parse(m[1]) : { error: text.trim().split('\n').slice(-3).join(' | ') });
    });
  });
}

if (process.env.ZOPH_BENCH_CHILD) {
  await child();
} else {
  const missing = gridMissing();
  if (missing) {
    console.log(`chatlog-burst: skipped (${missing})`);
  } else {
    const current = process.env.ZOPH_CLIENT || path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'build', 'zoph-client');
    const clients = [['this build', current]];
    if (process.env.ZOPH_ANCHOR_CLIENT) clients.push(['anchor', process.env.ZOPH_ANCHOR_CLIENT]);
    for (let round = 0; round < ROUNDS; round += 1) {
      for (const [label, client] of round % 2 ? [...clients].reverse() : clients) {
        const r = await runChild(client);
        console.log(`chatlog-burst: ${label}, ${BURST} IMs:`, JSON.stringify(r), `(load ${load()})`);
      }
    }
  }
}
