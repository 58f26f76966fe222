// Front-end measurement: the nearby-objects pane drawing 1,000 linkset roots (five prims each,
// names and owners filled in) in Chromium, from the list command's answer to the drawn table,
// and redrawn for a sort by name. Prints the time of each draw to the next frame (the call, style,
// layout and paint). A measurement, not a test: nothing is asserted. Run by `make bench`.
import fs from 'node:fs';
import { CLIENT, findChromium, launchBrowser, startHost } from '../e2e/browser.mjs';
import { FRAME_CLOCK, loadAverage, stats } from './bench-host.mjs';

const ROOTS = 1000;
const DRAWS = 30;

async function main() {
  if (!fs.existsSync(CLIENT)) { console.log(`objects-render bench skipped: ${CLIENT} is not built`); return; }
  if (!findChromium()) { console.log('objects-render bench skipped: chromium is not installed'); return; }
  const client = await startHost();
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(client.url);
    await page.waitForFunction(() => typeof QuorInteract !== 'undefined' && document.getElementById('objects-rows'));
    await page.evaluate(FRAME_CLOCK);
    const result = await page.evaluate(async ({ roots, draws }) => {
      const id = (n) => `0b1ec700-0000-4000-8000-${String(n).padStart(12, '0')}`;
      const entries = [];
      for (let i = 0; i < roots; i += 1) {
        const local = 10000 + i * 5;
        const children = [];
        for (let c = 1; c < 5; c += 1) {
          children.push({ id: id(local + c), localId: local + c, name: `Part ${c}`, ownerId: id(500 + (i % 40)), distance: (i % 250) + c * 0.1 });
        }
        entries.push({ id: id(local), localId: local, name: `Object ${i}`, ownerId: id(500 + (i % 40)), distance: (i * 37) % 250, children });
      }
      const answer = { entries, pending: 0, tracked: roots * 5, cached: roots * 5, roots, nearest: 0, interest360: true };
      // The list command answers at once, so only the pane's own work is timed.
      QuorBridge.invoke = (command) => Promise.resolve(command === 'sl_nearby_objects' ? answer : {});
      QuorState.patch({ connected: true, sessionLost: false });
      const pane = document.getElementById('objects-rows');
      const load = [];
      const sort = [];
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      for (let d = 0; d < draws; d += 1) {
        await frame();
        load.push((await window.benchFrame.measure(() => QuorInteract.refreshObjects())).frame);
        const header = document.querySelector('#interact-pane-objects [data-sort="name"]');
        await frame();
        sort.push((await window.benchFrame.measure(() => header.click())).frame);
      }
      return { load, sort, rows: pane.querySelectorAll('tr.objects-row').length };
    }, { roots: ROOTS, draws: DRAWS });
    console.log(`objects-render: ${ROOTS} roots of 5 prims; the pane draws ${result.rows} rows`);
    console.log('objects-render: ms from a load to the next frame', JSON.stringify(stats(result.load)), `(load ${loadAverage()})`);
    console.log('objects-render: ms from a sort by name to the next frame', JSON.stringify(stats(result.sort)));
  } finally {
    await browser.close();
    await client.stop();
  }
}

main().catch((e) => { console.error(`objects-render bench failed: ${e.message}`); process.exitCode = 1; });
