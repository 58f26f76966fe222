// QuorUtils, modules: each module of the page provides itself by name and the others find it.
var QuorUtilsParts = QuorUtilsParts || {};
QuorUtilsParts.modules = (shared) => {
  'use strict';

  // ---- the page's other modules ----

  // Every module of the page is a script-level constant, which only code that names it can
  // reach, so each one provides itself here by name once it is built
  // (QuorUtils.provide('QuorMap', QuorMap)) and the others find it with module(name). A module
  // that is not there, or a function it does not have, is a fault of the page: logged once to
  // the console and the diagnostic log, never skipped without a word.
  const MODULE_FAULTS_MAX = 200;
  const provided = new Map();
  const moduleFaultLog = [];

  function provide(name, api) {
    if (typeof name === 'string' && name && api) provided.set(name, api);
    return api;
  }

  function moduleFault(text) {
    if (moduleFaultLog.includes(text)) return;
    if (moduleFaultLog.length >= MODULE_FAULTS_MAX) moduleFaultLog.shift();
    moduleFaultLog.push(text);
    try { console.error(`[modules] ${text}`); } catch (_) { /* no console */ }
    try {
      const diag = provided.get('QuorDiag');
      if (diag && typeof diag.log === 'function') diag.log('page-modules', text);
    } catch (_) { /* the log is optional */ }
  }

  // Answers the module called name, or null after logging the fault. A host object put on the
  // global object (the Android bridge, a test's stand-in) is found too.
  function module(name) {
    const found = provided.get(name);
    if (found) return found;
    let global = null;
    try { global = globalThis[name] || null; } catch (_) { global = null; }
    if (global) return global;
    moduleFault(`module ${name} is not loaded`);
    return null;
  }

  // Calls name.fn(...args) and answers its result; a missing module or function, or one that
  // throws, is logged and answers undefined.
  function callModule(name, fn, ...args) {
    const mod = module(name);
    if (!mod) return undefined;
    if (typeof mod[fn] !== 'function') {
      moduleFault(`${name}.${fn} is not a function`);
      return undefined;
    }
    try {
      return mod[fn](...args);
    } catch (err) {
      moduleFault(`${name}.${fn} failed: ${err && err.message ? err.message : err}`);
      return undefined;
    }
  }

  // The faults logged so far (the page's own check that every module it reaches is there).
  function moduleFaults() { return moduleFaultLog.slice(); }

  // A view's calls on the page's other modules: call(name, fn, ...args) as callModule, and
  // gridOnline(), whether a session is up.
  function moduleCalls() {
    function gridOnline() {
      const s = module('QuorState');
      return !!(s && typeof s.gridOnline === 'function' && s.gridOnline());
    }
    return { call: callModule, gridOnline };
  }

  return { module, provide, callModule, moduleFaults, moduleCalls };
};
