// Front-end measurement: ten pages of a 1,000-row people search drawn by the search view, and
// 1,000 friends redrawn with a filter by the People tab, in Chromium. A measurement, not a test:
// nothing is asserted. Run by `make bench`.
import fs from 'node:fs';
import { CLIENT, findChromium, launchBrowser, startHost } from '../e2e/browser.mjs';

async function main() {
  if (!fs.existsSync(CLIENT)) { console.log(`people-render bench skipped: ${CLIENT} is not built`); return; }
  if (!findChromium()) { console.log('people-render bench skipped: chromium is not installed'); return; }
  const client = await startHost();
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(client.url);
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

      QuorState.patch({ buddies: Array.from({ length: 1000 }, (_, i) => person(i)) });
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
      return { searchMs, drawn, times, friends: document.querySelectorAll('#buddies-list .entity-item').length };
    });
    console.log(`people-render: ten search pages (${result.drawn} rows) drawn in ${result.searchMs.toFixed(0)} ms`);
    console.log(`people-render: 1,000 friends redrawn with a filter: ${result.times.map((t) => t.toFixed(1)).join(', ')} ms (${result.friends} rows at the end)`);
  } finally {
    await browser.close();
    await client.stop();
  }
}

main().catch((e) => { console.error(`people-render bench failed: ${e.message}`); process.exitCode = 1; });
