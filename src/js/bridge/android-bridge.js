/*
 * QuorAndroidBridge: the page's half of the contract with a mobile host
 * shell. It pushes a small state snapshot to the host, runs the host's two
 * media actions, answers its back button and passes network changes on to
 * the core. Without a host object (the desktop program) it stays idle.
 */
const QuorAndroidBridge = (() => {
  'use strict';

  const PUSH_DELAY_MS = 250;
  const LOOK_INTERVAL_MS = 500;
  const EXTRA_LOOKS = 10;
  const LINE_MAX = 120;

  let pushTimer = null;
  let lastSent = '';
  let voiceConnected = false;
  let voiceMuted = true;
  let lastLine = '';
  let alertCount = 0;
  let alertText = '';
  let wired = false;
  let started = false;

  const mod = (name) => QuorUtils.module(name);
  const stateModule = () => mod('QuorState');
  const getState = () => {
    const s = stateModule();
    try { return s && typeof s.get === 'function' ? (s.get() || {}) : {}; } catch (_) { return {}; }
  };

  function host() {
    const h = globalThis.CorvaleAndroid;
    return h && typeof h.updateState === 'function' ? h : null;
  }

  function musicState() {
    const m = mod('QuorParcelMusic');
    let st = null;
    try { st = m && typeof m.state === 'function' ? m.state() : (m && m.state && typeof m.state === 'object' ? m.state : null); } catch (_) { st = null; }
    return {
      available: !!(st && typeof st.url === 'string' && st.url),
      playing: !!(st && st.playing),
    };
  }

  function snapshot() {
    const music = musicState();
    const raw = Number(getState().unreadIm);
    const unreadIms = Number.isFinite(raw) ? raw : 0;
    return {
      musicAvailable: music.available,
      musicPlaying: music.playing,
      voiceConnected,
      voiceMuted,
      unreadIms,
      lastMessage: unreadIms > 0 ? lastLine : '',
      imAlerts: alertCount,
      imAlertText: alertText,
    };
  }

  function push() {
    const h = host();
    if (!h) return;
    const textValue = JSON.stringify(snapshot());
    if (textValue === lastSent) return;
    lastSent = textValue;
    try { h.updateState(textValue); } catch (_) { /* the host's failure is its own */ }
  }

  function schedulePush() {
    if (pushTimer !== null) return;
    pushTimer = setTimeout(() => {
      pushTimer = null;
      push();
    }, PUSH_DELAY_MS);
  }

  function onIm(payload) {
    const p = payload && typeof payload === 'object' ? payload : {};
    const m = p.message;
    if (!m || typeof m !== 'object' || m.outgoing || !m.text) return;
    const sessions = getState().imSessions;
    const session = sessions && typeof sessions === 'object' ? sessions[p.sessionId] : null;
    if (!session || session.muted) return;
    const name = String(m.fromName || '').trim() || 'Someone';
    lastLine = `${name}: ${String(m.text)}`.slice(0, LINE_MAX);
    const sounds = mod('QuorSounds');
    let chimes = false;
    try { chimes = !!(sounds && typeof sounds.wantsSound === 'function' && sounds.wantsSound(session, m)); } catch (_) { chimes = false; }
    if (chimes) {
      alertCount += 1;
      alertText = lastLine;
    }
    schedulePush();
  }

  function onVoiceState(payload) {
    const p = payload && typeof payload === 'object' ? payload : {};
    const voice = mod('QuorVoice');
    let inCall = false;
    try { inCall = !!(voice && typeof voice.inCall === 'function' && voice.inCall()); } catch (_) { inCall = false; }
    voiceConnected = p.state === 'on' || inCall;
    voiceMuted = p.muted !== false;
    schedulePush();
  }

  function wire() {
    if (wired) return;
    wired = true;
    const s = stateModule();
    if (s && typeof s.on === 'function') {
      s.on('change', (c) => {
        const ch = c && typeof c === 'object' ? c : {};
        if ('unreadIm' in ch || ch.connected !== undefined || ch.sessionLost !== undefined) schedulePush();
      });
      s.on('im', onIm);
      s.on('reset', () => {
        lastLine = '';
        alertText = '';
        alertCount = 0;
        voiceConnected = false;
        voiceMuted = true;
        schedulePush();
      });
    }
    const music = mod('QuorParcelMusic');
    try { if (music && typeof music.onChange === 'function') music.onChange(() => schedulePush()); } catch (_) { /* ignored */ }
    const t = mod('QuorTransport');
    try { if (t && typeof t.on === 'function') t.on('voice-state', onVoiceState); } catch (_) { /* ignored */ }
    push();
  }

  function init() {
    if (started) return;
    started = true;
    let looks = 0;
    const look = () => {
      if (host()) { wire(); return; }
      if (looks >= EXTRA_LOOKS) return;
      looks += 1;
      setTimeout(look, LOOK_INTERVAL_MS);
    };
    look();
  }

  function action(kind) {
    try {
      if (kind === 'music') {
        const m = mod('QuorParcelMusic');
        if (m && typeof m.toggle === 'function') m.toggle();
      } else if (kind === 'voice') {
        const v = mod('QuorVoice');
        if (v && typeof v.toggleMute === 'function') v.toggleMute();
      }
    } catch (_) { /* ignored */ }
    schedulePush();
  }

  const rendered = (el) => !!(el && typeof el.getClientRects === 'function' && el.getClientRects().length > 0);

  function back() {
    try {
      const dialogs = Array.from(document.querySelectorAll('dialog[open]'));
      if (dialogs.length) {
        const d = dialogs[dialogs.length - 1];
        d.dispatchEvent(new Event('cancel', { cancelable: true }));
        if (d.open || d.hasAttribute('open')) {
          const u = mod('QuorUtils');
          if (u && typeof u.dismissDialog === 'function') u.dismissDialog(d);
          else if (typeof d.close === 'function') d.close();
          else d.removeAttribute('open');
        }
        return 'handled';
      }
      for (const id of ['script-back', 'notecard-back']) {
        const el = document.getElementById(id);
        if (el && rendered(el)) { el.click(); return 'handled'; }
      }
      const imBack = document.getElementById('im-back');
      if (getState().activeImSession && rendered(imBack)) { imBack.click(); return 'handled'; }
    } catch (_) { /* answer by connection state */ }
    return getState().connected ? 'background' : 'exit';
  }

  function networkChanged() {
    try {
      if (!getState().connected) return;
      const b = mod('QuorBridge');
      if (b && typeof b.invoke === 'function') Promise.resolve(b.invoke('sl_network_changed', {})).catch(() => {});
    } catch (_) { /* ignored */ }
  }

  return { init, action, back, networkChanged };
})();

if (typeof window !== 'undefined') {
  window.QuorAndroidBridge = QuorAndroidBridge;
  window.CorvaleAndroidBack = QuorAndroidBridge.back;
}
QuorUtils.provide('QuorAndroidBridge', QuorAndroidBridge);
