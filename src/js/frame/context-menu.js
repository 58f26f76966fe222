// The program's own right-click menu: editing entries in text fields, copy entries for names,
// ids and links, and entries that other modules register for their own elements.
const QuorContextMenu = (() => {
  'use strict';

  const registry = [];
  const ID_ATTRS = ['data-agent-id', 'data-avatar-id', 'data-profile-id', 'data-group-id', 'data-object-id', 'data-id'];
  const TEXT_TYPES = new Set(['text', 'search', 'url', 'tel', 'email', 'password', 'number']);
  let menu = null;
  let attached = false;

  function register(selector, provider) {
    if (typeof selector === 'string' && typeof provider === 'function') registry.push({ selector, provider });
  }

  function hide() {
    if (!menu) return;
    menu.hidden = true;
    menu.replaceChildren();
  }

  function isField(el) {
    if (!el || !el.tagName) return false;
    const tag = el.tagName.toUpperCase();
    if (tag === 'TEXTAREA') return true;
    if (tag !== 'INPUT') return false;
    const type = (el.getAttribute('type') || 'text').toLowerCase();
    return TEXT_TYPES.has(type);
  }

  function isEditable(el) {
    if (isField(el)) return !el.disabled && !el.readOnly;
    return !!(el && el.isContentEditable);
  }

  function isPassword(el) {
    return isField(el) && (el.getAttribute('type') || '').toLowerCase() === 'password';
  }

  function selectionOf(el) {
    if (isField(el)) {
      try {
        const start = el.selectionStart;
        const end = el.selectionEnd;
        if (typeof start === 'number' && typeof end === 'number') return el.value.slice(start, end);
      } catch (_) { /* number inputs have no selection */ }
      return '';
    }
    const sel = globalThis.getSelection ? globalThis.getSelection() : null;
    return sel ? String(sel) : '';
  }

  // The address of the link under el: {url, inApp} (a location or profile link opens in the
  // application), or null.
  function findLink(el) {
    for (let n = el; n && n !== document.body && n.nodeType === 1; n = n.parentElement) {
      const place = n.getAttribute('data-slurl');
      if (place) return { url: place, inApp: true };
      const url = n.getAttribute('data-url');
      if (url) return { url, inApp: false };
      if (n.tagName.toUpperCase() === 'A') {
        const href = n.getAttribute('href');
        if (href && !href.startsWith('#')) return { url: n.href || href, inApp: /^secondlife:/i.test(href) };
      }
    }
    return null;
  }

  function idOf(n) {
    for (const a of ID_ATTRS) {
      const v = n.getAttribute(a);
      if (v && QuorUtils.isUuid(v)) return v.trim();
    }
    for (const a of ID_ATTRS.slice(0, -1)) {
      const v = n.getAttribute(a);
      if (v) return v;
    }
    return '';
  }

  function dataEntries(el) {
    const out = [];
    let copyFound = false;
    let idFound = false;
    for (let n = el; n && n !== document.body && n.nodeType === 1; n = n.parentElement) {
      if (!copyFound && n.hasAttribute('data-copy')) {
        copyFound = true;
        out.push({ label: n.getAttribute('data-copy-label') || 'Copy', value: n.getAttribute('data-copy') });
      }
      if (!idFound) {
        const id = idOf(n);
        if (id) {
          idFound = true;
          let name = n.getAttribute('data-label') || '';
          if (!name) {
            const named = n.querySelector('.entity-item__name, .im-roster__name, #profile-title');
            name = named ? named.textContent : '';
          }
          name = name.trim();
          if (name) out.push({ label: 'Copy name', value: name });
          out.push({ label: 'Copy UUID', value: id });
        }
      }
      if (copyFound && idFound) break;
    }
    return out;
  }

  function registeredEntries(el) {
    const out = [];
    const labels = new Set();
    for (const { selector, provider } of registry) {
      let host = null;
      try { host = el.closest(selector); } catch (_) { continue; }
      if (!host) continue;
      let entries;
      try { entries = provider(host, el); } catch (_) { continue; }
      if (!Array.isArray(entries)) continue;
      for (const e of entries) {
        if (!e || !e.label || labels.has(e.label)) continue;
        labels.add(e.label);
        out.push(e);
      }
    }
    return out;
  }

  function fallbackCopy(text) {
    try {
      const ta = document.createElement('textarea');
      ta.value = text;
      document.body.appendChild(ta);
      ta.select();
      if (document.execCommand) document.execCommand('copy');
      ta.remove();
    } catch (_) { /* silent */ }
  }

  function copy(text, toast) {
    const done = () => { if (toast) QuorUtils.showToast(toast, 'success'); };
    const clip = globalThis.navigator && navigator.clipboard;
    if (clip && typeof clip.writeText === 'function') {
      clip.writeText(String(text)).then(done, () => { fallbackCopy(text); done(); });
    } else {
      fallbackCopy(text);
      done();
    }
  }

  function insertText(el, text) {
    if (isField(el)) {
      const start = el.selectionStart ?? el.value.length;
      const end = el.selectionEnd ?? start;
      el.value = el.value.slice(0, start) + text + el.value.slice(end);
      const caret = start + text.length;
      try { el.setSelectionRange(caret, caret); } catch (_) { /* no selection on this type */ }
      el.dispatchEvent(new Event('input', { bubbles: true }));
    } else if (document.execCommand) {
      document.execCommand('insertText', false, text);
    }
  }

  function paste(el) {
    try { el.focus(); } catch (_) { /* focus is best effort */ }
    const clip = globalThis.navigator && navigator.clipboard;
    const viaCommand = () => { try { document.execCommand('paste'); } catch (_) { /* silent */ } };
    if (clip && typeof clip.readText === 'function') {
      clip.readText().then((t) => { if (t) insertText(el, t); }, viaCommand);
    } else {
      viaCommand();
    }
  }

  function cut(el, selection) {
    copy(selection);
    insertText(el, '');
  }

  function selectAll(el) {
    try {
      el.focus();
      if (isField(el)) el.select();
      else document.execCommand('selectAll');
    } catch (_) { /* silent */ }
  }

  // The same road out as a click on the link, with the same question first.
  function openLink(link) {
    QuorUtils.callModule('QuorSlurl', link.inApp ? 'openLocation' : 'openLink', link.url);
  }

  // The entries for a right-click on el; exported for the views' own tests.
  function buildEntries(el) {
    const editable = isEditable(el);
    const selection = selectionOf(el);
    const link = findLink(el);
    const entries = [];
    if (editable) {
      // A password never leaves its field through the menu.
      const secret = isPassword(el);
      if (!secret) {
        entries.push({ label: 'Cut', disabled: !selection || !isField(el), action: () => cut(el, selection) });
        entries.push({ label: 'Copy', disabled: !selection, action: () => copy(selection) });
      }
      entries.push({ label: 'Paste', action: () => paste(el) });
      entries.push({ label: 'Select all', action: () => selectAll(el) });
    } else {
      const registered = registeredEntries(el);
      const data = dataEntries(el);
      entries.push(...registered);
      if (data.length) {
        if (selection) entries.push({ label: 'Copy selection', action: () => copy(selection) });
        for (const d of data) entries.push({ label: d.label, action: () => copy(d.value, 'Copied') });
      } else if (registered.length) {
        if (selection) entries.push({ label: 'Copy selection', action: () => copy(selection) });
      } else if (selection) {
        // Nothing selected, nothing to copy: no menu of one greyed entry (a check box, a button).
        entries.push({ label: 'Copy', action: () => copy(selection) });
      }
    }
    if (link) {
      entries.push({ label: 'Copy link address', action: () => copy(link.url) });
      entries.push({ label: link.inApp ? 'Open link' : 'Open link in browser', action: () => openLink(link) });
    }
    return entries;
  }

  function show(entries, x, y) {
    menu.replaceChildren();
    menu.setAttribute('role', 'menu');
    menu.setAttribute('aria-label', 'Actions');
    for (const e of entries) {
      const li = document.createElement('li');
      li.setAttribute('role', 'none');
      const item = document.createElement('button');
      item.type = 'button';
      item.className = 'context-menu__item';
      item.setAttribute('role', 'menuitem');
      item.textContent = e.label;
      item.disabled = !!e.disabled;
      item.addEventListener('click', () => {
        hide();
        if (!e.disabled && typeof e.action === 'function') e.action();
      });
      li.appendChild(item);
      menu.appendChild(li);
    }
    QuorUtils.placePopup(menu, { x, y });
  }

  function onContextMenu(ev) {
    if (ev.defaultPrevented) return;
    ev.preventDefault();
    const el = ev.target && ev.target.nodeType === 1 ? ev.target : ev.target && ev.target.parentElement;
    if (!el) return;
    const entries = buildEntries(el);
    if (!entries.length) {
      hide();
      return;
    }
    show(entries, ev.clientX, ev.clientY);
  }

  // ---- long press: the touch way to every context menu ----
  // A touch screen has no right button. A finger held still for LONG_PRESS_MS on an element
  // sends it the same contextmenu event a right-click would, so every menu of the page (this
  // one and the ones views open on their own rows) opens by touch too. Where the platform makes
  // its own contextmenu of a long press, only one of the two goes through.
  const LONG_PRESS_MS = 500;
  const LONG_PRESS_SLOP_PX = 10;
  const NATIVE_ECHO_MS = 1000;
  let press = null;
  let pressFiredAt = -Infinity;

  // Touch events go on to the element the finger first touched even when a redraw has taken it
  // out of the page, where the document no longer hears them: that element is listened to too.
  const PRESS_EVENTS = [['touchmove', onTouchMove, { passive: true }], ['touchend', onTouchEnd, { passive: false }], ['touchcancel', cancelPress, {}]];

  function cancelPress() {
    if (!press) return;
    clearTimeout(press.timer);
    for (const [type, fn] of PRESS_EVENTS) press.target.removeEventListener(type, fn);
    press = null;
  }

  function firePress() {
    const p = press;
    if (!p || p.fired) return;
    p.fired = true;
    pressFiredAt = Date.now();
    const target = p.target.isConnected ? p.target : document.elementFromPoint(p.x, p.y);
    if (!target) return;
    target.dispatchEvent(new MouseEvent('contextmenu', {
      bubbles: true, cancelable: true, composed: true, view: globalThis,
      clientX: p.x, clientY: p.y, screenX: p.screenX, screenY: p.screenY, button: 2,
    }));
  }

  function onTouchStart(ev) {
    cancelPress();
    if (ev.touches.length !== 1) return;
    const t = ev.touches[0];
    const target = ev.target && ev.target.nodeType === 1 ? ev.target : ev.target && ev.target.parentElement;
    if (!target) return;
    press = {
      id: t.identifier, x: t.clientX, y: t.clientY, screenX: t.screenX, screenY: t.screenY,
      target, fired: false, timer: setTimeout(firePress, LONG_PRESS_MS),
    };
    for (const [type, fn, opts] of PRESS_EVENTS) target.addEventListener(type, fn, opts);
  }

  function onTouchMove(ev) {
    if (!press || press.fired) return;
    const t = Array.from(ev.touches).find((x) => x.identifier === press.id);
    if (!t || Math.hypot(t.clientX - press.x, t.clientY - press.y) > LONG_PRESS_SLOP_PX) cancelPress();
  }

  function onTouchEnd(ev) {
    if (!press) return;
    // The menu is open: lifting the finger is not also a tap on what lay under it.
    if (press.fired && ev.cancelable) ev.preventDefault();
    cancelPress();
  }

  // Runs before every other contextmenu handler: the platform's own long-press menu arriving
  // before ours takes its place; one arriving after ours is the same press again and is dropped.
  function onNativeContextMenu(ev) {
    if (!ev.isTrusted) return;
    if (press && !press.fired) {
      cancelPress();
      return;
    }
    if ((press && press.fired) || Date.now() - pressFiredAt < NATIVE_ECHO_MS) {
      pressFiredAt = -Infinity;
      ev.preventDefault();
      ev.stopImmediatePropagation();
    }
  }

  function watchLongPress() {
    globalThis.addEventListener('contextmenu', onNativeContextMenu, true);
    document.addEventListener('touchstart', onTouchStart, { passive: true, capture: true });
    document.addEventListener('touchmove', onTouchMove, { passive: true, capture: true });
    document.addEventListener('touchend', onTouchEnd, { passive: false, capture: true });
    document.addEventListener('touchcancel', cancelPress, { capture: true });
    document.addEventListener('scroll', cancelPress, true);
  }

  // ---- the keyboard in the page's menus ----
  // Every right-click menu of the page (this one, the menu the views fill, the resident menu)
  // takes the keys a menu takes: on opening, the focus moves to its first item; the arrows,
  // Home and End move between its items, Enter and Space choose one; once it closes, the focus
  // goes back where it was, unless the chosen entry moved it on (a dialog it opened).
  const MENU_IDS = ['edit-context-menu', 'context-menu', 'gaming-person-menu'];
  const origins = new WeakMap();

  const menuShown = (m) => !!m && !m.hidden && m.isConnected && m.getClientRects().length > 0;
  const menuItems = (m) => [...m.querySelectorAll('button, [role="menuitem"]')].filter((b) => !b.disabled && b.getClientRects().length > 0);

  function openMenu() {
    for (const id of MENU_IDS) {
      const m = document.getElementById(id);
      if (menuShown(m)) return m;
    }
    return null;
  }

  function onMenuShown(m) {
    const active = document.activeElement;
    if (active && m.contains(active)) return;
    origins.set(m, active && active !== document.body ? active : null);
    const first = menuItems(m)[0];
    if (first) first.focus({ preventScroll: true });
  }

  function onMenuHidden(m) {
    const origin = origins.get(m);
    origins.delete(m);
    const active = document.activeElement;
    const lost = !active || active === document.body || m.contains(active);
    if (lost && origin && origin.isConnected && typeof origin.focus === 'function') origin.focus({ preventScroll: true });
  }

  function watchMenus() {
    const menus = MENU_IDS.map((id) => document.getElementById(id)).filter(Boolean);
    if (typeof MutationObserver !== 'function' || !menus.length) return;
    const seen = new Map(menus.map((m) => [m, false]));
    const observer = new MutationObserver(() => {
      for (const m of menus) {
        const now = !m.hidden && m.childElementCount > 0;
        if (now === seen.get(m)) continue;
        seen.set(m, now);
        if (now) onMenuShown(m);
        else onMenuHidden(m);
      }
    });
    for (const m of menus) observer.observe(m, { attributes: true, attributeFilter: ['hidden'], childList: true });
  }

  function onMenuKey(ev) {
    if (ev.defaultPrevented || ev.isComposing || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const m = openMenu();
    if (!m) return;
    const items = menuItems(m);
    const inside = m.contains(document.activeElement);
    const at = inside ? items.indexOf(document.activeElement) : -1;
    let next = null;
    switch (ev.key) {
      case 'ArrowDown': next = items[at < 0 ? 0 : (at + 1) % items.length]; break;
      case 'ArrowUp': next = items[at < 0 ? items.length - 1 : (at - 1 + items.length) % items.length]; break;
      case 'Home': next = items[0]; break;
      case 'End': next = items[items.length - 1]; break;
      case 'Enter':
      case ' ':
        if (!inside || at < 0) return;
        ev.preventDefault();
        ev.stopPropagation();
        items[at].click();
        return;
      case 'Tab':
        // Tab leaves a menu, as in every menu of the desktop: it closes.
        if (inside) m.hidden = true;
        return;
      default:
        return;
    }
    if (!inside && (ev.key === 'Home' || ev.key === 'End')) return;
    ev.preventDefault();
    ev.stopPropagation();
    if (next) next.focus({ preventScroll: true });
  }

  function init() {
    if (attached) return;
    menu = document.getElementById('edit-context-menu');
    if (!menu) return;
    attached = true;
    watchLongPress();
    watchMenus();
    document.addEventListener('keydown', onMenuKey, true);
    document.addEventListener('contextmenu', onContextMenu);
    document.addEventListener('click', (ev) => { if (!menu.contains(ev.target)) hide(); });
    document.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') hide(); });
    globalThis.addEventListener('blur', hide);
    globalThis.addEventListener('resize', hide);
    document.addEventListener('scroll', hide, true);
  }

  function profileOf(host) {
    return host.getAttribute('data-agent-id') || host.getAttribute('data-avatar-id') || host.getAttribute('data-profile-id') || '';
  }

  register('[data-agent-id]:not([data-kind="group"]), [data-avatar-id]:not([data-kind="group"]), [data-profile-id]:not([data-kind="group"])', (host) => {
    const id = profileOf(host);
    if (!QuorUtils.isUuid(id)) return [];
    return [{ label: 'View profile', action: () => QuorUtils.callModule('QuorProfile', 'openAvatar', id.trim()) }];
  });
  register('[data-group-id], [data-kind="group"][data-agent-id]', (host) => {
    const id = host.getAttribute('data-group-id') || host.getAttribute('data-agent-id') || '';
    if (!QuorUtils.isUuid(id)) return [];
    return [{ label: 'Group profile', action: () => QuorUtils.callModule('QuorProfile', 'openGroup', id.trim()) }];
  });

  const api = { init, register, hide, buildEntries };
  globalThis.QuorContextMenu = api;
  return api;
})();
QuorUtils.provide('QuorContextMenu', QuorContextMenu);
