import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeShell, plain } from './session-harness.mjs';

const ME = 'aaaaaaaa-0000-4000-8000-000000000001';
const PEER = 'bbbbbbbb-0000-4000-8000-000000000002';
const OTHER = 'CCCCCCCC-0000-4000-8000-000000000003';
const SESSION = 'dddddddd-0000-4000-8000-000000000004';

// A media backend that does what the tests say, on the page's virtual clock.
class FakeChannel {
  constructor(label) {
    this.label = label;
    this.readyState = 'connecting';
    this.sent = [];
    this.onopen = null;
    this.onmessage = null;
  }

  send(t) {
    if (this.readyState !== 'open') throw new Error('not open');
    this.sent.push(JSON.parse(t));
  }

  close() { this.readyState = 'closed'; }

  open() {
    this.readyState = 'open';
    if (this.onopen) this.onopen();
  }

  deliver(obj) { if (this.onmessage) this.onmessage(typeof obj === 'string' ? obj : JSON.stringify(obj)); }
}

class FakeBackend {
  constructor(win) {
    this.win = win;
    this.name = 'fake';
    this.on = true;
    this.capture = true;
    this.gathering = 'complete';
    this.peers = [];
    this.micCalls = [];
    this.mics = [];
    this.micFailures = {}; // device id -> error name
    this.devices = null;
  }

  available() { return this.on; }

  canCapture() { return this.capture; }

  createPeer(opts) {
    const backend = this;
    const peer = {
      opts: plain(opts.iceServers), channels: [], audio: [], closed: false, volume: null, sink: null, answer: null,
      oncandidate: null, onstate: null, ontrack: null, onchannel: null,
      get dc() { return this.channels[0]; },
      createChannel(label) { const ch = new FakeChannel(label); this.channels.push(ch); return ch; },
      setAudio(mic) { this.audio.push(mic); return Promise.resolve(); },
      createOffer() { return Promise.resolve('v=0 offer'); },
      waitForGathering(ms) {
        if (backend.gathering === 'complete') return Promise.resolve('complete');
        return new Promise((r) => backend.win.setTimeout(() => r('gathering'), ms));
      },
      localSdp() { return 'v=0 local offer'; },
      setAnswer(sdp) { this.answer = sdp; return Promise.resolve(); },
      play() { return Promise.resolve(); },
      setVolume(v) { this.volume = v; },
      setOutputDevice(id) { this.sink = id; return Promise.resolve(); },
      stats() { return Promise.resolve({ micLevel: 0.01234, out: { packets: 10, bytes: 800, codec: { mimeType: 'audio/opus', clockRate: 48000, channels: 2, sdpFmtpLine: 'useinbandfec=1' } } }); },
      close() { this.closed = true; },
    };
    this.peers.push(peer);
    return peer;
  }

  openMicrophone(opts) {
    this.micCalls.push(plain(opts));
    const fail = this.micFailures[opts.deviceId];
    if (fail) {
      const err = new Error(`${fail} happened`);
      err.name = fail;
      return Promise.reject(err);
    }
    const mic = { enabled: true, gain: opts.gain, closed: false, setEnabled(on) { this.enabled = on; }, setGain(g) { this.gain = g; }, close() { this.closed = true; } };
    this.mics.push(mic);
    return Promise.resolve(mic);
  }

  listDevices() { return this.devices ? Promise.resolve(this.devices) : Promise.reject(new Error('no enumeration')); }
}

const ok = (extra = {}) => ({ ok: true, ...extra });

