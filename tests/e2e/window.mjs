// The desktop window under test: a private X server (Xvfb), the client's diagnostic log, and the
// window driven through WebKit's own WebDriver (WebKitWebDriver) speaking W3C WebDriver over
// HTTP. The client lets a session drive its window only when started with --automation.
//
//   has(cmd)                     true when a program is on PATH
//   until(what, probe, ms)       polls probe() until it answers something truthy; answers it
//   startXvfb(screen)            Xvfb on the first free display: {display, stop()}
//   diaglogText(env)             the diagnostic log of the client started with env's XDG folders
//   descendants(pid)             the processes below pid, from /proc: [{pid, comm, ppid}]
//   clientHome()                 fresh folders for one client: {home, env (XDG_*_HOME), remove()}
//   startDriven({env, args})     WebKitWebDriver on a free port and a session on the client's
//                                window (env: the client's environment, DISPLAY included):
//                                a Driven (below), with stop()
//   openWindow(cleanups, {screen, env})  Xvfb, clientHome and startDriven together, each stopped
//                                through cleanups: {w, env, x, folders}
//   logInWindow(w, loginUrl, who, {keepLogs})  logs in to the grid at loginUrl as who ({username, password})
//                                as a resident does, and answers the first connection's questions
//                                (chat logs kept when keepLogs)
//   askToClose(env)              the window manager's close request (WM_DELETE_WINDOW) to the
//                                client's windows on env's display, as a title bar's close button
//
// A Driven acts on the page as a resident does: real pointer and key input from the window's
// toolkit, to an element found by CSS selector (WebDriver itself refuses a click that another
// element would take). waitFor/findAll answer element references; run(fn, ...args) runs fn in the
// page and answers its value (elements as arguments and results pass as references).
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { execFile, spawn } from 'node:child_process';
import { CLIENT } from './browser.mjs';

const STEP_WAIT_MS = 30000;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export const has = (cmd) => new Promise((resolve) => execFile('sh', ['-c', `command -v ${cmd}`], (err) => resolve(!err)));

export async function until(what, probe, ms = STEP_WAIT_MS) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > end) throw new Error(`gave up waiting for ${what}`);
    await sleep(200);
  }
}

export function startXvfb(screen = '1480x900x24') {
  return new Promise((resolve, reject) => {
    const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', screen, '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let out = '';
    proc.stdio[3].on('data', (c) => {
      out += c.toString();
      if (out.includes('\n')) resolve({ display: `:${out.trim()}`, stop: async () => { proc.kill('SIGTERM'); } });
    });
    proc.on('error', reject);
    proc.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
  });
}

const readOr = (file) => { try { return fs.readFileSync(file, 'utf8'); } catch (_) { return ''; } };

export function diaglogText(env) {
  const dir = path.join(env.XDG_STATE_HOME, 'com.zophclient.desktop', 'diaglog');
  let names = [];
  try { names = fs.readdirSync(dir).filter((n) => /^zoph-client-\d+\.log$/.test(n)); } catch (_) { /* not yet */ }
  return names.map((n) => readOr(path.join(dir, n))).join('');
}

export function descendants(root) {
  const rows = fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map((n) => {
    const m = readOr(`/proc/${n}/stat`).match(/^(\d+) \((.*)\) \S+ (\d+)/);
    return m ? { pid: Number(m[1]), comm: m[2], ppid: Number(m[3]) } : null;
  }).filter(Boolean);
  const found = [];
  let parents = [root];
  while (parents.length) {
    const next = rows.filter((r) => parents.includes(r.ppid));
    found.push(...next);
    parents = next.map((r) => r.pid);
  }
  return found;
}

export function clientHome() {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zoph-window-'));
  const env = { HOME: home };
  for (const d of ['DATA', 'STATE', 'CONFIG', 'CACHE']) {
    env[`XDG_${d}_HOME`] = path.join(home, d.toLowerCase());
    fs.mkdirSync(env[`XDG_${d}_HOME`]);
  }
  return { home, env, remove: () => fs.rmSync(home, { recursive: true, force: true }) };
}

// ---- WebDriver ----

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
export const KEY = { Enter: '\uE007', Escape: '\uE00C', Tab: '\uE004' };

const freePort = () => new Promise((resolve, reject) => {
  const s = net.createServer();
  s.once('error', reject);
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});

class WebDriverError extends Error {
  constructor(what, value) {
    super(`${what}: ${value.error}: ${String(value.message || '').split('\n')[0]}`);
    this.code = value.error;
  }
}

