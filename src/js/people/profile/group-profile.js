/*
 * QuorProfile, the group view: the group's card with the active title, notices and their
 * attachments, the group actions, and opening a group.
 */
var QuorProfileParts = QuorProfileParts || {};
QuorProfileParts['group-profile'] = (shared) => {
  'use strict';

  const {
    GROUP_RENDER_DEBOUNCE_MS, GROUP_TABS, cur, $, P, glob, isObj, str, norm, zero, grouping, toast, online,
    shows, el, button, nameOrEmpty, nameInfo, cachedName, dialog, setLoading, setTitle, openModal, bindLinks, richBlock,
    field, keyBlock, profileLink, showImage, tabBar, selectTab, panel, replaceContent, splitList, close,
  } = shared;
  // From the other sections, bound once every section is loaded.
  let actionBar, notesStatus;
  shared.link(() => ({ actionBar, notesStatus } = shared));

  // ---- the group view ----

  function groupRecord(id) {
    const g = Object.assign({}, P().getGroupProfile(id) || { groupId: id });
    g.isMember = P().isAgentInGroup(id) || (shows('group', id) && cur.view.isMemberHint === true);
    const titles = P().getGroupTitles(id);
    g.titles = titles && Array.isArray(titles.titles) ? titles.titles : [];
    const selected = g.titles.find((t) => isObj(t) && t.selected);
    if (!g.isMember) g.memberTitle = '';
    if (selected) g.memberTitle = str(selected.title);
    g.selectedTitleRoleId = selected ? str(selected.roleId) : '';
    g.isActive = P().isActiveGroup(id);
    if (!str(g.name) && cur.view && isObj(cur.view.nameHint)) g.name = str(cur.view.nameHint.name);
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
    if (typeof g.memberCount === 'number') parts.push(el('strong', '', `${grouping(g.memberCount)} member${g.memberCount === 1 ? '' : 's'}`));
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
          // The chosen title stays chosen, and the line says so, until the grid's own list comes.
          g.selectedTitleRoleId = select.value;
          for (const t of g.titles) t.selected = str(t.roleId) === select.value;
          update();
          notesStatus(status, 'Title saved.', 'success');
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
      cur.view.selectedNoticeId = '';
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
    const buttons = list.map((n) => {
      const nid = norm(n.id);
      const item = button('', `group-notices__item${nid === cur.view.selectedNoticeId ? ' group-notices__item--active' : ''}`);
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
      return item;
    });
    const split = splitList('profile-split--stack', 'group-notices', 'group-notices__row', 'group-notices__detail', buttons);
    pane.appendChild(split);
    return pane;
  }

  function noticeEntry(nid) {
    const entry = cur.view ? P().getGroupNotices(cur.view.id) : null;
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
    const slurl = glob('QuorSlurl');
    if (!str(d.text)) body.textContent = '(no message)';
    else if (slurl) slurl.appendLinkified(body, d.text, { breaks: true });
    else body.textContent = d.text;
    bindLinks(body);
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
    if (!cur.view || cur.view.type !== 'group') return;
    cur.view.selectedNoticeId = nid;
    for (const b of document.querySelectorAll('#profile-panel-notices .group-notices__item')) {
      b.classList.toggle('group-notices__item--active', b.getAttribute('data-notice-id') === nid);
    }
    if (P().getGroupNoticeDetail(nid)) { placeNoticeDetail(noticeDetailPane(nid)); return; }
    if (!online()) { placeNoticeDetail(noticeDetailPane(nid, 'Notices are not available offline.')); return; }
    placeNoticeDetail(noticeDetailPane(nid, 'Loading notice...'));
    const groupId = cur.view.id;
    Promise.resolve(P().fetchGroupNotice(nid)).then((d) => {
      if (!shows('group', groupId) || cur.view.selectedNoticeId !== nid) return;
      placeNoticeDetail(d ? noticeDetailPane(nid) : noticeDetailPane(nid, 'The group server did not answer - try again.'));
    });
  }

  function requestNotices(force) {
    if (!cur.view || cur.view.type !== 'group') return;
    const g = groupRecord(cur.view.id);
    if (!g.isMember || !online()) return;
    if (!force && cur.view.noticesRequested === cur.view.id) return;
    cur.view.noticesRequested = cur.view.id;
    P().fetchGroupNotices(cur.view.id, force ? { force: true } : undefined);
  }

  function redrawNotices() {
    if (!cur.view || cur.view.type !== 'group') return;
    const old = $('profile-panel-notices');
    if (!old) return;
    const fresh = noticesTab(groupRecord(cur.view.id));
    fresh.hidden = old.hidden;
    fresh.className = old.className;
    old.replaceWith(fresh);
    if (cur.view.selectedNoticeId && P().getGroupNoticeDetail(cur.view.selectedNoticeId)) placeNoticeDetail(noticeDetailPane(cur.view.selectedNoticeId));
  }

  function requestTitles(g) {
    if (!g.isMember) return;
    const settled = P().isGroupTitlesFetchSettled(g.groupId);
    if (cur.view.titlesRequested === g.groupId && (P().hasGroupTitlesCache(g.groupId) || settled)) return;
    cur.view.titlesRequested = g.groupId;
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
            if (shows('group', g.groupId)) { cur.view.isMemberHint = false; renderGroup(true); }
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
          if (shows('group', g.groupId)) { cur.view.isMemberHint = true; renderGroup(true); }
        } else if (r && r.timedOut) toast('The group server did not answer - try again.', 'warning');
        else toast('Could not join group.', 'warning');
      } catch (_) { toast('Could not join group.', 'warning'); }
    });
  }

  function renderGroup(full) {
    if (!cur.view || cur.view.type !== 'group') return;
    const content = $('profile-content');
    if (!content) return;
    const g = groupRecord(cur.view.id);
    groupHeader(g);
    const sig = signatureOf(g);
    if (full || sig !== cur.groupSignature || !content.querySelector('#profile-panel-group')) {
      cur.groupSignature = sig;
      if (!zero(g.founderId)) { try { QuorTransport.queueNameResolve([norm(g.founderId)]); } catch (_) { /* later */ } }
      const frag = document.createDocumentFragment();
      frag.appendChild(tabBar(GROUP_TABS, cur.view.tab, 'Group sections', selectTab));
      frag.appendChild(groupTab(g));
      frag.appendChild(noticesTab(g));
      replaceContent(content, frag);
      selectTab(cur.view.tab);
      requestTitles(g);
    }
    groupActions(g);
    setLoading(false);
  }

  function replaceTitleSection() {
    if (!cur.view || cur.view.type !== 'group') return false;
    const old = document.querySelector('#profile-content .profile-section--title');
    const g = groupRecord(cur.view.id);
    cur.groupSignature = signatureOf(g);
    groupActions(g);
    if (!old || !g.isMember) return false;
    old.replaceWith(titleSection(g));
    return true;
  }

  function debouncedGroupRender() {
    clearTimeout(cur.groupRenderTimer);
    cur.groupRenderTimer = setTimeout(() => {
      const d = dialog();
      if (d && d.open && cur.view && cur.view.type === 'group') renderGroup(false);
    }, GROUP_RENDER_DEBOUNCE_MS);
  }

  function openGroup(rawId, options) {
    const id = norm(rawId);
    const d = dialog();
    if (zero(id) || !d || !P()) return;
    const o = isObj(options) ? options : {};
    const keepNotices = shows('group', id) && d.open && cur.view.tab === 'notices';
    cur.view = {
      type: 'group', id, tab: keepNotices ? 'notices' : 'group',
      nameHint: isObj(o.group) ? o.group : null, isMemberHint: o.isMember === true,
      titlesRequested: '', noticesRequested: '', selectedNoticeId: '',
    };
    cur.groupSignature = '';
    d.classList.remove('profile-dialog--avatar');
    d.classList.add('profile-dialog--group');
    d.setAttribute('data-profile-id', id);
    setLoading(true);
    actionBar();
    const content = $('profile-content');
    if (content) content.replaceChildren();
    setTitle(cur.view.nameHint && str(cur.view.nameHint.name) ? str(cur.view.nameHint.name) : 'Group', '');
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

  return {
    groupRecord, groupHeader, noticeDetailPane, placeNoticeDetail, requestNotices, redrawNotices,
    requestTitles, groupActions, replaceTitleSection, debouncedGroupRender, openGroup,
  };
};
