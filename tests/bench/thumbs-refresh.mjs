// Front-end measurement: a busy region: 1,000 thumbnails of one talkative resident on screen,
// then one "avatar" notice of the profile cache (a new picture) redraws them all, and a
// page-wide refresh (the picture host changed) redraws every thumbnail, in Chromium. Each is timed to the next frame (the
// call, style, layout and paint) beside the call alone; median of the rounds, with the machine's
// load. A measurement, not a test: nothing is asserted. Run by `make bench`.
import fs from 'node:fs';
import { CLIENT, findChromium, launchBrowser, startHost } from '../e2e/browser.mjs';
import { FRAME_CLOCK, loadAverage, stats } from './bench-host.mjs';

const THUMBS = 1000;
const ROUNDS = 20;

async function main() {
  if (!fs.existsSync(CLIENT)) { console.log(`thumbs-refresh bench skipped: ${CLIENT} is not built`); return; }
  if (!findChromium()) { console.log('thumbs-refresh bench skipped: chromium is not installed'); return; }
  const client = await startHost();
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(client.url);
    await page.waitForFunction(() => typeof QuorAvatarThumb !== 'undefined' && typeof QuorProfiles !== 'undefined');
    await page.evaluate(FRAME_CLOCK);
    const r = await page.evaluate(async ({ thumbs, rounds }) => {
      // A list over the page, its thumbnails in view as many as fit.
      const host = document.createElement('div');
      host.style.cssText = 'position:fixed;inset:0;z-index:10000;overflow:auto;display:flex;flex-wrap:wrap;gap:4px;background:#222';
      document.body.appendChild(host);
      // The pictures come at once from the page's own blobs (a grid's picture host, without
      // its network): two of their own colours for each round, one from each of two hosts.
      const pictures = new Map();
      const picture = async (hue) => {
        const canvas = document.createElement('canvas');
        canvas.width = 64;
        canvas.height = 64;
        const g = canvas.getContext('2d');
        g.fillStyle = `hsl(${hue} 70% 50%)`;
        g.fillRect(0, 0, 64, 64);
        return URL.createObjectURL(await new Promise((done) => canvas.toBlob(done, 'image/png')));
      };
      for (let k = 0; k < rounds; k += 1) {
        pictures.set(`bbbbbbbb-0000-4000-8000-${String(k).padStart(12, '0')}`, [await picture(k * 18), await picture(k * 18 + 9)]);
      }
      let pictureHost = 0;
      QuorProfiles.textureImageUrl = (texture) => (pictures.get(QuorProfiles.normId(texture)) || [])[pictureHost] || '';
      // 1,000 thumbnails of one resident (a talkative neighbour's chat lines, radar, friends).
      const id = 'aaaaaaaa-0000-4000-8000-000000000001';
      const made = await window.benchFrame.measure(() => {
        for (let i = 0; i < thumbs; i += 1) host.appendChild(QuorAvatarThumb.create(id, { label: 'Busy Neighbour', size: 'sm' }));
      });
      const one = { call: [], frame: [] };
      const all = { call: [], frame: [] };
      const keep = (into, t) => { into.call.push(t.call); into.frame.push(t.frame); };
      for (let k = 0; k < rounds; k += 1) {
        const pic = `bbbbbbbb-0000-4000-8000-${String(k).padStart(12, '0')}`;
        await new Promise((done) => requestAnimationFrame(done));
        // All 1,000 show the new picture.
        keep(one, await window.benchFrame.measure(() => QuorProfiles.mergeAvatarProfile(id, { imageId: pic })));
        await new Promise((done) => requestAnimationFrame(done));
        // The picture host changes: every thumbnail of the page is drawn again from it.
        pictureHost = 1 - pictureHost;
        keep(all, await window.benchFrame.measure(() => QuorAvatarThumb.refreshAll()));
      }
      return { made, one, all, shown: host.querySelectorAll('.avatar-thumb').length, pictures: host.querySelectorAll('img').length };
    }, { thumbs: THUMBS, rounds: ROUNDS });
    console.log(`thumbs-refresh: ${r.shown} thumbnails (${r.pictures} showing the picture) created in ${r.made.call.toFixed(1)} ms, `
      + `${r.made.frame.toFixed(1)} ms to the next frame (load ${loadAverage()})`);
    console.log('thumbs-refresh: one "avatar" notice redrawing them, ms to the next frame', JSON.stringify(stats(r.one.frame)),
      'of the call', JSON.stringify(stats(r.one.call)));
    console.log('thumbs-refresh: a page-wide refresh of 1,000, ms to the next frame', JSON.stringify(stats(r.all.frame)),
      'of the call', JSON.stringify(stats(r.all.call)), `(load ${loadAverage()})`);
  } finally {
    await browser.close();
    await client.stop();
  }
}

main().catch((e) => { console.error(`thumbs-refresh bench failed: ${e.message}`); process.exitCode = 1; });
