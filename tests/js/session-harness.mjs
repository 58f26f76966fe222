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
