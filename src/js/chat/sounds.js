// The instant-message chime: two short synthesised tones when a message arrives in a
// conversation the resident is not looking at, at most one every 1.5 s.
const QuorSounds = (() => {
  'use strict';

  const SPACING_MS = 1500;
  let ctx = null;
  let resumeArmed = false;
  let lastChime = -Infinity;
  let started = false;

  function setting(key, fallback) {
    const v = QuorUtils.callModule('QuorSettings', 'get', key);
    return v === undefined || v === null ? fallback : v;
  }

  function wantsSound(sessionId, message) {
    try {
      if (!message || message.outgoing || message.history) return false;
      if (typeof message.text !== 'string' || !message.text.trim()) return false;
      const s = (QuorState.get().imSessions || {})[sessionId];
      if (!s || s.muted) return false;
      const session = s.type === 'group' || s.type === 'conference';
      return !!(session ? setting('imSoundGroups', false) : setting('imSound', true));
    } catch (_) {
      return false;
    }
  }

  function lookingAt(sessionId) {
    const st = QuorState.get();
    const imActive = QuorUtils.isShown('im');
    const focused = typeof document.hasFocus === 'function' ? document.hasFocus() : true;
    return imActive && st.activeImSession === sessionId && document.visibilityState === 'visible' && focused;
  }

  function tone(c, freq, start, length) {
    const osc = c.createOscillator();
    const gain = c.createGain();
    osc.type = 'sine';
    osc.frequency.setValueAtTime(freq, start);
    gain.gain.setValueAtTime(0.0001, start);
    gain.gain.linearRampToValueAtTime(0.12, start + 0.01);
    gain.gain.exponentialRampToValueAtTime(0.0001, start + length);
    osc.connect(gain);
    gain.connect(c.destination);
    osc.onended = () => { try { osc.disconnect(); gain.disconnect(); } catch (_) { /* already gone */ } };
    osc.start(start);
    osc.stop(start + length + 0.02);
  }

  // A chime that cannot play says why once in the diagnostic log, never on screen.
  let failureNoted = false;
  function noteFailure(why) {
    if (failureNoted) return;
    failureNoted = true;
    QuorUtils.callModule('QuorDiag', 'log', 'sounds', `the IM chime cannot play: ${why}`);
  }

  function playImDing() {
    const now = Date.now();
    if (now - lastChime < SPACING_MS) return;
    lastChime = now;
    try {
      if (!ctx) {
        const Ctor = globalThis.AudioContext || globalThis.webkitAudioContext;
        if (!Ctor) { noteFailure('this page has no audio output'); return; }
        ctx = new Ctor();
      }
      if (ctx.state === 'suspended') {
        Promise.resolve(ctx.resume()).catch((err) => noteFailure(QuorUtils.errText(err) || 'the audio output was not resumed'));
        if (!resumeArmed) {
          resumeArmed = true;
          const wake = () => { Promise.resolve(ctx.resume()).catch(() => {}); };
          document.addEventListener('pointerdown', wake, { once: true, capture: true });
          document.addEventListener('keydown', wake, { once: true, capture: true });
        }
      }
      const t = ctx.currentTime;
      tone(ctx, 988, t, 0.09);
      tone(ctx, 1319, t + 0.09, 0.14);
    } catch (err) {
      // A chime never breaks the page.
      noteFailure(QuorUtils.errText(err) || 'the audio output refused it');
    }
  }

  function init() {
    if (started) return;
    started = true;
    QuorState.on('im', (p) => {
      if (!p || !wantsSound(p.sessionId, p.message) || lookingAt(p.sessionId)) return;
      if (globalThis.CorvaleAndroid && document.visibilityState === 'hidden') return;
      playImDing();
    });
  }

  return { init, playImDing, wantsSound };
})();
QuorUtils.provide('QuorSounds', QuorSounds);
