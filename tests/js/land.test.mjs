import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeClock, makeShell, flush } from './session-harness.mjs';

const ME = '7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f';
const OTHER = '8e2f3041-5b6c-4d7e-9fa0-1b2c3d4e5f60';
const OWN = {
  localId: 1, regionId: 'r1', name: 'Resident Meadow', desc: 'Mine', ownerId: ME, isGroupOwned: false, canEdit: true,
  canEditCapFields: true, parcelFlags: 0x1001, primsUsed: 3, primsTotal: 100, area: 16384, forSale: false,
  allowFly: true, seeAvs: true, anyAvSounds: true, groupAvSounds: true, otherCleanTime: 0, landingType: 2, category: 0,
  passPrice: 0, passHours: 0, stub: false,
};

// The land view on the real page with a fake adapter that records every call.
function setup({ parcel = OWN, confirm = true } = {}) {
  const clock = makeClock();
  const page = makePage({ scripts: ['frame/utils', 'frame/state', 'map/sl-slurl', 'bridge/transport', 'frame/panel-busy', 'land/land'], clock });
  const calls = [];
  const names = {};
  const adapter = {
    refreshParcel: async () => { calls.push(['refresh']); return { ok: true }; },
    updateParcel: async (p) => { calls.push(['update', p]); return { ok: true, via: 'udp' }; },
    remoteParcel: async () => null,
    parcelBuy: async (...a) => { calls.push(['buy', ...a]); return { ok: true }; },
    parcelBuyPass: async (...a) => { calls.push(['pass', ...a]); return { ok: true }; },
    parcelRelease: async (...a) => { calls.push(['release', ...a]); return { ok: true }; },
    parcelSetAutoreturn: async (...a) => { calls.push(['autoreturn', ...a]); return { ok: true }; },
    requestParcelAccess: async (...a) => { calls.push(['access', ...a]); return { ok: true }; },
    updateParcelAccess: async (...a) => { calls.push(['save-list', ...a]); return { ok: true }; },
    requestParcelObjectOwners: async (...a) => { calls.push(['owners', ...a]); return { ok: true }; },
    getCachedName: (id) => names[id] || '',
    queueNameResolve: (ids) => { calls.push(['names', ...ids]); },
    getGroupName: () => '',
  };
  const T = page.get('QuorTransport');
  T.use(adapter);
  const S = page.get('QuorState');
  const U = page.get('QuorUtils');
  U.confirm = async () => confirm;
  S.patch({ connected: true, agent: { id: ME }, activeTab: 'land', region: { productName: 'Estate', access: 21 } });
  const view = page.get('QuorLand');
  view.init();
  const $ = (id) => page.document.getElementById(id);
  for (let el = $('panel-land'); el; el = el.parentElement) el.hidden = false;
  const toasts = () => Array.from($('toast-container').children, (t) => t.textContent);
  if (parcel) S.patch({ parcel: { ...parcel } });
  return { page, view, T, S, U, $, calls, toasts, clock, names };
}

