// The desktop window's voice media backend over a fake shell: it stays unavailable where the
// window's commands are unknown (the browser host), and in the window drives one native peer
// through its commands and hands the "voice-media" events to the engine's callbacks.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import vm from 'node:vm';
import { SRC } from './harness.mjs';

const CODE = readFileSync(path.join(SRC, 'js', 'voice', 'media-shell.js'), 'utf8');

// Loads the module against a shell whose commands `answer(cmd, args)` answers.
async function load(answer) {
  const calls = [];
  const listeners = new Map();
  const registered = [];
  const context = vm.createContext({
    Promise, Error, Map, Array, Object, Number, String, Math,
    QuorBridge: {
      invoke: (cmd, args) => { calls.push([cmd, args]); return Promise.resolve().then(() => answer(cmd, args)); },
      listen: (name, cb) => { listeners.set(name, cb); return Promise.resolve(() => {}); },
    },
    QuorVoiceMedia: { register: (b) => registered.push(b) },
    QuorUtils: { provide() {} },
  });
  vm.runInContext(`${CODE}\nglobalThis.QuorVoiceShellMedia = QuorVoiceShellMedia;`, context);
  const mod = context.QuorVoiceShellMedia;
  await mod.ready;
  const emit = (payload) => listeners.get('corvale-viewer://voice-media')(payload);
  return { mod, calls, registered, emit, listening: () => listeners.has('corvale-viewer://voice-media') };
}

const settle = () => new Promise((r) => setImmediate(r));

test('in the browser host the window commands are unknown and the backend stays unavailable', async () => {
  const { mod, registered, listening } = await load(() => { throw new Error('Unknown command: voice_media_probe'); });
  assert.equal(registered.length, 1);
  assert.equal(registered[0].name, 'shell');
  assert.equal(mod.backend.available(), false);
  assert.equal(mod.backend.canCapture(), false);
  assert.equal(mod.backend.captureProblem(), '', 'no layer of its own, nothing of its own to say');
  assert.equal(listening(), false);
  await assert.rejects(mod.backend.openMicrophone({}), (e) => e.name === 'NotFoundError' && e.message === 'No microphone found.');
});

test('in the window a peer offers, opens its channel, passes messages and closes', async () => {
  const { mod, calls, emit } = await load((cmd) => {
    if (cmd === 'voice_media_probe') return { available: true, canCapture: false, microphone: 'No microphone found.' };
    if (cmd === 'voice_media_open') return { peer: 7 };
    if (cmd === 'voice_media_offer') return { sdp: 'v=0\r\na=candidate:1 1 UDP 1 127.0.0.1 5000 typ host\r\n' };
    return null;
  });
  const b = mod.backend;
  assert.equal(b.available(), true);
  assert.equal(b.canCapture(), false);
  assert.equal(b.captureProblem(), 'No microphone found.');
  await assert.rejects(b.openMicrophone({}), (e) => e.name === 'NotFoundError' && e.message === 'No microphone found.');

  const peer = b.createPeer({ iceServers: ['stun:stun1.example:3478'] });
  const seen = { candidates: [], states: [], opened: 0, messages: [] };
  peer.oncandidate = (c) => seen.candidates.push(c);
  peer.onstate = (s) => seen.states.push(s);
  const ch = peer.createChannel('SLData');
  ch.onopen = () => { seen.opened += 1; };
  ch.onmessage = (t) => seen.messages.push(t);
  await peer.setAudio(null);
  const sdp = await peer.createOffer();
  assert.match(sdp, /127\.0\.0\.1/);
  assert.equal(peer.localSdp(), sdp);
  assert.equal(await peer.waitForGathering(3000), 'complete');
  assert.deepEqual(seen.candidates, [null]);  // every candidate is in the offer
  await peer.setAnswer('v=0\r\n');
  assert.throws(() => ch.send('{"j":{}}'));  // not open yet

  emit({ peer: 7, kind: 'state', state: 'connected' });
  emit({ peer: 7, kind: 'open' });
  emit({ peer: 8, kind: 'message', text: 'another peer' });
  emit({ peer: 7, kind: 'message', text: '{"a":{"V":"1"}}' });
  emit({ peer: 7, kind: 'message', text: 42 });
  assert.deepEqual(seen.states, ['connected']);
  assert.equal(seen.opened, 1);
  assert.equal(ch.readyState, 'open');
  assert.deepEqual(seen.messages, ['{"a":{"V":"1"}}']);
  ch.send('{"j":{"p":true}}');
  peer.setVolume(1.7);
  await settle();
  peer.close();
  emit({ peer: 7, kind: 'message', text: 'after close' });
  await settle();
  assert.deepEqual(seen.messages, ['{"a":{"V":"1"}}']);
  assert.equal(ch.readyState, 'closed');

  assert.deepEqual(calls.map(([cmd, args]) => [cmd, JSON.parse(JSON.stringify(args))]), [
    ['voice_media_probe', {}],
    ['voice_media_open', { iceServers: ['stun:stun1.example:3478'] }],
    ['voice_media_audio', { peer: 7, muted: true, gain: 1 }],
    ['voice_media_offer', { peer: 7, gatherMs: 3000 }],
    ['voice_media_answer', { peer: 7, sdp: 'v=0\r\n' }],
    ['voice_media_send', { peer: 7, text: '{"j":{"p":true}}' }],
    ['voice_media_audio', { peer: 7, volume: 1 }],
    ['voice_media_close', { peer: 7 }],
  ]);
});

