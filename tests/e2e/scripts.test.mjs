// A resident on the test grid edits a script: opens it and sees it highlighted, takes a
// completion and reads the signature bar, formats it, saves it with a missing brace and follows
// the compiler's message, fixes and saves it compiled, finds text and goes to a line, undoes,
// finds an unsaved edit again after a reload, types in a long script with Save and the messages
// in reach at two window sizes, creates and renames a script, and in a 64 KiB script types where
// go to line and find took it; then browses
// the inventory workspace (a folder, Up, the filter, a Worn mark, keys only, a folder of 5,000
// items walked by keys, a folder that cannot be read) and switches the animation overrider's
// "default" set off and on, which the grid logs.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, editorText, screenshot, useTestGrid } from './browser.mjs';
import { inReach, scriptLineShown, scriptSelection } from './shell-checks.mjs';

const STEP_WAIT_MS = 30000;
const STOCK_STAND = '2408fe9e-df1d-1d7d-f4ff-1384fa7b350f';
const DEFAULT_SET_STAND = 'c2000001-0000-4000-8000-000000000035';  // "Bounce", first by name in "Standing"
const world = useTestGrid('scripts');

async function toast(page, text) {
  await page.locator('#toast-container .toast', { hasText: text }).first().waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
}

async function prompt(page, value) {
  await page.locator('#confirm-dialog[open] #confirm-input').waitFor({ state: 'visible' });
  await page.fill('#confirm-input', value);
  await page.click('#confirm-ok');
}

const source = (page) => editorText(page, 'script-input');
const caretAt = (page) => page.evaluate(() => QuorCodeMirror.EditorView.findFromDOM(document.getElementById('script-input')).state.selection.main.head);

async function stateIs(page, text) {
  try {
    await page.locator('#script-state', { hasText: text }).waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
  } catch (e) {
    await screenshot(page, 'scripts-failed-state.png');
    throw new Error(`${e.message}\nstate: ${await page.locator('#script-state').textContent()}; toasts: ${await page.locator('#toast-container').textContent()}`);
  }
}