describe('land view', () => {
  test('unsaved edits stay over a record of the same parcel; Refresh refills', async () => {
    const v = setup();
    await v.view.activate();
    assert.equal(v.$('land-name').value, 'Resident Meadow');
    v.$('land-name').value = 'Typing here';
    v.S.patch({ parcel: { ...v.S.get().parcel, primsUsed: 9, name: 'Pushed name' } });
    assert.equal(v.$('land-name').value, 'Typing here');
    assert.equal(v.$('land-prims').value, '9 / 100');
    v.$('land-refresh').click();
    await flush();
    assert.equal(v.$('land-name').value, 'Pushed name');
    // Another parcel refills the form whatever was typed.
    v.$('land-name').value = 'Typing again';
    v.S.patch({ parcel: { ...OWN, localId: 2, name: 'Next door' } });
    assert.equal(v.$('land-name').value, 'Next door');
  });

  test('the save sends the stored record with the form laid over it, and useCapSave only for the avatar settings', async () => {
    const v = setup({ parcel: { ...OWN, userLocation: { x: 1, y: 2, z: 3 }, mediaDesc: 'kept' } });
    await v.view.activate();
    v.$('land-name').value = 'Renamed';
    v.$('land-access-public').checked = false;
    v.$('land-entry-all').checked = true;
    v.$('land-form').requestSubmit();
    await flush();
    const sent = v.calls.find((c) => c[0] === 'update')[1];
    assert.equal(sent.name, 'Renamed');
    assert.equal(sent.useAccessList, true);
    assert.equal(sent.allowObjectEntryGroup, true);
    assert.equal(sent.mediaDesc, 'kept');
    assert.deepEqual(sent.userLocation, { x: 1, y: 2, z: 3 });
    assert.equal(sent.useCapSave, false);
    assert.ok(v.toasts().includes('Parcel updated'));
    v.$('land-see-avs').checked = false;
    v.$('land-form').requestSubmit();
    await flush();
    assert.equal(v.calls.filter((c) => c[0] === 'update')[1][1].useCapSave, true);
  });

  test('actions show by ownership and sale state, not by editability', async () => {
    const v = setup();
    await v.view.activate();
    const shown = () => ['land-buy', 'land-buy-pass', 'land-deed', 'land-abandon'].filter((id) => !v.$(id).hidden);
    assert.deepEqual(shown(), ['land-abandon']);
    v.S.patch({ parcel: { ...OWN, allowDeedToGroup: true } });
    assert.deepEqual(shown(), ['land-deed', 'land-abandon']);
    v.S.patch({ parcel: { ...OWN, localId: 3, ownerId: OTHER, canEdit: false, forSale: true, salePrice: 1500, sellPasses: true } });
    assert.deepEqual(shown(), ['land-buy', 'land-buy-pass']);
    assert.equal(v.$('land-sale-state').value, 'L$ 1,500 (L$ 0.1/m²)');
    assert.equal(v.$('land-apply').disabled, true);
    // Group land of the resident's group is never the resident's own.
    v.S.patch({ parcel: { ...OWN, localId: 4, ownerId: ME, isGroupOwned: true, forSale: true } });
    assert.deepEqual(shown(), ['land-buy']);
    // The buy sends the price and area the dialog showed.
    v.S.patch({ parcel: { ...OWN, localId: 5, ownerId: OTHER, forSale: true, salePrice: 500, area: 512 } });
    v.$('land-buy').click();
    await flush();
    assert.deepEqual(v.calls.find((c) => c[0] === 'buy'), ['buy', 5, 500, 512]);
  });

  test('Add and Ban wait for the list of this parcel; a foreign list is ignored', async () => {
    const v = setup();
    await v.view.activate();
    v.page.document.getElementById('land-tab-access').click();
    await flush();
    assert.deepEqual(v.calls.filter((c) => c[0] === 'access').at(-1), ['access', 1, 27]);
    v.$('land-ban-add-id').value = `{${OTHER.toUpperCase()}}`;
    v.$('land-ban-add').click();
    assert.equal(v.calls.filter((c) => c[0] === 'save-list').length, 0);
    v.T.emit('parcel-access', { localId: 9, flags: 2, entries: [{ id: 'a', time: 0 }] });
    assert.equal(v.$('land-ban-list').textContent, 'Nobody listed.');
    v.T.emit('parcel-access', { localId: 1, flags: 2, entries: [] });
    v.T.emit('parcel-access', { localId: 1, flags: 1, entries: [{ id: OTHER, time: 0 }] });
    // Names, not ids: "Loading..." until the name cache answers, then the name.
    assert.equal(v.$('land-allow-list').querySelector('span').textContent, 'Loading...');
    assert.ok(v.calls.some((c) => c[0] === 'names' && c.includes(OTHER)));
    v.names[OTHER] = 'Ann Other';
    v.T.emit('names-updated', {});
    assert.equal(v.$('land-allow-list').querySelector('span').textContent, 'Ann Other');
    assert.equal(v.$('land-allow-list').querySelector('li').dataset.agentId, OTHER);
    v.page.document.getElementById('land-tab-covenant').click();
    v.T.emit('covenant', { estateName: 'Estate', estateOwnerId: ME, timestamp: 0 });
    assert.equal(v.$('land-estate-owner').value, 'Loading...');
    v.names[ME] = 'Me Myself';
    v.T.emit('names-updated', {});
    assert.equal(v.$('land-estate-owner').value, 'Me Myself');
    v.page.document.getElementById('land-tab-access').click();
    v.$('land-ban-hours').value = '24';
    v.$('land-ban-add').click();
    await flush();
    const saves = JSON.parse(JSON.stringify(v.calls.filter((c) => c[0] === 'save-list')));
    assert.deepEqual(saves[0], ['save-list', 1, 2, [{ id: OTHER, time: 0, hours: 24 }]]);
    assert.deepEqual(saves[1], ['save-list', 1, 1, []]);  // off the allowed list
    v.$('land-allow-add-id').value = '00000000-0000-0000-0000-000000000000';
    v.$('land-allow-add').click();
    assert.ok(v.toasts().includes('Enter a resident UUID.'));
  });

  test('a name the grid never sends ends in words on every list, and a late one still shows', async () => {
    const v = setup();
    await v.view.activate();
    v.page.document.getElementById('land-tab-access').click();
    await flush();
    v.T.emit('parcel-access', { localId: 1, flags: 1, entries: [{ id: OTHER, time: 0 }] });
    v.T.emit('parcel-access', { localId: 1, flags: 2, entries: [{ id: ME, time: 0 }] });
    const shown = (list) => v.$(list).querySelector('span').textContent;
    await v.clock.tick(9000);
    assert.equal(shown('land-allow-list'), 'Loading...');
    assert.equal(v.$('land-owner').value, 'Resident (resolving...)');
    await v.clock.tick(1100);
    assert.equal(shown('land-allow-list'), 'Unknown resident (8e2f3041…)');
    assert.equal(shown('land-ban-list'), 'Unknown resident (7d1e2f30…)');
    assert.equal(v.$('land-owner').value, 'Unknown resident (7d1e2f30…)');
    assert.equal(v.$('land-allow-list').querySelector('li').dataset.agentId, OTHER, 'the id stays on the row');
    // Asked for once within the wait, not at every drawing.
    assert.equal(v.calls.filter((c) => c[0] === 'names' && c.includes(OTHER)).length, 1);
    v.page.document.getElementById('land-tab-covenant').click();
    v.T.emit('covenant', { estateName: 'Estate', estateOwnerId: OTHER, timestamp: 0 });
    assert.equal(v.$('land-estate-owner').value, 'Unknown resident (8e2f3041…)');
    v.names[OTHER] = 'Ann Other';
    v.T.emit('names-updated', {});
    assert.equal(v.$('land-estate-owner').value, 'Ann Other');
  });

  test('Return only on rows that answered this parcel', async () => {
    const v = setup();
    await v.view.activate();
    v.page.document.getElementById('land-tab-objects').click();
    await flush();
    v.T.emit('parcel-object-owners', { owners: [{ id: OTHER, isGroup: false, count: 1, online: true }] });
    const row = v.$('land-owners-list').querySelector('li');
    assert.equal(row.querySelector('span').textContent, 'Loading... - 1 prim');
    assert.equal(row.dataset.agentId, OTHER, 'the id stays on the row for its menu');
    assert.ok(row.querySelector('button'));
    v.S.patch({ parcel: { ...OWN, localId: 2 } });
    assert.equal(v.$('land-owners-list').querySelector('button'), null);
  });

  test('auto-return saves itself and only when changed', async () => {
    const v = setup();
    await v.view.activate();
    const el = v.$('land-autoreturn');
    el.value = '-3';
    el.dispatchEvent(new v.page.window.Event('change'));
    await flush();
    assert.equal(v.calls.filter((c) => c[0] === 'autoreturn').length, 0);
    el.value = '15';
    el.dispatchEvent(new v.page.window.Event('change'));
    await flush();
    assert.deepEqual(v.calls.find((c) => c[0] === 'autoreturn'), ['autoreturn', 1, 15]);
    assert.equal(v.S.get().parcel.otherCleanTime, 15);
  });
});