// The W3C wire: one JSON request, a {value} answer; an error answer throws with its code.
async function call(base, method, url, body) {
  const res = await fetch(base + url, {
    method, headers: { 'content-type': 'application/json' }, body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(120000),
  });
  const { value } = await res.json();
  if (value && typeof value === 'object' && typeof value.error === 'string') throw new WebDriverError(`${method} ${url}`, value);
  return value;
}

const wrap = (v) => (v && typeof v === 'object' && v.ref ? { [ELEMENT]: v.ref } : v);

class Driven {
  constructor(base, id, driver) {
    this.base = base;
    this.id = id;
    this.driver = driver;
  }

  cmd(method, url, body) { return call(this.base, method, `/session/${this.id}${url}`, body); }

  // fn (a function, or the text of one) runs in the page with the arguments given; element
  // references go in and come out as {ref}.
  async run(fn, ...args) {
    const value = await this.cmd('POST', '/execute/sync', { script: `return (${fn}).apply(null, arguments);`, args: args.map(wrap) });
    const unwrap = (v) => (v && typeof v === 'object' && v[ELEMENT] ? { ref: v[ELEMENT] } : Array.isArray(v) ? v.map(unwrap) : v);
    return unwrap(value);
  }

  async findAll(selector) {
    const found = await this.cmd('POST', '/elements', { using: 'css selector', value: selector });
    return found.map((e) => ({ ref: e[ELEMENT] }));
  }

  // The first element matching selector that is shown (and, with text, whose text has it).
  // (An element drawn anew between the look and the answer is looked for again.)
  async waitFor(selector, { text, timeout = STEP_WAIT_MS } = {}) {
    return until(`${selector}${text ? ` with "${text}"` : ''} shown`, async () => this.run((sel, t) => [...document.querySelectorAll(sel)]
      .find((e) => e.checkVisibility() && (!t || e.textContent.includes(t))) || null, selector, text || '')
      .catch((e) => { if (e.code === 'stale element reference') return null; throw e; }), timeout);
  }

  async waitGone(selector, timeout = STEP_WAIT_MS) {
    await until(`${selector} gone`, () => this.run((sel) => ![...document.querySelectorAll(sel)].some((e) => e.checkVisibility()), selector), timeout);
  }

  async click(target, options) {
    // An element found by selector that a list drew anew before the click is found again.
    for (let tries = 0; ; tries += 1) {
      const el = typeof target === 'string' ? await this.waitFor(target, options) : target;
      try {
        await this.cmd('POST', `/element/${el.ref}/click`, {});
        return el;
      } catch (e) {
        if (typeof target !== 'string' || e.code !== 'stale element reference' || tries >= 4) throw e;
      }
    }
  }

  // A right-click (or a left one with button 0) at the element's centre, through the pointer.
  async pointer(target, button = 2) {
    const el = typeof target === 'string' ? await this.waitFor(target) : target;
    await this.cmd('POST', '/actions', {
      actions: [{
        type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
        actions: [{ type: 'pointerMove', origin: { [ELEMENT]: el.ref }, x: 0, y: 0 }, { type: 'pointerDown', button }, { type: 'pointerUp', button }],
      }],
    });
    await this.cmd('DELETE', '/actions');
  }

  // Keys pressed one after the other, to whatever has the focus.
  async keys(...keys) {
    const actions = keys.flatMap((k) => [{ type: 'keyDown', value: k }, { type: 'keyUp', value: k }]);
    await this.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
  }

  async type(target, text) {
    const el = typeof target === 'string' ? await this.waitFor(target) : target;
    await this.cmd('POST', `/element/${el.ref}/clear`, {});
    await this.cmd('POST', `/element/${el.ref}/value`, { text });
    return el;
  }

  // Chooses an <option> of a <select> by its value, as a click on it does.
  async choose(select, value) {
    const [option] = await this.findAll(`${select} option[value="${value}"]`);
    if (!option) throw new Error(`${select} has no option ${value}`);
    await this.cmd('POST', `/element/${option.ref}/click`, {});
  }

  async setSize(width, height) {
    await this.cmd('POST', '/window/rect', { width, height });
    await until(`the page at ${width}x${height}`, () => this.run((w, h) => innerWidth === w && innerHeight === h, width, height), 10000);
  }

  // The client the driver started, and its page's web processes (by /proc).
  client() { return descendants(this.driver.pid).find((p) => p.comm === 'zoph-client') || null; }

  pageProcesses() {
    const client = this.client();
    return client ? descendants(client.pid).filter((p) => p.comm.startsWith('WebKitWebProces')) : [];
  }

  async stop() {
    await this.cmd('DELETE', '').catch(() => {});
    await this.driver.stop();
  }
}