// Waits until the grid has printed a line matching re since `from`.
async function gridSaid(grid, from, re) {
  const deadline = Date.now() + STEP_WAIT_MS;
  while (Date.now() < deadline) {
    if (grid.lines.slice(from).some((l) => re.test(l))) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

test('scripts: highlight, complete, format, compile errors, save, create, rename; inventory and AO', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(account('Script Tester'));
  await page.click('.zoph-primary-nav [data-gaming-tab="inventory"]');
  await page.locator('#gaming-inventory-rows .zoph-inventory-row').first().waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
  await page.click('#gaming-inventory-tab-scripts');
  await page.locator('#panel-scripts').waitFor({ state: 'visible' });
  const hello = page.locator('#scripts-items button', { hasText: /^Hello script$/ });
  await hello.waitFor({ state: 'visible', timeout: STEP_WAIT_MS });

  // Open: the text arrives and shows highlighted under the editable text.
  await hello.click();
  await page.locator('#script-input[contenteditable="true"]').waitFor({ timeout: STEP_WAIT_MS });
  await stateIs(page, 'Saved');
  await page.locator('#script-input .lsl-fn', { hasText: 'llSay' }).waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
  await page.locator('#script-input .lsl-kw', { hasText: 'default' }).first().waitFor({ state: 'visible' });
  await page.locator('#script-input .lsl-str', { hasText: '"Hello"' }).waitFor({ state: 'visible' });
  assert.equal(await page.locator('#script-code-editor .cm-gutterElement', { hasText: /^1$/ }).count(), 1, 'the lines are numbered');
  await screenshot(page, 'scripts-editor-chromium.png');

  // Completion and the signature bar: type at the end of the state_entry body.
  await page.click('#script-input');
  await page.keyboard.press('Control+End');
  for (let i = 0; i < 3; i += 1) await page.keyboard.press('ArrowUp');
  await page.keyboard.press('End');
  await page.keyboard.press('Enter');
  await page.keyboard.type('llSa');
  const first = page.locator('#script-complete .script-complete__item--first');
  await first.waitFor({ state: 'visible' });
  assert.match(await first.textContent(), /^llSay/);
  await page.keyboard.press('Tab');
  await page.locator('#script-signature .sig-name', { hasText: 'llSay' }).waitFor({ state: 'visible' });
  assert.match(await page.locator('#script-signature-text').textContent(), /llSay\(integer channel, string msg\)/);
  await page.keyboard.type('0, "typed"');
  assert.match(await page.locator('#script-signature-text b').textContent(), /string msg/);
  await screenshot(page, 'scripts-signature.png');
  await page.keyboard.press('End');
  await page.keyboard.type(';');
  await stateIs(page, 'Modified');

  // Format re-indents the unindented fixture.
  await page.click('#script-format');
  await toast(page, 'Script formatted.');
  assert.match(await source(page), /\n    state_entry\(\)\n    \{\n        llSay\(0, "Hello"\);\n        llSay\(0, "typed"\);\n    \}\n\}/);

  // A missing closing brace: the compiler's message is shown and moves the caret.
  const broken = (await source(page)).replace(/\}\s*$/, '');
  await page.fill('#script-input', broken);
  await page.keyboard.press('Control+s');
  await stateIs(page, 'Compile failed');
  const diag = page.locator('#script-diagnostics .script-diag').first();
  await diag.waitFor({ state: 'visible' });
  assert.match(await diag.textContent(), /^\(\d+, \d+\) ERROR : Syntax error/);
  await page.click('#script-input');
  await page.keyboard.press('Control+Home');
  await diag.click();
  assert.ok(await caretAt(page) > 0, 'the diagnostic moved the caret');
  await screenshot(page, 'scripts-compile-failed.png');
  // Save and the messages are in reach without scrolling the page, at both window sizes.
  for (const [width, height] of [[1280, 800], [1024, 600]]) {
    await page.setViewportSize({ width, height });
    await page.click('#gaming-inventory-tab-scripts');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    assert.deepEqual(await page.evaluate(inReach, ['#script-save', '#script-diagnostics .script-diag', '#script-input']),
      ['#script-save: reached', '#script-diagnostics .script-diag: reached', '#script-input: reached'], `at ${width}x${height}`);
    await screenshot(page, `scripts-${width}x${height}.png`);
  }
  await page.setViewportSize({ width: 1480, height: 900 });
  await diag.click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type('}\n');
  await page.click('#script-save');
  await stateIs(page, 'Saved ✓ compiled');
  await toast(page, 'Script saved and compiled.');
  await checkA11y(page, { include: '#panel-scripts' });

  // Find with its counter, Enter to the next match; ":N" goes to a line; Escape gives the text back.
  const saved = await source(page);
  await page.click('#script-input');
  await page.keyboard.press('Control+f');
  await page.locator('#script-find-input').waitFor({ state: 'visible' });
  await page.keyboard.type('llsay');
  await page.locator('#script-find-count', { hasText: '1/2' }).waitFor();
  await page.keyboard.press('Enter');
  await page.locator('#script-find-count', { hasText: '2/2' }).waitFor();
  assert.equal(await page.locator('#script-input .lsl-mark').textContent(), 'llSay');
  await checkA11y(page, { include: '#panel-scripts' });
  await page.fill('#script-find-input', ':2');
  assert.equal(await page.locator('#script-input .lsl-mark').textContent(), '{');
  await page.keyboard.press('Escape');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'script-input');
  assert.equal(await page.locator('#script-input .lsl-mark').count(), 0);
  // Typing, then Ctrl+Z: the text as saved, and the state says so.
  await page.keyboard.type(' // note');
  await stateIs(page, 'Modified');
  await page.keyboard.press('Control+z');
  assert.equal(await source(page), saved);
  await stateIs(page, 'Saved');

  // An unsaved edit is a draft: after a reload it comes back, and undo takes it away again.
  await page.click('#script-input');
  await page.keyboard.press('Control+Home');
  await page.keyboard.type('// draft line\n');
  await stateIs(page, 'Modified');
  await page.reload();
  await page.waitForSelector('#screen-main:not([hidden])');
  await page.waitForFunction(() => QuorState.gridOnline());
  await page.click('.zoph-primary-nav [data-gaming-tab="inventory"]');
  await page.click('#gaming-inventory-tab-scripts');
  await page.locator('#scripts-items button', { hasText: /^Hello script$/ }).click();
  await toast(page, 'Restored unsaved changes');
  await stateIs(page, 'Modified');
  assert.equal(await source(page), `// draft line\n${saved}`);
  await page.click('#script-input');
  await page.keyboard.press('Control+z');
  assert.equal(await source(page), saved);
  await stateIs(page, 'Saved');

  // Create and rename.
  await page.click('#scripts-new');
  await prompt(page, 'Door bell');
  await toast(page, 'Script created.');
  await page.locator('#script-name', { hasText: 'Door bell' }).waitFor();
  await page.locator('#script-input[contenteditable="true"]').waitFor({ timeout: STEP_WAIT_MS });
  assert.match(await source(page), /Hello, Avatar!/);
  await page.click('#script-rename');
  await prompt(page, 'Front door bell');
  await toast(page, 'Script renamed.');
  await page.locator('#scripts-items button', { hasText: /^Front door bell$/ }).waitFor({ state: 'visible' });

  // A script of 64 KiB: a word selected on line 2165, then the find bar takes the resident to
  // line 1000 (":1000") or to the second match; after Escape the next key goes there, in view,
  // and never to the word left behind out of view.
  await page.locator('#scripts-items button', { hasText: /^Long script$/ }).click();
  const LINE = '// one line of a long script.';
  const long = `${LINE}\n`.repeat(2165);
  await page.waitForFunction((n) => QuorCodeMirror.EditorView.findFromDOM(document.getElementById('script-input')).state.doc.length === n,
    long.length, { timeout: STEP_WAIT_MS });
  await stateIs(page, 'Saved');
  assert.equal(await source(page), long);
  for (const [search, keys, count, typed] of [
    [':1000', [], '0/0', { line: 1000, text: `Z${LINE}` }],
    ['long script', ['Enter'], '2/2165', { line: 2, text: '// one line of a Z.' }],
  ]) {
    await page.click('#script-input');
    await page.keyboard.press('Control+End');
    for (const key of ['ArrowUp', 'Home', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'Control+Shift+ArrowRight']) await page.keyboard.press(key);
    assert.deepEqual(await page.evaluate(scriptSelection), { line: 2165, text: 'one' });
    await page.keyboard.press('Control+f');
    await page.keyboard.type(search);
    for (const key of keys) await page.keyboard.press(key);
    await page.locator('#script-find-count', { hasText: count }).waitFor();
    await page.keyboard.press('Escape');
    await page.keyboard.type('Z');
    const lines = long.split('\n');
    lines[typed.line - 1] = typed.text;
    assert.equal(await source(page), lines.join('\n'), search);
    assert.equal(await page.evaluate(scriptLineShown, typed.text), true, `after ${search} the typed line is in view`);
    await page.keyboard.press('Control+z');
    assert.equal(await source(page), long);
  }
  await stateIs(page, 'Saved');

  // The inventory browser: a folder, its Worn mark, Up and the filter; then keys only.
  const rows = page.locator('#gaming-inventory-rows .zoph-inventory-row');
  await page.locator('#gaming-inventory-rows [data-folder-id]', { hasText: 'Clothing' }).click();
  await page.locator('#gaming-inventory-breadcrumb', { hasText: 'Clothing' }).waitFor();
  await page.locator('#gaming-inventory-rows .zoph-inventory-row--worn', { hasText: 'Red Hat' }).first().waitFor({ state: 'visible' });
  assert.equal(await page.locator('#gaming-inventory-rows .zoph-inventory-row', { hasText: 'Old Shoes' }).locator('.zoph-inventory-row__status').textContent(), '');
  await screenshot(page, 'inventory-worn.png');
  await page.click('#gaming-inventory-up');
  await page.locator('#gaming-inventory-breadcrumb', { hasText: /^Inventory$/ }).waitFor();
  await page.fill('#gaming-inventory-filter', 'cloth');
  await page.locator('#gaming-inventory-status', { hasText: '1 shown' }).waitFor();
  assert.match(await rows.first().textContent(), /Clothing/);
  await page.fill('#gaming-inventory-filter', '');
  await page.focus('#gaming-inventory-refresh');
  await page.keyboard.press('Tab');
  assert.match(await page.evaluate(() => document.activeElement.textContent), /#Firestorm/);
  await page.keyboard.press('Enter');
  await page.locator('#gaming-inventory-breadcrumb', { hasText: '#Firestorm' }).waitFor();
  assert.match(await page.evaluate(() => document.activeElement.textContent), /#AO/);
  for (let i = 0; i < 5; i += 1) await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'gaming-inventory-up');
  await page.keyboard.press('Enter');
  await page.locator('#gaming-inventory-breadcrumb', { hasText: /^Inventory$/ }).waitFor();

  // A folder of 5,000 items: only the rows in view are in the document, and the keys still walk
  // the whole folder in order, the focused row drawn, in view and under the pointer.
  const BIG = 'c0000001-0000-4000-8000-0000000000d0';
  await page.locator('#gaming-inventory-rows [data-folder-id]', { hasText: 'Big Folder' }).click();
  await page.locator('#gaming-inventory-status', { hasText: '5000 shown' }).waitFor();
  assert.ok(await rows.count() < 500, 'a large folder draws a window of its rows');
  const focused = () => page.evaluate(() => {
    const el = document.activeElement;
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    const name = el.querySelector('.zoph-inventory-row__name').textContent.replace(/^\S+\s+/, '');
    return `${name}${hit && el.contains(hit) ? '' : ' (covered)'}`;
  });
  await rows.filter({ hasText: 'Item 0001' }).click();
  for (const [key, name] of [['End', 'Item 5000'], ['ArrowUp', 'Item 4999'], ['PageUp', 'Item 4989'], ['Home', 'Item 0001'], ['ArrowDown', 'Item 0002']]) {
    await page.keyboard.press(key);
    assert.equal(await focused(), name, `after ${key}`);
  }
  // A folder that cannot be read says so, and reads again once the grid answers.
  world.grid.control(`inventory folder fail ${BIG}`);
  await page.click('#gaming-inventory-refresh');
  await page.locator('#gaming-inventory-status', { hasText: 'Could not read inventory folder' }).waitFor();
  world.grid.control('inventory folder fail none');
  await page.click('#gaming-inventory-refresh');
  await page.locator('#gaming-inventory-status', { hasText: '5000 shown' }).waitFor();
  await page.click('#gaming-inventory-up');
  await page.locator('#gaming-inventory-breadcrumb', { hasText: /^Inventory$/ }).waitFor();

  // The overrider found the "default" set when the session began; off and on again.
  await page.locator('#gaming-ao-status', { hasText: 'Active set: My Default AO' }).waitFor({ timeout: STEP_WAIT_MS });
  assert.equal(await page.locator('#gaming-ao-set option:checked').textContent(), 'My Default AO');
  assert.equal(await page.isChecked('#gaming-ao-enabled'), true);
  await page.uncheck('#gaming-ao-enabled');
  const from = world.grid.lines.length;
  await page.check('#gaming-ao-enabled');
  assert.ok(await gridSaid(world.grid, from, new RegExp(`scripts: started animation ${DEFAULT_SET_STAND}`)), 'the grid started the override');
  assert.ok(await gridSaid(world.grid, from, new RegExp(`scripts: stopped animation ${STOCK_STAND}`)), 'the grid stopped the stock stand');
  await screenshot(page, 'inventory-ao.png');
  await checkA11y(page, { include: '#gaming-pane-inventory' });
  await page.close();
});