// A stand-in for the web view's audio element.
function fakeAudio(win, behaviour) {
  const made = [];
  class FakeAudio extends win.EventTarget {
    constructor() { super(); this.attrs = {}; this.volume = 1; this.error = null; made.push(this); this.plays = []; }
    set src(v) { this.attrs.src = v; }
    get src() { return this.attrs.src || ''; }
    getAttribute(n) { return n in this.attrs ? this.attrs[n] : null; }
    removeAttribute(n) { delete this.attrs[n]; }
    load() {}
    pause() { this.dispatchEvent(new win.Event('pause')); }
    play() { this.plays.push(this.src); return behaviour(this); }
  }
  win.Audio = FakeAudio;
  return made;
}

// The core's verdict on a stream's address (the test's streams on 10.x are refused) and its
// relay of the stream, which is what the audio element plays.
function music({ behaviour = () => Promise.resolve(), https = false, enabled = false } = {}) {
  let made;
  const shell = makeShell({
    sl_parcel_music_open: ({ url }) => {
      if (/^http:\/\/10\./.test(url)) throw new Error('target is a private/loopback address: 10.1.2.3');
      return { ok: true, url, source: `relay:${url}` };
    },
  });
  const page = makePage({
    shell,
    scripts: ['frame/utils', 'frame/state', 'frame/settings', 'bridge/bridge', 'land/parcel-music'],
    url: https ? 'https://127.0.0.1/' : undefined,
    before: (win) => { made = fakeAudio(win, behaviour); },
  });
  const settings = page.get('QuorSettings');
  settings.set('parcelMusicEnabled', enabled);
  const S = page.get('QuorState');
  const M = page.get('QuorParcelMusic');
  M.init();
  const $ = (id) => page.document.getElementById(id);
  return { page, S, M, $, made: () => made, settings, shell };
}

