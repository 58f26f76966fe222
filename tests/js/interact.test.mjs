import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeShell, flush } from './session-harness.mjs';

const ARCH = '0b1ec700-0000-4000-8000-000000005001';
const STEP = '0b1ec700-0000-4000-8000-000000005002';
const JAR = '0b1ec700-0000-4000-8000-000000005030';

const row = (localId, id, name, distance, extra = {}) => ({
  localId, rootLocalId: localId, parentId: 0, id, name, ownerId: '', creatorId: '', distance,
  position: { x: 130, y: 128, z: 25 }, canTouch: false, canPay: false, isAttachment: false, physical: false, children: [], ...extra,
});

function setup(answers, handlers = {}) {
  const queue = Array.isArray(answers) ? [...answers] : [answers];
  const shell = makeShell({
    sl_nearby_objects: () => (queue.length > 1 ? queue.shift() : queue[0]),
    sl_avatar_state: () => ({ ok: true, sitting: false, flying: false }),
    sl_object_scan: () => ({ ok: true, scanning: true }),
    sl_object_details: () => ({ ok: true }),
    sl_object_select: () => ({ ok: true }),
    sl_object_extra: (a) => ({ ok: true, id: a.objectId }),
    sl_request_pay_price: () => ({ ok: true }),
    sl_object_pay: (a) => ({ ok: true, amount: a.amount }),
    sl_parcel_return_objects: () => ({ ok: true }),
    ...handlers,
  });
  const page = makePage({ scripts: ['frame/utils', 'frame/state', 'bridge/transport', 'bridge/bridge', 'objects/interact'], shell });
  page.get('QuorState').patch({ connected: true });
  const view = page.get('QuorInteract');
  view.init();
  const $ = (id) => page.document.getElementById(id);
  const click = (el) => el.dispatchEvent(new page.window.MouseEvent('click', { bubbles: true, clientX: 40, clientY: 40 }));
  const rows = () => Array.from($('objects-rows').querySelectorAll('tr.objects-row'));
  const note = () => $('objects-rows').textContent.trim();
  const toasts = () => Array.from(page.document.querySelectorAll('.toast')).map((t) => t.textContent);
  const menu = () => Array.from($('context-menu').querySelectorAll('button')).map((b) => b.textContent);
  const choose = (label) => click(Array.from($('context-menu').querySelectorAll('button')).find((b) => b.textContent === label));
  const load = async () => { click($('objects-refresh')); await flush(); };
  return { page, view, shell, $, click, rows, note, toasts, menu, choose, load, clock: page.clock };
}

