/*
 * QuorProfile, the action bar and a resident's actions: friendship, block, pay, group
 * invitation and abuse report.
 */
var QuorProfileParts = QuorProfileParts || {};
QuorProfileParts['resident-actions'] = (shared) => {
  'use strict';

  const {
    INVITE_POWER, cur, $, P, glob, isObj, str, norm, zero, toast, el, button, ownAgentId, nameOrEmpty,
    openModal, close,
  } = shared;

  let abuseCategories = null;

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
        const b = button(label, `btn ${o.primary ? 'btn--primary' : 'btn--secondary'} profile-dialog__action`, onClick);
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
    // Nothing here is done to oneself: the own profile has no actions.
    if (id === ownAgentId()) return;
    bar.add('IM', () => {
      close();
      const im = glob('QuorIm');
      if (im && typeof im.startImWith === 'function') {
        const gaming = glob('QuorGaming');
        if (gaming && typeof gaming.activateWorkspace === 'function') gaming.activateWorkspace('im');
        im.startImWith({ id, name: plainName, displayName: str(p.displayName), userName: str(p.userName) });
      }
    }, { primary: true });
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
    if (!cur.view || cur.view.type !== 'avatar') return;
    residentActions(cur.view.id, P().getAvatarProfile(cur.view.id) || { avatarId: cur.view.id });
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

  return { actionBar, residentActions, bindInviteDialog };
};
