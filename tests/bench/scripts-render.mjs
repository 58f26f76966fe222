// Front-end measurement: what typing costs in the LSL script editor, for scripts of 8, 64 (the
// size of a real one) and 512 KiB, and in the notecard editor at 64 KiB, in the desktop window
// (WebKitGTK drawing without a GPU under a virtual X server, keys from the window's toolkit
// through WebKit's WebDriver) and in the browser host (Chromium through Playwright), one after the
// other for each size. Keys are typed where a resident types, inside the text: the view is
// scrolled to its middle and a click there puts the caret.
//   - A key: from its keydown (when the engine took the key) to the end of the first frame drawn
//     after the text changed; the median and p95 of KEYS keys over ROUNDS rounds.
//   - A burst: 47 keys sent 40 ms apart by the clock, whatever the page does meanwhile (a quick
//     typist; in the window through the X server with xdotool, in the browser host as key events
//     that do not wait for one another); the time from sending the last key to the end of the
//     frame that shows the last character.
// For scale, the same single keys typed into a bare textarea holding the whole text, of the
// editor's size and font, over it in the same page: what the engine costs a key for that text in
// a field that lays its whole text out (the editor keeps only the lines in view in the page).
// A measurement, not a test: nothing is asserted. Run by `make bench`.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import { findChromium, launchBrowser } from '../e2e/browser.mjs';
import { clientHome, has, startDriven, startXvfb } from '../e2e/window.mjs';
import { CLIENT, startClient, stats } from './bench-host.mjs';

const KEYS = 12;
const ROUNDS = 3;
const BURST = 'abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstu';  // 47 keys
const BURST_GAP_MS = 40;
// SCRIPTS_RENDER_CASES="script:64 notecard:64" measures only those.
const CASES = (process.env.SCRIPTS_RENDER_CASES || 'script:8 script:64 script:512 notecard:64').split(/\s+/).filter(Boolean)
  .map((c) => c.split(':')).map(([kind, kib]) => [kind, Number(kib)]);

