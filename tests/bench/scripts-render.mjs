// Front-end measurement: the script editor in Chromium re-highlighting, rebuilding the outline
// and rendering per typed key (one character inserted at the caret) for a 64 KiB and a 512 KiB
// script; prints frame times. A measurement, not a test: nothing is asserted. Run by `make bench`.
import fs from 'node:fs';
import { findChromium, launchBrowser } from '../e2e/browser.mjs';
import { CLIENT, startClient, stats } from './bench-host.mjs';

const KEYS = 12;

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
      const result = await page.evaluate(async ({ kib, keys }) => {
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
        QuorNavigation.switchTab('scripts');
        QuorScripts.reset();
        QuorScripts.activate();
        await new Promise((r) => setTimeout(r, 50));
        document.querySelector('#scripts-items button').click();
        const input = document.getElementById('script-input');
        while (input.disabled) await new Promise((r) => setTimeout(r, 20));
        await frame();
        const times = [];
        const work = [];
        for (let k = 0; k < keys; k += 1) {
          // As a typed key: one character inserted at the caret (the end of the text), not the
          // whole text set again.
          input.focus();
          input.setSelectionRange(input.value.length, input.value.length);
          await frame();
          const s = performance.now();
          document.execCommand('insertText', false, 'x');
          const handled = performance.now() - s;
          // The editor draws in the next frame, before this callback: its work is the time from
          // the frame's start to here, with the key's own handling.
          const drawn = await new Promise((r) => requestAnimationFrame((t) => r(performance.now() - t)));
          times.push(performance.now() - s);
          work.push(handled + drawn);
        }
        return { times, work };
      }, { kib, keys: KEYS });
      console.log(`scripts-render: ${kib} KiB script, ms to the next frame per typed key`, JSON.stringify(stats(result.times)));
      console.log(`scripts-render: ${kib} KiB script, ms of script work per typed key`, JSON.stringify(stats(result.work)));
    }
  } finally {
    await browser.close();
    client.proc.kill('SIGTERM');
    fs.rmSync(client.home, { recursive: true, force: true });
  }
}

main().catch((e) => { console.error(`scripts-render bench failed: ${e.message}`); process.exitCode = 1; });
