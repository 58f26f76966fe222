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

  // The line a resident reads: "Version 0.12.0", with the build when there is one. The record's
  // display text (numbers, build and channel run together) is the fallback.
  function labelOf(info) {
    if (!info || typeof info !== 'object' || Array.isArray(info)) return '';
    const semver = typeof info.semver === 'string' ? info.semver.trim() : '';
    if (/^\d+(\.\d+)*$/.test(semver)) {
      const build = Number(info.build);
      return `Version ${semver}${Number.isInteger(build) && build > 0 ? ` (build ${build})` : ''}`;
    }
    return info.displayVersion === undefined || info.displayVersion === null ? '' : String(info.displayVersion);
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
