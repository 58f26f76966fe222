// End-to-end measurement of a login on the test grid. The grid's own time is what a bare client
// sees: the login call answered, then UseCircuitCode and CompleteAgentMovement sent until the
// region's RegionHandshake arrives. Beside it, the resident's time in the browser host: from the
// click on Log in to the "connected" record in the page, to the shell's first layout, and to a
// usable chat box (shown, enabled, online, and what the pointer finds at its centre); and the
// steps of that path as the page sees them: the click to the first command sent, each command's
// round trip, the session start to the "connected" event's arrival, and that arrival to the
// record reaching the last of the page's listeners. Then the same in the desktop window (under
// Xvfb, driven through WebKitWebDriver, the page watched by the same script) and the window's
// time over the browser host's. Each host logs in once first (the profile's first-connection
// questions), uncounted. Those are second logins of a process; then the first login of a fresh
// process, the window and the browser host taking turns run by run (each keeping its profile,
// so that only the process is new): what a resident who starts the client and logs in pays.
// Median and p95 of several runs, with the machine's load. A measurement, not a test: nothing is
// asserted. Run by `make bench`; `node tests/bench/login-time.mjs --first` runs the first logins
// alone.
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import net from 'node:net';
import os from 'node:os';
import {
  CLIENT, account, findChromium, gridMissing, launchBrowser, openLogin, startGrid, startHost, startProgram, submitLogin, expectShell, logOut,
} from '../e2e/browser.mjs';
import { clientHome, has, startDriven, startXvfb, until } from '../e2e/window.mjs';
import { stats } from './bench-host.mjs';

const RUNS = 7;
const HANDSHAKE_WAIT_MS = 10000;

const load = () => os.loadavg().map((n) => n.toFixed(2)).join(' ');
const say = (text, value) => console.log(`login-time: ${text}`, JSON.stringify(value), `(load ${load()})`);

function xmlEscape(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

function loginBody(first, last, password) {
  const member = (name, type, value) => `<member><name>${name}</name><value><${type}>${xmlEscape(value)}</${type}></value></member>`;
  const passwd = `$1$${crypto.createHash('md5').update(password).digest('hex')}`;
  return '<?xml version="1.0"?><methodCall><methodName>login_to_simulator</methodName><params><param><value><struct>'
    + member('first', 'string', first) + member('last', 'string', last) + member('passwd', 'string', passwd)
    + member('start', 'string', 'last') + member('channel', 'string', 'bench') + member('version', 'string', '0.0.0')
    + member('platform', 'string', 'Lnx') + member('mac', 'string', '00:00:00:00:00:00') + member('id0', 'string', '00000000000000000000000000000000')
    + member('agree_to_tos', 'boolean', '1') + member('read_critical', 'boolean', '1')
    + '</struct></value></param></params></methodCall>';
}

function replyMember(xml, name) {
  const m = new RegExp(`<name>${name}</name>\\s*<value>\\s*(?:<\\w+>)?([^<]*)`).exec(xml);
  return m ? m[1].trim() : '';
}

const uuidBytes = (text) => Buffer.from(text.replace(/[^0-9a-f]/gi, ''), 'hex');
const u32le = (n) => { const b = Buffer.alloc(4); b.writeUInt32LE(n >>> 0); return b; };

// A reliable Low-frequency message, not zero-coded: flags, sequence, no extra header, the number.
function lowMessage(seq, number, body) {
  const head = Buffer.alloc(10);
  head[0] = 0x40;
  head.writeUInt32BE(seq, 1);
  head[5] = 0;
  head.writeUInt16BE(0xffff, 6);
  head.writeUInt16BE(number, 8);
  return Buffer.concat([head, body]);
}

// The message number of a datagram, zero-coding of the number bytes undone.
function messageNumber(d) {
  if (d.length < 7) return -1;
  let body = d.subarray(6 + d[5]);
  if (d[0] & 0x80) {
    const out = [];
    for (let i = 0; i < body.length && out.length < 4; i += 1) {
      if (body[i] === 0 && i + 1 < body.length) { for (let k = 0; k < body[i + 1]; k += 1) out.push(0); i += 1; } else out.push(body[i]);
    }
    body = Buffer.from(out);
  }
  if (body[0] !== 0xff) return body[0];
  if (body[1] !== 0xff) return 0xff00 + body[1];
  return 0xffff0000 + body.readUInt16BE(2);
}

const REGION_HANDSHAKE = 0xffff0000 + 148;

// The grid's own time as a bare client meets it: [login answered, handshake answered] in ms.
async function bareLogin(loginUrl, who) {
  const [first, last = 'Resident'] = who.username.split(' ');
  const t0 = performance.now();
  const res = await fetch(loginUrl, { method: 'POST', headers: { 'Content-Type': 'text/xml' }, body: loginBody(first, last, who.password) });
  const xml = await res.text();
  const tLogin = performance.now() - t0;
  const agent = replyMember(xml, 'agent_id');
  const session = replyMember(xml, 'session_id');
  const code = Number(replyMember(xml, 'circuit_code'));
  const simIp = replyMember(xml, 'sim_ip');
  const simPort = Number(replyMember(xml, 'sim_port'));
  if (!agent || !session || !code || !simPort) throw new Error(`the login was refused: ${xml.slice(0, 200)}`);
  const socket = dgram.createSocket('udp4');
  await new Promise((r) => socket.bind(0, '127.0.0.1', r));
  try {
    const t1 = performance.now();
    const answered = new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('no RegionHandshake')), HANDSHAKE_WAIT_MS);
      socket.on('message', (d) => { if (messageNumber(d) === REGION_HANDSHAKE) { clearTimeout(timer); resolve(performance.now() - t1); } });
    });
    socket.send(lowMessage(1, 3, Buffer.concat([u32le(code), uuidBytes(session), uuidBytes(agent)])), simPort, simIp);
    socket.send(lowMessage(2, 249, Buffer.concat([uuidBytes(agent), uuidBytes(session), u32le(code)])), simPort, simIp);
    const tHandshake = await answered;
    socket.send(lowMessage(3, 252, Buffer.concat([uuidBytes(agent), uuidBytes(session)])), simPort, simIp);
    return [tLogin, tHandshake];
  } finally {
    socket.close();
  }
}

