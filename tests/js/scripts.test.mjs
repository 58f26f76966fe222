import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeClock, flush, plain } from './session-harness.mjs';

const A = { itemId: 'c1000001-0000-4000-8000-000000000010', assetId: 'c2000001-0000-4000-8000-000000000010', creatorId: 'c0000001-0000-4000-8000-000000000001', lastOwnerId: '', name: 'Hello script' };
const B = { itemId: 'c1000001-0000-4000-8000-000000000011', assetId: 'c2000001-0000-4000-8000-000000000011', creatorId: '', lastOwnerId: '', name: 'Door opener' };

const SYNTAX = {
  ok: true,
  functions: [
    { name: 'llSay', return: 'void', args: [{ name: 'channel', type: 'integer', tooltip: 'The channel.' }, { name: 'msg', type: 'string', tooltip: '' }], tooltip: 'Says <b>text</b>.' },
    { name: 'llSetText', return: 'void', args: [{ name: 'text', type: 'string', tooltip: '' }, { name: 'color', type: 'vector', tooltip: '' }, { name: 'alpha', type: 'float', tooltip: '' }], tooltip: '' },
    { name: 'llGetOwner', return: 'key', args: [], tooltip: '' },
    { name: 'llStringLength', return: 'integer', args: [{ name: 'str', type: 'string', tooltip: '' }], tooltip: '' },
  ],
  events: [{ name: 'touch_start', args: [{ name: 'num_detected', type: 'integer', tooltip: '' }], tooltip: 'Touched.' }],
  constants: [{ name: 'PUBLIC_CHANNEL', type: 'integer', value: '0' }],
  types: ['float', 'integer', 'key', 'list', 'string', 'vector'],
  controls: ['default', 'if', 'else', 'return', 'state'],
  cacheVersion: 2,
};

// The scripts view on the real page with a fake adapter that records every call.
function setup({ list = [A, B], syntax = SYNTAX, confirm = true } = {}) {
  const clock = makeClock();
  const page = makePage({ scripts: ['frame/utils', 'frame/codemirror', 'frame/code-editor', 'frame/state', 'map/sl-slurl', 'bridge/transport', 'frame/context-menu', 'scripts/scripts'], clock });
  const calls = [];
  const saves = [];
  const formats = [];
  const adapter = {
    listScripts: async () => { calls.push(['list']); return { ok: true, scripts: list }; },
    lslLanguage: async () => { calls.push(['syntax']); return syntax; },
    requestScriptSource: async (itemId, assetId) => { calls.push(['source', itemId, assetId]); return { ok: true }; },
    saveScript: (itemId, text, target) => new Promise((resolve) => { calls.push(['save', itemId, text, target]); saves.push(resolve); }),
    formatLsl: (text) => new Promise((resolve) => { calls.push(['format', text]); formats.push(resolve); }),
    createScript: async (name) => { calls.push(['create', name]); return { ok: true }; },
    renameScript: async (itemId, name) => { calls.push(['rename', itemId, name]); return { ok: true, name }; },
  };
  const T = page.get('QuorTransport');
  T.use(adapter);
  const S = page.get('QuorState');
  const U = page.get('QuorUtils');
  const answers = { confirm };
  const confirms = [];
  U.confirm = async (req) => { confirms.push(req.message); return answers.confirm; };
  S.patch({ connected: true, agent: { id: 'ffffffff-0000-4000-8000-000000000001' }, activeTab: 'scripts' });
  const view = page.get('QuorScripts');
  view.init();
  const $ = (id) => page.document.getElementById(id);
  const toasts = () => Array.from($('toast-container').children, (t) => t.textContent);
  const click = (name) => Array.from($('scripts-items').querySelectorAll('button')).find((b) => b.textContent === name).click();
  const source = (payload) => T.emit('script-source', payload);
  // The field typed in, and the editor around it.
  const input = () => $('script-input');
  const CM = page.get('QuorCodeMirror');
  const editor = () => CM.EditorView.findFromDOM(input());
  const value = () => editor().state.doc.toString();
  const caret = () => editor().state.selection.main.head;
  const select = (at) => editor().dispatch({ selection: { anchor: at }, userEvent: 'select' });
  // Types as a resident does: the text becomes `text` by the one edit that changes it (what the
  // editor makes of a key), with the caret at `caret`.
  const type = (text, at = text.length) => {
    const old = value();
    let a = 0;
    while (a < old.length && a < text.length && old[a] === text[a]) a += 1;
    let b = 0;
    while (b < old.length - a && b < text.length - a && old[old.length - 1 - b] === text[text.length - 1 - b]) b += 1;
    editor().dispatch({ changes: { from: a, to: old.length - b, insert: text.slice(a, text.length - b) }, selection: { anchor: at }, userEvent: 'input.type' });
  };
  // The lines the editor has in the page, as text, and the class of each highlighted word.
  const shownLines = () => Array.from(page.document.querySelectorAll('#script-code-editor .cm-line'), (l) => l.textContent);
  const classOf = (word) => Array.from(page.document.querySelectorAll('#script-code-editor .cm-line span'))
    .filter((sp) => sp.textContent === word).map((sp) => sp.className);
  const key = (k, opts = {}) => {
    const ev = new page.window.KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true, ...opts });
    input().dispatchEvent(ev);
    return ev;
  };
  const frame = () => clock.tick(20);
  const openA = async (text = 'default\n{\n}\n') => {
    view.activate();
    await flush();
    click('Hello script');
    await flush();
    source({ itemId: A.itemId, ok: true, text });
    await flush();
    await frame();
  };
  return { page, view, T, S, U, $, calls, saves, formats, answers, confirms, toasts, click, source, input, value, caret, select, type, key, frame, openA, clock, shownLines, classOf };
}

