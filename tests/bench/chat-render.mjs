// Front-end measurement: 10,000 nearby-chat lines appended to the shell's chat pane in Chromium,
// then the pane scrolled, then the classic chat view drawn with them and scrolled; prints frame
// times. A measurement,
// not a test: nothing is asserted. Run by `make bench`.
import fs from 'node:fs';
import { findChromium, launchBrowser } from '../e2e/browser.mjs';
import { CLIENT, startClient, stats } from './bench-host.mjs';

const LINES = 10000;
const BATCH = 100;  // lines per animation frame while appending
const SCROLL_FRAMES = 240;

async function main() {
  if (!fs.existsSync(CLIENT)) { console.log(`chat-render bench skipped: ${CLIENT} is not built`); return; }
  if (!findChromium()) { console.log('chat-render bench skipped: chromium is not installed'); return; }
  const client = await startClient();
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(client.url);
    await page.waitForFunction(() => typeof QuorState !== 'undefined' && document.getElementById('gaming-chat-messages'));
    const result = await page.evaluate(async ({ lines, batch, scrollFrames }) => {
      // A resident who keeps the longest history the preferences offer.
      localStorage.setItem('zophclient.preferences.v1.account.11111111-0000-0000-0000-000000000001', JSON.stringify({ chatHistoryLimit: lines }));
      QuorState.setChatLimit(lines);
      QuorState.patch({ connected: true, agent: { id: '11111111-0000-0000-0000-000000000001', displayName: 'Bench' } });
      QuorGaming.activateWorkspace('nearby');
      const frame = () => new Promise((r) => requestAnimationFrame(r));
      // The real cost of one burst, not rounded to whole frames: the script's own time plus the
      // next frame's work (its animation callbacks, style, layout and paint). The clock's frame
      // callback is registered before the burst so that it runs first in that frame, and the
      // message posted from it arrives once the frame's rendering is done.
      const frameWork = () => new Promise((resolve) => requestAnimationFrame(() => {
        const start = performance.now();
        const channel = new MessageChannel();
        channel.port1.onmessage = () => resolve(performance.now() - start);
        channel.port2.postMessage(0);
      }));
      const names = ['Ann Smith', 'Bob Jones', 'Cara Lee', 'Dev Null', 'Eve Adams'];
      const append = [];
      const started = performance.now();
      for (let i = 0; i < lines; i += batch) {
        const rendered = frameWork();
        const t0 = performance.now();
        for (let j = i; j < Math.min(lines, i + batch); j += 1) {
          const n = j % names.length;
          QuorState.addChatMessage({
            id: `bench-${j}`, fromId: `aaaaaaaa-0000-0000-0000-00000000000${n}`, fromName: names[n],
            text: j % 7 === 0 ? `see https://example.com/page/${j} for more` : `line ${j}: the quick brown fox jumps over the lazy dog`,
            type: j % 11 === 0 ? 'shout' : 'normal', source: 'agent', timestamp: Date.now(),
          });
        }
        const script = performance.now() - t0;
        append.push(script + await rendered);
      }
      const appendTotal = performance.now() - started;
      const scroll = async (id) => {
        const list = document.getElementById(id);
        const times = [];
        if (!list) return times;
        let last = performance.now();
        for (let f = 0; f < scrollFrames; f += 1) {
          list.scrollTop = (f % 2 === 0) ? (f / scrollFrames) * list.scrollHeight : list.scrollHeight - (f / scrollFrames) * list.scrollHeight;
          await frame();
          const now = performance.now();
          times.push(now - last);
          last = now;
        }
        return times;
      };
      const pane = document.getElementById('gaming-chat-messages');
      const shellScroll = await scroll('gaming-chat-messages');
      // The classic chat view lies under the visible shell, laid out but not shown (its lines are
      // drawn only once it is): for its pass it is shown, the shell set aside, and the chat tab's
      // activation draws it whole.
      const show = (el, prop, value) => { if (el) el.style.setProperty(prop, value, 'important'); };
      show(document.querySelector('#screen-main > .main-body'), 'visibility', 'visible');
      show(document.getElementById('gaming-panel'), 'display', 'none');
      QuorNavigation.switchTab('chat');
      await frame();
      const classic = document.getElementById('chat-messages');
      const classicScroll = await scroll('chat-messages');
      return {
        appendTotal, append, shellScroll, classicScroll,
        stored: QuorState.get().chatMessages.length, shellLines: pane.childElementCount, classicLines: classic ? classic.childElementCount : 0,
      };
    }, { lines: LINES, batch: BATCH, scrollFrames: SCROLL_FRAMES });
    console.log(`chat-render: ${LINES} lines appended in ${result.appendTotal.toFixed(0)} ms (${BATCH} per frame); `
      + `store keeps ${result.stored}, shell pane draws ${result.shellLines}, chat view ${result.classicLines}`);
    console.log('chat-render: ms of work per burst of 100 lines (script and the frame it dirties)', JSON.stringify(stats(result.append)));
    console.log('chat-render: frame ms scrolling the shell pane', JSON.stringify(stats(result.shellScroll)));
    console.log(`chat-render: frame ms scrolling the classic chat view (${result.classicLines} lines drawn)`, JSON.stringify(stats(result.classicScroll)));
  } finally {
    await browser.close();
    client.proc.kill('SIGTERM');
    fs.rmSync(client.home, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(`chat-render bench failed: ${e.message}`); process.exitCode = 1; });