describe('parcel music', () => {
  test('available, then playing; the same URL does not restart; no music hides the bar', async () => {
    const m = music();
    m.S.patch({ parcel: { musicUrl: '  http://127.0.0.1/music.wav ' } });
    assert.equal(m.$('parcel-music').hidden, false);
    assert.equal(m.$('parcel-music-now').textContent, 'Parcel music available: http://127.0.0.1/music.wav');
    assert.equal(m.made().length, 0);  // nothing fetched while off
    m.$('parcel-music-toggle').click();
    await flush();
    assert.equal(m.$('parcel-music-now').textContent, 'Playing: http://127.0.0.1/music.wav');
    assert.equal(m.$('parcel-music-toggle').getAttribute('aria-pressed'), 'true');
    assert.equal(m.$('parcel-music-icon-on').hidden, false);
    m.S.patch({ parcel: { musicUrl: 'http://127.0.0.1/music.wav' } });
    assert.equal(m.made()[0].plays.length, 1);
    m.S.patch({ connected: false });
    assert.equal(m.$('parcel-music').hidden, true);
    assert.equal(m.M.state().playing, false);
  });

  test('a refused start asks for a click; an http stream on an https page is retried once over https', async () => {
    const refused = music({ behaviour: () => Promise.reject(Object.assign(new Error('x'), { name: 'NotAllowedError' })), enabled: true });
    refused.S.patch({ parcel: { musicUrl: 'https://a.example/s' } });
    await flush();
    assert.equal(refused.$('parcel-music-now').textContent, 'Click Play to start: https://a.example/s');

    const m = music({ https: true, enabled: true });
    m.S.patch({ parcel: { musicUrl: 'http://a.example/s' } });
    await flush();
    const audio = m.made()[0];
    audio.error = { code: 2 };
    audio.dispatchEvent(new m.page.window.Event('error'));
    await flush();
    assert.deepEqual(audio.plays, ['relay:http://a.example/s', 'relay:https://a.example/s']);
    audio.dispatchEvent(new m.page.window.Event('error'));
    await flush();
    assert.equal(audio.plays.length, 2);
    assert.equal(m.$('parcel-music-now').textContent,
      'Stream unavailable (network error (insecure http:// stream blocked on an https:// page) [code 2]): http://a.example/s');
  });

  test('a stream the core refuses is never fetched, and the bar says why', async () => {
    const m = music({ enabled: true });
    m.S.patch({ parcel: { musicUrl: 'http://10.1.2.3/music.mp3' } });
    await flush();
    assert.equal(m.$('parcel-music').hidden, false);
    assert.equal(m.$('parcel-music-now').textContent,
      'Stream refused (target is a private/loopback address: 10.1.2.3): http://10.1.2.3/music.mp3');
    assert.equal(m.made().length, 0);
    // Play asks the core again (never the media stack); another parcel's public stream plays.
    m.$('parcel-music-toggle').click();
    await flush();
    assert.equal(m.made().length, 0);
    assert.equal(m.shell.commands('sl_parcel_music_open').length, 2);
    m.S.patch({ parcel: { musicUrl: 'https://a.example/s' } });
    await flush();
    assert.deepEqual(m.made()[0].plays, ['relay:https://a.example/s']);
    assert.equal(m.$('parcel-music-now').textContent, 'Playing: https://a.example/s');
  });

  test('volume reads leading digits, clamps, and falls back to 50', () => {
    const m = music();
    const cases = [['37.9', 37], ['150', 100], ['-5', 0], ['loud', 50], [0, 0]];
    for (const [given, expected] of cases) {
      m.M.setVolume(given);
      assert.equal(m.$('parcel-music-volume').value, String(expected), String(given));
      assert.equal(m.settings.get('parcelMusicVolume'), expected);
    }
  });
});
