/*
 * QuorProfile, the resident view: header, groups, the about, web, interests, picks,
 * classifieds, more and notes tabs, and opening a resident.
 */
var QuorProfileParts = QuorProfileParts || {};
QuorProfileParts['resident-profile'] = (shared) => {
  'use strict';

  const {
    NOTES_STATUS_MS, NOTES_SAVE_LIMIT_MS, NOTES_MAX, RETRY_MS, RETRY_LIMIT, RESIDENT_TABS, ACCOUNT_LEVELS, cur,
    $, P, glob, isObj, str, norm, zero, grouping, toast, online, shows, el, button, ownAgentId, nameOrEmpty,
    nameInfo, cachedName, hintFor, dialog, setLoading, setTitle, openModal, bindLinks, richBlock, field,
    keyBlock, profileLink, showImage, tabBar, selectTab, panel, replaceContent, splitList, close,
  } = shared;
  // From the other sections, bound once every section is loaded.
  let actionBar, residentActions, openGroup;
  shared.link(() => ({ actionBar, residentActions, openGroup } = shared));

  let notesSeq = 0;

  const detailsInFlight = new Set();
  const parcelNames = new Map();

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

  // The account level the header names ("Resident" when the grid names none), then the grid's
  // caption when it says more, so that the header and the Account line never disagree.
  function accountText(p) {
    const level = accountLevel(p.customerType) || 'Resident';
    const caption = str(p.caption).trim() || str(p.charterMember).trim();
    const repeats = !caption || [level.toLowerCase(), 'resident'].includes(caption.toLowerCase());
    return repeats ? level : `${level} · ${caption}`;
  }

  function statusOf(id, p) {
    let friend = false;
    let friendOnline = false;
    try {
      friend = !!QuorTransport.isBuddy(id);
      if (friend) friendOnline = QuorTransport.isAgentOnline(id) === true;
    } catch (_) { friend = false; }
    const status = P().onlineStatus(p, { isFriend: friend, friendOnline });
    // A resident the radar lists is in the region, so online, whatever else is not known.
    return status === 'unknown' && nearby(id) ? 'online' : status;
  }

  function nearby(id) {
    const radar = (QuorState.get() || {}).radar;
    const want = norm(id);
    return Array.isArray(radar) && radar.some((a) => isObj(a) && norm(a.id) === want);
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
      list.appendChild(button('Clear active group', 'profile-link profile-groups-list__clear', async () => {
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
    if (!cur.view || cur.view.type !== 'avatar') return;
    const old = document.querySelector('#profile-content .profile-groups');
    const p = enrich(P().getAvatarProfile(cur.view.id) || { avatarId: cur.view.id }, cur.view.nameHint);
    if (old) old.replaceWith(groupsSection(cur.view.id, p));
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
    // Until a profile came there is nothing to say of its text, account or payment.
    const arrived = !!(P().getAvatarProfile(id) || {}).source;
    if (arrived) {
      side.appendChild(field('Account', accountText(p)));
      const flags = isObj(p.flags) ? p.flags : {};
      const pay = el('span', '');
      if (flags.transacted) { pay.textContent = 'Payment info in use'; pay.className = 'profile-payment--active'; }
      else if (flags.identified) { pay.textContent = 'Payment info on file'; pay.className = 'profile-payment--on-file'; }
      else { pay.textContent = 'No payment info on file'; pay.className = 'profile-payment--none'; }
      side.appendChild(field('Payment', pay));
    }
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
    main.appendChild(richBlock(p.about, arrived ? 'No profile text.' : ''));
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
    if (!zero(detail.snapshotId) && P().textureImageUrl(detail.snapshotId, 256)) {
      const pic = button('', 'profile-snapshot');
      pic.setAttribute('aria-label', 'View larger image');
      const img = el('img', 'profile-snapshot__img');
      img.alt = '';
      QuorPictures.show(img, P().textureImageUrl(detail.snapshotId, 256), { onMissing: () => pic.remove() });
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
      // The map is seen only once the dialog is out of its way.
      row.appendChild(button('Show on map', 'btn', () => {
        close();
        QuorUtils.callModule('QuorMap', 'showLocation', loc);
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
      const selected = kind === 'pick' ? cur.view && cur.view.selectedPickId : cur.view && cur.view.selectedClassifiedId;
      if (selected && cur.view && cur.view.type === 'avatar') showSelected(kind);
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
    const key = kind === 'pick' ? 'selectedPickId' : 'selectedClassifiedId';
    if (!list.some((i) => norm(i.id) === cur.view[key])) cur.view[key] = norm(list[0].id);
    const buttons = list.map((item) => {
      const b = button(str(item.name) || str(item.title) || 'Item', 'profile-split__item');
      b.setAttribute('data-item-id', norm(item.id));
      if (norm(item.id) === cur.view[key]) {
        b.classList.add('profile-split__item--active');
        b.setAttribute('aria-current', 'true');
      }
      b.addEventListener('click', () => {
        cur.view[key] = norm(item.id);
        for (const o of b.closest('.profile-split__list').querySelectorAll('.profile-split__item')) {
          const on = o === b;
          o.classList.toggle('profile-split__item--active', on);
          if (on) o.setAttribute('aria-current', 'true'); else o.removeAttribute('aria-current');
        }
        showSelected(kind, true);
      });
      return b;
    });
    const split = splitList(kind === 'pick' ? 'profile-split--row' : 'profile-split--stack', 'profile-split__list',
      'profile-split__row', 'profile-split__detail', buttons);
    pane.appendChild(split);
    return pane;
  }

  // Draws the selected pick or classified; `fetch` asks the grid again (every click).
  function showSelected(kind, fetch) {
    if (!cur.view || cur.view.type !== 'avatar') return;
    const avatarId = cur.view.id;
    const key = kind === 'pick' ? 'selectedPickId' : 'selectedClassifiedId';
    const itemId = cur.view[key];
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
      if (!shows('avatar', avatarId) || cur.view[key] !== itemId) return;
      const now = kind === 'pick' ? P().getPickDetail(itemId) : P().getClassifiedDetail(itemId);
      const target = document.querySelector(`#profile-panel-${kind === 'pick' ? 'places' : 'classifieds'} .profile-split__detail`);
      if (target) target.replaceWith(detailPane(kind, item, d || now, !d && !now));
    });
  }

  function moreTab(p, title) {
    const pane = panel('more');
    if (!zero(p.flImageId) && P().textureImageUrl(p.flImageId, 256)) {
      const pic = button('', 'profile-snapshot');
      pic.setAttribute('aria-label', 'View larger image');
      const img = el('img', 'profile-snapshot__img');
      img.alt = '';
      QuorPictures.show(img, P().textureImageUrl(p.flImageId, 256));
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
    if (!cur.view || cur.view.type !== 'avatar') return;
    const id = cur.view.id;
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
    if (!cur.view || cur.view.type !== 'avatar') return;
    const d = dialog();
    const content = $('profile-content');
    if (!d || !content) return;
    const id = cur.view.id;
    const p = enrich(P().getAvatarProfile(id) || { avatarId: id }, cur.view.nameHint);
    residentHeader(id, p);
    const title = $('profile-title') ? $('profile-title').textContent : '';
    const shown = RESIDENT_TABS.filter(([t]) => {
      if (t === 'web') return !!P().resolveWebProfileUrl(p);
      if (t === 'more') return !!str(p.flAbout).trim() || !zero(p.flImageId);
      return true;
    });
    if (!shown.some(([t]) => t === cur.view.tab)) cur.view.tab = shown[0][0];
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
    frag.appendChild(tabBar(shown, cur.view.tab, 'Profile sections', selectTab));
    for (const [t] of shown) frag.appendChild(panels[t]());
    replaceContent(content, frag);
    if (kept && focused) {
      kept.focus();
      try { kept.setSelectionRange(sel[0], sel[1]); } catch (_) { /* not a text field any more */ }
    }
    selectTab(cur.view.tab);
    showSelected('pick');
    showSelected('classified');
    residentActions(id, p);
    // Until a profile came the loading line stays; once the first wait ended empty it says so.
    const r = P().getAvatarProfile(id);
    if (r && r.source) setLoading(false);
    else setLoading(true, cur.view.noReply ? noProfileLine() : '');
  }

  // What the wait that ended empty says: plainly what the grid lacks once that is known.
  function noProfileLine() {
    if (P().profileShortfall() === 'service') {
      return 'This grid sends no profiles: it grants no profile capability, and its region answered no profile request.';
    }
    return 'The grid sent no profile for this resident.';
  }

  function openAvatar(rawId, options) {
    const id = norm(rawId);
    const d = dialog();
    if (zero(id) || !d || !P()) return;
    const o = isObj(options) ? options : {};
    const sameResident = shows('avatar', id) && d.open;
    const tab = sameResident ? cur.view.tab : 'resident';
    clearTimeout(cur.groupRenderTimer);
    cur.view = {
      type: 'avatar', id, tab, selectedPickId: '', selectedClassifiedId: '',
      nameHint: isObj(o.agent) ? o.agent : hintFor(id),
      // A grid known to send no profiles says so at once; the request still goes out.
      noReply: P().profileShortfall() === 'service',
    };
    d.classList.remove('profile-dialog--group');
    d.classList.add('profile-dialog--avatar');
    d.setAttribute('data-profile-id', id);
    setLoading(true);
    actionBar();
    const content = $('profile-content');
    if (content && !sameResident) content.replaceChildren();
    if (cur.view.nameHint) setTitle(residentTitle(enrich({ avatarId: id }, cur.view.nameHint), id), '');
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
        cur.view.noReply = true;
        renderResident();
      }
      retry();
    });
  }

  return {
    enrich, statusOf, STATUS_WORDS, residentHeader, refreshGroupsSection, showSelected, notesStatus,
    renderResident, openAvatar,
  };
};
