import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, plain, flush } from './session-harness.mjs';

function progressPage() {
  const page = makePage({ scripts: ['frame/utils', 'frame/state', 'bridge/transport', 'map/teleport-progress'] });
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
      ['sending_dest', 'Sending to destination...', 55],
      ['Sending_Home', 'Sending home...', 55],
      ['sending_landmark', 'Sending to landmark...', 55],
      ['some_new_key', 'Some_new_key...', 55],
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
    transport.emit('teleport-progress', { message: 'sending_dest' });
    assert.deepEqual(shown(), { open: true, text: 'Sending to destination...', width: '55%' });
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

  test('failures, cancels and lost sessions close at once; 30 s without news cancels the teleport in words', async () => {
    for (const name of ['teleport-failed', 'teleport-cancelled', 'session-lost', 'disconnected']) {
      const { transport, shown } = progressPage();
      transport.emit('teleport-started', {});
      transport.emit(name, {});
      assert.equal(shown().open, false, name);
    }
    const { transport, shown, clock, page } = progressPage();
    const asked = [];
    transport.use({ cancelTeleport: () => { asked.push('cancel'); return Promise.resolve(true); } });
    transport.emit('teleport-started', {});
    await clock.tick(20000);
    transport.emit('teleport-progress', { message: 'sending_dest' });
    await clock.tick(29999);
    assert.equal(shown().open, true, 'news keeps it open');
    await clock.tick(1);
    await flush();
    assert.equal(shown().open, false);
    assert.deepEqual(asked, ['cancel'], 'the teleport itself is given up');
    assert.match(page.document.body.textContent, /The teleport did not finish\./);
  });

  test('Cancel and Escape ask the grid to cancel and close at once, answered or not; every close is told', async () => {
    for (const how of ['click', 'escape']) {
      const { page, transport, shown } = progressPage();
      const asked = [];
      const closed = [];
      transport.use({ cancelTeleport: () => { asked.push(how); return new Promise(() => {}); } });
      transport.on('teleport-dialog-closed', () => closed.push(how));
      transport.emit('teleport-started', {});
      transport.emit('teleport-progress', { message: 'sending_dest' });
      const dialog = page.document.getElementById('teleport-progress-dialog');
      if (how === 'click') page.document.getElementById('teleport-progress-cancel').click();
      else dialog.dispatchEvent(new page.window.Event('cancel', { cancelable: true }));
      assert.equal(shown().open, false, how);
      await flush();
      assert.deepEqual([asked, closed], [[how], [how]], how);
      transport.emit('teleport-cancelled', {});
      assert.equal(closed.length, 1, 'a dialog already closed is not told twice');
      // Escape while an ended teleport's dialog waits to close asks the grid nothing.
      transport.emit('teleport-started', {});
      transport.emit('teleport-finish', {});
      dialog.dispatchEvent(new page.window.Event('cancel', { cancelable: true }));
      await flush();
      assert.deepEqual([shown().open, asked.length, closed.length], [false, 1, 2], how);
    }
  });
});

