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

