// The desktop window's voice media backend. The window's web view has no WebRTC, so peer
// connections, capture and playback live in the window's native layer (GStreamer's webrtcbin),
// reached through the window's own commands (voice_media_*) and its "voice-media" event. In the
// browser host those commands are unknown: the backend then says it is not available, and the
// page's own WebRTC backend is used.
const QuorVoiceShellMedia = (() => {
  'use strict';

  const EVENT = 'corvale-viewer://voice-media';
  const NO_MICROPHONE = 'No microphone found.';

  let facts = null;        // the window's answer to voice_media_probe, once it came
  let listening = false;
  const peers = new Map(); // native peer id -> peer state
  let mic = null;          // the one open capture

  function bridge() { return typeof QuorBridge !== 'undefined' ? QuorBridge : null; }

  function call(cmd, args) {
    const b = bridge();
    if (!b) return Promise.reject(new Error('The shell is unavailable.'));
    return b.invoke(cmd, args || {});
  }

  // What a peer reported: open, message, state, candidate, track.
  function onEvent(payload) {
    if (!payload || typeof payload !== 'object') return;
    const peer = peers.get(payload.peer);
    if (!peer || peer.closed) return;
    switch (payload.kind) {
      case 'open':
        for (const ch of peer.channels) {
          ch.readyState = 'open';
          if (typeof ch.onopen === 'function') ch.onopen();
        }
        break;
      case 'message':
        if (typeof payload.text !== 'string') return;
        for (const ch of peer.channels) if (typeof ch.onmessage === 'function') ch.onmessage(payload.text);
        break;
      case 'state':
        if (typeof payload.state === 'string' && typeof peer.api.onstate === 'function') peer.api.onstate(payload.state);
        break;
      case 'candidate':
        if (typeof peer.api.oncandidate === 'function' && typeof payload.candidate === 'string') {
          peer.api.oncandidate({ candidate: payload.candidate, sdpMid: String(payload.sdpMid || ''), sdpMLineIndex: Number(payload.sdpMLineIndex) || 0 });
        }
        break;
      case 'track':
        if (typeof peer.api.ontrack === 'function') peer.api.ontrack();
        break;
      default:
    }
  }

  function listen() {
    const b = bridge();
    if (listening || !b || typeof b.listen !== 'function') return;
    listening = true;
    Promise.resolve(b.listen(EVENT, onEvent)).catch(() => { listening = false; });
  }

  // Asks the window what it offers; in the browser host the command is unknown and voice media
  // stays with the page.
  function probe() {
    return call('voice_media_probe', {}).then((answer) => {
      facts = answer && typeof answer === 'object' ? answer : { available: false };
      if (facts.available) listen();
      return facts;
    }, () => {
      facts = { available: false, canCapture: false };
      return facts;
    });
  }

  // What a peer carrying the microphone sends: the open capture's device, mute and gain.
  function audioArgs() {
    if (!mic) return { muted: true, gain: 1 };
    return { muted: !mic.enabled, gain: mic.gain, input: mic.device };
  }

  function createPeer(opts) {
    const options = opts || {};
    const state = { id: null, closed: false, channels: [], carries: null, sdp: '', api: null };
    const opened = call('voice_media_open', { iceServers: Array.isArray(options.iceServers) ? options.iceServers : [] })
      .then((answer) => {
        state.id = answer.peer;
        peers.set(state.id, state);
        if (state.closed) call('voice_media_close', { peer: state.id }).catch(() => {});
        return state.id;
      });
    opened.catch(() => {});
    const onPeer = (cmd, args) => opened.then((id) => call(cmd, Object.assign({ peer: id }, args || {})));

    const api = {
      onchannel: null,
      oncandidate: null,
      onstate: null,
      ontrack: null,
      // The native peer carries one ordered data channel, made before the offer.
      createChannel(label) {
        const ch = {
          label: String(label || ''),
          readyState: 'connecting',
          onopen: null,
          onmessage: null,
          send(text) {
            if (ch.readyState !== 'open') throw new Error('The data channel is not open.');
            onPeer('voice_media_send', { text: String(text) }).catch(() => {});
          },
          close() { ch.readyState = 'closed'; },
        };
        state.channels.push(ch);
        return ch;
      },
      setAudio(m) {
        state.carries = m || null;
        return onPeer('voice_media_audio', audioArgs()).then(() => {});
      },
      // The window answers once gathering is complete (or after 3 s): every candidate is in it.
      createOffer() {
        return onPeer('voice_media_offer', { gatherMs: 3000 }).then((answer) => {
          state.sdp = String(answer && answer.sdp || '');
          if (typeof api.oncandidate === 'function') api.oncandidate(null);
          return state.sdp;
        });
      },
      waitForGathering() { return Promise.resolve('complete'); },
      localSdp() { return state.sdp; },
      setAnswer(sdp) { return onPeer('voice_media_answer', { sdp: String(sdp || '') }).then(() => {}); },
      play() { return Promise.resolve(); },
      setVolume(v) {
        const volume = Math.min(1, Math.max(0, Number(v) || 0));
        onPeer('voice_media_audio', { volume }).catch(() => {});
      },
      // The window plays on the listed device; one that is gone falls back to the default
      // output, and the promise then rejects so the engine can say so.
      setOutputDevice(id) {
        const wanted = String(id || '');
        return onPeer('voice_media_audio', { output: wanted }).then((answer) => {
          if (wanted && answer && answer.output !== wanted) throw new Error('That output device is gone; using the default one.');
        });
      },
      // The figures the browser's peer gives: the capture level (the window measures none) and
      // what went out.
      stats() {
        return onPeer('voice_media_stats', {}).then((answer) => ({
          micLevel: null,
          out: answer && answer.out && typeof answer.out === 'object' ? answer.out : null,
        }), () => ({ micLevel: null, out: null }));
      },
      close() {
        if (state.closed) return;
        state.closed = true;
        for (const ch of state.channels) ch.readyState = 'closed';
        if (state.id !== null) {
          peers.delete(state.id);
          call('voice_media_close', { peer: state.id }).catch(() => {});
        }
      },
    };
    state.api = api;
    return api;
  }

  function pushAudio() {
    for (const peer of peers.values()) {
      if (!peer.closed && peer.carries) call('voice_media_audio', Object.assign({ peer: peer.id }, audioArgs())).catch(() => {});
    }
  }

  function notFound(text) {
    const error = new Error(text);
    error.name = 'NotFoundError';
    return error;
  }

  // A chosen microphone must be listed now; one that is gone is refused, and the engine then
  // opens the default one.
  async function openMicrophone(opts) {
    if (!facts || !facts.canCapture) throw notFound(NO_MICROPHONE);
    const device = String((opts && opts.deviceId) || '');
    if (device && !(await listDevices('audioinput')).some((d) => d.deviceId === device)) throw notFound('That microphone is gone.');
    const gain = Number(opts && opts.gain);
    mic = {
      device,
      gain: Number.isFinite(gain) ? gain : 1,
      enabled: true,
      setGain(g) { mic.gain = Number(g) || 0; pushAudio(); },
      setEnabled(on) { mic.enabled = !!on; pushAudio(); },
      close() { mic.enabled = false; pushAudio(); mic = null; },
    };
    return mic;
  }

  function listDevices(kind) {
    return call('voice_media_devices', {}).then((answer) => {
      const list = kind === 'audiooutput' ? answer.outputs : answer.inputs;
      return Array.isArray(list) ? list.map((d) => ({ deviceId: String(d.deviceId || ''), label: String(d.label || '') })) : [];
    });
  }

  const backend = {
    name: 'shell',
    available() { return !!(facts && facts.available); },
    canCapture() { return !!(facts && facts.canCapture); },
    // Why the window's layer cannot capture, in its own words ("No microphone found.").
    captureProblem() {
      if (!facts || !facts.available || facts.canCapture) return '';
      return typeof facts.microphone === 'string' && facts.microphone ? facts.microphone : NO_MICROPHONE;
    },
    createPeer,
    openMicrophone,
    listDevices,
  };

  const ready = probe();
  if (typeof QuorVoiceMedia !== 'undefined' && QuorVoiceMedia && typeof QuorVoiceMedia.register === 'function') {
    QuorVoiceMedia.register(backend);
  }

  return { backend, ready };
})();
QuorUtils.provide('QuorVoiceShellMedia', QuorVoiceShellMedia);
