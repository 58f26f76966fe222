/*
 * QuorGaming, the resident menu and its actions (IM, map, friendship, pay, block).
 */
var QuorGamingParts = QuorGamingParts || {};
QuorGamingParts['resident-menu'] = (shared) => {
  'use strict';

  const {
    m, $, isObj, glob, utils, toast, invoke, storeState, call, nextFrame, el, lcId, finite, errorText,
    showSocialTab, activateWorkspace, scheduleRender, gridWords,
  } = shared;
  // From the other sections, bound once every section is loaded.
  let shownName, isFriend, usablePos, voiceInfo, isBlockedId, residentMuted, residentVolume,
    setResidentMute, setResidentVolume, muteEveryone, walkTo;
  shared.link(() => ({
    shownName, isFriend, usablePos, voiceInfo, isBlockedId, residentMuted, residentVolume,
    setResidentMute, setResidentVolume, muteEveryone, walkTo,
  } = shared));

  // ---- the resident menu ----

  // What opened the menu, for the focus to go back to when Escape closes it.
  let opener = null;

  function closeResidentMenu(focusBack) {
    const menu = $('gaming-person-menu');
    if (menu) { menu.hidden = true; menu.replaceChildren(); }
    if (focusBack === true && opener && opener.isConnected && typeof opener.focus === 'function') opener.focus();
    opener = null;
  }

  function menuItem(label, action, danger) {
    const b = el('button', { type: 'button', role: 'menuitem', className: danger ? 'gaming-menu__danger' : '', text: label });
    b.addEventListener('click', (ev) => {
      ev.stopPropagation();
      closeResidentMenu();
      Promise.resolve().then(action).catch((err) => toast(errorText(err, 'Something went wrong.'), 'error'));
    });
    return el('li', { role: 'none' }, [b]);
  }

  function openResidentMenu(rec, anchor) {
    const menu = $('gaming-person-menu');
    if (!menu || !rec || !rec.id) return;
    opener = anchor || null;
    const id = lcId(rec.id);
    const name = shownName(rec);
    const voice = voiceInfo(id);
    const muted = residentMuted(id, voice);
    menu.replaceChildren();
    // The popup groups the voice row (a slider, which a menu may not hold) with the menu proper.
    menu.setAttribute('role', 'group');
    menu.setAttribute('aria-label', name);
    const list = el('ul', { role: 'menu', className: 'gaming-menu__list', 'aria-label': `Actions for ${name}` });
    const close = el('button', { type: 'button', className: 'gaming-menu__close', title: 'Close menu', 'aria-label': 'Close resident menu', text: '×' });
    close.addEventListener('click', (ev) => { ev.stopPropagation(); closeResidentMenu(true); });
    menu.appendChild(el('li', { role: 'none' }, [el('div', { role: 'group', 'aria-label': 'Resident', className: 'gaming-menu__head' }, [el('span', { text: 'Resident', 'aria-hidden': 'true' }), close])]));
    if (voice) {
      const volume = residentVolume(id, voice);
      const pct = el('span', { className: 'gaming-menu__pct', text: `${volume}%` });
      const slider = el('input', { type: 'range', min: '0', max: '200', step: '5', value: String(volume), 'aria-label': `${name} voice volume` });
      slider.addEventListener('input', () => {
        pct.textContent = `${slider.value}%`;
        setResidentVolume(id, Number(slider.value), true);
      });
      const toggle = el('button', {
        type: 'button', text: muted ? '🔈' : '🔇', title: muted ? 'Unmute this resident' : 'Mute this resident',
        'aria-label': muted ? 'Unmute this resident' : 'Mute this resident',
      });
      toggle.addEventListener('click', (ev) => { ev.stopPropagation(); setResidentMute(id, !muted); closeResidentMenu(); });
      menu.appendChild(el('li', { role: 'none' }, [el('div', { role: 'group', 'aria-label': `${name} in voice`, className: 'gaming-menu__voice' }, [
        el('span', { text: muted ? '🔇' : '🔊', 'aria-hidden': 'true' }), slider, pct, toggle,
      ])]));
      list.appendChild(menuItem(muted ? 'Unmute in nearby voice' : 'Mute in nearby voice', () => setResidentMute(id, !muted)));
    }
    list.appendChild(menuItem('Mute everyone in nearby voice', () => muteEveryone(true)));
    list.appendChild(menuItem('Unmute everyone in nearby voice', () => muteEveryone(false)));
    list.appendChild(menuItem('View profile', () => call('QuorProfile', 'openAvatar', rec.id, { agent: rec })));
    const pos = usablePos(rec);
    if (pos) list.appendChild(menuItem('Go to', () => walkTo(pos.x, pos.y, pos.z)));
    list.appendChild(menuItem('Send IM', () => openImWith(rec)));
    list.appendChild(menuItem('Offer teleport', () => call('QuorTeleportUI', 'offerTo', rec.id, name, rec)));
    list.appendChild(menuItem('Request teleport', () => call('QuorTeleportUI', 'requestFrom', rec.id, name, rec)));
    if (pos) list.appendChild(menuItem('Show on map', () => showResidentOnMap(rec)));
    if (isFriend(id)) list.appendChild(menuItem('Remove this friend', () => removeFriend(rec, name), true));
    else list.appendChild(menuItem('Add friend', () => addFriend(rec)));
    list.appendChild(menuItem('Pay L$', () => payResident(rec, name)));
    if (isBlockedId(id)) list.appendChild(menuItem('Unblock / Ignore off', () => unblockResident(rec, name)));
    else list.appendChild(menuItem('Block / Ignore', () => blockResident(rec, name), true));
    menu.appendChild(el('li', { role: 'none' }, [list]));
    menu.hidden = false;
    nextFrame(() => {
      utils().placePopup(menu, anchor && anchor.getBoundingClientRect ? { anchor } : { x: 8, y: 8 }, { gap: 5 });
      const first = menu.querySelector('[role="menuitem"]:not(.gaming-menu__close)');
      if (first) first.focus();
    });
  }

  function openImWith(rec) {
    const region = isObj(storeState().region) ? storeState().region.name : '';
    call('QuorIm', 'startImWith', {
      id: rec.id, name: shownName(rec), displayName: rec.displayName || '', userName: rec.userName || '',
      online: rec.online !== false, region: region || '',
    });
    activateWorkspace('im');
    showSocialTab('im');
  }

  function showResidentOnMap(rec) {
    const pos = usablePos(rec);
    const region = isObj(storeState().region) ? storeState().region : {};
    if (!pos || !finite(region.x) || !finite(region.y)) { toast('This resident has no map position yet.', 'warning'); return; }
    call('QuorMap', 'showLocation', { regionName: region.name || '', gridX: region.x, gridY: region.y, x: pos.x, y: pos.y, z: pos.z });
    activateWorkspace('map');
  }

  async function addFriend(rec) {
    try {
      const r = await glob('QuorTransport').offerFriendship(rec.id);
      if (isObj(r) && r.alreadyFriend) toast('Already friends.', 'warning');
      else toast('Friendship offer sent.', 'success');
    } catch (err) {
      toast(errorText(err, 'Could not send the friendship offer.'), 'error');
    }
  }

  async function removeFriend(rec, name) {
    const ok = await utils().confirm({
      title: 'Remove friend?', message: `Remove ${name} from your friends list?`, confirmLabel: 'Remove', danger: true,
    });
    if (!ok) return;
    try {
      const r = await glob('QuorTransport').removeFriendship(rec.id);
      if (isObj(r) && r.notFriend) toast(`${name} is not currently on your friends list.`, 'warning');
      else toast(`Removed ${name} from friends.`, 'success');
    } catch (err) {
      toast(errorText(err, 'Could not remove friend.'), 'error');
    }
    scheduleRender();
  }

  async function payResident(rec, name) {
    const answer = await utils().prompt({ title: 'Pay resident', message: `L$ amount to send to ${name}:`, confirmLabel: 'Continue', value: '10' });
    if (answer === null || answer === undefined || answer === false) return;
    const amount = Math.trunc(Number(answer));
    if (!Number.isFinite(amount) || amount <= 0) { toast('Enter a positive L$ amount.', 'warning'); return; }
    const shown = amount.toLocaleString();
    if (m.prefs.paymentConfirmation !== false) {
      const ok = await utils().confirm({ title: `Send L$ ${shown}?`, message: `Pay ${name} L$ ${shown}?`, confirmLabel: 'Pay', danger: true });
      if (!ok) return;
    }
    try {
      await glob('QuorTransport').payResident(rec.id, amount, '');
      toast(`Sent L$ ${shown} to ${name}.`, 'success');
    } catch (err) {
      toast(errorText(err, 'Payment failed.'), 'error');
    }
  }

  async function blockResident(rec, name) {
    const id = lcId(rec.id);
    const ok = await utils().confirm({
      title: 'Block this resident?', message: `Block ${name}? This uses your block list on ${gridWords()}.`, confirmLabel: 'Block', danger: true,
    });
    if (!ok) return;
    const reply = String(m.prefs.blockAutoReplyMessage || '').trim();
    if (m.prefs.blockAutoReply && reply) {
      try {
        const sid = call('QuorState', 'ensureImSession', { id, name, displayName: rec.displayName || '', userName: rec.userName || '' });
        if (sid) await glob('QuorTransport').sendIm(sid, reply);
      } catch (_) { /* the block goes on */ }
    }
    const buddies = glob('QuorBuddies');
    try {
      // The friends module shows its own notice, and its own warning when it refuses.
      if (buddies && typeof buddies.block === 'function') {
        if (!(await buddies.block(id, name))) return;
      } else {
        await invoke('sl_block_agent', { agentId: id, name });
        toast(`Blocked ${name}.`, 'success');
      }
      m.blocked.add(id);
      setResidentMute(id, true);
      call('QuorState', 'markChatStale');
    } catch (err) {
      toast(errorText(err, 'Could not block that resident.'), 'error');
    } finally {
      scheduleRender();
    }
  }

  async function unblockResident(rec, name) {
    const id = lcId(rec.id);
    const buddies = glob('QuorBuddies');
    try {
      if (buddies && typeof buddies.unblock === 'function') {
        if (!(await buddies.unblock(id, name))) return;
      } else {
        await invoke('sl_unblock_agent', { agentId: id });
        toast(`Unblocked ${name}.`, 'success');
      }
      m.blocked.delete(id);
      call('QuorState', 'markChatStale');
    } catch (err) {
      toast(errorText(err, 'Could not unblock that resident.'), 'error');
    } finally {
      scheduleRender();
    }
  }

  return { closeResidentMenu, openResidentMenu, openImWith };
};
