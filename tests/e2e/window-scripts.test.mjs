// The script editor in the desktop window, driven as a resident drives it (keys and clicks from
// the window's toolkit through WebKit's own WebDriver, on a private X server): a script opens
// highlighted, keys typed into it show, find counts its matches, an unbalanced brace saved shows
// the compiler's message, and on a 1024x600 screen Save, the text and that message are all in
// the window once its tab is chosen; axe-core finds nothing; in a 64 KiB script the key typed
// after go to line or a find match lands where the find bar took the resident. Screenshot in
// artifacts/window-scripts-1024x600.png.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { ARTIFACTS, account, axeAudit, axeSource, failOnViolations, lacking, useTestGrid } from './browser.mjs';
import { EDITORS, inReach, scriptLineShown, scriptSelection } from './shell-checks.mjs';
import { has, logInWindow, openWindow, until } from './window.mjs';

const world = useTestGrid('window scripts');
const TESS = account('Test Resident');
const cleanups = [];
after(async () => { for (const c of cleanups.reverse()) await c().catch(() => {}); });

const text = (w) => w.run(() => QuorCodeMirror.EditorView.findFromDOM(document.getElementById('script-input')).state.doc.toString());
// WebDriver's keys; chord presses keys together, the first held while the next go down.
const [CONTROL, SHIFT, ENTER, ESCAPE, END, HOME, UP, RIGHT] = ['\uE009', '\uE008', '\uE007', '\uE00C', '\uE010', '\uE011', '\uE013', '\uE014'];
const chord = (w, ...keys) => w.cmd('POST', '/actions', {
  actions: [{ type: 'key', id: 'keyboard', actions: [...keys.map((value) => ({ type: 'keyDown', value })), ...[...keys].reverse().map((value) => ({ type: 'keyUp', value }))] }],
});

test('in the desktop window the script editor takes keys, finds, shows the compiler\'s message and fits a 1024x600 screen', { timeout: 300000 }, async (t) => {
  if (world.skipped(t)) return;
  const tools = await Promise.all(['Xvfb', 'WebKitWebDriver', 'import'].map(has));
  if (tools.includes(false)) { lacking(t, 'Xvfb, WebKitWebDriver or import is missing (scripts/install-deps installs them)'); return; }
  const { w, env } = await openWindow(cleanups, { screen: '1024x600x24' });
  const shot = async (name) => {
    await w.run(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await new Promise((resolve, reject) => {
      execFile('import', ['-window', 'root', path.join(ARTIFACTS, name)], { env, timeout: 30000 }, (err) => (err ? reject(err) : resolve()));
    });
  };
  await logInWindow(w, world.loginUrl, TESS);
  // Opened from the inventory list, as a resident opens it.
  const [, folder, item] = EDITORS.find(([kind]) => kind === 'script');
  await w.click('.zoph-primary-nav [data-gaming-tab="inventory"]');
  await w.click(`#gaming-inventory-rows [data-folder-name="${folder}"]`);
  await w.waitFor('#gaming-inventory-breadcrumb', { text: folder });
  await w.click('#gaming-inventory-rows .zoph-inventory-row', { text: item });
  await w.waitFor('#script-input[contenteditable="true"]');
  await w.waitFor('#script-input .lsl-fn', { text: 'llSay' });
  const saved = await text(w);

  // Keys at the end of the fourth line, "    {": an opening brace that nothing closes.
  await w.pointer('#script-code-editor .cm-line:nth-child(4)', 0);
  await w.keys('\uE010', ' ', '{');  // End, then the keys
  await until('the typed brace', async () => (await text(w)) === saved.replace('    {\n', '    { {\n'));
  await w.waitFor('#script-state', { text: 'Modified' });

  await w.click('#script-find-open');
  await w.keys(...'llsay');
  await w.waitFor('#script-find-count', { text: '1/1' });
  assert.equal(await w.run(() => document.querySelector('#script-input .lsl-mark').textContent), 'llSay');
  await w.click('#script-find-close');

  await w.click('#script-save');
  await w.waitFor('#script-state', { text: 'Compile failed' });
  await w.waitFor('#script-diagnostics .script-diag', { text: 'Syntax error' });
  // The window fills the small screen; its Scripts tab shows the whole editor.
  assert.ok(await w.run(() => innerWidth <= 1024 && innerHeight <= 600), 'the window within the screen');
  await w.click('#gaming-inventory-tab-scripts');
  await w.run(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const reach = await w.run(inReach, ['#script-save', '#script-diagnostics .script-diag', '#script-code-editor .cm-scroller']);
  assert.deepEqual(reach, ['#script-save: reached', '#script-diagnostics .script-diag: reached', '#script-code-editor .cm-scroller: reached']);
  await shot('window-scripts-1024x600.png');
  // The message's button takes the caret to its place; the text has the focus.
  await w.click('#script-diagnostics .script-diag');
  assert.equal(await w.run(() => document.activeElement.id), 'script-input');
  if (!(await w.run(() => typeof window.axe === 'object'))) await w.run(`function () { ${axeSource()} }`);
  failOnViolations(await w.run(axeAudit, { include: '#panel-scripts' }));

  // A script of 64 KiB: a word selected on line 2165, then the find bar takes the resident to
  // line 1000 or to the second match; after Escape the next key goes there, in view, never to
  // the word left behind out of view.
  await w.click('#scripts-items button', { text: 'Long script' });
  const LINE = '// one line of a long script.';
  const long = `${LINE}\n`.repeat(2165);
  await until('the long script', async () => (await text(w)) === long);
  for (const [search, keys, count, typed] of [
    [':1000', [], '0/0', { line: 1000, text: `Z${LINE}` }],
    ['long script', [ENTER], '2/2165', { line: 2, text: '// one line of a Z.' }],
  ]) {
    await w.click('#script-input');
    await chord(w, CONTROL, END);
    await w.keys(UP, HOME, RIGHT, RIGHT, RIGHT);
    await chord(w, CONTROL, SHIFT, RIGHT);
    let selected;
    await until('a word selected on line 2165', async () => { selected = await w.run(scriptSelection); return selected.line === 2165 && selected.text === 'one'; }, 5000)
      .catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(selected)}`); });
    await chord(w, CONTROL, 'f');
    await w.waitFor('#script-find-input');
    await w.keys(...search, ...keys);
    await w.waitFor('#script-find-count', { text: count });
    await w.keys(ESCAPE, 'Z');
    const lines = long.split('\n');
    lines[typed.line - 1] = typed.text;
    await until(`the key typed after ${search}`, async () => (await text(w)) !== long);
    assert.equal(await text(w), lines.join('\n'), search);
    assert.equal(await w.run(scriptLineShown, typed.text), true, `after ${search} the typed line is in view`);
    await chord(w, CONTROL, 'z');
    await until('the key undone', async () => (await text(w)) === long);
  }
});
