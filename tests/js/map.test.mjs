import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage } from './session-harness.mjs';

function progressPage() {
  const page = makePage({ scripts: ['utils', 'state', 'core/transport', 'ui/teleport-progress'] });
  const progress = page.get('QuorTeleportProgress');
  const transport = page.get('QuorTransport');
  progress.init();
  const $ = (id) => page.document.getElementById(id);
  const shown = () => ({ open: $('teleport-progress-dialog').open, text: $('teleport-progress-label').textContent, width: $('teleport-progress-bar').style.width });
  return { page, progress, transport, shown, clock: page.clock };
}

describe('teleport progress dialog', () => {
  test('stage texts and percentages', () => {
    const { progress } = progressPage();
    const rows = [
      ['Requesting', 'Requesting teleport...', 8],
      ['Arriving', 'Arriving...', 92],
      ['TELEPORTING', 'TELEPORTING...', 55],
      ['resolving', 'Resolving...', 55],
      ['', 'Requesting teleport...', 55],
      [undefined, 'Requesting teleport...', 55],
      ['starting', 'Starting teleport...', 25],
    ];
    for (const [stage, text, percent] of rows) {
      assert.equal(progress.statusOf(stage), text, String(stage));
      assert.equal(progress.percentOf(stage), percent, String(stage));
    }
  });

  test('opens on start, completes on finish and closes 450 ms later unless news comes', async () => {
    const { transport, shown, clock, page } = progressPage();
    transport.emit('teleport-finish', {});
    assert.equal(shown().open, false, 'a finish alone opens nothing');
    transport.emit('teleport-started', { flags: 16 });
    assert.deepEqual(shown(), { open: true, text: 'Starting teleport...', width: '25%' });
    page.document.getElementById('teleport-progress-dialog').dispatchEvent(new page.window.Event('cancel', { cancelable: true }));
    assert.equal(shown().open, true, 'Escape does not close it');
    transport.emit('teleport-progress', { message: 'sending_dest' });
    assert.deepEqual(shown(), { open: true, text: 'Sending_dest...', width: '55%' });
    transport.emit('teleport-finish', {});
    assert.deepEqual(shown(), { open: true, text: 'Arriving...', width: '100%' });
    await clock.tick(300);
    transport.emit('teleport-progress', { message: 'Arriving' });
    await clock.tick(300);
    assert.equal(shown().open, true, 'news after the finish keeps it open');
    transport.emit('teleport-finish', {});
    await clock.tick(449);
    assert.equal(shown().open, true);
    await clock.tick(1);
    assert.equal(shown().open, false);
  });

  test('failures, cancels and lost sessions close at once; silence closes after 120 s', async () => {
    for (const name of ['teleport-failed', 'teleport-cancelled', 'session-lost', 'disconnected']) {
      const { transport, shown } = progressPage();
      transport.emit('teleport-started', {});
      transport.emit(name, {});
      assert.equal(shown().open, false, name);
    }
    const { transport, shown, clock } = progressPage();
    transport.emit('teleport-started', {});
    await clock.tick(119999);
    assert.equal(shown().open, true);
    await clock.tick(1);
    assert.equal(shown().open, false);
  });
});

describe('location texts', () => {
  test('formatLocation and tileUrl', () => {
    const page = makePage({ scripts: ['utils', 'core/sl-slurl'] });
    const s = page.get('QuorSlurl');
    assert.equal(s.formatLocation({ gridX: 1000, gridY: 1001 }), 'Region 1000,1001 (128, 128, 25)');
    assert.equal(s.formatLocation({ regionName: 'Moss Bank', x: 10.5, y: 20.4, z: 30 }), 'Moss Bank (11, 20, 30)');
    assert.equal(s.formatLocation(null), '');
    assert.equal(s.tileUrl('', 1, 1000.7, 1001), `${s.DEFAULT_MAP_SERVER}map-1-1000-1001-objects.jpg`);
  });
});

describe('world map view', () => {
  function mapPage() {
    const asked = [];
    const page = makePage({ scripts: ['utils', 'state', 'core/transport', 'core/sl-slurl', 'ui/map'] });
    page.run(`var QuorBridge = {
      mapRegions: (tiles) => { __asked.push(tiles); return Promise.resolve({ regions: tiles.split(';').map((t) => {
        const [x, y] = t.split(',').map(Number); return { gridX: x, gridY: y, name: x === 1000 && y === 1000 ? 'Zoph Test Region' : '', empty: !(x === 1000 && y === 1000) };
      }) }); },
      mapTile: () => Promise.resolve({ contentType: 'image/jpeg', b64: 'anBn' }),
    };`.replace('__asked', 'window.__asked'));
    page.window.__asked = asked;
    page.get('QuorState').patch({ region: { name: 'Zoph Test Region', gridX: 1000, gridY: 1000 }, agent: { id: 'A1' } });
    const map = page.get('QuorMap');
    map.init();
    return { page, map, asked };
  }

  test('the first render names the eight squares around the region in one lookup', async () => {
    const { page, map, asked } = mapPage();
    await map.renderTiles();
    await new Promise((r) => setImmediate(r));
    assert.equal(asked.length, 1);
    assert.equal(asked[0].split(';').length, 8);
    const tiles = [...page.document.querySelectorAll('.map-tile')];
    assert.equal(tiles.length, 9);
    assert.equal(tiles[4].textContent, 'Zoph Test Region 0 residents');
    assert.equal(tiles[0].classList.contains('map-tile--empty'), true);
    page.get('QuorTransport').emit('map-agents', { gridX: 1000, gridY: 1000, agents: 2 });
    assert.equal(tiles[4].title, 'Zoph Test Region, 2 residents');
    assert.equal(page.document.getElementById('map-centre').textContent, 'Centre: Zoph Test Region');
    await map.renderTiles();
    assert.equal(asked.length, 1, 'known squares are not asked again');
  });

  test('at most 30 regions are tracked; a 31st is refused with a toast', async () => {
    const { page, map } = mapPage();
    const list = Array.from({ length: 30 }, (_, i) => ({ label: `R${i}`, regionName: `R${i}`, gridX: i, gridY: 1 }));
    page.window.localStorage.setItem('zophclient.world.regionTracker.account.a1', JSON.stringify(list));
    await map.renderTiles();
    await new Promise((r) => setImmediate(r));
    assert.equal(page.document.querySelectorAll('#map-tracked li').length, 30);
    page.document.querySelectorAll('.map-tile')[4].click();
    page.document.getElementById('map-track').click();
    assert.match(page.document.getElementById('toast-container').textContent, /You can track up to 30 regions\./);
    assert.equal(JSON.parse(page.window.localStorage.getItem('zophclient.world.regionTracker.account.a1')).length, 30);
  });
});
