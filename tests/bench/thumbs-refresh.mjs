// Front-end measurement: a busy region: 1,000 thumbnails of one talkative resident, then one
// "avatar" notice of the profile cache (a new picture) redraws them all, in Chromium;
// prints the times. A measurement, not a test: nothing is asserted. Run by `make bench`.
import fs from 'node:fs';
import { CLIENT, findChromium, launchBrowser, startHost } from '../e2e/browser.mjs';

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
    const r = await page.evaluate(async ({ thumbs, rounds }) => {
      const host = document.createElement('div');
      document.body.appendChild(host);
      // 1,000 thumbnails of one resident (a talkative neighbour's chat lines, radar, friends).
      const ids = ['aaaaaaaa-0000-4000-8000-000000000001'];
      const t0 = performance.now();
      for (let i = 0; i < thumbs; i += 1) host.appendChild(QuorAvatarThumb.create(ids[0], { label: 'Busy Neighbour' }));
      const created = performance.now() - t0;
      const one = [];
      const all = [];
      for (let k = 0; k < rounds; k += 1) {
        const pic = `bbbbbbbb-0000-4000-8000-${String(k).padStart(12, '0')}`;
        let t = performance.now();
        QuorProfiles.mergeAvatarProfile(ids[0], { imageId: pic });  // all 1,000 show the new picture
        one.push(performance.now() - t);
        t = performance.now();
        QuorAvatarThumb.refreshAll();  // every thumbnail of the page
        all.push(performance.now() - t);
      }
      const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
      return { created, one: med(one), all: med(all), shown: host.querySelectorAll('.avatar-thumb').length };
    }, { thumbs: THUMBS, rounds: ROUNDS });
    console.log(`thumbs-refresh: ${r.shown} thumbnails created in ${r.created.toFixed(1)} ms; `
      + `one "avatar" notice redrawing them median ${r.one.toFixed(2)} ms; `
      + `a page-wide refresh of 1,000 median ${r.all.toFixed(2)} ms`);
  } finally {
    await browser.close();
    await client.stop();
  }
}

main().catch((e) => { console.error(`thumbs-refresh bench failed: ${e.message}`); process.exitCode = 1; });
