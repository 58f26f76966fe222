// End-to-end measurement of a resident's load on the test grid, as the resident meets it: Large
// Tester logs in through the browser host and opens inventory folders of 5,000, 20,000 and
// 100,000 items (time from the click to the first rows drawn; the client's memory after each
// open of the largest, which must stay flat), types a filter into the large one (time
// per keystroke to the redrawn rows), then the region is filled to 20,000 prims and the objects
// pane loads them (time from Load to the first rows drawn, and to every row listed). The longest
// frame of each phase and the memory of the client process (its resident set) after each are
// printed with the machine's load. A measurement, not a test: nothing is asserted. Run by
// `make bench`.
import fs from 'node:fs';
import os from 'node:os';
import { account, findChromium, gridMissing, launchBrowser, openLogin, startGrid, startHost, submitLogin, expectShell } from '../e2e/browser.mjs';
import { FRAME_CLOCK, stats } from './bench-host.mjs';

const SMALL_RUNS = 5;
const LARGE_RUNS = 3;
const LOAD_RUNS = 5;
const PRIMS = 20000;

const load = () => os.loadavg().map((n) => n.toFixed(2)).join(' ');
const rssMb = (pid) => {
  const m = /VmRSS:\s+(\d+) kB/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
  return m ? (Number(m[1]) / 1024).toFixed(1) : '?';
};
const say = (text, value) => console.log(`resident-load: ${text}`, typeof value === 'string' ? value : JSON.stringify(value), `(load ${load()})`);

// In the page: gaps between animation frames from now on, and the time until a check holds,
// looked at once a frame, to the end of the frame it first holds in (its layout and paint).
const FRAMES = () => {
  window.benchGaps = [];
  let last = performance.now();
  const tick = (t) => { window.benchGaps.push(t - last); last = t; requestAnimationFrame(tick); };
  requestAnimationFrame(tick);
};
const longest = (page) => page.evaluate(() => { const g = window.benchGaps.splice(0); return g.length ? Math.max(...g).toFixed(1) : '0'; });

async function timeUntil(page, start, check, arg) {
  return page.evaluate(async ({ start: s, check: c, arg: a }) => {
    const holds = new Function('arg', `return (${c})(arg);`);
    const t0 = performance.now();
    new Function('arg', `(${s})(arg);`)(a);
    for (;;) {
      await new Promise((r) => requestAnimationFrame(r));
      if (holds(a)) {
        await new Promise((r) => { const c = new MessageChannel(); c.port1.onmessage = r; c.port2.postMessage(0); });
        return performance.now() - t0;
      }
      if (performance.now() - t0 > 60000) return -1;
    }
  }, { start: start.toString(), check: check.toString(), arg });
}

// In the page: Load pressed, then the first frame that shows rows of the new listing (its answer
// has arrived) and the first frame after every page is in; -1 when that takes over 60 s.
async function loadTimes() {
  const bridge = QuorBridge;
  const invoke = bridge.invoke;
  let answered = false;
  bridge.invoke = (command, args) => {
    const call = invoke.call(bridge, command, args);
    if (command === 'sl_nearby_objects') call.then(() => { answered = true; }, () => {});
    return call;
  };
  const t0 = performance.now();
  let first = -1;
  try {
    document.getElementById('objects-refresh').click();
    for (;;) {
      await new Promise((r) => requestAnimationFrame(r));
      const rows = !!document.querySelector('#objects-rows tr.objects-row');
      if (first < 0 && answered && rows) first = performance.now() - t0;
      if (first >= 0 && !document.getElementById('objects-refresh').disabled) return { first, whole: performance.now() - t0 };
      if (performance.now() - t0 > 60000) return { first, whole: -1 };
    }
  } finally {
    bridge.invoke = invoke;
  }
}

const clickFolder = (a) => { [...document.querySelectorAll('#gaming-inventory-rows [data-folder-name]')].find((b) => b.dataset.folderName === a.folder).click(); };
const rowShown = (a) => [...document.querySelectorAll('#gaming-inventory-rows .zoph-inventory-row__name')].some((e) => e.textContent.includes(a.first) && e.getBoundingClientRect().height > 0);

// The time from the click on a folder to its first row drawn; -1 when it never shows (60 s).
async function openFolder(page, folder, first) {
  await page.locator('#gaming-inventory-rows [data-folder-name]', { hasText: folder }).first().waitFor();
  return timeUntil(page, clickFolder, rowShown, { folder, first });
}

async function goUp(page) {
  await page.click('#gaming-inventory-up');
  await page.locator('#gaming-inventory-rows [data-folder-name="5000 items"]').waitFor();
}

