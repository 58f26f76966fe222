/*
 * QuorGaming, the app bar: region, maturity and clock, the account menu and the "More" menu.
 */
var QuorGamingParts = QuorGamingParts || {};
QuorGamingParts.appbar = (shared) => {
  'use strict';

  const { EXTERNAL_PAGES, m, $, isObj, glob, utils, toast, storeState, connectedNow, call, gridWords, setImportant, openExternal } = shared;
  // From the other sections, bound once every section is loaded.
  let openPreferences, openLegal;
  shared.link(() => ({ openPreferences, openLegal } = shared));

  // ---- app bar and account menu ---------------------------------------------------

  function maturityWord(region) {
    if (!isObj(region)) return '';
    const raw = region.access !== undefined ? region.access : region.regionAccess;
    if (raw === undefined || raw === null || raw === '') return '';
    const n = Number(raw);
    if (n === 42) return 'Adult';
    if (n === 21) return 'Moderate';
    if (n === 13) return 'General';
    return String(raw).trim();
  }

  function sltClock(date) {
    try {
      if (!m.sltFormat) m.sltFormat = new Intl.DateTimeFormat('en-US', { timeZone: 'America/Los_Angeles', hour: 'numeric', minute: '2-digit' });
      return `${m.sltFormat.format(date || new Date())} SLT`;
    } catch (_) { return '--:-- SLT'; }
  }

  function renderAppBar() {
    const s = storeState();
    const bal = $('gaming-balance-value');
    if (bal) {
      const n = Number(s.zavoraBalance);
      bal.textContent = s.zavoraBalance === null || s.zavoraBalance === undefined || !Number.isFinite(n) ? '—' : n.toLocaleString();
    }
    const clock = $('gaming-top-slt');
    if (clock) clock.textContent = sltClock();
    const region = $('zoph-region-chip');
    if (region) {
      const r = isObj(s.region) ? s.region : {};
      const name = String(r.name || r.regionName || '').trim();
      region.textContent = connectedNow() ? (name || 'Region') : 'Offline';
      region.title = name ? `Region details: ${name}` : 'Region details';
    }
    const badge = $('zoph-social-im-badge');
    if (badge) {
      const unread = Number(s.unreadIm) || 0;
      badge.textContent = String(unread);
      badge.hidden = unread <= 0;
    }
  }

  function accountNames(agent) {
    const a = isObj(agent) ? agent : {};
    const pick = (...vals) => vals.map((v) => String(v == null ? '' : v).trim()).find(Boolean) || '';
    return {
      display: pick(a.displayName, a.name, a.legacyName, a.userName) || 'Resident',
      second: pick(a.userName, a.legacyName) || 'Connected',
    };
  }

  function renderAccount() {
    const s = storeState();
    const nameEl = $('gaming-account-name');
    const userEl = $('gaming-account-username');
    const host = $('gaming-account-avatar');
    const up = connectedNow();
    const agent = isObj(s.agent) ? s.agent : null;
    // A lost session keeps the resident's name; the second line says whether it is coming back.
    const lost = !up && !!agent && s.connected === true && s.sessionLost === true;
    const names = up ? accountNames(agent)
      : lost ? { display: accountNames(agent).display, second: s.connecting ? 'Reconnecting...' : 'Offline' }
        : { display: 'Resident', second: 'Offline' };
    if (nameEl) nameEl.textContent = names.display;
    if (userEl) userEl.textContent = names.second;
    if (!host) return;
    const id = agent && agent.id ? String(agent.id) : '';
    const thumb = glob('QuorAvatarThumb');
    if (id && thumb && typeof thumb.mountIn === 'function') {
      try {
        thumb.mountIn(host, id, { label: names.display, online: up, resolveImage: true, size: 'sm', className: 'gaming-account-thumb' });
        return;
      } catch (_) { /* fall through to the star */ }
    }
    if (!id) host.textContent = '★';
  }

  function positionAccountMenu() {
    positionMenu($('gaming-account-menu'), $('gaming-account'));
    positionMenu($('zoph-more-menu'), $('zoph-primary-more'));
  }

  // Under its button, their right edges aligned, wholly in the window at every interface scale.
  function positionMenu(menu, btn) {
    if (!menu || !btn || menu.hidden) return;
    setImportant(menu, 'width', `${Math.max(menu.offsetWidth || 0, 220)}px`);
    const u = utils();
    if (u && typeof u.placePopup === 'function') u.placePopup(menu, { anchor: btn }, { align: 'end', gap: 8, below: true, important: true });
  }

  function setAccountMenu(open) {
    const menu = $('gaming-account-menu');
    const btn = $('gaming-account');
    m.accountMenuOpen = !!open && !!menu;
    if (menu) menu.hidden = !m.accountMenuOpen;
    if (btn) btn.setAttribute('aria-expanded', m.accountMenuOpen ? 'true' : 'false');
    if (m.accountMenuOpen) markGridPages(menu);
    if (m.accountMenuOpen) positionMenu(menu, btn);
  }

  // The account and shopping pages are Second Life's own; a grid given by its login address
  // names none, and its entries say so instead of opening the main grid's pages.
  const GRID_PAGE_NAMES = { account: 'account settings page', marketplace: 'Marketplace' };
  function gridPage(kind) {
    const grid = String(storeState().grid || 'agni').toLowerCase();
    return grid === 'agni' || grid === 'aditi' ? EXTERNAL_PAGES[kind] : '';
  }

  function markGridPages(menu) {
    for (const kind of Object.keys(GRID_PAGE_NAMES)) {
      const item = menu.querySelector(`[data-account-action="${kind}"]`);
      if (!item) continue;
      const none = !gridPage(kind);
      item.classList.toggle('gaming-account-menu__none', none);
      let note = item.querySelector('.gaming-account-menu__note');
      if (none && !note) {
        note = document.createElement('span');
        note.className = 'gaming-account-menu__note';
        note.textContent = 'none on this grid';
        item.append(' ', note);
      } else if (!none && note) {
        note.previousSibling.remove();
        note.remove();
      }
    }
  }

  function openGridPage(kind) {
    const url = gridPage(kind);
    if (url) openExternal(url);
    else toast(`This grid has no ${GRID_PAGE_NAMES[kind]}.`, 'info');
  }

  // "More": the workspaces without an app-bar item of their own, and Preferences.
  function setMoreMenu(open) {
    const menu = $('zoph-more-menu');
    const btn = $('zoph-primary-more');
    m.moreMenuOpen = !!open && !!menu;
    if (menu) menu.hidden = !m.moreMenuOpen;
    if (btn) btn.setAttribute('aria-expanded', m.moreMenuOpen ? 'true' : 'false');
    if (!m.moreMenuOpen) return;
    positionMenu(menu, btn);
    const first = menu.querySelector('button');
    if (first) first.focus();
  }

  async function accountAction(action) {
    setAccountMenu(false);
    const s = storeState();
    switch (action) {
      case 'profile': {
        const id = isObj(s.agent) ? s.agent.id : '';
        if (id) call('QuorProfile', 'openAvatar', id, { agent: s.agent });
        return;
      }
      case 'account': openGridPage('account'); return;
      case 'marketplace': openGridPage('marketplace'); return;
      case 'buy-currency': call('QuorCurrency', 'open'); return;
      case 'preferences': openPreferences(); return;
      case 'legal': openLegal(); return;
      case 'logout': {
        if (m.prefs.confirmLogout !== false && (s.connected || s.connecting)) {
          const u = utils();
          let ok = true;
          try {
            ok = u && typeof u.confirm === 'function'
              ? await u.confirm({ title: 'Log out?', message: `Log out of ${gridWords()}?`, confirmLabel: 'Log Out', danger: true })
              : true;
          } catch (_) { ok = false; }
          if (!ok) return;
        }
        const app = glob('QuorApp');
        if (app && typeof app.logout === 'function') Promise.resolve(app.logout({ skipConfirm: true })).catch(() => {});
        return;
      }
      default:
    }
  }

  return {
    maturityWord, renderAppBar, renderAccount, positionAccountMenu, setAccountMenu, setMoreMenu, accountAction,
    accountNames,
  };
};