// In the page, before the click: the time of the "connected" record, of the shell's first layout
// and of a usable chat box, measured from the click on Log in.
const WATCH = () => {
  window.benchLogin = { sent: {}, answered: {} };
  const invoke = QuorBridge.invoke;
  QuorBridge.invoke = (cmd, args) => {
    const seen = window.benchLogin;
    if (seen.t0 !== undefined && seen.sent[cmd] === undefined) {
      seen.sent[cmd] = performance.now() - seen.t0;
      const answered = () => { if (seen.answered[cmd] === undefined) seen.answered[cmd] = performance.now() - seen.t0; };
      const p = invoke(cmd, args);
      p.then(answered, answered);
      return p;
    }
    return invoke(cmd, args);
  };
  // Subscribed before the page's own listeners (the adapter's come with the first login): the
  // moment the event arrives.
  QuorBridge.listen('corvale-viewer://connected', () => {
    const seen = window.benchLogin;
    if (seen.t0 !== undefined && seen.arrived === undefined) seen.arrived = performance.now() - seen.t0;
  });
  document.getElementById('login-submit').addEventListener('click', () => {
    const t0 = performance.now();
    window.benchLogin.t0 = t0;
    const usable = () => {
      const input = document.getElementById('gaming-chat-input');
      let ok = false;
      if (input && input.checkVisibility() && !input.disabled && QuorState.gridOnline()) {
        const r = input.getBoundingClientRect();
        ok = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === input;
      }
      if (ok) window.benchLogin.chat = performance.now() - t0;
      else requestAnimationFrame(usable);
    };
    requestAnimationFrame(usable);

    QuorTransport.on('connected', () => {
      if (window.benchLogin.connected !== undefined) return;
      window.benchLogin.connected = performance.now() - t0;
      const laidOut = () => {
        const main = document.getElementById('screen-main');
        const bar = main && !main.hidden ? main.getBoundingClientRect() : null;
        if (bar && bar.height > 0) window.benchLogin.layout = performance.now() - t0;
        else requestAnimationFrame(laidOut);
      };
      requestAnimationFrame(laidOut);
    });
  }, { capture: true, once: true });
};

const FIRST_QUESTIONS = [['What would you like to see', '#confirm-ok'], ['Keep chat logs?', '#confirm-cancel']];

const runsOf = () => ({ connected: [], layout: [], chat: [], steps: { firstCommand: [], health: [], login: [], sessionToEvent: [], handling: [] } });

