// The nearby-chat panel: renders the chat and event records of the store (chat lines, system
// lines, notices, script dialogs, permission requests and prompts) and sends what the resident
// types as nearby chat. Text from the grid is always inserted as text, never as markup.
const QuorChat = (() => {
  'use strict';

  const MAX_ELEMENTS = 1000;
  const BOTTOM_SLACK_PX = 40;
  const $ = (id) => document.getElementById(id);
  const mod = (name) => QuorUtils.module(name);
  let started = false;
  let resizeComposer = () => {};

  // ---- small builders ----

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function str(v) { return v === undefined || v === null ? '' : String(v); }
  function realId(id) { const t = str(id).trim(); return QuorUtils.isNilId(t) ? '' : t; }

  // Link pieces of a text, as the shared link module finds them.
  function segments(text) {
    const slurl = mod('QuorSlurl');
    return slurl ? slurl.scanLinks(text) : [{ type: 'text', text }];
  }

  function appendText(parent, text, breaks) {
    if (!breaks) { parent.appendChild(document.createTextNode(text)); return; }
    text.split('\n').forEach((line, i) => {
      if (i > 0) parent.appendChild(document.createElement('br'));
      if (line) parent.appendChild(document.createTextNode(line));
    });
  }

  function linkAnchor(seg) {
    const slurl = mod('QuorSlurl');
    if (slurl) return slurl.anchorFor(seg);
    return el('span', '', seg.label || seg.url);
  }

  // Appends the linkified text; with `breaks`, line feeds become line breaks.
  function appendLinkified(parent, text, breaks) {
    for (const seg of segments(str(text))) {
      if (seg.type === 'link') parent.appendChild(linkAnchor(seg));
      else appendText(parent, str(seg.text), breaks);
    }
    return parent;
  }

  function bindLinks(root) {
    const slurl = mod('QuorSlurl');
    if (slurl) slurl.bindLinks(root);
  }

  function body(text, breaks, cls) {
    return appendLinkified(el('p', cls || 'msg__body'), text, breaks);
  }

  function timeEl(m) { return el('span', 'msg__time', QuorUtils.formatTime(m.timestamp || Date.now())); }

  function openProfile(id, group) {
    QuorUtils.callModule('QuorProfile', group ? 'openGroup' : 'openAvatar', id);
  }

  function profileLink(node, id, group, title) {
    node.classList.add('msg__name--link');
    node.title = title;
    node.setAttribute('role', 'button');
    node.tabIndex = 0;
    node.addEventListener('click', () => openProfile(id, group));
    // A button answers the keys a button does.
    node.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Enter' && ev.key !== ' ') return;
      ev.preventDefault();
      openProfile(id, group);
    });
  }

  // ---- renderers ----

  function ordinaryLine(m) {
    const system = m.type === 'system' || m.source === 'system';
    const row = el('div', `msg ${system ? 'msg--system' : (m.outgoing ? 'msg--outgoing' : 'msg--incoming')}`);
    const volume = !system && (m.type === 'whisper' || m.type === 'shout') ? m.type : '';
    if (volume) row.classList.add(`msg--${volume}`);
    if (system) {
      row.appendChild(body(m.text, false));
      return row;
    }
    const name = str(m.fromName);
    let text = str(m.text);
    // An emote reads "<name> <action>": the line's name, then the action, the name once.
    if (m.emote) {
      row.classList.add('msg--emote');
      text = text.slice(3).trimStart();
    }
    const meta = el('div', 'msg__meta');
    const fromAvatar = !!m.fromId && m.source !== 'object';
    if (fromAvatar) {
      const thumb = el('span', 'msg__avatar avatar-thumb avatar-thumb--chat', QuorUtils.initials(name));
      thumb.setAttribute('data-agent-id', m.fromId);
      thumb.setAttribute('data-resolve-image', '0');
      thumb.setAttribute('data-label', name);
      meta.appendChild(thumb);
    }
    const nameEl = el('span', 'msg__name', name);
    if (volume) nameEl.classList.add(`msg__name--${volume}`);
    else if (m.source === 'object') nameEl.classList.add('msg__name--object');
    if (fromAvatar) {
      nameEl.setAttribute('data-agent-id', m.fromId);
      nameEl.setAttribute('data-label', name);
      profileLink(nameEl, m.fromId, false, 'View profile');
    } else if (m.source === 'object' && realId(m.ownerId)) {
      profileLink(nameEl, m.ownerId, !!m.ownerIsGroup, 'View owner profile');
    }
    meta.appendChild(nameEl);
    if (volume && !m.emote) {
      meta.appendChild(document.createTextNode(' '));
      meta.appendChild(el('span', 'msg__volume', volume === 'whisper' ? 'whispers' : 'shouts'));
    }
    meta.appendChild(timeEl(m));
    row.append(meta, body(text, false));
    return row;
  }

  function motdLine(m) {
    const row = el('div', 'msg msg--motd');
    const meta = el('div', 'msg__meta');
    meta.append(el('span', 'msg__name msg__name--motd', m.fromName || 'The grid'),
      el('span', 'msg__motd-label', 'Message of the day'), timeEl(m));
    row.append(meta, body(m.text, true));
    return row;
  }

  function regionLine(m) {
    const row = el('div', 'msg msg--motd msg--region');
    const meta = el('div', 'msg__meta');
    const name = el('span', 'msg__name msg__name--region', m.fromName || 'Estate');
    if (realId(m.fromId)) {
      name.setAttribute('data-agent-id', m.fromId);
      name.setAttribute('data-label', str(m.fromName));
      profileLink(name, m.fromId, false, 'View profile');
    }
    meta.append(name, el('span', 'msg__motd-label', m.scope === 'estate' ? 'Estate message' : 'Region message'), timeEl(m));
    row.append(meta, body(m.text, true));
    return row;
  }

  function radarLine(m) {
    const row = el('div', 'msg msg--system msg--radar');
    if (m.radar && m.radar.event === 'leave') row.classList.add('msg--radar-leave');
    const p = el('p', 'msg__body');
    p.appendChild(document.createTextNode(`${QuorUtils.formatTime(m.timestamp || Date.now())} `));
    if (m.fromId) {
      const a = linkAnchor({ kind: 'slurl', url: `secondlife:///app/agent/${m.fromId}/about`, label: m.fromName || 'Resident profile', agentId: m.fromId });
      a.textContent = m.fromName || 'Resident profile';
      p.append(a, document.createTextNode(' '));
    }
    p.appendChild(document.createTextNode(str(m.text)));
    row.appendChild(p);
    return row;
  }

  function paymentLine(m) {
    const row = el('div', 'msg msg--event msg--payment');
    const meta = el('div', 'msg__meta');
    meta.append(el('span', 'msg__name msg__name--system', 'Payment'), timeEl(m));
    row.append(meta, el('p', 'msg__body', m.text));
    if (m.payment && m.payment.balance !== undefined && m.payment.balance !== null) {
      row.appendChild(el('p', 'event-payment__balance', `Balance: ${QuorUtils.formatZavoraBalance(m.payment.balance)}`));
    }
    return row;
  }

  // An answered record: disabled controls and the answer line.
  function markResolved(row, line) {
    row.classList.add('msg--resolved');
    for (const c of row.querySelectorAll('button, textarea, input')) c.disabled = true;
    for (const a of row.querySelectorAll('.interactive-prompt__link')) a.classList.add('interactive-prompt__link--disabled');
    const answer = row.querySelector('.script-dialog__response');
    if (answer) { answer.textContent = line; answer.hidden = false; }
  }

  function header(badge, badgeCls, title) {
    const h = el('div', 'script-dialog__header');
    h.appendChild(el('span', `script-dialog__badge${badgeCls ? ` script-dialog__badge--${badgeCls}` : ''}`, badge));
    if (title) h.appendChild(title);
    return h;
  }

  function button(label, cls, onClick) {
    const b = el('button', cls || 'btn btn--small', label);
    b.type = 'button';
    b.addEventListener('click', onClick);
    return b;
  }

  function responseLine() { const p = el('p', 'script-dialog__response'); p.hidden = true; return p; }

  function patchRecord(m, key, changes) {
    Object.assign(m[key], changes);
    QuorState.patchMessage(m.id, { [key]: changes });
  }

  function groupNoticeLine(m) {
    const row = el('div', 'msg msg--script-dialog msg--group-notice');
    const title = el('span', 'script-dialog__object', m.groupName || 'Group notice');
    if (m.groupId) profileLink(title, m.groupId, true, 'View group profile');
    const h = header('Notice', 'notice', title);
    if (m.fromName) h.appendChild(el('span', 'script-dialog__owner', `From: ${m.fromName}`));
    h.appendChild(timeEl(m));
    row.appendChild(h);
    if (m.subject) row.appendChild(el('p', 'group-notice__subject', m.subject));
    if (m.text) row.appendChild(body(m.text, true, 'script-dialog__body'));
    if (m.prompt) {
      const att = el('p', 'group-notice__attachment', 'Attachment: ');
      att.appendChild(el('strong', '', m.prompt.itemName || 'item'));
      row.appendChild(att);
      const actions = el('div', 'script-dialog__actions');
      const answer = (accept) => answerInventory(m, row, accept, 'group-notice', accept ? 'Kept' : 'Discarded');
      actions.append(button('Keep', '', () => answer(true)), button('Discard', '', () => answer(false)),
        button('Ignore', 'btn btn--link', () => resolvePrompt(m, row, 'Ignored')));
      row.append(actions, responseLine());
      if (m.prompt.resolved) markResolved(row, `You chose: ${m.prompt.response}`);
    }
    return row;
  }

  function scriptDialogLine(m) {
    const d = m.dialog;
    const row = el('div', 'msg msg--script-dialog');
    const name = d.objectName || m.fromName || 'Object';
    // With a known owner the object's name is a button that opens the owner's profile.
    const title = realId(d.ownerId)
      ? button(name, 'script-dialog__object script-dialog__object--link', () => openProfile(d.ownerId, !!d.isGroup))
      : el('span', 'script-dialog__object', name);
    if (realId(d.ownerId)) {
      title.setAttribute('data-owner-id', d.ownerId);
      title.setAttribute('data-owner-group', d.isGroup ? '1' : '0');
      title.title = 'View owner profile';
    }
    const h = header('Script', '', title);
    if (d.isGroup) h.appendChild(el('span', 'script-dialog__owner', `Group: ${d.ownerName || 'Unknown'}`));
    else if (d.ownerName) h.appendChild(el('span', 'script-dialog__owner', `Owner: ${d.ownerName}`));
    h.appendChild(timeEl(m));
    row.appendChild(h);
    const text = el('p', 'script-dialog__body');
    appendLinkified(text, str(d.message || m.text), true);
    row.appendChild(text);
    const send = async (index, label) => {
      let r;
      try {
        r = await QuorTransport.replyScriptDialog(d.objectId, index, label, d.chatChannel);
      } catch (_) { r = null; }
      if (r && r.sent === true) {
        patchRecord(m, 'dialog', { resolved: true, response: label });
        markResolved(row, `You chose: ${label}`);
      } else {
        QuorUtils.showToast('Could not send script dialog reply.', 'warning');
      }
    };
    const actions = el('div', 'script-dialog__actions');
    if (d.isTextBox) {
      row.appendChild(el('label', 'script-dialog__label', 'Your reply'));
      const input = el('textarea', 'script-dialog__input');
      // A record may be drawn in more than one list, so the field is named without an id.
      input.setAttribute('aria-label', 'Your reply');
      input.rows = 3;
      input.maxLength = 512;
      const submit = button('Submit', '', () => send(0, input.value || '(empty)'));
      input.addEventListener('keydown', (ev) => {
        if (ev.key === 'Enter' && !ev.shiftKey) { ev.preventDefault(); submit.click(); }
      });
      row.appendChild(input);
      actions.append(submit, button('Ignore', 'btn btn--link', () => ignoreDialog(m, row)));
    } else {
      const buttons = Array.isArray(d.buttons) ? d.buttons : [];
      if (!buttons.length) row.appendChild(el('p', 'script-dialog__hint', 'No buttons were provided. You can ignore this dialog.'));
      buttons.forEach((label, i) => {
        const b = button(str(label), 'btn btn--small script-dialog__btn', () => send(i, str(label)));
        b.setAttribute('data-dialog-index', String(i));
        b.setAttribute('data-dialog-label', str(label));
        actions.appendChild(b);
      });
      actions.appendChild(button('Ignore', 'btn btn--link', () => ignoreDialog(m, row)));
    }
    row.append(actions, responseLine());
    if (d.resolved) markResolved(row, `You chose: ${d.response}`);
    return row;
  }

  function ignoreDialog(m, row) {
    patchRecord(m, 'dialog', { resolved: true, response: 'Ignored' });
    markResolved(row, 'You chose: Ignored');
  }

  function permissionLine(m) {
    const p = m.permission;
    const row = el('div', 'msg msg--script-dialog msg--script-permission');
    if (p.hasCaution) row.classList.add('msg--script-permission-caution');
    const h = header('Permission', 'permission', el('span', 'script-dialog__object', p.objectName || m.fromName || 'Object'));
    if (p.objectOwner) h.appendChild(el('span', 'script-dialog__owner', `Owner: ${p.objectOwner}`));
    h.appendChild(timeEl(m));
    row.appendChild(h);
    if (p.hasCaution) row.appendChild(el('p', 'script-permission__caution', 'Review carefully before allowing.'));
    const lines = Array.isArray(p.lines) ? p.lines : [];
    if (lines.length) {
      const list = el('ul', 'script-permission__list');
      for (const l of lines) list.appendChild(el('li', '', l));
      row.appendChild(list);
    } else {
      row.appendChild(el('p', 'script-dialog__hint', 'This object requested script permissions.'));
    }
    const answer = async (allow) => {
      let r;
      try {
        r = await QuorTransport.replyScriptPermission(p.taskId, p.itemId, allow ? p.questions : 0);
      } catch (_) { r = null; }
      const response = allow ? 'Allowed' : 'Denied';
      if (r && r.sent === true) {
        patchRecord(m, 'permission', { resolved: true, response });
        markResolved(row, `You ${response.toLowerCase()} this request.`);
      } else {
        QuorUtils.showToast('Could not send permission reply.', 'warning');
      }
    };
    const actions = el('div', 'script-dialog__actions');
    actions.append(button('Allow', '', () => answer(true)), button('Deny', '', () => answer(false)));
    row.append(actions, responseLine());
    if (p.resolved) markResolved(row, `You ${str(p.response).toLowerCase()} this request.`);
    return row;
  }

  function resolvePrompt(m, row, response) {
    patchRecord(m, 'prompt', { resolved: true, response });
    markResolved(row, `You chose: ${response}`);
  }

  async function answerInventory(m, row, accept, kind, response) {
    const p = m.prompt;
    try {
      await QuorBridge.invoke('sl_inventory_offer_respond', {
        fromId: p.fromId, transactionId: p.transactionId, accept, fromTask: !!p.fromTask, kind: kind || null, itemId: p.itemId || null,
        assetType: Number.isInteger(p.assetType) ? p.assetType : null,
      });
      resolvePrompt(m, row, response);
    } catch (_) {
      QuorUtils.showToast('Could not answer the inventory offer.', 'warning');
    }
  }

  async function sentOrToast(promise, failText) {
    let r;
    try { r = await promise; } catch (_) { r = null; }
    if (r && r.sent === true) return true;
    QuorUtils.showToast(failText, 'warning');
    return false;
  }

  function bold(text) { return el('strong', '', text); }

  function promptLine(m) {
    const p = m.prompt;
    const row = el('div', 'msg msg--script-dialog msg--interactive-prompt');
    const actions = el('div', 'script-dialog__actions');
    const bodyEl = el('p', 'script-dialog__body');
    const ignore = () => button('Ignore', 'btn btn--link', () => resolvePrompt(m, row, 'Ignored'));
    const badge = (text, cls, title) => row.appendChild(header(text, cls, title));
    switch (p.type) {
      case 'load-url': {
        const title = el('span', 'script-dialog__object', p.objectName || 'Object');
        if (realId(p.ownerId)) profileLink(title, p.ownerId, !!p.ownerIsGroup, 'View owner profile');
        badge('Web', 'web', title);
        let owner = '';
        if (p.ownerName) owner = `Owner: ${p.ownerName}${p.ownerIsGroup ? ' (group)' : ''}`;
        else if (realId(p.ownerId)) owner = 'Owner: (resolving name...)';
        if (owner) row.appendChild(el('p', 'script-dialog__owner', owner));
        appendLinkified(bodyEl, str(p.message), true);
        const shownUrl = mod('QuorSlurl') ? mod('QuorSlurl').visibleAddress(str(p.url)) : str(p.url);
        row.append(bodyEl, el('p', 'interactive-prompt__url', `URL: ${shownUrl}`));
        actions.append(button('Open page', '', async () => {
          // Cancel in the question says nothing; only a link the core refuses is reported.
          const answer = await QuorUtils.callModule('QuorSlurl', 'askToOpen', p.url);
          if (answer === 'opened') resolvePrompt(m, row, 'Opened page');
          else if (answer !== 'cancelled') QuorUtils.showToast('Blocked unsafe or invalid URL.', 'warning');
        }), ignore());
        break;
      }
      case 'script-teleport': {
        badge('Map', 'map', el('span', 'script-dialog__object', p.objectName || 'Object'));
        const pos = p.position || {};
        const num = (v, d) => (Number.isFinite(Number(v)) ? Number(v) : d);
        const place = { regionName: p.regionName || 'Region', x: num(pos.x, 128), y: num(pos.y, 128), z: num(pos.z, 25) };
        bodyEl.textContent = `Teleport to this location or show it on the map? ${place.regionName} (${Math.round(place.x)}, ${Math.round(place.y)}, ${Math.round(place.z)})`;
        row.appendChild(bodyEl);
        actions.append(button('Teleport', '', async () => {
          try {
            await QuorTransport.teleportTo(place);
            resolvePrompt(m, row, 'Teleporting');
          } catch (e) {
            QuorUtils.showToast((e && e.message) || QuorUtils.errText(e) || 'Teleport failed', 'error');
          }
        }), button('Show on map', '', async () => {
          const shown = await QuorUtils.callModule('QuorMap', 'showLocation', place);
          if (shown) resolvePrompt(m, row, 'Shown on map');
        }), ignore());
        break;
      }
      case 'calling-card':
      case 'friendship-offer': {
        badge('Friend', 'friend', el('span', 'script-dialog__object', p.fromName || 'Resident'));
        bodyEl.textContent = p.type === 'calling-card'
          ? `${p.fromName || 'Someone'} has offered you a friendship card.`
          : `${p.fromName || 'Someone'} has offered you friendship.`;
        row.appendChild(bodyEl);
        const card = p.type === 'calling-card';
        actions.append(button('Accept', '', async () => {
          const op = card ? QuorTransport.acceptCallingCard(p.transactionId)
            : QuorTransport.acceptFriendship(p.transactionId, p.fromId, p.fromName);
          if (await sentOrToast(op, 'Could not accept friendship offer.')) resolvePrompt(m, row, 'Accepted');
        }), button('Decline', '', async () => {
          const op = card ? QuorTransport.declineCallingCard(p.transactionId) : QuorTransport.declineFriendship(p.transactionId);
          if (await sentOrToast(op, 'Could not decline friendship offer.')) resolvePrompt(m, row, 'Declined');
        }), ignore());
        break;
      }
      case 'inventory-offer': {
        badge('Item', 'item', el('span', 'script-dialog__object', p.fromName || 'Resident'));
        if (p.fromTask) bodyEl.appendChild(document.createTextNode('The object '));
        bodyEl.append(bold(p.fromName || 'Someone'), document.createTextNode(' has offered you '), bold(p.itemName || 'an item'), document.createTextNode('.'));
        row.appendChild(bodyEl);
        actions.append(button('Accept', '', () => answerInventory(m, row, true, null, 'Accepted')),
          button('Decline', '', () => answerInventory(m, row, false, null, 'Declined')), ignore());
        break;
      }
      case 'group-invitation': {
        badge('Group', 'group', el('span', 'script-dialog__object', p.groupName || 'a group'));
        bodyEl.append(bold(str(p.fromName)), document.createTextNode(' has invited you to join '), bold(p.groupName || 'a group'), document.createTextNode('.'));
        const fee = Number(p.fee) || 0;
        if (fee > 0) bodyEl.append(document.createTextNode(' Joining costs '), bold(`L$ ${fee.toLocaleString('en-US')}`), document.createTextNode('.'));
        row.appendChild(bodyEl);
        if (p.message) row.appendChild(body(p.message, true, 'script-dialog__body script-dialog__body--quote'));
        const respond = async (accept) => {
          if (!realId(p.transactionId) || /^[0-]+$/.test(str(p.transactionId))) {
            QuorUtils.showToast('This invitation cannot be answered here - open the group profile to join.', 'warning', 6000);
            return;
          }
          if (accept && fee > 0) {
            const ok = await QuorUtils.confirm({
              title: 'Join group?', message: `Joining ${p.groupName || 'this group'} costs L$ ${fee.toLocaleString('en-US')}.`, confirmLabel: 'Join',
            });
            if (!ok) return;
          }
          try {
            await QuorBridge.invoke('sl_group_invitation_respond', { groupId: p.groupId, transactionId: p.transactionId, accept });
            resolvePrompt(m, row, accept ? 'Joined' : 'Declined');
          } catch (_) {
            QuorUtils.showToast('Could not answer the group invitation.', 'warning');
          }
        };
        actions.append(button('Join', '', () => respond(true)), button('Decline', '', () => respond(false)), ignore());
        break;
      }
      default:
        row.appendChild(el('p', 'msg__body', m.text || 'Interactive prompt'));
        return row;
    }
    row.append(actions, responseLine());
    if (p.resolved) markResolved(row, `You chose: ${p.response}`);
    return row;
  }

  function renderMessage(m) {
    const rec = m && typeof m === 'object' ? m : {};
    let row;
    if (rec.kind === 'group-notice') row = groupNoticeLine(rec);
    else if (rec.kind === 'motd') row = motdLine(rec);
    else if (rec.kind === 'region-message') row = regionLine(rec);
    else if (rec.kind === 'radar') row = radarLine(rec);
    else if (rec.kind === 'payment' && rec.payment) row = paymentLine(rec);
    else if (rec.kind === 'script-permission' && rec.permission) row = permissionLine(rec);
    else if (rec.kind === 'script-dialog' && rec.dialog) row = scriptDialogLine(rec);
    else if (rec.kind === 'interactive-prompt' && rec.prompt) row = promptLine(rec);
    else row = ordinaryLine(rec);
    row.classList.add('msg');
    if (rec.id !== undefined) row.setAttribute('data-id', String(rec.id));
    bindLinks(row);
    QuorUtils.callModule('QuorAvatarThumb', 'refresh', row);
    return row;
  }

  // ---- lists ----

  function atBottom(list) { return list.scrollHeight - list.scrollTop - list.clientHeight < BOTTOM_SLACK_PX; }

  // Under the visible shell the classic list is laid out but never seen: its lines are drawn
  // when it is shown (the chat tab's activation redraws the whole list), not line by line.
  const unseen = new Set();
  function hiddenList(list) {
    try {
      if (typeof getComputedStyle !== 'function' || getComputedStyle(list).visibility !== 'hidden') return false;
    } catch (_) { return false; }
    unseen.add(list.id);
    return true;
  }

  function appendAll(records, scroll, containerId) {
    const list = $(containerId || 'chat-messages');
    if (!list) return;
    if (unseen.has(list.id) || hiddenList(list)) return;
    const wasAtBottom = atBottom(list);
    const frag = document.createDocumentFragment();
    for (const m of records) frag.appendChild(renderMessage(m));
    list.appendChild(frag);
    while (list.childElementCount > MAX_ELEMENTS) list.firstElementChild.remove();
    if (scroll === true || (scroll === undefined && wasAtBottom)) list.scrollTop = list.scrollHeight;
  }

  function appendMessage(m, scroll, containerId) { appendAll([m], scroll, containerId); }

  // Lines arriving in a burst are appended together on the next frame: one layout read for all.
  let queued = [];
  function queueAppend(m) {
    queued.push(m);
    if (queued.length > 1) return;
    const flush = () => { const batch = queued; queued = []; appendAll(batch.slice(-MAX_ELEMENTS)); };
    if (typeof requestAnimationFrame === 'function') requestAnimationFrame(flush);
    else setTimeout(flush, 16);
  }

  function updateMessage(m, containerId) {
    const list = $(containerId || 'chat-messages');
    if (!list || !m) return;
    const old = Array.from(list.children).find((c) => c.getAttribute('data-id') === String(m.id));
    if (old) old.replaceWith(renderMessage(m));
    else appendMessage(m, false, containerId);
  }

  function renderAllTo(containerId, filter) {
    const list = $(containerId);
    if (!list) return;
    if (hiddenList(list)) return;
    unseen.delete(list.id);
    const s = QuorState.get();
    const records = containerId === 'event-messages' ? s.eventMessages : s.chatMessages;
    const shown = (records || []).filter((m) => !filter || filter(m)).slice(-MAX_ELEMENTS);
    list.replaceChildren(...shown.map(renderMessage));
    list.scrollTop = list.scrollHeight;
  }

  function renderAll() { renderAllTo('chat-messages'); }

  // ---- sending ----

  async function send(ev) {
    if (ev) ev.preventDefault();
    const input = $('chat-input');
    if (!input) return;
    const text = input.value.trim();
    if (!text || !QuorState.gridOnline()) return;
    const volume = ($('chat-volume') && $('chat-volume').value) || 'normal';
    input.value = '';
    resizeComposer();
    input.focus();
    try {
      await QuorTransport.sendChat(text, { type: volume });
    } catch (err) {
      // Not said: the line comes back to the composer unless something new was typed.
      if (!input.value) { input.value = text; resizeComposer(); }
      QuorUtils.showToast(`Not sent: ${QuorUtils.errText(err) || 'the line could not be sent.'}`, 'warning');
    }
  }

  function refreshLinks() {
    QuorUtils.callModule('QuorSlurl', 'refreshAppLinks', document);
  }

  function init() {
    if (started) return;
    started = true;
    const form = $('chat-form');
    const input = $('chat-input');
    if (form) form.addEventListener('submit', send);
    if (input) {
      const grow = QuorUtils.bindAutoGrowTextarea(input, { maxRows: 3 });
      const count = QuorUtils.watchLength(input);
      resizeComposer = () => { grow(); count(); };
    }
    const onChat = () => QuorUtils.isShown('chat');
    QuorState.on('chat', (m) => { if (onChat()) queueAppend(m); });
    QuorState.on('chat-updated', (m) => { if (onChat()) updateMessage(m); });
    QuorState.on('reset', () => { queued = []; const list = $('chat-messages'); if (list) list.replaceChildren(); });
    for (const name of ['names-updated', 'group-names']) QuorTransport.on(name, refreshLinks);
    QuorUtils.callModule('QuorProfiles', 'onChange', (c) => { if (c && (c.kind === 'group' || c.kind === 'membership')) refreshLinks(); });
  }

  return { init, renderAll, renderAllTo, renderMessage, appendMessage, updateMessage, appendLinkified, bindLinks, segments };
})();
QuorUtils.provide('QuorChat', QuorChat);
