// Sends the front end's diagnostic lines and uncaught errors into the core's diagnostic log
// while that log is on.
const QuorDiag = (() => {
  'use strict';

  const TAG = 'page';
  let enabled = false;
  let started = null;

  function log(source, message) {
    if (!enabled) return;
    try {
      const src = source === undefined || source === null || source === '' ? TAG : String(source);
      QuorBridge.invoke('bridge_log', { source: src, message: String(message) }).catch(() => {});
    } catch (_) { /* never throws */ }
  }

  function installListeners() {
    globalThis.addEventListener('error', (ev) => {
      let line = (ev && ev.message) || 'error';
      if (ev && ev.filename) line += ` @ ${ev.filename}:${ev.lineno}:${ev.colno}`;
      log(`${TAG}-error`, line);
    });
    globalThis.addEventListener('unhandledrejection', (ev) => {
      const reason = ev ? ev.reason : undefined;
      let text;
      if (reason && reason.stack) text = reason.stack;
      else if (reason !== undefined && reason !== null && reason !== '') text = reason;
      else text = 'unhandledrejection';
      log(`${TAG}-reject`, String(text));
    });
  }

  function init() {
    if (started) return started.then(() => enabled);
    started = QuorBridge.invoke('bridge_log_path')
      .then((answer) => {
        enabled = !!(answer && answer.enabled);
        if (enabled) {
          installListeners();
          log(TAG, `frontend diaglog attached; core log at ${(answer && answer.path) || '?'}`);
        }
        return enabled;
      })
      .catch(() => {
        enabled = false;
        return false;
      });
    return started;
  }

  function isEnabled() { return enabled; }

  return { init, log, isEnabled };
})();
QuorUtils.provide('QuorDiag', QuorDiag);
