import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeClock, makeShell } from './session-harness.mjs';

const AGENT = 'b1526374-8e9f-4a01-b2c3-4d5e6f708193';
const STAND = '2408fe9e-df1d-1d7d-f4ff-1384fa7b350f';
const SIT = '1a5fe8ac-a804-8a5d-7cbd-56bd83184568';
const GROUND_SIT = '1c7600d6-661f-b87b-efe2-d7421eb93c86';
const anim = (n, name) => ({ assetId: `c2000001-0000-4000-8000-0000000000${n}`, itemId: `c1000001-0000-4000-8000-0000000000${n}`, name });
const DANCE = { name: 'Dancing Set', states: { stand: [anim('31', 'Dance Stand')] } };
const DEFAULT_SET = { name: 'My DEFAULT ao', states: { stand: [anim('33', 'Idle')], sit: [anim('3b', 'Chair sit')] } };

// The visible shell with a fake core: folder listings, the AO import and the animation commands.
function setup({ sets = [DANCE, DEFAULT_SET], failImport = 0, more = {} } = {}) {
  const clock = makeClock();
  let imports = 0;
  const folders = {
    root: { ok: true, folderId: 'root', folders: [{ id: 'f-cloth', name: 'Clothing' }, { id: 'f-empty', name: '' }], items: [{ name: 'Zed note', typeLabel: 'notecard', worn: false }] },
    'f-cloth': { ok: true, folderId: 'f-cloth', folders: [{ id: 'f-summer', name: 'Summer' }], items: [
      { name: 'Red Hat', typeLabel: 'object', worn: true }, { name: 'Blue Shirt', typeLabel: 'clothing', worn: false }, { name: '<b>x</b>', typeLabel: 'link', worn: false }] },
    'f-summer': { ok: true, folderId: 'f-summer', folders: [], items: [] },
    ...more,
  };
  for (const [id, f] of Object.entries(more)) if (id !== 'root') folders.root.folders.push({ id, name: id });
  const shell = makeShell({
    sl_request_mute_list: () => ({ ok: true }), sl_object_scan: () => ({ ok: true }),
    sl_inventory_folder: (a) => { const f = folders[a.folderId || 'root']; return typeof f === 'function' ? f(a) : f; },
    sl_animations_list: () => ({ ok: true, animations: [anim('20', 'Wave'), anim('31', 'Dance Stand')] }),
    sl_firestorm_ao_import: () => {
      imports += 1;
      if (imports <= failImport) throw new Error('Inventory could not be read');
      return { ok: true, found: sets.length > 0, sets };
    },
    sl_animation_play: (a) => ({ ok: true, assetId: a.assetId, started: true }),
    sl_animation_stop: (a) => ({ ok: true, assetId: a.assetId, started: false }),
    sl_notecards_list: () => ({ ok: true, notecards: [] }),
  });
  const page = makePage({ scripts: ['frame/utils', 'frame/state', 'map/sl-slurl', 'bridge/transport', 'bridge/bridge', 'frame/gaming'], shell, clock });
  page.get('QuorGaming').init();
  const S = page.get('QuorState');
  const T = page.get('QuorTransport');
  const $ = (id) => page.document.getElementById(id);
  const connect = async () => {
    S.patch({ connected: true, agent: { id: AGENT } });
    T.emit('connected', { agent: { id: AGENT } });
    await clock.tick(10);
  };
  const rows = () => Array.from($('gaming-inventory-rows').querySelectorAll('.zoph-inventory-row'), (r) => r.textContent);
  const plays = () => shell.named('sl_animation_play').map((c) => c.args.assetId);
  const stops = () => shell.named('sl_animation_stop').map((c) => c.args.assetId);
  const order = () => shell.calls.filter((c) => /sl_animation_(play|stop)/.test(c.cmd)).map((c) => `${c.cmd.slice(13)} ${c.args.assetId}`);
  const animate = (ids) => T.emit('avatar-animation', { avatarId: AGENT, animations: ids, away: false });
  return { page, clock, shell, S, T, $, connect, rows, plays, stops, order, animate, imports: () => imports };
}

