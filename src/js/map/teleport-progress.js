// The teleport progress dialog: a modal with the title "Teleporting", one status line, a
// progress bar and Cancel, driven by the teleport events. It closes when the teleport ends,
// fails or is cancelled, when the session goes away, or at once on Cancel or Escape, which ask
// the grid to cancel whether or not it answers. The core gives a teleport without news up after
// 25 s; should its word not come, the dialog gives the teleport up itself 30 s after the last
// news, in words. Every close is told on the bus as "teleport-dialog-closed", so that every
// teleport control works again.
const QuorTeleportProgress = (() => {
  'use strict';

  const SAFETY_MS = 30000;
  const CLOSE_DELAY_MS = 450;
  const STAGES = {
    requesting: 8, request: 8, starting: 25, start: 25, teleporting: 55, arriving: 92, arrive: 92,
  };

  // The simulator's own stage keys that are no words; any other stage is shown as given.
  const STAGE_WORDS = {
    sending_dest: 'Sending to destination', sending_home: 'Sending home', sending_landmark: 'Sending to landmark',
  };

  let safetyTimer = null;
  let closeTimer = null;

  const $ = (id) => document.getElementById(id);

  function percentOf(stage) {
    const t = String(stage == null ? '' : stage).toLowerCase();
    if (Object.prototype.hasOwnProperty.call(STAGES, t)) return STAGES[t];
    if (t.includes('request')) return 8;
    if (t.includes('start')) return 25;
    if (t.includes('arriv')) return 92;
    return 55;
  }

  function statusOf(stage) {
    const raw = String(stage == null ? '' : stage);
    const t = raw.toLowerCase();
    if (!t || t.includes('request')) return 'Requesting teleport...';
    if (t.includes('start')) return 'Starting teleport...';
    if (t.includes('arriv')) return 'Arriving...';
    if (Object.prototype.hasOwnProperty.call(STAGE_WORDS, t)) return `${STAGE_WORDS[t]}...`;
    return `${raw.charAt(0).toUpperCase()}${raw.slice(1)}...`;
  }

  function update(stage, percent) {
    const value = Number.isFinite(percent) ? percent : percentOf(stage);
    const bar = $('teleport-progress-bar');
    if (bar) {
      bar.style.width = `${value}%`;
      const track = bar.parentElement;
      if (track) track.setAttribute('aria-valuenow', String(value));
    }
    const label = $('teleport-progress-label');
    if (label) label.textContent = statusOf(stage);
  }

  function disarm(timer) {
    if (timer) clearTimeout(timer);
    return null;
  }

  function close() {
    safetyTimer = disarm(safetyTimer);
    closeTimer = disarm(closeTimer);
    const dialog = $('teleport-progress-dialog');
    if (!dialog || !dialog.open) return;
    QuorUtils.dismissDialog(dialog);
    if (typeof QuorTransport !== 'undefined' && typeof QuorTransport.emit === 'function') QuorTransport.emit('teleport-dialog-closed', {});
  }

  // The resident gives up waiting: the grid is asked to cancel (unless the teleport has already
  // ended and the dialog only waits to close), and the dialog closes now.
  function cancel() {
    const dialog = $('teleport-progress-dialog');
    if (!dialog || !dialog.open) return;
    const ended = closeTimer !== null;
    close();
    if (!ended && typeof QuorTransport !== 'undefined' && typeof QuorTransport.cancelTeleport === 'function') {
      Promise.resolve().then(() => QuorTransport.cancelTeleport()).catch(() => {});
    }
  }

  function begin(stage) {
    const dialog = $('teleport-progress-dialog');
    if (!dialog) return;
    closeTimer = disarm(closeTimer);
    update(stage);
    if (!dialog.open && typeof dialog.showModal === 'function') {
      try { dialog.showModal(); } catch (_) { /* shown or not, the timers still run */ }
    }
    safetyTimer = disarm(safetyTimer);
    safetyTimer = setTimeout(giveUp, SAFETY_MS);
  }

  // No news for too long: the teleport itself is cancelled, and the resident told.
  function giveUp() {
    safetyTimer = null;
    const dialog = $('teleport-progress-dialog');
    if (!dialog || !dialog.open) return;
    cancel();
    QuorUtils.showToast('The teleport did not finish.', 'error', 5000);
  }

  function finish() {
    const dialog = $('teleport-progress-dialog');
    if (!dialog || !dialog.open) {
      close();
      return;
    }
    update('arriving', 100);
    safetyTimer = disarm(safetyTimer);
    closeTimer = disarm(closeTimer);
    closeTimer = setTimeout(close, CLOSE_DELAY_MS);
  }

  function init() {
    const dialog = $('teleport-progress-dialog');
    if (dialog) dialog.addEventListener('cancel', (e) => { e.preventDefault(); cancel(); });
    const button = $('teleport-progress-cancel');
    if (button) button.addEventListener('click', cancel);
    if (typeof QuorTransport !== 'undefined' && typeof QuorTransport.on === 'function') {
      QuorTransport.on('teleport-started', () => begin('starting'));
      QuorTransport.on('teleport-progress', (p) => begin(p && typeof p.message === 'string' ? p.message : undefined));
      QuorTransport.on('teleport-finish', finish);
      for (const name of ['teleport-failed', 'teleport-cancelled', 'session-lost', 'disconnected']) QuorTransport.on(name, close);
    }
    if (typeof QuorState !== 'undefined' && typeof QuorState.on === 'function') QuorState.on('reset', close);
  }

  return { init, begin, finish, close, cancel, percentOf, statusOf };
})();
QuorUtils.provide('QuorTeleportProgress', QuorTeleportProgress);
