// Front-end measurement: the world map rendered whole at 11 tiles a side in Chromium, with 500
// and then 5,000 map items over the view and 100 avatars on the radar; prints the time of each
// full render (tiles, labels and every marker) at each load to the next frame (the call, style,
// layout and paint), beside the call alone. A measurement, not a test: nothing is asserted. Run
// by `make bench`.
import fs from 'node:fs';
import { CLIENT, findChromium, launchBrowser, startHost } from '../e2e/browser.mjs';
import { FRAME_CLOCK, loadAverage, stats } from './bench-host.mjs';

const RENDERS = 60;
const LOADS = [500, 5000];
const AVATARS = 100;

async function main() {
  if (!fs.existsSync(CLIENT)) { console.log(`map-render bench skipped: ${CLIENT} is not built`); return; }
  if (!findChromium()) { console.log('map-render bench skipped: chromium is not installed'); return; }
  const client = await startHost();
  const browser = await launchBrowser();
  try {
    for (const items of LOADS) await measure(browser, client, items);
  } finally {
    await browser.close();
    await client.stop();
  }
}

async function measure(browser, client, items) {
  const page = await browser.context.newPage();
  await page.goto(client.url);
  await page.waitForFunction(() => typeof QuorMap !== 'undefined' && document.getElementById('map-canvas'));
  await page.evaluate(FRAME_CLOCK);
  const result = await page.evaluate(async ({ renders, items, avatars, server }) => {
    // Tiles come from the browser host (which has none) and the relay answers nothing: the
    // figures are the view's own work, not the network's.
    QuorBridge.mapTile = () => Promise.resolve({});
    QuorBridge.mapRegions = () => new Promise(() => {});
    QuorNavigation.switchTab('map');
    QuorState.patch({ activeTab: 'map', region: { name: 'Bench', x: 1000, y: 1000 }, position: { x: 128, y: 128, z: 25 } });
    QuorMap.onConnected({ mapServerUrl: server, region: { name: 'Bench', x: 1000, y: 1000 } });
    const radar = [];
    for (let i = 0; i < avatars; i += 1) radar.push({ id: `e0000000-0000-4000-8000-${String(i + 1).padStart(12, '0')}`, name: `Resident ${i}`, pos: { x: (i * 37) % 256, y: (i * 91) % 256, z: 25 } });
    QuorState.patch({ radar });
    const kinds = [6, 1, 7, 10];
    for (const type of kinds) {
      const list = [];
      for (let i = 0; i < items / kinds.length; i += 1) {
        const gx = 995 + (i % 11);
        const gy = 995 + (Math.floor(i / 11) % 11);
        list.push({ gridX: gx, gridY: gy, localX: (i * 53) % 256, localY: (i * 29) % 256, x: gx * 256 + ((i * 53) % 256), y: gy * 256 + ((i * 29) % 256),
          id: '', name: type === 6 ? '' : `Item ${i}`, extra: type === 6 ? 1 + (i % 120) : 512, extra2: type === 1 ? i % 2 : 1000 });
      }
      QuorTransport.emit('map-items', { itemType: type, items: list });
    }
    QuorMap.setViewTiles(11);
    const full = [];
    const call = [];
    for (let r = 0; r < renders; r += 1) {
      await new Promise((done) => requestAnimationFrame(done));
      const t = await window.benchFrame.measure(() => QuorMap.renderTiles());
      full.push(t.frame);
      call.push(t.call);
    }
    return { full, call, tiles: document.querySelectorAll('.map-tile').length, markers: document.querySelectorAll('.map-marker').length };
  }, { renders: RENDERS, items, avatars: AVATARS, server: `${client.url.replace(/\/$/, '')}/bench-tiles/` });
  console.log(`map-render: ${result.tiles} tiles, ${result.markers} markers (${items} map items, ${AVATARS} radar avatars)`);
  console.log(`map-render: ms from a full render at ${result.markers} markers to the next frame`, JSON.stringify(stats(result.full)), `(load ${loadAverage()})`);
  console.log(`map-render: ms of the render call alone at ${result.markers} markers`, JSON.stringify(stats(result.call)));
  await page.close();
}

main().catch((e) => { console.error(`map-render bench failed: ${e.message}`); process.exitCode = 1; });