// One login as the page saw it, added to a host's runs.
function record(out, seen) {
  out.connected.push(seen.connected);
  out.layout.push(seen.layout);
  out.chat.push(seen.chat);
  out.steps.firstCommand.push(seen.sent.bridge_health);
  out.steps.health.push(seen.answered.bridge_health - seen.sent.bridge_health);
  out.steps.login.push(seen.answered.bridge_login - seen.sent.bridge_login);
  out.steps.sessionToEvent.push(seen.arrived - seen.sent.sl_start_session);
  out.steps.handling.push(seen.connected - seen.arrived);
}

// One host's runs in one process, the page watched alike: {connected, layout, chat, steps}.
async function hostRuns(host) {
  const out = runsOf();
  for (let run = 0; run <= RUNS; run += 1) {
    await host.open();
    await host.run(WATCH);
    const seen = await host.logIn(run === 0);
    await host.logOut();
    if (run > 0) record(out, seen);
  }
  return out;
}

function report(label, pageLabel, r) {
  say(`${label}, ms from Log in to "connected"`, stats(r.connected));
  say(`${label}, ms from Log in to the shell laid out`, stats(r.layout));
  say(`${label}, ms from Log in to a usable chat box`, stats(r.chat));
  say(`${pageLabel}, ms from Log in to the first command sent`, stats(r.steps.firstCommand));
  say(`${pageLabel}, ms of the health check's round trip`, stats(r.steps.health));
  say(`${pageLabel}, ms of the login round's round trip`, stats(r.steps.login));
  say(`${pageLabel}, ms from the session start sent to "connected" arriving`, stats(r.steps.sessionToEvent));
  say(`${pageLabel}, ms from "connected" arriving to its record at the last listener`, stats(r.steps.handling));
}

// The browser host at `url` in chromium: a fresh page for every run.
function browserPages(grid, who, browser, url) {
  let page = null;
  return {
    async open() { page = await openLogin(browser.context, url, grid.loginUrl); },
    run: (fn) => page.evaluate(fn),
    async logIn() {
      await submitLogin(page, who);
      await expectShell(page);
      await page.waitForFunction(() => window.benchLogin.layout !== undefined && window.benchLogin.chat !== undefined);
      return page.evaluate(() => window.benchLogin);
    },
    async logOut() { await logOut(page); await page.close(); },
  };
}

async function browserHost(grid, who) {
  const host = await startHost();
  const browser = await launchBrowser();
  return { ...browserPages(grid, who, browser, host.url), async stop() { await browser.close(); await host.stop(); } };
}

// The desktop window of a client process on the X server `x`, with the client's folders: the
// page loaded anew for every run.
async function windowProcess(grid, who, x, folders) {
  const env = { ...process.env, ...folders.env, DISPLAY: x.display };
  delete env.WAYLAND_DISPLAY;
  const w = await startDriven({ env, args: ['--automation', '--allow-private-hosts'] });
  let loaded = false;
  return {
    async open() {
      if (loaded) {
        await w.run(() => { location.reload(); });
        await until('the page loaded anew', () => w.run(() => document.readyState === 'complete' && !window.benchLogin).catch(() => false));
      }
      loaded = true;
      await w.waitFor('#screen-login.screen--active');
      if ((await w.run(() => document.getElementById('login-grid').value)) !== 'custom') await w.choose('#login-grid', 'custom');
      await w.type('#login-url', grid.loginUrl);
    },
    run: (fn) => w.run(fn),
    async logIn(first) {
      await w.type('#login-username', who.username);
      await w.type('#login-password', who.password);
      await w.click('#login-submit');
      for (const [title, answer] of first ? FIRST_QUESTIONS : []) {
        await w.waitFor('#confirm-dialog[open] #confirm-title', { text: title });
        await w.click(answer);
        await until(`"${title}" answered`, () => w.run((t) => !document.getElementById('confirm-dialog').open
          || !document.getElementById('confirm-title').textContent.includes(t), title));
      }
      await until('a usable chat box', () => w.run(() => window.benchLogin.layout !== undefined && window.benchLogin.chat !== undefined));
      return w.run(() => window.benchLogin);
    },
    async logOut() {
      await w.click('#gaming-account');
      await w.click('[data-account-action="logout"]');
      await w.click('#confirm-ok');
      await w.waitFor('#screen-login.screen--active');
    },
    stop: () => w.stop(),
  };
}

// The desktop window on a private X server of the browser's size.
async function windowHost(grid, who) {
  const x = await startXvfb();
  const folders = clientHome();
  const w = await windowProcess(grid, who, x, folders).catch(async (e) => {
    await x.stop();
    folders.remove();
    throw e;
  });
  return { ...w, async stop() { await w.stop(); await x.stop(); folders.remove(); } };
}

