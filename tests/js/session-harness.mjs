// A jsdom page with a fake shell and a virtual clock, for the login, session and shell modules.
import { JSDOM } from 'jsdom';
import fs from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const SRC = path.join(ROOT, 'src');

// Plain copy of a value from the page's realm, so node's deep equality can compare it.
export const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

export function makeClock() {
  let now = 1700000000000;
  let seq = 0;
  const timers = new Map();
  const add = (fn, ms, every) => {
    seq += 1;
    timers.set(seq, { at: now + Math.max(0, Number(ms) || 0), fn, every });
    return seq;
  };
  return {
    now: () => now,
    setTimeout: (fn, ms) => add(fn, ms, 0),
    setInterval: (fn, ms) => add(fn, ms, Math.max(1, Number(ms) || 1)),
    clear: (id) => { timers.delete(id); },
    pending: () => timers.size,
    // Runs every timer due within ms, in time order, moving the clock as it goes.
    async tick(ms) {
      const end = now + ms;
      for (;;) {
        let nextId = null;
        let next = null;
        for (const [id, t] of timers) if (t.at <= end && (!next || t.at < next.at)) { nextId = id; next = t; }
        if (!next) break;
        now = next.at;
        if (next.every) next.at += next.every; else timers.delete(nextId);
        next.fn();
        await flush();
      }
      now = end;
      await flush();
    },
  };
}

export async function flush() {
  for (let i = 0; i < 20; i += 1) await new Promise((r) => setImmediate(r));
}

// A fake of the shell's page global: answers commands from a handler table and lets the test
// emit core events.
export function makeShell(handlers = {}) {
  const calls = [];
  const listeners = new Map();
  return {
    calls,
    handlers,
    named: (cmd) => calls.filter((c) => c.cmd === cmd),
    emit(name, payload) {
      for (const cb of listeners.get(`corvale-viewer://${name}`) || []) cb(payload);
    },
    global: {
      invoke(cmd, args) {
        calls.push({ cmd, args: plain(args) });
        const h = handlers[cmd];
        if (!h) return Promise.reject(`Unknown command: ${cmd}`);
        try { return Promise.resolve(h(plain(args), calls)); } catch (e) { return Promise.reject(e); }
      },
      listen(name, cb) {
        if (!listeners.has(name)) listeners.set(name, []);
        listeners.get(name).push(cb);
        return Promise.resolve(() => {});
      },
    },
  };
}

// Loads the page (the real index.html unless html is given) and runs the named scripts, paths
// relative to src/js without the extension, in the page's realm.
export function makePage({ html, scripts = [], shell, clock, before } = {}) {
  const markup = html !== undefined ? html : fs.readFileSync(path.join(SRC, 'index.html'), 'utf8');
  const dom = new JSDOM(markup, { runScripts: 'outside-only', url: 'http://127.0.0.1/', pretendToBeVisual: true });
  const { window } = dom;
  if (shell) window.__ZOPH__ = shell.global;
  if (clock) {
    window.setTimeout = clock.setTimeout;
    window.clearTimeout = clock.clear;
    window.setInterval = clock.setInterval;
    window.clearInterval = clock.clear;
    window.requestAnimationFrame = (fn) => clock.setTimeout(() => fn(clock.now()), 16);
    window.Date.now = clock.now;
  }
  const ctx = dom.getInternalVMContext();
  if (before) before(window);
  for (const s of scripts) {
    const file = path.join(SRC, 'js', `${s}.js`);
    new vm.Script(fs.readFileSync(file, 'utf8'), { filename: file }).runInContext(ctx);
  }
  const run = (code) => new vm.Script(code).runInContext(ctx);
  return { dom, window, document: window.document, run, get: (name) => run(name) };
}

// The modules every adapter test needs, in page order.
export const CORE = ['utils', 'state', 'core/sl-slurl', 'core/transport', 'core/bridge', 'core/sl-bridge'];
