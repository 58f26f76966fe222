// Shared helpers of the front end: ids, formatting, names, the one confirmation dialog, toasts
// and the persistent key/value storage mirrored into the settings file.
const QuorUtils = (() => {
  'use strict';

  const NIL_UUID = '00000000-0000-0000-0000-000000000000';
  const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
  const FLUSH_DELAY_MS = 400;
  const FLUSH_RETRY_MS = 5000;
  // Failed saves in a row after which the store stops retrying on its own and says so.
  const FLUSH_ATTEMPTS = 3;

  // ---- identifiers ----

  function uuid() {
    const c = globalThis.crypto;
    if (c && typeof c.randomUUID === 'function') return c.randomUUID();
    if (c && typeof c.getRandomValues === 'function') {
      const b = new Uint8Array(16);
      c.getRandomValues(b);
      b[6] = (b[6] & 0x0f) | 0x40;
      b[8] = (b[8] & 0x3f) | 0x80;
      const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
      return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
    }
    throw new Error('Secure random UUID generation is not available in this runtime.');
  }

  function isUuid(value) {
    return typeof value === 'string' && UUID_RE.test(value.trim());
  }

  function normUuid(value) {
    if (value === undefined || value === null) return '';
    return String(value).toLowerCase().replace(/[{}]/g, '').trim();
  }

  // The empty id and the all-zero id stand for "nobody" / "nothing".
  function isNilId(value) {
    const t = normUuid(value);
    return !t || t === NIL_UUID;
  }

  function xorSessionId(a, b) {
    const ha = String(a).replace(/-/g, '');
    const hb = String(b).replace(/-/g, '');
    if (!/^[0-9a-fA-F]{32}$/.test(ha) || !/^[0-9a-fA-F]{32}$/.test(hb)) {
      throw new Error('xorSessionId needs two UUID texts');
    }
    const x = (BigInt('0x' + ha) ^ BigInt('0x' + hb)).toString(16).padStart(32, '0');
    return `${x.slice(0, 8)}-${x.slice(8, 12)}-${x.slice(12, 16)}-${x.slice(16, 20)}-${x.slice(20)}`;
  }

  // ---- time and money ----

  function toDate(value) {
    return value instanceof Date ? value : new Date(value === undefined ? Date.now() : value);
  }

  // Formatters are costly to make and chat formats a time per line: one of each is kept.
  const timeFormats = new Map();
  function timeFormat(hour12) {
    const key = hour12 === undefined ? 'locale' : String(hour12);
    if (!timeFormats.has(key)) {
      const opts = { hour: '2-digit', minute: '2-digit' };
      if (hour12 !== undefined) opts.hour12 = hour12;
      timeFormats.set(key, new Intl.DateTimeFormat([], opts));
    }
    return timeFormats.get(key);
  }

  // Hour and minute in the resident's locale; `hour12` true or false forces the clock.
  function formatTime(value, hour12) {
    const d = toDate(value);
    return Number.isNaN(d.getTime()) ? 'Invalid Date' : timeFormat(hour12).format(d);
  }

  // The grid's clock and the balance are drawn at every change of the store: their formatters
  // are made once.
  let sltFormat = null;
  function formatSltTime(value) {
    if (!sltFormat) {
      sltFormat = new Intl.DateTimeFormat('en-GB', {
        timeZone: 'America/Los_Angeles', hour: '2-digit', minute: '2-digit', hour12: false,
      });
    }
    return `${sltFormat.format(toDate(value))} SLT`;
  }

  function formatRelative(value) {
    const t = toDate(value).getTime();
    const age = Date.now() - t;
    if (!(age >= 60000)) return 'now';
    if (age < 3600000) return `${Math.floor(age / 60000)}m`;
    if (age < 86400000) return `${Math.floor(age / 3600000)}h`;
    return formatTime(t);
  }

  let balanceFormat = null;
  // Making the first of them loads the locale's data: done while the page waits for the
  // resident, so a login does not pay for it.
  if (typeof requestIdleCallback === 'function') {
    requestIdleCallback(() => { formatSltTime(Date.now()); formatZavoraBalance(0); });
  }
  function formatZavoraBalance(value) {
    if (value === undefined || value === null) return 'L$ -';
    const n = Number(value);
    if (Number.isNaN(n)) return 'L$ -';
    const whole = Math.trunc(n);
    const sign = whole < 0 ? '-' : '';
    if (!balanceFormat) balanceFormat = new Intl.NumberFormat('en-US');
    return `L$ ${sign}${balanceFormat.format(Math.abs(whole))}`;
  }

  // ---- names and text ----

  function initials(name) {
    if (name === undefined || name === null || name === '') return '?';
    const words = String(name).trim().split(/\s+/).filter(Boolean);
    if (words.length === 0) return '';
    if (words.length === 1) return Array.from(words[0]).slice(0, 2).join('').toUpperCase();
    const first = Array.from(words[0])[0];
    const last = Array.from(words[words.length - 1])[0];
    return (first + last).toUpperCase();
  }

  // Trimmed lower case of a text (or number), the key form of ids, names and kinds; '' for
  // anything else.
  function lower(value) {
    if (typeof value === 'string') return value.trim().toLowerCase();
    if (typeof value === 'number') return String(value).toLowerCase();
    return '';
  }

  function nameField(v) {
    if (typeof v !== 'string') return '';
    const t = v.trim();
    return isUuid(t) ? '' : t;
  }

  function agentNameLines(record) {
    const r = record || {};
    const display = nameField(r.displayName);
    const user = nameField(r.userName) || nameField(r.legacyName);
    const name = nameField(r.name);
    const title = display || user || name || '?';
    const subtitle = display && user && display.toLowerCase() !== user.toLowerCase() ? user : '';
    return { title, subtitle };
  }

  function escapeHtml(value) {
    if (value === undefined || value === null) return '';
    return String(value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  function errText(err) {
    if (err === undefined || err === null) return '';
    if (typeof err === 'string') return err;
    return typeof err.message === 'string' ? err.message : '';
  }

  function clamp(value, low, high) {
    return Math.min(high, Math.max(low, value));
  }

  function distance3d(a, b) {
    const dx = (a.x || 0) - (b.x || 0);
    const dy = (a.y || 0) - (b.y || 0);
    const dz = (a.z || 0) - (b.z || 0);
    return Math.sqrt(dx * dx + dy * dy + dz * dz);
  }

  function debounce(fn, delay) {
    let timer = null;
    return function debounced(...args) {
      const self = this;
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        fn.apply(self, args);
      }, delay);
    };
  }

  function bindAutoGrowTextarea(el, options) {
    const opts = options || {};
    if (!el || String(el.tagName).toUpperCase() !== 'TEXTAREA') return () => {};
    const maxRows = opts.maxRows || 3;
    const submitOnEnter = opts.submitOnEnter !== false;
    const resize = () => {
      el.style.height = 'auto';
      const cs = getComputedStyle(el);
      let line = parseFloat(cs.lineHeight);
      if (Number.isNaN(line)) line = 1.45 * (parseFloat(cs.fontSize) || 14);
      const px = (v) => parseFloat(v) || 0;
      const limit = line * maxRows + px(cs.paddingTop) + px(cs.paddingBottom)
        + px(cs.borderTopWidth) + px(cs.borderBottomWidth);
      const height = Math.min(el.scrollHeight, limit);
      el.style.height = `${height}px`;
      el.style.overflowY = el.scrollHeight > limit ? 'auto' : 'hidden';
    };
    el.addEventListener('input', resize);
    if (submitOnEnter) {
      el.addEventListener('keydown', (ev) => {
        if (ev.key !== 'Enter' || ev.shiftKey || ev.isComposing) return;
        ev.preventDefault();
        const form = el.form || el.closest('form');
        if (!form) return;
        if (typeof form.requestSubmit === 'function') form.requestSubmit();
        else form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
      });
    }
    resize();
    return resize;
  }

  function shouldPreserveDraft(currentId, newId, dirty) {
    if (currentId === undefined || currentId === null || currentId === '') return false;
    return String(currentId) === String(newId) && (dirty === true || dirty === '1');
  }

  // ---- the top layer ----

  // Menus, pop-ups, banners and toasts that draw above every workspace and dialog carry the
  // popover attribute (popover="manual"). Whenever one stops being hidden it enters the
  // browser's top layer, above everything shown before it; a menu opened while a modal dialog
  // is open moves into that dialog first, so that it stays usable. Hidden again, it leaves the
  // top layer, and a menu that moved goes back to its place.
  const topHomes = new WeakMap();

  function topModal() {
    let found = null;
    for (const d of document.querySelectorAll('dialog[open]')) {
      try { if (d.matches(':modal')) found = d; } catch (_) { /* no modal state here */ }
    }
    return found;
  }

  function goHome(el) {
    const home = topHomes.get(el);
    if (!home) return;
    topHomes.delete(el);
    if (home.parent && home.parent.isConnected) home.parent.insertBefore(el, home.next && home.next.parentNode === home.parent ? home.next : null);
  }

  function raiseToTop(el) {
    if (!el || typeof el.showPopover !== 'function') return;
    if (el.matches('menu, [role="menu"]')) {
      const modal = topModal();
      if (!modal || !modal.contains(el)) goHome(el);
      if (modal && !modal.contains(el)) {
        topHomes.set(el, { parent: el.parentNode, next: el.nextSibling });
        modal.appendChild(el);
      }
    }
    try {
      if (el.matches(':popover-open')) el.hidePopover();
      el.showPopover();
    } catch (_) { /* not a popover of this document */ }
  }

  function dropFromTop(el) {
    if (!el || typeof el.hidePopover !== 'function') return;
    try { if (el.matches(':popover-open')) el.hidePopover(); } catch (_) { /* already gone */ }
    goHome(el);
  }

  function watchTopLayer() {
    if (typeof MutationObserver !== 'function' || typeof document === 'undefined') return;
    const sync = (el) => { if (el.hidden) dropFromTop(el); else raiseToTop(el); };
    new MutationObserver((records) => {
      for (const r of records) if (r.target.nodeType === 1 && r.target.hasAttribute('popover')) sync(r.target);
    }).observe(document.documentElement, { subtree: true, attributes: true, attributeFilter: ['hidden'] });
    const start = () => { for (const el of document.querySelectorAll('[popover]')) if (!el.hidden) raiseToTop(el); };
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
    else start();
  }
  watchTopLayer();

  // ---- toasts ----

  function showToast(message, kind, duration) {
    const box = document.getElementById('toast-container');
    if (!box) return;
    const el = document.createElement('div');
    el.className = kind ? `toast toast--${kind}` : 'toast';
    el.textContent = message === undefined || message === null ? '' : String(message);
    box.appendChild(el);
    // Above any dialog opened since the last toast.
    raiseToTop(box);
    setTimeout(() => el.remove(), duration || 3200);
  }

  // ---- the confirmation dialog ----

  let dialogQueue = Promise.resolve();

  function dismissDialog(dialog) {
    if (!dialog) return;
    try {
      if (dialog.open && typeof dialog.close === 'function') dialog.close();
    } catch (_) { /* already closed */ }
    if (dialog.open) dialog.removeAttribute('open');
    try {
      const active = document.activeElement;
      if (active && dialog.contains(active) && typeof active.blur === 'function') active.blur();
    } catch (_) { /* focus could not move */ }
    const before = dialog.style.display;
    dialog.style.display = 'none';
    void dialog.offsetHeight;
    dialog.style.display = before;
  }

  function runDialog(req) {
    const dialog = document.getElementById('confirm-dialog');
    if (!dialog || typeof dialog.showModal !== 'function') {
      const ask = typeof globalThis.confirm === 'function' ? globalThis.confirm : null;
      let ok = true;
      if (ask) {
        try { ok = !!ask.call(globalThis, req.message || 'Are you sure?'); } catch (_) { ok = true; }
      }
      return Promise.resolve({ ok, value: '', choice: '' });
    }
    const $ = (id) => document.getElementById(id);
    const title = $('confirm-title');
    const message = $('confirm-message');
    const okBtn = $('confirm-ok');
    const cancelBtn = $('confirm-cancel');
    const inputWrap = $('confirm-input-wrap');
    const input = $('confirm-input');
    const selectWrap = $('confirm-select-wrap');
    const select = $('confirm-select');
    const hasChoices = Array.isArray(req.choices) && req.choices.length > 0;

    if (title) title.textContent = req.title || 'Please confirm';
    if (message) message.textContent = req.message || 'Are you sure?';
    if (inputWrap) inputWrap.hidden = !req.input;
    if (input && req.input) input.value = req.inputValue === undefined || req.inputValue === null ? '' : String(req.inputValue);
    if (selectWrap) selectWrap.hidden = !hasChoices;
    if (select && hasChoices) {
      select.replaceChildren();
      const values = [];
      for (const pair of req.choices) {
        const [value, label] = Array.isArray(pair) ? pair : [pair && pair.value, pair && pair.label];
        const opt = document.createElement('option');
        opt.value = String(value);
        opt.textContent = String(label === undefined ? value : label);
        select.appendChild(opt);
        values.push(String(value));
      }
      const wanted = req.choiceValue === undefined || req.choiceValue === null ? null : String(req.choiceValue);
      select.value = wanted !== null && values.includes(wanted) ? wanted : values[0];
    }
    if (okBtn) {
      okBtn.textContent = req.confirmLabel || 'Confirm';
      okBtn.classList.toggle('btn--danger', !!req.danger);
    }
    if (cancelBtn) {
      cancelBtn.textContent = req.cancelLabel || 'Cancel';
      cancelBtn.hidden = !!req.hideCancel;
    }

    return new Promise((resolve) => {
      let done = false;
      const onOk = () => finish(true);
      const onCancel = () => finish(false);
      const onDialogCancel = (ev) => { ev.preventDefault(); finish(false); };
      const onKey = (ev) => {
        if (ev.key === 'Enter') { ev.preventDefault(); finish(true); }
      };
      function finish(ok) {
        if (done) return;
        done = true;
        const value = req.input && input ? input.value : '';
        const choice = hasChoices && select ? select.value : '';
        if (okBtn) okBtn.removeEventListener('click', onOk);
        if (cancelBtn) cancelBtn.removeEventListener('click', onCancel);
        dialog.removeEventListener('cancel', onDialogCancel);
        if (input) input.removeEventListener('keydown', onKey);
        if (cancelBtn) cancelBtn.hidden = false;
        if (inputWrap) inputWrap.hidden = true;
        if (selectWrap) selectWrap.hidden = true;
        dismissDialog(dialog);
        resolve({ ok, value, choice });
      }
      if (okBtn) okBtn.addEventListener('click', onOk);
      if (cancelBtn) cancelBtn.addEventListener('click', onCancel);
      dialog.addEventListener('cancel', onDialogCancel);
      if (input && req.input) input.addEventListener('keydown', onKey);
      try {
        dialog.showModal();
      } catch (_) {
        finish(false);
        return;
      }
      try {
        if (req.input && input) { input.focus(); input.select(); }
        else if (hasChoices && select) select.focus();
        else if (okBtn) okBtn.focus();
      } catch (_) { /* focus is a nicety */ }
    });
  }

  function queueDialog(req) {
    const next = dialogQueue.then(() => runDialog(req));
    dialogQueue = next.catch(() => {});
    return next;
  }

  function confirm(req) {
    return queueDialog(req || {}).then((r) => r.ok);
  }

  // prompt, choose and alert take either one request record or their fields in order.
  function fields(args, names) {
    if (args.length === 1 && args[0] && typeof args[0] === 'object' && !Array.isArray(args[0])) return args[0];
    const rec = {};
    names.forEach((n, i) => { rec[n] = args[i]; });
    return rec;
  }

  function prompt(...args) {
    const r = fields(args, ['title', 'message', 'confirmLabel', 'value']);
    return queueDialog({
      title: r.title, message: r.message, confirmLabel: r.confirmLabel || 'OK', cancelLabel: r.cancelLabel,
      input: true, inputValue: r.value,
    }).then((res) => (res.ok ? res.value : null));
  }

  function choose(...args) {
    const r = fields(args, ['title', 'message', 'confirmLabel', 'cancelLabel', 'hideCancel', 'choices', 'value']);
    return queueDialog({
      title: r.title, message: r.message, confirmLabel: r.confirmLabel || 'OK', cancelLabel: r.cancelLabel,
      hideCancel: r.hideCancel, choices: r.choices, choiceValue: r.value,
    }).then((res) => (res.ok ? res.choice : null));
  }

  function alert(...args) {
    const r = fields(args, ['title', 'message', 'confirmLabel']);
    return queueDialog({ title: r.title, message: r.message, confirmLabel: r.confirmLabel || 'OK', hideCancel: true })
      .then((res) => res.ok);
  }

  // Asks with the confirmation dialog and, once the resident confirms, runs the action (a
  // function answering a promise): success shows `success` as a success toast, failure the
  // error's text, else `failure`, as a `failureKind` toast (warning by default). Answers whether
  // the action ran and succeeded.
  async function confirmThen(question, action, outcome) {
    const o = outcome || {};
    if (!(await confirm(question))) return false;
    try {
      await action();
    } catch (err) {
      showToast(errText(err) || o.failure || 'That did not work.', o.failureKind || 'warning');
      return false;
    }
    if (o.success) showToast(o.success, 'success');
    return true;
  }

  // ---- storage over the settings file ----

  const store = new Map();
  const dirty = new Set();
  let ready = false;
  let flushTimer = null;
  let flushChain = Promise.resolve();

  function isPlainObject(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }

  async function storageInit() {
    let answer;
    try {
      answer = await QuorBridge.invoke('settings_load');
    } catch (_) {
      return;
    }
    const settings = answer && isPlainObject(answer.settings) ? answer.settings : {};
    for (const [k, v] of Object.entries(settings)) store.set(k, v);
    ready = true;
    if (answer && typeof answer.recovered === 'string' && answer.recovered) {
      showToast(`The settings file could not be read; it was kept as ${answer.recovered}.`, 'warning', 8000);
    }
    await draftsInit();
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') storageFlush();
    });
    globalThis.addEventListener('beforeunload', () => { storageFlush(); });
  }

  function storageGet(key, fallback) {
    return store.has(key) ? store.get(key) : fallback;
  }

  function storageSet(key, value) {
    store.set(key, value);
    if (ready) {
      dirty.add(key);
      scheduleFlush(FLUSH_DELAY_MS);
    }
  }

  function storageRemove(key) {
    const existed = store.delete(key);
    if (existed && ready) {
      dirty.add(key);
      scheduleFlush(FLUSH_DELAY_MS);
    }
  }

  function storageKeys() {
    return Array.from(store.keys());
  }

  function scheduleFlush(delay) {
    if (flushTimer !== null) return;
    flushTimer = setTimeout(() => {
      flushTimer = null;
      storageFlush();
    }, delay);
  }

  // A settings call that never settles fails after this long, so the chain of writes goes on.
  const SETTINGS_CALL_TIMEOUT_MS = 15000;

  function settingsCall(cmd, args) {
    let timer = null;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${cmd} did not answer`)), SETTINGS_CALL_TIMEOUT_MS);
    });
    return Promise.race([QuorBridge.invoke(cmd, args), late]).finally(() => clearTimeout(timer));
  }

  let failedFlushes = 0;

  async function flushOnce() {
    if (!ready || dirty.size === 0) return;
    const keys = Array.from(dirty);
    dirty.clear();
    try {
      const answer = await settingsCall('settings_load');
      const settings = answer && isPlainObject(answer.settings) ? answer.settings : {};
      for (const k of keys) {
        if (store.has(k)) settings[k] = store.get(k);
        else delete settings[k];
      }
      await settingsCall('settings_save', { settings });
      failedFlushes = 0;
    } catch (err) {
      for (const k of keys) dirty.add(k);
      failedFlushes += 1;
      // A save that keeps failing (a full disk, a file that grew too large) is not retried for
      // ever: the changes stay here, and the next change tries again.
      if (failedFlushes < FLUSH_ATTEMPTS) scheduleFlush(FLUSH_RETRY_MS);
      else if (failedFlushes === FLUSH_ATTEMPTS) {
        showToast(`Settings could not be saved (${errText(err) || 'unknown error'}). Changes are kept until the app closes; `
          + 'the next change tries again.', 'warning', 10000);
      }
    }
  }

  function storageFlush() {
    flushChain = flushChain.then(flushOnce, flushOnce).catch(() => {});
    return flushChain;
  }


  // The one pending creation of a new inventory item, settled by the grid's "created" event:
  // a newer creation supersedes it; it fails after timeoutMs with timeoutText, or with the
  // request's own error.
  function creationWaiter(timeoutMs, timeoutText) {
    let pending = null;
    const settle = (how, value) => {
      if (!pending) return;
      const p = pending;
      pending = null;
      clearTimeout(p.timer);
      p[how](value);
    };
    return {
      wait() {
        settle('reject', new Error('Superseded'));
        return new Promise((resolve, reject) => {
          const timer = setTimeout(() => {
            if (pending && pending.timer === timer) pending = null;
            reject(new Error(timeoutText));
          }, timeoutMs);
          pending = { resolve, reject, timer };
        });
      },
      created(payload) { if (payload && payload.itemId) settle('resolve', payload); },
      fail(err) { settle('reject', err); },
    };
  }

  // Asks for a name, requests the item and waits for the grid to confirm it; answers the
  // confirmed item's payload with the typed name, or null when the resident cancelled or it
  // failed (the failure is shown). Dialogs and toasts go through the module's own object, so a
  // page or a test may replace them.
  async function createNamedItem({ waiter, title, message, value, request, done, failed }) {
    const typed = await QuorUtils.prompt({ title, message, confirmLabel: 'Create', value });
    if (typed === null || typed === undefined || !String(typed).trim()) return null;
    const name = String(typed).trim();
    const confirmed = waiter.wait();
    try {
      request(name).catch((err) => waiter.fail(err));
      const made = await confirmed;
      QuorUtils.showToast(done, 'success');
      return { made, name };
    } catch (err) {
      QuorUtils.showToast(errText(err, failed), 'error');
      return null;
    }
  }

  // Asks for a new name of an open item and renames it; answers the name the grid kept, or null.
  async function renameItem({ item, title, request, done, failed }) {
    const typed = await QuorUtils.prompt({ title, message: 'New name:', confirmLabel: 'Rename', value: item.name });
    if (typed === null || typed === undefined) return null;
    const name = String(typed).trim();
    if (!name || name === item.name.trim()) return null;
    try {
      const answer = await request(item.itemId, name);
      QuorUtils.showToast(done, 'success');
      return answer && typeof answer.name === 'string' && answer.name ? answer.name : name;
    } catch (err) {
      QuorUtils.showToast(errText(err, failed), 'error');
      return null;
    }
  }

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

  // ---- a view's own menu ----

  // The page's one menu element (#context-menu) as one view's own: `owner` marks it, so a view
  // hides only a menu it opened. Entries are { label, run, disabled, title }; a chosen entry
  // closes the menu and gives the focus back to the origin element before it runs.
  function ownedMenu(owner, ariaLabel) {
    const MARGIN = 8;
    const element = () => document.getElementById('context-menu');

    function hide() {
      const menu = element();
      if (menu && menu.dataset.owner === owner) { menu.hidden = true; menu.replaceChildren(); delete menu.dataset.owner; }
    }

    function show(entries, x, y, origin) {
      const menu = element();
      if (!menu) return;
      menu.replaceChildren();
      menu.dataset.owner = owner;
      menu.setAttribute('role', 'menu');
      if (ariaLabel) menu.setAttribute('aria-label', ariaLabel);
      for (const entry of entries) {
        const li = document.createElement('li');
        li.setAttribute('role', 'none');
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'context-menu__item';
        b.setAttribute('role', 'menuitem');
        b.textContent = entry.label;
        if (entry.disabled) { b.disabled = true; if (entry.title) b.title = entry.title; }
        b.addEventListener('click', (ev) => {
          ev.stopPropagation();
          hide();
          if (origin && typeof origin.focus === 'function' && origin.isConnected) origin.focus();
          entry.run();
        });
        li.appendChild(b);
        menu.appendChild(li);
      }
      menu.hidden = false;
      const w = typeof window !== 'undefined' ? window.innerWidth : 1024;
      const h = typeof window !== 'undefined' ? window.innerHeight : 768;
      const box = menu.getBoundingClientRect();
      menu.style.left = `${Math.max(0, Math.min(Number(x) || 0, w - box.width - MARGIN))}px`;
      menu.style.top = `${Math.max(0, Math.min(Number(y) || 0, h - box.height - MARGIN))}px`;
      const first = menu.querySelector('button:not([disabled])');
      if (first) first.focus();
    }

    function isOpen() {
      const menu = element();
      return !!menu && !menu.hidden && menu.dataset.owner === owner;
    }

    return { show, hide, isOpen };
  }

  // ---- a view's own list of one kind of inventory item ----

  const text = (v) => (v === undefined || v === null ? '' : String(v));

  // Downloads of item text that the grid answers by an event, one pending a item: a newer request
  // for the same item supersedes the older; each fails after timeoutMs with timeoutText.
  function downloadWaiters(timeoutMs, timeoutText) {
    const pending = new Map(); // itemId -> { resolve, reject, timer }
    const take = (itemId) => {
      const w = pending.get(itemId);
      if (!w) return null;
      pending.delete(itemId);
      clearTimeout(w.timer);
      return w;
    };
    const wait = (itemId) => {
      const old = take(itemId);
      if (old) old.reject(new Error('Superseded'));
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          if (pending.get(itemId) && pending.get(itemId).timer === timer) pending.delete(itemId);
          reject(new Error(timeoutText));
        }, timeoutMs);
        pending.set(itemId, { resolve, reject, timer });
      });
    };
    return {
      // Waits for the item's text and sends the request; a refused request fails the wait.
      fetch(itemId, request) {
        const answer = wait(itemId);
        request().catch((err) => {
          const w = take(itemId);
          if (w) w.reject(err);
        });
        return answer;
      },
      // The waiter of an answered item, no longer pending; null when none waits.
      take,
      clear(err) {
        for (const w of pending.values()) {
          clearTimeout(w.timer);
          w.reject(err);
        }
        pending.clear();
      },
    };
  }

  // ---- drafts, apart from the settings ----

  // Unsaved editor text lives in the core's own bounded draft store, never in the settings file:
  // large drafts would make every settings save fail. key (prefix + item id) -> { itemId, text, ts }.
  const drafts = new Map();
  const draftPrefixes = new Set();
  let draftsLoaded = false;
  let draftWarned = false;

  function warnDraft(err) {
    if (draftWarned) return;
    draftWarned = true;
    showToast(`Unsaved changes could not be kept on this device (${errText(err) || 'unknown error'}).`, 'warning', 8000);
  }

  // Earlier versions kept drafts in the settings: each moves to the draft store, and leaves the
  // settings once the store has it.
  function migrateDrafts(prefix) {
    if (!draftsLoaded || !ready) return;
    for (const key of Array.from(store.keys())) {
      if (!key.startsWith(prefix)) continue;
      const value = store.get(key);
      if (drafts.has(key)) { storageRemove(key); continue; }
      drafts.set(key, value);
      QuorBridge.invoke('draft_save', { key, value }).then(() => storageRemove(key), () => {});
    }
  }

  async function draftsInit() {
    try {
      const answer = await QuorBridge.invoke('drafts_load');
      const all = answer && isPlainObject(answer.drafts) ? answer.drafts : {};
      for (const [k, v] of Object.entries(all)) if (!drafts.has(k)) drafts.set(k, v);
    } catch (_) {
      return;
    }
    draftsLoaded = true;
    for (const prefix of draftPrefixes) migrateDrafts(prefix);
  }

  // Unsaved editor text of an item, kept under prefix + item id across reloads.
  function draftStore(prefix) {
    draftPrefixes.add(prefix);
    migrateDrafts(prefix);
    const key = (itemId) => prefix + itemId;
    const remove = (itemId) => {
      const k = key(itemId);
      storageRemove(k);
      if (!drafts.delete(k)) return;
      QuorBridge.invoke('draft_delete', { key: k }).catch(() => {});
    };
    return {
      remove,
      keep(itemId, value) {
        const k = key(itemId);
        const draft = { itemId, text: value, ts: Date.now() };
        drafts.set(k, draft);
        QuorBridge.invoke('draft_save', { key: k, value: draft }).then(() => { draftWarned = false; }, warnDraft);
      },
      // Offers a kept draft over the loaded text: one equal to it is dropped, another is handed
      // to apply and announced.
      restore(itemId, loadedText, apply) {
        const draft = drafts.has(key(itemId)) ? drafts.get(key(itemId)) : storageGet(key(itemId), null);
        if (!draft || typeof draft.text !== 'string') return;
        if (draft.text === loadedText) {
          remove(itemId);
          return;
        }
        apply(draft.text);
        QuorUtils.showToast('Restored unsaved changes', 'info');
      },
    };
  }

  // The editor beside such a list: `prefix` names its parts (prefix-state, prefix-save,
  // prefix-editor-body, prefix-editor-empty), toolIds its item buttons, panelId the panel that
  // shows the editor on narrow screens. current() is the open item ({ itemId, name, dirty }) or
  // null, saving() whether a save runs; drafts is the view's draftStore.
  function itemEditor({ prefix, toolIds, panelId, current, saving, drafts }) {
    const byId = (id) => document.getElementById(id);

    function setState(label, kind) {
      const el = byId(`${prefix}-state`);
      if (!el) return;
      el.textContent = label;
      el.className = 'script-editor__state' + (kind ? ` script-editor__state--${kind}` : '');
    }

    function setTools(visible) {
      for (const id of toolIds) {
        const b = byId(id);
        if (b) b.hidden = !visible;
      }
      const body = byId(`${prefix}-editor-body`);
      if (body) body.hidden = !visible;
      const empty = byId(`${prefix}-editor-empty`);
      if (empty) empty.hidden = visible;
    }

    function updateSaveButton() {
      const b = byId(`${prefix}-save`);
      const o = current();
      if (b) b.disabled = !(o && o.dirty) || saving();
    }

    function markDirty() {
      const o = current();
      if (!o) return;
      if (!o.dirty) {
        o.dirty = true;
        setState('Modified', 'dirty');
      }
      updateSaveButton();
    }

    function openEditor(open) {
      const panel = byId(panelId);
      if (panel) panel.classList.toggle('panel--scripts--editor-open', open);
    }

    // Before another item opens: unsaved changes of the open one (and its draft) go only when the
    // resident confirms; answers whether to go on. Views ask only while the open item is dirty,
    // so that opening stays synchronous otherwise.
    async function discardChanges(unnamed) {
      const o = current();
      if (!o || !o.dirty) return true;
      const name = o.name || unnamed;
      const ok = await QuorUtils.confirm({
        title: 'Discard changes?', message: `"${name}" has unsaved changes.`, confirmLabel: 'Discard', danger: true,
      });
      if (!ok) return false;
      drafts.remove(o.itemId);
      return true;
    }

    return { setState, setTools, updateSaveButton, markDirty, openEditor, discardChanges };
  }

  // The resident's items of one kind (scripts, notecards) for a view: fetched once a session by
  // fetch() (an array, or an object with the array under field), sorted by name, filtered by what
  // is typed in filterId, drawn as buttons in boxId with a status line in statusId. noun is the
  // plural the status names; unnamed labels an item without a name; openId() is the open item's id, or null.
  function itemList({ boxId, statusId, filterId, noun, unnamed, fetch, field, failed, openId }) {
    const s = { items: [], loaded: false, loading: false, loadError: '', truncated: false, drawn: null, drawnBox: null, rows: [] };
    const byId = (id) => document.getElementById(id);
    const online = () => QuorState.gridOnline();

    function sort() {
      const collator = new Intl.Collator(undefined, { sensitivity: 'base' });
      s.items = s.items
        .map((e, i) => ({ e, i }))
        .sort((a, b) => collator.compare(text(a.e.name), text(b.e.name)) || a.i - b.i)
        .map((x) => x.e);
    }

    function statusText(shown) {
      if (s.loading) return `Loading ${noun}...`;
      if (s.loadError) return s.loadError;
      if (s.loaded && s.items.length === 0) return `No ${noun} yet.`;
      if (s.loaded && shown === 0) return `No ${noun} match.`;
      if (!s.loaded && !online()) return `Log in to see your ${noun}.`;
      if (s.loaded && s.truncated) return 'Your inventory is large: only part of it is listed.';
      return '';
    }

    // The list's buttons are built once per list of items; a filter only hides and shows them.
    function render() {
      const box = byId(boxId);
      const f = byId(filterId);
      const filter = f ? f.value.trim().toLowerCase() : '';
      let shown = 0;
      if (box) {
        const open = openId();
        if (s.drawn !== s.items || s.drawnBox !== box) {
          s.rows = [];
          const frag = document.createDocumentFragment();
          for (const entry of s.items) {
            const li = document.createElement('li');
            const btn = document.createElement('button');
            btn.type = 'button';
            btn.className = 'scripts-list__item';
            const label = text(entry.name) || unnamed;
            btn.textContent = label;
            btn.title = label;
            btn.dataset.itemId = entry.itemId;
            btn.dataset.copy = entry.itemId;
            btn.dataset.copyLabel = 'Copy item UUID';
            li.appendChild(btn);
            frag.appendChild(li);
            s.rows.push({ li, btn, id: entry.itemId, key: text(entry.name).toLowerCase(), open: false, shown: true });
          }
          box.replaceChildren(frag);
          s.drawn = s.items;
          s.drawnBox = box;
        }
        for (const r of s.rows) {
          const show = !filter || r.key.includes(filter);
          if (show !== r.shown) { r.li.hidden = !show; r.shown = show; }
          const isOpen = open !== null && open === r.id;
          if (isOpen !== r.open) { r.btn.classList.toggle('scripts-list__item--open', isOpen); r.open = isOpen; }
          if (show) shown += 1;
        }
      } else {
        shown = s.items.filter((e) => !filter || text(e.name).toLowerCase().includes(filter)).length;
      }
      const status = byId(statusId);
      if (status) {
        const line = statusText(shown);
        status.textContent = line;
        status.hidden = !line;
      }
    }

    // A load asked for while one runs answers when that one ends.
    let inFlight = null;
    function load(force) {
      if (s.loading) return inFlight;
      if ((s.loaded && !force) || !online()) return Promise.resolve();
      s.loading = true;
      s.loadError = '';
      render();
      inFlight = (async () => {
        try {
          const answer = await fetch();
          const list = Array.isArray(answer) ? answer : answer && Array.isArray(answer[field]) ? answer[field] : [];
          s.items = list.slice();
          s.truncated = !!(answer && !Array.isArray(answer) && answer.truncated);
          s.loaded = true;
        } catch (err) {
          s.loadError = errText(err) || failed;
        }
        s.loading = false;
        render();
      })();
      return inFlight;
    }

    const entryOf = (itemId) => s.items.find((e) => e.itemId === itemId) || null;

    // Opens the item with this inventory id with `open` (the list is loaded first when it is not
    // yet); answers whether it was found.
    async function openById(itemId, open) {
      await load(false);
      const entry = entryOf(String(itemId || ''));
      if (!entry) return false;
      await open(entry);
      return true;
    }

    // Creates a named item (see createNamedItem), lists it as the resident's own and opens it.
    async function create({ open, ...ask }) {
      if (!online()) return;
      const result = await QuorUtils.createNamedItem(ask);
      if (!result) return;
      const { made, name } = result;
      const st = QuorState.get();
      const own = st && st.agent && st.agent.id ? text(st.agent.id) : '';
      const entry = {
        itemId: text(made.itemId), assetId: text(made.assetId), creatorId: own, lastOwnerId: own,
        name: text(made.name) || name,
      };
      s.items = s.items.filter((e) => e.itemId !== entry.itemId);
      s.items.push(entry);
      sort();
      render();
      try {
        await open(entry);
      } catch (err) {
        QuorUtils.showToast(errText(err) || ask.failed, 'error');
      }
    }

    // Renames the open item (see renameItem) and shows it, in titleId and the list, under the
    // name the grid kept.
    async function rename({ titleId, ...ask }) {
      const newName = await QuorUtils.renameItem(ask);
      if (!newName) return null;
      ask.item.name = newName;
      const title = byId(titleId);
      if (title) title.textContent = newName;
      const entry = entryOf(ask.item.itemId);
      if (entry) entry.name = newName;
      sort();
      render();
      return newName;
    }

    function reset() {
      s.items = [];
      s.loaded = false;
      s.loading = false;
      s.loadError = '';
      s.truncated = false;
    }

    return { render, load, entryOf, openById, create, rename, reset };
  }

  return {
    NIL_UUID, uuid, isUuid, normUuid, isNilId, xorSessionId,
    formatTime, formatSltTime, formatRelative, formatZavoraBalance,
    initials, agentNameLines, lower, escapeHtml, errText, clamp, distance3d, debounce,
    bindAutoGrowTextarea, shouldPreserveDraft, showToast,
    confirm, prompt, choose, alert, dismissDialog,
    confirmThen,
    storageInit, storageGet, storageSet, storageRemove, storageKeys, storageFlush,
    creationWaiter, createNamedItem, renameItem, downloadWaiters, draftStore, itemList, itemEditor, ownedMenu, moduleCalls,
    provide, module, callModule, moduleFaults, raiseToTop,
  };
})();
QuorUtils.provide('QuorUtils', QuorUtils);
