/*
 * QuorSessionLost: the "Connection lost" dialog over the main screen (or
 * "Session ended" when the grid ended it on purpose, with a way to log in
 * again by hand), and the offline marks of the page while a lost session is
 * browsed offline.
 */
const QuorSessionLost = (() => {
  'use strict';

  const DEFAULT_REASON = 'Disconnected from the simulator.';
  const TITLE_LOST = 'Connection lost';
  const TITLE_ENDED = 'Session ended';
  let open = false;
  let wired = false;
  let loggingIn = false;

  const $ = (id) => (typeof document !== 'undefined' ? document.getElementById(id) : null);
  const utils = () => (typeof QuorUtils !== 'undefined' && QuorUtils ? QuorUtils : null);

  function getState() {
    try {
      return typeof QuorState !== 'undefined' && QuorState && typeof QuorState.get === 'function' ? (QuorState.get() || {}) : {};
    } catch (_) { return {}; }
  }
  function patch(fields) {
    try {
      if (typeof QuorState !== 'undefined' && QuorState && typeof QuorState.patch === 'function') QuorState.patch(fields);
    } catch (_) { /* ignored */ }
  }

  // While the view is up the shell's content below it is inert; the shell's bar (navigation and
  // the account menu with Log Out) stays usable above the backdrop.
  function setBlocker(shown) {
    const b = $('session-lost-blocker');
    if (!b) return;
    b.hidden = !shown;
    b.setAttribute('aria-hidden', shown ? 'false' : 'true');
    const shell = $('gaming-panel');
    if (shell) {
      shell.removeAttribute('inert');
      for (const part of shell.children) {
        if (part !== b && part.id !== 'gaming-appbar') part.toggleAttribute('inert', shown);
      }
    }
    const again = $('session-lost-relogin');
    const first = again && !again.hidden ? again : $('session-lost-login');
    if (shown && first && typeof first.focus === 'function') first.focus();
  }

  // "Log in again": the same account, by the resident's own hand.
  function setLogInAgain(offered) {
    const again = $('session-lost-relogin');
    if (again) {
      again.hidden = !offered;
      again.disabled = false;
      again.textContent = 'Log in again';
    }
    const login = $('session-lost-login');
    if (login) login.classList.toggle('btn--primary', !offered);
    const status = $('session-lost-status');
    if (status) status.textContent = '';
    loggingIn = false;
  }

  function logInAgain() {
    const again = $('session-lost-relogin');
    if (loggingIn || !again || again.hidden) return;
    loggingIn = true;
    again.disabled = true;
    again.textContent = 'Logging in…';
    const status = $('session-lost-status');
    if (status) status.textContent = '';
    const transport = typeof QuorTransport !== 'undefined' ? QuorTransport : null;
    const done = () => {
      loggingIn = false;
      again.disabled = false;
      again.textContent = 'Log in again';
    };
    Promise.resolve().then(() => transport.reconnect()).then(done, (err) => {
      done();
      const why = err && err.message ? err.message : String(err || '');
      if (status) status.textContent = `Could not log in again${why ? `: ${why}` : '.'}`;
    });
  }

  // The backdrop shares the visible shell's stacking context, so that the shell's bar can be
  // raised above it.
  function placeInShell() {
    const b = $('session-lost-blocker');
    const shell = $('gaming-panel');
    if (b && shell && b.parentElement !== shell) shell.appendChild(b);
  }

  function updateClasses() {
    const app = $('app');
    if (!app) return;
    const s = getState();
    const lost = s.sessionLost === true;
    app.classList.toggle('app--offline', lost);
    app.classList.toggle('app--session-lost-modal', open);
    app.classList.toggle('app--logout-pulse', lost && s.sessionLostDismissed === true && !open);
  }

  // options: `ended` (the grid ended the session on purpose) and `canLogInAgain` (offer the
  // button that logs the same account in again).
  function show(reason, options) {
    const opts = options && typeof options === 'object' ? options : {};
    const textValue = String(reason == null ? '' : reason).trim() || DEFAULT_REASON;
    open = true;
    patch({ sessionLost: true, sessionLostReason: textValue, sessionLostDismissed: false });
    const r = $('session-lost-reason');
    if (r) r.textContent = textValue;
    const title = $('session-lost-title');
    if (title) title.textContent = opts.ended === true ? TITLE_ENDED : TITLE_LOST;
    setLogInAgain(opts.canLogInAgain === true);
    setBlocker(true);
    updateClasses();
    const prompt = $('teleport-prompt');
    if (prompt && (prompt.open || prompt.hasAttribute('open'))) {
      const u = utils();
      try {
        if (u && typeof u.dismissDialog === 'function') u.dismissDialog(prompt);
        else if (typeof prompt.close === 'function') prompt.close();
        else prompt.removeAttribute('open');
      } catch (_) { prompt.removeAttribute('open'); }
    }
    const u = utils();
    if (u && typeof u.showToast === 'function') {
      try { u.showToast('Session ended', 'warning', 4500); } catch (_) { /* ignored */ }
    }
  }

  function dismiss() {
    if (!open || getState().sessionLost !== true) return;
    open = false;
    setBlocker(false);
    patch({ sessionLostDismissed: true });
    updateClasses();
  }

  function hide() {
    open = false;
    setBlocker(false);
    const app = $('app');
    if (app) app.classList.remove('app--offline', 'app--session-lost-modal', 'app--logout-pulse');
  }

  function onChange(changes) {
    const c = changes && typeof changes === 'object' ? changes : {};
    if ((c.sessionLost === false || c.connected === true) && getState().sessionLost !== true) {
      open = false;
      setBlocker(false);
      updateClasses();
    }
    if ('sessionLostDismissed' in c || 'sessionLost' in c) updateClasses();
  }

  function returnToLogin() {
    const app = typeof window !== 'undefined' ? window.QuorApp : undefined;
    if (app && typeof app.logout === 'function') {
      Promise.resolve(app.logout({ skipConfirm: true })).catch(() => {});
    }
  }

  function init() {
    if (wired) return;
    wired = true;
    placeInShell();
    const login = $('session-lost-login');
    if (login) login.addEventListener('click', (ev) => { ev.preventDefault(); returnToLogin(); });
    const again = $('session-lost-relogin');
    if (again) again.addEventListener('click', (ev) => { ev.preventDefault(); logInAgain(); });
    const close = $('session-lost-dismiss');
    if (close) close.addEventListener('click', (ev) => { ev.preventDefault(); dismiss(); });
    if (typeof document !== 'undefined') {
      for (const el of document.querySelectorAll('[data-session-lost-dismiss]')) {
        el.addEventListener('click', (ev) => { ev.preventDefault(); dismiss(); });
      }
    }
    const blocker = $('session-lost-blocker');
    if (blocker) blocker.addEventListener('click', (ev) => { if (ev.target === blocker) dismiss(); });
    // Escape dismisses it when it is the page's top dialog.
    QuorUtils.trackLayer(blocker, () => dismiss());
    try {
      if (typeof QuorState !== 'undefined' && QuorState && typeof QuorState.on === 'function') {
        QuorState.on('reset', () => hide());
        QuorState.on('change', (changes) => onChange(changes));
      }
    } catch (_) { /* no store: the view still opens and closes */ }
  }

  return { init, show, dismiss, hide, isOpen: () => open };
})();
QuorUtils.provide('QuorSessionLost', QuorSessionLost);
