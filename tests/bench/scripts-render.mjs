// Front-end measurement: the script editor in Chromium re-highlighting, rebuilding the outline
// and rendering per typed key (one character inserted at the caret) for a 64 KiB and a 512 KiB
// script; prints frame times. The same keys typed into a bare textarea holding the same text, of
// the editor's size and font, in the same page, give what the browser itself costs a key: the
// editor's part is the difference of the two medians. Each figure is the median of its keys,
// taken over ROUNDS rounds (editor and textarea taking turns), whose medians are printed too. A
// measurement, not a test: nothing is asserted. Run by `make bench`.
import fs from 'node:fs';
import { findChromium, launchBrowser } from '../e2e/browser.mjs';
import { CLIENT, startClient, stats } from './bench-host.mjs';

const KEYS = 12;
const ROUNDS = 3;

async function main() {
  if (!fs.existsSync(CLIENT)) { console.log(`scripts-render bench skipped: ${CLIENT} is not built`); return; }
  if (!findChromium()) { console.log('scripts-render bench skipped: chromium is not installed'); return; }
  const client = await startClient();
  const browser = await launchBrowser();
  try {
    const page = await browser.context.newPage();
    await page.goto(client.url);
    await page.waitForFunction(() => typeof QuorScripts !== 'undefined' && document.getElementById('script-input'));
    for (const kib of [64, 512]) {
      await page.evaluate(async ({ kib, keys, rounds }) => {
        const frame = () => new Promise((r) => requestAnimationFrame(r));
        const block = 'default\n{\n    state_entry()\n    {\n        llSay(0, "Hello, Avatar!"); // greet\n        integer n = 0x1F + 2.5e3;\n    }\n}\n';
        let text = '';
        while (text.length + block.length <= kib * 1024) text += block;
        const entry = { itemId: 'c1000001-0000-4000-8000-000000000099', assetId: 'c2000001-0000-4000-8000-000000000099', creatorId: '', lastOwnerId: '', name: 'Bench' };
        QuorTransport.use({
          listScripts: async () => ({ ok: true, scripts: [entry] }),
          lslLanguage: async () => ({ ok: true, functions: [{ name: 'llSay', return: 'void', args: [], tooltip: '' }], events: [], constants: [], types: ['integer'], controls: ['default'] }),
          requestScriptSource: async () => { setTimeout(() => QuorTransport.emit('script-source', { itemId: entry.itemId, ok: true, text }), 0); return { ok: true }; },
        });
        QuorState.patch({ connected: true, agent: { id: '11111111-0000-0000-0000-000000000001' } });
        // The shell as after a login, with the script editor under the inventory workspace, where
        // a resident types into it (a key reaches only a field that is shown).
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
        // The bare textarea: the editor's box, font and wrapping, over it, with the same text.
        const bare = document.createElement('textarea');
        const box = input.getBoundingClientRect();
        const cs = getComputedStyle(input);
        bare.id = 'bench-bare';
        bare.setAttribute('aria-label', 'bare textarea');
        bare.spellcheck = false;
        Object.assign(bare.style, {
          position: 'fixed', left: `${box.left}px`, top: `${box.top}px`, width: `${box.width}px`, height: `${box.height}px`,
          font: cs.font, lineHeight: cs.lineHeight, whiteSpace: cs.whiteSpace, padding: cs.padding, tabSize: cs.tabSize, zIndex: '10',
        });
        bare.value = text;
        document.body.appendChild(bare);
        window.benchBare = bare;
        // A typed key's time: from the key's event (its time stamp, when the browser took the
        // key) to the end of the first frame drawn after the text changed (a message posted from
        // that frame's animation callback arrives once its style, layout and paint are done).
        window.benchArm = async (which) => {
          // A question the page asks after connecting (a modal dialog) would take the keys.
          for (const d of document.querySelectorAll('dialog[open]')) d.close();
          const field = which === 'bare' ? bare : input;
          bare.style.visibility = which === 'bare' ? 'visible' : 'hidden';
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
        };
        return true;
      }, { kib, keys: KEYS, rounds: ROUNDS });
      const result = { editor: [], bare: [], editorRounds: [], bareRounds: [] };
      const median = (a) => { const v = [...a].sort((x, y) => x - y); return v[Math.floor(v.length / 2)]; };
      for (let r = 0; r < ROUNDS; r += 1) {
        for (const which of ['editor', 'bare']) {
          const times = [];
          for (let k = 0; k < KEYS; k += 1) {
            await page.evaluate((w) => window.benchArm(w), which);
            await page.focus(which === 'bare' ? '#bench-bare' : '#script-input');
            await page.evaluate((w) => {
              const field = document.getElementById(w === 'bare' ? 'bench-bare' : 'script-input');
              field.setSelectionRange(field.value.length, field.value.length);
            }, which);
            await page.keyboard.press('x');
            times.push((await page.evaluate(() => window.benchKey)).time);
          }
          result[which].push(...times);
          result[`${which}Rounds`].push(median(times));
        }
      }
      await page.evaluate(() => window.benchBare.remove());
      const rounded = (a) => a.map((v) => v.toFixed(1)).join(', ');
      const part = Number(stats(result.editor).median) - Number(stats(result.bare).median);
      console.log(`scripts-render: ${kib} KiB script, ms to the next frame per typed key, editor`, JSON.stringify(stats(result.editor)), `(round medians ${rounded(result.editorRounds)})`);
      console.log(`scripts-render: ${kib} KiB script, ms to the next frame per typed key, bare textarea`, JSON.stringify(stats(result.bare)), `(round medians ${rounded(result.bareRounds)})`);
      console.log(`scripts-render: ${kib} KiB script, the editor's part of a key (editor median - textarea median), ms`, part.toFixed(2));
    }
  } finally {
    await browser.close();
    client.proc.kill('SIGTERM');
    fs.rmSync(client.home, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(`scripts-render bench failed: ${e.message}`); process.exitCode = 1; });