describe('scripts view: highlighting and outline', () => {
  test('tokens get their classes, shown as text', async () => {
    const { openA, classOf, page } = setup();
    await openA('integer n = 0x1F; // <b>\nllSay(PUBLIC_CHANNEL, "a<\\"b"); /* c */ touch_start 1.5e3 state_entry foo\ns = "open\n');
    await flush();
    const cases = [['integer', 'lsl-typ'], ['0x1F', 'lsl-num'], ['// <b>', 'lsl-cmt'], ['llSay', 'lsl-fn'], ['PUBLIC_CHANNEL', 'lsl-const'],
      ['"a<\\"b"', 'lsl-str'], ['/* c */', 'lsl-cmt'], ['touch_start', 'lsl-ev'], ['1.5e3', 'lsl-num'], ['state_entry', 'lsl-kw']];
    for (const [word, cls] of cases) assert.deepEqual(classOf(word), [cls], word);
    assert.equal(page.document.querySelector('#script-code-editor b'), null, 'text is never markup');
    // A string left open at a line feed is no token: its quote and what follows stay plain.
    assert.deepEqual(classOf('"open'), []);
    assert.ok(!Array.from(page.document.querySelectorAll('#script-code-editor .cm-line span')).some((sp) => sp.textContent.includes('open')));
  });

  test('before the syntax data words are plain; once it loads they are classed', async () => {
    let answer;
    const { openA, classOf } = setup({ syntax: new Promise((r) => { answer = r; }) });
    await openA('llSay(0, "x");\n');
    assert.deepEqual(classOf('llSay'), []);
    assert.deepEqual(classOf('"x"'), ['lsl-str']);
    answer(SYNTAX);
    await flush();
    assert.deepEqual(classOf('llSay'), ['lsl-fn']);
  });

  test('the outline finds variables, user functions and states; syntax words are skipped', () => {
    const { view } = setup();
    const tables = view.helpers.buildTables(SYNTAX);
    const o = view.helpers.buildOutline('integer count;\nstring name = "x";\nfloat halve(float v)\n{\n return v / 2;\n}\nshout(string s) {\n}\ndefault { touch_start(integer n) { state other; } }\n  state   other\n', tables);
    assert.deepEqual(plain([...o.vars]), [['count', 'integer'], ['name', 'string'], ['halve', 'float'], ['v', 'float'], ['s', 'string'], ['n', 'integer']]);
    assert.deepEqual(plain([...o.funcs]), [['halve', { ret: 'float', args: 'float v' }], ['shout', { ret: '', args: 'string s' }]]);
    assert.deepEqual(plain(o.states), ['other']);
  });

  test('completion: two characters at least, never the exact name, sources in order, at most eight', () => {
    const { view } = setup();
    const tables = view.helpers.buildTables(SYNTAX);
    const o = view.helpers.buildOutline('integer llama;\nllocal() {\n}\n', tables);
    assert.deepEqual(plain(view.helpers.completions('l', o, tables)), []);
    const names = view.helpers.completions('LL', o, tables).map((c) => c.name);
    assert.deepEqual(plain(names), ['llocal', 'llama', 'llSay', 'llSetText', 'llGetOwner', 'llStringLength']);
    const details = view.helpers.completions('llS', o, tables).map((c) => c.detail);
    assert.deepEqual(plain(details), ['void llSay(integer channel, string msg)', 'void llSetText(string text, vector color, float alpha)', 'integer llStringLength(string str)']);
    assert.deepEqual(plain(view.helpers.completions('llSay', o, tables)), []);
    assert.equal(view.helpers.completions('PU', o, tables)[0].detail, 'integer = 0');
  });

  test('call context skips nested calls and stops at statements', () => {
    const { view } = setup();
    const ctx = view.helpers.callContext;
    assert.deepEqual(plain(ctx('llSay(0, llGetSubString(s, 1, 2), ', 34)), { name: 'llSay', index: 2 });
    assert.deepEqual(plain(ctx('llSay(llStringLength(x', 22)), { name: 'llStringLength', index: 0 });
    assert.equal(ctx('llSay(0, "x"); x', 16), null);
    assert.equal(ctx('{ (', 3), null);
  });
});

