/*
 * QuorGaming, session reset and events: the core's and the store's events, the shell's
 * controls and the app bar's height.
 */
var QuorGamingParts = QuorGamingParts || {};
QuorGamingParts['shell-events'] = (shared) => {
  'use strict';

  const {
    HOME_GROUP, EXTERNAL_PAGES, m, $, isObj, glob, utils, invoke, storeState, showSocialTab, activateWorkspace,
    applySideCards, scheduleRender, render, openExternal,
  } = shared;
  // From the other sections, bound once every section is loaded.
  let applyAppearance, onAccountConnected, cancelPreferences, saveProfile, closeLegal,
    playUiSound, positionAccountMenu, setAccountMenu, setMoreMenu, accountAction, isBlockedMessage,
    openPeopleDialog, inv, showEditor, closeResidentMenu;
  shared.link(() => ({
    applyAppearance, onAccountConnected, cancelPreferences, saveProfile, closeLegal,
    playUiSound, positionAccountMenu, setAccountMenu, setMoreMenu, accountAction, isBlockedMessage,
    openPeopleDialog, inv, showEditor, closeResidentMenu,
  } = shared));

  // Where each view of the page stands in the shell: a workspace, or the people dialog.
  const SHELL_PLACE = {
    chat: 'nearby', buddies: 'friends', interact: 'objects', notecards: 'inventory', scripts: 'inventory',
    search: 'dialog', radar: 'dialog',
  };

  // ---- session reset and events ----------------------------------------------------------

  // The shell's own part of a session's end; each room's section empties its own state on the
  // store's "reset".
  function sessionReset() {
    m.startupPlayed = false;
    setAccountMenu(false);
    setMoreMenu(false);
    for (const e of document.querySelectorAll('.gaming-context-menu, .gaming-popover')) e.hidden = true;
    activateWorkspace('nearby');
    applySideCards();
    scheduleRender();
  }

  function onStoreChange(patch) {
    const p = isObj(patch) ? patch : {};
    if (p.connected === true && !m.startupPlayed) {
      m.startupPlayed = true;
      playUiSound('startup');
    }
    // A view any module opens ends visible in the shell.
    if (p.activeTab !== undefined && !m.ownNav) {
      const tab = p.activeTab;
      const place = SHELL_PLACE[tab] || tab;
      const dialog = $('zoph-people-dialog');
      if (place === 'dialog') openPeopleDialog(tab);
      else if (tab === 'buddies' && dialog && dialog.open) { /* the people dialog shows the friends list */ }
      else if (place === 'inventory' && m.workspace === 'inventory') showEditor(tab);
      else if (place !== m.workspace || (place === 'map') !== m.worldMode) {
        if (place === 'inventory') inv.editor = tab;
        activateWorkspace(place);
      }
    }
    scheduleRender();
  }

  function wireEvents() {
    const t = glob('QuorTransport');
    if (t && typeof t.on === 'function') {
      t.on('connected', (payload) => {
        const changed = onAccountConnected(payload);
        // The saved profile (drawn on the login screen, which is giving way) and the block
        // list and object scan requests follow the event.
        setTimeout(() => {
          saveProfile(payload);
          invoke('sl_request_mute_list').catch(() => {});
          invoke('sl_object_scan', { enable: true }).catch(() => {});
        }, 0);
        if (changed) scheduleRender();
      });
      for (const name of ['buddies-updated', 'parcel-updated']) t.on(name, () => scheduleRender());
    }
    const s = glob('QuorState');
    if (s && typeof s.on === 'function') {
      s.on('reset', sessionReset);
      s.on('change', onStoreChange);
      s.on('im', (payload) => {
        const msg = isObj(payload) ? payload.message : null;
        if (!isObj(msg)) return;
        if (msg.outgoing) playUiSound('sent', 40);
        else if (msg.text && m.prefs.imSounds !== false && !isBlockedMessage(msg)) playUiSound('receive', 90);
        signUnseenIm(payload.sessionId, msg);
        scheduleRender();
      });
      s.on('im-session-new', () => {
        const a = document.activeElement;
        const typing = a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA');
        if (m.prefs.autoOpenIm !== false && !typing) {
          if (HOME_GROUP.includes(m.workspace) && !m.worldMode) activateWorkspace('im');
          else showSocialTab('im');
        }
        scheduleRender();
      });
      s.on('im-sessions-updated', () => scheduleRender());
      s.on('radar-update', () => scheduleRender());
    }
  }

  // Whether an element shows inside the window as it stands (not scrolled away, nor hidden).
  function inWindow(el) {
    if (!el || !el.isConnected || (typeof el.checkVisibility === 'function' && !el.checkVisibility({ visibilityProperty: true }))) return false;
    const u = utils();
    const r = u && typeof u.viewportRect === 'function' ? u.viewportRect(el) : el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && r.bottom > 0 && r.right > 0 && r.top < window.innerHeight && r.left < window.innerWidth;
  }

  // A message that counts as unread arriving while the IM tab is out of sight (below the fold
  // on a phone, or another workspace open) is told in a toast that names the conversation, not
  // what was said: one for each conversation, however many lines follow while it shows.
  function signUnseenIm(sessionId, msg) {
    if (msg.outgoing || msg.restored || isBlockedMessage(msg)) return;
    const sessions = storeState().imSessions;
    const s = isObj(sessions) ? sessions[sessionId] : null;
    if (!isObj(s) || s.muted || !(s.unread > 0) || inWindow(document.querySelector('[data-zoph-social-tab="im"]'))) return;
    const from = s.type && s.type !== 'p2p'
      ? `in ${String(s.title || '').trim() || 'a group chat'}`
      : `from ${String(msg.fromName || (isObj(s.participant) && s.participant.name) || '').trim() || 'a resident'}`;
    const u = utils();
    try { if (u && typeof u.showToast === 'function') u.showToast(`New message ${from}`, 'info', 6000, { key: `im:${sessionId}` }); } catch (_) { /* ignored */ }
  }

  function wireControls() {
    holdTooltips();
    const panel = $('gaming-panel');
    panel.addEventListener('click', (ev) => {
      const tab = ev.target.closest && ev.target.closest('[data-gaming-tab]');
      if (tab) { setMoreMenu(false); activateWorkspace(tab.getAttribute('data-gaming-tab')); return; }
      const item = ev.target.closest && ev.target.closest('[data-account-action]');
      if (item) { setMoreMenu(false); accountAction(item.getAttribute('data-account-action')); }
    });
    const more = $('zoph-primary-more');
    if (more) {
      more.addEventListener('click', (ev) => {
        ev.preventDefault();
        ev.stopPropagation();
        setAccountMenu(false);
        setMoreMenu(!m.moreMenuOpen);
      });
    }
    const acct = $('gaming-account');
    if (acct) {
      acct.addEventListener('click', (ev) => {
        ev.stopPropagation();
        setMoreMenu(false);
        setAccountMenu(!m.accountMenuOpen);
      });
    }
    const bal = $('gaming-top-balance');
    if (bal) bal.addEventListener('click', () => { invoke('sl_request_balance').catch(() => {}); });
    for (const [id, fn] of [['zoph-legal-close', closeLegal], ['zoph-legal-done', closeLegal]]) {
      const b = $(id);
      if (b) b.addEventListener('click', (ev) => { ev.preventDefault(); fn(); });
    }
    const legal = $('zoph-legal-dialog');
    if (legal) legal.addEventListener('click', (ev) => { if (ev.target === legal) closeLegal(); });
    const tos = $('zoph-legal-tos');
    if (tos) tos.addEventListener('click', () => openExternal(EXTERNAL_PAGES.tos));
    const tpv = $('zoph-legal-tpv');
    if (tpv) tpv.addEventListener('click', () => openExternal(EXTERNAL_PAGES.tpv));

    for (const link of document.querySelectorAll('[data-zoph-skip]')) {
      link.addEventListener('click', (ev) => { ev.preventDefault(); skipTo(link.getAttribute('data-zoph-skip')); });
    }

    // Escape closes the top of the page's stack of open dialogs (QuorUtils.trackLayer): the shell's
    // menus and dialogs take part, each closed as its own close button does, the focus back on
    // the button that opened it.
    const back = (btn) => { if (btn && typeof btn.focus === 'function') btn.focus(); };
    const layer = QuorUtils.trackLayer;
    layer($('gaming-account-menu'), () => { setAccountMenu(false); back(acct); });
    layer($('zoph-more-menu'), () => { setMoreMenu(false); back(more); });
    layer($('gaming-person-menu'), () => closeResidentMenu(true));
    layer(m.dialog, () => { cancelPreferences(); back(acct); });
    layer(legal, () => { closeLegal(); back(acct); });
    document.addEventListener('click', (ev) => {
      const menu = $('gaming-account-menu');
      if (m.accountMenuOpen && menu && !menu.contains(ev.target) && !(acct && acct.contains(ev.target))) setAccountMenu(false);
      const moreMenu = $('zoph-more-menu');
      if (m.moreMenuOpen && moreMenu && !moreMenu.contains(ev.target) && !(more && more.contains(ev.target))) setMoreMenu(false);
    });
    window.addEventListener('resize', positionAccountMenu);
    window.addEventListener('scroll', positionAccountMenu, true);
    window.addEventListener('zoph-client:update-available', () => playUiSound('update', 1500));
    try {
      if (typeof matchMedia === 'function') {
        const mq = matchMedia('(prefers-color-scheme: light)');
        const onScheme = () => { if (m.prefs.theme === 'system') applyAppearance(m.prefs, false); };
        if (typeof mq.addEventListener === 'function') mq.addEventListener('change', onScheme);
      }
    } catch (_) { /* ignored */ }
    document.addEventListener('visibilitychange', () => { if (document.visibilityState === 'visible') scheduleRender(); });
    // Drawn at once when the login screen gives way, before that frame is painted.
    const main = $('screen-main');
    if (main && typeof MutationObserver === 'function') {
      new MutationObserver(() => {
        if (main.hidden || !m.renderWhenShown) return;
        m.renderWhenShown = false;
        render();
      }).observe(main, { attributes: true, attributeFilter: ['hidden'] });
    }
  }

  // A title is a hint for a pointer resting on a control. Once the control is pressed the hint
  // has done its work: it is held back until the pointer leaves, so that it does not come up
  // over what the click opened. A control named only by its title keeps that name meanwhile.
  function holdTooltips() {
    document.addEventListener('pointerdown', (ev) => {
      const el = ev.target && ev.target.closest ? ev.target.closest('[title]') : null;
      const title = el ? el.getAttribute('title') : '';
      if (!title) return;
      const lend = !el.hasAttribute('aria-label') && !el.textContent.trim();
      if (lend) el.setAttribute('aria-label', title);
      el.removeAttribute('title');
      const restore = () => {
        el.removeEventListener('pointerleave', restore);
        // A title the view set meanwhile is the newer one.
        if (!el.hasAttribute('title')) el.setAttribute('title', title);
        if (lend && el.getAttribute('aria-label') === title) el.removeAttribute('aria-label');
      };
      el.addEventListener('pointerleave', restore);
    }, true);
  }

  // The skip links: to the composer of nearby chat (on Home, which it opens), or into the
  // workspace shown (the dashboard, a focused workspace or the world map), whose next Tab stop is
  // then its first control.
  function skipTo(which) {
    if (which === 'composer') {
      if (!HOME_GROUP.includes(m.workspace) || m.worldMode) activateWorkspace('nearby');
      const input = $('gaming-chat-input');
      if (input) input.focus();
      return;
    }
    let target = $('gaming-workspace-card');
    if (m.worldMode) target = $('panel-map');
    else if (HOME_GROUP.includes(m.workspace)) target = $('zoph-home-dashboard');
    if (!target) return;
    if (!target.hasAttribute('tabindex')) target.setAttribute('tabindex', '-1');
    target.focus();
  }

  // The app bar wraps onto more rows in narrow windows; world mode and the phone layout place
  // themselves under its real height, kept in a root property in the shell's own pixels (those
  // the interface scale zooms).
  function trackAppBarHeight() {
    const bar = $('gaming-appbar');
    if (!bar) return;
    const write = () => {
      const h = Math.ceil(bar.offsetHeight);
      if (h > 0) document.documentElement.style.setProperty('--zoph-appbar-h', `${h}px`);
    };
    if (typeof ResizeObserver === 'function') new ResizeObserver(write).observe(bar);
    window.addEventListener('resize', write);
    write();
  }

  return { wireEvents, wireControls, trackAppBarHeight };
};
