// The visible shell's nearby-voice buttons against the voice module's reports: the remembered
// microphone follows what the module reports, so a call's end or a reconnect never unmutes the
// resident by itself, and the voice volume reaches the module through its setting.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeClock, makeShell } from './session-harness.mjs';

function dash() {
  const clock = makeClock();
  const shell = makeShell({ sl_request_mute_list: () => ({ ok: true }), sl_object_scan: () => ({ ok: true }) });
  const p = makePage({ scripts: ['frame/utils', 'frame/state', 'frame/settings', 'map/sl-slurl', 'bridge/transport', 'bridge/bridge', 'frame/gaming'], shell, clock });
  const calls = [];
  p.window.__voice = calls;
  // Only the module's own members; a call to anything else would be recorded as unknown.
  p.run(`var QuorVoice = new Proxy({ toggleMute() { __voice.push('toggle'); }, join() { __voice.push('join'); }, participantInfo() { return null; } },
    { get(t, k) { if (!(k in t)) __voice.push('unknown ' + String(k)); return t[k]; } });`);
  p.get('QuorGaming').init();
  const mic = () => p.document.getElementById('gaming-nearby-mic-icon');
  const state = async (s, muted) => { p.get('QuorTransport').emit('voice-state', { state: s, muted, desired: true }); await clock.tick(300); };
  return { ...p, clock, calls, mic, state };
}

const CASES = [
  // [what, reports before, the resident clicks the microphone, reports after, toggles sent, live]
  ['a call ends and nearby voice resumes muted', [['on', true]], true, [['on', false], ['off', true], ['connecting', true], ['on', true]], 1, false],
  ['a teleport reconnects muted', [['on', false]], false, [['connecting', true], ['on', true]], 0, false],
  ['the resident unmutes and stays live', [['on', true]], true, [['on', false]], 1, true],
  ['the resident mutes and stays muted', [['on', false]], true, [['on', true], ['on', true]], 1, false],
  ['voice connects at login', [['connecting', true], ['on', true]], false, [], 0, false],
];

test('the shell follows the voice module\'s mute reports', async () => {
  for (const [what, before, click, after, toggles, live] of CASES) {
    const p = dash();
    for (const [s, muted] of before) await p.state(s, muted);
    if (click) p.mic().click();
    for (const [s, muted] of after) await p.state(s, muted);
    await p.clock.tick(500);
    assert.equal(p.calls.filter((c) => c === 'toggle').length, toggles, what);
    // One name; the state is in aria-pressed.
    assert.equal(p.mic().getAttribute('aria-label'), 'Microphone', what);
    assert.equal(p.mic().getAttribute('aria-pressed'), String(live), what);
    assert.deepEqual(p.calls.filter((c) => c.startsWith('unknown')), [], what);
  }
});

test('deafening carries the volume through the voiceVolume setting and mutes; undeafening restores both', async () => {
  const p = dash();
  await p.state('on', false);
  const deafen = p.document.getElementById('gaming-nearby-deafen');
  deafen.click();
  await p.clock.tick(300);
  assert.equal(p.get('QuorSettings').get('voiceVolume'), 0);
  assert.deepEqual(p.calls, ['toggle']);
  await p.state('on', true);
  deafen.click();
  await p.clock.tick(300);
  assert.equal(p.get('QuorSettings').get('voiceVolume'), 80);
  assert.deepEqual(p.calls, ['toggle', 'toggle']);
  await p.state('on', false);
  assert.equal(p.mic().getAttribute('aria-pressed'), 'true');
  assert.deepEqual(p.calls.filter((c) => c.startsWith('unknown')), []);
});
