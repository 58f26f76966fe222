import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, FakeShell, settle } from './harness.mjs';

const FRAME = ['frame/utils', 'frame/state', 'map/sl-slurl', 'bridge/transport', 'bridge/bridge'];

const outcome = async (value) => {
  if (!value || typeof value.then !== 'function') return { at: 'once', value };
  try {
    return { at: 'resolved', value: await value };
  } catch (err) {
    return { at: 'rejected', value: err.message };
  }
};

test('the facade answers neutral values before any adapter is installed', async () => {
  const { get } = loadPage({ only: FRAME });
  const T = get('QuorTransport');
  const slurl = get('QuorSlurl');
  const rows = [
    ['isAgentOnline', ['x'], { at: 'once', value: true }],
    ['isBuddy', ['x'], { at: 'once', value: false }],
    ['sendChat', ['hi', {}], { at: 'once', value: undefined }],
    ['sendTypingState', ['s', true], { at: 'once', value: undefined }],
    ['refreshParcel', [{}], { at: 'once', value: undefined }],
    ['openGroupChat', ['g', 't'], { at: 'once', value: null }],
    ['searchDirectory', ['people', 'bob', 0], { at: 'resolved', value: { rows: [], hasMore: false, nextStart: 0, statusText: '' } }],
    ['payResident', ['a', 1, ''], { at: 'resolved', value: { sent: false } }],
    ['parcelBuy', [1], { at: 'rejected', value: 'Not connected' }],
    ['startConference', [[], ''], { at: 'rejected', value: 'Conference chat unavailable' }],
    ['inviteToSession', ['s', []], { at: 'rejected', value: 'Invite unavailable' }],
    ['moderateSessionText', ['s', 'a', true], { at: 'rejected', value: 'Moderation unavailable' }],
    ['fetchParcelInfo', ['p'], { at: 'rejected', value: 'Parcel info unavailable' }],
    ['remoteParcel', [1, 2, 3, 4, 5, 'r'], { at: 'resolved', value: null }],
    ['resolveLocation', ['x'], { at: 'rejected', value: 'Map not available' }],
    ['teleportTo', ['x'], { at: 'rejected', value: 'Teleport not available' }],
    ['teleportHome', [], { at: 'rejected', value: 'Teleport home not available' }],
    ['teleportToLandmark', ['a', 't'], { at: 'rejected', value: 'Landmark teleport not available' }],
    ['listLandmarks', [], { at: 'rejected', value: 'Landmarks not available' }],
    ['saveScript', ['i', 't', 'x'], { at: 'rejected', value: 'Scripts not available' }],
    ['createNotecard', ['n'], { at: 'rejected', value: 'Notecards not available' }],
    ['chatLogTail', ['local', 'n', 5], { at: 'resolved', value: null }],
    ['chatLogUsage', [], { at: 'rejected', value: 'Logs not available' }],
    ['cancelTeleport', [], { at: 'resolved', value: false }],
    ['isTeleportInProgress', [], { at: 'once', value: false }],
    ['requestMapArea', [0, 0, 1, 1], { at: 'resolved', value: [] }],
    ['requestMapItems', [1, []], { at: 'resolved', value: undefined }],
    ['acceptTeleportOffer', [{}], { at: 'resolved', value: undefined }],
    ['getMapServerUrl', [], { at: 'once', value: slurl.DEFAULT_MAP_SERVER }],
    ['getMapTileUrl', [1, 1000.7, 1001], { at: 'once', value: `${slurl.DEFAULT_MAP_SERVER}map-1-1000-1001-objects.jpg` }],
    ['getBridgeUrl', [], { at: 'once', value: '' }],
    ['getCachedName', ['a'], { at: 'once', value: '' }],
    ['getGroupName', ['g'], { at: 'once', value: '' }],
    ['getCachedNameInfo', ['a'], { at: 'once', value: null }],
    ['accessListFlags', [], { at: 'once', value: { access: 1, ban: 2, allowExperience: 8, blockExperience: 16 } }],
  ];
  for (const [op, args, want] of rows) {
    const got = await outcome(T[op](...args));
    assert.deepEqual(JSON.parse(JSON.stringify(got)), JSON.parse(JSON.stringify(want)), op);
  }
  assert.throws(() => T.login({}), /No transport adapter configured/);
  assert.equal((await outcome(T.reconnect())).value, 'Reconnect not supported');
});

test('an installed adapter answers, and missing operations still fall back', async () => {
  const { get } = loadPage({ only: FRAME });
  const T = get('QuorTransport');
  const seen = [];
  T.use({
    login: async (c) => ({ agent: c }),
    sendChat: (...a) => { seen.push(['sendChat', ...a]); },
    sendIm() {}, updateParcel() {}, refreshParcel() {},
    isBuddy: (id) => id === 'friend',
    AL_BAN: 32,
    logout: async () => { seen.push(['logout']); },
  });
  assert.equal(T.isBuddy('friend'), true);
  assert.equal(T.isAgentOnline('x'), true);
  T.sendChat('hello', { channel: 0 });
  assert.deepEqual(seen[0], ['sendChat', 'hello', { channel: 0 }]);
  assert.deepEqual({ ...T.accessListFlags() }, { access: 1, ban: 32, allowExperience: 8, blockExperience: 16 });
  assert.deepEqual(await T.login({ id: 1 }), { agent: { id: 1 } });
  const order = [];
  T.on('disconnected', () => order.push('disconnected'));
  await T.logout();
  assert.deepEqual([...seen.map((s) => s[0]), ...order], ['sendChat', 'logout', 'disconnected']);
});

