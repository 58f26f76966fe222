// Front-end measurement, in Chromium: ten pages of a 1,000-row people search drawn by the search
// view; the classic People tab (#buddies-list) redrawn with a filter at 1,000 and 5,000 friends;
// and the Friends workspace of the shell, the list residents use, logged in on the test grid as
// Friendly Tester (1,000 friends) and Popular Tester (5,000): one render pass that sorts and draws
// the whole list again (as a new friends list does), and a filter keystroke typed letter by
// letter, each timed to the next frame (the call, style, layout and paint), median and p95. The
// classic tab's filter waits for a pause in the typing: its time counts that pause too, as the
// resident waits for it. A measurement, not a test: nothing is asserted. Run by `make bench`.
import fs from 'node:fs';
import { CLIENT, account, findChromium, gridMissing, launchBrowser, openLogin, startGrid, startHost, submitLogin, expectShell, logOut } from '../e2e/browser.mjs';
import { FRAME_CLOCK, loadAverage, stats } from './bench-host.mjs';

const DRAWS = 15;
const KEYS = ['p', 'pa', 'pal', 'pal ', 'pal f', 'pal fr', 'friend0', 'friend00', 'friend004', 'friend0042', 'friend004', '4', '42', '', 'x'];

async function searchAndClassic(browser, url) {
  const page = await browser.context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => typeof QuorSearch !== 'undefined' && document.getElementById('search-results'));
  await page.evaluate(FRAME_CLOCK);
  const result = await page.evaluate(async () => {
    const id = (i) => `c0a0d000-0000-4000-8000-${String(i).padStart(12, '0')}`;
    const person = (i) => ({ id: id(i), name: `Crowd Member${i}`, userName: `crowd.member${i}`, online: i % 3 === 0 });
    QuorTransport.use({
      searchDirectory: (kind, text, start) => Promise.resolve({
        rows: Array.from({ length: 100 }, (_, k) => person(start + k)), hasMore: start < 900, nextStart: start + 100, statusText: '', note: '',
      }),
    });
    QuorState.patch({ connected: true });
    QuorNavigation.switchTab('search');
    document.getElementById('search-input').value = 'Crowd';
    const t0 = performance.now();
    await QuorSearch.runSearch(false);
    for (let p = 1; p < 10; p += 1) await QuorSearch.runSearch(true);
    const searchMs = performance.now() - t0;
    const drawn = document.querySelectorAll('#search-results .search-result').length;

    const classic = {};
    for (const count of [1000, 5000]) {
      QuorState.patch({ buddies: Array.from({ length: count }, (_, i) => person(i)) });
      QuorNavigation.switchTab('buddies');
      const filter = document.getElementById('buddies-search');
      const list = document.getElementById('buddies-list');
      const times = [];
      const redraws = [];
      for (const text of ['member1', 'member12', 'crowd', 'member999', '']) {
        await new Promise((r) => requestAnimationFrame(r));
        filter.value = text;
        // The resident waits for the filter's pause, then the redraw, then its frame.
        const t = await window.benchFrame.afterChange(list, () => filter.dispatchEvent(new Event('input')));
        times.push(t.frame);
        redraws.push(t.frame - t.changed);
      }
      classic[count] = { times, redraws, rows: document.querySelectorAll('#buddies-list .entity-item').length };
    }
    return { searchMs, drawn, classic };
  });
  console.log(`people-render: ten search pages (${result.drawn} rows) drawn in ${result.searchMs.toFixed(0)} ms`);
  for (const [count, r] of Object.entries(result.classic)) {
    console.log(`people-render: classic People tab (#buddies-list), ${Number(count).toLocaleString('en-US')} friends, ms from a filter keystroke `
      + `to the next frame after the redraw (its pause included): ${r.times.map((t) => t.toFixed(1)).join(', ')}; of that the redraw's frame: `
      + `${r.redraws.map((t) => t.toFixed(1)).join(', ')} (${r.rows} rows at the end)`);
  }
  await page.close();
}

// In the logged-in page: the Friends workspace's render pass with the list made anew, and the
// filter typed key by key; each timed to the next frame (the call, style, layout and paint) and
// as its own call.
const WORKSPACE = async ({ draws, keys }) => {
  const host = document.getElementById('gaming-friends');
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const full = [];
  for (let i = 0; i < draws; i += 1) {
    await frame();
    // A new list (as the grid's friends change) is sorted and drawn by the next render pass.
    const t = await window.benchFrame.measure(() => QuorTransport.emit('buddies-updated', QuorState.get().buddies.map((b) => Object.assign({}, b))));
    full.push(t.frame);
  }
  const input = document.getElementById('gaming-friends-filter');
  const typed = [];
  const toFrame = [];
  for (let round = 0; round < 2; round += 1) {
    for (const text of keys) {
      await frame();
      const t = await window.benchFrame.measure(() => {
        input.value = text;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      });
      typed.push(t.call);
      toFrame.push(t.frame);
    }
  }
  input.value = '';
  input.dispatchEvent(new Event('input', { bubbles: true }));
  return { full, typed, toFrame, rows: host.querySelectorAll('.gaming-friend').length };
};

async function workspace(browser, url, grid) {
  for (const [name, count] of [['Friendly Tester', 1000], ['Popular Tester', 5000]]) {
    const page = await openLogin(browser.context, url, grid.loginUrl);
    page.setDefaultTimeout(180000);
    await submitLogin(page, account(name));
    await expectShell(page);
    await page.waitForFunction((n) => document.getElementById('gaming-friends-summary').textContent.endsWith(`${n} total`), count);
    // The names come after the list: measured once they are in.
    await page.waitForFunction(() => QuorState.get().buddies.every((b) => QuorTransport.getCachedName(b.id)), null, { timeout: 60000, polling: 500 })
      .catch(() => console.log(`people-render: ${name}: not every friend had a name after 60 s`));
    await page.waitForTimeout(2000);
    await page.evaluate(FRAME_CLOCK);
    const r = await page.evaluate(WORKSPACE, { draws: DRAWS, keys: KEYS });
    const n = count.toLocaleString('en-US');
    console.log(`people-render: Friends workspace, ${n} friends, ms from a new list to the next frame (one render pass sorting and drawing it anew)`, JSON.stringify(stats(r.full)), `(load ${loadAverage()})`);
    console.log(`people-render: Friends workspace, ${n} friends, ms of the filter keystroke's own call`, JSON.stringify(stats(r.typed)));
    console.log(`people-render: Friends workspace, ${n} friends, ms from a filter keystroke to the next frame`, JSON.stringify(stats(r.toFrame)), `(${r.rows} rows drawn at the end, load ${loadAverage()})`);
    await logOut(page);
    await page.close();
  }
}

async function main() {
  if (!fs.existsSync(CLIENT)) { console.log(`people-render bench skipped: ${CLIENT} is not built`); return; }
  if (!findChromium()) { console.log('people-render bench skipped: chromium is not installed'); return; }
  const client = await startHost();
  const browser = await launchBrowser();
  let grid = null;
  try {
    await searchAndClassic(browser, client.url);
    const missing = gridMissing();
    if (missing) { console.log(`people-render: the Friends workspace is skipped: ${missing}`); return; }
    grid = await startGrid();
    await workspace(browser, client.url, grid);
  } finally {
    await browser.close();
    await client.stop();
    if (grid) await grid.stop();
  }
}

main().catch((e) => { console.error(`people-render bench failed: ${e.message}`); process.exitCode = 1; });
