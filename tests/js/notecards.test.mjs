import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeClock, flush, plain } from './session-harness.mjs';

const A = { itemId: 'a1000001-0000-4000-8000-000000000001', assetId: 'a2000001-0000-4000-8000-000000000001', creatorId: 'c0000001-0000-4000-8000-000000000001', lastOwnerId: '', name: 'Alpha' };
const B = { itemId: 'a1000001-0000-4000-8000-000000000002', assetId: 'a2000001-0000-4000-8000-000000000002', creatorId: '', lastOwnerId: '', name: 'Beta' };
const BLANK = { itemId: 'a1000001-0000-4000-8000-000000000003', assetId: '00000000-0000-0000-0000-000000000000', creatorId: '', lastOwnerId: '', name: 'Blank' };

// The notecards view on the real page with a fake adapter that records every call.
function setup({ list = [A, B, BLANK], confirm = true } = {}) {
  const clock = makeClock();
  const page = makePage({ scripts: ['frame/utils', 'frame/codemirror', 'frame/code-editor', 'frame/state', 'map/sl-slurl', 'bridge/transport', 'inventory/notecards'], clock });
  const calls = [];
  const saves = [];
  const adapter = {
    listNotecards: async () => { calls.push(['list']); return { ok: true, notecards: list }; },
    requestNotecardSource: async (itemId, assetId) => { calls.push(['source', itemId, assetId]); return { ok: true }; },
    saveNotecard: (itemId, text) => new Promise((resolve) => { calls.push(['save', itemId, text]); saves.push(resolve); }),
    createNotecard: async (name) => { calls.push(['create', name]); return { ok: true }; },
    renameScript: async (itemId, name) => { calls.push(['rename', itemId, name]); return { ok: true, name }; },
  };
  const T = page.get('QuorTransport');
  T.use(adapter);
  const S = page.get('QuorState');
  const U = page.get('QuorUtils');
  const confirms = [];
  const answers = { confirm };
  U.confirm = async (req) => { confirms.push(req.message); return answers.confirm; };
  S.patch({ connected: true, agent: { id: 'ffffffff-0000-4000-8000-000000000001' }, activeTab: 'notecards' });
  const view = page.get('QuorNotecards');
  view.init();
  const $ = (id) => page.document.getElementById(id);
  const toasts = () => Array.from($('toast-container').children, (t) => t.textContent);
  const items = () => Array.from($('notecards-items').querySelectorAll('li:not([hidden]) button'), (b) => b.textContent);
  const click = (name) => Array.from($('notecards-items').querySelectorAll('button')).find((b) => b.textContent === name).click();
  const source = (payload) => T.emit('notecard-source', payload);
  // The editor the text is typed in: its text, whether it takes typing, and a typed edit.
  const editor = () => page.get('QuorCodeMirror').EditorView.findFromDOM($('notecard-input'));
  const text = () => editor().state.doc.toString();
  const editable = () => $('notecard-input').getAttribute('contenteditable') === 'true';
  const typeAll = (t) => editor().dispatch({ changes: { from: 0, to: editor().state.doc.length, insert: t }, userEvent: 'input.type' });
  return { page, view, T, S, U, $, calls, saves, confirms, answers, toasts, items, click, source, clock, text, editable, typeAll };
}

