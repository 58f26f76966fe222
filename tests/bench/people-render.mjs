// Front-end measurement, in Chromium: ten pages of a 1,000-row people search drawn by the search
// view; the classic People tab (#buddies-list) redrawn with a filter at 1,000 and 5,000 friends;
// and the Friends workspace of the shell, the list residents use, logged in on the test grid as
// Friendly Tester (1,000 friends) and Popular Tester (5,000): one render pass that sorts and draws
// the whole list again (as a new friends list does), and a filter keystroke typed letter by
// letter, each timed as the page's work up to the laid-out list, median and p95. A measurement,
// not a test: nothing is asserted. Run by `make bench`.
import fs from 'node:fs';
import os from 'node:os';
import { CLIENT, account, findChromium, gridMissing, launchBrowser, openLogin, startGrid, startHost, submitLogin, expectShell, logOut } from '../e2e/browser.mjs';
import { stats } from './bench-host.mjs';

const DRAWS = 15;
const KEYS = ['p', 'pa', 'pal', 'pal ', 'pal f', 'pal fr', 'friend0', 'friend00', 'friend004', 'friend0042', 'friend004', '4', '42', '', 'x'];

const load = () => os.loadavg().map((n) => n.toFixed(2)).join(' ');

async function searchAndClassic(browser, url) {
  const page = await browser.context.newPage();
  await page.goto(url);
  await page.waitForFunction(() => typeof QuorSearch !== 'undefined' && document.getElementById('search-results'));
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
      const times = [];
      for (const text of ['member1', 'member12', 'crowd', 'member999', '']) {
        filter.value = text;
        const t1 = performance.now();
        filter.dispatchEvent(new Event('input'));
        await new Promise((r) => setTimeout(r, 210));
        times.push(performance.now() - t1 - 200);
      }
      classic[count] = { times, rows: document.querySelectorAll('#buddies-list .entity-item').length };
    }
    return { searchMs, drawn, classic };
  });
  console.log(`people-render: ten search pages (${result.drawn} rows) drawn in ${result.searchMs.toFixed(0)} ms`);
  for (const [count, r] of Object.entries(result.classic)) {
    console.log(`people-render: classic People tab (#buddies-list), ${Number(count).toLocaleString('en-US')} friends redrawn with a filter: `
      + `${r.times.map((t) => t.toFixed(1)).join(', ')} ms (${r.rows} rows at the end)`);
  }
  await page.close();
}

// In the logged-in page: the Friends workspace's render pass with the list made anew, and the
// filter typed key by key; each timed from its start to the list laid out.
const WORKSPACE = async ({ draws, keys }) => {
  const host = document.getElementById('gaming-friends');
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const full = [];
  for (let i = 0; i < draws; i += 1) {
    await frame();
    let t0 = 0;
    let t1 = 0;
    requestAnimationFrame(() => { t0 = performance.now(); });
    // A new list (as the grid's friends change) is sorted and drawn by the next render pass.
    QuorTransport.emit('buddies-updated', QuorState.get().buddies.map((b) => Object.assign({}, b)));
    requestAnimationFrame(() => { void host.offsetHeight; t1 = performance.now(); });
    await frame();
    await frame();
    full.push(t1 - t0);
  }
  const input = document.getElementById('gaming-friends-filter');
  const typed = [];
  const toFrame = [];
  for (let round = 0; round < 2; round += 1) {
    for (const text of keys) {
      await frame();
      const t0 = performance.now();
      input.value = text;
      input.dispatchEvent(new Event('input', { bubbles: true }));
      void host.offsetHeight;
      typed.push(performance.now() - t0);
      await frame();
      toFrame.push(performance.now() - t0);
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
    const r = await page.evaluate(WORKSPACE, { draws: DRAWS, keys: KEYS });
    const n = count.toLocaleString('en-US');
    console.log(`people-render: Friends workspace, ${n} friends, ms of one render pass sorting and drawing the list anew`, JSON.stringify(stats(r.full)), `(load ${load()})`);
    console.log(`people-render: Friends workspace, ${n} friends, ms of page work per filter keystroke to the laid-out list`, JSON.stringify(stats(r.typed)), `(load ${load()})`);
    console.log(`people-render: Friends workspace, ${n} friends, ms from a filter keystroke to the next frame`, JSON.stringify(stats(r.toFrame)), `(${r.rows} rows drawn at the end)`);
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