describe('location texts', () => {
  const slurlPage = () => makePage({ scripts: ['frame/utils', 'frame/state', 'bridge/transport', 'map/sl-slurl'] });
  const ID = '5F1E0000-0000-4000-8000-0000000000BB';

  test('parse', () => {
    const s = slurlPage().get('QuorSlurl');
    const pick = (r) => (r ? Object.fromEntries(['type', 'regionName', 'x', 'y', 'z', 'id', 'gridX', 'globalX', 'isGlobalCoord'].filter((k) => r[k] !== undefined).map((k) => [k, r[k]])) : r);
    const rows = [
      ['secondlife://Mossbank/128/64/20', { type: 'slurl', regionName: 'Mossbank', x: 128, y: 64, z: 20 }],
      ['secondlife://Mossbank/128/64', { type: 'slurl', regionName: 'Mossbank', x: 128, y: 64, z: 25 }],
      ['secondlife://Mossbank/128', { type: 'slurl', regionName: 'Mossbank' }],
      ['secondlife://Moss%20Bank/1/2/3', { type: 'slurl', regionName: 'Moss Bank', x: 1, y: 2, z: 3 }],
      ['secondlife://Moss+Bank/1/2/3', { type: 'slurl', regionName: 'Moss Bank', x: 1, y: 2, z: 3 }],
      ['secondlife:///app/teleport/Moss%zzBank/12.5/7abc', { type: 'slurl', regionName: 'Moss%zzBank', x: 12, y: 7, z: 25 }],
      [`secondlife:///app/agent/${ID}/about`, { type: 'app-agent', id: ID.toLowerCase() }],
      [`secondlife://app/group/${ID}`, { type: 'app-group', id: ID.toLowerCase() }],
      ['https://MAPS.secondlife.com/secondlife/Moss+Bank/10/20/30', { type: 'maps', regionName: 'Moss Bank', x: 10, y: 20, z: 30 }],
      ['http://slurl.com/secondlife/Mossbank/12.5/7abc', { type: 'maps', regionName: 'Mossbank', x: 12, y: 7, z: 25 }],
      ['Mossbank/128/64', { type: 'region-path', regionName: 'Mossbank', x: 128, y: 64, z: 25 }],
      ['  Mossbank  ', { type: 'region', regionName: 'Mossbank' }],
      ['Region 1000, 1001', { type: 'region', regionName: 'Region 1000, 1001', gridX: 1000, globalX: 256000, isGlobalCoord: true }],
      [`Region ${1000 * 256} ${1001 * 256}`, { type: 'region', regionName: `Region ${1000 * 256} ${1001 * 256}`, gridX: 1000, globalX: 256000, isGlobalCoord: true }],
      ['ftp://x', null],
      ['', null],
      ['a<b', null],
    ];
    for (const [text, want] of rows) assert.deepEqual(JSON.parse(JSON.stringify(pick(s.parse(text)))), want, text);
  });

  test('maps links, tiles, handles and location texts', () => {
    const s = slurlPage().get('QuorSlurl');
    assert.equal(s.buildMapsUrl('Moss  Bank', { x: 10.5, y: 20.4, z: 30 }), 'http://maps.secondlife.com/secondlife/Moss%20Bank/11/20/30');
    assert.equal(s.buildMapsUrl('Mossbank'), 'http://maps.secondlife.com/secondlife/Mossbank/128/128/25');
    assert.equal(s.tileUrl('', 1, 1000.7, 1001), `${s.DEFAULT_MAP_SERVER}map-1-1000-1001-objects.jpg`);
    assert.equal(s.tileUrl('http://tiles.test', 1, 2, 3, 'http://127.0.0.1:9/'), 'http://127.0.0.1:9/map/tile?level=1&x=2&y=3&server=http%3A%2F%2Ftiles.test%2F');
    assert.equal(s.formatLocation({ gridX: 1000, gridY: 1001 }), 'Region 1000,1001 (128, 128, 25)');
    assert.equal(s.formatLocation({ regionName: 'Moss Bank', x: 10.5, y: 20.4, z: 30 }), 'Moss Bank (11, 20, 30)');
    assert.equal(s.formatLocation(null), '');
    const h = s.gridToRegionHandle(1000, 1001);
    assert.equal(s.regionHandleToString(h), String((256000n << 32n) | 256256n));
    assert.deepEqual({ ...s.fromRegionHandle(s.regionHandleToString(h)) }, { globalX: 256000, globalY: 256256, gridX: 1000, gridY: 1001 });
    assert.deepEqual({ ...s.capCoordsToGrid(1000, 1001) }, { globalX: 256000, globalY: 256256, gridX: 1000, gridY: 1001 });
    assert.deepEqual({ ...s.capCoordsToGrid(256100, 256300) }, { globalX: 256000, globalY: 256256, gridX: 1000, gridY: 1001 });
    assert.equal(s.capCoordsToGrid('x', 1), null);
    assert.deepEqual([...s.findSlurls('go secondlife://A/1/2 or http://maps.secondlife.com/secondlife/B/3/4<br>')], ['secondlife://A/1/2', 'http://maps.secondlife.com/secondlife/B/3/4']);
  });

  test('links in text: captions, trust, names asked once a minute', async () => {
    const page = slurlPage();
    const s = page.get('QuorSlurl');
    const askedFor = [];
    page.get('QuorTransport').use({ getCachedNameInfo: () => null, queueNameResolve: (id) => askedFor.push(id) });
    const segs = (t) => JSON.parse(JSON.stringify(s.scanLinks(t)));
    assert.deepEqual(segs('Meet at secondlife://Mossbank/10/20.'), [
      { type: 'text', text: 'Meet at ' },
      { type: 'link', url: 'secondlife://Mossbank/10/20', label: 'Mossbank (10, 20, 25)', trusted: true, kind: 'slurl', bracketed: false },
      { type: 'text', text: '.' },
    ]);
    const [web, , mail] = segs('https://example.com/a) and x@y.org');
    assert.deepEqual([web.url, web.trusted, web.kind], ['https://example.com/a', false, 'http']);
    assert.deepEqual([mail.url, mail.label], ['mailto:x@y.org', 'x@y.org']);
    assert.equal(segs('[https://secondlife.com/x  The site ]')[0].label, 'The site');
    assert.equal(segs('[https://secondlife.com/x  The site ]')[0].trusted, true);
    const app = `secondlife:///app/agent/${ID}/about`;
    assert.equal(segs(app)[0].label, 'Resident profile');
    segs(app);
    assert.deepEqual(askedFor, [ID.toLowerCase()], 'asked once within 60 s');
    await page.clock.tick(60000);
    segs(app);
    assert.equal(askedFor.length, 2);
    const html = s.linkify('<b> https://example.com/"x');
    assert.equal(html, '&lt;b&gt; <a href="#" class="chat-link chat-link--external" title="https://example.com/" data-url="https://example.com/" data-trusted="0">https://example.com/</a>&quot;x');
    const box = page.document.createElement('div');
    s.appendLinkified(box, `a\nb ${app}`, { breaks: true });
    assert.equal(box.innerHTML, `a<br>b <a href="#" title="${app}" class="slurl-link" data-slurl="${app}" data-agent-link="${ID.toLowerCase()}">Resident profile</a>`);
    page.get('QuorTransport').use({ getCachedNameInfo: () => ({ displayName: ' Ann ' }) });
    s.refreshAppLinks(box);
    assert.equal(box.querySelector('a').textContent, 'Ann');
  });

  test('an address in the question shows what hides in it', () => {
    const s = slurlPage().get('QuorSlurl');
    const rows = [
      ['https://example.com/a', 'https://example.com/a'],
      ['https://exa\u200Bmple.com/', 'https://exa\\u{200B}mple.com/'],
      ['https://example.com/\u202Egnp.exe', 'https://example.com/\\u{202E}gnp.exe'],
      ['https://a\u2066b\u2069\u200E\u00AD\uFEFF.c/\u3164', 'https://a\\u{2066}b\\u{2069}\\u{200E}\\u{00AD}\\u{FEFF}.c/\\u{3164}'],
      ['https://xn--e1awd7f.com/é', 'https://xn--e1awd7f.com/é'],
    ];
    for (const [url, shown] of rows) assert.equal(s.visibleAddress(url), shown, url);
  });

  test('the opener: only through the shell, location links stay here, vetted links asked about', async () => {
    const page = slurlPage();
    const s = page.get('QuorSlurl');
    const opened = [];
    const shown = [];
    page.run(`var QuorBridge = {
      openUrl: (u) => { window.__opened.push(u); return u.startsWith('bad') ? Promise.reject(new Error('refused')) : Promise.resolve(); },
      invoke: (name, a) => Promise.resolve(a.url.startsWith('data:') ? { allowed: false } : a.url.startsWith('secondlife:') ? { allowed: true, trusted: true, normalized: a.url } : { allowed: true, trusted: false, normalized: 'https://' + a.url }),
    };
    var QuorMap = { showLocation: (t) => window.__shown.push(t) };`);
    page.window.__opened = opened;
    page.window.__shown = shown;
    const open = page.window.open = () => { throw new Error('never a page of ours'); };
    assert.equal(await s.openExternalUrl('bad:thing'), false);
    assert.match(page.document.getElementById('toast-container').textContent, /Could not open the link: refused/);
    assert.equal(await s.openExternalUrl('secondlife://Mossbank/1/2/3'), true);
    assert.deepEqual([...shown], ['secondlife://Mossbank/1/2/3']);
    assert.equal(await s.openExternalUrlPrompted('data:text/plain,x'), false);
    const asked = s.openExternalUrlPrompted('example.com');
    await new Promise((r) => setImmediate(r));
    assert.match(page.document.getElementById('confirm-message').textContent, /opens in your browser:\nhttps:\/\/example\.com/);
    page.document.getElementById('confirm-ok').click();
    assert.equal(await asked, true);
    assert.deepEqual([...opened], ['bad:thing', 'https://example.com']);
    assert.equal(typeof open, 'function');
  });
});