describe('notecards view', () => {
  test('lists, filters and shows the status line', async () => {
    const { page, view, $, items, calls } = setup();
    view.activate();
    await flush();
    assert.deepEqual(items(), ['Alpha', 'Beta', 'Blank']);
    assert.equal(calls.filter((c) => c[0] === 'list').length, 1);
    $('notecards-filter').value = '  BL ';
    $('notecards-filter').dispatchEvent(new page.window.Event('input'));
    assert.deepEqual(items(), ['Blank']);
    $('notecards-filter').value = 'zzz';
    $('notecards-filter').dispatchEvent(new page.window.Event('input'));
    assert.equal($('notecards-status').textContent, 'No notecards match.');
    assert.equal($('notecards-status').hidden, false);
  });

  test('an item opened by id while the list loads opens when it arrives; an unknown id is not found', async () => {
    const { view, $, calls } = setup();
    view.activate();
    const opened = view.openItem(BLANK.itemId);
    assert.equal(await opened, true);
    assert.equal($('notecard-name').textContent, 'Blank');
    assert.equal(calls.filter((c) => c[0] === 'list').length, 1, 'the list is asked once');
    assert.equal(await view.openItem('a1000001-0000-4000-8000-0000000000ff'), false);
  });

  test('a failed load keeps the old list and shows the error; a large inventory says it is cut', async () => {
    const { view, T, $, items } = setup();
    view.activate();
    await flush();
    T.use({ listNotecards: async () => { throw new Error('Inventory could not be read'); } });
    await view.reload();
    assert.deepEqual(items(), ['Alpha', 'Beta', 'Blank']);
    assert.equal($('notecards-status').textContent, 'Inventory could not be read');
    T.use({ listNotecards: async () => ({ ok: true, notecards: [A], truncated: true }) });
    await view.reload();
    assert.match($('notecards-status').textContent, /only part of it is listed/);
  });

  test('a stale download never replaces the open notecard, and a superseded one is silent', async () => {
    const { view, $, click, source, toasts, calls, text } = setup();
    view.activate();
    await flush();
    click('Alpha');
    await flush();
    click('Beta');
    await flush();
    source({ itemId: A.itemId, ok: true, text: 'old text' });
    source({ itemId: B.itemId, ok: true, text: 'beta text' });
    await flush();
    assert.equal(text(), 'beta text');
    assert.equal($('notecard-name').textContent, 'Beta');
    // The same notecard opened twice: only the second attempt's text shows, the first ends quietly.
    click('Alpha');
    await flush();
    click('Alpha');
    await flush();
    source({ itemId: A.itemId, ok: true, text: 'alpha text' });
    await flush();
    assert.equal(text(), 'alpha text');
    assert.equal(toasts().filter((t) => /Superseded/.test(t)).length, 0);
    assert.equal(calls.filter((c) => c[0] === 'source').length, 4);
  });

  test('a nil asset opens empty without a download; a silent grid ends in the 30 s message', async () => {
    const { view, $, click, calls, clock, toasts, editable } = setup();
    view.activate();
    await flush();
    click('Blank');
    await flush();
    assert.equal(editable(), true);
    assert.equal($('notecard-state').textContent, 'Saved');
    assert.equal(calls.filter((c) => c[0] === 'source').length, 0);
    click('Alpha');
    await flush();
    await clock.tick(30000);
    assert.equal($('notecard-state').textContent, 'Load failed');
    assert.ok(toasts().includes('The notecard download timed out.'));
  });

  test('drafts: an equal draft is deleted, a different one restored and marked modified', async () => {
    const { view, U, $, click, source, toasts, text } = setup();
    view.activate();
    await flush();
    U.storageSet(`corvale-notecard-draft:${A.itemId}`, { itemId: A.itemId, text: 'same', ts: 1 });
    click('Alpha');
    await flush();
    source({ itemId: A.itemId, ok: true, text: 'same' });
    await flush();
    assert.equal(U.storageGet(`corvale-notecard-draft:${A.itemId}`, null), null);
    assert.equal($('notecard-state').textContent, 'Saved');
    U.storageSet(`corvale-notecard-draft:${B.itemId}`, { itemId: B.itemId, text: 'unsaved words', ts: 1 });
    click('Beta');
    await flush();
    source({ itemId: B.itemId, ok: true, text: 'stored words' });
    await flush();
    assert.equal(text(), 'unsaved words');
    assert.equal($('notecard-state').textContent, 'Modified');
    assert.equal($('notecard-save').disabled, false);
    assert.ok(toasts().includes('Restored unsaved changes'));
  });

  test('saving a notecard with embedded items asks first; declining sends nothing', async () => {
    const { view, $, click, source, confirms, answers, calls, saves, typeAll } = setup({ confirm: false });
    view.activate();
    await flush();
    click('Alpha');
    await flush();
    source({ itemId: A.itemId, ok: true, text: 'with items', hasEmbeds: true });
    await flush();
    typeAll('edited');
    $('notecard-save').click();
    await flush();
    assert.equal(confirms.length, 1);
    assert.match(confirms[0], /embedded inventory items/);
    assert.equal(calls.filter((c) => c[0] === 'save').length, 0);
    answers.confirm = true;
    $('notecard-save').click();
    await flush();
    assert.deepEqual(plain(calls.find((c) => c[0] === 'save')), ['save', A.itemId, 'edited']);
    saves[0]({ ok: true, newAsset: 'a3000001-0000-4000-8000-000000000001' });
    await flush();
    assert.equal($('notecard-state').textContent, 'Saved');
  });

  test('reset closes the editor, rejects waiters with Session ended and keeps drafts', async () => {
    const { view, S, U, $, click, toasts, items } = setup();
    view.activate();
    await flush();
    click('Alpha');
    await flush();
    U.storageSet(`corvale-notecard-draft:${B.itemId}`, { itemId: B.itemId, text: 'kept', ts: 1 });
    S.reset();
    await flush();
    assert.deepEqual(items(), []);
    assert.equal($('notecard-editor-body').hidden, true);
    assert.equal($('notecard-rename').hidden, true);
    assert.equal($('notecard-name').textContent, 'No notecard open');
    assert.equal($('notecard-state').textContent, '');
    assert.equal(toasts().filter((t) => /Session ended/.test(t)).length, 0);
    assert.equal(U.storageGet(`corvale-notecard-draft:${B.itemId}`, null).text, 'kept');
  });

  test('creating waits for the confirmation; a silent grid ends in the 15 s message', async () => {
    const { view, T, U, $, calls, clock, toasts, items } = setup();
    view.activate();
    await flush();
    U.prompt = async () => '  Fresh  ';
    $('notecards-new').click();
    await flush();
    assert.deepEqual(plain(calls.find((c) => c[0] === 'create')), ['create', 'Fresh']);
    T.emit('notecard-created', { itemId: 'a1000001-0000-4000-8000-000000000009', assetId: '', name: 'Fresh' });
    await flush();
    assert.deepEqual(items(), ['Alpha', 'Beta', 'Blank', 'Fresh']);
    assert.ok(toasts().includes('Notecard created.'));
    assert.equal($('notecard-name').textContent, 'Fresh');
    $('notecards-new').click();
    await flush();
    await clock.tick(15000);
    assert.ok(toasts().includes('The sim did not confirm the new notecard.'));
  });
});