function setup({ handlers = {}, gathering = 'complete', stored = null, login = true } = {}) {
  const logs = [];
  let provisions = 0;
  const shell = makeShell({
    sl_voice_stun: () => ok({ servers: ['stun:127.0.0.1:3478'] }),
    sl_voice_provision: (a) => {
      provisions += 1;
      return ok({ viewerSession: `${a.neighbour ? 'nb' : 'vs'}-session-${provisions}-0123456789`, sdp: 'v=0 answer', parcelLocalId: null });
    },
    sl_voice_ice: () => ok(),
    sl_voice_logout: () => ok(),
    sl_voice_position: () => ok({ position: [640.5, 832, 23], rotation: [0, 0, 0.5, 0.87] }),
    sl_voice_neighbours: () => ok({ neighbours: [] }),
    sl_voice_call_request: () => ok({ channelUri: 'sip:conf-1@127.0.0.1', credentials: 'secret-1' }),
    sl_voice_call_p2p: () => ok(),
    sl_voice_call_provision: () => ok({ viewerSession: 'call-session-0123456789', sdp: 'v=0 call answer' }),
    ...handlers,
  });
  const page = makePage({
    scripts: ['frame/utils', 'frame/state', 'frame/settings', 'bridge/transport', 'bridge/bridge', 'frame/context-menu', 'voice/media', 'voice/voice'],
    shell,
    before: (w) => { w.QuorDiag = { log: (_src, m) => logs.push(m) }; },
  });
  const w = page.window;
  const backend = new FakeBackend(w);
  backend.gathering = gathering;
  const get = page.get;
  if (stored) get('QuorUtils').storageSet('corvale-voice-peers', stored);
  get('QuorVoiceMedia').use(backend);
  get('QuorContextMenu').init();
  const events = [];
  for (const name of ['voice-state', 'voice-participants', 'voice-call']) get('QuorTransport').on(name, (p) => events.push({ name, ...plain(p) }));
  const voice = get('QuorVoice');
  voice.init();
  const S = get('QuorState');
  if (login) S.patch({ connected: true, agent: { id: ME }, region: { gridX: 1000, gridY: 1000 }, position: { x: 128, y: 128, z: 25 } });
  const $ = (id) => page.document.getElementById(id);
  // Every toast shown, in order (they leave the page after a few seconds).
  const shown = [];
  const utils = get('QuorUtils');
  const showToast = utils.showToast;
  utils.showToast = (message, kind, ms) => { shown.push(String(message)); showToast(message, kind, ms); };
  const toasts = () => shown.slice();
  const bus = (name, payload) => get('QuorTransport').emit(name, payload);
  const states = () => events.filter((e) => e.name === 'voice-state').map((e) => e.state);
  const menu = () => Array.from(get('QuorContextMenu').buildEntries($('btn-voice')), (e) => (e.disabled ? `(${e.label})` : e.label));
  return { page, w, shell, backend, voice, S, $, logs, toasts, bus, events, states, menu, clock: page.clock, get };
}

// Logs in, lets the nearby connection come up and opens its data channel.
async function nearbyOn(opts) {
  const t = setup(opts);
  await t.clock.tick(0);
  t.backend.peers[0].dc.open();
  await t.clock.tick(0);
  return t;
}

