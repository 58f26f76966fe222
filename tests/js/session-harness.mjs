// The shared page harness, shaped for the login, session and shell tests: a shell fake that
// can also deliver core events, and pages that load only the modules a test names.
import { loadPage, FakeShell, VirtualClock, settle } from './harness.mjs';

// Plain copy of a value from the page's realm, so node's deep equality can compare it.
export const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

export const flush = settle;

export function makeClock() {
  const clock = new VirtualClock();
  clock.tick = (ms) => clock.advance(ms);
  return clock;
}

class EventShell extends FakeShell {
  constructor(handlers) {
    super(Object.fromEntries(Object.entries(handlers).map(([cmd, h]) => [cmd, (args) => h(plain(args))])));
  }

  named(cmd) { return this.commands(cmd).map((c) => ({ cmd: c.cmd, args: plain(c.args) })); }

  emit(name, payload) {
    for (const cb of this.listeners.get(`corvale-viewer://${name}`) || []) cb(payload);
  }
}

export const makeShell = (handlers = {}) => new EventShell(handlers);

// The real page with only the named modules (paths under src/js without the extension).
export function makePage({ scripts = [], shell = null, clock = makeClock(), before = null, url } = {}) {
  const page = loadPage({ shell, clock, only: scripts, before, url });
  return { ...page, window: page.win, document: page.doc };
}

// The modules every adapter test needs.
export const CORE = ['frame/utils', 'frame/state', 'map/sl-slurl', 'bridge/transport', 'bridge/bridge', 'bridge/sl-bridge'];

// The page's own origin as the hosts serve it, for pages that show pictures: what the core fetched
// is handed over at /picture/..., anything else there is gone (404); blob addresses are counted.
// `sizeOf(path)` gives each picture's size in bytes.
export function pictureOrigin(sizeOf = () => 68) {
  return (win) => {
    let made = 0;
    win.fetch = async (path) => {
      const ok = String(path).startsWith('/picture/') && !String(path).includes('gone');
      return { ok, status: ok ? 200 : 404, blob: async () => ({ size: sizeOf(String(path)) }) };
    };
    win.URL.createObjectURL = () => `blob:http://127.0.0.1/${made += 1}`;
    win.URL.revokeObjectURL = () => {};
  };
}