describe('world map view', () => {
  const tick = () => new Promise((r) => setImmediate(r));
  async function settle(n = 6) { for (let i = 0; i < n; i += 1) await tick(); }

  // A page with the map, a bridge whose lookups name (1000,1000) only, and an adapter that logs.
  function mapPage({ online = true, regions = null, tile = () => Promise.resolve({ contentType: 'image/jpeg', b64: 'anBn' }) } = {}) {
    const page = makePage({ scripts: ['frame/utils', 'frame/state', 'bridge/transport', 'frame/pictures', 'map/sl-slurl', 'map/map'] });
    const log = { lookups: [], areas: [], agents: [], items: [], teleports: [], tiles: [] };
    page.window.__log = log;
    page.window.__tile = (...a) => { log.tiles.push(a); return tile(...a); };
    page.window.__names = regions || ((x, y) => (x === 1000 && y === 1000 ? 'Zoph Test Region' : ''));
    page.run(`var QuorBridge = {
      mapRegions: (tiles) => { window.__log.lookups.push(tiles); return Promise.resolve({ regions: tiles.split(';').map((t) => {
        const [x, y] = t.split(',').map(Number); const name = window.__names(x, y); return { gridX: x, gridY: y, name, empty: !name };
      }) }); },
      mapTile: (...a) => window.__tile(...a),
    };`);
    const transport = page.get('QuorTransport');
    transport.use({
      requestMapArea: (...a) => { log.areas.push(a); return Promise.resolve([]); },
      requestMapAgentCounts: (list) => { log.agents.push(Array.from(list, (r) => `${r.gridX},${r.gridY}`)); return Promise.resolve(); },
      requestMapItems: (type) => { log.items.push(type); return Promise.resolve(); },
      resolveLocation: (text) => (String(text).toLowerCase().includes('east')
        ? Promise.resolve({ regionName: 'Zoph East Region', gridX: 1001, gridY: 1000, x: 128, y: 128, z: 25 })
        : Promise.reject(new Error(String(text).includes('slow') ? 'Request timed out' : `Region not found: ${text}`))),
      teleportTo: (loc) => { log.teleports.push(loc); return new Promise(() => {}); },
      teleportHome: () => Promise.resolve(),
      isBuddy: (id) => id === 'f1',
    });
    const state = page.get('QuorState');
    state.patch({ connected: online, activeTab: 'map', region: { name: 'Zoph Test Region', x: 1000, y: 1000 }, position: { x: 128, y: 128, z: 25 }, agent: { id: 'A1' } });
    const map = page.get('QuorMap');
    map.init();
    const $ = (id) => page.document.getElementById(id);
    for (let el = $('panel-map'); el; el = el.parentElement) el.hidden = false;
    const show = async () => { map.activate(); await page.clock.tick(16); };
    const loadAll = () => { for (const img of page.document.querySelectorAll('.map-tile img[src]')) img.dispatchEvent(new page.window.Event('load')); };
    const tileAt = (x, y) => page.document.querySelector(`.map-tile[data-grid-x="${x}"][data-grid-y="${y}"]`);
    const fail = (x, y) => tileAt(x, y).querySelector('img').dispatchEvent(new page.window.Event('error'));
    // The shell's option switch of that id, as the world tools put it on the page.
    const addSwitch = (id, on) => {
      const box = page.document.createElement('input');
      box.type = 'checkbox';
      box.id = id;
      box.checked = on;
      page.document.body.appendChild(box);
      return box;
    };
    return { page, map, log, transport, state, $, tileAt, fail, show, loadAll, addSwitch };
  }

  test('layout, zoom levels and the first render\'s lookups', async () => {
    const { page, map, log, loadAll } = mapPage();
    map.renderTiles();
    await settle(10);
    const tiles = [...page.document.querySelectorAll('.map-tile')];
    assert.equal(tiles.length, 49);
    assert.deepEqual([tiles[0].dataset.gridX, tiles[0].dataset.gridY], ['997', '1003']);
    assert.deepEqual([tiles[48].dataset.gridX, tiles[48].dataset.gridY], ['1003', '997']);
    assert.match(tiles[0].querySelector('img').src, /^data:image\/jpeg;base64,/, 'through the core, never from the tile server directly');
    assert.deepEqual(log.tiles[0], [1, 997, 1003, page.get('QuorSlurl').DEFAULT_MAP_SERVER]);
    assert.deepEqual(tiles.filter((t) => t.tabIndex === 0).map((t) => [t.dataset.gridX, t.dataset.gridY]), [['1000', '1000']],
      'one square takes the keyboard');
    assert.deepEqual(log.lookups.map((t) => t.split(';').length), [1, 25, 23]);
    assert.equal(log.lookups[0], '997,997');
    assert.deepEqual(log.areas, [[997, 997, 1003, 1003]]);
    loadAll();
    assert.equal(map.renderTiles(), undefined);
    await settle();
    assert.equal(log.lookups.length, 3, 'known squares are not looked up again');
    for (const [given, stored] of [[8, 9], [2, 3], [14, 11], ['x', 9], [0, 9], [3, 3]]) {
      loadAll();
      assert.equal(map.setViewTiles(given), stored, String(given));
      assert.equal(page.document.querySelectorAll('.map-tile').length, stored * stored);
    }
    assert.deepEqual([...new Set(log.tiles.map((t) => t[0]))], [1], 'level 1 at every zoom');
  });

  test('names, ratings and counts follow their sources', async () => {
    const { map, transport, tileAt, log, show } = mapPage({ regions: (x, y) => (x === 1001 && y === 1000 ? 'Web Name' : '') });
    await show();
    await settle(10);
    const label = (x, y) => tileAt(x, y).querySelector('.map-tile-label');
    transport.emit('map-blocks', [
      { gridX: 1001, gridY: 1000, name: 'Block Name', access: 21, agents: 3 },
      { gridX: 1002, gridY: 1000, name: 'Moss Bank', access: 42, agents: 0 },
      { gridX: 999, gridY: 1000, name: 'Home' },
      { gridX: 1003, gridY: 1003, name: '' },
    ]);
    assert.equal(label(1001, 1000).textContent, '(G) Web Name', 'a block leaves a web name as it was');
    assert.equal(label(1002, 1000).textContent, '(A) Moss Bank');
    assert.equal(label(1000, 1000).textContent, '(G) Zoph Test Region', 'the own region');
    assert.equal(tileAt(999, 1000).classList.contains('map-tile--empty'), true, 'a placeholder is never a name');
    assert.equal(tileAt(1003, 1003).classList.contains('map-tile--empty'), true);
    transport.emit('region', { name: 'Own Name', x: 1001, y: 1000 });
    assert.equal(label(1001, 1000).textContent, '(G) Own Name', 'the own region replaces any name');
    transport.emit('map-agents', { gridX: 1002, gridY: 1000, agents: 4 });
    assert.equal(label(1002, 1000).querySelector('.map-tile-label__agents').textContent, '4');
    transport.emit('map-agents', { gridX: 998, gridY: 998, agents: 4 });
    assert.equal(label(998, 998).hidden, true, 'no count for an unnamed square');
    transport.emit('map-blocks', [{ gridX: 1001, gridY: 1001, name: '<b>x</b>' }]);
    assert.equal(label(1001, 1001).textContent, '(G) <b>x</b>');
    assert.ok(log.agents.length >= 1);
  });

  test('counts every 30 s per region, items every 60 s per type, events only when asked', async () => {
    const { page, map, log, transport, show, addSwitch } = mapPage();
    await show();
    await settle(10);
    assert.deepEqual(log.agents, [['1000,1000']]);
    assert.deepEqual(log.items, [1, 7, 10]);
    transport.emit('map-blocks', [{ gridX: 999, gridY: 999, name: 'West' }]);
    await settle();
    assert.deepEqual(log.agents, [['1000,1000'], ['999,999']]);
    assert.deepEqual(log.items, [1, 7, 10], 'items not asked again within 60 s');
    await page.clock.tick(30000);
    map.renderTiles();
    await settle();
    assert.deepEqual(log.agents.slice(2), [['999,999', '1000,1000']]);
    assert.deepEqual(log.items, [1, 7, 10]);
    addSwitch('zoph-world-opt-events', true);
    await page.clock.tick(30000);
    map.renderTiles();
    await settle();
    assert.deepEqual(log.items.slice(3), [1, 7, 10, 2, 3, 9]);
  });

  test('tiles come through the core, a failure is missing; a late answer leaves the next render alone', async () => {
    let answer = Promise.resolve({ contentType: 'image/png', b64: 'iVBO' });
    const { page, map, tileAt, log } = mapPage({ online: false, tile: (level, x, y) => (x === 999 && y === 999 ? Promise.reject(new Error('404')) : answer) });
    page.window.URL.createObjectURL = () => 'blob:tile';
    page.window.URL.revokeObjectURL = () => {};
    map.setViewTiles(3);
    await settle();
    assert.equal(log.tiles.length, 9, 'one request per square');
    assert.equal(tileAt(1000, 1000).querySelector('img').getAttribute('src'), 'blob:tile');
    assert.equal(tileAt(999, 999).classList.contains('map-tile--missing'), true);
    assert.equal(tileAt(999, 999).classList.contains('map-tile--empty'), true, 'an unknown square with no tile is empty');
    let release;
    answer = new Promise((r) => { release = r; });
    map.setViewTiles(5);
    const old = tileAt(1002, 1002);
    map.renderTiles();
    await settle();
    assert.equal(log.tiles.filter((t) => t[1] === 999 && t[2] === 999).length, 2, 'a missing tile is asked again');
    assert.equal(log.tiles.filter((t) => t[1] === 1002 && t[2] === 1002).length, 1, 'a pending tile is asked once');
    release({ b64: 'anBn' });
    await settle();
    assert.equal(old.querySelector('img').getAttribute('src'), null, 'the old tile is not touched');
    assert.equal(tileAt(1002, 1002).querySelector('img').getAttribute('src'), 'blob:tile', 'the waiting tile gets the shared load');
  });

  test('markers: the resident, rings, radar, clusters, land, events and the target', async () => {
    const { page, map, transport, state, addSwitch } = mapPage({ online: false });
    map.setViewTiles(3);
    const canvas = page.document.getElementById('map-canvas');
    const items = (type, list) => transport.emit('map-items', { itemType: type, items: list });
    items(6, [{ gridX: 999, gridY: 1000, localX: 10, localY: 10, extra: 1 }, { gridX: 1001, gridY: 1000, localX: 10, localY: 10, extra: 7 },
      { gridX: 1001, gridY: 1001, x: 256 * 1001 + 5, y: 256 * 1001 + 5, extra: 150 }, { gridX: 1000, gridY: 1000, localX: 1, localY: 1, extra: 2 }]);
    items(7, [{ gridX: 999, gridY: 999, localX: 10, localY: 20, extra: 512, extra2: 1000, name: '' }]);
    items(1, [{ gridX: 999, gridY: 999, localX: 128, localY: 128, extra2: 1, name: '' }]);
    items('x', [{ gridX: 999, gridY: 999 }]);
    const clusters = [...canvas.querySelectorAll('.zoph-map-agent-cluster')];
    const byCount = Object.fromEntries(clusters.map((c) => [c.dataset.count, c]));
    assert.deepEqual(Object.keys(byCount).sort(), ['1', '150', '2', '7']);
    assert.equal(byCount[1].title, '1 resident');
    assert.equal(byCount[1].querySelector('.zoph-map-agent-count'), null);
    assert.equal(byCount[7].querySelectorAll('i').length, 5);
    assert.equal(byCount[7].querySelector('.zoph-map-agent-count').textContent, '7');
    assert.equal(byCount[150].title, '150 residents');
    assert.equal(byCount[150].querySelector('.zoph-map-agent-count').textContent, '99');
    const land = canvas.querySelector('.zoph-map-land-sale');
    assert.equal(land.title, `Land for sale \u00b7 L$${(1000).toLocaleString()} \u00b7 512 m\u00b2`);
    assert.equal(canvas.querySelector('.zoph-map-infohub').title, 'Infohub');
    assert.equal(canvas.querySelectorAll('.map-ring').length, 3);
    assert.equal(canvas.querySelectorAll('.map-marker--self').length, 1);
    const self = canvas.querySelector('.map-marker--self');
    assert.deepEqual([self.style.left, self.style.top], ['192px', '192px']);
    map.renderTiles();
    assert.equal(canvas.querySelector('.zoph-map-land-sale'), land, 'an unchanged marker keeps its node over a new render');
    assert.equal(canvas.querySelectorAll('.map-marker').length, clusters.length + 3, 'and none is drawn twice');
    state.patch({ radar: [{ id: 'f1', name: 'Friend', pos: { x: 0, y: 256 } }, { id: 'o', name: 'Other', pos: { x: 1, y: 1 } }] });
    map.renderTiles();
    assert.equal(canvas.querySelectorAll('.map-marker--avatar:not(.zoph-map-item)').length, 2);
    assert.equal(canvas.querySelector('.map-marker--friend').title, 'Friend');
    assert.equal(byCount[2].isConnected, false);
    assert.equal(canvas.querySelector('.zoph-map-agent-cluster[data-count="2"]'), null, 'no cluster beside the radar in the own square');
    items(2, [{ gridX: 1000, gridY: 1000, localX: 5, localY: 5 }]);
    items(3, [{ gridX: 1000, gridY: 1000, localX: 6, localY: 5 }]);
    items(9, [{ gridX: 1000, gridY: 1000, localX: 7, localY: 5 }]);
    assert.equal(canvas.querySelectorAll('.zoph-map-event').length, 0, 'events are off');
    const events = addSwitch('zoph-world-opt-events', false);
    map.renderTiles();
    assert.equal(canvas.querySelectorAll('.zoph-map-event').length, 0, 'the switch off');
    events.checked = true;
    map.renderTiles();
    assert.deepEqual([...canvas.querySelectorAll('.zoph-map-event')].map((e) => e.title), ['General event', 'Moderate event']);
  });

  test('an empty square is no region: said so, no address, no teleport; the controls come back whenever the dialog closes', async () => {
    const { page, map, tileAt, $, show } = mapPage();
    map.setViewTiles(3);
    await show();
    await settle();
    const here = $('map-teleport');
    const click = (x, y) => tileAt(x, y).dispatchEvent(new page.window.MouseEvent('click', { bubbles: true, detail: 0 }));
    click(1001, 1001);
    assert.deepEqual([$('map-info').textContent, $('map-location-input').value, here.disabled], ['No region here', '', true]);
    click(1000, 1000);
    assert.deepEqual([$('map-info').textContent, here.disabled], ['Zoph Test Region (128, 128, 25)', false]);
    assert.match($('map-location-input').value, /^http:\/\/maps\.secondlife\.com\/secondlife\/Zoph%20Test%20Region\/128\/128\/25$/);
    // A grid given by its login address has no web form of a place: the location link instead.
    page.get('QuorState').patch({ grid: 'custom' });
    click(1000, 1000);
    assert.equal($('map-location-input').value, 'secondlife://Zoph%20Test%20Region/128/128/25');
    // A teleport whose dialog closed by any road leaves both buttons working.
    map.beginMapTeleport('requesting');
    assert.deepEqual([here.disabled, $('map-teleport-home').disabled], [true, true]);
    page.get('QuorTransport').emit('teleport-dialog-closed', {});
    assert.deepEqual([here.disabled, $('map-teleport-home').disabled, here.textContent], [false, false, 'Teleport Here']);
  });

  test('clicks, drags, the wheel and the keys pick and move', async () => {
    const { page, map, tileAt, $, show } = mapPage({ online: false });
    map.setViewTiles(3);
    await show();
    const canvas = $('map-canvas');
    const tile = tileAt(1000, 1000);
    tile.getBoundingClientRect = () => ({ left: 128, top: 128, width: 128, height: 128 });
    const Ev = page.window.MouseEvent;
    tile.dispatchEvent(new Ev('click', { bubbles: true, clientX: 192, clientY: 192, detail: 1 }));
    assert.equal($('map-info').textContent, 'Zoph Test Region (128, 128, 25)');
    assert.match($('map-location-input').value, /\/secondlife\/Zoph%20Test%20Region\/128\/128\/25$/);
    tileAt(1000, 1000).getBoundingClientRect = () => ({ left: 128, top: 128, width: 128, height: 128 });
    tileAt(1000, 1000).dispatchEvent(new Ev('click', { bubbles: true, clientX: 128, clientY: 128, detail: 1 }));
    assert.equal($('map-info').textContent, 'Zoph Test Region (0, 256, 25)', 'top-left gives 0 and 255.9');
    tileAt(1001, 1001).dispatchEvent(new Ev('click', { bubbles: true, detail: 0 }));
    assert.equal($('map-info').textContent, 'Region 1001,1001 (128, 128, 25)', 'a click from the keys takes the middle');
    const P = (type, x, y) => { const e = new Ev(type, { bubbles: true, clientX: x, clientY: y, button: 0 }); e.pointerId = 1; return e; };
    canvas.dispatchEvent(P('pointerdown', 300, 300));
    assert.equal(canvas.classList.contains('zoph-map-dragging'), true);
    canvas.dispatchEvent(P('pointerup', 311, 300));
    assert.equal(tileAt(1000, 1000) !== null && page.document.querySelector('.map-tile').dataset.gridX, '999', 'an 11 px drag moves nothing');
    canvas.dispatchEvent(P('pointerdown', 300, 300));
    canvas.dispatchEvent(P('pointerup', 170, 300));
    assert.equal(page.document.querySelector('.map-tile').dataset.gridX, '1000', '130 px left moves one square east');
    assert.equal(canvas.classList.contains('zoph-map-dragging'), false);
    page.get('QuorTransport').emit('position', { region: { name: 'Zoph Test Region', x: 1000, y: 1000 }, position: { x: 1, y: 1, z: 1 } });
    assert.equal(page.document.querySelector('.map-tile').dataset.gridX, '1000', 'a panned view stops following');
    canvas.dispatchEvent(new page.window.WheelEvent('wheel', { deltaY: 100, bubbles: true, cancelable: true }));
    assert.equal(map.getViewTiles(), 5);
    canvas.dispatchEvent(new page.window.WheelEvent('wheel', { deltaY: -100, bubbles: true, cancelable: true }));
    canvas.dispatchEvent(new page.window.WheelEvent('wheel', { deltaY: -100, bubbles: true, cancelable: true }));
    assert.equal(map.getViewTiles(), 3);
    const K = (k) => canvas.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: k, bubbles: true }));
    K('ArrowUp');
    assert.equal(page.document.querySelector('.map-tile').dataset.gridY, '1002');
    K('-');
    assert.equal(map.getViewTiles(), 5);
    $('map-center-self').click();
    assert.equal(page.document.querySelector('.map-tile').dataset.gridX, '998');
    assert.equal($('map-info').textContent, 'Zoph Test Region (1, 1, 1)');
    const moved = (x) => page.get('QuorTransport').emit('position', { region: { name: 'Zoph Test Region', x: 1000, y: 1000 }, position: { x, y: 6, z: 7 } });
    moved(5);
    assert.equal($('map-info').textContent, 'Zoph Test Region (5, 6, 7)', 'the own spot follows the resident');
    // One square takes the keyboard; the arrows go from square to square, moving the map at its edge.
    const stops = () => [...page.document.querySelectorAll('.map-tile')].filter((t) => t.tabIndex === 0).map((t) => `${t.dataset.gridX},${t.dataset.gridY}`);
    assert.deepEqual(stops(), ['1000,1000']);
    const key = (k) => page.document.activeElement.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: k, bubbles: true }));
    tileAt(1000, 1000).focus();
    key('ArrowRight');
    key('ArrowDown');
    assert.deepEqual(stops(), ['1001,999']);
    assert.equal(page.document.activeElement, tileAt(1001, 999));
    key('ArrowRight');
    key('ArrowRight');
    assert.deepEqual(stops(), ['1003,999'], 'past the edge');
    assert.equal(page.document.querySelector('.map-tile').dataset.gridX, '999', 'the map moved one square east');
    page.get('QuorTransport').emit('map-items', { itemType: 7, items: [{ gridX: 1001, gridY: 1000, localX: 40.5, localY: 50, name: 'Plot' }] });
    const plot = page.document.querySelector('.zoph-map-land-sale');
    plot.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    assert.equal($('map-info').textContent, 'Region 1001,1000 (41, 50, 7)', 'a marker picked from the keys');
    moved(9);
    assert.equal($('map-info').textContent, 'Region 1001,1000 (41, 50, 7)', 'a chosen place stays');
  });

  test('teleports: one command for two presses, lookup errors, the button through the events', async () => {
    const { page, map, log, transport, $ } = mapPage();
    map.setViewTiles(3);
    await settle(10);
    const toasts = () => $('toast-container').textContent;
    $('map-location-input').value = 'Nowhere';
    $('map-form').dispatchEvent(new page.window.Event('submit', { cancelable: true }));
    await settle();
    assert.match(toasts(), /Region not found: Nowhere/);
    $('map-location-input').value = 'slow place';
    $('map-location-input').dispatchEvent(new page.window.KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    await settle();
    assert.match(toasts(), /Unknown region: slow place/);
    $('map-location-input').value = 'zoph east';
    $('map-teleport').click();
    $('map-teleport').click();
    await settle();
    assert.equal(log.teleports.length, 1);
    assert.equal(log.teleports[0].gridX, 1001);
    assert.equal($('map-teleport').disabled, true);
    assert.equal($('map-teleport-home').getAttribute('aria-busy'), 'true');
    transport.emit('teleport-progress', { message: 'sending_dest' });
    assert.equal($('map-teleport').classList.contains('map-teleport--busy'), true);
    transport.emit('teleport-finish', { gridX: 1001, gridY: 1000, regionName: 'Zoph East Region', region: { name: 'Zoph East Region', x: 1001, y: 1000 }, position: { x: 10, y: 20, z: 30 } });
    assert.equal($('map-info').textContent, 'Zoph East Region (10, 20, 30)');
    assert.equal(page.document.querySelectorAll('.map-tile')[4].dataset.gridX, '1001', 'centred on the arrival');
    transport.emit('position', { region: { name: 'Zoph East Region', x: 1001, y: 1000 }, position: { x: 14, y: 20, z: 30 } });
    assert.equal($('map-info').textContent, 'Zoph East Region (14, 20, 30)', 'the info line follows the resident after the arrival');
    await page.clock.tick(400);
    assert.equal($('map-teleport').disabled, false);
    assert.equal($('map-teleport').textContent, 'Teleport Here');
    transport.emit('teleport-started', { gridX: 1000, gridY: 1000, regionName: 'home' });
    assert.equal($('map-info').textContent, 'home (128, 128, 25)');
    map.beginMapTeleport();
    transport.emit('teleport-failed', {});
    assert.equal($('map-teleport').disabled, false);
    map.setSelection(null, true);
    $('map-location-input').value = '';
    $('map-teleport').click();
    assert.match(toasts(), /Select a destination on the map first/);
    // A grid that never starts the teleport: the buttons come back with a word.
    $('map-location-input').value = 'zoph east';
    $('map-teleport').click();
    await settle(10);
    assert.equal($('map-teleport').disabled, true);
    await page.clock.tick(15000);
    assert.equal($('map-teleport').disabled, false);
    assert.match(toasts(), /The grid did not answer the teleport request\./);
  });

  test('a store reset empties the caches and keeps the centre and zoom', async () => {
    const { page, map, log, state } = mapPage();
    map.setViewTiles(3);
    await settle(10);
    const asked = log.lookups.length;
    state.reset();
    state.patch({ connected: true, activeTab: 'map' });
    map.renderTiles();
    await settle(10);
    assert.equal(map.getViewTiles(), 3);
    assert.equal(page.document.querySelectorAll('.map-tile')[4].dataset.gridX, '1000');
    assert.ok(log.lookups.length > asked, 'names are looked up again');
    assert.equal(page.document.getElementById('map-info').textContent, 'Tap the map to pick coordinates, or paste a SLURL / region name.');
  });
});

