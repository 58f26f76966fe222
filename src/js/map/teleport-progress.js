// The teleport progress dialog: a modal with the title "Teleporting", one status line and a
// progress bar, driven only by the teleport events. It has no buttons and Escape does not close
// it; it closes when the teleport ends, fails or is cancelled, when the session goes away, or
// after 120 s without news.
const QuorTeleportProgress = (() => {
  'use strict';

  const SAFETY_MS = 120000;
  const CLOSE_DELAY_MS = 450;
  const STAGES = {
    requesting: 8, request: 8, starting: 25, start: 25, teleporting: 55, arriving: 92, arrive: 92,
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
    if (dialog && dialog.open) QuorUtils.dismissDialog(dialog);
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
    safetyTimer = setTimeout(close, SAFETY_MS);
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
    if (dialog) dialog.addEventListener('cancel', (e) => e.preventDefault());
    if (typeof QuorTransport !== 'undefined' && typeof QuorTransport.on === 'function') {
      QuorTransport.on('teleport-started', () => begin('starting'));
      QuorTransport.on('teleport-progress', (p) => begin(p && typeof p.message === 'string' ? p.message : undefined));
      QuorTransport.on('teleport-finish', finish);
      for (const name of ['teleport-failed', 'teleport-cancelled', 'session-lost', 'disconnected']) QuorTransport.on(name, close);
    }
    if (typeof QuorState !== 'undefined' && typeof QuorState.on === 'function') QuorState.on('reset', close);
  }

  return { init, begin, finish, close, percentOf, statusOf };
})();
QuorUtils.provide('QuorTeleportProgress', QuorTeleportProgress);
