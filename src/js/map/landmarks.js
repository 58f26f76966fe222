// The landmark list of the world view: the resident's landmarks (Landmarks and Favorites
// folders), filtered by name; a dialog that finds where a landmark leads (its region, parcel
// and map link) and teleports there.
const QuorLandmarks = (() => {
  'use strict';

  const PARCEL_WAIT_MS = 12000;

  const m = {
    rows: [],
    loaded: false,
    loading: false,
    error: '',
    generation: 0,
    pending: null,              // {row, target}
    mounted: false,
    wired: false,
  };

  const $ = (id) => document.getElementById(id);
  const T = () => QuorUtils.module('QuorTransport');
  const M = () => QuorUtils.module('QuorMap');
  const online = () => typeof QuorState !== 'undefined' && QuorState.gridOnline();
  const errText = (e) => (typeof QuorUtils !== 'undefined' ? QuorUtils.errText(e) : String((e && e.message) || ''));
  const toast = (text, kind) => { if (typeof QuorUtils !== 'undefined') QuorUtils.showToast(text, kind); };
  const nameOf = (row) => (row && row.name ? String(row.name) : '');
  const nonZero = (v) => v !== null && v !== undefined && Number(v) !== 0 && Number.isFinite(Number(v));

  function render() {
    const list = $('map-landmarks');
    if (!list) return;
    const filterBox = $('map-landmarks-filter');
    const filter = filterBox ? filterBox.value.trim().toLowerCase() : '';
    const shown = filter ? m.rows.filter((r) => nameOf(r).toLowerCase().includes(filter)) : m.rows;
    list.textContent = '';
    for (const row of shown) {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'map-landmark';
      const label = nameOf(row) || 'Unnamed landmark';
      b.textContent = label;
      b.title = label;
      b.dataset.assetId = String(row.assetId || '');
      b.dataset.copy = label;
      b.dataset.copyLabel = 'Copy landmark name';
      li.appendChild(b);
      list.appendChild(li);
    }
    let text = '';
    if (m.loading) text = 'Loading landmarks...';
    else if (m.error) text = m.error;
    else if (m.loaded && !m.rows.length) text = 'No landmarks yet.';
    else if (m.loaded && !shown.length) text = 'No landmarks match.';
    else if (!m.loaded && !online()) text = 'Log in to see your landmarks.';
    const status = $('map-landmarks-status');
    if (status) {
      status.textContent = text;
      status.hidden = !text;
    }
  }

  async function load(force) {
    if (m.loading || (!force && m.loaded) || !online()) return;
    m.loading = true;
    m.error = '';
    render();
    try {
      const answer = await T().listLandmarks();
      const rows = Array.isArray(answer) ? [...answer] : [];
      // Equal names keep the order the core gave them (the sort is stable).
      const collator = new Intl.Collator(undefined, { sensitivity: 'base' });
      rows.sort((a, b) => collator.compare(nameOf(a), nameOf(b)));
      m.rows = rows;
      m.loaded = true;
    } catch (err) {
      m.error = errText(err) || 'Could not load landmarks.';
    } finally {
      m.loading = false;
      render();
    }
  }

  function closeDialog() {
    m.generation += 1;
    m.pending = null;
    const dialog = $('landmark-dialog');
    if (dialog && typeof QuorUtils !== 'undefined') QuorUtils.dismissDialog(dialog);
    else if (dialog) dialog.removeAttribute('open');
  }

  function setLines(place, slurl) {
    const p = $('landmark-place');
    const s = $('landmark-slurl');
    if (p) p.textContent = place;
    if (s) s.textContent = slurl;
  }

  // Waits for the parcel's details, giving up after a while: the lookup goes on without them.
  function parcelDetails(parcelId) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => resolve(null), PARCEL_WAIT_MS);
      Promise.resolve().then(() => T().fetchParcelInfo(parcelId)).then(
        (info) => { clearTimeout(timer); resolve(info); },
        (err) => { clearTimeout(timer); reject(err); },
      );
    });
  }

  async function lookup(row, gen) {
    const t = T();
    const info = await t.landmarkInfo(row.assetId);
    if (gen !== m.generation) return;
    const a = info && typeof info === 'object' ? info : {};
    const pos = { x: a.x, y: a.y, z: a.z };
    let gridX = a.gridX;
    let gridY = a.gridY;
    let regionName = '';
    let parcelName = '';
    let parcel = null;
    try {
      parcel = await t.remoteParcel(gridX == null ? 0 : gridX, gridY == null ? 0 : gridY, pos.x, pos.y, pos.z, a.regionId == null ? '' : a.regionId);
    } catch (_) { parcel = null; }
    if (gen !== m.generation) return;
    if (parcel && parcel.ok && parcel.parcelId) {
      const details = await parcelDetails(parcel.parcelId);
      if (gen !== m.generation) return;
      if (details && typeof details === 'object') {
        regionName = details.simName ? String(details.simName) : '';
        parcelName = details.name ? String(details.name) : '';
        if (nonZero(details.gridX)) gridX = details.gridX;
        if (nonZero(details.gridY)) gridY = details.gridY;
      }
    }
    const square = nonZero(gridX) && nonZero(gridY);
    if (square && m.pending) {
      m.pending.target = { gridX: Number(gridX), gridY: Number(gridY), x: pos.x, y: pos.y, z: pos.z, regionName };
    }
    const s = typeof QuorSlurl !== 'undefined' ? QuorSlurl : null;
    let slurl = 'Destination not known until you arrive.';
    if (regionName && s) slurl = s.buildMapsUrl(regionName, pos);
    else if (square && s) slurl = s.formatLocation({ gridX: Number(gridX), gridY: Number(gridY), ...pos });
    setLines(parcelName || regionName || '-', slurl);
  }

  function open(assetId) {
    const dialog = $('landmark-dialog');
    const row = m.rows.find((r) => String(r.assetId) === String(assetId));
    if (!dialog || !row) return;
    m.generation += 1;
    const gen = m.generation;
    m.pending = { row, target: null };
    const name = $('landmark-name');
    if (name) name.textContent = nameOf(row) || 'Unnamed landmark';
    setLines('-', 'Looking up destination...');
    if (!dialog.open) {
      try { dialog.showModal(); } catch (_) { dialog.setAttribute('open', ''); }
    }
    lookup(row, gen).catch((err) => {
      if (gen !== m.generation) return;
      setLines('-', errText(err) || 'Destination details unavailable.');
    });
  }

  async function teleport() {
    if (!m.pending) return;
    const { row, target } = m.pending;
    closeDialog();
    const map = M();
    if (map) {
      map.beginMapTeleport('requesting');
      map.setToolsOpen(false);
    }
    try {
      await T().teleportToLandmark(row.assetId, target || null);
      toast(`Teleporting to ${nameOf(row) || 'landmark'}...`, 'success');
    } catch (err) {
      if (map) map.resetTeleportButton();
      toast(errText(err) || 'Teleport failed', 'error');
    }
  }

  function reset() {
    m.rows = [];
    m.loaded = false;
    m.loading = false;
    m.error = '';
    closeDialog();
    render();
  }

  function wireDialog() {
    const dialog = $('landmark-dialog');
    const form = $('landmark-form');
    if (!dialog || !form || dialog.dataset.wired) return;
    dialog.dataset.wired = '1';
    form.addEventListener('submit', (e) => { e.preventDefault(); teleport(); });
    const cancel = $('landmark-cancel');
    if (cancel) cancel.addEventListener('click', closeDialog);
    dialog.addEventListener('cancel', (e) => { e.preventDefault(); closeDialog(); });
  }

  // Puts the list into the map view's side bar.
  function mount(container) {
    if (!container || m.mounted) return;
    m.mounted = true;
    container.innerHTML = `
      <h3 class="map-tracked__title" id="map-landmarks-title">Landmarks</h3>
      <div class="map-landmarks__bar">
        <input id="map-landmarks-filter" class="input" type="search" placeholder="Filter landmarks" aria-label="Filter landmarks">
        <button type="button" id="map-landmarks-refresh" class="btn">Refresh</button>
      </div>
      <p id="map-landmarks-status" class="map-status" role="status" aria-live="polite" hidden></p>
      <ul id="map-landmarks" class="map-landmarks" aria-labelledby="map-landmarks-title"></ul>`;
    $('map-landmarks').addEventListener('click', (e) => {
      const b = e.target.closest('.map-landmark');
      if (b) open(b.dataset.assetId);
    });
    $('map-landmarks-filter').addEventListener('input', render);
    $('map-landmarks-refresh').addEventListener('click', () => load(true));
    render();
  }

  function init() {
    wireDialog();
    if (m.wired) return;
    m.wired = true;
    if (typeof QuorContextMenu !== 'undefined' && typeof QuorContextMenu.register === 'function') {
      QuorContextMenu.register('.map-landmark', (b) => [{ label: 'Open landmark', action: () => open(b.dataset.assetId) }]);
    }
    if (typeof QuorState !== 'undefined') {
      QuorState.on('reset', reset);
      QuorState.on('change', (changes) => { if (changes && changes.sessionLost === true) closeDialog(); });
    }
    const t = T();
    if (t && typeof t.on === 'function') {
      t.on('connected', () => {
        if (QuorUtils.isShown('map')) load(false);
        else render();
      });
    }
    render();
  }

  return { init, mount, activate: () => load(false), reload: () => load(true), reset };
})();
QuorUtils.provide('QuorLandmarks', QuorLandmarks);