const freePort = () => new Promise((resolve, reject) => {
  const s = net.createServer();
  s.once('error', reject);
  s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
});

// A browser host process on a port kept from run to run (the page's origin, and so its stored
// settings, stay the same) with the client's folders.
async function browserProcess(grid, who, browser, port, folders) {
  const p = await startProgram(CLIENT, ['--serve', '--port', String(port), '--allow-private-hosts'],
    /serving (http:\/\/127\.0\.0\.1:\d+\/\?token=\S+)/, folders.env);
  return {
    ...browserPages(grid, who, browser, p.match[1]),
    async stop() {
      if (p.proc.exitCode !== null || p.proc.signalCode !== null) return;
      const gone = new Promise((r) => p.proc.once('exit', r));
      p.proc.kill('SIGTERM');
      await gone;
    },
  };
}

// The first login of a fresh process, the window and the browser host taking turns (which goes
// first changes from run to run): {window, browser}, each {connected, layout, chat, steps}. Each
// host's first process answers the profile's first-connection questions, uncounted.
async function firstLogins(grid, who) {
  const x = await startXvfb();
  const windowFolders = clientHome();
  const hostFolders = clientHome();
  const browser = await launchBrowser();
  const port = await freePort();
  const make = {
    window: () => windowProcess(grid, who, x, windowFolders),
    browser: () => browserProcess(grid, who, browser, port, hostFolders),
  };
  const out = { window: runsOf(), browser: runsOf() };
  try {
    for (let run = 0; run <= RUNS; run += 1) {
      for (const k of run % 2 ? ['window', 'browser'] : ['browser', 'window']) {
        const host = await make[k]();
        try {
          await host.open();
          await host.run(WATCH);
          const seen = await host.logIn(run === 0);
          await host.logOut();
          if (run > 0) record(out[k], seen);
        } finally {
          await host.stop();
        }
      }
    }
  } finally {
    await browser.close();
    await x.stop();
    windowFolders.remove();
    hostFolders.remove();
  }
  return out;
}

async function main() {
  const missing = gridMissing();
  if (missing) { console.log(`login-time bench skipped: ${missing}`); return; }
  if (!findChromium()) { console.log('login-time bench skipped: chromium is not installed'); return; }
  const firstOnly = process.argv.includes('--first');
  const grid = await startGrid();
  const who = account('Test Resident');
  const server = { login: [], handshake: [], total: [] };
  const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
  const hasWindow = async () => {
    const tools = await Promise.all(['Xvfb', 'WebKitWebDriver'].map(has));
    if (tools.includes(false)) console.log('login-time: the window skipped: Xvfb or WebKitWebDriver is missing');
    return !tools.includes(false);
  };
  try {
    if (!firstOnly) {
      for (let run = 0; run < RUNS; run += 1) {
        const [tLogin, tHandshake] = await bareLogin(grid.loginUrl, who);
        server.login.push(tLogin);
        server.handshake.push(tHandshake);
        server.total.push(tLogin + tHandshake);
      }
      say('grid, ms to the login answered', stats(server.login));
      say('grid, ms from UseCircuitCode to RegionHandshake', stats(server.handshake));
      say('grid, ms of both (a bare client)', stats(server.total));

      const browser = await browserHost(grid, who);
      let inBrowser;
      try { inBrowser = await hostRuns(browser); } finally { await browser.stop(); }
      report('client', 'page', inBrowser);
      say('client "connected" over the grid\'s time, medians', (median(inBrowser.connected) / median(server.total)).toFixed(2));

      if (!(await hasWindow())) return;
      const win = await windowHost(grid, who);
      let inWindow;
      try { inWindow = await hostRuns(win); } finally { await win.stop(); }
      report('window', 'window page', inWindow);
      say('window over the browser host, medians of Log in to a usable chat box', (median(inWindow.chat) / median(inBrowser.chat)).toFixed(2));
    }

    if (!(await hasWindow())) return;
    const first = await firstLogins(grid, who);
    report('first login of a process, client', 'first login of a process, page', first.browser);
    report('first login of a process, window', 'first login of a process, window page', first.window);
    say('first login of a process, window over the browser host, medians of Log in to a usable chat box',
      (median(first.window.chat) / median(first.browser.chat)).toFixed(2));
  } finally {
    await grid.stop();
  }
}

main().catch((e) => { console.error(`login-time bench failed: ${e.message}`); process.exitCode = 1; });