test('in the window the microphone and the speakers are chosen by the listed ids; a gone one falls back', async () => {
  const inputs = [{ deviceId: 'alsa_input.usb-headset', label: 'USB Headset', isDefault: false }, { deviceId: 'alsa_input.pci', label: 'Built-in', isDefault: true }];
  const outputs = [{ deviceId: 'alsa_output.usb-headset', label: 'USB Headset' }, { deviceId: 'alsa_output.pci', label: 'Built-in' }];
  const { mod, calls } = await load((cmd, args) => {
    if (cmd === 'voice_media_probe') return { available: true, canCapture: true, microphone: '' };
    if (cmd === 'voice_media_devices') return { inputs, outputs };
    if (cmd === 'voice_media_open') return { peer: 3 };
    // The window falls back to its default output for a device it does not list.
    if (cmd === 'voice_media_audio' && 'output' in args) return { output: outputs.some((d) => d.deviceId === args.output) ? args.output : 'alsa_output.pci' };
    return {};
  });
  const b = mod.backend;
  assert.deepEqual(JSON.parse(JSON.stringify(await b.listDevices('audiooutput'))), outputs.map(({ deviceId, label }) => ({ deviceId, label })));
  await assert.rejects(b.openMicrophone({ deviceId: 'alsa_input.unplugged', gain: 1 }), (e) => e.name === 'NotFoundError');
  const peer = b.createPeer({});
  const mic = await b.openMicrophone({ deviceId: 'alsa_input.usb-headset', gain: 0.5 });
  await peer.setAudio(mic);
  mic.setEnabled(false);
  await peer.setOutputDevice('alsa_output.usb-headset');
  await assert.rejects(peer.setOutputDevice('alsa_output.unplugged'), /gone/);
  await peer.setOutputDevice('');
  mic.close();
  const defaultMic = await b.openMicrophone({ deviceId: '', gain: 1 });
  await peer.setAudio(defaultMic);
  await settle();
  const audio = calls.filter(([cmd]) => cmd === 'voice_media_audio').map(([, args]) => JSON.parse(JSON.stringify(args)));
  assert.deepEqual(audio, [
    { peer: 3, muted: false, gain: 0.5, input: 'alsa_input.usb-headset' },
    { peer: 3, muted: true, gain: 0.5, input: 'alsa_input.usb-headset' },
    { peer: 3, output: 'alsa_output.usb-headset' },
    { peer: 3, output: 'alsa_output.unplugged' },
    { peer: 3, output: '' },
    { peer: 3, muted: true, gain: 0.5, input: 'alsa_input.usb-headset' },
    { peer: 3, muted: false, gain: 1, input: '' },
  ]);
});
