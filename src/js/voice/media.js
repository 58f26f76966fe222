// The media layer under the voice engine: peer connections with one ordered data channel and one
// sendrecv Opus audio stream, the microphone with its gain stage, remote playback and the device
// lists. Backends register here; the web backend below runs on the page's own WebRTC (the browser
// host's Chromium). The desktop window registers its native backend from media-shell.js.
const QuorVoiceMedia = (() => {
  'use strict';

  const registered = [];
  let override = null;

  const errText = (err) => (err && typeof err.message === 'string' ? err.message : String(err));

  // ---- the web backend ----

  const web = (() => {
    let silent = null;
    let openPeers = 0;

    const AudioCtx = () => globalThis.AudioContext || globalThis.webkitAudioContext || null;

    function available() { return typeof globalThis.RTCPeerConnection === 'function'; }

    function canCapture() {
      const md = globalThis.navigator && globalThis.navigator.mediaDevices;
      return !!(md && typeof md.getUserMedia === 'function');
    }

    // One silent track from an audio context of our own: the sender carries a track from the
    // start, so the microphone later replaces it on the same sender without renegotiating.
    function silentTrack() {
      if (silent && silent.track.readyState === 'live') return silent.track;
      const Ctx = AudioCtx();
      if (!Ctx) return null;
      try {
        const ctx = new Ctx();
        const dest = ctx.createMediaStreamDestination();
        if (ctx.state === 'suspended') {
          ctx.resume().catch(() => {});
          document.addEventListener('pointerdown', () => { ctx.resume().catch(() => {}); }, { once: true, capture: true });
        }
        const track = dest.stream.getAudioTracks()[0] || null;
        if (!track) {
          ctx.close().catch(() => {});
          return null;
        }
        silent = { ctx, track };
        return track;
      } catch (_) {
        return null;
      }
    }

    function releaseSilence() {
      if (openPeers > 0 || !silent) return;
      try { silent.track.stop(); } catch (_) { /* already ended */ }
      silent.ctx.close().catch(() => {});
      silent = null;
    }

    function wrapChannel(dc) {
      const ch = {
        onopen: null,
        onmessage: null,
        get label() { return dc.label; },
        get readyState() { return dc.readyState; },
        send(text) { dc.send(text); },
        close() { dc.close(); },
      };
      dc.onopen = () => { if (ch.onopen) ch.onopen(); };
      dc.onmessage = (ev) => { if (typeof ev.data === 'string' && ch.onmessage) ch.onmessage(ev.data); };
      return ch;
    }

    function createPeer(opts) {
      const options = opts || {};
      const log = typeof options.log === 'function' ? options.log : () => {};
      const servers = Array.isArray(options.iceServers) ? options.iceServers : [];
      const pc = servers.length ? new RTCPeerConnection({ iceServers: [{ urls: servers }] }) : new RTCPeerConnection();
      openPeers += 1;
      let sender = null;
      let audioEl = null;
      let volume = 1;
      let closed = false;

      const peer = { oncandidate: null, onstate: null, ontrack: null, onchannel: null };

      function preferOpus(transceiver) {
        if (!transceiver || typeof transceiver.setCodecPreferences !== 'function') return;
        const caps = globalThis.RTCRtpReceiver && typeof RTCRtpReceiver.getCapabilities === 'function'
          ? RTCRtpReceiver.getCapabilities('audio') : null;
        if (!caps || !Array.isArray(caps.codecs)) return;
        try {
          const opus = caps.codecs.filter((c) => /^audio\/opus$/i.test(c.mimeType || ''));
          if (opus.length) transceiver.setCodecPreferences(opus);
        } catch (err) {
          log(`opus preference failed: ${errText(err)}`);
        }
      }

      pc.onicecandidate = (ev) => {
        if (closed || !peer.oncandidate) return;
        const c = ev.candidate;
        peer.oncandidate(c ? { candidate: c.candidate, sdpMid: c.sdpMid, sdpMLineIndex: c.sdpMLineIndex } : null);
      };
      pc.onconnectionstatechange = () => { if (!closed && peer.onstate) peer.onstate(pc.connectionState); };
      pc.ondatachannel = (ev) => { if (!closed && peer.onchannel) peer.onchannel(wrapChannel(ev.channel)); };
      pc.ontrack = (ev) => {
        if (closed) return;
        if (!audioEl) {
          audioEl = document.createElement('audio');
          audioEl.autoplay = true;
          audioEl.hidden = true;
          audioEl.className = 'voice-audio';
          document.body.appendChild(audioEl);
        }
        audioEl.volume = volume;
        audioEl.srcObject = (ev.streams && ev.streams[0]) || new MediaStream([ev.track]);
        if (peer.ontrack) peer.ontrack();
      };

      peer.createChannel = (label) => wrapChannel(pc.createDataChannel(label, { ordered: true }));

      peer.setAudio = async (mic) => {
        const track = mic && mic.track ? mic.track : silentTrack();
        if (sender) {
          await sender.replaceTrack(track || null);
          return;
        }
        if (track) sender = pc.addTrack(track, new MediaStream([track]));
        else sender = pc.addTransceiver('audio', { direction: 'sendrecv' }).sender;
        preferOpus(pc.getTransceivers().find((t) => t.sender === sender));
      };

      peer.createOffer = async () => {
        const offer = await pc.createOffer();
        await pc.setLocalDescription(offer);
        return offer.sdp || '';
      };

      peer.waitForGathering = (ms) => new Promise((resolve) => {
        if (pc.iceGatheringState === 'complete') {
          resolve('complete');
          return;
        }
        const done = () => {
          clearTimeout(timer);
          pc.removeEventListener('icegatheringstatechange', check);
          resolve(pc.iceGatheringState);
        };
        const check = () => { if (pc.iceGatheringState === 'complete') done(); };
        const timer = setTimeout(done, ms);
        pc.addEventListener('icegatheringstatechange', check);
      });

      peer.localSdp = () => (pc.localDescription && pc.localDescription.sdp) || '';
      peer.setAnswer = (sdp) => pc.setRemoteDescription({ type: 'answer', sdp });
      peer.play = () => (audioEl ? Promise.resolve(audioEl.play()) : Promise.resolve());
      peer.setVolume = (v) => {
        volume = Math.min(1, Math.max(0, Number(v) || 0));
        if (audioEl) audioEl.volume = volume;
      };
      peer.setOutputDevice = (id) => {
        if (!audioEl || typeof audioEl.setSinkId !== 'function') return Promise.resolve();
        return audioEl.setSinkId(id || '');
      };

      peer.stats = async () => {
        const report = await pc.getStats();
        let micLevel = null;
        let out = null;
        let sawSource = false;
        report.forEach((s) => {
          if (s.type === 'media-source' && s.kind === 'audio') {
            sawSource = true;
            if (typeof s.audioLevel === 'number') micLevel = s.audioLevel;
          } else if (s.type === 'outbound-rtp' && s.kind === 'audio') {
            const codec = s.codecId ? report.get(s.codecId) : null;
            out = {
              packets: s.packetsSent || 0,
              bytes: s.bytesSent || 0,
              targetBitrate: s.targetBitrate,
              codec: codec ? { mimeType: codec.mimeType, clockRate: codec.clockRate, channels: codec.channels, sdpFmtpLine: codec.sdpFmtpLine } : null,
            };
          }
        });
        return { micLevel: sawSource ? micLevel : undefined, out };
      };

      peer.close = () => {
        if (closed) return;
        closed = true;
        try { pc.close(); } catch (_) { /* already closed */ }
        if (audioEl) {
          audioEl.srcObject = null;
          audioEl.remove();
          audioEl = null;
        }
        openPeers -= 1;
        releaseSilence();
      };

      return peer;
    }

    async function openMicrophone(opts) {
      const options = opts || {};
      const audio = { echoCancellation: true, noiseSuppression: true, autoGainControl: true };
      if (options.deviceId) audio.deviceId = { exact: options.deviceId };
      const stream = await navigator.mediaDevices.getUserMedia({ audio });
      const stopAll = () => { for (const t of stream.getTracks()) t.stop(); };
      if (!stream.getAudioTracks().length) {
        stopAll();
        return null;
      }
      const Ctx = AudioCtx();
      let ctx = null;
      try {
        let track = stream.getAudioTracks()[0];
        let gain = null;
        if (Ctx) {
          ctx = new Ctx();
          if (ctx.state === 'suspended') await ctx.resume().catch(() => {});
          const source = ctx.createMediaStreamSource(stream);
          gain = ctx.createGain();
          gain.gain.value = Number(options.gain) || 0;
          const dest = ctx.createMediaStreamDestination();
          try {
            dest.channelCount = 1;
            dest.channelCountMode = 'explicit';
          } catch (_) { /* the count stays as the context chose */ }
          source.connect(gain);
          gain.connect(dest);
          track = dest.stream.getAudioTracks()[0];
        }
        return {
          track,
          get enabled() { return track.enabled; },
          setEnabled(on) { track.enabled = !!on; },
          setGain(g) { if (gain) gain.gain.value = Number(g) || 0; },
          close() {
            stopAll();
            if (ctx) ctx.close().catch(() => {});
          },
        };
      } catch (err) {
        stopAll();
        if (ctx) ctx.close().catch(() => {});
        throw err;
      }
    }

    async function listDevices(kind) {
      const md = globalThis.navigator && globalThis.navigator.mediaDevices;
      if (!md || typeof md.enumerateDevices !== 'function') throw new Error('Device enumeration is unavailable');
      const list = await md.enumerateDevices();
      return Array.from(list || []).filter((d) => d.kind === kind).map((d) => ({ deviceId: d.deviceId, label: d.label }));
    }

    return { name: 'web', available, canCapture, createPeer, openMicrophone, listDevices };
  })();

  // ---- the registry ----

  function register(backend) {
    if (backend && typeof backend.available === 'function' && !registered.includes(backend)) registered.push(backend);
  }

  function use(backend) { override = backend || null; }

  function offers(backend) {
    try { return !!backend.available(); } catch (_) { return false; }
  }

  // The backend voice runs on now: an override (tests), else a registered one that can run here,
  // else the web one; null when none can.
  function current() {
    if (override) return offers(override) ? override : null;
    for (const b of registered) if (offers(b)) return b;
    return offers(web) ? web : null;
  }

  // The backend asked for device lists, which the settings views show even while voice is off.
  function devices() {
    if (override) return override;
    return current() || web;
  }

  return { register, use, current, devices, web };
})();
QuorUtils.provide('QuorVoiceMedia', QuorVoiceMedia);
