// Front-end measurement: what a typed key costs in the LSL script editor, for a 64 KiB script
// (the size of a real one) and a 512 KiB one, in the desktop window (WebKitGTK drawing without a
// GPU under a virtual X server, keys from the window's toolkit through WebKit's WebDriver) and in
// the browser host (Chromium through Playwright), one after the other for each size. A key is
// typed where a resident types, inside the script: the view is scrolled to its middle and a
// click there puts the caret; the key's time runs from its keydown (when the engine took the
// key) to the end of the first frame drawn after the text changed. The same keys typed into a
// bare textarea holding the whole text, of the editor's size and font, over it in the same page,
// give what the engine alone costs a key for that text; the editor's part is the difference of
// the two medians, printed beside the whole cost. Each figure is the median of its keys over
// ROUNDS rounds (editor and textarea taking turns). A measurement, not a test: nothing is
// asserted. Run by `make bench`.
import fs from 'node:fs';
import { findChromium, launchBrowser } from '../e2e/browser.mjs';
import { clientHome, has, startDriven, startXvfb } from '../e2e/window.mjs';
import { CLIENT, startClient, stats } from './bench-host.mjs';

const KEYS = 12;
const ROUNDS = 3;
const SIZES = [64, 512];

// In the page: the scripts view open on a generated script of `kib` KiB, and the bare textarea.
async function preparePage({ kib }) {
  const frame = () => new Promise((r) => requestAnimationFrame(r));
  const block = 'default\n{\n    state_entry()\n    {\n        llSay(0, "Hello, Avatar!"); // greet\n        integer n = 0x1F + 2.5e3;\n    }\n}\n';
  let text = '';
  while (text.length + block.length <= kib * 1024) text += block;
  const entry = { itemId: `c1000001-0000-4000-8000-0000000${String(kib).padStart(5, '0')}`, assetId: 'c2000001-0000-4000-8000-000000000099', creatorId: '', lastOwnerId: '', name: `Bench ${kib}` };
  QuorTransport.use({
    listScripts: async () => ({ ok: true, scripts: [entry] }),
    lslLanguage: async () => ({ ok: true, functions: [{ name: 'llSay', return: 'void', args: [], tooltip: '' }], events: [], constants: [], types: ['integer'], controls: ['default'] }),
    requestScriptSource: async () => { setTimeout(() => QuorTransport.emit('script-source', { itemId: entry.itemId, ok: true, text }), 0); return { ok: true }; },
  });
  QuorState.patch({ connected: true, agent: { id: '11111111-0000-0000-0000-000000000001' } });
  // The shell as after a login, with the script editor under the inventory workspace, where a
  // resident types into it (a key reaches only a field that is shown).
  QuorLogin.showScreen(true);
  QuorGaming.activateWorkspace('inventory');
  const tab = document.getElementById('gaming-inventory-tab-scripts');
  if (tab) tab.click();
  QuorNavigation.switchTab('scripts');
  QuorScripts.reset();
  QuorScripts.activate();
  await new Promise((r) => setTimeout(r, 50));
  document.querySelector('#scripts-items button').click();
  const input = document.getElementById('script-input');
  while (input.disabled) await new Promise((r) => setTimeout(r, 20));
  await frame();
  if (!input.getClientRects().length) throw new Error('the script editor is not shown');
  if (window.benchBare) window.benchBare.remove();
  const bare = document.createElement('textarea');
  const box = input.getBoundingClientRect();
  const cs = getComputedStyle(input);
  bare.id = 'bench-bare';
  bare.setAttribute('aria-label', 'bare textarea');
  bare.spellcheck = false;
  bare.wrap = 'off';
  Object.assign(bare.style, {
    position: 'fixed', left: `${box.left}px`, top: `${box.top}px`, width: `${box.width}px`, height: `${box.height}px`, margin: '0',
    font: cs.font, lineHeight: cs.lineHeight, whiteSpace: cs.whiteSpace, padding: '8px', tabSize: cs.tabSize, zIndex: '10',
    boxSizing: 'border-box', resize: 'none', visibility: 'hidden',
  });
  bare.value = text;
  document.body.appendChild(bare);
  window.benchBare = bare;
  // Scrolls the field's view to the middle of the script, then waits for the next key's time.
  window.benchArm = async (which) => {
    for (const d of document.querySelectorAll('dialog[open]')) d.close();
    const field = which === 'bare' ? bare : input;
    bare.style.visibility = which === 'bare' ? 'visible' : 'hidden';
    input.scrollIntoView({ block: 'nearest' });
    const box = input.getBoundingClientRect();
    Object.assign(bare.style, { left: `${box.left}px`, top: `${box.top}px` });
    field.scrollTop = Math.round((field.scrollHeight - field.clientHeight) / 2);
    await frame();
    await frame();
    window.benchKey = new Promise((resolve) => {
      let down = 0;
      const onDown = (ev) => { down = ev.timeStamp; };
      const onInput = () => {
        requestAnimationFrame(() => {
          const ch = new MessageChannel();
          ch.port1.onmessage = () => {
            document.removeEventListener('keydown', onDown, true);
            field.removeEventListener('input', onInput);
            resolve({ time: performance.now() - down });
          };
          ch.port2.postMessage(0);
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

// One host's figures for one size: {editor, bare, editorRounds, bareRounds}.
async function measure(host, kib) {
  await host.run(preparePage, { kib });
  const result = { editor: [], bare: [], editorRounds: [], bareRounds: [] };
  for (let r = 0; r < ROUNDS; r += 1) {
    for (const which of ['editor', 'bare']) {
      const times = [];
      for (let k = 0; k < KEYS; k += 1) {
        await host.run((w) => window.benchArm(w), which);
        await host.clickCentre(which === 'bare' ? '#bench-bare' : '#script-input');
        await host.key('x');
        times.push((await host.run(() => Promise.race([window.benchKey, new Promise((resolve, reject) => {
          setTimeout(() => reject(new Error(`the key reached no field (the focus on ${document.activeElement && document.activeElement.id})`)), 15000);
        })]))).time);
      }
      result[which].push(...times);
      result[`${which}Rounds`].push(median(times));
    }
  }
  return result;
}

function report(label, kib, r) {
  const rounded = (a) => a.map((v) => v.toFixed(1)).join(', ');
  const editor = stats(r.editor);
  const bare = stats(r.bare);
  const part = Number(editor.median) - Number(bare.median);
  console.log(`scripts-render: ${label}, ${kib} KiB script, ms per typed key: whole cost ${editor.median} (p95 ${editor.p95}, round medians ${rounded(r.editorRounds)}); `
    + `a bare textarea with the whole text ${bare.median} (p95 ${bare.p95}, round medians ${rounded(r.bareRounds)}); the editor's part ${part.toFixed(2)}`);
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
    stop: async () => { await browser.close(); client.proc.kill('SIGTERM'); fs.rmSync(client.home, { recursive: true, force: true }); },
  };
}

async function desktopWindow() {
  const tools = await Promise.all(['Xvfb', 'WebKitWebDriver'].map(has));
  if (tools.includes(false)) { console.log('scripts-render: desktop window skipped: Xvfb or WebKitWebDriver is missing'); return null; }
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
    for (const kib of SIZES) {
      for (const h of hosts) report(h.label, kib, await measure(h, kib));
    }
  } finally {
    for (const h of hosts) await h.stop().catch(() => {});
  }
}

main().catch((e) => { console.error(`scripts-render bench failed: ${e.message}`); process.exitCode = 1; });
