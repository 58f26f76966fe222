import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeShell } from './session-harness.mjs';

const DAY = 86400000;

function setup(radar, { profiles = {}, alerts = true } = {}) {
  const shell = makeShell({ sl_teleport_to_agent: () => ({ ok: true }) });
  const page = makePage({ scripts: ['frame/utils', 'frame/state', 'bridge/transport', 'bridge/bridge', 'people/radar'], shell });
  const w = page.window;
  // A profile cache holding birth dates, as the profiles module keeps them.
  w.QuorProfiles = { getAvatarProfile: (id) => profiles[id] || null, queueAvatarThumb: () => {} };
  page.get('QuorState').patch({ radar, radarRange: 96, radarAlerts: alerts, activeTab: 'radar', connected: true });
  const radarView = page.get('QuorRadar');
  radarView.init();
  radarView.render();
  const $ = (id) => page.document.getElementById(id);
  const rows = () => Array.from($('radar-list').querySelectorAll('.entity-item[data-id]'));
  return { page, radarView, $, rows, clock: page.clock };
}

const avatar = (id, name, range, extra = {}) => ({ id, name, range, pos: { x: 1, y: 2, z: 3 }, age: '?', status: '', ...extra });

describe('radar view', () => {
  test('rows come nearest first; the count, dimming and visitor highlight follow range and alerts', () => {
    const list = [
      avatar('c0000000-0000-0000-0000-000000000003', 'Far Away', 120),
      avatar('a0000000-0000-0000-0000-000000000001', 'Visitor Resident', 10),
      avatar('b0000000-0000-0000-0000-000000000002', 'Second Tester', 50),
    ];
    const { $, rows } = setup(list);
    assert.deepEqual(rows().map((r) => r.querySelector('.entity-item__name').textContent), ['Visitor Resident', 'Second Tester', 'Far Away']);
    assert.equal($('radar-count').textContent, '2 / 3 nearby');
    const [visitor, second, far] = rows();
    assert.ok(visitor.classList.contains('entity-item--alert'));
    assert.ok(!second.classList.contains('entity-item--alert'));
    assert.ok(far.classList.contains('entity-item--out-of-range'));
    assert.ok(!far.classList.contains('entity-item--alert'));
    assert.equal(far.querySelector('.entity-item__range').textContent, '120m');

    const quiet = setup(list, { alerts: false });
    assert.ok(!quiet.rows()[0].classList.contains('entity-item--alert'));
    const one = setup([avatar('a0000000-0000-0000-0000-000000000001', 'Solo', 12.7)]);
    assert.equal(one.$('radar-count').textContent, '1 nearby');
    assert.equal(one.rows()[0].querySelector('.entity-item__range').textContent, '12.7m');
  });

  test('an empty radar and a filter that matches nothing say so', async () => {
    const empty = setup([]);
    assert.equal(empty.$('radar-list').textContent, 'No other avatars detected in this region.');
    assert.equal(empty.$('radar-count').textContent, '0 nearby');
    const { $, clock, radarView } = setup([avatar('a0000000-0000-0000-0000-000000000001', 'Ada', 5)]);
    const search = $('radar-search');
    search.value = 'zzz';
    search.dispatchEvent(new search.ownerDocument.defaultView.Event('input'));
    await clock.tick(199);
    assert.ok($('radar-list').querySelector('.entity-item[data-id]'));
    await clock.tick(1);
    assert.equal($('radar-list').textContent, 'No avatars match your search.');
    assert.equal($('radar-count').textContent, '1 nearby');
    assert.ok(radarView);
  });

  test('ages come from the profile birth date (45d, 13mo, 2y), else "..."', () => {
    const now = 1_700_000_000_000;  // the page's virtual clock
    const ids = ['a0000000-0000-0000-0000-000000000001', 'b0000000-0000-0000-0000-000000000002', 'c0000000-0000-0000-0000-000000000003', 'd0000000-0000-0000-0000-000000000004'];
    const { page, rows } = setup(ids.map((id, i) => avatar(id, `A${i}`, i + 1)), {
      profiles: {
        [ids[0]]: { bornOn: new Date(now - 45 * DAY).toISOString() },
        [ids[1]]: { bornOn: new Date(now - 400 * DAY).toISOString() },
        [ids[2]]: { bornOn: new Date(now - 800 * DAY).toISOString() },
      },
    });
    assert.ok(page);
    const ages = rows().map((r) => r.querySelector('.entity-item__sub').textContent.split(' · ')[0]);
    assert.deepEqual(ages, ['Age: 45d', 'Age: 13mo', 'Age: 2y', 'Age: ...']);
  });

  test('an update keeps the rows that stay and rewrites them: order, ranges, marks; the menu acts on the newest record', async () => {
    const a = 'a0000000-0000-0000-0000-000000000001';
    const b = 'b0000000-0000-0000-0000-000000000002';
    const { $, rows, page, radarView, clock } = setup([avatar(a, 'Ada', 5), avatar(b, 'Visitor Bo', 60)]);
    await clock.tick(10);
    const side = $('chat-radar-list');
    radarView.renderSidebar();
    const [rowA, rowB] = rows();
    const [sideA, sideB] = side.querySelectorAll('.chat-radar__item');
    // Bo walks in, Ada walks away beyond the range; a newcomer arrives.
    page.get('QuorState').patch({ radar: [avatar(a, 'Ada', 120.4, { pos: undefined }), avatar(b, 'Visitor Bo', 3), avatar('c0000000-0000-0000-0000-000000000003', 'Cy', 50)] });
    radarView.render();
    radarView.renderSidebar();
    assert.deepEqual(rows(), [rowB, rows()[1], rowA]);
    assert.equal(rows()[1].querySelector('.entity-item__name').textContent, 'Cy');
    assert.equal(rowA.querySelector('.entity-item__range').textContent, '120.4m');
    assert.equal(rowA.querySelector('.entity-item__sub').textContent, 'Age: ... \u00b7 120.4m');
    assert.ok(rowA.classList.contains('entity-item--out-of-range'));
    assert.ok(rowB.classList.contains('entity-item--alert') && !rowB.classList.contains('entity-item--out-of-range'));
    assert.deepEqual(Array.from(side.querySelectorAll('.chat-radar__item')), [sideB, side.children[1], sideA]);
    assert.equal(sideA.querySelector('.chat-radar__range').textContent, '120m');
    assert.ok(sideA.classList.contains('chat-radar__item--far') && sideB.classList.contains('chat-radar__item--alert'));
    // Ada's position is gone with the update: her kept row's menu knows it.
    rowA.click();
    const tp = Array.from($('context-menu').querySelectorAll('button')).find((e) => e.textContent === 'Teleport to');
    assert.ok(tp && tp.disabled);
    // A new name builds the row anew; the row of one who left is gone.
    page.get('QuorState').patch({ radar: [avatar(b, 'Bo Renamed', 3)] });
    radarView.render();
    assert.equal(rows().length, 1);
    assert.notEqual(rows()[0], rowB);
    assert.equal(rows()[0].querySelector('.entity-item__name').textContent, 'Bo Renamed');
  });

  test('the menu offers "Teleport to" only with a position while online, and teleports', async () => {
    const { $, rows, page, clock } = setup([avatar('a0000000-0000-0000-0000-000000000001', 'Ada', 5), avatar('b0000000-0000-0000-0000-000000000002', 'Bo', 6, { pos: undefined })]);
    await clock.tick(10);
    rows()[0].click();
    const items = () => Array.from($('context-menu').querySelectorAll('button')).map((b) => [b.textContent, b.disabled]);
    assert.deepEqual(items(), [['Send IM', false], ['Profile', false], ['Teleport to', false], ['Copy name', false], ['Copy UUID', false]]);
    $('context-menu').querySelectorAll('button')[2].click();
    await clock.tick(10);
    assert.deepEqual(page.shell.named('sl_teleport_to_agent').at(-1).args, { agentId: 'a0000000-0000-0000-0000-000000000001' });
    rows()[1].click();
    const tp = Array.from($('context-menu').querySelectorAll('button')).find((b) => b.textContent === 'Teleport to');
    assert.ok(tp.disabled);
    assert.equal(tp.title, 'Position not known yet');
  });
});
