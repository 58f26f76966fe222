// The program's version record, loaded once and written into the login screen's version line.
const CorvaleVersion = (() => {
  'use strict';

  let display = '';
  let pending = null;

  function refreshDom() {
    if (!display) return;
    const el = document.getElementById('login-version');
    if (el) el.textContent = display;
  }

  // The record's display text ("0.12.0 (0) Client Release"): numbers, build and channel variant as the
  // core built them. Anything else is not a usable record.
  function labelOf(info) {
    if (!info || typeof info !== 'object' || Array.isArray(info)) return '';
    const text = info.displayVersion;
    return typeof text === 'string' || typeof text === 'number' ? String(text) : '';
  }

  function apply(info) {
    const text = labelOf(info);
    if (!text) return false;
    display = text;
    refreshDom();
    return true;
  }

  function load() {
    if (display) return Promise.resolve({ displayVersion: display });
    if (pending) return pending;
    pending = QuorBridge.version()
      .then((info) => {
        if (!apply(info)) throw new Error('invalid version payload');
        return { displayVersion: display };
      })
      .finally(() => { pending = null; });
    return pending;
  }

  function isLoaded() { return !!display; }
  function getDisplayString() { return display; }
  function getLabel() { return display; }

  return { load, apply, labelOf, refreshDom, isLoaded, getDisplayString, getLabel };
})();
