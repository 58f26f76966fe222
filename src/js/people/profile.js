// The profile dialog: a resident's profile (picture, about text, groups, interests, picks,
// classifieds, the extended tab and private notes) with the action bar, or a group's profile
// (card with the active title, notices and attachments) with the group actions. Every piece of
// data comes from the profile cache (QuorProfiles); the view renders what it holds and renders
// again when the cache reports a change. This file is its frame (constants, helpers, rich text,
// shared pieces and tabs, opening and closing); the resident actions, the resident view and the
// group view are section files in js/people/profile/.
const QuorProfile = (() => {
  'use strict';

  const NOTES_STATUS_MS = 2800;
  const NOTES_SAVE_LIMIT_MS = 5000;
  const NOTES_MAX = 65530;
  const RETRY_MS = 2000;
  const RETRY_LIMIT = 12;
  const GROUP_RENDER_DEBOUNCE_MS = 100;
  const INVITE_POWER = 0x2n;

  const RESIDENT_TABS = [
    ['resident', 'Resident'], ['web', 'Web'], ['interests', 'Interests'], ['places', 'Picks'],
    ['classifieds', 'Classifieds'], ['more', 'More'], ['notes', 'Notes'],
  ];
  const GROUP_TABS = [['group', 'Group'], ['notices', 'Notices']];
  const ACCOUNT_LEVELS = {
    secondlifetime_premium_plus: 'Premium Plus lifetime', secondlifetime_premium: 'Premium lifetime',
    lifetime: 'Lifetime', beta_lifetime: 'Beta lifetime', plus_monthly: 'Premium Plus monthly',
    premium_monthly: 'Premium monthly', premium_plus_monthly: 'Premium Plus monthly', annual: 'Annual',
    premium_annual: 'Premium annual', premium_plus_annual: 'Premium Plus annual',
  };
  const RICH_ELEMENTS = new Set(['B', 'I', 'U', 'BR', 'A', 'P', 'DIV', 'SPAN', 'UL', 'OL', 'LI', 'STRONG', 'EM']);

  let started = false;
  // What the dialog shows: the view, the signature of the group drawn and the pending group redraw.
  const cur = { view: null, groupSignature: '', groupRenderTimer: null };

  // ---- helpers ----

  const $ = (id) => document.getElementById(id);
  const P = () => QuorUtils.module('QuorProfiles');
  const glob = (name) => QuorUtils.module(name);
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const str = (v) => (typeof v === 'string' ? v : (v === undefined || v === null ? '' : String(v)));
  const norm = (id) => (P() ? P().normId(id) : '');
  const zero = (id) => (P() ? P().isZero(id) : true);
  const grouping = (n) => Number(n).toLocaleString('en-US');
  const toast = (message, kind) => QuorUtils.showToast(message, kind);
  const online = () => { try { return QuorState.gridOnline(); } catch (_) { return false; } };
  const shows = (type, id) => !!cur.view && cur.view.type === type && cur.view.id === id;

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function button(label, cls, onClick) {
    const b = el('button', cls, label);
    b.type = 'button';
    if (onClick) b.addEventListener('click', onClick);
    return b;
  }

  function ownAgentId() {
    try {
      const s = QuorState.get();
      return norm(s && s.agent ? s.agent.id : '');
    } catch (_) { return ''; }
  }

  function looksLikeId(t) {
    const s = str(t).trim();
    return /^[0-9a-f]{8}\.\.\.$/i.test(s) || (s.length >= 13 && /^[0-9a-f-]+$/i.test(s) && s[8] === '-' && s[13] === '-');
  }
  const nameOrEmpty = (v) => { const t = str(v).trim(); return t && !QuorUtils.isUuid(t) && !looksLikeId(t) ? t : ''; };

  function nameInfo(id) {
    try { return QuorTransport.getCachedNameInfo(id); } catch (_) { return null; }
  }
  function cachedName(id) {
    try { return str(QuorTransport.getCachedName(id)); } catch (_) { return ''; }
  }

  function hintFor(id) {
    const s = (() => { try { return QuorState.get() || {}; } catch (_) { return {}; } })();
    const lists = [s.buddies, s.radar];
    for (const list of lists) {
      for (const r of Array.isArray(list) ? list : []) if (isObj(r) && norm(r.id) === id) return r;
    }
    for (const sess of Object.values(isObj(s.imSessions) ? s.imSessions : {})) {
      if (isObj(sess) && isObj(sess.participant) && norm(sess.participant.id) === id) return sess.participant;
    }
    return null;
  }

  function dialog() { return $('profile-dialog'); }

  function setLoading(on, textValue) {
    const l = $('profile-loading');
    if (!l) return;
    l.hidden = !on;
    if (on) l.textContent = textValue || 'Loading profile...';
  }

  function setTitle(title, subtitle) {
    const t = $('profile-title');
    if (t) t.textContent = title;
    const s = $('profile-subtitle');
    if (s) {
      s.replaceChildren();
      if (Array.isArray(subtitle)) s.append(...subtitle);
      else if (subtitle) s.textContent = subtitle;
      s.hidden = !s.textContent;
    }
  }

  function openModal(d) {
    if (!d.open) {
      try { d.showModal(); } catch (_) { d.setAttribute('open', ''); }
    }
  }

  // ---- rich text (parsed in an inert document, rebuilt from the allow-list) ----

  function richText(source) {
    const frag = document.createDocumentFragment();
    const trimmed = str(source).trim();
    if (!trimmed) return frag;
    const markup = trimmed.replace(/\r\n|\r|\n/g, '<br>');
    const inert = new DOMParser().parseFromString(`<!doctype html><body>${markup}</body>`, 'text/html');
    // Addresses written as plain text become links too, as in chat (not inside a link).
    const slurl = glob('QuorSlurl');
    const rebuild = (node, into, inLink) => {
      for (const child of Array.from(node.childNodes)) {
        if (child.nodeType === 3) {
          if (!inLink && slurl) slurl.appendLinkified(into, child.nodeValue);
          else into.appendChild(document.createTextNode(child.nodeValue));
        } else if (child.nodeType === 1) {
          const tag = child.tagName.toUpperCase();
          if (!RICH_ELEMENTS.has(tag)) {
            into.appendChild(document.createTextNode(child.textContent));
            continue;
          }
          const out = document.createElement(tag.toLowerCase());
          if (tag === 'A') {
            const href = str(child.getAttribute('href')).trim();
            if (/^https?:\/\//i.test(href)) {
              out.className = 'chat-link chat-link--external';
              out.setAttribute('data-url', href);
              out.setAttribute('data-trusted', '0');
              out.setAttribute('href', href);
              out.setAttribute('rel', 'noopener noreferrer');
            } else if (/^secondlife:/i.test(href)) {
              out.className = 'slurl-link';
              out.setAttribute('data-slurl', href);
              out.setAttribute('href', href);
            }
          }
          rebuild(child, out, inLink || tag === 'A');
          into.appendChild(out);
        }
      }
    };
    rebuild(inert.body, frag, false);
    return frag;
  }

  function bindLinks(root) {
    const slurl = glob('QuorSlurl');
    if (slurl && typeof slurl.bindLinks === 'function') {
      // A place opens on the map, which the dialog would cover: it closes (a profile link
      // opens in the dialog itself).
      for (const a of root.querySelectorAll('a.slurl-link:not([data-agent-link]):not([data-group-link])')) a.addEventListener('click', close);
      try { slurl.bindLinks(root); return; } catch (_) { /* fall back below */ }
    }
    // Without the link handler, external links still open only through the checked opener.
    for (const a of root.querySelectorAll('a.chat-link--external')) {
      a.addEventListener('click', (e) => {
        e.preventDefault();
        if (slurl && typeof slurl.openExternalUrlPrompted === 'function') slurl.openExternalUrlPrompted(a.getAttribute('data-url'));
      });
    }
    for (const a of root.querySelectorAll('a.slurl-link')) a.addEventListener('click', (e) => e.preventDefault());
  }

  function richBlock(source, emptyText) {
    const box = el('div', 'profile-about');
    const frag = richText(source);
    if (!frag.childNodes.length) {
      box.classList.add('profile-about--empty');
      box.textContent = emptyText;
    } else {
      box.appendChild(frag);
      bindLinks(box);
    }
    return box;
  }

  // ---- shared pieces ----

  function field(label, value) {
    const row = el('div', 'profile-field');
    row.appendChild(el('span', 'profile-field__label', label));
    const v = el('span', 'profile-field__value');
    if (value instanceof Node) v.appendChild(value);
    else v.textContent = str(value);
    row.appendChild(v);
    return row;
  }

  function closeKeyMenu() {
    for (const m of document.querySelectorAll('.profile-key-menu')) m.remove();
  }

  async function copyText(value, what) {
    let ok = false;
    try {
      if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
        await navigator.clipboard.writeText(value);
        ok = true;
      }
    } catch (_) { ok = false; }
    if (!ok) {
      try {
        const area = el('textarea', 'profile-copy-field');
        area.value = value;
        area.setAttribute('aria-hidden', 'true');
        document.body.appendChild(area);
        area.select();
        ok = document.execCommand('copy');
        area.remove();
      } catch (_) { ok = false; }
    }
    toast(ok ? `${what} copied` : 'Copy failed', ok ? 'success' : 'warning');
  }

  function keyBlock(kind, id) {
    const box = el('div', 'profile-key');
    box.appendChild(el('span', 'profile-field__label', 'Key'));
    const b = button(id, 'profile-key__btn');
    b.title = 'Copy the key or its URI';
    const open = (e) => {
      e.preventDefault();
      closeKeyMenu();
      const menu = el('div', 'profile-key-menu context-menu');
      menu.setAttribute('role', 'menu');
      const uri = `secondlife:///app/${kind}/${id}/about`;
      const item = (label, value, what) => {
        const i = button(label, 'context-menu__item', () => { closeKeyMenu(); copyText(value, what); });
        i.setAttribute('role', 'menuitem');
        menu.appendChild(i);
      };
      item('Copy UUID', id, 'UUID');
      item('Copy URI', uri, 'URI');
      menu.style.position = 'fixed';
      (dialog() || document.body).appendChild(menu);
      QuorUtils.placePopup(menu, e.clientX || e.clientY ? { x: e.clientX, y: e.clientY } : { anchor: b });
      const first = menu.querySelector('button');
      if (first) first.focus();
    };
    b.addEventListener('click', open);
    b.addEventListener('contextmenu', open);
    box.appendChild(b);
    return box;
  }

  function profileLink(id, label, founderName) {
    const a = button(label || 'View profile', 'profile-link');
    a.addEventListener('click', () => {
      const textLabel = founderName || a.textContent;
      const hint = textLabel && textLabel !== 'View profile' && !looksLikeId(textLabel) ? { id, name: textLabel } : hintFor(id);
      openAvatar(id, { agent: hint || undefined });
    });
    return a;
  }

  function showImage(imageId, altText) {
    if (zero(imageId) || !P().textureImageUrl(imageId, 512)) return;
    const d = $('profile-image-dialog');
    const img = $('profile-image-full');
    if (!d || !img) return;
    QuorPictures.show(img, P().textureImageUrl(imageId, 512));
    img.alt = altText || 'Profile image';
    openModal(d);
  }

  // ---- tabs ----

  function tabBar(tabs, selected, label, onSelect) {
    const bar = el('div', 'profile-tabs');
    bar.setAttribute('role', 'tablist');
    bar.setAttribute('aria-label', label);
    tabs.forEach(([id, text]) => {
      const t = button(text, `profile-tab${id === selected ? ' profile-tab--active' : ''}`);
      t.setAttribute('role', 'tab');
      t.id = `profile-tab-${id}`;
      t.setAttribute('aria-selected', id === selected ? 'true' : 'false');
      t.setAttribute('aria-controls', `profile-panel-${id}`);
      t.tabIndex = id === selected ? 0 : -1;
      t.addEventListener('click', () => onSelect(id));
      t.addEventListener('keydown', (e) => {
        const order = tabs.map(([x]) => x);
        const i = order.indexOf(id);
        let next = null;
        if (e.key === 'ArrowRight') next = order[(i + 1) % order.length];
        else if (e.key === 'ArrowLeft') next = order[(i - 1 + order.length) % order.length];
        else if (e.key === 'Home') next = order[0];
        else if (e.key === 'End') next = order[order.length - 1];
        if (!next) return;
        e.preventDefault();
        onSelect(next);
        const nt = $(`profile-tab-${next}`);
        if (nt) nt.focus();
      });
      bar.appendChild(t);
    });
    return bar;
  }

  function selectTab(id) {
    if (!cur.view) return;
    cur.view.tab = id;
    const content = $('profile-content');
    if (!content) return;
    for (const t of content.querySelectorAll('.profile-tab')) {
      const on = t.id === `profile-tab-${id}`;
      t.classList.toggle('profile-tab--active', on);
      t.setAttribute('aria-selected', on ? 'true' : 'false');
      t.tabIndex = on ? 0 : -1;
    }
    for (const p of content.querySelectorAll('.profile-tab-panel')) {
      const on = p.id === `profile-panel-${id}`;
      p.classList.toggle('profile-tab-panel--active', on);
      p.hidden = !on;
    }
    if (cur.view.type === 'group' && id === 'notices') requestNotices(false);
  }

  // Replaces the dialog's content. The element that had the focus there (a tab a resident
  // moves along with the arrow keys, say) gets it back when the new content has its id.
  function replaceContent(content, frag) {
    const had = document.activeElement;
    const id = had && had !== content && content.contains(had) ? had.id : '';
    content.replaceChildren(frag);
    if (!id || content.contains(document.activeElement)) return;
    const again = $(id);
    if (again && content.contains(again)) again.focus({ preventScroll: true });
  }

  // A list of item buttons (role list) beside or above the pane that shows the selected item.
  function splitList(layout, listClass, rowClass, detailClass, items) {
    const split = el('div', `profile-split ${layout}`);
    const nav = el('div', listClass);
    nav.setAttribute('role', 'list');
    for (const item of items) {
      const row = el('div', rowClass);
      row.setAttribute('role', 'listitem');
      row.appendChild(item);
      nav.appendChild(row);
    }
    split.append(nav, el('div', detailClass));
    return split;
  }

  function panel(id) {
    const p = el('div', 'profile-tab-panel');
    p.id = `profile-panel-${id}`;
    p.setAttribute('role', 'tabpanel');
    p.setAttribute('aria-labelledby', `profile-tab-${id}`);
    p.tabIndex = 0;
    return p;
  }

  // ---- frame ----

  function close() {
    cur.view = null;
    clearTimeout(cur.groupRenderTimer);
    closeKeyMenu();
    const d = dialog();
    if (d) QuorUtils.dismissDialog(d);
  }

  function onCacheChange(change) {
    const d = dialog();
    if (!cur.view || !d || !d.open || !isObj(change)) return;
    const { kind, id } = change;
    if (cur.view.type === 'avatar') {
      const own = cur.view.id === ownAgentId();
      if (kind === 'avatar' && (id === cur.view.id || !id)) renderResident();
      else if (kind === 'pick-detail' && id === cur.view.selectedPickId) showSelected('pick');
      else if (kind === 'classified-detail' && id === cur.view.selectedClassifiedId) showSelected('classified');
      else if (own && (kind === 'membership' || kind === 'active-group')) refreshGroupsSection();
      return;
    }
    if (kind === 'group' && id === cur.view.id) { if (!replaceTitleSection()) debouncedGroupRender(); }
    else if (kind === 'group-titles' && id === cur.view.id) { if (!replaceTitleSection()) debouncedGroupRender(); }
    else if (kind === 'group-notices' && id === cur.view.id) redrawNotices();
    else if (kind === 'group-notice-detail' && id === cur.view.selectedNoticeId) placeNoticeDetail(noticeDetailPane(id));
    else if (kind === 'active-group') groupActions(groupRecord(cur.view.id));
    else if (kind === 'membership') {
      cur.groupSignature = '';
      cur.view.titlesRequested = '';
      requestTitles(groupRecord(cur.view.id));
      debouncedGroupRender();
    }
  }

  function init() {
    if (started) return;
    started = true;
    const d = dialog();
    if (d) {
      const closeBtn = $('profile-close');
      if (closeBtn) closeBtn.addEventListener('click', close);
      d.addEventListener('close', () => { cur.view = null; closeKeyMenu(); });
      d.addEventListener('cancel', () => { cur.view = null; });
    }
    const img = $('profile-image-dialog');
    if (img) {
      const c = $('profile-image-close');
      if (c) c.addEventListener('click', () => QuorUtils.dismissDialog(img));
      img.addEventListener('click', (e) => { if (e.target === img) QuorUtils.dismissDialog(img); });
    }
    document.addEventListener('click', (e) => {
      if (!e.target.closest || !e.target.closest('.profile-key-menu, .profile-key__btn')) closeKeyMenu();
    });
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape' && document.querySelector('.profile-key-menu')) { e.preventDefault(); e.stopPropagation(); closeKeyMenu(); }
    }, true);
    document.addEventListener('scroll', closeKeyMenu, true);
    bindInviteDialog();
    if (P()) P().onChange(onCacheChange);
    QuorTransport.on('names-updated', () => {
      if (!cur.view || !dialog() || !dialog().open) return;
      if (cur.view.type === 'avatar') residentHeader(cur.view.id, enrich(P().getAvatarProfile(cur.view.id) || { avatarId: cur.view.id }, cur.view.nameHint));
      else {
        const g = groupRecord(cur.view.id);
        groupHeader(g);
        const link = document.querySelector('#profile-content .profile-founder-link');
        if (link && g.founderName) link.textContent = g.founderName;
      }
    });
    QuorTransport.on('buddies-updated', () => {
      if (!cur.view || cur.view.type !== 'avatar' || !dialog() || !dialog().open) return;
      const p = enrich(P().getAvatarProfile(cur.view.id) || { avatarId: cur.view.id }, cur.view.nameHint);
      residentHeader(cur.view.id, p);
      const status = document.querySelector('#profile-content .profile-status');
      if (status) {
        const s = statusOf(cur.view.id, p);
        status.className = `profile-status profile-status--${s}`;
        status.textContent = STATUS_WORDS[s];
      }
      residentActions(cur.view.id, p);
    });
  }

  // ---- the sections ----

  // Each section file (js/people/profile/, loaded just before this one) registers a function on
  // QuorProfileParts that takes what the frame and the other sections share and answers what
  // it shares itself; names from other sections are bound once every section is loaded.
  const SECTIONS = ['resident-actions', 'resident-profile', 'group-profile'];
  const shared = {
    NOTES_STATUS_MS, NOTES_SAVE_LIMIT_MS, NOTES_MAX, RETRY_MS, RETRY_LIMIT, GROUP_RENDER_DEBOUNCE_MS,
    INVITE_POWER, RESIDENT_TABS, GROUP_TABS, ACCOUNT_LEVELS, cur, $, P, glob, isObj, str, norm, zero, grouping,
    toast, online, shows, el, button, ownAgentId, nameOrEmpty, nameInfo, cachedName, hintFor, dialog,
    setLoading, setTitle, openModal, bindLinks, richBlock, field, keyBlock, profileLink, showImage, tabBar,
    selectTab, panel, replaceContent, splitList, close,
  };
  const links = [];
  shared.link = (fn) => { links.push(fn); };
  const registered = typeof QuorProfileParts !== 'undefined' ? QuorProfileParts : {};
  for (const name of SECTIONS) {
    if (typeof registered[name] !== 'function') throw new Error(`QuorProfile: the section ${name} is not loaded`);
    Object.assign(shared, registered[name](shared));
  }
  for (const fn of links) fn();
  const {
    residentActions, bindInviteDialog, enrich, statusOf, STATUS_WORDS, residentHeader, refreshGroupsSection,
    showSelected, renderResident, openAvatar, groupRecord, groupHeader, noticeDetailPane, placeNoticeDetail,
    requestNotices, redrawNotices, requestTitles, groupActions, replaceTitleSection, debouncedGroupRender,
    openGroup,
  } = shared;

  return { init, openAvatar, openGroup, close, richText };
})();
QuorUtils.provide('QuorProfile', QuorProfile);
