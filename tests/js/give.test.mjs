import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeClock, flush, plain } from './session-harness.mjs';

const ME = 'ffffffff-0000-4000-8000-000000000001';
const BOB = 'b0b00000-0000-4000-8000-000000000001';
const ANN = 'a0000000-0000-4000-8000-000000000001';

function setup({ buddies = [], give = async () => ({ ok: true, sent: true }) } = {}) {
  const clock = makeClock();
  const page = makePage({ scripts: ['frame/utils', 'frame/state', 'map/sl-slurl', 'bridge/transport', 'inventory/give'], clock });
  const searches = [];
  const gives = [];
  const adapter = {
    giveInventory: (toId, item) => { gives.push([toId, plain(item)]); return give(toId, item); },
    searchDirectory: (kind, text, start) => new Promise((resolve, reject) => searches.push({ kind, text, start, resolve, reject })),
    getCachedNameInfo: () => null,
  };
  page.get('QuorTransport').use(adapter);
  const S = page.get('QuorState');
  S.patch({ connected: true, agent: { id: ME }, buddies });
  const give_ = page.get('QuorGive');
  const $ = (id) => page.document.getElementById(id);
  const rows = () => Array.from($('give-picker').querySelectorAll('.give-picker__name'), (n) => n.textContent);
  const empty = () => ($('give-picker').querySelector('.conference-picker__empty') || {}).textContent;
  const type = (text) => {
    $('give-filter').value = text;
    $('give-filter').dispatchEvent(new page.window.Event('input'));
  };
  const toasts = () => Array.from($('toast-container').children, (t) => t.textContent);
  return { page, S, give: give_, $, rows, empty, type, searches, gives, toasts, clock };
}