describe('nearby voice', () => {
  test('login connects silently; the join, position and button follow the state', async () => {
    const t = setup();
    await t.clock.tick(0);
    assert.deepEqual(t.shell.named('sl_voice_provision').map((c) => c.args), [{ offer: 'v=0 local offer' }]);
    const peer = t.backend.peers[0];
    assert.deepEqual(peer.opts, ['stun:127.0.0.1:3478']);
    assert.equal(peer.answer, 'v=0 answer');
    assert.equal(peer.dc.label, 'SLData');
    assert.equal(t.$('btn-voice').title, 'Voice connecting...');
    assert.ok(t.$('btn-voice').classList.contains('top-bar__voice--connecting'));
    assert.deepEqual(t.menu(), ['Voice settings']);
    peer.dc.open();
    await t.clock.tick(0);
    assert.deepEqual(t.states(), ['connecting', 'on']);
    assert.deepEqual(peer.dc.sent.slice(0, 3), [
      { j: {} }, { j: { p: true } },
      { sp: { x: 64050, y: 83200, z: 2300 }, sh: { x: 0, y: 0, z: 50, w: 87 }, lp: { x: 64050, y: 83200, z: 2300 }, lh: { x: 0, y: 0, z: 50, w: 87 } },
    ]);
    await t.clock.tick(8000);
    assert.equal(peer.dc.sent.filter((m) => m.sp).length, 5);
    assert.equal(t.$('voice-bar').hidden, false);
    assert.equal(t.$('voice-volume').hidden, false);
    assert.equal(t.$('btn-voice').getAttribute('aria-label'), 'Voice on, listening - tap to unmute the microphone (right-click to leave)');
    assert.ok(t.$('btn-voice').classList.contains('top-bar__voice--on'));
    assert.deepEqual(t.menu(), ['Unmute microphone', 'Leave voice', 'Voice settings']);
    assert.equal(t.shell.named('sl_voice_ice').length, 0, 'gathering complete in time: every candidate rode in the offer');
    assert.deepEqual(t.toasts(), []);
    assert.ok(t.logs.includes('stats: audio out 10 packets, 800 bytes, codec audio/opus/48000 ch2 [useinbandfec=1]'));

    t.$('btn-voice').click();
    await t.clock.tick(0);
    assert.equal(t.$('btn-voice').title, 'Microphone live - tap to mute (right-click to leave)');
    assert.equal(t.$('voice-icon-on').hidden, false);
    assert.equal(t.$('voice-icon-off').hidden, true);
    assert.equal(peer.audio.at(-1), t.backend.mics[0]);
    assert.deepEqual(t.toasts(), ['Microphone live.']);

    t.get('QuorContextMenu').buildEntries(t.$('btn-voice')).find((e) => e.label === 'Leave voice').action();
    await t.clock.tick(0);
    assert.ok(peer.closed && t.backend.mics[0].closed);
    assert.deepEqual(t.shell.named('sl_voice_logout').map((c) => c.args), [{ viewerSession: 'vs-session-1-0123456789' }]);
    assert.equal(t.$('btn-voice').title, 'Join voice (nearby chat)');
    assert.deepEqual(t.events.filter((e) => e.name === 'voice-state').at(-1), { name: 'voice-state', state: 'off', muted: true, desired: false });
  });

  test('failures: an automatic one is silent, a manual one toasts and stops wanting voice', async () => {
    const t = setup({ handlers: { sl_voice_provision: () => Promise.reject('This region has no voice') } });
    await t.clock.tick(0);
    assert.deepEqual(t.states(), ['connecting', 'off']);
    assert.deepEqual(t.toasts(), []);
    await t.clock.tick(30000);
    assert.equal(t.shell.named('sl_voice_provision').length, 1, 'no retry loop');
    t.$('btn-voice').click();
    await t.clock.tick(0);
    assert.deepEqual(t.toasts(), ['This region has no voice']);
    assert.equal(t.events.filter((e) => e.name === 'voice-state').at(-1).desired, false);
    assert.equal(t.$('btn-voice').title, 'Join voice (nearby chat)');
  });

  test('a channel that never opens times out and reconnects; a dropped connection reconnects too', async () => {
    const t = setup();
    t.voice.leave();
    t.$('btn-voice').click();
    await t.clock.tick(19999);
    assert.deepEqual(t.toasts(), []);
    await t.clock.tick(1);
    assert.deepEqual(t.toasts(), ['Voice took too long to connect. Reconnecting voice...']);
    assert.equal(t.shell.named('sl_voice_logout').length, 1);
    assert.equal(t.backend.peers.length, 1);
    await t.clock.tick(2500);
    assert.equal(t.backend.peers.length, 2);
    t.backend.peers[1].dc.open();
    await t.clock.tick(0);
    t.backend.peers[1].onstate('failed');
    await t.clock.tick(0);
    assert.deepEqual(t.toasts().at(-1), 'The voice connection dropped. Reconnecting voice...');
    // The old connection's late events are dropped.
    t.backend.peers[0].dc.open();
    t.backend.peers[1].onstate('closed');
    await t.clock.tick(2500);
    assert.equal(t.backend.peers.length, 3);
    assert.deepEqual(t.states().slice(-4), ['connecting', 'on', 'off', 'connecting']);
  });

  test('three failed connections in a row: voice is off and says why; one that comes up resets the count', async () => {
    const t = setup();
    t.voice.leave();
    t.$('btn-voice').click();
    await t.clock.tick(0);
    // Up once, then two failures: still retrying.
    t.backend.peers[0].dc.open();
    await t.clock.tick(0);
    for (let i = 0; i < 2; i += 1) {
      t.backend.peers.at(-1).onstate('failed');
      await t.clock.tick(2500);
    }
    t.backend.peers.at(-1).dc.open();
    await t.clock.tick(0);
    for (let i = 0; i < 3; i += 1) {
      t.backend.peers.at(-1).onstate('failed');
      await t.clock.tick(2500);
    }
    assert.equal(t.backend.peers.length, 5, 'no try after the third failure in a row');
    assert.deepEqual(t.toasts().at(-1), 'Voice is off: it could not connect to the voice server after 3 tries (no network path to the voice server was found). Turn voice on to try again.');
    assert.equal(t.events.filter((e) => e.name === 'voice-state').at(-1).desired, false);
    assert.equal(t.$('btn-voice').title, 'Join voice (nearby chat)');
  });

  test('candidates trickle in batches of at most 64 after provisioning; mDNS ones never go', async () => {
    const t = setup({ gathering: 'gathering' });
    await t.clock.tick(0);
    const peer = t.backend.peers[0];
    peer.oncandidate({ candidate: 'candidate:1 1 udp 1 abc.local 5000 typ host', sdpMid: '0', sdpMLineIndex: 0 });
    for (let i = 0; i < 150; i += 1) peer.oncandidate({ candidate: `candidate:${i} 1 udp 1 127.0.0.1 ${5000 + i} typ host`, sdpMid: '0', sdpMLineIndex: 0 });
    await t.clock.tick(1000);
    assert.equal(t.shell.named('sl_voice_ice').length, 0, 'no viewer session yet');
    await t.clock.tick(2000);
    assert.ok(t.logs.includes('offer ready (15 bytes, gathering gathering); provisioning'));
    await t.clock.tick(1000);
    peer.oncandidate(null);
    await t.clock.tick(1000);
    const ice = t.shell.named('sl_voice_ice').map((c) => c.args);
    assert.deepEqual(ice.map((a) => [a.candidates.length, a.completed]), [[64, false], [64, false], [22, false], [0, true]]);
    assert.ok(ice.every((a) => a.viewerSession === 'vs-session-1-0123456789'));
    assert.ok(!ice.some((a) => a.candidates.some((c) => c.candidate.includes('.local'))));
    assert.deepEqual(ice[0].candidates[0], { sdpMid: '0', sdpMLineIndex: 0, candidate: 'candidate:0 1 udp 1 127.0.0.1 5000 typ host' });
    assert.ok(t.logs.includes('ice: skipping mDNS candidate'));
  });

  test('parcel rules: no voice disconnects and keeps the wish; a new channel reconnects', async () => {
    const t = await nearbyOn();
    const VOICE = 1 << 29;
    const ESTATE = 1 << 30;
    t.bus('parcel', { parcelFlags: VOICE | ESTATE, localId: 5 });
    await t.clock.tick(3000);
    assert.equal(t.backend.peers.length, 1, 'same estate channel: nothing happens');
    t.bus('parcel', { parcelFlags: 0, localId: 5 });
    await t.clock.tick(3000);
    assert.equal(t.backend.peers[0].closed, true);
    assert.equal(t.events.filter((e) => e.name === 'voice-state').at(-1).desired, true);
    assert.ok(t.logs.includes('parcel forbids voice; disconnecting'));
    t.bus('parcel', { parcelFlags: VOICE, localId: 17 });
    await t.clock.tick(0);
    assert.equal(t.backend.peers.length, 2);
    t.backend.peers[1].dc.open();
    await t.clock.tick(0);
    t.bus('parcel', { parcelFlags: VOICE, localId: 18 });
    assert.ok(t.logs.includes('parcel voice channel changed (estate -> 18); reconnecting'));
    await t.clock.tick(2499);
    assert.equal(t.backend.peers.length, 2);
    await t.clock.tick(1);
    assert.equal(t.backend.peers.length, 3);
    assert.deepEqual(t.toasts(), []);
  });

  test('teleport and region changes reconnect; session loss and disabling voice leave', async () => {
    const t = await nearbyOn();
    t.bus('teleport-finish', {});
    await t.clock.tick(2500);
    assert.equal(t.backend.peers.length, 2);
    t.bus('region', { name: 'Elsewhere' });
    await t.clock.tick(2500);
    assert.equal(t.backend.peers.length, 3);
    t.bus('session-lost', {});
    await t.clock.tick(5000);
    assert.equal(t.backend.peers.length, 3);
    assert.equal(t.backend.peers[2].closed, true);
    const again = await nearbyOn();
    again.get('QuorSettings').set('voiceEnabled', false);
    assert.equal(again.$('voice-bar').hidden, true);
    assert.equal(again.backend.peers[0].closed, true);
    again.get('QuorSettings').set('voiceEnabled', true);
    await again.clock.tick(0);
    assert.equal(again.backend.peers.length, 2);
  });
});

