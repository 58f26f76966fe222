/*
 * QuorLogin: the login form, its error line, the challenge dialog of the
 * login dialogue and the "forget saved login" action.
 * The password is never stored anywhere.
 */
const QuorLogin = (() => {
  'use strict';

  const CREDENTIALS_KEY = 'corvale-credentials';
  const GRIDS = ['agni', 'aditi'];
  const CUSTOM_GRID = 'custom';

  const CHALLENGES = {
    tos: { title: 'Terms of Service', accept: 'I Agree', decline: 'Decline', code: false },
    critical: { title: 'Important message', accept: 'I have read this', decline: 'Cancel', code: false },
    mfa: { title: 'Two-factor authentication', accept: 'Verify', decline: 'Cancel', code: true },
  };
  const OTHER_CHALLENGE = { title: 'Action required', accept: 'Continue', decline: 'Cancel', code: false };

  let bound = false;

  const $ = (id) => (typeof document !== 'undefined' ? document.getElementById(id) : null);
  const utils = () => (typeof QuorUtils !== 'undefined' && QuorUtils ? QuorUtils : null);

  // The multi-factor records the adapter keeps, one per grid and account.
  const mfaKeys = () => QuorUtils.storageKeys().filter((k) => QuorSLBridge.isMfaStorageKey(k));

  function patchState(fields) {
    try {
      if (typeof QuorState !== 'undefined' && QuorState && typeof QuorState.patch === 'function') QuorState.patch(fields);
    } catch (_) { /* ignored */ }
  }

  function showError(message) {
    const el = $('login-error');
    if (!el) return;
    const t = String(message == null ? '' : message);
    el.textContent = t;
    el.hidden = !t;
  }

  // A session the core still runs that this page could not come back to: it is never left
  // online behind the form; the resident can end it here.
  function offerRunningLogout() {
    showError('A session is still running in the background, but this page could not return to it.');
    const error = $('login-error');
    if (!error || $('login-running-logout')) return;
    const btn = document.createElement('button');
    btn.type = 'button';
    btn.id = 'login-running-logout';
    btn.className = 'zoph-login-forget';
    btn.textContent = 'Log out the running session';
    btn.addEventListener('click', async () => {
      btn.disabled = true;
      try { await QuorBridge.invoke('sl_logout', {}); } catch (_) { /* the session is gone either way */ }
      btn.remove();
      showError('');
    });
    error.after(btn);
  }

  function focusField(id) {
    const el = $(id);
    if (el && typeof el.focus === 'function') el.focus();
  }

  function showScreen(loggedIn) {
    const login = $('screen-login');
    const main = $('screen-main');
    if (login) {
      login.classList.toggle('screen--active', !loggedIn);
      login.hidden = !!loggedIn;
    }
    if (main) {
      main.classList.toggle('screen--active', !!loggedIn);
      main.hidden = !loggedIn;
    }
  }

  function hasSavedLogin() {
    return QuorUtils.storageGet(CREDENTIALS_KEY, null) !== null || mfaKeys().length > 0;
  }

  function updateForgetButton() {
    const btn = $('login-forget');
    if (btn) btn.hidden = !hasSavedLogin();
  }

  // "Other grid": the resident gives the login service's address; the grid is then named by
  // the address's host.
  function showUrlFields() {
    const grid = $('login-grid');
    const fields = $('login-url-fields');
    if (fields) fields.hidden = !grid || grid.value !== CUSTOM_GRID;
  }

  function customGrid() {
    const raw = String(($('login-url') || {}).value || '').trim();
    if (!raw) return { error: 'Enter the login URL of the grid.' };
    let url;
    try { url = new URL(raw); } catch (_) { return { error: 'That login URL is not valid.' }; }
    if (url.protocol !== 'https:' && url.protocol !== 'http:') return { error: 'That login URL is not valid.' };
    return { loginUrl: url.href, grid: url.host.toLowerCase() };
  }

  function restore() {
    const saved = QuorUtils.storageGet(CREDENTIALS_KEY, null);
    const user = $('login-username');
    const grid = $('login-grid');
    const remember = $('login-remember');
    if (saved && typeof saved === 'object') {
      if (user && typeof saved.username === 'string') user.value = saved.username;
      const custom = saved.grid === CUSTOM_GRID && typeof saved.loginUrl === 'string' && saved.loginUrl;
      if (grid) grid.value = GRIDS.includes(saved.grid) || custom ? saved.grid : 'agni';
      const url = $('login-url');
      if (url && custom) url.value = saved.loginUrl;
      if (remember) remember.checked = saved.remember !== false;
    } else if (grid) {
      grid.value = 'agni';
    }
    showUrlFields();
  }

  // ---- challenge dialog ------------------------------------------------

  // Grid text is shown as text. The links module's markup is re-read in an
  // inert document and only its text, line breaks and web or grid links are
  // carried over, so nothing the grid sends can become live markup.
  const SAFE_LINK = /^(https?:|secondlife:)/i;

  function copySafe(from, to) {
    for (const node of Array.from(from.childNodes)) {
      if (node.nodeType === 3) {
        to.appendChild(document.createTextNode(node.nodeValue));
      } else if (node.nodeType === 1) {
        const tag = node.nodeName.toLowerCase();
        if (tag === 'br') {
          to.appendChild(document.createElement('br'));
        } else if (tag === 'a' && SAFE_LINK.test(String(node.getAttribute('href') || '').trim())) {
          const a = document.createElement('a');
          a.setAttribute('href', String(node.getAttribute('href')).trim());
          a.setAttribute('rel', 'noopener noreferrer');
          for (const attr of Array.from(node.attributes)) {
            if (/^data-[a-z0-9-]+$/.test(attr.name)) a.setAttribute(attr.name, attr.value);
          }
          a.textContent = node.textContent;
          to.appendChild(a);
        } else {
          copySafe(node, to);
        }
      }
    }
  }

  function fillChallengeBody(body, message) {
    const t = String(message == null ? '' : message).trim() || 'Please confirm to continue.';
    const s = typeof QuorSlurl !== 'undefined' && QuorSlurl ? QuorSlurl : null;
    const u = utils();
    body.textContent = '';
    if (s && typeof s.linkify === 'function' && u && typeof u.escapeHtml === 'function'
      && typeof DOMParser !== 'undefined') {
      try {
        const html = String(s.linkify(t, u.escapeHtml)).replace(/\r?\n/g, '<br>');
        const inert = new DOMParser().parseFromString(`<body>${html}</body>`, 'text/html');
        copySafe(inert.body, body);
        if (typeof s.bindLinks === 'function') s.bindLinks(body);
        return;
      } catch (_) { body.textContent = ''; }
    }
    // The grid's own words, with its web links (the terms page, say) made links as in chat.
    const shell = typeof QuorGaming !== 'undefined' && QuorGaming && typeof QuorGaming.appendLinkedText === 'function' ? QuorGaming : null;
    const lines = t.split(/\r?\n/);
    lines.forEach((line, i) => {
      if (i) body.appendChild(document.createElement('br'));
      if (shell) shell.appendLinkedText(body, line);
      else body.appendChild(document.createTextNode(line));
    });
  }

  function openDialog(dialog) {
    if (typeof dialog.showModal === 'function') {
      try { dialog.showModal(); return; } catch (_) { /* fall back to the attribute */ }
    }
    dialog.setAttribute('open', '');
  }

  function closeDialog(dialog) {
    const u = utils();
    if (u && typeof u.dismissDialog === 'function') {
      try { u.dismissDialog(dialog); return; } catch (_) { /* fall through */ }
    }
    if (typeof dialog.close === 'function') {
      try { dialog.close(); } catch (_) { /* ignored */ }
    }
    dialog.removeAttribute('open');
  }

  function askChallenge(challenge) {
    const c = challenge && typeof challenge === 'object' ? challenge : {};
    const look = CHALLENGES[c.type] || OTHER_CHALLENGE;
    const dialog = $('login-challenge');
    if (!dialog) return Promise.resolve({ action: 'decline' });
    const form = $('login-challenge-form');
    const title = $('challenge-title');
    const body = $('challenge-body');
    const fields = $('challenge-mfa-fields');
    const token = $('challenge-mfa-token');
    const remember = $('challenge-mfa-remember');
    const accept = $('challenge-accept');
    const decline = $('challenge-decline');

    if (title) title.textContent = look.title;
    if (body) fillChallengeBody(body, c.message);
    if (accept) accept.textContent = look.accept;
    if (decline) decline.textContent = look.decline;
    if (fields) fields.hidden = !look.code;
    if (look.code) {
      if (token) token.value = '';
      if (remember) remember.checked = true;
    }

    return new Promise((resolve) => {
      let done = false;
      const finish = (answer) => {
        if (done) return;
        done = true;
        if (form) form.removeEventListener('submit', onSubmit);
        if (accept) accept.removeEventListener('click', onAccept);
        if (decline) decline.removeEventListener('click', onDecline);
        dialog.removeEventListener('cancel', onCancel);
        dialog.removeEventListener('close', onClose);
        closeDialog(dialog);
        resolve(answer);
      };
      const tryAccept = () => {
        if (!look.code) { finish({ action: 'accept' }); return; }
        const code = token ? String(token.value || '').trim() : '';
        if (!code) {
          if (token) token.focus();
          return;
        }
        finish({ action: 'submit', token: code, rememberMfa: remember ? !!remember.checked : true });
      };
      const onSubmit = (ev) => { ev.preventDefault(); tryAccept(); };
      const onAccept = (ev) => { ev.preventDefault(); tryAccept(); };
      const onDecline = (ev) => { ev.preventDefault(); finish({ action: 'decline' }); };
      const onCancel = (ev) => { ev.preventDefault(); finish({ action: 'decline' }); };
      const onClose = () => finish({ action: 'decline' });
      if (form) form.addEventListener('submit', onSubmit);
      if (accept) accept.addEventListener('click', onAccept);
      if (decline) decline.addEventListener('click', onDecline);
      dialog.addEventListener('cancel', onCancel);
      dialog.addEventListener('close', onClose);
      openDialog(dialog);
      if (look.code && token) token.focus();
    });
  }

  // ---- submit and forget -----------------------------------------------

  function startText() {
    try {
      if (typeof window !== 'undefined' && typeof window.ZophClientLoginStart === 'function') {
        const s = window.ZophClientLoginStart();
        if (typeof s === 'string' && s) return s;
      }
    } catch (_) { /* fall back to the last location */ }
    return 'last';
  }

  async function submit(ev) {
    if (ev && typeof ev.preventDefault === 'function') ev.preventDefault();
    showError('');
    const username = ($('login-username') || {}).value || '';
    const password = ($('login-password') || {}).value || '';
    let grid = ($('login-grid') || {}).value || 'agni';
    let loginUrl = '';
    // Nothing is sent without both: the grid would only answer with a refusal.
    if (!username.trim()) { showError('Enter your username.'); focusField('login-username'); return; }
    if (!password) { showError('Enter your password.'); focusField('login-password'); return; }
    if (grid === CUSTOM_GRID) {
      const custom = customGrid();
      if (custom.error) { showError(custom.error); return; }
      ({ grid, loginUrl } = custom);
    }
    const rememberBox = $('login-remember');
    const remember = rememberBox ? !!rememberBox.checked : false;
    const start = startText();

    const app = typeof window !== 'undefined' ? window.QuorApp : undefined;
    if (!app || typeof app.login !== 'function') {
      showError('Viewer failed to load. Hard-refresh (Ctrl+Shift+R) and check the browser console.');
      return;
    }
    if (typeof QuorSLBridge === 'undefined' || !QuorSLBridge) {
      showError('Protocol module failed to load. Hard-refresh (Ctrl+Shift+R).');
      return;
    }

    const btn = $('login-submit');
    if (btn) { btn.disabled = true; btn.textContent = 'Connecting...'; }
    patchState({ connecting: true });
    // Unchecked, nothing of this login stays on disk, whatever the attempt brings.
    if (!remember && QuorUtils.storageGet(CREDENTIALS_KEY, null) !== null) {
      QuorUtils.storageRemove(CREDENTIALS_KEY);
      QuorUtils.storageFlush();
    }

    try {
      const creds = { username, password, grid, remember, start, onChallenge: askChallenge };
      if (loginUrl) creds.loginUrl = loginUrl;
      await app.login(creds);
      // Only a name that logged in is remembered.
      if (remember) {
        const saved = { username: username.trim(), grid: loginUrl ? CUSTOM_GRID : grid, remember: true };
        if (loginUrl) saved.loginUrl = loginUrl;
        QuorUtils.storageSet(CREDENTIALS_KEY, saved);
      }
      const pw = $('login-password');
      if (pw) pw.value = '';
      showScreen(true);
    } catch (e) {
      const msg = e && typeof e.message === 'string' && e.message ? e.message : (typeof e === 'string' && e ? e : 'Login failed.');
      showError(msg);
      patchState({ connecting: false });
    } finally {
      if (btn) { btn.disabled = false; btn.textContent = 'Log In'; }
      updateForgetButton();
    }
  }

  async function forget() {
    const u = utils();
    let ok = false;
    try {
      ok = u && typeof u.confirm === 'function'
        ? await u.confirm({
          title: 'Forget saved login?',
          message: 'This clears the saved username, grid, and any remembered MFA tokens on this device. Your password is never stored.',
          confirmLabel: 'Forget',
          danger: true,
        })
        : false;
    } catch (_) { ok = false; }
    if (!ok) return;
    QuorUtils.storageRemove(CREDENTIALS_KEY);
    for (const k of mfaKeys()) QuorUtils.storageRemove(k);
    const user = $('login-username');
    const pw = $('login-password');
    const grid = $('login-grid');
    const remember = $('login-remember');
    if (user) user.value = '';
    if (pw) pw.value = '';
    if (grid) grid.value = 'agni';
    if (remember) remember.checked = true;
    const url = $('login-url');
    if (url) url.value = '';
    showUrlFields();
    updateForgetButton();
    if (u && typeof u.showToast === 'function') u.showToast('Saved login and MFA tokens cleared.', 'success');
  }

  function init() {
    restore();
    try {
      if (typeof CorvaleVersion !== 'undefined' && CorvaleVersion && typeof CorvaleVersion.load === 'function') {
        Promise.resolve(CorvaleVersion.load()).catch(() => {});
      }
    } catch (_) { /* ignored */ }
    if (!bound) {
      bound = true;
      const form = $('login-form');
      if (form) form.addEventListener('submit', submit);
      const grid = $('login-grid');
      if (grid) grid.addEventListener('change', showUrlFields);
      const btn = $('login-forget');
      if (btn) btn.addEventListener('click', (ev) => { ev.preventDefault(); forget(); });
    }
    updateForgetButton();
    if (typeof QuorBridge !== 'undefined' && QuorBridge && typeof QuorBridge.keyMissing === 'function' && QuorBridge.keyMissing()) {
      showError(QuorBridge.KEY_MISSING);
    }
  }

  return { init, showScreen, showError, askChallenge, submit, forget, updateForgetButton, offerRunningLogout };
})();
QuorUtils.provide('QuorLogin', QuorLogin);
