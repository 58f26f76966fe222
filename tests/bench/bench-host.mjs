// What the front-end measurements share: the browser host started with data folders of its own,
// and the summary of a list of frame times.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ROOT } from '../e2e/browser.mjs';

export const CLIENT = process.env.ZOPH_CLIENT || path.join(ROOT, 'build', 'zoph-client');

export function startClient() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zoph-bench-'));
  const env = { ...process.env };
  for (const k of ['XDG_DATA_HOME', 'XDG_STATE_HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME']) {
    env[k] = path.join(home, k.toLowerCase());
    fs.mkdirSync(env[k]);
  }
  return new Promise((resolve, reject) => {
    const proc = spawn(CLIENT, ['--serve', '--port', '0'], { env, stdio: ['ignore', 'pipe', 'ignore'] });
    let buf = '';
    const timer = setTimeout(() => { proc.kill('SIGTERM'); reject(new Error('the browser host printed no serving line')); }, 15000);
    proc.stdout.on('data', (c) => {
      buf += c.toString();
      const m = buf.match(/serving (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)/);
      if (m) { clearTimeout(timer); resolve({ proc, home, url: m[1] }); }
    });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`the browser host exited with ${code}`)); });
  });
}

export function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return { frames: s.length, median: at(0.5).toFixed(2), p95: at(0.95).toFixed(2), max: s[s.length - 1].toFixed(2) };
}


export const loadAverage = () => os.loadavg().map((n) => n.toFixed(2)).join(' ');

// In the page (page.evaluate(FRAME_CLOCK) once per page): window.benchFrame, the time a
// resident waits for a change to be on screen.
//   benchFrame.measure(work): runs work (a function; a promise it answers is awaited) and
//     answers {call, frame}: call the work's own time; frame that plus the next frame's work
//     (its animation callbacks, the views' deferred draws among them, style, layout and paint).
//     The clock's frame callback is registered before the work, so that it runs first in that
//     frame, and a message posted from it arrives once the frame's rendering is done: the idle
//     time until the frame is not counted. Work that spans a frame (an awaited answer) is
//     counted whole instead, from its start to the end of the first frame after it.
//   benchFrame.afterChange(node, start): runs start and answers {changed, frame}: the time until
//     the first change below node (a debounced draw, say) and until the end of the frame after it.
export const FRAME_CLOCK = () => {
  const clock = (onStart) => new Promise((resolve) => requestAnimationFrame(() => {
    if (onStart) onStart();
    const start = performance.now();
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve(performance.now() - start);
    channel.port2.postMessage(0);
  }));
  window.benchFrame = {
    async measure(work) {
      let spanned = false;
      const next = clock(() => { spanned = true; });
      const t0 = performance.now();
      const answer = work();
      if (answer && typeof answer.then === 'function') await answer;
      const call = performance.now() - t0;
      if (!spanned) return { call, frame: call + await next };
      await clock();
      return { call, frame: performance.now() - t0 };
    },
    afterChange(node, start) {
      return new Promise((resolve) => {
        const t0 = performance.now();
        const watch = new MutationObserver(() => {
          watch.disconnect();
          const changed = performance.now() - t0;
          clock().then((rest) => resolve({ changed, frame: changed + rest }));
        });
        watch.observe(node, { childList: true, subtree: true, characterData: true, attributes: true });
        start();
      });
    },
  };
};
