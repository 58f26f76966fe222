// Front-end measurement, in Chromium: a crowd of 100 avatars around a resident logged in on the
// test grid, their radar updated 200 times (each avatar a little farther or nearer, as the
// simulator's coarse locations move them), with the home dashboard on screen (its nearby list
// and radar), then with the radar view open over it, then in nearby chat with the side panel
// shown. Each update is timed to the next frame: the store's change, the views' draws it
// schedules, style, layout and paint. Then the radar view's and the side panel's draws are
// timed alone, called straight. Median and p95, with the machine's load. A measurement, not a
// test: nothing is asserted. Run by `make bench`.
import fs from 'node:fs';
import { CLIENT, GRID, account, findChromium, launchBrowser, logIn, startGrid, startHost } from '../e2e/browser.mjs';
import { FRAME_CLOCK, loadAverage, stats } from './bench-host.mjs';

const AVATARS = 100;
const UPDATES = 200;

// In the page: `updates` radar updates of `avatars` residents, each timed to the next frame,
// or (calls given) each view's draw timed alone.
const UPDATE = async ({ avatars, updates, calls }) => {
  const crowd = (u) => {
    const radar = [];
    for (let i = 0; i < avatars; i += 1) {
      radar.push({
        id: `e0000000-0000-4000-8000-${String(i + 1).padStart(12, '0')}`, name: i % 13 === 0 ? `Visitor ${i}` : `Resident ${i}`,
        range: (i * 7 + u) % 180, pos: { x: (i * 37 + u) % 256, y: (i * 91) % 256, z: 25 }, age: '?', status: '', region: 'Zoph Test Region',
      });
    }
    return radar;
  };
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  // The crowd is the bench's alone: the live session's own radar updates (the resident alone on
  // the test grid, no one around) are held back while it runs, so that none draws an empty radar
  // over the crowd.
  const patch = QuorState.patch;
  let ours = false;
  QuorState.patch = function benchPatch(changes, ...rest) {
    if (!ours && changes && typeof changes === 'object' && 'radar' in changes) return undefined;
    return patch.call(this, changes, ...rest);
  };
  const say = (radar) => { ours = true; try { QuorState.patch({ radar }); } finally { ours = false; } };
  const out = { frame: [], call: [], tab: [], side: [], short: 0 };
  for (let u = 0; u < updates; u += 1) {
    const radar = crowd(u);
    await frame();
    if (calls) {
      say(radar);
      let t0 = performance.now();
      QuorRadar.render();
      out.tab.push(performance.now() - t0);
      t0 = performance.now();
      QuorRadar.renderSidebar();
      out.side.push(performance.now() - t0);
      continue;
    }
    const t = await window.benchFrame.measure(() => say(radar));
    out.frame.push(t.frame);
    out.call.push(t.call);
    if (QuorState.get().radar.length !== avatars) out.short += 1;
  }
  QuorState.patch = patch;
  out.rows = {
    home: document.querySelectorAll('#gaming-people .gaming-person').length,
    dots: document.querySelectorAll('#zoph-home-radar-dots .zoph-home-radar__dot').length,
    tab: document.querySelectorAll('#radar-list .entity-item').length,
    side: document.querySelectorAll('#chat-radar-list .chat-radar__item').length,
  };
  return out;
};

async function main() {
  for (const [file, what] of [[CLIENT, 'the client'], [GRID, 'the test grid']]) {
    if (!fs.existsSync(file)) { console.log(`radar-render bench skipped: ${what} (${file}) is not built`); return; }
  }
  if (!findChromium()) { console.log('radar-render bench skipped: chromium is not installed'); return; }
  const grid = await startGrid();
  const client = await startHost();
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    page.setDefaultTimeout(120000);
    await page.goto(client.url);
    await logIn(page, account('Quiet Tester'), grid.loginUrl);
    await page.evaluate(FRAME_CLOCK);
    const say = (what, r, rows) => {
      console.log(`radar-render: ${what}, ms from a radar update to the next frame`, JSON.stringify(stats(r.frame)), `(load ${loadAverage()})`);
      console.log(`radar-render: ${what}, ms of the update's own call`, JSON.stringify(stats(r.call)), `(${rows}; ${r.short} of ${UPDATES} updates left without the crowd)`);
    };
    const arg = { avatars: AVATARS, updates: UPDATES, calls: false };

    let r = await page.evaluate(UPDATE, arg);
    say('home dashboard', r, `${r.rows.home} nearby rows, ${r.rows.dots} radar dots`);

    await page.click('#zoph-people-radar-open');
    await page.locator('#radar-list').waitFor({ state: 'visible' });
    r = await page.evaluate(UPDATE, arg);
    say('radar view open over the dashboard', r, `${r.rows.tab} radar view rows, ${r.rows.home} nearby rows`);
    await page.keyboard.press('Escape');

    await page.evaluate(() => { QuorGaming.activateWorkspace('nearby'); QuorSettings.set('chatRadarPanel', true); });
    r = await page.evaluate(UPDATE, arg);
    say('nearby chat with the side panel', r, `${r.rows.side} side panel rows`);

    r = await page.evaluate(UPDATE, { ...arg, calls: true });
    console.log(`radar-render: ms of the radar view's draw alone (${r.rows.tab} rows)`, JSON.stringify(stats(r.tab)));
    console.log(`radar-render: ms of the side panel's draw alone (${r.rows.side} rows)`, JSON.stringify(stats(r.side)), `(load ${loadAverage()})`);
  } finally {
    await browser.close();
    await client.stop();
    await grid.stop();
  }
}

main().catch((e) => { console.error(`radar-render bench failed: ${e.message}`); process.exitCode = 1; });
