// Front-end measurement: the Inventory workspace opening a folder of 5,000 items on the test grid
// (from the click to the drawn rows, the folder fetch included) and redrawing it for a filter
// (from the typed text to the filtered rows). The first open reads the folder; every later one
// shows the copy the workspace kept and only asks whether the folder moved, so the two are
// printed apart. A measurement, not a test: nothing is asserted. Run by `make bench`.
import fs from 'node:fs';
import { CLIENT, GRID, account, findChromium, launchBrowser, logIn, startGrid, startHost } from '../e2e/browser.mjs';
import { stats } from './bench-host.mjs';

const ROUNDS = 8;
const FOLDER = 'Big Folder';
const ITEMS = 5000;

async function main() {
  for (const [file, what] of [[CLIENT, 'the client'], [GRID, 'the test grid']]) {
    if (!fs.existsSync(file)) { console.log(`inventory-render bench skipped: ${what} (${file}) is not built`); return; }
  }
  if (!findChromium()) { console.log('inventory-render bench skipped: chromium is not installed'); return; }
  const grid = await startGrid([]);
  const client = await startHost();
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    page.setDefaultTimeout(60000);
    await page.goto(client.url);
    await logIn(page, account('Script Tester'), grid.loginUrl);
    await page.click('.zoph-primary-nav [data-gaming-tab="inventory"]');
    await page.locator('#gaming-inventory-rows [data-folder-id]', { hasText: FOLDER }).waitFor({ state: 'visible' });
    const rowCount = () => page.locator('#gaming-inventory-rows .zoph-inventory-row').count();
    const open = [];
    const filter = [];
    let shown = 0;
    for (let r = 0; r < ROUNDS; r += 1) {
      let t0 = performance.now();
      await page.locator('#gaming-inventory-rows [data-folder-id]', { hasText: FOLDER }).click();
      // The folder is drawn once its count shows and its first rows are in (only the rows in
      // view are ever drawn).
      await page.waitForFunction((n) => document.getElementById('gaming-inventory-status').textContent === `${n} shown`
        && document.querySelector('#gaming-inventory-rows .zoph-inventory-row'), ITEMS);
      open.push(performance.now() - t0);
      shown = await rowCount();
      t0 = performance.now();
      // "Item 12" leaves the 100 of Item 1200 to Item 1299.
      await page.fill('#gaming-inventory-filter', 'Item 12');
      await page.waitForFunction(() => document.getElementById('gaming-inventory-status').textContent === '100 shown');
      filter.push(performance.now() - t0);
      await page.fill('#gaming-inventory-filter', '');
      await page.click('#gaming-inventory-up');
      await page.locator('#gaming-inventory-breadcrumb', { hasText: /^Inventory$/ }).waitFor();
    }
    console.log(`inventory-render: "${FOLDER}" of ${ITEMS} items, ${shown} rows in the document`);
    console.log('inventory-render: first open (the folder read), ms from the click to the drawn folder', open[0].toFixed(2));
    console.log('inventory-render: reopened (the kept copy), ms from the click to the drawn folder', JSON.stringify(stats(open.slice(1))));
    console.log('inventory-render: ms from the filter text to the filtered rows', JSON.stringify(stats(filter)));
  } finally {
    await browser.close();
    await client.stop();
    await grid.stop();
  }
}

main().catch((e) => { console.error(`inventory-render bench failed: ${e.message}`); process.exitCode = 1; });
