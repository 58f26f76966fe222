// Front-end measurement: the radar tab and the side panel beside nearby chat redrawn for 200
// updates of 100 avatars each in Chromium; prints the time of each redraw. A measurement, not a
// test: nothing is asserted. Run by `make bench`.
import fs from 'node:fs';
import { CLIENT, findChromium, launchBrowser, startHost } from '../e2e/browser.mjs';

const AVATARS = 100;
const UPDATES = 200;

function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { frames: s.length, median: at(0.5).toFixed(2), p95: at(0.95).toFixed(2), max: s[s.length - 1].toFixed(2) };
}

async function main() {
  if (!fs.existsSync(CLIENT)) { console.log(`radar-render bench skipped: ${CLIENT} is not built`); return; }
  if (!findChromium()) { console.log('radar-render bench skipped: chromium is not installed'); return; }
  const client = await startHost();
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(client.url);
    await page.waitForFunction(() => typeof QuorRadar !== 'undefined' && document.getElementById('radar-list'));
    const result = await page.evaluate(({ avatars, updates }) => {
      QuorState.patch({ connected: true, activeTab: 'radar' });
      const chatRadar = document.getElementById('chat-radar');
      if (chatRadar) chatRadar.hidden = false;
      const tab = [];
      const side = [];
      for (let u = 0; u < updates; u += 1) {
        const radar = [];
        for (let i = 0; i < avatars; i += 1) {
          radar.push({ id: `e0000000-0000-4000-8000-${String(i + 1).padStart(12, '0')}`, name: i % 13 === 0 ? `Visitor ${i}` : `Resident ${i}`,
            range: (i * 7 + u) % 180, pos: { x: 128, y: 128, z: 25 }, age: '?', status: '', region: 'Bench' });
        }
        QuorState.patch({ radar });
        let t0 = performance.now();
        QuorRadar.render();
        tab.push(performance.now() - t0);
        t0 = performance.now();
        QuorRadar.renderSidebar();
        side.push(performance.now() - t0);
      }
      return { tab, side, rows: document.querySelectorAll('#radar-list .entity-item').length };
    }, { avatars: AVATARS, updates: UPDATES });
    console.log(`radar-render: ${UPDATES} updates of ${AVATARS} avatars; the tab draws ${result.rows} rows`);
    console.log('radar-render: ms per radar tab redraw', JSON.stringify(stats(result.tab)));
    console.log('radar-render: ms per side panel redraw', JSON.stringify(stats(result.side)));
  } finally {
    await browser.close();
    await client.stop();
  }
}

main().catch((e) => { console.error(`radar-render bench failed: ${e.message}`); process.exitCode = 1; });
