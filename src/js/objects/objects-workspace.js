/*
 * QuorGaming, the objects workspace: the area search list with the walk and object tools.
 */
var QuorGamingParts = QuorGamingParts || {};
QuorGamingParts['objects-workspace'] = (shared) => {
  'use strict';

  const { $, isObj, glob, toast, invoke, storeState, connectedNow, call, el, copyText, errorText } = shared;
  // From the other sections, bound once every section is loaded.
  let fixed1, movementPad, walkTo;
  shared.link(() => ({ fixed1, movementPad, walkTo } = shared));

  // ---- objects workspace (area search) ----------------------------------------------------

  const ob = { selected: null };

  function ownerLabel(row) {
    const id = row.ownerId;
    if (!id) return '—';
    const t = glob('QuorTransport');
    const info = t && typeof t.getCachedNameInfo === 'function' ? t.getCachedNameInfo(id) : null;
    if (isObj(info) && (info.displayName || info.label || info.userName)) return info.displayName || info.label || info.userName;
    const name = t && typeof t.getCachedName === 'function' ? t.getCachedName(id) : '';
    return name || id;
  }
  const posOf = (row) => (isObj(row.position) ? row.position : {});
  const positionUsable = (row) => ['x', 'y', 'z'].every((k) => Number.isFinite(Number(posOf(row)[k])));

  // The list column is the interact view's objects pane (its rows, menu, detail dialog and pay
  // flow); this workspace adds the walk and object tools beside it, following the row the
  // resident picks ("zoph-object-selected").
  function buildObjectsPane() {
    const pane = $('gaming-pane-objects');
    if (!pane || $('gaming-native-interact-host')) return;
    const main = el('div', { id: 'gaming-native-interact-host', className: 'gaming-objects__main' }, [
      el('header', { className: 'gaming-objects__head' }, [el('h2', { text: 'Objects · Area Search' }), el('span', { className: 'gaming-state-pill', text: 'Area Search' })]),
    ]);
    // The interact view's posture bar comes along: sitting down on an object shows there.
    const posture = document.querySelector('#panel-interact .interact-posture');
    if (posture) main.appendChild(posture);
    for (const id of ['interact-pane-objects', 'objects-detail']) { const e = $(id); if (e) main.appendChild(e); }
    const toolBtn = (id, text, disabled) => el('button', { type: 'button', id, className: 'gaming-btn', text, disabled });
    const coord = (id, label, value) => el('label', { className: 'gaming-walk__field' }, [el('span', { text: label }), el('input', { id, type: 'number', step: '0.1', value })]);
    const side = el('aside', { id: 'gaming-object-sidebar', className: 'gaming-objects__side', 'aria-label': 'Object tools' }, [
      el('section', { className: 'gaming-card gaming-objects__card' }, [
        el('div', { className: 'gaming-objects__tabs' }, [
          el('span', { className: 'gaming-objects__tab gaming-objects__tab--active', text: 'Walk To' }),
          toolBtn('zoph-object-teleport-selected', 'Teleport', true), toolBtn('zoph-object-goto-selected', 'Go To…', true),
        ]),
        movementPad('gaming-pad--small'),
        el('form', { id: 'zoph-object-walk-form', className: 'gaming-walk', 'aria-label': 'Walk to a point' }, [
          coord('zoph-object-walk-x', 'X', '128'), coord('zoph-object-walk-y', 'Y', '128'), coord('zoph-object-walk-z', 'Z', '25'),
          el('button', { type: 'submit', id: 'zoph-object-walk-submit', className: 'gaming-btn', text: 'Walk To' }),
        ]),
      ]),
      el('section', { className: 'gaming-card gaming-objects__card' }, [el('h3', { text: 'Object Info' }), el('div', { id: 'zoph-object-info' })]),
      el('section', { className: 'gaming-card gaming-objects__card' }, [el('h3', { text: 'Actions' }), el('div', { className: 'gaming-objects__actions' }, [
        toolBtn('zoph-object-sit', 'Sit', true), toolBtn('zoph-object-walk', 'Walk To', true), toolBtn('zoph-object-touch', 'Touch', true),
        toolBtn('zoph-object-copy', 'Copy UUID', true), toolBtn('zoph-object-delete', 'Delete', true), toolBtn('zoph-object-return', 'Return', true),
      ])]),
      el('section', { className: 'gaming-card gaming-objects__card' }, [el('h3', { text: 'Tools' }), el('div', { className: 'gaming-objects__actions' }, [
        toolBtn('zoph-object-rescan', 'Scan Area'), toolBtn('zoph-object-refresh-details', 'Refresh Details'),
      ]), el('p', { id: 'zoph-object-tool-status', className: 'gaming-objects__status', role: 'status', text: 'Object scanning is idle.' })]),
    ]);
    pane.replaceChildren(el('div', { className: 'gaming-objects' }, [main, side]));
    call('QuorInteract', 'onDrawn', followScan);
    wireObjects();
    renderObjectInfo();
  }

  function wireObjects() {
    const sel = () => ob.selected;
    const warn = (fallback) => (e) => toast(errorText(e, fallback), 'warning');
    $('zoph-object-sit').addEventListener('click', () => { if (sel()) invoke('sl_object_sit', { objectId: sel().id }).catch(warn('Could not sit there.')); });
    $('zoph-object-walk').addEventListener('click', () => {
      const p = sel() ? posOf(sel()) : null;
      if (p) invoke('sl_walk_to', { x: Number(p.x) || 0, y: Number(p.y) || 0, z: Number(p.z) || 0 }).catch(warn('Could not walk to that object.'));
    });
    $('zoph-object-touch').addEventListener('click', () => { if (sel()) invoke('sl_object_touch', { localId: sel().localId }).catch(warn('Could not touch that object.')); });
    $('zoph-object-copy').addEventListener('click', () => { if (sel()) copyText(sel().id).then(() => toast('Object UUID copied.', 'success')).catch(() => {}); });
    $('zoph-object-delete').addEventListener('click', () => sideAction('delete'));
    $('zoph-object-return').addEventListener('click', () => sideAction('return'));
    $('zoph-object-rescan').addEventListener('click', () => { toolStatus('Refreshing nearby objects…'); Promise.resolve(reloadObjects()).then(followScan, followScan); });
    $('zoph-object-refresh-details').addEventListener('click', () => {
      if (!sel()) return;
      invoke('sl_object_details', { objectId: sel().id }).then(() => toolStatus('Object detail request sent.')).catch(warn('Could not refresh object details.'));
    });
    $('zoph-object-walk-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const v = ['x', 'y', 'z'].map((a) => { const t = $(`zoph-object-walk-${a}`).value.trim(); return t === '' ? NaN : Number(t); });
      if (!v.every(Number.isFinite)) { toast('Enter valid X, Y and Z coordinates.', 'warning'); return; }
      walkTo(v[0], v[1], v[2]);
    });
    $('zoph-object-goto-selected').addEventListener('click', () => {
      if (!sel()) return;
      const p = posOf(sel());
      walkTo(Number(p.x) || 0, Number(p.y) || 0, Number(p.z) || 0);
    });
    $('zoph-object-teleport-selected').addEventListener('click', () => {
      if (!sel()) return;
      const region = storeState().region;
      const gx = isObj(region) ? Number(region.gridX) : NaN, gy = isObj(region) ? Number(region.gridY) : NaN;
      if (!Number.isFinite(gx) || !Number.isFinite(gy)) { toast('Could not teleport to that object.', 'warning'); return; }
      const p = posOf(sel());
      const num = (v, d) => (Number.isFinite(Number(v)) ? Number(v) : d);
      const t = glob('QuorTransport');
      Promise.resolve().then(() => t.teleportTo({ regionName: region.name, gridX: gx, gridY: gy, x: num(p.x, 128), y: num(p.y, 128), z: num(p.z, 25) }))
        .catch(warn('Could not teleport to that object.'));
    });
  }

  function toolStatus(text) { const s = $('zoph-object-tool-status'); if (s) s.textContent = text; }

  const mayRemove = (row) => call('QuorInteract', 'mayRemove', row) || { delete: false, return: false };

  // The object menu's own removal: it asks first and lists again, quietly, after it.
  function sideAction(kind) {
    const row = ob.selected;
    if (row && mayRemove(row)[kind]) call('QuorInteract', 'removeObject', row, kind);
  }

  function selectObject(row) {
    ob.selected = row;
    const p = posOf(row);
    const v = (n, d) => (Number.isFinite(Number(n)) ? Number(n).toFixed(1) : String(d));
    const set = (id, val) => { const i = $(id); if (i) i.value = val; };
    set('zoph-object-walk-x', v(p.x, 128));
    set('zoph-object-walk-y', v(p.y, 128));
    set('zoph-object-walk-z', v(p.z, 25));
    for (const id of ['zoph-object-teleport-selected', 'zoph-object-goto-selected']) { const b = $(id); if (b) b.disabled = false; }
    renderObjectInfo();
  }

  function renderObjectInfo() {
    const info = $('zoph-object-info');
    if (!info) return;
    const row = ob.selected;
    for (const id of ['zoph-object-sit', 'zoph-object-walk', 'zoph-object-copy']) $(id).disabled = !row;
    $('zoph-object-touch').disabled = !row || !row.canTouch;
    // Delete and Return only where the resident may do them (the object menu's rule).
    const may = row ? mayRemove(row) : { delete: false, return: false };
    for (const [id, kind, why] of [['zoph-object-delete', 'delete', 'Only your own objects, or any on land you may edit'], ['zoph-object-return', 'return', 'Only on land you may edit']]) {
      const b = $(id);
      b.disabled = !may[kind];
      b.title = row && !may[kind] ? why : '';
    }
    if (!row) { info.replaceChildren(el('p', { text: 'Select an object from the list to inspect it.' })); return; }
    const p = posOf(row);
    const pos = positionUsable(row) ? `${fixed1(p.x)}, ${fixed1(p.y)}, ${fixed1(p.z)}` : '—';
    const owner = row.ownerLabel || row.ownerName || (row.ownerId ? ownerLabel(row) : '') || 'Unknown';
    const dl = el('dl', { className: 'gaming-objects__info' });
    for (const [k, val] of [['Name', row.name || '(unnamed)'], ['Owner', owner], ['Distance', Number.isFinite(Number(row.distance)) ? `${Number(row.distance).toFixed(1)} m` : '—'], ['Position', pos], ['UUID', row.id || '']]) {
      dl.append(el('dt', { text: k }), el('dd', { text: val }));
    }
    info.replaceChildren(dl);
  }

  // The status line follows the listing each time it is drawn (rows listed, names arriving), at
  // most once a second.
  let statusTimer = null;
  function followScan() {
    if (statusTimer) return;
    statusTimer = setTimeout(() => {
      statusTimer = null;
      toolStatus(call('QuorInteract', 'scanSummary') || 'Object scanning is idle.');
    }, 1000);
  }

  function onObjectProperties(p) {
    followScan();
    const row = ob.selected;
    if (!isObj(p) || !p.id || !row || QuorUtils.lower(row.id) !== QuorUtils.lower(p.id)) return;
    for (const k of ['name', 'ownerId', 'creatorId']) if (typeof p[k] === 'string') row[k] = p[k];
    renderObjectInfo();
    toolStatus('Object details are arriving from the simulator.');
  }

  function reloadObjects() { call('QuorInteract', 'refreshObjects'); }

  // Opening the workspace lists what is around, quietly: a failure waits for the next Load.
  function objectsActivated() {
    call('QuorInteract', 'activate');
    if (!connectedNow()) return;
    toolStatus('Scanning nearby objects… names will fill in as the simulator replies.');
    Promise.resolve(call('QuorInteract', 'refreshObjects', { quiet: true })).then(followScan, followScan);
  }

  function resetObjects() {
    ob.selected = null;
    if ($('zoph-object-info')) renderObjectInfo();
  }

  return { buildObjectsPane, selectObject, onObjectProperties, objectsActivated, resetObjects };
};