describe('interact view', () => {
  test('the note explains an empty list in a fixed order', async () => {
    const base = { ok: true, entries: [], pending: 0, tracked: 0, cached: 0, roots: 0, unresolvedParents: 0, attachmentsTracked: 0, attachmentsInRange: 0 };
    const cases = [
      [{ ...base, cached: 3 }, 'The region listed 3 objects but none have arrived yet. Press Load again in a moment.'],
      [{ ...base, cached: 3, tracked: 1, pending: 1 }, 'Still naming 1 object within 32m...'],
      [{ ...base, tracked: 2, interest360: false }, 'This region sends the objects around you only as you come near them, so some may be missing here. Move about, then press Load again.'],
      [{ ...base, tracked: 2 }, 'Nothing within 32m (2 objects known in this region). Press Load again after a moment.'],
      [{ ...base, tracked: 2, nearest: 0, unresolvedParents: 1 }, 'Nothing within 32m (2 objects known in this region, the nearest 0m away, 1 part of objects still on the way). Press Load again after a moment.'],
    ];
    for (const [answer, text] of cases) {
      const v = setup(answer);
      assert.equal(v.note(), 'Press Load to list the objects around you.');
      assert.equal(v.$('objects-rows').querySelector('strong').textContent, 'Load');
      await v.load();
      assert.equal(v.note(), text);
    }
    const att = setup({ ...base, tracked: 4, attachmentsTracked: 2, attachmentsInRange: 0 });
    att.click(att.$('objects-include-attachments'));
    att.$('objects-include-attachments').dispatchEvent(new att.page.window.Event('change'));
    await att.load();
    assert.equal(att.note(), 'The region reported 2 worn attachments but none are in range yet. Wait a moment, then press Load again.');
  });

  test('a quiet listing (the workspace opening) keeps its naming note and its failure to itself; Load says them', async () => {
    const v = setup({ ok: true, entries: [row(5030, JAR, 'Tip Jar', 3.2)], pending: 1, tracked: 1 });
    await v.view.refreshObjects({ quiet: true });
    assert.equal(v.rows().length, 1);
    assert.deepEqual(v.toasts(), []);
    await v.load();
    assert.deepEqual(v.toasts(), ['Naming 1 object...']);
    const f = setup({}, { sl_nearby_objects: () => { throw new Error('down'); } });
    await f.view.refreshObjects({ quiet: true });
    assert.deepEqual(f.toasts(), []);
    await f.load();
    assert.deepEqual(f.toasts(), ['Could not read the nearby objects.']);
  });

  test('a filter hides a whole linkset, also when it matches only a child; a teleport resets the list', async () => {
    const entries = [
      row(5030, JAR, 'Tip Jar', 3.2),
      row(5001, ARCH, 'Garden Arch', 50, { children: [row(5002, STEP, 'Arch Step <b>', 20, { rootLocalId: 5001, parentId: 5001 })] }),
    ];
    const v = setup({ ok: true, entries, tracked: 3, cached: 3 });
    await v.load();
    assert.deepEqual(v.rows().map((r) => r.querySelector('.objects-row__name').textContent), ['Tip Jar', 'Garden Arch']);
    assert.equal(v.$('objects-title').textContent, 'Nearby objects (2 roots within 32m)');
    const expand = v.rows()[1].querySelector('.objects-expand');
    assert.equal(expand.getAttribute('aria-label'), 'Show 1 linked prim');
    v.click(expand);
    assert.equal(v.rows().length, 3);
    assert.equal(v.rows()[2].querySelector('.objects-row__name').textContent, '↳ Arch Step <b>');
    assert.ok(v.$('context-menu').hidden, 'the expand button opens no menu');

    const filter = v.$('objects-filter');
    filter.value = 'step';
    filter.dispatchEvent(new v.page.window.Event('input'));
    await v.clock.tick(149);
    assert.equal(v.rows().length, 3);
    await v.clock.tick(1);
    assert.equal(v.note(), 'Nothing here matches "step".');
    filter.value = 'jar';
    filter.dispatchEvent(new v.page.window.Event('input'));
    await v.clock.tick(150);
    assert.equal(v.rows().length, 1);
    assert.equal(v.$('objects-title').textContent, 'Nearby objects (1 of 2 roots within 32m)');

    v.page.get('QuorTransport').emit('teleport-finish', {});
    assert.equal(v.note(), 'Press Load to list the objects around you.');
    assert.equal(v.$('objects-title').textContent, 'Nearby objects');
  });

  test('a long list draws a window of rows; arrow keys walk the whole list and the focus survives redraws', async () => {
    const id = (n) => `0b1ec700-0000-4000-8000-${String(n).padStart(12, '0')}`;
    const entries = Array.from({ length: 2000 }, (_, i) => row(10000 + i, id(10000 + i), `Prim ${i}`, i / 10));
    const v = setup({ ok: true, entries, tracked: 2000, cached: 2000 });
    await v.load();
    const shown = v.rows();
    assert.ok(shown.length > 0 && shown.length < 200, `${shown.length} rows in the document`);
    assert.equal(v.$('objects-title').textContent, 'Nearby objects (2000 roots within 32m)');
    const names = () => v.rows().map((r) => r.querySelector('.objects-row__name').textContent);
    assert.deepEqual(names().slice(0, 3), ['Prim 0', 'Prim 1', 'Prim 2']);

    const key = (k) => v.page.document.activeElement.dispatchEvent(new v.page.window.KeyboardEvent('keydown', { key: k, bubbles: true }));
    const focused = () => v.page.document.activeElement.querySelector('.objects-row__name').textContent;
    shown[0].focus();
    for (let i = 0; i < shown.length + 5; i += 1) key('ArrowDown');
    assert.equal(focused(), `Prim ${shown.length + 5}`, 'past the drawn rows, in list order');
    key('End');
    assert.equal(focused(), 'Prim 1999');
    assert.ok(v.rows().length < 200);
    key('ArrowUp');
    assert.equal(focused(), 'Prim 1998');

    // A property event renames a row: one redraw, and the focused row keeps the focus.
    v.page.get('QuorTransport').emit('object-properties', { id: id(10000 + 1998), name: 'Renamed prim' });
    await v.clock.tick(200);
    assert.equal(focused(), 'Renamed prim');
    key('Home');
    assert.equal(focused(), 'Prim 0');
  });

  test('a list in pages: the first is drawn at once, the others merge as they come, in keyboard order with the focus kept', async () => {
    const KEYS = ['localId', 'parentId', 'rootLocalId', 'id', 'name', 'ownerId', 'creatorId', 'distance', 'position', 'salePrice',
      'saleType', 'forSale', 'haveProps', 'canTouch', 'canPay', 'scripted', 'physical', 'temporary', 'isAttachment', 'clickAction', 'childCount'];
    const id = (n) => `0b1ec700-0000-4000-8000-${String(n).padStart(12, '0')}`;
    // One linkset per root, two prims each: the root row, then its child row.
    const linkset = (n, name, distance) => [
      [n, 0, n, id(n), name, '', '', distance, [130, 128, 25], 0, 0, false, true, false, false, false, false, false, false, 0, 1],
      [n + 1, n, n, id(n + 1), `${name} part`, '', '', distance + 0.5, [131, 128, 25], 0, 0, false, true, false, false, false, false, false, false, 0, 0],
    ];
    const page = (from, count, name) => Array.from({ length: count }, (_, i) => linkset(10000 + (from + i) * 2, name(from + i), from + i)).flat();
    const pages = [page(0, 30, (i) => `Prim ${String(i).padStart(2, '0')}`), page(30, 30, (i) => `Prim ${i}`), page(60, 70, (i) => `Arch ${String(i).padStart(3, '0')}`)];
    const waiting = [];
    const v = setup({ ok: true, tracked: 260, cached: 260, table: { keys: KEYS, query: 7, pages: 3, rows: pages[0] } }, {
      sl_nearby_objects_page: (a) => new Promise((resolve) => waiting.push(() => resolve({ ok: true, rows: pages[a.page] }))),
    });
    const names = () => v.rows().map((r) => r.querySelector('.objects-row__name').textContent);
    const focused = () => v.page.document.activeElement.querySelector('.objects-row__name').textContent;
    const key = (k) => v.page.document.activeElement.dispatchEvent(new v.page.window.KeyboardEvent('keydown', { key: k, bubbles: true }));
    const arrive = async (n = 1) => { for (let i = 0; i < n; i += 1) waiting.shift()(); await flush(); await v.clock.tick(120); };

    await v.load();
    assert.equal(v.$('objects-title').textContent, 'Nearby objects (30 roots within 32m)', 'the first page is drawn at once');
    assert.equal(v.$('objects-refresh').disabled, true, 'Load waits for the other pages');
    assert.deepEqual(v.shell.named('sl_nearby_objects_page').map((c) => c.args), [{ query: 7, page: 1 }, { query: 7, page: 2 }], 'every later page asked for at once');
    v.rows()[3].focus();
    key('ArrowDown');
    assert.equal(focused(), 'Prim 04');

    await arrive();
    assert.equal(v.$('objects-title').textContent, 'Nearby objects (60 roots within 32m)');
    assert.equal(focused(), 'Prim 04', 'the focus stays on its row');
    key('End');
    assert.equal(focused(), 'Prim 59', 'the arrived rows follow in keyboard order');
    key('Home');
    v.click(v.$('interact-pane-objects').querySelector('[data-sort="name"]'));
    v.rows()[1].focus();
    assert.equal(focused(), 'Prim 01');

    // The last page sorts before the focused row, more rows than are drawn: the focus stays on it, and
    // the keys walk the new order.
    await arrive();
    assert.equal(v.$('objects-title').textContent, 'Nearby objects (130 roots within 32m)');
    assert.equal(v.$('objects-refresh').disabled, false);
    assert.equal(focused(), 'Prim 01');
    key('ArrowUp');
    assert.equal(focused(), 'Prim 00');
    key('ArrowUp');
    assert.equal(focused(), 'Arch 129');
    key('Home');
    assert.equal(focused(), 'Arch 060');
    assert.equal(names()[0], 'Arch 060');
    // Every linkset once, each root with its child.
    v.click(v.rows()[0].querySelector('.objects-expand'));
    assert.deepEqual(names().slice(0, 3), ['Arch 060', '↳ Arch 060 part', 'Arch 061']);
    v.rows()[0].focus();
    key('End');
    assert.equal(focused(), 'Prim 59');
    assert.equal(v.shell.named('sl_nearby_objects_page').length, 2);
    // Names arriving for a listed prim find its row, however the id is spelt.
    v.page.get('QuorTransport').emit('object-properties', { id: id(10000 + 61 * 2).toUpperCase(), name: 'Aardvark' });
    await v.clock.tick(120);
    key('Home');
    assert.deepEqual(names().slice(0, 2), ['Aardvark', 'Arch 060']);

    // A teleport while pages are coming: the rest of the old list is not merged into the new region.
    await v.load();
    assert.equal(v.$('objects-title').textContent, 'Nearby objects (30 roots within 32m)');
    v.page.get('QuorTransport').emit('teleport-finish', {});
    await arrive(2);
    assert.equal(v.$('objects-title').textContent, 'Nearby objects');
    assert.equal(v.note(), 'Press Load to list the objects around you.');

    // A page that cannot be read: the rows so far stay, and Load says so.
    const failing = setup({ ok: true, tracked: 120, table: { keys: KEYS, query: 8, pages: 2, rows: pages[0] } }, {
      sl_nearby_objects_page: () => { throw new Error('That object list is no longer held. Press Load again.'); },
    });
    await failing.load();
    await failing.clock.tick(20);
    assert.equal(failing.$('objects-title').textContent, 'Nearby objects (30 roots within 32m)');
    assert.deepEqual(failing.toasts(), ['Could not read the nearby objects.']);
    assert.equal(failing.$('objects-refresh').disabled, false);
  });

  test('paying rounds the typed amount down and refuses less than L$ 1', async () => {
    const v = setup({ ok: true, entries: [row(5030, JAR, 'Tip Jar', 3, { canPay: true })], tracked: 1 });
    await v.load();
    v.page.get('QuorTransport').emit('pay-price', { id: JAR, payable: true, defaultPrice: 0, suggested: [], allowCustom: true });
    let selected = null;
    v.page.window.addEventListener('zoph-object-selected', (e) => { selected = e.detail; });
    v.click(v.rows()[0]);
    assert.equal(selected && selected.id, JAR);
    assert.deepEqual(v.menu(), ['Show details', 'Sit on', 'Pay...', 'Walk to', 'Copy name', 'Copy UUID']);
    v.choose('Pay...');
    await flush();
    assert.ok(v.$('objects-detail').open);
    assert.equal(v.$('objects-pay-row').hidden, false);
    const amount = v.$('objects-pay-amount');
    assert.equal(v.page.document.activeElement, amount);

    amount.value = '0.5';
    v.click(v.$('objects-pay-send'));
    await flush();
    assert.ok(v.toasts().includes('Enter an amount of L$ 1 or more.'));
    assert.equal(v.shell.named('sl_object_pay').length, 0);

    amount.value = '2.9';
    v.click(v.$('objects-pay-send'));
    await flush();
    assert.equal(v.$('confirm-message').textContent, 'Pay L$ 2 to "Tip Jar"? This cannot be undone.');
    assert.equal(v.$('confirm-ok').textContent, 'Pay L$ 2');
    v.click(v.$('confirm-ok'));
    await flush();
    assert.deepEqual(v.shell.named('sl_object_pay').map((c) => c.args), [{ objectId: JAR, amount: 2, objectName: 'Tip Jar' }]);
    assert.ok(v.toasts().includes('Paid L$ 2.'));

    // A price that says the object takes nothing leaves no Pay entry.
    v.page.get('QuorTransport').emit('pay-price', { id: JAR, payable: false });
    v.click(v.rows()[0]);
    assert.ok(!v.menu().includes('Pay...'));
  });

  test('Delete and Return are offered where the resident may do them; Pay opens its choice on the first click', async () => {
    const ME = '7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f';
    const OTHER = '8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60';
    const ALL = ['Return owner objects on this parcel...', 'Delete object...', 'Return object to owner...'];
    const cases = [
      [OTHER, false, 1, []],
      [ME, false, 1, ['Delete object...']],
      [OTHER, true, 1, ALL],
      [OTHER, true, 0, ['Delete object...', 'Return object to owner...']],
    ];
    for (const [owner, canEdit, localId, offered] of cases) {
      // The list after the removal is still naming one object.
      const listed = { ok: true, entries: [row(5030, JAR, 'Tip Jar', 3, { ownerId: owner, canPay: true })], tracked: 1 };
      const v = setup([listed, { ...listed, pending: 1 }]);
      v.page.get('QuorState').patch({ agent: { id: ME }, parcel: { localId, canEdit } });
      await v.load();
      v.click(v.rows()[0]);
      assert.deepEqual(v.menu().filter((l) => /^(Delete|Return)/.test(l)), offered, `${owner === ME ? 'own' : 'other'} object, land rights ${canEdit}, parcel ${localId}`);
      if (offered !== ALL) continue;
      // The owner's objects go back from the parcel, after asking; the list loads again, quietly.
      v.choose('Return owner objects on this parcel...');
      await flush();
      assert.equal(v.$('confirm-message').textContent, `Return all objects owned by ${OTHER} from this parcel?`);
      v.$('confirm-ok').click();
      await flush();
      assert.deepEqual(v.shell.named('sl_parcel_return_objects').map((c) => c.args), [{ localId: 1, returnType: 16, ownerIds: [OTHER] }]);
      assert.ok(v.toasts().includes(`Returned ${OTHER}'s objects from this parcel.`));
      const loads = v.shell.named('sl_nearby_objects').length;
      v.clock.tick(800);
      await flush();
      assert.equal(v.shell.named('sl_nearby_objects').length, loads + 1);
      assert.deepEqual(v.toasts().filter((t) => t.startsWith('Naming')), []);
    }
    const v = setup({ ok: true, entries: [row(5030, JAR, 'Tip Jar', 3, { canPay: true })], tracked: 1 });
    await v.load();
    v.click(v.rows()[0]);
    v.choose('Pay...');
    await flush();
    assert.equal(v.shell.named('sl_request_pay_price').length, 1);
    v.page.get('QuorTransport').emit('pay-price', { id: JAR, payable: true, defaultPrice: 10, suggested: [20], allowCustom: true });
    assert.deepEqual(v.menu(), ['Pay L$ 10', 'Pay L$ 20', 'Other amount...']);
  });

  test('a refused removal says why, else what was refused, and loads nothing again', async () => {
    const OTHER = '8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60';
    // The core refuses with its error text, which may be empty.
    const refuse = (text) => () => { throw text; };
    const cases = [
      ['Delete object...', { sl_object_delete: refuse('You do not own that.') }, 'You do not own that.', 'warning'],
      ['Return object to owner...', { sl_object_return: refuse('') }, 'The simulator refused the return request.', 'warning'],
      ['Return owner objects on this parcel...', { sl_parcel_return_objects: refuse('') }, 'Could not return the objects.', 'error'],
    ];
    for (const [entry, handlers, text, kind] of cases) {
      const v = setup({ ok: true, entries: [row(5001, ARCH, 'Garden Arch', 3, { ownerId: OTHER })], tracked: 1 }, handlers);
      v.page.get('QuorState').patch({ parcel: { localId: 1, canEdit: true } });
      await v.load();
      v.click(v.rows()[0]);
      v.choose(entry);
      await flush();
      v.$('confirm-ok').click();
      await flush();
      const toast = Array.from(v.page.document.querySelectorAll('.toast')).find((t) => t.textContent === text);
      assert.ok(toast && toast.classList.contains(`toast--${kind}`), `${entry}: "${text}" as ${kind}`);
      const loads = v.shell.named('sl_nearby_objects').length;
      v.clock.tick(1000);
      await flush();
      assert.equal(v.shell.named('sl_nearby_objects').length, loads, `${entry}: no reload`);
    }
  });
});

