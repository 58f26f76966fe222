import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeShell, makeClock, plain, flush, CORE } from './session-harness.mjs';

const AGENT = '11111111-2222-3333-4444-555555555555';
const FRIEND = 'aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee';

function accepted(extra = {}) {
  return {
    login: { message: 'Welcome to the grid' },
    classified: { ok: true, type: 'ok' },
    parsed: {
      agent: { id: AGENT, displayName: 'Ada Lumen', legacyName: 'Ada Resident' },
      region: { name: 'Test Region' },
      sessionId: 'sess', circuitCode: 42, simIp: '127.0.0.1', simPort: 13000,
      seedCapability: 'http://127.0.0.1:9000/seed',
      buddies: [{ id: FRIEND, name: 'Bo Tanaka', online: false }],
    },
    seedCaps: { ok: true, caps: { eventqueueget: 'http://127.0.0.1:9000/eq' } },
    ...extra,
  };
}
const prompt = (type, message = '', mfaHash = '') => ({ classified: { ok: false, type, message, mfaHash }, parsed: null });

// A shell whose bridge_login answers the given rounds in order.
function setup(rounds, extraHandlers = {}) {
  const answers = rounds.slice();
  const shell = makeShell({
    bridge_health: () => ({ ok: true, role: 'native' }),
    bridge_login: () => answers.shift(),
    sl_start_session: () => ({ ok: true }),
    sl_resolve_display_names: () => ({ ok: true }),
    ...extraHandlers,
  });
  const clock = makeClock();
  const page = makePage({ scripts: CORE, shell, clock });
  return { shell, clock, page, bridge: page.get('QuorSLBridge'), utils: page.get('QuorUtils') };
}

// The message of a rejection from the page's realm.
async function failure(promise) {
  try { await promise; } catch (e) { return e && e.message !== undefined ? e.message : String(e); }
  return assert.fail('expected a rejection');
}
const rejects = async (promise, re, msg) => assert.match(await failure(promise), re, msg);

const loginPayloads = (shell) => shell.named('bridge_login').map((c) => c.args.payload);