describe('neighbour regions', () => {
  const WEST = { key: 'west', gridX: 999, gridY: 1000 };
  const NORTH_WEST = { key: 'nw', gridX: 999, gridY: 1001 };
  const FAR = { key: 'far', gridX: 1002, gridY: 1000 };

  async function walk(t, x, y) {
    t.S.patch({ position: { x, y, z: 25 } });
    await t.clock.tick(2000);
  }
  const neighbourProvisions = (t) => t.shell.named('sl_voice_provision').filter((c) => c.args.neighbour).map((c) => c.args.neighbour);

  test('joins within 50 m of a shared border, keeps the link to 60 m, corners need both borders', async () => {
    const t = await nearbyOn();
    t.bus('voice-neighbours', { neighbours: [WEST, NORTH_WEST, FAR] });
    await walk(t, 20, 128);
    assert.deepEqual(neighbourProvisions(t), ['west']);
    const link = t.backend.peers[1];
    link.dc.open();
    await t.clock.tick(0);
    assert.deepEqual(link.dc.sent[0], { j: {} });
    await walk(t, 55, 128);
    assert.equal(link.closed, false);
    await walk(t, 61, 128);
    assert.equal(link.closed, true);
    assert.deepEqual(t.shell.named('sl_voice_logout').at(-1).args, { viewerSession: 'nb-session-2-0123456789', neighbour: 'west' });
    await walk(t, 40, 200);
    assert.deepEqual(neighbourProvisions(t), ['west', 'west'], 'y 200 is 56 m from the northern border');
    await walk(t, 40, 210);
    assert.deepEqual(neighbourProvisions(t), ['west', 'west', 'nw']);
    t.bus('voice-neighbours', { neighbours: [WEST] });
    assert.equal(t.backend.peers.at(-1).closed, true, 'a neighbour gone from the list is left');
  });

  test('a failed join waits 30 s, a dropped link 15 s, and leaving voice clears the waits', async () => {
    let fail = true;
    const t = await nearbyOn({
      handlers: {
        sl_voice_provision: (a) => (a.neighbour && fail ? Promise.reject('Unknown voice neighbour') : ok({ viewerSession: 'vs-1234567890123', sdp: 'v=0' })),
      },
    });
    t.bus('voice-neighbours', { neighbours: [WEST] });
    await walk(t, 10, 128);
    assert.equal(neighbourProvisions(t).length, 1);
    fail = false;
    await t.clock.tick(26000);
    assert.equal(neighbourProvisions(t).length, 1);
    await t.clock.tick(4000);
    assert.equal(neighbourProvisions(t).length, 2);
    t.backend.peers.at(-1).onstate('failed');
    await t.clock.tick(12000);
    assert.equal(neighbourProvisions(t).length, 2);
    await t.clock.tick(4000);
    assert.equal(neighbourProvisions(t).length, 3);
    assert.ok(t.logs.includes('neighbour west: failed: Unknown voice neighbour'));
    assert.ok(t.logs.includes('neighbour west: connection failed'));
  });
});