describe('inventory workspace', () => {
  test('opens the root, a folder and goes Up; filter, type and sort; names stay text', async () => {
    const { $, connect, clock, rows, page } = setup();
    await connect();
    page.document.querySelector('[data-gaming-tab="inventory"]').click();
    await clock.tick(10);
    assert.deepEqual(rows(), ['▣ ClothingfolderOpen', '▣ FolderfolderOpen', '▤ Zed notenotecard']);
    assert.equal($('gaming-inventory-status').textContent, '3 shown');
    assert.equal($('gaming-inventory-up').disabled, true);
    $('gaming-inventory-rows').querySelector('[data-folder-id="f-cloth"]').click();
    await clock.tick(10);
    assert.equal($('gaming-inventory-breadcrumb').textContent, 'Clothing');
    assert.deepEqual(rows(), ['• <b>x</b>link', '◈ Blue Shirtclothing', '◇ Red HatobjectWorn', '▣ SummerfolderOpen']);
    assert.equal($('gaming-inventory-rows').querySelectorAll('b').length, 4);  // only the glyphs are markup
    $('gaming-inventory-sort').value = 'worn';
    $('gaming-inventory-sort').dispatchEvent(new page.window.Event('change'));
    assert.equal(rows()[0], '◇ Red HatobjectWorn');
    $('gaming-inventory-type').value = 'clothing';
    $('gaming-inventory-type').dispatchEvent(new page.window.Event('change'));
    assert.deepEqual(rows(), ['◈ Blue Shirtclothing']);
    $('gaming-inventory-type').value = 'all';
    $('gaming-inventory-type').dispatchEvent(new page.window.Event('change'));
    $('gaming-inventory-filter').value = 'HAT';
    $('gaming-inventory-filter').dispatchEvent(new page.window.Event('input'));
    assert.deepEqual(rows(), ['◇ Red HatobjectWorn']);
    $('gaming-inventory-filter').value = 'nothing';
    $('gaming-inventory-filter').dispatchEvent(new page.window.Event('input'));
    assert.equal($('gaming-inventory-rows').textContent, 'No matching items in this folder.');
    $('gaming-inventory-filter').value = '';
    $('gaming-inventory-filter').dispatchEvent(new page.window.Event('input'));
    $('gaming-inventory-rows').querySelector('[data-folder-id="f-summer"]').click();
    await clock.tick(10);
    $('gaming-inventory-refresh').click();
    await clock.tick(10);
    $('gaming-inventory-up').click();
    await clock.tick(10);
    assert.equal($('gaming-inventory-breadcrumb').textContent, 'Clothing');  // Refresh added no history
    $('gaming-inventory-up').click();
    await clock.tick(10);
    assert.equal($('gaming-inventory-breadcrumb').textContent, 'Inventory');
    assert.equal($('gaming-inventory-up').disabled, true);
  });
});