describe('landmarks view', () => {
  const tick = () => new Promise((r) => setImmediate(r));
  async function settle(n = 6) { for (let i = 0; i < n; i += 1) await tick(); }

  function landmarksPage({ list, info = {}, parcel = null, parcelInfo = null, teleport = () => Promise.resolve() }) {
    const page = makePage({ scripts: ['frame/utils', 'frame/state', 'bridge/transport', 'map/sl-slurl', 'map/landmarks'] });
    const calls = { lists: 0, teleports: [] };
    page.get('QuorTransport').use({
      listLandmarks: () => { calls.lists += 1; return typeof list === 'function' ? list() : Promise.resolve(list); },
      landmarkInfo: (id) => (typeof info === 'function' ? info(id) : Promise.resolve(info)),
      remoteParcel: () => Promise.resolve(parcel),
      fetchParcelInfo: () => Promise.resolve(parcelInfo),
      teleportToLandmark: (id, target) => { calls.teleports.push([id, target && { ...target }]); return teleport(); },
    });
    page.get('QuorState').patch({ connected: true, activeTab: 'map' });
    page.run('var __host = document.createElement("div"); document.body.appendChild(__host);');
    const lm = page.get('QuorLandmarks');
    lm.init();
    lm.mount(page.run('__host'));
    const $ = (id) => page.document.getElementById(id);
    const names = () => [...page.document.querySelectorAll('.map-landmark')].map((b) => b.textContent);
    return { page, lm, calls, $, names };
  }

  test('loaded once, sorted without case or accents, filtered, with the status texts', async () => {
    const { lm, calls, $, names, page } = landmarksPage({ list: [{ assetId: 'b', name: 'b' }, { assetId: 'A', name: 'A' }, { assetId: 'a', name: 'a' }, { assetId: 'e', name: '\u00c9cole' }, { assetId: 'n', name: '' }] });
    lm.activate();
    lm.activate();
    await settle();
    assert.equal(calls.lists, 1);
    assert.deepEqual(names(), ['Unnamed landmark', 'A', 'a', 'b', '\u00c9cole']);
    $('map-landmarks-filter').value = '  \u00c9CO ';
    $('map-landmarks-filter').dispatchEvent(new page.window.Event('input'));
    assert.deepEqual(names(), ['\u00c9cole']);
    $('map-landmarks-filter').value = 'zzz';
    $('map-landmarks-filter').dispatchEvent(new page.window.Event('input'));
    assert.equal($('map-landmarks-status').textContent, 'No landmarks match.');
    assert.equal($('map-landmarks-status').hidden, false);
    $('map-landmarks-filter').value = '';
    $('map-landmarks-refresh').click();
    $('map-landmarks-refresh').click();
    assert.equal($('map-landmarks-status').textContent, 'Loading landmarks...');
    await settle();
    assert.equal(calls.lists, 2, 'a refresh during a load does nothing');
    page.get('QuorState').reset();
    assert.equal($('map-landmarks-status').textContent, 'Log in to see your landmarks.');
    assert.deepEqual(names(), []);
  });

  test('a failed reload keeps the rows and shows the error', async () => {
    let fail = false;
    const { lm, $, names } = landmarksPage({ list: () => (fail ? Promise.reject(new Error('Inventory could not be read')) : Promise.resolve([{ assetId: 'x', name: 'Plaza' }])) });
    await lm.reload();
    fail = true;
    await lm.reload();
    assert.deepEqual(names(), ['Plaza']);
    assert.equal($('map-landmarks-status').textContent, 'Inventory could not be read');
  });

  test('the dialog: a version-1 landmark, a version-2 one without parcel, late answers and a failed teleport', async () => {
    const rows = [{ assetId: 'v1', name: 'Home plaza' }, { assetId: 'v2', name: 'Far' }];
    let release;
    const infos = {
      v1: () => Promise.resolve({ gridX: 1000, gridY: 1001, x: 10, y: 20, z: 30 }),
      v2: () => new Promise((r) => { release = () => r({ x: 1, y: 2, z: 3, regionId: 'r' }); }),
    };
    const { lm, calls, $, page } = landmarksPage({ list: rows, info: (id) => infos[id](), teleport: () => Promise.reject(new Error('No region found at that location.')) });
    page.run('var QuorMap = { busy: 0, beginMapTeleport() { this.busy += 1; }, resetTeleportButton() { this.busy -= 1; }, setToolsOpen() {} };');
    await lm.reload();
    const press = (name) => [...page.document.querySelectorAll('.map-landmark')].find((b) => b.textContent === name).click();
    press('Far');
    assert.equal($('landmark-slurl').textContent, 'Looking up destination...');
    press('Home plaza');
    await settle();
    assert.equal($('landmark-slurl').textContent, 'Region 1000,1001 (10, 20, 30)');
    release();
    await settle();
    assert.equal($('landmark-slurl').textContent, 'Region 1000,1001 (10, 20, 30)', 'the first lookup\'s late answer changes nothing');
    $('landmark-form').dispatchEvent(new page.window.Event('submit', { cancelable: true }));
    await settle();
    assert.deepEqual(calls.teleports[0], ['v1', { gridX: 1000, gridY: 1001, x: 10, y: 20, z: 30, regionName: '' }]);
    assert.equal(page.run('QuorMap.busy'), 0, 'a failed teleport releases the map button');
    assert.match($('toast-container').textContent, /No region found at that location\./);
    assert.equal($('landmark-dialog').open, false);
    press('Far');
    release();
    await settle();
    assert.equal($('landmark-slurl').textContent, 'Destination not known until you arrive.');
    assert.equal($('landmark-place').textContent, '-');
    $('landmark-teleport').click();
    $('landmark-form').dispatchEvent(new page.window.Event('submit', { cancelable: true }));
    await settle();
    assert.deepEqual(calls.teleports[1], ['v2', null]);
  });
});

