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

  function apply(info) {
    if (!info || typeof info !== 'object' || Array.isArray(info)) return false;
    const text = info.displayVersion === undefined || info.displayVersion === null ? '' : String(info.displayVersion);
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

  return { load, apply, refreshDom, isLoaded, getDisplayString, getLabel };
})();