describe('inventory workspace: large folders', () => {
  test('a folder of thousands draws a window of rows; keys walk all of it in order and keep the focus; a failed read says so', async () => {
    // As the core answers the workspace: the items as columns, and "unchanged" for the stamp held.
    const names = Array.from({ length: 3000 }, (_, i) => `Item ${String(i).padStart(4, '0')}`);
    const rowsOf = { ids: names.map((_, i) => `i-${i}`), names, types: names.map(() => 0), labels: ['object'], worn: [] };
    const big = { ok: true, folderId: 'f-big', version: 7, stamp: '7/1/3000', folders: [], rows: rowsOf };
    const { $, connect, clock, rows, page, shell } = setup({
      more: {
        'f-big': (a) => (a.unlessStamp === big.stamp ? { ok: true, folderId: 'f-big', stamp: big.stamp, unchanged: true } : big),
        'f-bad': () => { throw new Error('Could not read inventory folder'); },
      },
    });
    await connect();
    page.document.querySelector('[data-gaming-tab="inventory"]').click();
    await clock.tick(10);
    $('gaming-inventory-rows').querySelector('[data-folder-id="f-big"]').focus();
    $('gaming-inventory-rows').querySelector('[data-folder-id="f-big"]').click();
    await clock.tick(10);
    assert.equal($('gaming-inventory-status').textContent, '3000 shown');
    const drawn = rows().length;
    assert.ok(drawn > 0 && drawn < 200, `${drawn} rows in the document`);
    const focused = () => page.document.activeElement.textContent;
    assert.equal(focused(), '◇ Item 0000object', 'the first row of the opened folder has the focus');
    const key = (k) => page.document.activeElement.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
    for (let i = 0; i < drawn + 2; i += 1) key('ArrowDown');
    assert.equal(focused(), `◇ Item ${String(drawn + 2).padStart(4, '0')}object`);
    key('End');
    assert.equal(focused(), '◇ Item 2999object');
    key('ArrowUp');
    assert.equal(focused(), '◇ Item 2998object');
    key('Home');
    assert.equal(focused(), '◇ Item 0000object');
    assert.ok(rows().length < 200);

    // The filter picks from the rows already sorted.
    $('gaming-inventory-filter').value = 'item 29';
    $('gaming-inventory-filter').dispatchEvent(new page.window.Event('input'));
    assert.equal($('gaming-inventory-status').textContent, '100 shown');
    assert.equal(rows()[0], '◇ Item 2900object');
    $('gaming-inventory-filter').value = '';
    $('gaming-inventory-filter').dispatchEvent(new page.window.Event('input'));

    // Opened again, the folder shows before the core answers, and an unchanged stamp keeps it.
    $('gaming-inventory-up').click();
    await clock.tick(10);
    const asked = shell.named('sl_inventory_folder').length;
    $('gaming-inventory-rows').querySelector('[data-folder-id="f-big"]').click();
    assert.equal($('gaming-inventory-status').textContent, '3000 shown');
    const first = $('gaming-inventory-rows').querySelector('.zoph-inventory-row');
    await clock.tick(10);
    assert.equal(shell.named('sl_inventory_folder').length, asked + 1);
    assert.equal($('gaming-inventory-rows').querySelector('.zoph-inventory-row'), first);

    // A folder that cannot be read says so where its rows would be.
    $('gaming-inventory-up').click();
    await clock.tick(10);
    $('gaming-inventory-rows').querySelector('[data-folder-id="f-bad"]').click();
    await clock.tick(10);
    assert.equal($('gaming-inventory-status').textContent, 'Could not read inventory folder');
    assert.ok(Array.from(page.document.querySelectorAll('.toast'), (t) => t.textContent).includes('Could not read inventory folder'));
  });

  test('a folder read in parts draws its first rows before the reply ends and lists every item once', async () => {
    const names = Array.from({ length: 1000 }, (_, i) => `Part ${String(i).padStart(4, '0')}`);
    const cols = (from, to, worn) => ({ ids: names.slice(from, to).map((_, i) => `p-${from + i}`), names: names.slice(from, to), types: names.slice(from, to).map(() => 0), labels: ['object'], worn });
    let release;
    const rest = new Promise((r) => { release = r; });
    const asked = [];
    const { $, connect, clock, page, shell } = setup({
      more: {
        'f-parts': (a) => {
          asked.push(a);
          if (a.unlessStamp === '3/1/1001') return { ok: true, folderId: 'f-parts', stamp: a.unlessStamp, unchanged: true };
          return { ok: true, folderId: 'f-parts', query: 9, more: true, folders: [{ id: 'f-sub', name: 'A sub' }], rows: cols(0, 300, []) };
        },
      },
    });
    shell.handlers.sl_inventory_folder_more = async (a) => {
      await rest;
      return a.query === 9 ? { ok: true, more: false, stamp: '3/1/1001', version: 3, folders: [], rows: cols(300, 1000, [0]) } : null;
    };
    await connect();
    page.document.querySelector('[data-gaming-tab="inventory"]').click();
    await clock.tick(10);
    $('gaming-inventory-rows').querySelector('[data-folder-id="f-parts"]').click();
    await clock.tick(10);
    assert.equal(asked[0].firstRows > 0, true, 'a folder not held is asked for in parts');
    assert.equal($('gaming-inventory-status').textContent, '301 shown');
    assert.ok($('gaming-inventory-rows').querySelector('[data-folder-id="f-sub"]'), 'the first rows are drawn');
    release();
    await clock.tick(500);
    assert.equal($('gaming-inventory-status').textContent, '1001 shown');
    const shown = (text) => {
      $('gaming-inventory-filter').value = text;
      $('gaming-inventory-filter').dispatchEvent(new page.window.Event('input'));
      return $('gaming-inventory-status').textContent;
    };
    assert.equal(shown('part 0299'), '1 shown');
    assert.equal(shown('part 0300'), '1 shown');
    assert.equal($('gaming-inventory-rows').querySelector('.zoph-inventory-row__status').textContent, 'Worn');
    assert.equal(shown('part 09'), '100 shown');
    assert.equal(shown(''), '1001 shown');
    // Kept once every part is in: opened again, it asks only whether the folder moved.
    $('gaming-inventory-up').click();
    await clock.tick(10);
    $('gaming-inventory-rows').querySelector('[data-folder-id="f-parts"]').click();
    await clock.tick(10);
    assert.equal(asked[1].unlessStamp, '3/1/1001');
    assert.equal($('gaming-inventory-status').textContent, '1001 shown');
  });
});