// In the page: the view open on a generated text of `kib` KiB, and the bare textarea.
async function preparePage({ kind, kib }) {
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const block = kind === 'script'
    ? 'default\n{\n    state_entry()\n    {\n        llSay(0, "Hello, Avatar!"); // greet\n        integer n = 0x1F + 2.5e3;\n    }\n}\n'
    : 'Welcome to the party! Bring a friend, a snack and your best dance moves.\nThe music starts at eight.\n\n';
  let text = '';
  while (text.length + block.length <= kib * 1024) text += block;
  const entry = { itemId: `c1000001-0000-4000-8000-0000000${String(kib).padStart(5, '0')}`, assetId: 'c2000001-0000-4000-8000-000000000099', creatorId: '', lastOwnerId: '', name: `Bench ${kib}` };
  const fieldId = `${kind}-input`;
  QuorTransport.use({
    listScripts: async () => ({ ok: true, scripts: [entry] }),
    listNotecards: async () => ({ ok: true, notecards: [entry] }),
    lslLanguage: async () => ({ ok: true, functions: [{ name: 'llSay', return: 'void', args: [], tooltip: '' }], events: [], constants: [], types: ['integer'], controls: ['default'] }),
    requestScriptSource: async () => { setTimeout(() => QuorTransport.emit('script-source', { itemId: entry.itemId, ok: true, text }), 0); return { ok: true }; },
    requestNotecardSource: async () => { setTimeout(() => QuorTransport.emit('notecard-source', { itemId: entry.itemId, ok: true, text }), 0); return { ok: true }; },
  });
  QuorState.patch({ connected: true, agent: { id: '11111111-0000-0000-0000-000000000001' } });
  // The shell as after a login, with the editor under the inventory workspace, where a resident
  // types into it (a key reaches only a field that is shown).
  QuorLogin.showScreen(true);
  QuorGaming.activateWorkspace('inventory');
  const tab = document.getElementById(`gaming-inventory-tab-${kind}s`);
  if (tab) tab.click();
  QuorNavigation.switchTab(`${kind}s`);
  const view = kind === 'script' ? QuorScripts : QuorNotecards;
  view.reset();
  view.activate();
  await new Promise((r) => setTimeout(r, 50));
  document.querySelector(`#${kind}s-items button`).click();
  const input = document.getElementById(fieldId);
  // A text area before the text arrives is disabled; the code editor is not editable.
  const waiting = () => input.disabled || input.getAttribute('contenteditable') === 'false' || !(input.value || input.textContent);
  while (waiting()) await new Promise((r) => setTimeout(r, 20));
  await frame();
  if (!input.getClientRects().length) throw new Error(`the ${kind} editor is not shown`);
  // The code editor scrolls in a box around the field; a text area scrolls itself.
  const scroller = input.closest('.cm-scroller') || input;
  if (window.benchBare) window.benchBare.remove();
  const bare = document.createElement('textarea');
  const box = scroller.getBoundingClientRect();
  const cs = getComputedStyle(input);
  bare.id = 'bench-bare';
  bare.setAttribute('aria-label', 'bare textarea');
  bare.spellcheck = false;
  bare.wrap = kind === 'script' ? 'off' : 'soft';
  Object.assign(bare.style, {
    position: 'fixed', left: `${box.left}px`, top: `${box.top}px`, width: `${box.width}px`, height: `${box.height}px`, margin: '0',
    font: cs.font, lineHeight: cs.lineHeight, whiteSpace: kind === 'script' ? 'pre' : 'pre-wrap', padding: '8px', tabSize: '4', zIndex: '10',
    boxSizing: 'border-box', resize: 'none', visibility: 'hidden',
  });
  bare.value = text;
  document.body.appendChild(bare);
  window.benchBare = bare;
  const shown = () => new Promise((resolve) => requestAnimationFrame(() => {
    const ch = new MessageChannel();
    ch.port1.onmessage = () => resolve();
    ch.port2.postMessage(0);
  }));
  // Scrolls the field's view to the middle of the text, then waits for the next keys: answers
  // {time} for one key, {shownAt} for `burst` keys: the clock's time at the end of the frame that
  // showed the last character.
  window.benchArm = async (which, burst = 0) => {
    for (const d of document.querySelectorAll('dialog[open]')) d.close();
    const field = which === 'bare' ? bare : input;
    const scrolled = which === 'bare' ? bare : scroller;
    bare.style.visibility = which === 'bare' ? 'visible' : 'hidden';
    input.scrollIntoView({ block: 'nearest' });
    const at = scroller.getBoundingClientRect();
    Object.assign(bare.style, { left: `${at.left}px`, top: `${at.top}px` });
    scrolled.scrollTop = Math.round((scrolled.scrollHeight - scrolled.clientHeight) / 2);
    await frame();
    await frame();
    window.benchKey = new Promise((resolve) => {
      let down = 0;
      let inputs = 0;
      const want = burst || 1;
      const onDown = (ev) => { if (!down) down = ev.timeStamp; };
      const onInput = () => {
        inputs += 1;
        if (inputs < want) return;
        shown().then(() => {
          document.removeEventListener('keydown', onDown, true);
          field.removeEventListener('input', onInput);
          resolve(burst ? { shownAt: Date.now() } : { time: performance.now() - down });
        });
      };
      document.addEventListener('keydown', onDown, true);
      field.addEventListener('input', onInput);
    });
    return true;
  };
  return true;
}

const median = (a) => { const v = [...a].sort((x, y) => x - y); return v[Math.floor(v.length / 2)]; };
const waitKey = (host) => host.run(() => Promise.race([window.benchKey, new Promise((resolve, reject) => {
  setTimeout(() => reject(new Error(`the keys reached no field (the focus on ${document.activeElement && document.activeElement.id})`)), 30000);
})]));

// One host's figures for one case: {editor, bare, editorRounds, bareRounds, bursts}.
async function measure(host, kind, kib) {
  await host.run(preparePage, { kind, kib });
  const field = `#${kind}-input`;
  const result = { editor: [], bare: [], editorRounds: [], bareRounds: [], bursts: [] };
  for (let r = 0; r < ROUNDS; r += 1) {
    for (const which of ['editor', 'bare']) {
      const times = [];
      for (let k = 0; k < KEYS; k += 1) {
        await host.run((w) => window.benchArm(w), which);
        await host.clickCentre(which === 'bare' ? '#bench-bare' : field);
        await host.key('x');
        times.push((await waitKey(host)).time);
      }
      result[which].push(...times);
      result[`${which}Rounds`].push(median(times));
    }
    await host.run((n) => window.benchArm('editor', n), BURST.length);
    await host.clickCentre(field);
    const lastSent = await host.burst(BURST, BURST_GAP_MS);
    const shown = await waitKey(host);
    result.bursts.push(shown.shownAt - lastSent);
  }
  return result;
}