describe('give dialog', () => {
  test('friends: own id hidden, duplicates merged under the first title, collation order, filter', () => {
    const { give, $, rows, empty, type } = setup({
      buddies: [
        { id: ME, name: 'Me Myself' },
        { id: BOB, name: 'bob' },
        { id: BOB.toUpperCase(), name: 'Bob' },
        { id: ANN, displayName: 'Alice Zed', userName: 'alice.zed' },
        { id: 'c0000000-0000-4000-8000-000000000001', name: 'Böb' },
        { id: '' },
      ],
    });
    give.open({ itemId: 'a1000001-0000-4000-8000-000000000001', assetType: 7, name: 'Plan' });
    assert.equal($('give-item-name').textContent, 'Send "Plan" to:');
    assert.deepEqual(rows(), ['Alice Zed', 'bob', 'Böb']);
    assert.equal($('give-submit').disabled, true);
    type('ZED');
    assert.deepEqual(rows(), ['Alice Zed']);
    type('nobody');
    assert.equal(empty(), 'No friends match.');
  });

  test('a chosen friend hidden by the filter is unchosen; a refusal keeps the dialog open', async () => {
    const { page, give, $, type, toasts, gives } = setup({
      buddies: [{ id: BOB, name: 'Bob' }],
      give: async () => { throw new Error('You cannot offer an item to yourself'); },
    });
    give.open({ itemId: 'a1000001-0000-4000-8000-000000000001', assetType: 7, name: '' });
    $('give-picker').querySelector('input').click();
    assert.equal($('give-submit').disabled, false);
    type('zzz');
    assert.equal($('give-submit').disabled, true);
    type('');
    assert.equal($('give-submit').disabled, true);
    $('give-picker').querySelector('input').click();
    $('give-form').dispatchEvent(new page.window.Event('submit', { cancelable: true }));
    await flush();
    assert.deepEqual(gives[0], [BOB, { itemId: 'a1000001-0000-4000-8000-000000000001', assetType: 7, name: '' }]);
    assert.ok(toasts().includes('Could not send "item": You cannot offer an item to yourself'));
    assert.equal($('give-dialog').open, true);
    assert.equal($('give-submit').disabled, false);
  });

  test('a friends list that changes while a row has the keyboard keeps that row focused', () => {
    const { page, S, give, $, rows } = setup({ buddies: [{ id: ANN, name: 'Ann' }, { id: BOB, name: 'Bob' }] });
    give.open({ itemId: 'a1000001-0000-4000-8000-000000000001', assetType: 7, name: 'Plan' });
    $('give-picker').querySelectorAll('input')[1].focus();
    S.patch({ buddies: [{ id: ANN, name: 'Ann' }, { id: BOB, name: 'Bob' }, { id: ME.replace('ffff', 'cccc'), name: 'Cat' }] });
    page.get('QuorTransport').emit('buddies-updated');
    assert.deepEqual(rows(), ['Ann', 'Bob', 'Cat']);
    assert.equal(page.document.activeElement.value, BOB);
  });

  test('nearby: a radar change rewrites only what changed and never takes the focused row out', () => {
    const { page, S, give, $, rows } = setup({ buddies: [{ id: ANN, name: 'Ann' }] });
    const CAT = 'c0000000-0000-4000-8000-000000000001';
    S.patch({ radar: [{ id: BOB, name: 'Bob', distance: 3 }, { id: CAT, name: 'Cat', distance: 5 }] });
    give.open({ itemId: 'a1000001-0000-4000-8000-000000000001', assetType: 7, name: 'Plan' });
    const changes = [];
    new page.window.MutationObserver((m) => changes.push(...m)).observe($('give-picker'), { subtree: true, childList: true, characterData: true, attributes: true });
    // On the Friends tab the radar does not touch the list.
    S.patch({ radar: [{ id: BOB, name: 'Bob', distance: 4 }] });
    page.document.querySelector('[data-give-source="nearby"]').click();
    assert.deepEqual(rows(), ['Bob']);
    S.patch({ radar: [{ id: CAT, name: 'Cat', distance: 5 }, { id: BOB, name: 'Bob', distance: 3 }] });
    assert.deepEqual(rows(), ['Bob', 'Cat']);
    const cat = $('give-picker').querySelectorAll('input')[1];
    cat.focus();
    let blurs = 0;
    cat.addEventListener('blur', () => { blurs += 1; });
    changes.length = 0;
    S.patch({ radar: [{ id: BOB, name: 'Bob', distance: 2 }, { id: CAT, name: 'Cat', distance: 6 }] });
    page.get('QuorTransport').emit('names-updated');
    assert.equal(changes.length, 0, 'moving residents with the same names change nothing');
    // Bob is renamed to sort after Cat and someone sorting first arrives: Cat's row stays put.
    S.patch({ radar: [{ id: BOB, name: 'Dan', distance: 2 }, { id: CAT, name: 'Cat', distance: 6 }, { id: ANN, name: 'Abe', distance: 1 }] });
    assert.deepEqual(rows(), ['Abe', 'Cat', 'Dan']);
    assert.equal(page.document.activeElement, cat);
    assert.equal(blurs, 0);
  });

  test('search waits 450 ms from 3 characters, drops stale answers, Enter searches at once', async () => {
    const { page, give, $, rows, empty, type, searches, clock } = setup();
    give.open({ itemId: 'a1000001-0000-4000-8000-000000000001', assetType: 10, name: 'Script' });
    page.document.querySelector('[data-give-source="search"]').click();
    assert.equal($('give-filter-label').textContent, 'Name to search');
    type('ab');
    await clock.tick(500);
    assert.equal(searches.length, 0);
    assert.equal(empty(), 'Type at least 3 characters of a name to search.');
    type('...');
    await clock.tick(500);
    assert.equal(searches.length, 0);
    type('bob');
    await clock.tick(449);
    assert.equal(searches.length, 0);
    await clock.tick(1);
    assert.equal(searches.length, 1);
    assert.equal(empty(), 'Searching...');
    type('bobby');
    $('give-filter').dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Enter', cancelable: true }));
    await flush();
    assert.equal(searches.length, 2);
    searches[1].resolve({ rows: [{ id: BOB, name: 'Bobby Tables' }] });
    await flush();
    searches[0].resolve({ rows: [{ id: ANN, name: 'Old Answer' }] });
    await flush();
    assert.deepEqual(rows(), ['Bobby Tables']);
  });

  test('offline: opening only warns; a successful send closes with the success toast', async () => {
    const { S, give, $, toasts } = setup({ buddies: [{ id: BOB, name: 'Bob' }] });
    S.patch({ connected: false });
    give.open({ itemId: 'a1000001-0000-4000-8000-000000000001', assetType: 7, name: 'Plan' });
    assert.ok(toasts().includes('Connect to the grid to send items.'));
    assert.equal($('give-dialog').open, false);
    S.patch({ connected: true });
    give.open({ itemId: 'a1000001-0000-4000-8000-000000000001', assetType: 7, name: 'Plan' });
    $('give-picker').querySelector('input').click();
    $('give-submit').click();
    await flush();
    assert.ok(toasts().includes('Offered "Plan" to Bob.'));
    assert.equal($('give-dialog').open, false);
    give.open({});
    assert.equal($('give-dialog').open, false);
  });
});