describe('scripts view: editing', () => {
  test('a long script puts only lines near the view in the page, read as the whole text reads them', async () => {
    const { openA, type, value, shownLines, classOf, page } = setup();
    const head = 'integer a; /* a comment\nover "two" lines */ llSay(0, "x");\ns = "open\n// note\n';
    const text = head + 'llSay(0, "Hi");\n'.repeat(3000);
    await openA(text);
    const shown = shownLines().length;
    assert.ok(shown > 4 && shown < 1000, `${shown} lines in the page`);
    assert.deepEqual(shownLines().slice(0, 4), ['integer a; /* a comment', 'over "two" lines */ llSay(0, "x");', 's = "open', '// note']);
    // The comment's second line is a comment from its start; the call after it is not.
    assert.deepEqual(classOf('over "two" lines */'), ['lsl-cmt']);
    assert.ok(classOf('llSay').every((c) => c === 'lsl-fn') && classOf('llSay').length > 2);
    const numbers = page.document.querySelectorAll('#script-code-editor .cm-lineNumbers .cm-gutterElement');
    assert.ok(numbers.length < 1000, `${numbers.length} line numbers in the page`);
    type(`x${text}`, 1);
    assert.equal(value().length, text.length + 1);
    assert.ok(shownLines()[0].startsWith('xinteger a;'));
  });

  test('opening highlights the text, numbers the lines and marks edits', async () => {
    const { $, openA, type, frame, calls, value, classOf, page } = setup();
    await openA('default\n{\n    state_entry()\n    {\n        llSay(0, "Hi");\n    }\n}\n');
    assert.deepEqual(plain(calls.filter((c) => c[0] === 'source')), [['source', A.itemId, A.assetId]]);
    assert.equal($('script-state').textContent, 'Saved');
    assert.deepEqual(classOf('default'), ['lsl-kw']);
    assert.deepEqual(classOf('llSay'), ['lsl-fn']);
    const numbers = Array.from(page.document.querySelectorAll('#script-code-editor .cm-lineNumbers .cm-gutterElement'), (n) => n.textContent);
    assert.deepEqual(numbers.filter((n) => /^\d+$/.test(n) && numbers.indexOf(n) === numbers.lastIndexOf(n)).slice(-8), ['1', '2', '3', '4', '5', '6', '7', '8']);
    assert.equal($('script-save').disabled, true);
    type(`${value()}// more`);
    await frame();
    assert.equal($('script-state').textContent, 'Modified');
    assert.equal($('script-save').disabled, false);
  });

  test('undo merges edits within 600 ms and keeps a bounded history', async () => {
    const { value: text0, type, key, openA, clock, $ } = setup();
    const input = () => ({ get value() { return text0(); } });
    await openA('a');
    type('ab');
    await clock.tick(100);
    type('abc');
    await clock.tick(700);
    type('abcd');
    key('z', { ctrlKey: true });
    assert.equal(input().value, 'abc');
    key('z', { ctrlKey: true });
    assert.equal(input().value, 'a');
    assert.equal($('script-state').textContent, 'Saved');
    key('y', { ctrlKey: true });
    assert.equal(input().value, 'abc');
    assert.equal($('script-state').textContent, 'Modified');
    let text = 'a';
    for (let i = 0; i < 260; i += 1) {
      await clock.tick(700);
      text += 'x';
      type(text);
    }
    let undos = 0;
    while (undos < 300) {
      const before = input().value;
      key('z', { ctrlKey: true });
      if (input().value === before) break;
      undos += 1;
    }
    assert.ok(undos >= 200 && undos <= 220, `${undos} steps kept`);
    assert.notEqual(input().value, 'a');
  });

  test('completion inserts with parentheses and the signature bar follows the caret', async () => {
    const { $, value, caret, type, key, openA, frame, page } = setup();
    await openA('');
    type('llSa');
    await frame();
    assert.equal($('script-complete').hidden, false);
    const first = $('script-complete').querySelector('.script-complete__item--first');
    assert.equal(first.textContent, 'llSayvoid llSay(integer channel, string msg)');
    key('Tab');
    assert.equal(value(), 'llSay()');
    assert.equal(caret(), 6);
    assert.equal($('script-complete').hidden, true);
    await frame();
    assert.equal($('script-signature').hidden, false);
    assert.equal($('script-signature-text').innerHTML, 'void <span class="sig-name">llSay</span>(<b>integer channel</b>, string msg)');
    assert.match($('script-doc').innerHTML, /Says &lt;b&gt;text&lt;\/b&gt;\./);
    assert.equal($('script-doc').hidden, false);
    type('llSay(0, ', 9);
    await frame();
    assert.match($('script-signature-text').innerHTML, /integer channel, <b>string msg<\/b>/);
    assert.match($('script-doc').innerHTML, /script-doc__arg script-doc__arg--current">string msg/);
    $('script-doc-toggle').dispatchEvent(new page.window.MouseEvent('mousedown', { cancelable: true }));
    assert.equal($('script-doc').hidden, true);
    assert.equal($('script-doc-toggle').getAttribute('aria-label'), 'Show description');
    type('llGetO');
    key('Tab');
    assert.equal(value(), 'llGetOwner()');
    assert.equal(caret(), 12);
    type('touch_st');
    key('Tab');
    assert.equal(value(), 'touch_start');
    // Without a list, Tab puts four spaces in place of the selection.
    key('Tab');
    assert.equal(value(), 'touch_start    ');
  });

  test('in a long script completion offers a name declared far away and one typed a moment ago', async () => {
    const { $, type, value, openA, clock, frame } = setup();
    await openA(`float farAway(float v)\n{\n    return v;\n}\n${'llSay(0, "Hi");\n'.repeat(5000)}`);
    await clock.tick(500);  // a pause: the whole text's outline is built
    const offered = () => Array.from($('script-complete').querySelectorAll('.script-complete__name'), (n) => n.textContent);
    type(`${value()}fa`);
    await frame();
    assert.deepEqual(offered(), ['farAway']);
    type(`${value().slice(0, -2)}integer nearBy;\nne`);
    await frame();
    assert.deepEqual(offered(), ['nearBy']);
  });

  test('find counts matches, steps with wrap-around and ":N" jumps to a line', async () => {
    const { $, input, key, openA, frame, page, type, value, caret } = setup();
    const marked = () => Array.from(page.document.querySelectorAll('#script-code-editor .lsl-mark'), (m) => m.textContent);
    const markLine = () => { const m = page.document.querySelector('#script-code-editor .lsl-mark'); return m && m.closest('.cm-line').textContent; };
    await openA('say\nSAY\nsay\n');
    key('f', { ctrlKey: true });
    assert.equal($('script-find').hidden, false);
    const field = $('script-find-input');
    field.value = 'say';
    field.dispatchEvent(new page.window.Event('input'));
    await frame();
    assert.equal($('script-find-count').textContent, '1/3');
    assert.deepEqual(marked(), ['say']);
    field.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Enter', shiftKey: true }));
    assert.equal($('script-find-count').textContent, '3/3');
    field.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Enter', shiftKey: true }));
    assert.equal($('script-find-count').textContent, '2/3');
    assert.deepEqual(marked(), ['SAY']);
    assert.equal(caret(), 7, 'the match shown is the selection');
    field.value = ':0';
    field.dispatchEvent(new page.window.Event('input'));
    await frame();
    assert.equal($('script-find-count').textContent, '0/0');
    assert.deepEqual(marked(), ['say']);
    assert.equal(markLine(), 'say');
    field.value = ':2';
    field.dispatchEvent(new page.window.Event('input'));
    assert.deepEqual(marked(), ['SAY']);
    assert.equal(caret(), 4, 'the caret at the start of the line gone to');
    // An edit clears the mark.
    type(`x${value()}`, 1);
    assert.deepEqual(marked(), []);
    type(value().slice(1), 0);
    field.value = ':99';
    field.dispatchEvent(new page.window.Event('input'));
    await frame();
    assert.deepEqual(marked(), []);  // the last line is empty
    field.value = 'zzz';
    field.dispatchEvent(new page.window.Event('input'));
    assert.equal($('script-find-count').textContent, '0/0');
    field.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Escape' }));
    assert.equal($('script-find').hidden, true);
    assert.equal(page.document.activeElement, input());
    // Closed, the caret stays where the bar took the text last (the last line).
    assert.equal(caret(), 12);
  });
});

describe('scripts view: format, save and diagnostics', () => {
  test('format replaces the text, keeps the caret line and reports tidy text', async () => {
    const { $, value, caret, select, key, openA, formats, toasts, frame } = setup();
    await openA('default {\nx;\n}');
    select(11);
    $('script-format').click();
    await flush();
    formats[0]({ ok: true, text: 'default {\n    x;\n}' });
    await flush();
    assert.equal(value(), 'default {\n    x;\n}');
    assert.equal(caret(), 10);
    assert.equal($('script-state').textContent, 'Modified');
    assert.ok(toasts().includes('Script formatted.'));
    $('script-format').click();
    await flush();
    formats[1]({ ok: true, text: value() });
    await flush();
    assert.ok(toasts().includes('Already tidy.'));
    // One undo takes the format back, and the text is clean again.
    key('z', { ctrlKey: true });
    assert.equal(value(), 'default {\nx;\n}');
    assert.equal($('script-state').textContent, 'Saved');
    await frame();
  });

  test('a save that does not compile shows diagnostics that move the caret; a good one says compiled', async () => {
    const { $, input, value, caret, type, openA, saves, calls, toasts, U, page } = setup();
    await openA('default\n{\n}\n');
    type('default\n{\n    state_entry()\n    {\n');
    U.storageSet(`corvale-script-draft:${A.itemId}`, { itemId: A.itemId, text: 'old draft', ts: 1 });
    $('script-mono').checked = false;
    $('script-save').click();
    await flush();
    assert.equal($('script-state').textContent, 'Compiling...');
    assert.deepEqual(plain(calls.find((c) => c[0] === 'save')), ['save', A.itemId, 'default\n{\n    state_entry()\n    {\n', 'lsl2']);
    saves[0]({ ok: true, compiled: false, diagnostics: [{ line: 2, column: 4, text: 'ERROR : Syntax error' }, { text: 'plain note' }], newAsset: '' });
    await flush();
    assert.equal($('script-state').textContent, 'Compile failed');
    assert.ok(toasts().includes('Saved, but the script did not compile.'));
    assert.equal(U.storageGet(`corvale-script-draft:${A.itemId}`, null), null);
    const diags = Array.from($('script-diagnostics').querySelectorAll('.script-diag'));
    assert.deepEqual(diags.map((d) => d.textContent), ['(3, 5) ERROR : Syntax error', 'plain note']);
    assert.equal(diags[1].disabled, true);
    diags[0].click();
    assert.equal(caret(), 'default\n{\n'.length + 4);
    assert.equal(page.document.activeElement, input());
    type(`${value()}}\n}\n`);
    $('script-mono').checked = true;
    $('script-save').click();
    await flush();
    saves[1]({ ok: true, compiled: true, diagnostics: [], newAsset: 'x' });
    await flush();
    assert.equal($('script-state').textContent, 'Saved ✓ compiled');
    assert.equal($('script-diagnostics').hidden, true);
    assert.equal(calls.filter((c) => c[0] === 'save')[1][3], 'mono');
  });

  test('a grid that stores the script without compiling it is said so, not called a failed compile', async () => {
    const { $, type, openA, saves, toasts, U } = setup();
    await openA('default\n{\n}\n');
    type('default\n{\n    state_entry() {}\n}\n');
    $('script-save').click();
    await flush();
    // What such a grid answers for a script saved to inventory: stored, no result, no messages.
    saves[0]({ ok: true, compiled: false, diagnostics: [], newAsset: 'c2000001-0000-4000-8000-0000000000ff' });
    await flush();
    assert.equal($('script-state').textContent, 'Saved, not compiled');
    assert.ok(toasts().includes('Saved. The grid stored the script without compiling it.'));
    assert.ok(!toasts().includes('Saved, but the script did not compile.'));
    assert.equal($('script-save').disabled, true);
    assert.equal(U.storageGet(`corvale-script-draft:${A.itemId}`, null), null);
  });

  test('reset ends downloads with Session ended and closes the editor', async () => {
    const { $, S, view, click, toasts } = setup();
    view.activate();
    await flush();
    click('Door opener');
    await flush();
    S.reset();
    await flush();
    assert.equal($('script-editor-body').hidden, true);
    assert.equal($('script-editor-empty').hidden, false);
    assert.equal($('script-format').hidden, true);
    assert.equal($('script-name').textContent, 'No script open');
    assert.equal(toasts().filter((t) => /Session ended/.test(t)).length, 0);
  });

  test('the list shows the truncated flag and the inventory error', async () => {
    const { $, T, view } = setup();
    T.use({ listScripts: async () => ({ ok: true, scripts: [A], truncated: true }), lslLanguage: async () => SYNTAX });
    view.activate();
    await flush();
    assert.match($('scripts-status').textContent, /only part of it is listed/);
    T.use({ listScripts: async () => { throw new Error('Inventory could not be read'); } });
    await view.reload();
    assert.equal($('scripts-status').textContent, 'Inventory could not be read');
  });
});