function report(label, kind, kib, r) {
  const rounded = (a) => a.map((v) => v.toFixed(1)).join(', ');
  const editor = stats(r.editor);
  const bare = stats(r.bare);
  console.log(`scripts-render: ${label}, ${kib} KiB ${kind}, ms per typed key: ${editor.median} (p95 ${editor.p95}, round medians ${rounded(r.editorRounds)}); `
    + `${BURST.length} keys ${BURST_GAP_MS} ms apart: the last character shown ${rounded(r.bursts)} ms after the last key; `
    + `for scale, a bare textarea with the whole text ${bare.median} ms a key (p95 ${bare.p95}, round medians ${rounded(r.bareRounds)})`);
}

async function browserHost() {
  if (!findChromium()) { console.log('scripts-render: browser host skipped: chromium is not installed'); return null; }
  const client = await startClient();
  const browser = await launchBrowser();
  const page = await browser.context.newPage();
  await page.goto(client.url);
  await page.waitForFunction(() => typeof QuorScripts !== 'undefined' && document.getElementById('script-input'));
  return {
    label: 'browser host (Chromium)',
    run: (fn, arg) => page.evaluate(fn, arg),
    clickCentre: (sel) => page.click(sel),
    key: (k) => page.keyboard.press(k),
    // Each key on its time, not after the page took the one before; answers when the last went.
    burst: async (text, gap) => {
      const t0 = Date.now();
      let lastSent = 0;
      await Promise.all([...text].map((k, i) => new Promise((r) => setTimeout(r, Math.max(0, t0 + i * gap - Date.now())))
        .then(() => { lastSent = Date.now(); return page.keyboard.press(k); })));
      return lastSent;
    },
    stop: async () => { await browser.close(); client.proc.kill('SIGTERM'); fs.rmSync(client.home, { recursive: true, force: true }); },
  };
}

async function desktopWindow() {
  const tools = await Promise.all(['Xvfb', 'WebKitWebDriver', 'xdotool'].map(has));
  if (tools.includes(false)) { console.log('scripts-render: desktop window skipped: Xvfb, WebKitWebDriver or xdotool is missing'); return null; }
  const x = await startXvfb();
  const folders = clientHome();
  const env = { ...process.env, ...folders.env, DISPLAY: x.display };
  delete env.WAYLAND_DISPLAY;
  const w = await startDriven({ env, args: ['--automation'] });
  await w.waitFor('#screen-login');
  return {
    label: 'desktop window (WebKitGTK, no GPU)',
    run: (fn, arg) => w.run(fn, arg),
    clickCentre: (sel) => w.pointer(sel, 0),
    key: (k) => w.keys(k),
    // Keys from the X server, as a keyboard's come, to the window under the pointer; answers
    // when the last went (xdotool presses a key, holds it half the delay, lets it go and waits the
    // other half before the next, and after the last).
    burst: (text, gap) => new Promise((resolve, reject) => {
      execFile('xdotool', ['type', '--delay', String(gap), text], { env }, (err) => (err ? reject(err) : resolve(Date.now() - gap)));
    }),
    stop: async () => { await w.stop(); await x.stop(); folders.remove(); },
  };
}

async function main() {
  if (!fs.existsSync(CLIENT)) { console.log(`scripts-render bench skipped: ${CLIENT} is not built`); return; }
  const hosts = [];
  try {
    for (const make of [desktopWindow, browserHost]) {
      const h = await make();
      if (h) hosts.push(h);
    }
    console.log(`scripts-render: load average ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
    for (const [kind, kib] of CASES) {
      for (const h of hosts) report(h.label, kind, kib, await measure(h, kind, kib));
    }
  } finally {
    for (const h of hosts) await h.stop().catch(() => {});
  }
}

main().catch((e) => { console.error(`scripts-render bench failed: ${e.message}`); process.exitCode = 1; });
