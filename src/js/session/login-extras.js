/*
 * QuorGaming, the login-screen extras (region fields, saved login profiles), external links
 * and the legal dialog.
 */
var QuorGamingParts = QuorGamingParts || {};
QuorGamingParts['login-extras'] = (shared) => {
  'use strict';

  const { K, MAX_PROFILES, m, $, isObj, glob, toast, invoke, setImportant, lsSet, lsJson, sSet, el } = shared;

  // ---- login-screen extras ---------------------------------------------------

  function showRegionFields() {
    const loc = $('zoph-login-location');
    const fields = $('zoph-login-region-fields');
    if (fields) fields.hidden = !loc || loc.value !== 'region';
  }

  function loginStart() {
    const loc = $('zoph-login-location');
    const choice = loc ? loc.value : 'last';
    if (choice === 'home') return 'home';
    if (choice !== 'region') return 'last';
    const region = String(($('zoph-login-region') || {}).value || '').trim();
    if (!region) return 'last';
    const coord = (id, dflt) => {
      const raw = ($(id) || {}).value;
      const n = Number(raw);
      return raw !== undefined && raw !== '' && Number.isFinite(n) ? Math.round(n) : dflt;
    };
    return `uri:${region}&${coord('zoph-login-x', 128)}&${coord('zoph-login-y', 128)}&${coord('zoph-login-z', 25)}`;
  }

  function readProfiles() {
    const list = lsJson(K.profiles);
    const text = (v) => (typeof v === 'string' ? v.trim() : '');
    return (Array.isArray(list) ? list : [])
      .filter((p) => isObj(p) && text(p.username))
      .map((p) => ({
        username: text(p.username), grid: text(p.grid) || 'agni', loginUrl: text(p.loginUrl), id: QuorUtils.lower(p.id),
        savedAt: Number(p.savedAt) || 0,
      }));
  }

  // One profile per account: the agent id when known, else the name however it was typed
  // ("Ada.Tanaka", "ada tanaka", "ada" for "Ada Resident"), on one grid.
  function profileKey(p) {
    const name = QuorUtils.lower(p.username).replace(/[.\s]+/g, ' ').replace(/ resident$/, '');
    return `${p.grid}|${p.grid === 'custom' ? p.loginUrl : ''}|${p.id || name}`;
  }

  function profileGridLabel(p) {
    if (p.grid === 'aditi') return 'Second Life Beta';
    if (p.grid !== 'custom') return 'Second Life';
    try { return new URL(p.loginUrl).host; } catch (_) { return 'Other grid'; }
  }

  function saveProfile(payload) {
    const agent = isObj(payload) && isObj(payload.agent) ? payload.agent : {};
    const field = String(($('login-username') || {}).value || '').trim();
    const name = (field || String(agent.legacyName || '').trim() || String(agent.displayName || '').trim()).trim();
    if (!name) return;
    const grid = String(($('login-grid') || {}).value || '') || 'agni';
    const loginUrl = grid === 'custom' ? String(($('login-url') || {}).value || '').trim() : '';
    const entry = { username: name, grid, loginUrl, id: QuorUtils.lower(agent.id), savedAt: Date.now() };
    const key = profileKey(entry);
    const list = readProfiles().filter((p) => profileKey(p) !== key && profileKey({ ...p, id: '' }) !== profileKey({ ...entry, id: '' }));
    list.unshift(entry);
    lsSet(K.profiles, JSON.stringify(list.slice(0, MAX_PROFILES)));
    renderProfiles();
  }

  function renderProfiles() {
    const host = $('zoph-login-profile-list');
    if (!host) return;
    host.replaceChildren();
    for (const p of readProfiles()) {
      const btn = el('button', { type: 'button', className: 'zoph-login-profile' }, [
        el('img', { src: 'assets/zoph-client-logo.png', alt: '', className: 'zoph-login-profile__logo' }),
        el('span', { className: 'zoph-login-profile__name', text: p.username }),
        el('span', { className: 'zoph-login-profile__grid', text: profileGridLabel(p) }),
      ]);
      btn.addEventListener('click', () => {
        const u = $('login-username');
        const g = $('login-grid');
        const pw = $('login-password');
        const url = $('login-url');
        if (u) u.value = p.username;
        if (url && p.grid === 'custom') url.value = p.loginUrl;
        if (g) {
          g.value = p.grid;
          g.dispatchEvent(new Event('change', { bubbles: true }));
        }
        if (pw) { pw.value = ''; pw.focus(); }
      });
      host.appendChild(btn);
    }
    const add = el('button', { type: 'button', className: 'zoph-login-profile zoph-login-profile--add' }, [
      el('span', { className: 'zoph-login-profile__logo', text: '+' }),
      el('span', { className: 'zoph-login-profile__name', text: 'Add Account' }),
      el('span', { className: 'zoph-login-profile__grid', text: 'Sign in to another account' }),
    ]);
    add.addEventListener('click', () => {
      const u = $('login-username');
      const pw = $('login-password');
      const err = $('login-error');
      if (u) u.value = '';
      if (pw) pw.value = '';
      if (err) err.hidden = true;
      if (u) u.focus();
    });
    host.appendChild(add);
  }

  function wireLoginExtras() {
    if (typeof window !== 'undefined') window.ZophClientLoginStart = loginStart;
    const loc = $('zoph-login-location');
    if (loc) {
      const stored = m.loose.loginLocation;
      loc.value = ['last', 'home', 'region'].includes(stored) ? stored : 'last';
      showRegionFields();
      loc.addEventListener('change', () => {
        showRegionFields();
        m.loose.loginLocation = loc.value;
        sSet(K.loginLocation, loc.value);
      });
    }
    const eye = $('zoph-login-password-eye');
    if (eye) {
      eye.setAttribute('aria-label', 'Show password');
      eye.addEventListener('click', (ev) => {
        ev.preventDefault();
        const pw = $('login-password');
        if (!pw) return;
        const show = pw.type === 'password';
        pw.type = show ? 'text' : 'password';
        eye.setAttribute('aria-label', show ? 'Hide password' : 'Show password');
        eye.title = show ? 'Hide password' : 'Show password';
        eye.classList.toggle('zoph-login-password-eye--shown', show);
      });
    }
    renderProfiles();
  }

  // ---- legal dialog --------------------------------------------------------------

  function openLegal() {
    const d = $('zoph-legal-dialog');
    if (!d) return;
    d.hidden = false;
    d.removeAttribute('aria-hidden');
    setImportant(d, 'pointer-events', 'auto');
    if (document.body) document.body.classList.add('zoph-modal-open');
    const version = $('zoph-legal-version');
    if (version && !version.textContent) {
      invoke('bridge_version').then((v) => {
        const label = typeof CorvaleVersion !== 'undefined' ? CorvaleVersion.labelOf(v) : (v && v.displayVersion);
        if (typeof label === 'string') version.textContent = label;
      }).catch(() => {});
    }
  }
  function closeLegal() {
    const d = $('zoph-legal-dialog');
    if (!d) return;
    d.hidden = true;
    d.setAttribute('aria-hidden', 'true');
    d.style.removeProperty('pointer-events');
    if (document.body && !m.prefsOpen) document.body.classList.remove('zoph-modal-open');
  }
  const legalOpen = () => { const d = $('zoph-legal-dialog'); return !!d && !d.hidden; };

  return {
    showRegionFields, loginStart, saveProfile, wireLoginExtras, openLegal, closeLegal, legalOpen,
  };
};
