// A short in-memory list of front-end warnings and errors, optionally echoed as system lines of
// nearby chat.
const QuorErrors = (() => {
  'use strict';

  const MAX_ENTRIES = 200;
  const entries = [];
  const listeners = [];

  function notify() {
    const copy = entries.slice();
    for (const fn of listeners) {
      try { fn(copy); } catch (_) { /* isolated */ }
    }
  }

  function debugOn() {
    try { return !!QuorSettings.get('debugLogDiagnostics'); } catch (_) { return false; }
  }

  function log(source, text, options) {
    const body = text === undefined || text === null ? '' : String(text).trim();
    if (!body) return;
    const opts = options || {};
    const level = opts.level === 'warn' || opts.level === 'error' ? opts.level : 'info';
    const entry = {
      id: QuorUtils.uuid(),
      source: source ? String(source) : 'app',
      text: body,
      level,
      timestamp: Date.now(),
    };
    if (level === 'error' || debugOn()) {
      entries.push(entry);
      if (entries.length > MAX_ENTRIES) entries.splice(0, entries.length - MAX_ENTRIES);
      notify();
    }
    if (opts.chat) {
      QuorTransport.emit('chat', {
        id: QuorUtils.uuid(),
        fromId: QuorUtils.NIL_UUID,
        fromName: 'System',
        text: `[${entry.source}] ${entry.text}`,
        type: 'system',
        source: 'system',
        channel: 0,
        timestamp: entry.timestamp,
      });
    }
  }

  function error(source, text, chat) { log(source, text, { level: 'error', chat: chat !== false }); }
  function warn(source, text, chat) { log(source, text, { level: 'warn', chat: chat === true }); }
  function info(source, text, chat) { log(source, text, { level: 'info', chat: chat === true }); }

  function clear() {
    entries.length = 0;
    notify();
  }

  function on(listener) {
    if (typeof listener === 'function') listeners.push(listener);
  }

  function list() { return entries.slice(); }

  return { log, error, warn, info, clear, on, list };
})();
QuorUtils.provide('QuorErrors', QuorErrors);
