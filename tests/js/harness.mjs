// Loads the real page and its script modules into jsdom with a fake shell global and a
// virtual clock, so front-end modules can be driven without a browser or the core.
import { readFileSync, existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import vm from 'node:vm';
import { JSDOM } from 'jsdom';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const SRC = path.join(ROOT, 'src');

export function modulePaths() {
  const page = readFileSync(path.join(SRC, 'index.html'), 'utf8');
  return Array.from(page.matchAll(/<script src="js\/([^"]+)\.js"><\/script>/g), (m) => m[1]);
}

// Section files of a module (the module, the global its sections register on): they sit just
// before the module in the page, each in the folder of its capability, and load with it. A file
// is a section of the module whose registry it writes to.
export const SECTION_OWNERS = [['frame/utils', 'QuorUtilsParts'], ['frame/gaming', 'QuorGamingParts'], ['people/profile', 'QuorProfileParts']];
const sectionOwner = new Map();
export const ownerOf = (mod) => {
  if (!sectionOwner.has(mod)) {
    const file = path.join(SRC, 'js', `${mod}.js`);
    const code = existsSync(file) ? readFileSync(file, 'utf8') : '';
    const found = SECTION_OWNERS.find(([, registry]) => new RegExp(`^${registry}(?:\\.\\w+|\\['[\\w-]+'\\]) = `, 'm').test(code));
    sectionOwner.set(mod, found ? found[0] : mod);
  }
  return sectionOwner.get(mod);
};
export const sectionsOf = (owner) => modulePaths().filter((p) => p !== owner && ownerOf(p) === owner);

// A clock whose timers run only when the test advances it.
export class VirtualClock {
  constructor(start = 1_700_000_000_000) {
    this.now = start;
    this.timers = new Map();
    this.nextId = 1;
  }

  install(win) {
    const clock = this;
    win.setTimeout = (fn, ms = 0, ...args) => clock.add(fn, ms, args, false);
    win.setInterval = (fn, ms = 0, ...args) => clock.add(fn, ms, args, true);
    win.clearTimeout = (id) => clock.timers.delete(id);
    win.clearInterval = (id) => clock.timers.delete(id);
    win.requestAnimationFrame = (fn) => clock.add(() => fn(clock.now), 16, [], false);
    win.Date.now = () => clock.now;
  }

  add(fn, ms, args, repeat) {
    const id = this.nextId++;
    this.timers.set(id, { at: this.now + Math.max(0, Number(ms) || 0), fn, args, repeat, every: Math.max(1, Number(ms) || 0) });
    return id;
  }

  pending() { return this.timers.size; }

  // Runs every timer due within ms, in time order, letting promise jobs settle after each.
  async advance(ms) {
    const end = this.now + ms;
    await settle();
    for (;;) {
      let next = null;
      for (const [id, t] of this.timers) if (t.at <= end && (!next || t.at < next[1].at)) next = [id, t];
      if (!next) break;
      const [id, t] = next;
      this.now = t.at;
      if (t.repeat) t.at += t.every;
      else this.timers.delete(id);
      t.fn(...t.args);
      await settle();
    }
    this.now = end;
    await settle();
  }
}

export async function settle() {
  for (let i = 0; i < 5; i += 1) await new Promise((r) => setImmediate(r));
}

// A stand-in for the shell's page global: answers commands from a table of handlers and
// records every call; events are delivered with fire().
export class FakeShell {
  constructor(handlers = {}) {
    this.handlers = handlers;
    this.calls = [];
    this.listeners = new Map();
  }

  global() {
    const shell = this;
    return {
      invoke(cmd, args) {
        // Arguments are copied out of the page's realm so tests can compare them directly.
        shell.calls.push({ cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
        const h = shell.handlers[cmd];
        if (!h) return Promise.reject(`unknown command \`${cmd}\``);
        try {
          return Promise.resolve(h(args));
        } catch (err) {
          return Promise.reject(String(err && err.message ? err.message : err));
        }
      },
      listen(name, cb) {
        if (!shell.listeners.has(name)) shell.listeners.set(name, new Set());
        shell.listeners.get(name).add(cb);
        return Promise.resolve(() => shell.listeners.get(name).delete(cb));
      },
      opener: { openUrl: (url) => { shell.calls.push({ cmd: 'openUrl', args: url }); return Promise.resolve(); } },
      process: { exit() {}, restart() {} },
      app: { getName: () => 'Zoph Client', getVersion: () => '0.12.0' },
    };
  }

  commands(name) { return this.calls.filter((c) => c.cmd === name); }
  names() { return this.calls.map((c) => c.cmd); }
}

// Builds a page. `only`: module paths to load (default: all of the page's); `stubs`: global
// module names replaced by recording stand-ins (every method answers undefined).
export function loadPage({ shell = new FakeShell(), clock = new VirtualClock(), only = null, stubs = [], before = null, url = 'http://127.0.0.1/' } = {}) {
  const html = readFileSync(path.join(SRC, 'index.html'), 'utf8').replace(/<script[^>]*><\/script>/g, '');
  const dom = new JSDOM(html, { url, runScripts: 'outside-only', pretendToBeVisual: true });
  const win = dom.window;
  clock.install(win);
  win.__ZOPH__ = shell ? shell.global() : undefined;
  win.HTMLDialogElement.prototype.showModal ??= function showModal() { this.setAttribute('open', ''); };
  win.HTMLDialogElement.prototype.close ??= function close() { this.removeAttribute('open'); };
  // jsdom lays nothing out: the code editor measures text ranges, which have no boxes here.
  win.Range.prototype.getClientRects ??= function getClientRects() { return []; };
  win.Range.prototype.getBoundingClientRect ??= function getBoundingClientRect() { return new win.DOMRect(0, 0, 0, 0); };
  const ctx = dom.getInternalVMContext();
  const stubLog = [];
  win.__stubLog = stubLog;
  win.__makeStub = (name) => new win.Proxy({}, {
    get(_t, prop) {
      if (prop === 'then' || typeof prop === 'symbol') return undefined;
      return (...args) => { stubLog.push(`${name}.${String(prop)}`); return undefined; };
    },
  });
  if (before) before(win);
  const run = (code, file) => new vm.Script(code, { filename: file }).runInContext(ctx);
  const wanted = only ? new Set(only) : null;
  for (const mod of modulePaths()) {
    const file = path.join(SRC, 'js', `${mod}.js`);
    const src = existsSync(file) ? readFileSync(file, 'utf8') : '';
    const name = src.match(/^const (\w+) = /m)?.[1];
    if (name && stubs.includes(name)) {
      run(`const ${name} = __makeStub(${JSON.stringify(name)});\nif (typeof QuorUtils !== 'undefined') QuorUtils.provide(${JSON.stringify(name)}, ${name});`, `${mod}.stub`);
    } else if (src && (!wanted || wanted.has(ownerOf(mod)))) {
      run(src, file);
    }
  }
  const get = (name) => run(name, 'probe');
  return { dom, win, doc: win.document, shell, clock, get, stubLog, run };
}