describe('the data channel', () => {
  test('joins, power, speaking and leaves make the participant list; stored settings are sent again', async () => {
    const t = await nearbyOn({ stored: { [OTHER.toLowerCase()]: { volume: 50, muted: true } } });
    const dc = t.backend.peers[0].dc;
    const lists = () => t.events.filter((e) => e.name === 'voice-participants').map((e) => e.participants);
    dc.deliver({ [PEER]: { j: {} } });
    dc.deliver('not json');
    dc.deliver({ 'not-an-id': { j: { p: true } }, [ME]: 'x' });
    assert.equal(lists().length, 0, 'a join without p on the nearby channel adds no one');
    dc.deliver({ [PEER]: { j: { p: true }, V: '1.2' }, [OTHER]: { j: { p: true } } });
    assert.deepEqual(lists().at(-1), [
      { id: PEER, speaking: false, level: 0, muted: false, volume: 100 },
      { id: OTHER.toLowerCase(), speaking: false, level: 0, muted: true, volume: 50 },
    ]);
    assert.deepEqual(dc.sent.at(-1), { m: { [OTHER.toLowerCase()]: true }, ug: { [OTHER.toLowerCase()]: 100 } });
    dc.deliver({ [PEER]: { p: 64 } });
    assert.equal(lists().length, 1, 'power alone is no change');
    assert.equal(t.voice.participantInfo(PEER.toUpperCase()).level, 0.5);
    dc.deliver({ [PEER]: { v: true } });
    assert.equal(lists().at(-1)[0].speaking, true);
    dc.deliver({ [OTHER]: { l: true } });
    assert.deepEqual(lists().at(-1).map((p) => p.id), [PEER]);
    assert.equal(t.voice.participantInfo(OTHER), null);
    assert.ok(t.logs.includes('join acknowledged; server version 1.2'));
  });

  test('per-resident volume and mute are clamped, stored, sent and cleared at the defaults', async () => {
    const t = await nearbyOn();
    const dc = t.backend.peers[0].dc;
    const stored = () => plain(t.get('QuorUtils').storageGet('corvale-voice-peers', null));
    t.voice.setUserVolume(PEER.toUpperCase(), 250);
    assert.deepEqual(stored(), { [PEER]: { volume: 200, muted: false } });
    assert.deepEqual(dc.sent.at(-1), { ug: { [PEER]: 400 } });
    t.voice.setUserVolume(PEER, 'loud');
    assert.deepEqual(dc.sent.at(-1), { ug: { [PEER]: 0 } });
    t.voice.setUserMute(PEER, true);
    assert.deepEqual(dc.sent.at(-1), { m: { [PEER]: true } });
    t.voice.setUserVolume(PEER, 99.6);
    t.voice.setUserMute(PEER, false);
    assert.deepEqual(stored(), {});
  });
});