test('the bus calls handlers in order, once per function, past a throwing one', () => {
  const { get } = loadPage({ only: FRAME });
  const T = get('QuorTransport');
  const calls = [];
  const a = (p) => calls.push(`a:${p}`);
  T.on('x', a);
  T.on('x', () => { throw new Error('boom'); });
  T.on('x', a);
  const off = T.on('x', (p) => calls.push(`c:${p}`));
  T.emit('x', 1);
  off();
  T.emit('x', 2);
  T.emit('nobody', 3);
  assert.deepEqual(calls, ['a:1', 'c:1', 'a:2']);
});

test('a mail link reaches either opener as read decoded: nothing beyond its address, subject and body, in any encoding', async () => {
  const rows = [
    ['mailto:a@b.example%3Fattach%3D%2Fetc%2Fpasswd', 'mailto:a@b.example'],
    ['mailto:a@b.example?subject=Hi%26attach%3D%2Fetc%2Fpasswd&body=x%23%26cc%3Deve%40c.example', 'mailto:a@b.example?subject=Hi&body=x'],
    ['MAILTO:a@b.example?%73ubject=Tea%20%2B%20cake&%62cc=eve@c.example', 'mailto:a@b.example?subject=Tea%20%2B%20cake'],
    ['mailto:a+b@b.example,c@d.example?body=Line%0Atwo%21', 'mailto:a+b@b.example,c@d.example?body=Line%0Atwo%21'],
    ['mailto:a@b.example?subject=%253Fattach%253D%252Fetc%252Fpasswd', null],
    ['mailto:%3Fattach%3D%2Fetc%2Fpasswd', null],
    ['mailto:a@b.example?subject=%E9', null],
  ];
  // The page of the browser host opens a tab; the window's hands the link to the shell's opener.
  for (const url of ['http://127.0.0.1/', 'zoph://app/']) {
    const shell = new FakeShell();
    const { get, win } = loadPage({ only: FRAME, shell, url });
    const tabs = [];
    win.open = (link) => { tabs.push(link); return {}; };
    const B = get('QuorBridge');
    for (const [link, want] of rows) {
      const before = tabs.length + shell.commands('openUrl').length;
      const got = await outcome(B.openUrl(link));
      const opened = [...tabs, ...shell.commands('openUrl').map((c) => c.args)];
      if (want === null) {
        assert.deepEqual(got, { at: 'rejected', value: 'This link cannot be opened.' }, `${url} ${link}`);
        assert.equal(opened.length, before, `${url} ${link}`);
      } else {
        assert.equal(opened.at(-1), want, `${url} ${link}`);
      }
    }
    assert.equal(url.startsWith('http') ? shell.commands('openUrl').length : tabs.length, 0, url);
  }
});

test('logout without an adapter still publishes disconnected', async () => {
  const { get } = loadPage({ only: FRAME });
  const T = get('QuorTransport');
  let n = 0;
  T.on('disconnected', () => { n += 1; });
  await T.logout();
  assert.equal(n, 1);
});

test('the bridge passes commands to the shell and rejects without one', async () => {
  const shell = new FakeShell({
    bridge_map_tile: (a) => a,
    bridge_destinations: (a) => a,
    failing: () => { throw new Error('nope'); },
  });
  const { get, win } = loadPage({ only: FRAME, shell });
  const B = get('QuorBridge');
  const rows = [
    [() => B.mapTile(0, 'x', 5), { level: 1, x: 0, y: 5 }],
    [() => B.mapTile('abc', 3, 4, 'https://tiles/'), { level: 1, x: 3, y: 4, server: 'https://tiles/' }],
    [() => B.mapTile(3, 1, 2), { level: 3, x: 1, y: 2 }],
    [() => B.destinations(), { feed: 'mobile' }],
    [() => B.destinations('events'), { feed: 'events' }],
  ];
  for (const [call, want] of rows) assert.deepEqual({ ...(await call()) }, want);
  await assert.rejects(B.invoke('failing'), (e) => e === 'nope');
  await assert.rejects(B.openUrl('file:///etc/passwd'), /cannot be opened/);
  // The page came over http, as from the browser host: a link opens as a new tab of that
  // browser, never through the host's opener; a refused tab is a failure.
  const tabs = [];
  win.open = (url, target) => { tabs.push([url, target]); return tabs.length === 1 ? {} : null; };
  await B.openUrl('https://example.org/');
  assert.deepEqual(tabs, [['https://example.org/', '_blank']]);
  await assert.rejects(B.openUrl('https://example.org/two'), /did not open a new tab/);
  assert.deepEqual(shell.commands('openUrl'), []);

  const bare = loadPage({ only: FRAME, shell: null });
  const B2 = bare.get('QuorBridge');
  await assert.rejects(B2.invoke('settings_load'), /run this page inside the application/);
  const off = await B2.listen('corvale-viewer://chat', () => assert.fail('never called'));
  assert.equal(typeof off, 'function');
  await settle();
});
