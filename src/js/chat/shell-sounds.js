/*
 * QuorGaming, the user-interface sounds: preloading and playing them.
 */
var QuorGamingParts = QuorGamingParts || {};
QuorGamingParts['shell-sounds'] = (shared) => {
  'use strict';

  const { SOUNDS, m, clampNum } = shared;

  // ---- sounds --------------------------------------------------------------------

  function preloadSounds() {
    if (typeof Audio !== 'function') return;
    for (const [name, [src]] of Object.entries(SOUNDS)) {
      try {
        const a = new Audio(src);
        a.preload = 'auto';
        m.samples[name] = a;
      } catch (_) { /* no audio here */ }
    }
  }

  function playUiSound(name, throttleMs) {
    const now = Date.now();
    if (throttleMs && m.lastPlay[name] !== undefined && now - m.lastPlay[name] < throttleMs) return false;
    m.lastPlay[name] = now;
    const vol = clampNum(m.loose.uiVolume, 0, 100, 50);
    const hidden = typeof document !== 'undefined' && document.visibilityState === 'hidden';
    if (m.loose.uiMuted === '1' || vol <= 0 || m.prefs.quietMode || (hidden && m.prefs.backgroundSounds === false)) return false;
    const sample = m.samples[name];
    if (!sample || !SOUNDS[name]) return false;
    try {
      const copy = sample.cloneNode(true);
      copy.volume = Math.min(1, Math.max(0, SOUNDS[name][1] * (vol / 100)));
      const p = copy.play();
      if (p && typeof p.catch === 'function') p.catch((err) => noteFailure(name, err));
    } catch (err) { noteFailure(name, err); }
    return true;
  }

  // A sound that cannot play says why once in the diagnostic log, never on screen.
  let failureNoted = false;
  function noteFailure(name, err) {
    if (failureNoted) return;
    failureNoted = true;
    const why = (err && (err.message || err.name)) || String(err || 'refused');
    QuorUtils.callModule('QuorDiag', 'log', 'sounds', `the sound "${name}" cannot play: ${why}`);
  }

  return { preloadSounds, playUiSound };
};