describe('calls', () => {
  const dcOf = (t) => t.backend.peers.at(-1).dc;

  test('a group call retries its request once, replaces nearby voice and resumes it after', async () => {
    let failures = 1;
    const t = await nearbyOn({ handlers: { sl_voice_call_request: () => (failures-- > 0 ? Promise.reject('busy') : ok({ channelUri: 'sip:conf@127.0.0.1', credentials: 'pw' })) } });
    const call = t.voice.startCall(SESSION, 'Builders', 'group');
    await t.clock.tick(1499);
    assert.equal(t.shell.named('sl_voice_call_request').length, 1);
    await t.clock.tick(1);
    await call;
    assert.deepEqual(t.shell.named('sl_voice_logout').map((c) => c.args), [{ viewerSession: 'vs-session-1-0123456789' }]);
    assert.equal(t.backend.peers[0].closed, true);
    assert.deepEqual(t.shell.named('sl_voice_call_provision').map((c) => c.args), [{ offer: 'v=0 local offer', channel: 'sip:conf@127.0.0.1', credentials: 'pw' }]);
    assert.equal(t.$('btn-voice').title, 'In a call: Builders - tap to unmute (right-click to hang up)');
    dcOf(t).open();
    await t.clock.tick(0);
    assert.deepEqual(dcOf(t).sent[0], { j: { p: true } });
    assert.deepEqual(plain(t.voice.callInfo()), { sessionId: SESSION, title: 'Builders', origin: 'group', connected: true });
    assert.deepEqual(t.menu(), ['Unmute microphone', 'Hang up', 'Voice settings']);
    dcOf(t).deliver({ [PEER]: { j: {} } });
    assert.ok(t.voice.participantInfo(PEER), 'any join on a call channel counts');
    t.get('QuorContextMenu').buildEntries(t.$('btn-voice')).find((e) => e.label === 'Hang up').action();
    await t.clock.tick(0);
    assert.equal(t.voice.inCall(), false);
    assert.deepEqual(t.shell.named('sl_voice_logout').at(-1).args, { viewerSession: 'call-session-0123456789', neighbour: null });
    assert.equal(t.backend.peers.length, 3, 'nearby voice resumes');
    assert.deepEqual(t.toasts(), ['Voice call connected.']);
    assert.deepEqual(t.events.filter((e) => e.name === 'voice-call').map((e) => e.active), [true, true, false]);
  });

  test('a call request failing twice says why', async () => {
    for (const [reason, shown] of [['Voice calls are unavailable in this region', 'Voice calls are unavailable in this region'], ['', 'The call could not be started.']]) {
      const t = await nearbyOn({ handlers: { sl_voice_call_request: () => Promise.reject(reason) } });
      const call = t.voice.startCall(SESSION, 'Builders');
      await t.clock.tick(1500);
      await call;
      assert.deepEqual(t.toasts(), [shown]);
      assert.equal(t.voice.inCall(), false);
      assert.equal(t.backend.peers[0].closed, false, 'nearby voice stays');
    }
  });

  test('a person-to-person start waits for its session: refused, timed out or started', async () => {
    const cases = [
      { reply: { sessionId: SESSION, success: false }, provisions: 0, toast: 'The call could not be started.' },
      { reply: null, provisions: 1, log: 'call: no start reply for the p2p session; calling anyway' },
      { reply: { success: true, tempId: SESSION.toUpperCase() }, provisions: 1 },
    ];
    for (const c of cases) {
      const t = await nearbyOn();
      const start = t.voice.startP2PCall(SESSION, PEER, 'Bea');
      await t.clock.tick(0);
      assert.deepEqual(t.shell.named('sl_voice_call_p2p').map((x) => x.args), [{ sessionId: SESSION, peerId: PEER }]);
      t.voice.startP2PCall(SESSION, PEER, 'Bea');
      if (c.reply) t.bus('im-session-started', { sessionId: 'other', ...c.reply });
      await t.clock.tick(5000);
      await start;
      assert.equal(t.shell.named('sl_voice_call_provision').length, c.provisions);
      assert.deepEqual(t.toasts().slice(0, 2), ['Calling Bea...', 'A call is already being set up.']);
      if (c.toast) assert.equal(t.toasts().at(-1), c.toast);
      if (c.log) assert.ok(t.logs.includes(c.log));
    }
  });

  test('a person-to-person call rings, connects on the peer, ends when they leave, or gives up after 45 s', async () => {
    const t = await nearbyOn();
    t.S.patch({ imSessions: { [SESSION]: { type: 'conference', messages: [] } } });
    const start = t.voice.startP2PCall(SESSION, PEER, 'Bea');
    await t.clock.tick(0);
    t.bus('im-session-started', { sessionId: SESSION, success: true });
    await start;
    await t.clock.tick(0);
    dcOf(t).open();
    await t.clock.tick(0);
    dcOf(t).deliver({ [ME]: { j: {} } });
    await t.clock.tick(44999);
    assert.equal(t.voice.inCall(), true);
    dcOf(t).deliver({ [PEER]: { j: {} } });
    await t.clock.tick(10000);
    assert.deepEqual(t.toasts().filter((x) => x !== 'Calling Bea...'), ['Ringing...', 'Call connected.']);
    dcOf(t).deliver({ [PEER]: { l: true } });
    assert.equal(t.voice.inCall(), false);
    assert.equal(t.toasts().at(-1), 'The call ended.');
    assert.equal(t.S.get().imSessions[SESSION], undefined, 'the empty conference closes');

    const quiet = await nearbyOn();
    quiet.voice.answerCall({ sessionId: SESSION, fromName: 'Bea', channelUri: 'sip:p2p@127.0.0.1', credentials: 'c', invitationType: '2' });
    await quiet.clock.tick(0);
    assert.equal(quiet.voice.callInfo().title, 'Bea');
    dcOf(quiet).open();
    await quiet.clock.tick(45000);
    assert.equal(quiet.voice.inCall(), false);
    assert.equal(quiet.toasts().at(-1), 'No answer.');
    quiet.voice.answerCall({ sessionId: SESSION, channelUri: '' });
    assert.equal(quiet.toasts().at(-1), 'The call carried no voice channel.');
  });

  test('nearby voice resumes muted after a live call and unmutes without a second capture', async () => {
    const t = await nearbyOn();
    await t.voice.startCall(SESSION, 'Builders');
    await t.clock.tick(0);
    dcOf(t).open();
    await t.clock.tick(0);
    await t.voice.toggleMute();
    const mic = t.backend.mics[0];
    assert.equal(t.backend.peers.at(-1).audio.at(-1), mic);
    t.voice.endCall();
    await t.clock.tick(0);
    const nearby = t.backend.peers.at(-1);
    assert.equal(nearby.audio[0], mic, 'the open microphone rides on the new nearby connection');
    assert.equal(mic.enabled, false);
    nearby.dc.open();
    await t.clock.tick(0);
    await t.voice.toggleMute();
    assert.equal(mic.enabled, true);
    assert.equal(t.backend.micCalls.length, 1);
    assert.equal(t.toasts().at(-1), 'Microphone live.');
  });
});