test('an object\'s media link asks before it opens, as every outside link does', async () => {
  const shell = makeShell({
    sl_nearby_objects: () => ({ ok: true, entries: [row(5001, ARCH, 'TV', 2)], tracked: 1 }),
    sl_avatar_state: () => ({ ok: true, sitting: false, flying: false }),
    sl_object_scan: () => ({ ok: true, scanning: true }),
    sl_object_details: () => ({ ok: true }),
    sl_object_select: () => ({ ok: true }),
    sl_object_extra: (a) => ({ ok: true, id: a.objectId, media: ['0|http://203.0.113.7/stream'] }),
    bridge_classify_url: ({ url }) => ({ allowed: true, trusted: false, normalized: url }),
  });
  const page = makePage({ scripts: ['frame/utils', 'frame/state', 'map/sl-slurl', 'bridge/transport', 'bridge/bridge', 'objects/interact'], shell });
  page.get('QuorState').patch({ connected: true });
  page.get('QuorInteract').init();
  const $ = (id) => page.document.getElementById(id);
  const click = (el) => el.dispatchEvent(new page.window.MouseEvent('click', { bubbles: true, clientX: 40, clientY: 40 }));
  const asked = [];
  page.get('QuorUtils').confirm = (req) => { asked.push(req.message); return Promise.resolve(false); };
  click($('objects-refresh'));
  await flush();
  click($('objects-rows').querySelector('tr.objects-row'));
  click(Array.from($('context-menu').querySelectorAll('button')).find((b) => b.textContent === 'Show details'));
  await flush();
  const link = $('objects-detail-body').querySelector('a');
  assert.equal(link.textContent, 'http://203.0.113.7/stream');
  click(link);
  await flush();
  assert.deepEqual(asked, ['This link leaves Second Life and opens in your browser:\nhttp://203.0.113.7/stream']);
  assert.equal(shell.named('openUrl').length, 0, 'declined: nothing opens');
  // Logged in to another grid, the words do not name Second Life.
  page.get('QuorState').patch({ grid: 'custom' });
  click(link);
  await flush();
  assert.equal(asked[1], 'This link leaves the grid and opens in your browser:\nhttp://203.0.113.7/stream');
});
