// The profile dialog: a resident's profile (picture, about text, groups, interests, picks,
// classifieds, the extended tab and private notes) with the action bar, or a group's profile
// (card with the active title, notices and attachments) with the group actions. Every piece of
// data comes from the profile cache (QuorProfiles); the view renders what it holds and renders
// again when the cache reports a change.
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

  let view = null;
  let notesSeq = 0;
  let started = false;
  let groupSignature = '';
  let groupRenderTimer = null;
  const detailsInFlight = new Set();
  let abuseCategories = null;
  const parcelNames = new Map();

  // ---- helpers ----

  const $ = (id) => document.getElementById(id);
  const P = () => (typeof QuorProfiles !== 'undefined' ? QuorProfiles : null);
  const glob = (name) => (typeof globalThis[name] !== 'undefined' ? globalThis[name] : null);
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const str = (v) => (typeof v === 'string' ? v : (v === undefined || v === null ? '' : String(v)));
  const norm = (id) => (P() ? P().normId(id) : '');
  const zero = (id) => (P() ? P().isZero(id) : true);
  const grouping = (n) => Number(n).toLocaleString('en-US');
  const toast = (message, kind) => QuorUtils.showToast(message, kind);
  const online = () => { try { return QuorState.gridOnline(); } catch (_) { return false; } };
  const shows = (type, id) => !!view && view.type === type && view.id === id;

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
    const rebuild = (node, into) => {
      for (const child of Array.from(node.childNodes)) {
        if (child.nodeType === 3) {
          into.appendChild(document.createTextNode(child.nodeValue));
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
          rebuild(child, out);
          into.appendChild(out);
        }
      }
    };
    rebuild(inert.body, frag);
    return frag;
  }

  function bindLinks(root) {
    const slurl = glob('QuorSlurl');
    if (slurl && typeof slurl.bindLinks === 'function') {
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
      const rect = b.getBoundingClientRect();
      let x = e.clientX || rect.left + 12;
      let y = e.clientY || rect.bottom;
      menu.style.position = 'fixed';
      (dialog() || document.body).appendChild(menu);
      const w = menu.offsetWidth || 160;
      const h = menu.offsetHeight || 60;
      x = Math.max(8, Math.min(x, window.innerWidth - w - 8));
      y = Math.max(8, Math.min(y, window.innerHeight - h - 8));
      menu.style.left = `${x}px`;
      menu.style.top = `${y}px`;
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
    if (zero(imageId)) return;
    const d = $('profile-image-dialog');
    const img = $('profile-image-full');
    if (!d || !img) return;
    img.src = P().textureImageUrl(imageId, 512);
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
    if (!view) return;
    view.tab = id;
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
    if (view.type === 'group' && id === 'notices') requestNotices(false);
  }

  function panel(id) {
    const p = el('div', 'profile-tab-panel');
    p.id = `profile-panel-${id}`;
    p.setAttribute('role', 'tabpanel');
    p.setAttribute('aria-labelledby', `profile-tab-${id}`);
    p.tabIndex = 0;
    return p;
  }

  // ---- the action bar ----

  function actionBar() {
    const bar = $('profile-actions');
    if (bar) {
      bar.replaceChildren();
      bar.hidden = true;
    }
    return {
      add(label, onClick, options) {
        if (!bar) return null;
        const o = options || {};
        const b = button(label, `btn btn--secondary profile-dialog__action${o.primary ? ' btn--primary' : ''}`, onClick);
        if (o.disabled) {
          b.disabled = true;
          if (o.tooltip) b.title = o.tooltip;
        }
        bar.appendChild(b);
        bar.hidden = false;
        return b;
      },
    };
  }

  function residentName() {
    return str($('profile-title') ? $('profile-title').textContent : '') || 'this resident';
  }

  function residentActions(id, profile) {
    const bar = actionBar();
    if (zero(id)) return;
    const p = isObj(profile) ? profile : {};
    const label = () => residentName();
    const plainName = nameOrEmpty(p.displayName) || nameOrEmpty(p.userName) || nameOrEmpty(p.name) || 'Resident';
    bar.add('IM', () => {
      close();
      const im = glob('QuorIm');
      if (im && typeof im.startImWith === 'function') {
        const gaming = glob('QuorGaming');
        if (gaming && typeof gaming.activateWorkspace === 'function') gaming.activateWorkspace('im');
        im.startImWith({ id, name: plainName, displayName: str(p.displayName), userName: str(p.userName) });
      }
    }, { primary: true });
    if (id === ownAgentId()) return;
    if ($('pay-amount') && $('pay-dialog')) bar.add('Pay', () => openPay(id, label()));
    const tp = glob('QuorTeleportUI');
    let up = true;
    try { up = QuorTransport.isAgentOnline(id, p) !== false; } catch (_) { up = true; }
    const off = up ? {} : { disabled: true, tooltip: 'Resident is offline' };
    if (tp && typeof tp.offerTo === 'function') bar.add('Offer teleport', () => tp.offerTo(id, plainName, p), off);
    if (tp && typeof tp.requestFrom === 'function') bar.add('Request teleport', () => tp.requestFrom(id, plainName, p), off);
    if (invitableGroups().length) bar.add('Invite to group', () => openInvite(id, label()));
    let friend = false;
    try { friend = !!QuorTransport.isBuddy(id); } catch (_) { friend = false; }
    if (friend) bar.add('Remove friend', () => removeFriend(id, label()));
    else bar.add('Add friend', () => addFriend(id, label()));
    const buddies = glob('QuorBuddies');
    let blocked = false;
    try { blocked = !!(buddies && buddies.isBlocked(id)); } catch (_) { blocked = false; }
    if (buddies && blocked) bar.add('Unblock', () => unblock(id, label()));
    else if (buddies) bar.add('Block', () => block(id, label()));
    bar.add('Report abuse', () => openReport(id, label()));
  }

  function rebuildResidentActions() {
    if (!view || view.type !== 'avatar') return;
    residentActions(view.id, P().getAvatarProfile(view.id) || { avatarId: view.id });
  }

  async function removeFriend(id, name) {
    const ok = await QuorUtils.confirm({ title: 'Remove friend?', message: `Remove ${name} from your friends list?`, confirmLabel: 'Remove', danger: true });
    if (!ok) return;
    try {
      const r = await QuorTransport.removeFriendship(id);
      if (r && r.sent === true) toast('Friend removed.', 'success');
      else if (r && r.notFriend) toast('Not on your friends list.', 'warning');
      else toast('Could not remove friend.', 'warning');
    } catch (_) { toast('Could not remove friend.', 'warning'); }
    rebuildResidentActions();
  }

  async function addFriend(id, name) {
    const ok = await QuorUtils.confirm({ title: 'Offer friendship?', message: `Send a friendship offer to ${name}?`, confirmLabel: 'Send offer' });
    if (!ok) return;
    try {
      const r = await QuorTransport.offerFriendship(id);
      if (r && r.sent === true) toast('Friendship offer sent.', 'success');
      else if (r && r.alreadyFriend) toast('You are already friends.', 'warning');
      else toast('Could not send friendship offer.', 'warning');
    } catch (_) { toast('Could not send friendship offer.', 'warning'); }
  }

  async function unblock(id, name) {
    try { await QuorBuddies.unblock(id, name); } catch (_) { /* the block list tells */ }
    rebuildResidentActions();
  }

  async function block(id, name) {
    const ok = await QuorUtils.confirm({
      title: 'Block this resident?',
      message: `Block ${name}? You will stop seeing their chat and messages, on this and any other viewer you use.`,
      confirmLabel: 'Block',
      danger: true,
    });
    if (!ok) return;
    try { await QuorBuddies.block(id, name); } catch (_) { /* the block list tells */ }
    rebuildResidentActions();
  }

  function openPay(id, name) {
    const d = $('pay-dialog');
    const target = $('pay-target-name');
    if (target) target.textContent = `Pay ${name}`;
    const amount = $('pay-amount');
    if (amount) amount.value = '';
    const note = $('pay-note');
    if (note) note.value = '';
    d.setAttribute('data-target-id', id);
    openModal(d);
  }

  function invitableGroups() {
    const groups = P() ? P().getAgentGroups() : [];
    return groups.filter((g) => {
      try { return (BigInt(str(g.powers).trim() || 'x') & INVITE_POWER) !== 0n; } catch (_) { return false; }
    }).sort((a, b) => str(a.name).toLowerCase().localeCompare(str(b.name).toLowerCase()));
  }

  let invitee = '';
  let inviteBusy = false;
  function openInvite(id, name) {
    const d = $('group-invite-dialog');
    const select = $('group-invite-select');
    if (!d || !select) return;
    const target = $('group-invite-target');
    if (target) target.textContent = `Invite ${name}`;
    select.replaceChildren(...invitableGroups().map((g) => {
      const o = el('option', '', str(g.name) || str(g.id));
      o.value = norm(g.id);
      return o;
    }));
    invitee = id;
    openModal(d);
  }

  function bindInviteDialog() {
    const d = $('group-invite-dialog');
    const form = $('group-invite-form');
    if (!d || !form) return;
    const cancel = $('group-invite-cancel');
    if (cancel) cancel.addEventListener('click', () => QuorUtils.dismissDialog(d));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      if (inviteBusy) return;
      const groupId = $('group-invite-select') ? $('group-invite-select').value : '';
      if (!groupId) return;
      const submit = $('group-invite-submit');
      inviteBusy = true;
      if (submit) submit.disabled = true;
      try {
        await QuorBridge.invoke('sl_group_invite', { groupId, inviteeIds: [invitee], roleId: null });
        toast('Group invitation sent.', 'success');
        QuorUtils.dismissDialog(d);
      } catch (err) {
        toast(`Could not send the invitation: ${QuorUtils.errText(err)}`, 'warning');
      }
      inviteBusy = false;
      if (submit) submit.disabled = false;
    });
  }

  async function openReport(id, name) {
    const d = $('report-abuse-dialog');
    const form = $('report-abuse-form');
    const target = $('report-abuse-target');
    const category = $('report-abuse-category');
    const summary = $('report-abuse-summary');
    const details = $('report-abuse-details');
    const cancel = $('report-abuse-cancel');
    const submit = $('report-abuse-submit');
    if (!d || !form || !target || !category || !summary || !details || !cancel || !submit) return;
    target.textContent = `Reporting ${name}`;
    summary.value = '';
    details.value = '';
    submit.disabled = false;
    if (!abuseCategories) {
      try {
        const r = await QuorBridge.invoke('sl_abuse_categories', {});
        if (!isObj(r) || !Array.isArray(r.categories)) throw new Error('no categories');
        abuseCategories = r.categories;
      } catch (_) {
        toast('The report form is unavailable right now.', 'error');
        return;
      }
    }
    const first = el('option', '', 'Select category');
    first.value = '0';
    category.replaceChildren(first, ...abuseCategories.map((c) => {
      const o = el('option', '', str(c.label));
      o.value = String(c.value);
      return o;
    }));
    category.value = '0';
    let done = false;
    const finish = () => {
      if (done) return;
      done = true;
      form.removeEventListener('submit', onSubmit);
      cancel.removeEventListener('click', onCancel);
      d.removeEventListener('close', finish);
      QuorUtils.dismissDialog(d);
    };
    const onCancel = () => finish();
    const onSubmit = async (e) => {
      e.preventDefault();
      const cat = parseInt(category.value, 10) || 0;
      if (!cat) { toast('Pick a category first.', 'warning'); return; }
      if (!summary.value.trim()) { toast('A short summary is required.', 'warning'); summary.focus(); return; }
      submit.disabled = true;
      try {
        await QuorBridge.invoke('sl_report_abuse', {
          abuserId: id, abuserName: name, category: cat, summary: summary.value.trim(), details: details.value.trim(),
        });
        finish();
        toast('Abuse report sent to the moderation team.', 'success');
      } catch (err) {
        submit.disabled = false;
        toast(QuorUtils.errText(err) || 'The report could not be sent.', 'error');
      }
    };
    form.addEventListener('submit', onSubmit);
    cancel.addEventListener('click', onCancel);
    d.addEventListener('close', finish);
    openModal(d);
  }

  // ---- the resident view ----

  function enrich(profile, hint) {
    const p = Object.assign({}, profile);
    const h = isObj(hint) ? hint : {};
    p.displayName = nameOrEmpty(h.displayName) || nameOrEmpty(p.displayName) || '';
    if (!p.displayName) p.displayName = nameOrEmpty(h.name);
    const hintUser = nameOrEmpty(h.userName) || nameOrEmpty(h.legacyName);
    p.userName = hintUser || nameOrEmpty(p.userName) ||
      (nameOrEmpty(h.name) && nameOrEmpty(h.name).toLowerCase() !== p.displayName.toLowerCase() ? nameOrEmpty(h.name) : '');
    p.name = nameOrEmpty(p.name) || nameOrEmpty(h.name) || p.displayName || p.userName;
    const info = nameInfo(p.avatarId);
    if (isObj(info)) {
      if (nameOrEmpty(info.displayName)) p.displayName = info.displayName;
      if (nameOrEmpty(info.userName)) p.userName = info.userName;
      if (nameOrEmpty(info.label)) p.name = info.label;
    } else if (!p.name) {
      p.name = nameOrEmpty(cachedName(p.avatarId));
    }
    if (!zero(p.partnerId)) {
      const pi = nameInfo(p.partnerId);
      p.partnerName = (isObj(pi) && (nameOrEmpty(pi.displayName) || nameOrEmpty(pi.label))) || nameOrEmpty(cachedName(p.partnerId));
    }
    return p;
  }

  function residentTitle(p, id) {
    const display = nameOrEmpty(p.displayName);
    const user = nameOrEmpty(p.userName);
    if (display && user && display.toLowerCase() !== user.toLowerCase()) return `${display} (${user})`;
    if (display || user) return display || user;
    if (p.name && p.name !== '?') return p.name;
    const cached = nameOrEmpty(cachedName(id));
    if (cached) return cached;
    return id ? `${id.slice(0, 8)}...` : 'Resident';
  }

  function accountLevel(v) {
    const key = str(v).trim().toLowerCase();
    if (!key) return '';
    if (ACCOUNT_LEVELS[key]) return ACCOUNT_LEVELS[key];
    return key.split(/[_\s]+/).filter(Boolean).map((w) => w[0].toUpperCase() + w.slice(1).toLowerCase()).join(' ');
  }

  function statusOf(id, p) {
    let friend = false;
    let friendOnline = false;
    try {
      friend = !!QuorTransport.isBuddy(id);
      if (friend) friendOnline = QuorTransport.isAgentOnline(id) === true;
    } catch (_) { friend = false; }
    return P().onlineStatus(p, { isFriend: friend, friendOnline });
  }

  const STATUS_WORDS = { online: 'Online', offline: 'Offline', unknown: 'Unknown' };

  function residentHeader(id, p) {
    const parts = [];
    if (id !== ownAgentId()) {
      const status = statusOf(id, p);
      if (status !== 'unknown') parts.push(STATUS_WORDS[status]);
    }
    const level = accountLevel(p.customerType);
    if (level) parts.push(`Account level: ${level}`);
    setTitle(residentTitle(p, id), parts.join(' · '));
  }

  function groupsSection(id, p) {
    const box = el('section', 'profile-section profile-groups');
    box.appendChild(el('h3', 'profile-section__title', 'Groups'));
    const list = el('div', 'profile-groups-list');
    const own = id === ownAgentId();
    if (own) {
      list.appendChild(button('[ Set active group to none ]', 'profile-link profile-groups-list__clear', async () => {
        let r = null;
        try { r = await QuorTransport.activateGroup(QuorUtils.NIL_UUID); } catch (_) { r = null; }
        if (r && r.sent === true) toast('Active group cleared.', 'success');
        else toast('Could not clear active group.', 'warning');
        refreshGroupsSection();
      }));
    }
    const groups = P().getProfileGroupsForDisplay(id, p);
    for (const g of groups) {
      const b = button(str(g.name) || 'Group', 'profile-link profile-groups-list__item');
      if (g.listInProfile === false) b.classList.add('profile-groups-list__item--hidden');
      if (own && P().isActiveGroup(g.id)) b.classList.add('profile-groups-list__item--active');
      b.addEventListener('click', () => openGroup(norm(g.id), { group: { name: b.textContent }, isMember: own }));
      list.appendChild(b);
    }
    if (!groups.length) list.appendChild(el('p', 'profile-empty', 'No groups listed'));
    box.appendChild(list);
    return box;
  }

  function refreshGroupsSection() {
    if (!view || view.type !== 'avatar') return;
    const old = document.querySelector('#profile-content .profile-groups');
    const p = enrich(P().getAvatarProfile(view.id) || { avatarId: view.id }, view.nameHint);
    if (old) old.replaceWith(groupsSection(view.id, p));
    else renderResident();
  }

  function residentTab(id, p, title) {
    const pane = panel('resident');
    const row = el('div', 'profile-resident');
    const side = el('div', 'profile-side');
    const pic = button('', 'profile-avatar-btn');
    pic.title = 'View larger image';
    const imageId = !zero(p.imageId) ? p.imageId : P().getImageId(id);
    QuorAvatarThumb.mountIn(pic, id, {
      label: nameOrEmpty(p.displayName) || nameOrEmpty(p.userName) || title,
      resolveImage: zero(p.imageId), className: 'profile-avatar-btn__thumb avatar-thumb--profile',
    });
    pic.appendChild(el('span', 'profile-sr', 'View larger image'));
    pic.addEventListener('click', () => showImage(imageId || P().getImageId(id), `${title} profile image`));
    side.appendChild(pic);
    const caption = str(p.caption) || str(p.charterMember);
    side.appendChild(field('Account', caption && caption.toLowerCase() !== 'resident' ? `Resident · ${caption}` : 'Resident'));
    const flags = isObj(p.flags) ? p.flags : {};
    const pay = el('span', '');
    if (flags.transacted) { pay.textContent = 'Payment info in use'; pay.className = 'profile-payment--active'; }
    else if (flags.identified) { pay.textContent = 'Payment info on file'; pay.className = 'profile-payment--on-file'; }
    else { pay.textContent = 'No payment info on file'; pay.className = 'profile-payment--none'; }
    side.appendChild(field('Payment', pay));
    if (id !== ownAgentId()) {
      const status = statusOf(id, p);
      side.appendChild(field('Status', el('span', `profile-status profile-status--${status}`, STATUS_WORDS[status])));
    }
    const born = P().formatBornLabel(p.bornOn, p.hideAge === true);
    if (born) side.appendChild(field('Born', born));
    if (!zero(p.partnerId)) side.appendChild(field('Partner', profileLink(norm(p.partnerId), p.partnerName || 'View profile')));
    row.appendChild(side);
    const main = el('div', 'profile-main');
    main.appendChild(keyBlock('agent', id));
    main.appendChild(richBlock(p.about, 'No profile text.'));
    row.appendChild(main);
    pane.appendChild(row);
    pane.appendChild(groupsSection(id, p));
    return pane;
  }

  function webTab(p) {
    const pane = panel('web');
    const url = P().resolveWebProfileUrl(p);
    if (!url) {
      pane.appendChild(el('p', 'profile-empty', 'No web profile URL.'));
      return pane;
    }
    let value;
    if (/^https?:\/\//i.test(url)) {
      value = el('a', 'chat-link chat-link--external', url);
      value.setAttribute('href', url);
      value.setAttribute('data-url', url);
      value.setAttribute('data-trusted', '0');
      value.setAttribute('rel', 'noopener noreferrer');
    } else {
      value = url;
    }
    const f = field('Profile URL', value);
    pane.appendChild(f);
    bindLinks(pane);
    return pane;
  }

  function tags(list) {
    const box = el('div', 'profile-tags');
    for (const t of list) box.appendChild(el('span', 'profile-tag', t));
    return box;
  }

  function interestsTab(p) {
    const pane = panel('interests');
    if (!p.interests) {
      pane.appendChild(el('p', 'profile-empty', online() ? 'Loading...' : 'Interests are not available offline.'));
      return pane;
    }
    const i = P().formatAvatarInterests(p.interests);
    if (!i.hasContent) {
      pane.appendChild(el('p', 'profile-empty', 'No interests listed.'));
      return pane;
    }
    const section = (title, list, more) => {
      const s = el('section', 'profile-section');
      s.appendChild(el('h3', 'profile-section__title', title));
      s.appendChild(list.length ? tags(list) : el('p', 'profile-empty', 'None selected.'));
      if (more) s.appendChild(field('More', more));
      pane.appendChild(s);
    };
    section('I want to', i.wantTo, i.wantToText);
    section('Skills', i.skills, i.skillsText);
    if (i.languagesText) {
      const s = el('section', 'profile-section');
      s.appendChild(el('h3', 'profile-section__title', 'Languages'));
      s.appendChild(el('p', 'profile-text', i.languagesText));
      pane.appendChild(s);
    }
    return pane;
  }

  function locationOf(d) {
    let region = str(d.regionName) || str(d.simName);
    const parcel = str(d.resolvedParcelName) || str(d.parcelName);
    if (region && parcel && region.toLowerCase() === parcel.toLowerCase()) region = '';
    let gridX;
    let gridY;
    let x;
    let y;
    let z;
    const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null);
    if (num(d.x) !== null && num(d.y) !== null && num(d.z) !== null && (num(d.gridX) || num(d.gridY))) {
      ({ gridX, gridY, x, y, z } = d);
    } else {
      const g = isObj(d.posGlobal) ? d.posGlobal : null;
      const gx = g ? Number(g.x) || 0 : 0;
      const gy = g ? Number(g.y) || 0 : 0;
      if (!g || (gx === 0 && gy === 0)) return null;
      const slurl = glob('QuorSlurl');
      const cell = slurl && typeof slurl.globalToGrid === 'function'
        ? slurl.globalToGrid(gx, gy) : { gridX: Math.floor(gx / 256), gridY: Math.floor(gy / 256) };
      gridX = cell.gridX;
      gridY = cell.gridY;
      x = Math.round(((gx % 256) + 256) % 256);
      y = Math.round(((gy % 256) + 256) % 256);
      z = Math.round(Number(g.z) || 0);
    }
    const line = `${parcel ? `${parcel} ` : ''}(${x}, ${y}, ${z})${region ? ` - ${region}` : ''}`;
    return { line, regionName: region, gridX, gridY, x, y, z };
  }

  function detailPane(kind, item, cachedDetail, failed) {
    const pane = el('div', 'profile-split__detail');
    const detail = cachedDetail ? Object.assign({}, cachedDetail, parcelNames.get(norm(cachedDetail.parcelId)) || {}) : null;
    if (!detail) {
      if (failed) {
        pane.appendChild(el('h3', 'profile-detail__name', str(item.name) || str(item.title) || 'Item'));
        pane.appendChild(el('p', 'profile-empty', 'Could not load details.'));
      } else {
        pane.appendChild(el('p', 'profile-empty', 'Loading...'));
      }
      return pane;
    }
    if (!zero(detail.snapshotId)) {
      const pic = button('', 'profile-snapshot');
      pic.setAttribute('aria-label', 'View larger image');
      const img = el('img', 'profile-snapshot__img');
      img.alt = '';
      img.src = P().textureImageUrl(detail.snapshotId, 256);
      img.addEventListener('error', () => pic.remove());
      pic.appendChild(img);
      pic.addEventListener('click', () => showImage(detail.snapshotId, str(detail.name) || 'Snapshot'));
      pane.appendChild(pic);
    }
    pane.appendChild(el('h3', 'profile-detail__name', str(detail.name) || 'Item'));
    pane.appendChild(richBlock(detail.description, ''));
    const loc = locationOf(detail);
    if (loc) pane.appendChild(field('Location', loc.line));
    if (kind === 'classified' && typeof detail.priceForListing === 'number' && detail.priceForListing > 0) {
      pane.appendChild(field('Listing price', `L$ ${grouping(detail.priceForListing)}`));
    }
    if (loc) {
      const row = el('div', 'profile-detail__actions');
      row.appendChild(button('Show on map', 'btn', () => {
        const map = glob('QuorMap');
        if (map && typeof map.showLocation === 'function') map.showLocation(loc);
      }));
      row.appendChild(button('Teleport', 'btn btn--primary', () => teleportTo(loc)));
      pane.appendChild(row);
    }
    if (!loc || !loc.regionName) askParcel(kind, detail);
    return pane;
  }

  function askParcel(kind, detail) {
    const parcelId = norm(detail.parcelId);
    if (zero(parcelId) || str(detail.regionName) || str(detail.simName)) return;
    if (parcelNames.has(parcelId)) return;
    Promise.resolve(QuorTransport.fetchParcelInfo(parcelId)).then((info) => {
      if (!isObj(info)) return;
      const kept = { regionName: str(info.regionName || info.simName), resolvedParcelName: str(info.name || info.parcelName) };
      if (!kept.regionName && !kept.resolvedParcelName) return;
      parcelNames.set(parcelId, kept);
      const selected = kind === 'pick' ? view && view.selectedPickId : view && view.selectedClassifiedId;
      if (selected && view && view.type === 'avatar') showSelected(kind);
    }).catch(() => {});
  }

  async function teleportTo(loc) {
    if (!online()) { toast('Not connected to the grid', 'warning'); return; }
    const map = glob('QuorMap');
    if (map && typeof map.showLocation === 'function') map.showLocation(loc);
    if (map && typeof map.beginMapTeleport === 'function') map.beginMapTeleport('requesting');
    close();
    try {
      await QuorTransport.teleportTo(loc);
      if (map && typeof map.beginMapTeleport === 'function') map.beginMapTeleport('starting');
    } catch (err) {
      if (map && typeof map.resetTeleportButton === 'function') map.resetTeleportButton();
      toast(QuorUtils.errText(err) || 'Teleport failed', 'error');
    }
  }

  function listTab(kind, id, items) {
    const pane = panel(kind === 'pick' ? 'places' : 'classifieds');
    const list = Array.isArray(items) ? items.filter((i) => isObj(i) && !zero(i.id)) : [];
    if (!list.length) {
      pane.appendChild(el('p', 'profile-empty', kind === 'pick' ? 'No picks' : 'No classifieds'));
      return pane;
    }
    const split = el('div', `profile-split ${kind === 'pick' ? 'profile-split--row' : 'profile-split--stack'}`);
    const nav = el('div', 'profile-split__list');
    nav.setAttribute('role', 'list');
    const key = kind === 'pick' ? 'selectedPickId' : 'selectedClassifiedId';
    if (!list.some((i) => norm(i.id) === view[key])) view[key] = norm(list[0].id);
    for (const item of list) {
      const b = button(str(item.name) || str(item.title) || 'Item', 'profile-split__item');
      b.setAttribute('data-item-id', norm(item.id));
      if (norm(item.id) === view[key]) {
        b.classList.add('profile-split__item--active');
        b.setAttribute('aria-current', 'true');
      }
      b.addEventListener('click', () => {
        view[key] = norm(item.id);
        for (const o of nav.querySelectorAll('.profile-split__item')) {
          const on = o === b;
          o.classList.toggle('profile-split__item--active', on);
          if (on) o.setAttribute('aria-current', 'true'); else o.removeAttribute('aria-current');
        }
        showSelected(kind, true);
      });
      const li = el('div', 'profile-split__row');
      li.setAttribute('role', 'listitem');
      li.appendChild(b);
      nav.appendChild(li);
    }
    split.appendChild(nav);
    split.appendChild(el('div', 'profile-split__detail'));
    pane.appendChild(split);
    return pane;
  }

  // Draws the selected pick or classified; `fetch` asks the grid again (every click).
  function showSelected(kind, fetch) {
    if (!view || view.type !== 'avatar') return;
    const avatarId = view.id;
    const key = kind === 'pick' ? 'selectedPickId' : 'selectedClassifiedId';
    const itemId = view[key];
    const pane = document.querySelector(`#profile-panel-${kind === 'pick' ? 'places' : 'classifieds'} .profile-split__detail`);
    if (!itemId || !pane) return;
    const profile = P().getAvatarProfile(avatarId) || {};
    const item = (kind === 'pick' ? profile.picks : profile.classifieds || []).find((i) => isObj(i) && norm(i.id) === itemId) || {};
    const cached = kind === 'pick' ? P().getPickDetail(itemId) : P().getClassifiedDetail(itemId);
    pane.replaceWith(detailPane(kind, item, cached, false));
    if (cached ? !fetch : detailsInFlight.has(itemId)) return;
    detailsInFlight.add(itemId);
    const ask = kind === 'pick' ? P().fetchPickInfo(avatarId, itemId) : P().fetchClassifiedInfo(itemId);
    Promise.resolve(ask).then((d) => {
      detailsInFlight.delete(itemId);
      if (!shows('avatar', avatarId) || view[key] !== itemId) return;
      const now = kind === 'pick' ? P().getPickDetail(itemId) : P().getClassifiedDetail(itemId);
      const target = document.querySelector(`#profile-panel-${kind === 'pick' ? 'places' : 'classifieds'} .profile-split__detail`);
      if (target) target.replaceWith(detailPane(kind, item, d || now, !d && !now));
    });
  }

  function moreTab(p, title) {
    const pane = panel('more');
    if (!zero(p.flImageId)) {
      const pic = button('', 'profile-snapshot');
      pic.setAttribute('aria-label', 'View larger image');
      const img = el('img', 'profile-snapshot__img');
      img.alt = '';
      img.src = P().textureImageUrl(p.flImageId, 256);
      pic.appendChild(img);
      pic.addEventListener('click', () => showImage(p.flImageId, `${title} profile image`));
      pane.appendChild(pic);
    }
    pane.appendChild(richBlock(p.flAbout, 'No extended profile text.'));
    return pane;
  }

  function notesTab(id, p, kept) {
    const pane = panel('notes');
    pane.appendChild(el('p', 'dialog__hint', 'Your private notes about this person. Only you can see them.'));
    const loaded = typeof p.notes === 'string';
    const keptRow = kept && kept.parentNode ? kept.parentNode.querySelector('.profile-notes-row') : null;
    let area = kept;
    if (!area) {
      area = el('textarea', 'profile-notes');
      area.id = 'profile-notes';
      area.maxLength = NOTES_MAX;
      area.rows = 8;
      area.setAttribute('aria-label', 'Private notes');
      area.addEventListener('input', () => { area.dataset.dirty = '1'; });
    }
    const preserve = QuorUtils.shouldPreserveDraft(area.getAttribute('data-avatar-id'), id, area.dataset.dirty);
    area.setAttribute('data-avatar-id', id);
    if (!preserve) {
      area.value = loaded ? p.notes : '';
      area.dataset.dirty = '';
    }
    area.readOnly = !loaded;
    area.placeholder = loaded ? 'Add private notes...' : 'Loading notes...';
    pane.appendChild(area);
    // The button and its status line stay too: a save in progress keeps its state and answer.
    let row = keptRow;
    if (!row) {
      row = el('div', 'profile-notes-row');
      const save = button('Save notes', 'btn btn--primary profile-notes-save');
      const status = el('span', 'profile-notes-status');
      status.setAttribute('role', 'status');
      save.addEventListener('click', () => saveNotes(area, save, status));
      row.appendChild(save);
      row.appendChild(status);
    }
    const save = row.querySelector('.profile-notes-save');
    if (!save.dataset.busy) save.disabled = !loaded;
    pane.appendChild(row);
    return pane;
  }

  function notesStatus(status, textValue, kind) {
    status.textContent = textValue;
    status.className = `profile-notes-status${kind ? ` profile-notes-status--${kind}` : ''}`;
  }

  async function saveNotes(area, save, status) {
    if (!view || view.type !== 'avatar') return;
    const id = view.id;
    if (area.getAttribute('data-avatar-id') !== id) {
      notesStatus(status, 'Notes belong to a different resident - reopen the profile.', 'error');
      return;
    }
    const seq = ++notesSeq;
    const textValue = area.value;
    save.disabled = true;
    save.dataset.busy = '1';
    notesStatus(status, 'Saving...', 'pending');
    let finished = false;
    const finish = (message, kind) => {
      if (finished || seq !== notesSeq) return;
      finished = true;
      notesStatus(status, message, kind);
      setTimeout(() => {
        if (seq !== notesSeq) return;
        notesStatus(status, '', '');
        delete save.dataset.busy;
        save.disabled = false;
      }, NOTES_STATUS_MS);
    };
    const limit = setTimeout(() => finish('Save timed out. Try again.', 'error'), NOTES_SAVE_LIMIT_MS);
    try {
      const r = await QuorTransport.saveAvatarNotes(id, textValue);
      clearTimeout(limit);
      if (seq !== notesSeq || finished) return;
      if (r && r.sent === true) {
        P().mergeAvatarProfile(id, { notes: textValue, source: 'notes-local' });
        area.dataset.dirty = '';
        finish('Notes saved.', 'success');
      } else {
        finish('Could not save notes.', 'error');
      }
    } catch (err) {
      clearTimeout(limit);
      finish(QuorUtils.errText(err) || 'Could not save notes.', 'error');
    }
  }

  function renderResident() {
    if (!view || view.type !== 'avatar') return;
    const d = dialog();
    const content = $('profile-content');
    if (!d || !content) return;
    const id = view.id;
    const p = enrich(P().getAvatarProfile(id) || { avatarId: id }, view.nameHint);
    residentHeader(id, p);
    const title = $('profile-title') ? $('profile-title').textContent : '';
    const shown = RESIDENT_TABS.filter(([t]) => {
      if (t === 'web') return !!P().resolveWebProfileUrl(p);
      if (t === 'more') return !!str(p.flAbout).trim() || !zero(p.flImageId);
      return true;
    });
    if (!shown.some(([t]) => t === view.tab)) view.tab = shown[0][0];
    // The notes editor survives a re-render with its text, caret and focus.
    const oldArea = content.querySelector('#profile-notes');
    const kept = oldArea && oldArea.getAttribute('data-avatar-id') === id ? oldArea : null;
    const focused = kept && document.activeElement === kept;
    const sel = kept ? [kept.selectionStart, kept.selectionEnd] : null;
    const panels = {
      resident: () => residentTab(id, p, title),
      web: () => webTab(p),
      interests: () => interestsTab(p),
      places: () => listTab('pick', id, p.picks),
      classifieds: () => listTab('classified', id, p.classifieds),
      more: () => moreTab(p, title),
      notes: () => notesTab(id, p, kept),
    };
    const frag = document.createDocumentFragment();
    frag.appendChild(tabBar(shown, view.tab, 'Profile sections', selectTab));
    for (const [t] of shown) frag.appendChild(panels[t]());
    content.replaceChildren(frag);
    if (kept && focused) {
      kept.focus();
      try { kept.setSelectionRange(sel[0], sel[1]); } catch (_) { /* not a text field any more */ }
    }
    selectTab(view.tab);
    showSelected('pick');
    showSelected('classified');
    residentActions(id, p);
    // Until a profile came the loading line stays; once the first wait ended empty it says so.
    const r = P().getAvatarProfile(id);
    if (r && r.source) setLoading(false);
    else setLoading(true, view.noReply ? 'The grid sent no profile for this resident.' : '');
  }

  function openAvatar(rawId, options) {
    const id = norm(rawId);
    const d = dialog();
    if (zero(id) || !d || !P()) return;
    const o = isObj(options) ? options : {};
    const sameResident = shows('avatar', id) && d.open;
    const tab = sameResident ? view.tab : 'resident';
    clearTimeout(groupRenderTimer);
    view = {
      type: 'avatar', id, tab, selectedPickId: '', selectedClassifiedId: '',
      nameHint: isObj(o.agent) ? o.agent : hintFor(id),
    };
    d.classList.remove('profile-dialog--group');
    d.classList.add('profile-dialog--avatar');
    d.setAttribute('data-profile-id', id);
    setLoading(true);
    actionBar();
    const content = $('profile-content');
    if (content && !sameResident) content.replaceChildren();
    if (view.nameHint) setTitle(residentTitle(enrich({ avatarId: id }, view.nameHint), id), '');
    else if (!sameResident) setTitle('Profile', '');
    openModal(d);
    try { QuorTransport.queueNameResolve([id]); } catch (_) { /* names come later */ }
    const cached = P().getAvatarProfile(id);
    const fetchNeeded = !cached || P().needsCapProfileFetch(cached) || o.force === true;
    renderResident();
    P().ensureAvatarExtras(id, cached);
    const partner = cached && !zero(cached.partnerId) ? norm(cached.partnerId) : '';
    if (partner) { try { QuorTransport.queueNameResolve([partner]); } catch (_) { /* later */ } }
    if (!fetchNeeded) return;
    let failures = 0;
    const fetch = () => Promise.resolve(P().fetchAvatarProfile(id, { force: true, quiet: true }));
    const retry = () => setTimeout(() => {
      if (!shows('avatar', id)) return;
      fetch().then((answer) => {
        if (!shows('avatar', id)) return;
        if (answer) { renderResident(); return; }
        failures += 1;
        if (failures >= RETRY_LIMIT) { renderResident(); return; }
        retry();
      });
    }, RETRY_MS);
    fetch().then((answer) => {
      if (!shows('avatar', id)) return;
      if (answer) {
        renderResident();
        if (!P().needsCapProfileFetch(answer)) return;
      } else {
        // A grid that never answers must not leave the loading line up: it says so while the
        // retries go on.
        failures += 1;
        view.noReply = true;
        renderResident();
      }
      retry();
    });
  }

  // ---- the group view ----

  function groupRecord(id) {
    const g = Object.assign({}, P().getGroupProfile(id) || { groupId: id });
    g.isMember = P().isAgentInGroup(id) || (shows('group', id) && view.isMemberHint === true);
    const titles = P().getGroupTitles(id);
    g.titles = titles && Array.isArray(titles.titles) ? titles.titles : [];
    const selected = g.titles.find((t) => isObj(t) && t.selected);
    if (!g.isMember) g.memberTitle = '';
    if (selected) g.memberTitle = str(selected.title);
    g.selectedTitleRoleId = selected ? str(selected.roleId) : '';
    g.isActive = P().isActiveGroup(id);
    if (!str(g.name) && view && isObj(view.nameHint)) g.name = str(view.nameHint.name);
    if (!str(g.name)) g.name = P().getGroupName(id);
    if (!zero(g.founderId)) {
      const fi = nameInfo(g.founderId);
      g.founderName = (isObj(fi) && (nameOrEmpty(fi.displayName) || nameOrEmpty(fi.label))) || nameOrEmpty(cachedName(g.founderId));
    }
    return g;
  }

  function signatureOf(g) {
    const titles = g.titles.map((t) => `${str(t.roleId)}:${t.selected ? 1 : 0}:${str(t.title)}`).join('|');
    return [g.groupId, g.name, g.charter, g.isMember ? 1 : 0, g.isActive ? 1 : 0, g.memberTitle, g.founderId,
      g.founderName, g.insigniaId, titles].map(str).join('\n');
  }

  function groupHeader(g) {
    const parts = [];
    if (typeof g.memberCount === 'number') parts.push(el('strong', '', `${grouping(g.memberCount)} members`));
    parts.push(document.createTextNode(g.openEnrollment ? 'Open enrollment' : 'Closed enrollment'));
    parts.push(document.createTextNode(g.maturePublish ? 'Mature' : 'General'));
    const joined = [];
    parts.forEach((part, i) => {
      if (i) joined.push(document.createTextNode(' · '));
      joined.push(part);
    });
    setTitle(str(g.name) || 'Group', joined);
  }

  function titleSection(g) {
    const s = el('section', 'profile-section profile-section--title');
    s.appendChild(el('h3', 'profile-section__title', 'Active title'));
    s.appendChild(el('p', 'dialog__hint', 'The title shown next to your name in this group.'));
    const settled = P().isGroupTitlesFetchSettled(g.groupId);
    if (!g.titles.length) {
      if (settled && g.memberTitle) s.appendChild(el('p', 'profile-text', g.memberTitle));
      else s.appendChild(el('p', 'profile-empty', settled ? 'No titles available for this group.' : 'Loading titles...'));
      return s;
    }
    const row = el('div', 'profile-title-row');
    const select = el('select', 'profile-group-title-select');
    select.setAttribute('aria-label', 'Active title');
    for (const t of g.titles) {
      const o = el('option', '', str(t.title).trim() ? str(t.title) : '(no title)');
      o.value = str(t.roleId);
      if (t.selected) o.selected = true;
      select.appendChild(o);
    }
    const save = button('Save', 'btn');
    const status = el('span', 'profile-notes-status');
    status.setAttribute('role', 'status');
    const few = g.titles.length <= 1;
    select.disabled = few;
    const update = () => { save.disabled = few || select.value === g.selectedTitleRoleId; };
    select.addEventListener('change', update);
    update();
    save.addEventListener('click', async () => {
      const groupId = g.groupId;
      if (!P().isAgentInGroup(groupId)) { notesStatus(status, 'You are not a member of this group.', 'error'); return; }
      notesStatus(status, 'Saving...', 'pending');
      save.disabled = true;
      try {
        const r = await QuorTransport.saveGroupTitle(groupId, select.value);
        if (!shows('group', groupId)) return;
        if (r && r.sent === true) {
          notesStatus(status, 'Title saved.', 'success');
          renderGroup(true);
        } else notesStatus(status, 'Could not save title.', 'error');
      } catch (err) {
        if (shows('group', groupId)) notesStatus(status, QuorUtils.errText(err) || 'Could not save title.', 'error');
      }
      update();
    });
    row.appendChild(select);
    row.appendChild(save);
    row.appendChild(status);
    s.appendChild(row);
    return s;
  }

  function groupTab(g) {
    const pane = panel('group');
    const row = el('div', 'profile-resident');
    const side = el('div', 'profile-side');
    const pic = button('', 'profile-avatar-btn');
    pic.title = 'View larger image';
    const insignia = !zero(g.insigniaId) ? g.insigniaId : P().getGroupInsigniaId(g.groupId);
    QuorAvatarThumb.mountIn(pic, g.groupId, {
      kind: 'group', label: str(g.name), imageId: insignia, resolveImage: true,
      className: 'profile-avatar-btn__thumb avatar-thumb--profile',
    });
    pic.appendChild(el('span', 'profile-sr', 'View larger image'));
    pic.addEventListener('click', () => { if (!zero(insignia)) showImage(insignia, `${str(g.name)} insignia`); });
    side.appendChild(pic);
    side.appendChild(field('Enrollment', g.openEnrollment ? 'Open enrollment' : 'Closed enrollment'));
    side.appendChild(field('Content', g.maturePublish ? 'Mature' : 'General'));
    const fee = Number(g.membershipFee) || 0;
    side.appendChild(field('Join fee', fee ? `L$ ${grouping(fee)}` : 'Free'));
    if (typeof g.money === 'number') side.appendChild(field('Treasury', `L$ ${grouping(g.money)}`));
    if (typeof g.rolesCount === 'number') side.appendChild(field('Roles', String(g.rolesCount + 1)));
    if (typeof g.showInList === 'boolean') side.appendChild(field('Search', g.showInList ? 'Visible in search' : 'Hidden from search'));
    if (!zero(g.founderId)) {
      const link = profileLink(norm(g.founderId), g.founderName || 'View profile', g.founderName);
      link.classList.add('profile-founder-link');
      side.appendChild(field('Founder', link));
    }
    row.appendChild(side);
    const main = el('div', 'profile-main');
    main.appendChild(keyBlock('group', g.groupId));
    main.appendChild(richBlock(g.charter, 'No charter text.'));
    if (g.isMember) main.appendChild(titleSection(g));
    row.appendChild(main);
    pane.appendChild(row);
    return pane;
  }

  function noticeDate(ts) {
    if (!ts) return '';
    return new Date(ts).toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
  }

  function noticesTab(g) {
    const pane = panel('notices');
    if (!g.isMember) {
      pane.appendChild(el('p', 'profile-empty', 'Join this group to read its notices.'));
      return pane;
    }
    const entry = P().getGroupNotices(g.groupId);
    const head = el('div', 'group-notices__head');
    const list = entry ? entry.notices : null;
    head.appendChild(el('span', '', list ? `${list.length} notice${list.length === 1 ? '' : 's'}` : ''));
    const refresh = button('Refresh', 'profile-link', () => {
      view.selectedNoticeId = '';
      requestNotices(true);
      redrawNotices();
    });
    refresh.disabled = !online();
    head.appendChild(refresh);
    pane.appendChild(head);
    if (!list) {
      pane.appendChild(el('p', 'profile-empty', online() ? 'Loading notices...' : 'Notices are not available offline.'));
      return pane;
    }
    if (!list.length) {
      pane.appendChild(el('p', 'profile-empty', 'No notices yet.'));
      return pane;
    }
    const split = el('div', 'profile-split profile-split--stack');
    const nav = el('div', 'group-notices');
    nav.setAttribute('role', 'list');
    for (const n of list) {
      const nid = norm(n.id);
      const item = button('', `group-notices__item${nid === view.selectedNoticeId ? ' group-notices__item--active' : ''}`);
      item.setAttribute('data-notice-id', nid);
      const subject = el('span', 'group-notices__subject', str(n.subject) || '(no subject)');
      item.appendChild(subject);
      if (n.hasAttachment) {
        const clip = el('span', 'group-notices__clip', '📎');
        clip.title = 'Has an attachment';
        clip.setAttribute('aria-label', 'Has an attachment');
        item.appendChild(clip);
      }
      item.appendChild(el('span', 'group-notices__meta', [str(n.fromName), noticeDate(n.timestamp)].filter(Boolean).join(' · ')));
      item.addEventListener('click', () => selectNotice(nid));
      const li = el('div', 'group-notices__row');
      li.setAttribute('role', 'listitem');
      li.appendChild(item);
      nav.appendChild(li);
    }
    split.appendChild(nav);
    split.appendChild(el('div', 'group-notices__detail'));
    pane.appendChild(split);
    return pane;
  }

  function noticeEntry(nid) {
    const entry = view ? P().getGroupNotices(view.id) : null;
    return (entry ? entry.notices : []).find((n) => norm(n.id) === nid) || {};
  }

  function noticeDetailPane(nid, message) {
    const pane = el('div', 'group-notices__detail');
    pane.setAttribute('aria-live', 'polite');
    if (message) {
      pane.appendChild(el('p', 'profile-empty', message));
      return pane;
    }
    const d = P().getGroupNoticeDetail(nid) || {};
    const listed = noticeEntry(nid);
    pane.appendChild(el('h3', 'profile-detail__name', str(d.subject) || str(listed.subject) || '(no subject)'));
    const from = str(d.fromName) || str(listed.fromName);
    pane.appendChild(el('p', 'group-notices__meta', [from ? `From ${from}` : '', noticeDate(listed.timestamp)].filter(Boolean).join(' · ')));
    const body = el('p', 'group-notices__text');
    const chat = glob('QuorChat');
    const slurl = glob('QuorSlurl');
    if (!str(d.text)) body.textContent = '(no message)';
    else if (slurl && typeof slurl.appendLinkified === 'function') slurl.appendLinkified(body, d.text, true);
    else if (chat && typeof chat.appendLinkified === 'function') chat.appendLinkified(body, d.text, true);
    else body.textContent = d.text;
    pane.appendChild(body);
    if (isObj(d.attachment)) {
      const a = d.attachment;
      const row = el('div', 'group-notices__attachment');
      row.appendChild(el('span', '', `Attachment: ${str(a.itemName) || 'item'}`));
      if (d.attachmentResponse) {
        row.appendChild(el('span', '', `You chose: ${d.attachmentResponse}`));
      } else {
        const answer = async (accept, btns) => {
          btns.forEach((b) => { b.disabled = true; });
          try {
            await QuorBridge.invoke('sl_inventory_offer_respond', {
              fromId: a.fromId, transactionId: a.transactionId, accept, fromTask: false, kind: 'group-notice',
            });
            P().markGroupNoticeAttachment(nid, accept ? 'Kept' : 'Discarded');
            toast(accept ? 'Attachment kept.' : 'Attachment discarded.', 'success');
          } catch (_) {
            btns.forEach((b) => { b.disabled = false; });
            toast('Could not answer the attachment offer.', 'warning');
          }
        };
        const keep = button('Keep', 'btn btn--primary');
        const discard = button('Discard', 'btn');
        keep.addEventListener('click', () => answer(true, [keep, discard]));
        discard.addEventListener('click', () => answer(false, [keep, discard]));
        row.appendChild(keep);
        row.appendChild(discard);
      }
      pane.appendChild(row);
    }
    return pane;
  }

  function placeNoticeDetail(pane) {
    const old = document.querySelector('#profile-panel-notices .group-notices__detail');
    if (old) old.replaceWith(pane);
  }

  function selectNotice(nid) {
    if (!view || view.type !== 'group') return;
    view.selectedNoticeId = nid;
    for (const b of document.querySelectorAll('#profile-panel-notices .group-notices__item')) {
      b.classList.toggle('group-notices__item--active', b.getAttribute('data-notice-id') === nid);
    }
    if (P().getGroupNoticeDetail(nid)) { placeNoticeDetail(noticeDetailPane(nid)); return; }
    if (!online()) { placeNoticeDetail(noticeDetailPane(nid, 'Notices are not available offline.')); return; }
    placeNoticeDetail(noticeDetailPane(nid, 'Loading notice...'));
    const groupId = view.id;
    Promise.resolve(P().fetchGroupNotice(nid)).then((d) => {
      if (!shows('group', groupId) || view.selectedNoticeId !== nid) return;
      placeNoticeDetail(d ? noticeDetailPane(nid) : noticeDetailPane(nid, 'The group server did not answer - try again.'));
    });
  }

  function requestNotices(force) {
    if (!view || view.type !== 'group') return;
    const g = groupRecord(view.id);
    if (!g.isMember || !online()) return;
    if (!force && view.noticesRequested === view.id) return;
    view.noticesRequested = view.id;
    P().fetchGroupNotices(view.id, force ? { force: true } : undefined);
  }

  function redrawNotices() {
    if (!view || view.type !== 'group') return;
    const old = $('profile-panel-notices');
    if (!old) return;
    const fresh = noticesTab(groupRecord(view.id));
    fresh.hidden = old.hidden;
    fresh.className = old.className;
    old.replaceWith(fresh);
    if (view.selectedNoticeId && P().getGroupNoticeDetail(view.selectedNoticeId)) placeNoticeDetail(noticeDetailPane(view.selectedNoticeId));
  }

  function requestTitles(g) {
    if (!g.isMember) return;
    const settled = P().isGroupTitlesFetchSettled(g.groupId);
    if (view.titlesRequested === g.groupId && (P().hasGroupTitlesCache(g.groupId) || settled)) return;
    view.titlesRequested = g.groupId;
    P().fetchGroupTitles(g.groupId, { isMember: true });
  }

  function groupActions(g) {
    const bar = actionBar();
    const name = str(g.name) || 'this group';
    if (g.isMember) {
      bar.add('Open group chat', () => {
        close();
        const im = glob('QuorIm');
        if (im && typeof im.openGroupChat === 'function') im.openGroupChat(g.groupId, str(g.name));
      }, { primary: true });
      if (g.isActive) bar.add('Active group', null, { disabled: true, tooltip: 'This is your active group' });
      else {
        bar.add('Activate', async () => {
          let r = null;
          try { r = await QuorTransport.activateGroup(g.groupId); } catch (_) { r = null; }
          if (r && r.sent === true) {
            toast('Active group updated.', 'success');
            if (shows('group', g.groupId)) groupActions(Object.assign({}, g, { isActive: true }));
          } else toast('Could not activate group.', 'warning');
        });
      }
      bar.add('Leave group', async () => {
        const ok = await QuorUtils.confirm({ title: 'Leave group?', message: `Leave ${name}?`, confirmLabel: 'Leave', danger: true });
        if (!ok) return;
        try {
          const r = await QuorTransport.leaveGroup(g.groupId);
          if (r && r.success) {
            toast(`Left ${name}.`, 'success');
            if (shows('group', g.groupId)) { view.isMemberHint = false; renderGroup(true); }
          } else if (r && r.timedOut) toast('The group server did not answer - try again.', 'warning');
          else toast('Could not leave group.', 'warning');
        } catch (_) { toast('Could not leave group.', 'warning'); }
      });
      return;
    }
    if (!g.openEnrollment) return;
    const fee = Number(g.membershipFee) || 0;
    bar.add(fee ? `Join (L$ ${grouping(fee)})` : 'Join', async () => {
      const ok = await QuorUtils.confirm({
        title: 'Join group?', message: fee ? `Join ${name} for L$ ${grouping(fee)}?` : `Join ${name}?`, confirmLabel: 'Join',
      });
      if (!ok) return;
      if (P().isAgentInGroup(g.groupId)) {
        toast('You are already a member.', 'warning');
        renderGroup(true);
        return;
      }
      try {
        const r = await QuorTransport.joinGroup(g.groupId);
        if (r && r.success) {
          toast(`Joined ${name}.`, 'success');
          if (shows('group', g.groupId)) { view.isMemberHint = true; renderGroup(true); }
        } else if (r && r.timedOut) toast('The group server did not answer - try again.', 'warning');
        else toast('Could not join group.', 'warning');
      } catch (_) { toast('Could not join group.', 'warning'); }
    });
  }

  function renderGroup(full) {
    if (!view || view.type !== 'group') return;
    const content = $('profile-content');
    if (!content) return;
    const g = groupRecord(view.id);
    groupHeader(g);
    const sig = signatureOf(g);
    if (full || sig !== groupSignature || !content.querySelector('#profile-panel-group')) {
      groupSignature = sig;
      if (!zero(g.founderId)) { try { QuorTransport.queueNameResolve([norm(g.founderId)]); } catch (_) { /* later */ } }
      const frag = document.createDocumentFragment();
      frag.appendChild(tabBar(GROUP_TABS, view.tab, 'Group sections', selectTab));
      frag.appendChild(groupTab(g));
      frag.appendChild(noticesTab(g));
      content.replaceChildren(frag);
      selectTab(view.tab);
      requestTitles(g);
    }
    groupActions(g);
    setLoading(false);
  }

  function replaceTitleSection() {
    if (!view || view.type !== 'group') return false;
    const old = document.querySelector('#profile-content .profile-section--title');
    const g = groupRecord(view.id);
    groupSignature = signatureOf(g);
    groupActions(g);
    if (!old || !g.isMember) return false;
    old.replaceWith(titleSection(g));
    return true;
  }

  function debouncedGroupRender() {
    clearTimeout(groupRenderTimer);
    groupRenderTimer = setTimeout(() => {
      const d = dialog();
      if (d && d.open && view && view.type === 'group') renderGroup(false);
    }, GROUP_RENDER_DEBOUNCE_MS);
  }

  function openGroup(rawId, options) {
    const id = norm(rawId);
    const d = dialog();
    if (zero(id) || !d || !P()) return;
    const o = isObj(options) ? options : {};
    const keepNotices = shows('group', id) && d.open && view.tab === 'notices';
    view = {
      type: 'group', id, tab: keepNotices ? 'notices' : 'group',
      nameHint: isObj(o.group) ? o.group : null, isMemberHint: o.isMember === true,
      titlesRequested: '', noticesRequested: '', selectedNoticeId: '',
    };
    groupSignature = '';
    d.classList.remove('profile-dialog--avatar');
    d.classList.add('profile-dialog--group');
    d.setAttribute('data-profile-id', id);
    setLoading(true);
    actionBar();
    const content = $('profile-content');
    if (content) content.replaceChildren();
    setTitle(view.nameHint && str(view.nameHint.name) ? str(view.nameHint.name) : 'Group', '');
    openModal(d);
    const cached = P().getGroupProfile(id);
    if (cached && o.force !== true) {
      renderGroup(true);
      return;
    }
    Promise.resolve(P().fetchGroupProfile(id, o)).then((answer) => {
      if (!shows('group', id)) return;
      if (answer) renderGroup(true);
      else {
        setLoading(false);
        if (content) content.replaceChildren(el('p', 'profile-empty', 'Could not load group profile'));
      }
    }).catch((err) => {
      if (!shows('group', id)) return;
      setLoading(false);
      if (content) content.replaceChildren(el('p', 'profile-empty', QuorUtils.errText(err) || 'Could not load group profile'));
    });
  }

  // ---- frame ----

  function close() {
    view = null;
    clearTimeout(groupRenderTimer);
    closeKeyMenu();
    const d = dialog();
    if (d) QuorUtils.dismissDialog(d);
  }

  function onCacheChange(change) {
    const d = dialog();
    if (!view || !d || !d.open || !isObj(change)) return;
    const { kind, id } = change;
    if (view.type === 'avatar') {
      const own = view.id === ownAgentId();
      if (kind === 'avatar' && (id === view.id || !id)) renderResident();
      else if (kind === 'pick-detail' && id === view.selectedPickId) showSelected('pick');
      else if (kind === 'classified-detail' && id === view.selectedClassifiedId) showSelected('classified');
      else if (own && (kind === 'membership' || kind === 'active-group')) refreshGroupsSection();
      return;
    }
    if (kind === 'group' && id === view.id) { if (!replaceTitleSection()) debouncedGroupRender(); }
    else if (kind === 'group-titles' && id === view.id) { if (!replaceTitleSection()) debouncedGroupRender(); }
    else if (kind === 'group-notices' && id === view.id) redrawNotices();
    else if (kind === 'group-notice-detail' && id === view.selectedNoticeId) placeNoticeDetail(noticeDetailPane(id));
    else if (kind === 'active-group') groupActions(groupRecord(view.id));
    else if (kind === 'membership') {
      groupSignature = '';
      view.titlesRequested = '';
      requestTitles(groupRecord(view.id));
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
      d.addEventListener('close', () => { view = null; closeKeyMenu(); });
      d.addEventListener('cancel', () => { view = null; });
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
      if (!view || !dialog() || !dialog().open) return;
      if (view.type === 'avatar') residentHeader(view.id, enrich(P().getAvatarProfile(view.id) || { avatarId: view.id }, view.nameHint));
      else {
        const g = groupRecord(view.id);
        groupHeader(g);
        const link = document.querySelector('#profile-content .profile-founder-link');
        if (link && g.founderName) link.textContent = g.founderName;
      }
    });
    QuorTransport.on('buddies-updated', () => {
      if (!view || view.type !== 'avatar' || !dialog() || !dialog().open) return;
      const p = enrich(P().getAvatarProfile(view.id) || { avatarId: view.id }, view.nameHint);
      residentHeader(view.id, p);
      const status = document.querySelector('#profile-content .profile-status');
      if (status) {
        const s = statusOf(view.id, p);
        status.className = `profile-status profile-status--${s}`;
        status.textContent = STATUS_WORDS[s];
      }
      residentActions(view.id, p);
    });
  }

  return { init, openAvatar, openGroup, close, richText };
})();
QuorUtils.provide('QuorProfile', QuorProfile);