describe('the microphone and devices', () => {
  test('mute does nothing while voice is off; capture failures say why; a missing device falls back', async () => {
    const off = setup({ login: false });
    await off.voice.toggleMute();
    assert.equal(off.backend.micCalls.length, 0);
    assert.deepEqual(off.toasts(), []);

    const cases = [
      { device: '', failures: { '': 'NotAllowedError' }, toast: 'Microphone access was denied.', calls: 1 },
      { device: '', failures: { '': 'NotFoundError' }, toast: 'No microphone found.', calls: 1 },
      { device: '', failures: { '': 'AbortError' }, toast: 'AbortError happened', calls: 1 },
      { device: 'usb-1', failures: { 'usb-1': 'OverconstrainedError' }, toast: 'Microphone live.', calls: 2 },
    ];
    for (const c of cases) {
      const t = await nearbyOn();
      t.get('QuorSettings').set('voiceMicDevice', c.device);
      t.backend.micFailures = c.failures;
      await t.voice.toggleMute();
      assert.equal(t.toasts().at(-1), c.toast, c.toast);
      assert.equal(t.backend.micCalls.length, c.calls);
      if (c.calls === 2) {
        assert.deepEqual(t.backend.micCalls.map((m) => m.deviceId), ['usb-1', '']);
        assert.ok(t.logs.includes('chosen microphone unavailable, falling back to default'));
        await t.voice.toggleMute();
        assert.equal(t.backend.mics[0].enabled, false);
        assert.equal(t.toasts().at(-1), 'Microphone muted.');
        t.get('QuorSettings').set('voiceMicVolume', 150);
        assert.equal(t.backend.mics[0].gain, 1.5);
      } else {
        assert.equal(t.$('btn-voice').title, 'Voice on, listening - tap to unmute the microphone (right-click to leave)');
      }
    }
    const none = await nearbyOn();
    none.backend.capture = false;
    await none.voice.toggleMute();
    assert.equal(none.toasts().at(-1), 'This platform offers no microphone access.');
    // A backend that knows why it cannot capture (the window's own voice layer) says so.
    none.backend.captureProblem = () => 'No microphone found.';
    await none.voice.toggleMute();
    assert.equal(none.toasts().at(-1), 'No microphone found.');
  });

  test('device lists keep real devices, number unlabelled ones and fall back to the default alone', async () => {
    const t = setup({ login: false });
    assert.deepEqual(plain(await t.voice.listDevices('audioinput')), [['', 'System default']]);
    t.backend.devices = [{ deviceId: 'default', label: 'Default' }, { deviceId: 'communications', label: 'Comms' }, { deviceId: 'a1', label: '' }, { deviceId: 'a2', label: 'Headset' }, { deviceId: '', label: 'hidden' }];
    const list = await t.voice.listDevices('audioinput');
    assert.deepEqual(plain(list), [['', 'System default'], ['a1', 'Microphone 1'], ['a2', 'Headset']]);
    assert.equal(list[2].value, 'a2');
    assert.deepEqual(plain(await t.voice.listDevices('audiooutput'))[1], ['a1', 'Output 1']);
  });

  test('volume and output device reach every connection; the slider writes the setting', async () => {
    const t = await nearbyOn();
    const peer = t.backend.peers[0];
    peer.ontrack();
    await t.clock.tick(0);
    assert.equal(peer.volume, 0.8);
    const slider = t.$('voice-volume');
    slider.value = '40';
    slider.dispatchEvent(new t.w.Event('input'));
    assert.equal(t.get('QuorSettings').get('voiceVolume'), 40);
    assert.equal(peer.volume, 0.4);
    t.get('QuorSettings').set('voiceOutputDevice', 'out-2');
    await t.clock.tick(0);
    assert.equal(peer.sink, 'out-2');
  });
});
