// The land view: the parcel the avatar stands on, its settings form, the parcel actions and the
// tabs that load on demand (object owners, access lists, covenant, environment, experiences).
const QuorLand = (() => {
  'use strict';

  const NIL = '00000000-0000-0000-0000-000000000000';
  const T = () => QuorTransport;
  const S = () => QuorState;
  const U = () => QuorUtils;
  const $ = (id) => document.getElementById(id);
  const mod = (name) => QuorUtils.module(name);

  // The 33 controls of the form, in baseline order: [id, key, kind].
  const FORM = [
    ['land-name', 'name', 'text'], ['land-desc', 'desc', 'text'],
    ['land-push', 'pushRestricted', 'check'], ['land-build-everyone', 'allowBuildEveryone', 'check'],
    ['land-build-group', 'allowBuildGroup', 'check'], ['land-scripts-everyone', 'allowScriptsEveryone', 'check'],
    ['land-scripts-group', 'allowScriptsGroup', 'check'], ['land-fly', 'allowFly', 'check'],
    ['land-safe', 'safeEnvironment', 'checkOn'], ['land-search', 'showInSearch', 'check'],
    ['land-sound-local', 'soundLocal', 'check'], ['land-av-sounds-all', 'anyAvSounds', 'checkOn'],
    ['land-av-sounds-group', 'groupAvSounds', 'checkOn'], ['land-voice', 'allowVoice', 'checkOn'],
    ['land-voice-estate', 'voiceUseEstate', 'check'], ['land-sell-passes', 'sellPasses', 'check'],
    ['land-mature', 'maturePublish', 'check'], ['land-see-avs', 'seeAvs', 'checkOn'],
    ['land-category', 'category', 'list'], ['land-music', 'musicUrl', 'url'], ['land-media', 'mediaUrl', 'url'],
    ['land-terraform', 'allowTerraform', 'check'], ['land-entry-all', 'allowObjectEntryAll', 'check'],
    ['land-entry-group', 'allowObjectEntryGroup', 'check'], ['land-deed-allow', 'allowDeedToGroup', 'check'],
    ['land-landing-type', 'landingType', 'list'], ['land-autoreturn', 'otherCleanTime', 'number'],
    ['land-access-public', 'useAccessList', 'public'], ['land-access-group', 'useAccessGroup', 'check'],
    ['land-deny-anon', 'denyAnonymous', 'check'], ['land-deny-unverified', 'denyAgeUnverified', 'check'],
    ['land-pass-price', 'passPrice', 'number'], ['land-pass-hours', 'passHours', 'number'],
  ];
  const DISPLAY = ['land-uuid', 'land-area', 'land-traffic', 'land-owner', 'land-group', 'land-region-type',
    'land-region-rating', 'land-claim-date', 'land-sale-state', 'land-region-prims', 'land-prims', 'land-prims-owner',
    'land-prims-group', 'land-prims-other', 'land-landing', 'land-media-type', 'land-media-desc', 'land-estate-name',
    'land-estate-owner', 'land-covenant-date', 'land-estate-rules', 'land-covenant-text'];
  const LIST_CONTROLS = ['land-allow-add-id', 'land-allow-add', 'land-ban-add-id', 'land-ban-hours', 'land-ban-add',
    'land-landing-set', 'land-landing-clear'];
  const CAP_FIELDS = ['land-see-avs', 'land-av-sounds-all', 'land-av-sounds-group'];
  const TABS = ['general', 'objects', 'options', 'media', 'audio', 'access', 'covenant', 'environment', 'experiences'];
  const RATING = { 13: 'General', 21: 'Moderate', 42: 'Adult' };

  const st = {
    tab: 'general',
    activation: 0,
    lastLocalId: 0,
    baseline: null, // { key, values }
    lookedUpParcelId: '',
    infoKey: '', // the parcel the looked-up id and traffic belong to
    parcelKey: '',
    lists: { access: [], ban: [], allowExp: [], blockExp: [] },
    listsArrived: { access: false, ban: false },
    asked: { owners: false, covenant: false, environment: false },
    ownerRows: [],
    ownerRowsKey: '', // the parcel the kept rows answered
    expNames: new Map(),
  };

  // ---- tests ----
  const parcel = () => S().get().parcel;
  const noData = (p) => !p || p.stub === true;
  const editable = (p) => !noData(p) && p.canEdit === true;
  const isNil = (id) => !id || U().normUuid(id) === NIL;
  const online = () => !!(S().gridOnline && S().gridOnline());
  function ownParcel(p) {
    const agent = S().get().agent;
    const me = agent && agent.id ? String(agent.id) : '';
    return !!me && !noData(p) && p.isGroupOwned !== true && String(p.ownerId || '').toLowerCase() === me.toLowerCase();
  }
  function complete(p) {
    return !noData(p) && Number(p.parcelFlags) > 0 && Number(p.primsUsed) > 0 && String(p.name || '').trim() !== '';
  }
  // In the classic tab or the shell's Land workspace alike.
  const landActive = () => U().isShown('land');
  // Per-parcel state is keyed by region and local id, so two regions' parcels of the same local id never share it.
  const keyOf = (p) => (p ? `${String(p.regionId || '').toLowerCase()}:${Number(p.localId) || 0}` : '');

  function toast(text, kind) { U().showToast(text, kind); }
  function errMessage(err, fallback) {
    if (err && typeof err.message === 'string' && err.message) return err.message;
    if (typeof err === 'string' && err) return err;
    return fallback;
  }
  function names() { return T(); }
  function cachedName(id) { const n = names().getCachedName ? names().getCachedName(id) : ''; return n || ''; }
  function groupName(id) {
    const a = names().getGroupName ? names().getGroupName(id) : '';
    if (a) return a;
    const prof = mod('QuorProfiles');
    return prof && typeof prof.getGroupName === 'function' ? prof.getGroupName(id) || '' : '';
  }
  const grouped = (n) => (Number(n) || 0).toLocaleString('en-US');
  function localTime(seconds) {
    const d = new Date(Number(seconds) * 1000);
    return Number.isNaN(d.getTime()) ? '' : d.toLocaleString();
  }

  // ---- busy overlay ----
  function setBusy(text) {
    const panel = $('panel-land');
    if (panel) panel.classList.add('panel-land--pending');
    const busy = mod('QuorPanelBusy');
    if (busy) busy.show('panel-land', text || 'Loading land data, please wait...');
  }
  function clearBusy() {
    const panel = $('panel-land');
    if (panel) panel.classList.remove('panel-land--pending');
    const busy = mod('QuorPanelBusy');
    if (busy) busy.hide('panel-land');
  }

  // ---- form values ----
  function formKey(p) {
    const id = Number(p && p.localId) || 0;
    if (id) return `local:${id}`;
    return `id:${U().normUuid(p && p.parcelId)}`;
  }
  function readControl(id) {
    const el = $(id);
    if (!el) return undefined;
    return el.type === 'checkbox' ? !!el.checked : String(el.value);
  }
  function currentValues() { return FORM.map(([id]) => readControl(id)); }
  function takeBaseline(p) { st.baseline = { key: formKey(p), values: currentValues() }; }
  function unchanged() {
    if (!st.baseline) return true;
    const now = currentValues();
    return now.every((v, i) => (typeof v === 'boolean' ? v === !!st.baseline.values[i] : String(v) === String(st.baseline.values[i])));
  }
  function fillControl(id, kind, p, key) {
    const el = $(id);
    if (!el) return;
    const v = p[key];
    if (kind === 'check') el.checked = v === true;
    else if (kind === 'checkOn') el.checked = v !== false;
    else if (kind === 'public') el.checked = v !== true;
    else if (kind === 'list' || kind === 'number') el.value = v == null ? '0' : String(v);
    else el.value = v == null ? '' : String(v);
  }
  function populateForm(p) {
    if (noData(p)) return;
    for (const [id, key, kind] of FORM) fillControl(id, kind, p, key);
    renderDetails(p);
    takeBaseline(p);
    setEditable(editable(p));
  }
  function readForm() {
    const out = {};
    for (const [id, key, kind] of FORM) {
      const el = $(id);
      if (!el || id === 'land-autoreturn') continue;
      if (kind === 'check' || kind === 'checkOn') out[key] = !!el.checked;
      else if (kind === 'public') out[key] = !el.checked;
      else if (kind === 'list' || kind === 'number') {
        const n = Number(el.value);
        if (el.value !== '' && Number.isFinite(n)) out[key] = n;
      } else if (kind === 'url') out[key] = String(el.value).trim();
      else out[key] = String(el.value);
    }
    if (out.allowObjectEntryAll === true) out.allowObjectEntryGroup = true;
    return out;
  }

  // ---- rendering ----
  function setText(id, text) { const el = $(id); if (el) el.value = text == null ? '' : String(text); }
  function ownerLabel(p) {
    if (p.isGroupOwned === true) {
      const id = p.ownerId || '';
      return { id, kind: 'group', label: p.groupName || groupName(id) || 'Group-owned' };
    }
    const id = p.ownerId || '';
    return { id, kind: 'avatar', label: p.ownerName || residentName(id, 'Resident (resolving...)') };
  }
  function groupLabel(p) {
    if (isNil(p.groupId)) return { id: '', kind: 'group', label: '' };
    return { id: p.groupId, kind: 'group', label: p.groupName || groupName(p.groupId) || p.groupId };
  }
  function profileField(elId, info) {
    const el = $(elId);
    if (!el) return;
    el.value = info.label || info.id || '';
    const linked = !!(info.id && !isNil(info.id) && el.value);
    el.classList.toggle('land-field--profile', linked);
    el.dataset.profileId = linked ? info.id : '';
    el.dataset.profileKind = info.kind;
    el.title = linked ? (info.kind === 'group' ? 'Open group profile' : 'Open avatar profile') : '';
  }
  function openProfile(kind, id) {
    const profile = mod('QuorProfile');
    if (!profile || !id) return;
    if (kind === 'group' && typeof profile.openGroup === 'function') profile.openGroup(id);
    else if (typeof profile.openAvatar === 'function') profile.openAvatar(id);
  }
  function pair(used, total) {
    const u = Number(used) || 0, t = Number(total) || 0;
    if (t > 0) return `${u} / ${t}`;
    return u > 0 ? String(u) : '';
  }
  function saleText(p) {
    if (Number(p.auctionId)) return `Auction ${p.auctionId}`;
    if (p.forSale === true) {
      const price = Number(p.salePrice) || 0, area = Number(p.area) || 0;
      const per = area ? (price / area).toFixed(1) : '0';
      return `L$ ${grouped(price)} (L$ ${per}/m²)${p.sellWithObjects ? ' with objects' : ''}`;
    }
    return 'Not for sale';
  }
  function renderDetails(p) {
    if (noData(p)) return;
    // The store keeps the keys of the previous parcel: its id and traffic show only for the parcel they answered.
    const info = st.infoKey === keyOf(p);
    setText('land-uuid', info ? p.parcelId || '' : '');
    setText('land-area', Number(p.area) ? `${p.area} m²` : '');
    setText('land-traffic', info && p.dwell != null && Number.isFinite(Number(p.dwell)) ? String(Math.round(Number(p.dwell))) : '');
    const owner = ownerLabel(p);
    profileField('land-owner', owner);
    profileField('land-group', groupLabel(p));
    const profiles = mod('QuorProfiles');
    if (p.isGroupOwned === true && !isNil(p.ownerId) && !p.groupName && profiles && profiles.queueGroupName) profiles.queueGroupName([p.ownerId]);
    if (p.isGroupOwned !== true && !p.ownerName) askNames([p.ownerId]);
    if (!isNil(p.groupId) && !p.groupName && profiles && profiles.queueGroupName) profiles.queueGroupName([p.groupId]);
    const chat = $('land-group-chat');
    if (chat) {
      chat.hidden = isNil(p.groupId);
      chat.dataset.groupId = p.groupId || '';
      chat.dataset.groupName = groupLabel(p).label;
    }
    setText('land-prims', pair(p.primsUsed, p.primsTotal));
    setText('land-region-prims', pair(p.simWideTotalPrims, p.simWideMaxPrims));
    setText('land-prims-owner', Number(p.ownerPrims) || 0);
    setText('land-prims-group', Number(p.groupPrims) || 0);
    setText('land-prims-other', Number(p.otherPrims) || 0);
    setText('land-media-type', p.mediaType || '');
    setText('land-media-desc', p.mediaDesc || '');
    const region = S().get().region || {};
    setText('land-region-type', region.productName || '');
    setText('land-region-rating', RATING[Number(region.access)] || '');
    setText('land-claim-date', Number(p.claimDate) && Number(p.status) === 0 ? localTime(p.claimDate) : '');
    setText('land-sale-state', saleText(p));
    const on = online(), own = ownParcel(p);
    const show = (id, visible) => { const b = $(id); if (b) b.hidden = !visible; };
    show('land-buy', on && p.forSale === true && !own);
    show('land-buy-pass', on && p.sellPasses === true && !own);
    show('land-deed', on && own && p.allowDeedToGroup === true);
    show('land-abandon', on && own);
    const lp = p.landingPoint;
    setText('land-landing', lp && typeof lp === 'object' ? [lp.x, lp.y, lp.z].join(', ') : '');
    const img = $('land-snapshot');
    if (img) {
      // Through the core; a picture that cannot be had shows the placeholder.
      if (p.snapshotUrl) { img.hidden = false; QuorPictures.show(img, p.snapshotUrl); } else { img.removeAttribute('src'); img.hidden = true; }
    }
    setEditable(editable(p));
  }
  function setEditable(on) {
    for (const [id] of FORM) {
      const el = $(id);
      if (!el) continue;
      if (el.type === 'checkbox' || el.tagName === 'SELECT') el.disabled = !on;
      else { el.disabled = false; el.readOnly = !on; }
    }
    for (const id of DISPLAY) { const el = $(id); if (el) { el.disabled = false; el.readOnly = true; } }
    for (const id of LIST_CONTROLS) { const el = $(id); if (el) el.disabled = !on; }
    const p = parcel();
    const capOff = !!p && p.canEditCapFields === false;
    for (const id of CAP_FIELDS) {
      const el = $(id);
      if (!el) continue;
      if (capOff) el.disabled = true;
      el.title = capOff ? 'This region cannot save this setting.' : '';
    }
    const apply = $('land-apply');
    if (apply) apply.disabled = !on;
    const form = $('land-form');
    if (form) form.classList.toggle('land-form--readonly', !on);
    renderSummary();
  }
  function summaryButton(kind, id, label) {
    const esc = U().escapeHtml;
    if (!id || isNil(id)) return esc(label || 'Unknown');
    return `<button type="button" class="profile-inline-link" data-profile-kind="${esc(kind)}" data-profile-id="${esc(id)}">${esc(label || id)}</button>`;
  }
  function renderSummary() {
    const el = $('land-summary');
    const p = parcel();
    if (!el) return;
    if (noData(p)) { el.innerHTML = ''; return; }
    const esc = U().escapeHtml;
    const owner = ownerLabel(p);
    let html = `Standing on <strong>${esc(p.name || '')}</strong><br>Owner: ${summaryButton(owner.kind, owner.id, owner.label)}`;
    if (!isNil(p.groupId)) { const g = groupLabel(p); html += ` &middot; Group: ${summaryButton('group', g.id, g.label)}`; }
    if (!editable(p)) {
      html += `<br><span class="land-summary__note">${p.isGroupOwned === true
        ? 'View only - group land requires officer powers to edit' : 'View only - you do not own this parcel'}</span>`;
    }
    el.innerHTML = html;
  }
  function clearView() {
    st.baseline = null;
    const form = $('land-form');
    if (form) form.reset();
    const img = $('land-snapshot');
    if (img) { img.hidden = true; img.removeAttribute('src'); }
    const sum = $('land-summary');
    if (sum) sum.innerHTML = '';
    setEditable(false);
  }
  function showParcel(p, force) {
    if (noData(p)) return;
    if (force || !st.baseline || st.baseline.key !== formKey(p) || unchanged()) populateForm(p);
    else renderDetails(p);
  }
  function applyParcel(p, force) {
    if (noData(p)) return;
    const id = Number(p.localId) || 0;
    const key = keyOf(p);
    if (id && key !== st.parcelKey) {
      st.lastLocalId = id;
      st.parcelKey = key;
      resetParcelState();
      if (landActive()) { reloadTab(); lookupParcelId(); }
    }
    showParcel(p, force);
    clearBusy();
  }
  function reloadTab() {
    if (st.tab === 'access' || st.tab === 'experiences') requestLists();
    if (st.tab === 'objects') requestOwners(true);
    if (st.tab === 'environment') loadEnvironment(true);
  }
  function resetParcelState() {
    st.lists = { access: [], ban: [], allowExp: [], blockExp: [] };
    st.listsArrived = { access: false, ban: false };
    st.asked = { owners: false, covenant: false, environment: false };
    renderResidentLists();
    renderOwners();
  }

  // ---- activation, refresh, events ----
  async function activate() {
    const n = ++st.activation;
    lookupParcelId();
    const p = parcel();
    const had = !noData(p);
    if (!had) { clearView(); setBusy(); } else showParcel(p, false);
    selectLandTab(st.tab);
    if (S().get().sessionLost) { if (!had && n === st.activation) clearBusy(); return; }
    if (!had || !complete(p)) {
      try {
        await T().refreshParcel();
        if (n === st.activation && landActive()) {
          const now = parcel();
          if (noData(now)) clearView(); else applyParcel(now, false);
        }
      } catch (_) { /* the parcel comes as an event */ }
    }
    if (n === st.activation && !noData(parcel())) clearBusy();
    else if (n === st.activation && !had) clearBusy();
  }
  async function lookupParcelId() {
    const region = S().get().region || {};
    const gx = region.x != null ? region.x : region.gridX;
    const gy = region.y != null ? region.y : region.gridY;
    if (gx == null || gy == null) return;
    const pos = S().get().position || {};
    try {
      const r = await T().remoteParcel(gx, gy, pos.x != null ? pos.x : 128, pos.y != null ? pos.y : 128, pos.z != null ? pos.z : 25);
      if (r && r.parcelId) st.lookedUpParcelId = U().normUuid(r.parcelId);
    } catch (_) { /* traffic stays empty */ }
  }
  function onParcelInfo(info) {
    if (!info || !st.lookedUpParcelId || U().normUuid(info.parcelId) !== st.lookedUpParcelId) return;
    const p = parcel();
    if (noData(p)) return;
    st.infoKey = keyOf(p);
    S().patch({ parcel: Object.assign({}, p, { parcelId: info.parcelId, dwell: info.dwell }) });
    if (landActive()) {
      setText('land-uuid', info.parcelId);
      if (info.dwell != null) setText('land-traffic', String(Math.round(Number(info.dwell))));
    }
  }
  async function refreshClicked() {
    setBusy('Refreshing land data...');
    try {
      await T().refreshParcel({ force: true });
      applyParcel(parcel(), true);
    } catch (_) { /* shown by the next event */ } finally { clearBusy(); }
  }

  // ---- saving and actions ----
  async function save(ev) {
    if (ev) ev.preventDefault();
    if (!online()) { toast('Not connected to the grid', 'warning'); return; }
    const p = parcel();
    if (!editable(p)) { toast('You cannot edit this parcel', 'error'); return; }
    const values = readForm();
    const flag = (v) => v !== false;
    const useCapSave = ['seeAvs', 'anyAvSounds', 'groupAvSounds'].some((k) => k in values && values[k] !== flag(p[k]));
    const sending = Object.assign({}, p, values, { useCapSave });
    const apply = $('land-apply');
    if (apply) { apply.disabled = true; apply.textContent = 'Applying...'; }
    try {
      await T().updateParcel(sending);
      st.baseline = { key: formKey(p), values: currentValues() };
      toast('Parcel updated', 'success');
      T().refreshParcel({ force: true }).then(() => applyParcel(parcel(), false), () => {});
    } catch (err) {
      toast(errMessage(err, 'Update failed'), 'error');
    } finally {
      if (apply) { apply.disabled = !editable(parcel()); apply.textContent = 'Apply Changes'; }
    }
  }
  async function autoreturnChanged() {
    const p = parcel();
    if (!editable(p)) return;
    const el = $('land-autoreturn');
    let minutes = Number(el.value);
    if (!Number.isFinite(minutes)) minutes = 0;
    minutes = Math.max(0, minutes);
    if (minutes === (Number(p.otherCleanTime) || 0)) return;
    try {
      await T().parcelSetAutoreturn(p.localId, minutes);
      toast('Autoreturn saved.', 'success');
      if (st.baseline) st.baseline.values[FORM.findIndex(([id]) => id === 'land-autoreturn')] = el.value;
      S().patch({ parcel: Object.assign({}, parcel(), { otherCleanTime: minutes }) });
    } catch (err) {
      toast(errMessage(err, 'Could not save autoreturn.'), 'error');
    }
  }
  function stageLanding() {
    const p = parcel();
    const pos = S().get().position;
    if (!editable(p) || !pos) return;
    const at = { x: Number(pos.x) || 0, y: Number(pos.y) || 0, z: Number(pos.z) || 0 };
    S().patch({ parcel: Object.assign({}, p, {
      userLocation: at, userLookAt: { x: 1, y: 0, z: 0 },
      landingPoint: { x: Math.round(at.x), y: Math.round(at.y), z: Math.round(at.z) }, landingType: 1,
    }) });
    const routing = $('land-landing-type');
    if (routing) routing.value = '1';
    setText('land-landing', [Math.round(at.x), Math.round(at.y), Math.round(at.z)].join(', '));
    toast('Landing point staged - press Apply Changes to save.', 'info');
  }
  function clearLanding() {
    const p = parcel();
    if (!editable(p)) return;
    S().patch({ parcel: Object.assign({}, p, { userLocation: { x: 0, y: 0, z: 0 }, userLookAt: { x: 0, y: 0, z: 0 }, landingPoint: null }) });
    setText('land-landing', '');
    toast('Landing point cleared - press Apply Changes to save.', 'info');
  }
  async function action(confirmReq, call, success, refresh) {
    const ok = await U().confirm(confirmReq);
    if (!ok) return;
    try {
      await call();
      toast(success, 'success');
      if (refresh) T().refreshParcel({ force: true }).catch(() => {});
    } catch (err) {
      toast(errMessage(err, String(err)), 'error');
    }
  }
  const quoted = (p) => `"${p.name || 'this parcel'}"`;
  function buyParcel() {
    const p = parcel();
    if (noData(p)) return;
    const price = Number(p.salePrice) || 0, area = Number(p.area) || 0;
    action({ title: 'Buy this parcel?', message: `Buy ${quoted(p)} (${area} m²) for L$ ${grouped(price)}?`, confirmLabel: 'Buy' },
      () => T().parcelBuy(p.localId, price, area), 'Purchase sent.', true);
  }
  function buyPass() {
    const p = parcel();
    if (noData(p)) return;
    const price = Number(p.passPrice) || 0, hours = Number(p.passHours) || 0;
    action({ title: 'Buy a pass?', message: `For L$ ${grouped(price)} you can enter ${quoted(p)} for ${hours} hours. Buy a pass?`, confirmLabel: 'Buy pass' },
      () => T().parcelBuyPass(p.localId, price, hours), 'Pass purchase sent.', false);
  }
  function abandon() {
    const p = parcel();
    if (noData(p)) return;
    action({ title: 'Abandon this land?', message: `You are about to release ${Number(p.area) || 0} m² of land. This removes it from your holdings and grants NO L$. Are you sure?`, confirmLabel: 'Abandon', danger: true },
      () => T().parcelRelease(p.localId), 'Land released.', true);
  }
  function deed() {
    const p = parcel();
    if (noData(p)) return;
    if (isNil(p.groupId)) { toast('Set the parcel group first.', 'warning'); return; }
    const group = p.groupName || (names().getGroupName ? names().getGroupName(p.groupId) : '') || 'the parcel group';
    action({ title: 'Deed to group?', message: `Deed ${Number(p.area) || 0} m² to ${group}? The group keeps the land; you keep nothing back.`, confirmLabel: 'Deed', danger: true },
      () => T().parcelDeedToGroup(p.localId, p.groupId), 'Deed sent.', true);
  }

  // ---- tabs ----
  function selectLandTab(tab) {
    st.tab = TABS.includes(tab) ? tab : 'general';
    document.querySelectorAll('#panel-land .land-tab').forEach((b) => {
      const on = b.dataset.landTab === st.tab;
      b.classList.toggle('land-tab--active', on);
      b.setAttribute('aria-selected', on ? 'true' : 'false');
      b.tabIndex = on ? 0 : -1;
    });
    document.querySelectorAll('#panel-land .land-pane').forEach((pane) => {
      const on = pane.dataset.landTab === st.tab;
      pane.classList.toggle('land-pane--active', on);
      pane.hidden = !on;
    });
    if (st.tab === 'covenant') loadCovenant();
    if (st.tab === 'environment') loadEnvironment(false);
    if (st.tab === 'objects') requestOwners(false);
    if (st.tab === 'access' || st.tab === 'experiences') requestLists();
    if (st.tab === 'experiences') renderExperiences();
  }
  function tabKeys(ev) {
    const i = TABS.indexOf(st.tab);
    let next = null;
    if (ev.key === 'ArrowRight') next = TABS[(i + 1) % TABS.length];
    else if (ev.key === 'ArrowLeft') next = TABS[(i + TABS.length - 1) % TABS.length];
    else if (ev.key === 'Home') next = TABS[0];
    else if (ev.key === 'End') next = TABS[TABS.length - 1];
    if (!next) return;
    ev.preventDefault();
    selectLandTab(next);
    const b = $(`land-tab-${next}`);
    if (b) b.focus();
  }

  // ---- object owners ----
  function requestOwners(force) {
    const p = parcel();
    if (noData(p) || !Number(p.localId)) return;
    if (!force && st.asked.owners) return;
    st.asked.owners = true;
    const status = $('land-owners-status');
    if (status) status.textContent = 'Searching...';
    st.ownerRowsKey = keyOf(p);
    T().requestParcelObjectOwners(p.localId).catch(() => { if (status) status.textContent = 'Could not load the owner list.'; });
  }
  function onOwners(payload) {
    st.ownerRows = payload && Array.isArray(payload.owners) ? payload.owners : [];
    // Rows answer the parcel last asked about; a later parcel gets no Return on them.
    st.ownerRowsAnswered = st.ownerRowsKey;
    renderOwners();
  }
  function item(label, id, kind) {
    const li = document.createElement('li');
    li.className = 'land-owners-list__row';
    if (id) li.dataset[kind === 'group' ? 'groupId' : 'agentId'] = id;
    const span = document.createElement('span');
    span.textContent = label;
    li.appendChild(span);
    return li;
  }
  function rowButton(text, label, onClick) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'btn btn--ghost btn--sm';
    b.textContent = text;
    b.setAttribute('aria-label', `${text} ${label}`);
    b.addEventListener('click', onClick);
    return b;
  }
  function renderOwners() {
    const list = $('land-owners-list');
    if (!list) return;
    list.textContent = '';
    const status = $('land-owners-status');
    if (st.ownerRowsAnswered === undefined) return;
    if (status) status.textContent = st.ownerRows.length ? '' : 'No objects from other residents.';
    const p = parcel();
    const current = st.ownerRowsAnswered === keyOf(p);
    askNames(st.ownerRows.filter((row) => row.isGroup !== true).map((row) => row.id));
    for (const row of st.ownerRows) {
      const isGroup = row.isGroup === true;
      const prof = mod('QuorProfiles');
      const label = isGroup ? ((prof && prof.getGroupName && prof.getGroupName(row.id)) || row.id) : residentLabel(row);
      const count = Number(row.count) || 0;
      const li = item(`${label} - ${count} prim${count === 1 ? '' : 's'}${isGroup ? ' (group)' : ''}`, row.id, isGroup ? 'group' : 'agent');
      if (editable(p) && current) li.appendChild(rowButton('Return', label, () => returnOwnerObjects(row, label)));
      list.appendChild(li);
    }
  }
  async function returnOwnerObjects(row, label) {
    const p = parcel();
    if (noData(p)) return;
    const count = Number(row.count) || 0;
    const ok = await U().confirm({
      title: 'Return objects?',
      message: `Return ${count} object${count === 1 ? '' : 's'} belonging to ${label}? They go back to their owner's inventory${row.isGroup === true ? '; non-transferable deeded objects are deleted.' : '.'}`,
      confirmLabel: 'Return', danger: true,
    });
    if (!ok) return;
    try {
      await T().parcelReturnObjects(p.localId, 16, [row.id]);
      toast('Objects returned.', 'success');
      requestOwners(true);
      T().refreshParcel({ force: true }).catch(() => {});
    } catch (err) {
      toast(errMessage(err, 'Could not return the objects.'), 'error');
    }
  }

  // ---- access lists ----
  function flags() { return T().accessListFlags ? T().accessListFlags() : { access: 1, ban: 2, allowExperience: 8, blockExperience: 16 }; }
  function requestLists() {
    const p = parcel();
    if (noData(p) || !Number(p.localId)) return;
    T().requestParcelAccess(p.localId, 27).catch(() => {});
  }
  function onAccess(ev) {
    const p = parcel();
    if (!ev || !p || Number(ev.localId) !== Number(p.localId)) return;
    const f = flags();
    const entries = Array.isArray(ev.entries) ? ev.entries.map((e) => Object.assign({}, e)) : [];
    const kind = { [f.access]: 'access', [f.ban]: 'ban', [f.allowExperience]: 'allowExp', [f.blockExperience]: 'blockExp' }[Number(ev.flags)];
    if (!kind) return;
    st.lists[kind] = entries;
    if (kind === 'access' || kind === 'ban') { st.listsArrived[kind] = true; renderResidentLists(); } else renderExperiences();
  }
  // One list of entries: "Nobody listed." when empty, else a row per entry with an optional Remove.
  function renderList(elId, entries, labelOf, onRemove, kind = 'agent') {
    const list = $(elId);
    if (!list) return;
    list.textContent = '';
    if (!entries.length) {
      const li = document.createElement('li');
      li.className = 'land-owners-list__empty';
      li.textContent = 'Nobody listed.';
      list.appendChild(li);
      return;
    }
    for (const e of entries) {
      const li = item(labelOf(e), e.id, kind);
      if (onRemove) li.appendChild(rowButton('Remove', labelOf(e), () => onRemove(e)));
      list.appendChild(li);
    }
  }
  // A resident's name from the name cache; until it comes, "Loading..." (the id stays on the row
  // for its menu). A name the grid has not sent NAME_WAIT_MS after it was asked for ends as
  // "Unknown resident" with the start of the id (which tells two such rows apart); it is asked
  // for again after NAME_ASK_AGAIN_MS, and shown at once should it come later.
  const LOADING = 'Loading...';
  const NAME_WAIT_MS = 10000;
  const NAME_ASK_AGAIN_MS = 60000;
  const NAMES_ASKED_MAX = 5000;
  const namesAsked = new Map();  // lower-cased id -> when it was last asked for
  function residentName(id, waiting = LOADING) {
    if (!id) return '';
    const known = cachedName(id);
    if (known) return known;
    const at = namesAsked.get(String(id).toLowerCase());
    return at !== undefined && Date.now() - at >= NAME_WAIT_MS ? `Unknown resident (${String(id).slice(0, 8)}…)` : waiting;
  }
  const residentLabel = (e) => residentName(e.id);
  function askNames(ids) {
    const now = Date.now();
    const missing = [...new Set(ids.filter((id) => id && !isNil(id) && !cachedName(id)).map((id) => String(id).toLowerCase()))]
      .filter((id) => !(now - namesAsked.get(id) < NAME_ASK_AGAIN_MS));
    if (!missing.length) return;
    if (namesAsked.size + missing.length > NAMES_ASKED_MAX) namesAsked.clear();
    for (const id of missing) namesAsked.set(id, now);
    if (names().queueNameResolve) names().queueNameResolve(missing);
    // The rows waiting for these names take their final words when the wait is over.
    setTimeout(relabel, NAME_WAIT_MS + 50);
  }
  const bannedLabel = (e) => residentLabel(e) + (Number(e.time) ? ` (until ${localTime(e.time)})` : '');
  function renderResidentLists() {
    askNames(st.lists.access.concat(st.lists.ban).map((e) => e.id));
    const can = editable(parcel());
    renderList('land-allow-list', st.lists.access, residentLabel,
      can && st.listsArrived.access ? (e) => saveList('access', st.lists.access.filter((x) => x.id !== e.id)) : null);
    renderList('land-ban-list', st.lists.ban, bannedLabel,
      can && st.listsArrived.ban ? (e) => saveList('ban', st.lists.ban.filter((x) => x.id !== e.id)) : null);
  }
  async function saveList(kind, entries) {
    const p = parcel();
    if (!editable(p)) return;
    st.lists[kind] = entries;
    renderResidentLists();
    const f = flags();
    try {
      await T().updateParcelAccess(p.localId, kind === 'access' ? f.access : f.ban, entries);
      toast(kind === 'access' ? 'Allowed list saved.' : 'Ban list saved.', 'success');
      requestLists();
    } catch (err) {
      toast(errMessage(err, 'Could not save the list.'), 'error');
    }
  }
  function addToList(kind) {
    const input = $(kind === 'access' ? 'land-allow-add-id' : 'land-ban-add-id');
    if (!input) return;
    // A partial list must never replace the grid's: adding waits for this parcel's list.
    if (!st.listsArrived[kind]) { toast('The list is still loading - try again in a moment.', 'warning'); requestLists(); return; }
    const id = U().normUuid(input.value);
    if (!id || !U().isUuid(id) || id === NIL) { toast('Enter a resident UUID.', 'warning'); return; }
    if (st.lists[kind].some((e) => e.id === id)) { toast('Already on the list.', 'warning'); return; }
    const entry = { id, time: 0 };
    if (kind === 'ban') {
      const hours = Number($('land-ban-hours') && $('land-ban-hours').value);
      if (Number.isFinite(hours) && hours > 0) entry.hours = hours;
    }
    const other = kind === 'access' ? 'ban' : 'access';
    const next = st.lists[kind].concat([entry]);
    const otherNext = st.lists[other].filter((e) => e.id !== id);
    const otherChanged = otherNext.length !== st.lists[other].length;
    input.value = '';
    saveList(kind, next).then(() => { if (otherChanged) return saveList(other, otherNext); return null; });
    if (names().queueNameResolve) names().queueNameResolve([id]);
  }

  // ---- experiences ----
  function renderExperiences() {
    const draw = (elId, entries) => renderList(elId, entries, (e) => st.expNames.get(e.id) || e.id, null, 'experience');
    draw('land-exp-allow-list', st.lists.allowExp);
    draw('land-exp-block-list', st.lists.blockExp);
    const note = $('land-exp-note');
    if (note) note.textContent = st.lists.allowExp.length || st.lists.blockExp.length ? '' : 'This region does not report parcel experiences.';
    const missing = st.lists.allowExp.concat(st.lists.blockExp).map((e) => e.id).filter((id) => id && !st.expNames.has(id));
    if (!missing.length) return;
    T().experienceNames(missing).then((r) => {
      if (!r || !r.names || typeof r.names !== 'object') return;
      let stored = 0;
      for (const [id, name] of Object.entries(r.names)) if (typeof name === 'string' && name) { st.expNames.set(id, name); stored += 1; }
      if (stored) renderExperiences();
    }, () => {});
  }

  // ---- covenant ----
  function loadCovenant() {
    if (st.asked.covenant) return;
    st.asked.covenant = true;
    T().requestCovenant().catch(() => {});
    T().fetchCovenantText().catch(() => {});
  }
  function showEstateOwner() {
    const id = st.estateOwnerId || '';
    askNames([id]);
    profileField('land-estate-owner', { id, kind: 'avatar', label: residentName(id) });
  }
  function onCovenant(c) {
    if (!c) return;
    setText('land-estate-name', c.estateName || '');
    st.estateOwnerId = isNil(c.estateOwnerId) ? '' : String(c.estateOwnerId || '');
    showEstateOwner();
    const ts = Number(c.timestamp) || 0;
    setText('land-covenant-date', ts ? new Date(ts * 1000).toLocaleDateString() : 'Never');
    const region = S().get().region || {};
    setText('land-estate-rules', [region.blockLandResell ? 'No resale' : 'Resale allowed',
      region.allowParcelChanges ? 'Join/subdivide allowed' : 'No join/subdivide'].join(' · '));
    if (isNil(c.covenantId) || !U().isUuid(c.covenantId)) setText('land-covenant-text', 'There is no covenant for this estate.');
  }
  function onCovenantText(c) {
    if (!c) return;
    setText('land-covenant-text', c.ok ? (c.text || '') : (c.error || 'The covenant could not be downloaded.'));
  }

  // ---- environment ----
  function hint(text) {
    const el = $('land-env-summary');
    if (!el) return;
    el.textContent = '';
    const p = document.createElement('p');
    p.className = 'land-hint';
    p.textContent = text;
    el.appendChild(p);
  }
  async function loadEnvironment(force) {
    if (!force && st.asked.environment) return;
    st.asked.environment = true;
    const p = parcel();
    if (noData(p)) return;
    hint('Loading environment...');
    try {
      const env = await T().parcelEnvironment(Number(p.localId) || 0);
      if (!env || !env.ok) throw new Error('No environment data');
      const rows = [['Source', env.isDefault ? 'Region default' : 'Parcel setting']];
      if (env.dayName) rows.push(['Day cycle', env.dayName]);
      if (Number(env.dayLength) > 0) rows.push(['Day length', `${Math.round(env.dayLength / 60)} min`]);
      if (Number(env.dayOffset) > 0) rows.push(['Day offset', `${Math.round(env.dayOffset / 60)} min`]);
      if (Array.isArray(env.trackAltitudes) && env.trackAltitudes.length) {
        rows.push(['Sky altitudes', env.trackAltitudes.map((a) => `${Math.round(Number(a))}m`).join(', ')]);
      }
      const el = $('land-env-summary');
      if (!el) return;
      el.textContent = '';
      for (const [label, value] of rows) {
        const div = document.createElement('div');
        div.className = 'profile-field';
        const l = document.createElement('span');
        l.className = 'profile-field__label';
        l.textContent = label;
        const v = document.createElement('span');
        v.textContent = value;
        div.append(l, ' ', v);
        el.appendChild(div);
      }
    } catch (err) {
      hint(errMessage(err, 'Environment settings are unavailable here.'));
    }
  }

  // ---- names ----
  function relabel() {
    const p = parcel();
    if (!landActive() || noData(p)) return;
    profileField('land-owner', ownerLabel(p));
    profileField('land-group', groupLabel(p));
    renderSummary();
    if (st.tab === 'objects') renderOwners();
    if (st.tab === 'access') renderResidentLists();
    if (st.tab === 'covenant' && st.estateOwnerId) showEstateOwner();
  }

  // ---- wiring ----
  function on(id, event, fn) { const el = $(id); if (el) el.addEventListener(event, fn); }
  function init() {
    document.querySelectorAll('#panel-land .land-tab').forEach((b) => {
      b.addEventListener('click', () => selectLandTab(b.dataset.landTab));
      b.addEventListener('keydown', tabKeys);
    });
    on('land-form', 'submit', save);
    on('land-refresh', 'click', refreshClicked);
    on('land-autoreturn', 'change', autoreturnChanged);
    on('land-landing-set', 'click', stageLanding);
    on('land-landing-clear', 'click', clearLanding);
    on('land-buy', 'click', buyParcel);
    on('land-buy-pass', 'click', buyPass);
    on('land-abandon', 'click', abandon);
    on('land-deed', 'click', deed);
    on('land-owners-refresh', 'click', () => requestOwners(true));
    on('land-allow-add', 'click', () => addToList('access'));
    on('land-ban-add', 'click', () => addToList('ban'));
    on('land-env-refresh', 'click', () => loadEnvironment(true));
    on('land-group-chat', 'click', () => {
      const b = $('land-group-chat');
      const im = mod('QuorIm');
      if (im && typeof im.openGroupChat === 'function' && b.dataset.groupId) im.openGroupChat(b.dataset.groupId, b.dataset.groupName || '');
    });
    for (const id of ['land-owner', 'land-group', 'land-estate-owner']) {
      const el = $(id);
      if (!el) continue;
      const open = () => { if (el.dataset.profileId) openProfile(el.dataset.profileKind, el.dataset.profileId); };
      el.addEventListener('click', open);
      el.addEventListener('keydown', (ev) => { if (ev.key === 'Enter') { ev.preventDefault(); open(); } });
    }
    on('land-summary', 'click', (ev) => {
      const b = ev.target.closest && ev.target.closest('.profile-inline-link');
      if (b) openProfile(b.dataset.profileKind, b.dataset.profileId);
    });
    const t = T();
    t.on('parcel-info', onParcelInfo);
    t.on('parcel-object-owners', onOwners);
    t.on('parcel-access', onAccess);
    t.on('covenant', onCovenant);
    t.on('covenant-text', onCovenantText);
    t.on('names-updated', relabel);
    t.on('teleport-finish', () => {
      clearView();
      setBusy();
      T().refreshParcel().then(() => applyParcel(parcel(), false), () => {}).finally(clearBusy);
    });
    const prof = mod('QuorProfiles');
    if (prof && typeof prof.onChange === 'function') prof.onChange((change) => {
      const kind = change && (change.kind || change.type);
      if (kind === 'group' || kind === 'membership') relabel();
    });
    S().on('change', (patch) => {
      if (!patch || !('parcel' in patch) || !landActive()) return;
      const p = patch.parcel;
      if (noData(p)) { clearView(); setBusy(); return; }
      applyParcel(p, false);
    });
    S().on('reset', () => { clearView(); clearBusy(); });
    selectLandTab('general');
    setEditable(false);
  }

  return {
    init, activate, applyParcel, populateForm,
    // internal operations, named for the views that share them
    setBusy, clearBusy, setEditable, clearView, showParcel, renderDetails, ownerLabel, lookupParcelId, selectLandTab,
    resetParcelState, requestOwners, renderOwners, returnOwnerObjects, requestLists, saveList, addToList,
    renderExperiences, loadCovenant, loadEnvironment,
  };
})();
QuorUtils.provide('QuorLand', QuorLand);
