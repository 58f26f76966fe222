// Front-end measurement: the notecards view in Chromium rendering a list of 5,000 notecards and
// filtering it keystroke by keystroke; prints the times to the next frame (the call, style, layout
// and paint). A measurement, not a test: nothing is asserted. Run by `make bench`.
import fs from 'node:fs';
import { findChromium, launchBrowser } from '../e2e/browser.mjs';
import { CLIENT, FRAME_CLOCK, loadAverage, startClient, stats } from './bench-host.mjs';

const ENTRIES = 5000;
const FILTER = 'note 12';

async function main() {
  if (!fs.existsSync(CLIENT)) { console.log(`notecards-render bench skipped: ${CLIENT} is not built`); return; }
  if (!findChromium()) { console.log('notecards-render bench skipped: chromium is not installed'); return; }
  const client = await startClient();
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(client.url);
    await page.waitForFunction(() => typeof QuorNotecards !== 'undefined' && document.getElementById('notecards-items'));
    await page.evaluate(FRAME_CLOCK);
    const result = await page.evaluate(async ({ entries, filter }) => {
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      const list = Array.from({ length: entries }, (_, i) => ({
        itemId: `a1000001-0000-4000-8000-${String(i).padStart(12, '0')}`, assetId: '', creatorId: '', lastOwnerId: '', name: `Note ${i}`,
      }));
      QuorTransport.use({ listNotecards: async () => ({ ok: true, notecards: list }) });
      QuorState.patch({ connected: true, agent: { id: '11111111-0000-0000-0000-000000000001' } });
      QuorNavigation.switchTab('notecards');
      await frame();
      const load = (await window.benchFrame.measure(() => QuorNotecards.reload())).frame;
      const field = document.getElementById('notecards-filter');
      const typing = [];
      for (let n = 1; n <= filter.length; n += 1) {
        await frame();
        typing.push((await window.benchFrame.measure(() => {
          field.value = filter.slice(0, n);
          field.dispatchEvent(new Event('input'));
        })).frame);
      }
      return { load, typing, shown: document.querySelectorAll('#notecards-items li:not([hidden]) button').length };
    }, { entries: ENTRIES, filter: FILTER });
    console.log(`notecards-render: ${ENTRIES} notecards listed and drawn in ${result.load.toFixed(1)} ms to the next frame; "${FILTER}" leaves ${result.shown}`);
    console.log('notecards-render: ms from a filter keystroke to the next frame', JSON.stringify(stats(result.typing)), `(load ${loadAverage()})`);
  } finally {
    await browser.close();
    client.proc.kill('SIGTERM');
    fs.rmSync(client.home, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(`notecards-render bench failed: ${e.message}`); process.exitCode = 1; });