describe('login rounds', () => {
  test('a back end that is not healthy stops before any login call', async () => {
    const { shell, bridge } = setup([], { bridge_health: () => ({ ok: false }) });
    await rejects(bridge.login({ username: 'ada', password: 'pw' }), /core is unavailable/);
    assert.equal(shell.named('bridge_login').length, 0);
  });

  test('each prompt is answered in the page and sent back on the next round', async () => {
    const cases = [
      { type: 'tos', reply: { action: 'accept' }, flag: 'agreeToTos' },
      { type: 'critical', reply: { action: 'accept' }, flag: 'readCritical' },
      { type: 'mfa', reply: { action: 'submit', token: ' 123 456 ', rememberMfa: false }, token: '123456' },
    ];
    for (const c of cases) {
      const { shell, bridge } = setup([prompt(c.type, `Please ${c.type}`, c.type === 'mfa' ? 'hash1' : ''), accepted()]);
      const seen = [];
      const rec = await bridge.login({ username: 'ada', password: 'pw', onChallenge: async (ch) => { seen.push(plain(ch)); return c.reply; } });
      assert.deepEqual(seen, [{ type: c.type, message: `Please ${c.type}`, attempt: 0 }], c.type);
      const [first, second] = loginPayloads(shell);
      assert.equal(first.agreeToTos || first.readCritical || !!first.token, false, c.type);
      if (c.flag) assert.equal(second[c.flag], true, c.type);
      if (c.token) {
        assert.equal(second.token, c.token);
        assert.equal(second.mfaHash, 'hash1');
      }
      assert.equal(rec.gridName, 'Second Life');
    }
  });

  test('terms of service then multi-factor takes three calls, the third with both answers', async () => {
    const { shell, bridge } = setup([prompt('tos'), prompt('mfa', '', 'h'), accepted()]);
    const replies = [{ action: 'accept' }, { action: 'submit', token: '654321' }];
    await bridge.login({ username: 'ada', password: 'pw', onChallenge: async () => replies.shift() });
    const p = loginPayloads(shell);
    assert.equal(p.length, 3);
    assert.equal(p[2].agreeToTos, true);
    assert.equal(p[2].token, '654321');
    assert.equal(p[2].password, 'pw');
  });

  test('failures carry the message meant for the resident', async () => {
    const cases = [
      { rounds: [prompt('error', 'Sorry! We couldn\'t log you in. Please check your username and password.')], re: /couldn't log you in/ },
      { rounds: [prompt('error', '')], re: /^Login failed\.$/ },
      { rounds: [prompt('update', '')], re: /out of date/ },
      { rounds: [prompt('mfa'), prompt('error', 'bad code')], replies: [{ action: 'submit', token: '1' }], re: /Authenticator code rejected/ },
      { rounds: [prompt('tos')], replies: [{ action: 'decline' }], re: /^Login cancelled\.$/ },
      { rounds: [prompt('tos')], replies: [null], re: /^Login cancelled\.$/ },
      { rounds: [prompt('mfa')], replies: [{ action: 'submit', token: '   ' }], re: /Authenticator code required/ },
      { rounds: [prompt('tos')], noChallenge: true, re: /requires user interaction/ },
      { rounds: [prompt('presence', 'Already logged in')], replies: [{ action: 'accept' }], re: /^Already logged in$/ },
      { rounds: Array.from({ length: 12 }, () => prompt('tos')), replies: Array.from({ length: 12 }, () => ({ action: 'accept' })), re: /after multiple attempts/ },
    ];
    for (const c of cases) {
      const { bridge, shell } = setup(c.rounds);
      const replies = (c.replies || []).slice();
      const opts = { username: 'ada', password: 'pw' };
      if (!c.noChallenge) opts.onChallenge = async () => replies.shift();
      await rejects(bridge.login(opts), c.re, String(c.re));
      assert.equal(shell.named('sl_start_session').length, 0);
    }
  });

  test('a remembered device record that no longer opens is dropped and a code is asked for', async () => {
    const { shell, bridge, utils } = setup([prompt('mfa'), accepted()]);
    const key = bridge.mfaStorageKey('agni', 'Ada Resident');
    utils.storageSet(key, 'old-record');
    let asked = 0;
    await bridge.login({ username: 'Ada Resident', password: 'pw', onChallenge: async () => { asked += 1; return { action: 'submit', token: '1', rememberMfa: false }; } });
    const p = loginPayloads(shell);
    assert.equal(p[0].mfaSealed, 'old-record');
    assert.equal(p[1].mfaSealed, '');
    assert.equal(asked, 1);
    assert.equal(utils.storageGet(key, null), null);
  });

  test('the device record is kept only when the resident chose to remember it', async () => {
    const cases = [
      { remember: true, stored: 'sealed-new' },
      { remember: false, stored: null },
    ];
    for (const c of cases) {
      const { bridge, utils } = setup([prompt('mfa'), accepted({ mfaSealed: 'sealed-new' })]);
      const key = bridge.mfaStorageKey('agni', 'ada');
      utils.storageSet(key, 'older');
      await bridge.login({ username: 'ada', password: 'pw', onChallenge: async () => ({ action: 'submit', token: '9', rememberMfa: c.remember }) });
      assert.equal(utils.storageGet(key, null), c.stored);
    }
  });

  test('the session starts with the seed capabilities and the connected record', async () => {
    const { shell, bridge } = setup([accepted()]);
    const rec = plain(await bridge.login({ username: 'ada', password: 'secret', grid: 'aditi' }));
    const [start] = shell.named('sl_start_session');
    const params = start.args.params;
    assert.equal(params.agentId, AGENT);
    assert.equal(params.eventQueueCapUrl, 'http://127.0.0.1:9000/eq');
    assert.equal(params.seedCapability, 'http://127.0.0.1:9000/seed', 'kept for a queue that must be fetched again');
    assert.equal(params.simPort, 13000);
    assert.deepEqual(params.connected, rec);
    assert.equal(rec.gridName, 'Second Life Beta');
    assert.equal(rec.motd, 'Welcome to the grid');
    assert.deepEqual(rec.position, { x: 128, y: 128, z: 25 });
    assert.equal(rec.parcel.stub, true);
    assert.equal(rec.parcel.ownerName, 'Ada Lumen');
    assert.ok(!JSON.stringify(params).includes('secret'), 'the password never reaches the session start');
    assert.deepEqual(shell.named('sl_resolve_display_names')[0].args, { ids: [FRIEND] });
  });

  test('map tiles come from the tile server of the grid logged in to', async () => {
    const { bridge } = setup([accepted({ mapServerUrl: 'http://127.0.0.1:9100/' })]);
    const before = bridge.getMapServerUrl();
    await bridge.login({ username: 'ada', password: 'pw' });
    assert.equal(bridge.getMapServerUrl(), 'http://127.0.0.1:9100/');
    assert.notEqual(before, 'http://127.0.0.1:9100/');
  });

  test('the device-record key folds the username the way the grid does', () => {
    const { bridge } = setup([]);
    const cases = [
      ['agni', 'Ada Resident', 'corvale-mfa-agni-ada'],
      ['', '  Ada   Lumen ', 'corvale-mfa-agni-ada.lumen'],
      ['aditi', 'ada_lumen', 'corvale-mfa-aditi-ada.lumen'],
      ['agni', 'ada.resident.x', 'corvale-mfa-agni-ada.resident.x'],
    ];
    for (const [grid, user, key] of cases) assert.equal(bridge.mfaStorageKey(grid, user), key);
  });
});

describe('reconnect', () => {
  test('refused or incomplete relogin answers reject with the reconnect message', async () => {
    for (const answer of [prompt('error', 'x'), { classified: { ok: true }, parsed: null }]) {
      const { bridge } = setup([], { bridge_relogin: () => answer });
      await rejects(bridge.reconnect(), /^Reconnect failed\.$/);
    }
    const { bridge } = setup([], { bridge_relogin: () => Promise.reject('No stored session to reconnect') });
    await rejects(bridge.reconnect(), /No stored session/);
  });

  test('a relogin keeps the grid of the login and renews a remembered device record', async () => {
    const { shell, bridge, utils } = setup([prompt('mfa'), accepted({ mfaSealed: 'first' })], {
      bridge_relogin: () => accepted({ mfaSealed: 'second' }),
    });
    await bridge.login({ username: 'ada', password: 'pw', grid: 'aditi', onChallenge: async () => ({ action: 'submit', token: '1' }) });
    const rec = await bridge.reconnect();
    assert.equal(rec.grid, 'aditi');
    assert.equal(utils.storageGet(bridge.mfaStorageKey('aditi', 'ada'), null), 'second');
    assert.equal(shell.named('sl_start_session').length, 2);
  });
});

describe('events and caches', () => {
  test('core events reach the bus and keep the friend caches', async () => {
    const { shell, bridge, page } = setup([accepted()]);
    await bridge.login({ username: 'ada', password: 'pw' });
    const bus = [];
    const transport = page.get('QuorTransport');
    for (const n of ['connected', 'chat', 'buddies-updated', 'names-updated', 'group-names']) transport.on(n, (p) => bus.push([n, plain(p)]));

    shell.emit('connected', { agent: { id: AGENT.toUpperCase(), displayName: 'Ada' }, buddies: [{ id: FRIEND, name: 'Bo', online: false }] });
    assert.equal(bridge.isBuddy(FRIEND.toUpperCase()), true);
    assert.equal(bridge.getCachedNameInfo(AGENT).displayName, 'Ada');
    shell.emit('chat', { text: 'hi' });

    shell.emit('buddy-online', { ids: [FRIEND], online: true });
    shell.emit('buddy-online', { ids: [FRIEND], online: true });
    assert.equal(bus.filter(([n]) => n === 'buddies-updated').length, 1, 'a repeated online notice emits nothing');
    assert.equal(bridge.isAgentOnline(FRIEND), true);

    shell.emit('names-updated', { names: [{ id: FRIEND, name: 'Bo Tanaka' }] });
    assert.equal(bridge.getCachedName(FRIEND), 'Bo Tanaka');
    shell.emit('group-names', { groups: [{ id: 'G1', name: 'Builders' }] });
    shell.emit('group-names', { groups: [{ id: 'g1', name: 'Builders' }] });
    assert.equal(bus.filter(([n]) => n === 'group-names').length, 1);
    assert.equal(bridge.getGroupName('g1'), 'Builders');

    shell.emit('buddy-removed', { id: FRIEND });
    assert.equal(bridge.isBuddy(FRIEND), false);
    shell.emit('disconnected', {});
    assert.deepEqual(bus.map(([n]) => n), ['connected', 'chat', 'buddies-updated', 'names-updated', 'group-names', 'buddies-updated']);
    assert.equal(bridge.isAgentOnline('unknown-id', { online: false }), false);
    assert.equal(bridge.isAgentOnline('unknown-id'), true);
  });

  test('a group action that never arrives times out after 15 s; one that arrives answers', async () => {
    const { shell, bridge, clock } = setup([accepted()], { sl_group_join: () => ({ ok: true }), sl_group_leave: () => ({ ok: true }) });
    await bridge.login({ username: 'ada', password: 'pw' });
    let joined = null;
    bridge.joinGroup('G2').then((v) => { joined = plain(v); });
    let left = null;
    bridge.leaveGroup('G3').then((v) => { left = plain(v); });
    await flush();
    shell.emit('group-action', { groupId: 'g3', action: 'leave', success: true });
    await flush();
    assert.deepEqual(left, { groupId: 'g3', action: 'leave', success: true });
    await clock.tick(14999);
    assert.equal(joined, null);
    await clock.tick(1);
    assert.deepEqual(joined, { success: false, timedOut: true });
  });

  test('a person-to-person session routes to the other resident by XOR of the ids', async () => {
    const { shell, bridge, page } = setup([accepted()], { sl_im_send: () => ({ ok: true }) });
    await bridge.login({ username: 'ada', password: 'pw' });
    shell.emit('connected', { agent: { id: AGENT } });
    const utils = page.get('QuorUtils');
    const session = utils.xorSessionId(AGENT, FRIEND);
    assert.equal(plain(bridge.imRoute(session)).toId, FRIEND);
    assert.equal(utils.xorSessionId(AGENT, AGENT), '00000000-0000-0000-0000-000000000000');
    page.get('QuorState').get().imSessions.grp = { id: 'grp', type: 'group' };
    await bridge.sendIm('grp', 'hello');
    assert.deepEqual(shell.named('sl_im_send')[0].args, { toId: '00000000-0000-0000-0000-000000000000', imId: 'grp', dialog: 17, text: 'hello', fromGroup: true });
  });
});

describe('locations', () => {
  test('locations resolve through the region lookup, with defaults', async () => {
    const { bridge } = setup([], { bridge_region_by_name: ({ name }) => (name === 'Ahern' ? { gridX: 997, gridY: 1002 } : null) });
    const cases = [
      ['Ahern/10/20/30', { regionName: 'Ahern', gridX: 997, gridY: 1002, x: 10, y: 20, z: 30 }],
      ['secondlife://Ahern', { regionName: 'Ahern', gridX: 997, gridY: 1002, x: 128, y: 128, z: 25 }],
      [{ regionName: 'Ahern', x: 5 }, { regionName: 'Ahern', gridX: 997, gridY: 1002, x: 5, y: 128, z: 25 }],
      [{ regionName: 'Elsewhere', gridX: 1, gridY: 2 }, { regionName: 'Elsewhere', gridX: 1, gridY: 2, x: 128, y: 128, z: 25 }],
    ];
    for (const [input, want] of cases) assert.deepEqual(plain(await bridge.resolveLocation(input)), want, JSON.stringify(input));
    await rejects(bridge.resolveLocation('   '), /Enter a region name or SLURL/);
    await rejects(bridge.resolveLocation('Nowhere/1/2/3'), /Region not found: Nowhere/);
    await rejects(bridge.teleportTo(''), /No destination/);
  });
});

test('resident and group names are asked for one id as for a list', async () => {
  const { shell, bridge } = setup([], { sl_resolve_group_names: () => ({ ok: true }) });
  bridge.queueNameResolve(FRIEND);
  bridge.queueNameResolve([AGENT, ' ', null]);
  bridge.queueGroupNameResolve(FRIEND);
  bridge.queueGroupNameResolve(['', AGENT]);
  await flush();
  assert.deepEqual(shell.named('sl_resolve_display_names').map((c) => c.args.ids), [[FRIEND], [AGENT]]);
  assert.deepEqual(shell.named('sl_resolve_group_names').map((c) => c.args.ids), [[FRIEND], [AGENT]]);
});