describe('animation overrider', () => {
  test('the automatic import picks the set named "default" and plays its stand over the stock one', async () => {
    const { connect, clock, plays, stops, order, animate } = setup();
    await connect();
    await clock.tick(1789);
    assert.deepEqual(plays(), []);
    await clock.tick(1);
    await clock.tick(10);
    assert.deepEqual(plays(), [anim('33').assetId]);
    animate([STAND]);
    await clock.tick(10);
    // Already current and applied less than 3.5 s ago: nothing more is sent for the stand.
    assert.deepEqual(order(), [`play ${anim('33').assetId}`]);
    await clock.tick(2400);  // the 4 s tick: still within 3.5 s of the last apply
    assert.equal(order().length, 1);
    await clock.tick(4000);  // the next tick applies again and stops the stock stand it saw
    assert.deepEqual(order(), [`play ${anim('33').assetId}`, `stop ${STAND}`, `play ${anim('33').assetId}`]);
    // Sitting on the ground without a groundSit mapping plays the sit one.
    animate([GROUND_SIT]);
    await clock.tick(10);
    assert.equal(plays().at(-1), anim('3b').assetId);
    assert.ok(stops().includes(anim('33').assetId));
    assert.equal(stops().at(-1), GROUND_SIT);
  });

  test('"default" must be a whole word; with nothing found the import is tried once more', async () => {
    const { connect, clock, plays, imports } = setup({ sets: [DANCE, { name: 'defaultish', states: { stand: [anim('35', 'x')] } }], failImport: 1 });
    await connect();
    await clock.tick(1800);
    assert.equal(imports(), 1);
    await clock.tick(3500);
    await clock.tick(10);
    assert.equal(imports(), 2);
    assert.deepEqual(plays(), [anim('31').assetId]);  // the first set, since "defaultish" is no whole word
    await clock.tick(20000);
    assert.equal(imports(), 2);
  });

  test('the card maps animations by hand and keeps them per account; stop and apply come from the movement card', async () => {
    const { connect, clock, $, page, plays, stops, S } = setup({ sets: [] });
    await connect();
    page.document.querySelector('[data-gaming-tab="inventory"]').click();
    await clock.tick(10);
    assert.equal($('gaming-ao-status').textContent, 'Active set: Manual ZOPH AO');
    const stand = $('gaming-ao-mappings').querySelector('[data-ao-state="stand"]');
    assert.deepEqual(Array.from(stand.options, (o) => o.textContent), ['Default Second Life animation', 'Wave', 'Dance Stand']);
    stand.value = anim('20').assetId;
    stand.dispatchEvent(new page.window.Event('change', { bubbles: true }));
    const saved = JSON.parse(page.window.localStorage.getItem(`zophclient.ao.manual.v1.account.${AGENT}`));
    assert.deepEqual(saved.states.stand.assetId, anim('20').assetId);
    $('gaming-ao-enabled').checked = true;
    $('gaming-ao-enabled').dispatchEvent(new page.window.Event('change'));
    await clock.tick(10);
    assert.equal(plays().at(-1), anim('20').assetId);
    page.window.dispatchEvent(new page.window.CustomEvent('zoph-ao-stop'));
    await clock.tick(10);
    assert.equal(stops().at(-1), anim('20').assetId);
    page.window.dispatchEvent(new page.window.CustomEvent('zoph-ao-apply', { detail: { forced: true } }));
    await clock.tick(10);
    assert.equal(plays().length, 2);
    S.reset();
    await clock.tick(4000);
    assert.equal(plays().length, 2);  // a reset turns the overrider off
  });

  test('a failed card load says the AO inventory is not available', async () => {
    const { connect, clock, $, page, shell } = setup();
    shell.handlers.sl_firestorm_ao_import = () => { throw new Error('Inventory could not be read'); };
    await connect();
    page.document.querySelector('[data-gaming-tab="inventory"]').click();
    await clock.tick(10);
    assert.equal($('gaming-ao-status').textContent, 'AO inventory is not available yet.');
  });
});
