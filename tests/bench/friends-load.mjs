// End-to-end measurement of a login with many friends on the test grid, through the browser
// host: Quiet Tester (no friends), Friendly Tester (1,000) and Popular Tester (5,000) log in, and
// for each login the page records, from the click on Log in: the time to a usable shell (shown
// and online, the friends list drawn with every friend counted, and from then a second of
// frames each within 50 ms of the one before), the time until every friend has a name, and, in
// the 10 s after "connected", the frames over 50 ms and over 100 ms, the longest frame, the
// pictures asked (properties requests the page sent) and the name events received. Median of a
// few runs each, with the machine's load. A measurement, not a test: nothing is asserted. Run by
// `make bench`.
import os from 'node:os';
import { account, findChromium, gridMissing, launchBrowser, openLogin, startGrid, startHost, submitLogin } from '../e2e/browser.mjs';

const RUNS = 3;
const AFTER_MS = 10000;
const GIVE_UP_MS = 90000;
const SMOOTH_MS = 1000;
const WHO = [['Quiet Tester', 0], ['Friendly Tester', 1000], ['Popular Tester', 5000]];

const load = () => os.loadavg().map((n) => n.toFixed(2)).join(' ');
const median = (a) => { const s = [...a].sort((x, y) => x - y); return s.length ? s[Math.floor(s.length / 2)] : NaN; };

// In the page, before the click: one look a frame from the click on, keeping every frame.
const WATCH = ({ expected, afterMs, giveUpMs }) => {
  const w = { t0: -1, connected: -1, ready: -1, named: -1, frames: [], asked: 0, askedAfter: -1, nameEvents: 0, done: false };
  window.benchFriends = w;
  const invoke = QuorBridge.invoke;
  QuorBridge.invoke = (command, args) => {
    if (command === 'sl_request_avatar_properties') w.asked += 1;
    return invoke.call(QuorBridge, command, args);
  };
  const named = new Set();
  QuorTransport.on('names-updated', (p) => {
    w.nameEvents += 1;
    for (const n of p && Array.isArray(p.names) ? p.names : []) if (n && n.id) named.add(String(n.id).toLowerCase());
  });
  QuorTransport.on('connected', () => { if (w.connected < 0) w.connected = performance.now() - w.t0; });
  const friendsIds = () => (QuorState.get().buddies || []).map((b) => String(b.id).toLowerCase());
  const shellReady = () => {
    const main = document.getElementById('screen-main');
    if (!main || main.hidden || !main.getBoundingClientRect().height || !QuorState.gridOnline()) return false;
    const summary = document.getElementById('gaming-friends-summary');
    const list = document.getElementById('gaming-friends');
    return !!summary && summary.textContent.endsWith(`${expected} total`) && !!list && !!list.firstElementChild;
  };
  document.getElementById('login-submit').addEventListener('click', () => {
    w.t0 = performance.now();
    let last = w.t0;
    const tick = (t) => {
      const since = t - w.t0;
      w.frames.push([since, t - last]);
      last = t;
      if (w.connected >= 0 && since - w.connected > afterMs && w.askedAfter < 0) w.askedAfter = w.asked;
      if (w.ready < 0 && shellReady()) w.ready = since;
      if (w.named < 0 && w.connected >= 0 && (expected === 0 || (named.size >= expected && friendsIds().every((id) => named.has(id))))) w.named = since;
      if (since > giveUpMs || (w.askedAfter >= 0 && w.ready >= 0 && w.named >= 0)) { w.done = true; return; }
      requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }, { capture: true, once: true });
};

// Usable: the first frame, once the shell is ready, that starts a second of frames each
// painted within 50 ms of the one before (the page answers the resident); -1 when none does.
function usableAt(w) {
  if (w.ready < 0) return -1;
  const f = w.frames;
  for (let i = 0; i < f.length; i += 1) {
    if (f[i][0] < w.ready) continue;
    let j = i + 1;
    while (j < f.length && f[j][1] < 50 && f[j][0] - f[i][0] < SMOOTH_MS) j += 1;
    if (j < f.length && f[j][0] - f[i][0] >= SMOOTH_MS) return f[i][0];
  }
  return -1;
}

async function main() {
  const missing = gridMissing();
  if (missing) { console.log(`friends-load bench skipped: ${missing}`); return; }
  if (!findChromium()) { console.log('friends-load bench skipped: chromium is not installed'); return; }
  const grid = await startGrid();
  const browser = await launchBrowser();
  try {
    for (const [name, expected] of WHO) {
      const runs = [];
      for (let run = 0; run < RUNS; run += 1) {
        // A browser host of its own for each login: what one session left running never slows
        // the next, and the session ends with it.
        const host = await startHost();
        const page = await openLogin(browser.context, host.url, grid.loginUrl);
        page.setDefaultTimeout(GIVE_UP_MS + 30000);
        await page.evaluate(WATCH, { expected, afterMs: AFTER_MS, giveUpMs: GIVE_UP_MS });
        await submitLogin(page, account(name));
        await page.waitForFunction(() => window.benchFriends.done, null, { polling: 500 });
        const w = await page.evaluate(() => window.benchFriends);
        w.usable = usableAt(w);
        w.gaps = w.frames.filter(([since]) => w.connected >= 0 && since >= w.connected && since - w.connected <= AFTER_MS).map(([, gap]) => gap);
        runs.push(w);
        await page.close();
        await host.stop();
      }
      const pick = (f) => runs.map(f);
      const shown = (a) => a.map((v) => (v < 0 ? 'never' : v.toFixed(0))).join(', ');
      const out = {
        usableMs: shown(pick((w) => w.usable)),
        connectedMs: shown(pick((w) => w.connected)),
        shellReadyMs: shown(pick((w) => w.ready)),
        allNamedMs: shown(pick((w) => w.named)),
        framesOver50: pick((w) => w.gaps.filter((g) => g > 50).length).join(', '),
        framesOver100: pick((w) => w.gaps.filter((g) => g > 100).length).join(', '),
        longestFrameMs: pick((w) => (w.gaps.length ? Math.max(...w.gaps) : 0).toFixed(0)).join(', '),
        picturesAsked: pick((w) => (w.askedAfter >= 0 ? w.askedAfter : w.asked)).join(', '),
        nameEvents: pick((w) => w.nameEvents).join(', '),
      };
      const usable = runs.map((w) => w.usable).filter((v) => v >= 0);
      console.log(`friends-load: ${name}, ${expected.toLocaleString('en-US')} friends, median usable ${usable.length ? median(usable).toFixed(0) : 'never'} ms`,
        JSON.stringify(out), `(load ${load()})`);
    }
  } finally {
    await browser.close();
    await grid.stop();
  }
}

main().catch((e) => { console.error(`friends-load bench failed: ${e.message}`); process.exitCode = 1; });