describe('world search of the shell', () => {
  const TRACKER = 'zophclient.world.regionTracker.account.a1';
  const tick = () => new Promise((r) => setImmediate(r));
  async function settle(n = 6) { for (let i = 0; i < n; i += 1) await tick(); }

  // The shell's world tools over the map, for account a1 (its stored tracker and preferences);
  // `regions` answers the facade's lookups by lower-case name, `feed` is the statistics
  // address the core names and `fetch` the page's reading of it.
  function worldPage({ tracker, prefs, regions = {}, feed = '', fetch } = {}) {
    const page = makePage({ scripts: ['frame/utils', 'frame/state', 'bridge/transport', 'frame/pictures', 'map/sl-slurl', 'map/map', 'frame/gaming'] });
    const sent = [];
    const looked = [];
    page.window.__sent = sent;
    page.window.__feed = feed;
    page.run(`var QuorBridge = { invoke: (name, args) => { window.__sent.push([name, args]);
      return Promise.resolve(name === 'bridge_statistics_feed' ? { url: window.__feed } : {}); }, mapTile: () => Promise.resolve({}) };`);
    const ls = page.window.localStorage;
    ls.setItem('zophclient.account.lastScope.v1', 'a1');
    if (tracker) ls.setItem(TRACKER, JSON.stringify(tracker));
    if (prefs) ls.setItem('zophclient.preferences.v1.account.a1', JSON.stringify(prefs));
    if (fetch) page.window.fetch = fetch;
    const transport = page.get('QuorTransport');
    transport.use({
      resolveLocation: (q) => {
        const name = String(typeof q === 'string' ? q : q.regionName || '').toLowerCase();
        looked.push(name);
        return regions[name] ? Promise.resolve({ ...regions[name] }) : Promise.reject(new Error('Region not found'));
      },
      requestMapAgentCounts: () => Promise.resolve(),
    });
    const map = page.get('QuorMap');
    const shown = [];
    const views = [];
    map.init();
    const render = map.renderTiles;
    map.showLocation = (loc) => shown.push(loc);
    map.renderTiles = () => { views.push('render'); };
    map.setViewTiles = (n) => { views.push(n); return Math.min(11, Math.max(3, n)); };
    const state = page.get('QuorState');
    state.patch({ connected: true, agent: { id: 'A1' } });
    const gaming = page.get('QuorGaming');
    gaming.init();
    const $ = (id) => page.document.getElementById(id);
    const search = async (text) => {
      $('zoph-world-query').value = text;
      $('zoph-world-find').click();
      for (let i = 0; i < 4; i += 1) await new Promise((r) => setImmediate(r));
    };
    const toasts = () => $('toast-container').textContent;
    const stored = () => JSON.parse(ls.getItem(TRACKER) || '[]');
    const rows = () => [...page.document.querySelectorAll('#zoph-world-tracker-list .zoph-world-track-row')];
    return { page, transport, gaming, $, search, sent, looked, shown, views, render, toasts, stored, rows, state };
  }

  test('a name the facade does not know is found among the map blocks: exact before prefix; adult filtered out', async () => {
    const { page, transport, $, search, sent } = worldPage();
    await search('Moss');
    assert.deepEqual(sent.filter(([n]) => n === 'sl_request_map_name').map(([, a]) => a.name), ['Moss']);
    transport.emit('map-blocks', [{ gridX: 7, gridY: 8, name: 'Mossbank Long', access: 13 }, { gridX: 9, gridY: 9, name: 'moss', access: 21, agents: 3 }]);
    await new Promise((r) => setImmediate(r));
    assert.equal($('zoph-world-result-count').textContent, '1 result');
    assert.match($('zoph-world-result').textContent, /^moss.*Moderate.*3 residents.*\(128, 128, 25\)/);
    await search('Wild');
    transport.emit('map-blocks', [{ gridX: 1, gridY: 2, name: 'Wilderness', access: 42 }]);
    await new Promise((r) => setImmediate(r));
    assert.equal($('zoph-world-results').textContent, 'That region is excluded by the selected maturity filters.');
    await search('Nowhere');
    await page.clock.tick(4500);
    await new Promise((r) => setImmediate(r));
    assert.equal($('zoph-world-results').textContent, 'Region not found: Nowhere');
    transport.emit('map-blocks', [{ gridX: 1, gridY: 2, name: 'Nowhere' }]);
    assert.equal($('zoph-world-results').textContent, 'Region not found: Nowhere', 'only the first outcome counts');
    // The grid's "no such region" row (0,0, access 255) is an answer, not an Adult region at 0,0.
    await search('Ghost');
    transport.emit('map-blocks', [{ gridX: 0, gridY: 0, name: 'Ghost', access: 255 }]);
    await new Promise((r) => setImmediate(r));
    assert.equal($('zoph-world-results').textContent, 'No region named Ghost.');
    assert.equal($('zoph-world-result'), null);
  });

  test('tracking: from the result card, once in any letter case, at most 30, rows that show and remove', async () => {
    const old = [{ label: 'Old Place', regionName: 'Old Place', gridX: 3, gridY: 4, x: 128, y: 128, z: 25, rating: 'Adult', agents: 2, updatedAt: 1 }];
    const east = { regionName: 'Zoph East Region', gridX: 1001, gridY: 1000, rating: 'General', agents: 4 };
    const regions = { 'zoph east region': east };
    const { page, $, search, looked, shown, toasts, stored, rows, gaming } = worldPage({ tracker: old, regions });
    assert.equal(rows().length, 1, 'a tracker stored by an earlier build loads');
    assert.match(rows()[0].textContent, /^Old Place.*A 128, 128, 25/);
    await search('Zoph East Region');
    const asked = looked.length;
    [...$('zoph-world-result').querySelectorAll('button')].find((b) => /Track Region/.test(b.textContent)).click();
    await settle();
    assert.equal(looked.length, asked, 'the region just found is not looked up again');
    assert.match(toasts(), /Tracking Zoph East Region\./);
    const entry = stored()[1];
    assert.deepEqual({ ...entry, updatedAt: typeof entry.updatedAt },
      { label: 'Zoph East Region', regionName: 'Zoph East Region', gridX: 1001, gridY: 1000, x: 128, y: 128, z: 25, rating: 'General', agents: 4, updatedAt: 'number' });
    const [, row] = rows();
    assert.equal(row.querySelector('.zoph-rating').className, 'zoph-rating zoph-rating--g');
    assert.deepEqual([...row.querySelectorAll('button')].map((b) => [b.textContent, b.title]),
      [['Zoph East Region', ''], ['\u25CE', 'Show on map'], ['\u00d7', 'Remove']]);
    row.querySelector('.zoph-world-track-row__pin').click();
    row.querySelector('.zoph-world-track-row__main').click();
    assert.deepEqual(shown.slice(-2).map((l) => [l.regionName, l.gridX, l.gridY]), [['Zoph East Region', 1001, 1000], ['Zoph East Region', 1001, 1000]]);

    // Warnings for nothing typed and for a region tracked already, in any letter case.
    for (const [typed, text] of [['  ', 'Search or enter a region name first.'], ['zoph EAST region', 'That region is already tracked.'], ['OLD PLACE', 'That region is already tracked.']]) {
      $('toast-container').textContent = '';
      assert.equal(await gaming.trackRegion(typed), false, typed);
      assert.ok(toasts().includes(text), `${typed}: ${toasts()}`);
      assert.equal(stored().length, 2, typed);
    }
    // A failed lookup is an error toast; the list is full at 30 and a 31st is refused, not listed.
    $('toast-container').textContent = '';
    const nowhere = gaming.trackRegion('Nowhere');
    await settle();
    await page.clock.tick(4500);
    assert.equal(await nowhere, false);
    assert.match(toasts(), /Region not found/);
    for (let i = 0; i < 28; i += 1) regions[`r${i}`] = { regionName: `R${i}`, gridX: i, gridY: 1 };
    for (let i = 0; i < 28; i += 1) assert.equal(await gaming.trackRegion(`r${i}`), true, `r${i}`);
    assert.equal(stored().length, 30);
    regions.more = { regionName: 'More', gridX: 50, gridY: 50 };
    $('toast-container').textContent = '';
    assert.equal(await gaming.trackRegion('more'), false);
    assert.match(toasts(), /You can track up to 30 regions\./);
    assert.equal(rows().length, 30);
    assert.equal(stored().length, 30);
    rows()[1].querySelector('.zoph-world-track-row__remove').click();
    assert.equal(stored().length, 29);
    assert.ok(!stored().some((e) => e.regionName === 'Zoph East Region'));
    assert.equal(rows().length, 29);
  });

  test('the tracker refresh merges each answer; its timer follows the preference', async () => {
    const list = [
      { label: 'Alpha', regionName: 'Alpha', gridX: 1, gridY: 1, x: 128, y: 128, z: 25, rating: 'Moderate', agents: 5, updatedAt: 1 },
      { label: 'Gone', regionName: 'Gone', gridX: 2, gridY: 2, x: 128, y: 128, z: 25, rating: 'General', agents: 1, updatedAt: 1 },
      { label: 'Beta', regionName: 'Beta', gridX: 3, gridY: 3, x: 128, y: 128, z: 25, rating: '\u2014', agents: null, updatedAt: 1 },
    ];
    const regions = {
      alpha: { regionName: 'Alpha', gridX: 1, gridY: 1, agents: null, product: 'Estate' },
      beta: { regionName: 'Beta', gridX: 3, gridY: 3, rating: 'Adult', agents: 7 },
    };
    // Each pass asks Alpha, then Gone, whose map-block search waits 4.5 s, then Beta.
    for (const [every, asks] of [[60, [0, 2, 5]], [0, [0, 0, 0]], [300, [0, 0, 0]], [undefined, [0, 0, 2]]]) {
      const { page, looked, stored, rows } = worldPage({ tracker: list, regions, prefs: every === undefined ? undefined : { trackerRefresh: every } });
      const counts = [];
      for (const at of [59000, 1000, 60000]) {
        await page.clock.tick(at);
        await settle(12);
        counts.push(looked.length);
      }
      // 60 s: none before the minute, then each minute; 0 never; 300 not within two minutes; the
      // default (120) at the second minute.
      assert.deepEqual(counts, asks, String(every));
      if (every !== 60) continue;
      const [alpha, gone, beta] = stored();
      assert.deepEqual([alpha.rating, alpha.agents, alpha.product, alpha.updatedAt > 1], ['Moderate', 5, 'Estate', true]);
      assert.deepEqual([gone.rating, gone.agents, gone.updatedAt], ['General', 1, 1], 'a failed lookup leaves the entry');
      assert.deepEqual([beta.rating, beta.agents], ['Adult', 7]);
      assert.match(rows()[2].textContent, /^Beta.*A 128, 128, 25/);
    }
  });

  test('map options set the panel classes and redraw; the zoom range, its buttons and Center on me', async () => {
    const { page, $, views, shown, state } = worldPage();
    const panel = $('panel-map');
    const classes = () => ['zoph-world-no-tiles', 'zoph-world-no-names', 'zoph-world-no-activity'].filter((c) => panel.classList.contains(c));
    assert.deepEqual(classes(), []);
    assert.deepEqual(['tiles', 'names', 'activity', 'infohubs', 'land', 'events'].map((o) => $(`zoph-world-opt-${o}`).checked), [true, true, true, true, true, false]);
    for (const [id, on, want] of [['tiles', false, ['zoph-world-no-tiles']], ['names', false, ['zoph-world-no-tiles', 'zoph-world-no-names']],
      ['activity', false, ['zoph-world-no-tiles', 'zoph-world-no-names', 'zoph-world-no-activity']], ['tiles', true, ['zoph-world-no-names', 'zoph-world-no-activity']],
      ['events', true, ['zoph-world-no-names', 'zoph-world-no-activity']]]) {
      views.length = 0;
      const box = $(`zoph-world-opt-${id}`);
      box.checked = on;
      box.dispatchEvent(new page.window.Event('change'));
      assert.deepEqual(classes(), want, id);
      assert.deepEqual(views, ['render'], id);
    }
    const range = $('zoph-world-zoom');
    assert.deepEqual([range.min, range.max, range.step, range.value], ['3', '11', '2', '7']);
    views.length = 0;
    for (const [button, value] of [['in', 5], ['in', 3], ['in', 3], ['out', 5], ['out', 7], ['out', 9], ['out', 11], ['out', 11]]) {
      $(`zoph-world-zoom-${button}`).click();
      assert.equal(range.value, String(value), `${button} -> ${value}`);
    }
    assert.deepEqual(views, [5, 3, 3, 5, 7, 9, 11, 11]);
    range.value = '5';
    range.dispatchEvent(new page.window.Event('input'));
    assert.equal(views.at(-1), 5);
    state.patch({ region: { name: 'Zoph Test Region', x: 1000, y: 1000 }, position: { x: 10, y: 20, z: 30 } });
    $('zoph-world-center').click();
    assert.deepEqual(plain(shown.at(-1)), { regionName: 'Zoph Test Region', gridX: 1000, gridY: 1000, x: 10, y: 20, z: 30 });
  });

  test('Residents Online: the number after "inworld", read once, else Unavailable', async () => {
    const text = (lines) => ({ ok: true, text: () => Promise.resolve(lines.join('\n')) });
    const rows = [
      ['found', 'http://stats.test/feed', () => Promise.resolve(text(['signups', '71234567', '  InWorld ', ' 48213 ', 'exchange_rate', '250'])), '48,213'],
      ['grouped figure', 'http://stats.test/feed', () => Promise.resolve(text(['inworld', '1,234,567'])), '1,234,567'],
      ['no inworld line', 'http://stats.test/feed', () => Promise.resolve(text(['signups', '5'])), 'Unavailable'],
      ['no number after it', 'http://stats.test/feed', () => Promise.resolve(text(['inworld', 'soon'])), 'Unavailable'],
      ['HTTP error', 'http://stats.test/feed', () => Promise.resolve({ ok: false, text: () => Promise.resolve('inworld\n5') }), 'Unavailable'],
      ['fetch fails', 'http://stats.test/feed', () => Promise.reject(new TypeError('Failed to fetch')), 'Unavailable'],
      ['the grid has no feed', '', () => Promise.resolve(text(['inworld', '9'])), 'Unavailable'],
    ];
    for (const [label, feed, answer, want] of rows) {
      const calls = [];
      const { page, $, render } = worldPage({ feed, fetch: (url, opts) => { calls.push([url, opts && opts.cache]); return answer(); } });
      const online = $('zoph-world-residents-online');
      await settle(8);
      assert.equal(online.textContent, '\u2014', `${label}: nothing read before the map is drawn`);
      render();
      await settle(8);
      assert.equal(online.textContent, want, label);
      render();
      await page.clock.tick(200);
      await settle(8);
      assert.deepEqual(calls, feed ? [[feed, 'no-store']] : [], `${label}: read once, not from a cache`);
    }
  });
});