// WM_DELETE_WINDOW sent to every window of the client (xdotool finds them by their class; the
// message goes through Xlib from Python's ctypes, as a window manager sends it).
const CLOSE_SCRIPT = `
import ctypes, sys
x = ctypes.cdll.LoadLibrary('libX11.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XOpenDisplay.argtypes = [ctypes.c_char_p]
x.XInternAtom.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int), ('display', ctypes.c_void_p),
                ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong), ('format', ctypes.c_int), ('data', ctypes.c_long * 5)]
class Event(ctypes.Union):
    _fields_ = [('xclient', ClientMessage), ('pad', ctypes.c_long * 24)]
d = x.XOpenDisplay(None)
if not d: sys.exit('no display')
for w in sys.argv[1:]:
    e = Event()
    e.xclient.type = 33
    e.xclient.window = int(w)
    e.xclient.message_type = x.XInternAtom(d, b'WM_PROTOCOLS', 0)
    e.xclient.format = 32
    e.xclient.data[0] = x.XInternAtom(d, b'WM_DELETE_WINDOW', 0)
    x.XSendEvent(d, int(w), 0, 0, ctypes.byref(e))
x.XFlush(d)
`;

const run = (cmd, args, env) => new Promise((resolve, reject) => {
  execFile(cmd, args, { env, timeout: STEP_WAIT_MS }, (err, stdout, stderr) => (err && err.code !== 1 ? reject(new Error(`${cmd}: ${stderr || err.message}`)) : resolve(String(stdout))));
});

export async function askToClose(env) {
  const ids = (await run('xdotool', ['search', '--classname', 'zoph-client'], env)).split(/\s+/).filter(Boolean);
  if (!ids.length) throw new Error('no window of the client on the display');
  await run('python3', ['-c', CLOSE_SCRIPT, ...ids], env);
}

// WebKitWebDriver, and the client launched by it with `args`; answers the driver's process and
// its address once it answers.
async function startDriver(env) {
  const port = await freePort();
  const proc = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  for (const s of [proc.stdout, proc.stderr]) s.on('data', (c) => lines.push(...c.toString().split('\n').filter(Boolean)));
  const base = `http://127.0.0.1:${port}`;
  await until('WebKitWebDriver', () => fetch(`${base}/status`).then((r) => r.ok, () => false), 10000);
  return {
    base, lines, pid: proc.pid,
    // The driver, and the client it started if it is still there (each by its own id).
    async stop() {
      const below = descendants(proc.pid);
      if (proc.exitCode === null && proc.signalCode === null) {
        const gone = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        await Promise.race([gone, sleep(5000)]);
        if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      }
      for (const p of below) { try { process.kill(p.pid, 'SIGTERM'); } catch (_) { /* gone */ } }
    },
  };
}

// A session on the client's window: WebKitWebDriver starts CLIENT with `args` in `env`.
// A private X server (of `screen`), data folders of its own and the client's window on them,
// allowed to reach this machine's grid; each is stopped or removed through `cleanups`.
export async function openWindow(cleanups, { screen, env: extra = {} } = {}) {
  const x = await startXvfb(screen);
  cleanups.push(() => x.stop());
  const folders = clientHome();
  cleanups.push(async () => folders.remove());
  const env = { ...process.env, ...folders.env, DISPLAY: x.display, ...extra };
  delete env.WAYLAND_DISPLAY;
  const w = await startDriven({ env, args: ['--automation', '--allow-private-hosts'] });
  cleanups.push(() => w.stop());
  return { w, env, x, folders };
}

export async function startDriven({ env, args }) {
  const driver = await startDriver(env);
  try {
    const session = await call(driver.base, 'POST', '/session', {
      capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: CLIENT, args } } },
    });
    return new Driven(driver.base, session.sessionId, driver);
  } catch (e) {
    await driver.stop();
    throw new Error(`no session on the window: ${e.message} (driver: ${driver.lines.slice(-3).join(' | ')})`);
  }
}

export async function logInWindow(w, loginUrl, who, { keepLogs = false } = {}) {
  await w.waitFor('#screen-login.screen--active');
  await w.choose('#login-grid', 'custom');
  await w.type('#login-url', loginUrl);
  await w.type('#login-username', who.username);
  await w.type('#login-password', who.password);
  await w.click('#login-submit');
  await w.waitFor('#gaming-account-name', { text: who.username });
  // The first connection's two questions: which ratings to show, and whether to keep chat logs.
  for (const [title, answer] of [['What would you like to see', '#confirm-ok'], ['Keep chat logs?', keepLogs ? '#confirm-ok' : '#confirm-cancel']]) {
    await w.waitFor('#confirm-dialog[open] #confirm-title', { text: title });
    await w.click(answer);
    await until(`"${title}" answered`, () => w.run((t) => !document.getElementById('confirm-dialog').open
      || !document.getElementById('confirm-title').textContent.includes(t), title));
  }
}