async function main() {
  const missing = gridMissing();
  if (missing) { console.log(`resident-load bench skipped: ${missing}`); return; }
  if (!findChromium()) { console.log('resident-load bench skipped: chromium is not installed'); return; }
  const grid = await startGrid();
  const host = await startHost();
  const browser = await launchBrowser();
  try {
    const page = await openLogin(browser.context, host.url, grid.loginUrl);
    page.setDefaultTimeout(180000);
    await submitLogin(page, account('Large Tester'));
    await expectShell(page);
    say('client process after login, MB RSS', rssMb(host.proc.pid));
    await page.evaluate(FRAMES);

    // Inventory: the root, then each large folder, several times.
    await page.click('.zoph-primary-nav [data-gaming-tab="inventory"]');
    await page.locator('#gaming-inventory-rows [data-folder-name="5000 items"]').waitFor();
    await longest(page);
    const small = [];
    for (let i = 0; i < SMALL_RUNS; i += 1) {
      small.push(await openFolder(page, '5000 items', 'Object 000001'));
      await goUp(page);
    }
    // The first open reads the folder; later ones show the folder kept and only ask whether it moved.
    say('5,000-item folder, first open, ms from the click to the first rows', small[0].toFixed(1));
    say('5,000-item folder, opened again, ms from the click to the first rows', stats(small.slice(1)));
    const middle = await openFolder(page, '20000 items', 'Object 000001');
    say('20,000-item folder, first open, ms from the click to the first rows', middle.toFixed(1));
    await goUp(page);
    const large = [];
    const largeRss = [];
    for (let i = 0; i < LARGE_RUNS; i += 1) {
      const ms = await openFolder(page, '100000 items', 'Object 000001');
      large.push(ms);
      if (ms < 0) break;  // it never opened
      // A reopen shows the kept copy at once and reads the folder again behind it: the memory is
      // looked at once that read has had time to end.
      await new Promise((r) => setTimeout(r, 2500));
      largeRss.push(rssMb(host.proc.pid));
      if (i + 1 < LARGE_RUNS) await goUp(page);
    }
    if (large.includes(-1)) {
      say('100,000-item folder', 'did not open within 60 s');
      // What is shown now is the folder the list kept; the rest is measured on it.
    } else {
      say('100,000-item folder, first open, ms from the click to the first rows', large[0].toFixed(1));
      say('100,000-item folder, opened again, ms from the click to the first rows', stats(large.slice(1)));
      say('client process after each open of the 100,000-item folder, MB RSS', largeRss.join(', '));
    }
    await page.evaluate(FRAME_CLOCK);
    const keys = await page.evaluate(async () => {
      const input = document.getElementById('gaming-inventory-filter');
      const times = [];
      for (const text of ['c', 'ch', 'cha', 'chai', 'chair', 'chai', 'cha', 'ch', 'c', '']) {
        await new Promise((r) => requestAnimationFrame(r));
        const t = await window.benchFrame.measure(() => {
          input.value = text;
          input.dispatchEvent(new Event('input', { bubbles: true }));
        });
        times.push(t.frame);
      }
      return times;
    });
    say('filter of the 100,000-item folder, ms per keystroke to the next frame', stats(keys));
    say('inventory phase, longest frame ms', await longest(page));
    say('client process after opening both folders, MB RSS', rssMb(host.proc.pid));

    // Objects: 20,000 prims in the region, every one within the widest range.
    grid.control(`objects ${PRIMS}`);
    await page.click('.zoph-primary-nav [data-gaming-tab="objects"]');
    await page.locator('#interact-pane-objects').waitFor({ state: 'visible' });
    await page.selectOption('#objects-range', '384');
    const title = () => Number((/\((?:\d+ of )?(\d+) roots/.exec(document.getElementById('objects-title').textContent) || [])[1] || 0);
    // The region's updates take a moment to arrive: Load until the table holds them all.
    for (let i = 0; i < 60; i += 1) {
      await page.locator('#objects-refresh:not([disabled])').click();
      await page.locator('#objects-refresh:not([disabled])').waitFor();
      if (await page.evaluate(title) >= PRIMS) break;
      await new Promise((r) => setTimeout(r, 1000));
    }
    say('objects listed', String(await page.evaluate(title)));
    await longest(page);
    const first = [];
    const whole = [];
    for (let i = 0; i < LOAD_RUNS; i += 1) {
      const t = await page.evaluate(loadTimes);
      first.push(t.first);
      whole.push(t.whole);
      await new Promise((r) => setTimeout(r, 500));
    }
    say(`objects at ${PRIMS} prims, ms from Load to the first rows drawn`, stats(first));
    say(`objects at ${PRIMS} prims, ms from Load to every row listed (Load enabled again)`, stats(whole));
    say('objects phase, longest frame ms', await longest(page));
    say('objects rows in the document', String(await page.evaluate(() => document.querySelectorAll('#objects-rows tr.objects-row').length)));
    say('client process with both opened, MB RSS', rssMb(host.proc.pid));
  } finally {
    await browser.close();
    await host.stop();
    await grid.stop();
  }
}

main().catch((e) => { console.error(`resident-load bench failed: ${e.message}`); process.exitCode = 1; });
