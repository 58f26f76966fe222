// The interact view: the avatar's posture bar and the nearby-objects pane (a sortable,
// filterable table of the linksets around the avatar, with an object menu and a detail dialog).
// It lists what the core's object table holds when the resident presses Load, merges the
// properties and names that arrive later, and acts on objects through the object commands.
const QuorInteract = (() => {
  'use strict';

  // Amounts of L$ read one way everywhere: "L$ 1,000".
  const linden = (n) => QuorUtils.formatZavoraBalance(n);

  const RANGES = [16, 32, 48, 64, 96, 128, 256, 384];
  const DEFAULT_RANGE = 32;
  const FILTER_DEBOUNCE_MS = 150;
  const REDRAW_DEBOUNCE_MS = 120;
  const RELOAD_AFTER_REMOVE_MS = 700;
  const RELOAD_AFTER_PARCEL_RETURN_MS = 800;
  // Only the rows in view, and this many more on either side, are in the document.
  const WINDOW_MARGIN_ROWS = 15;
  const WINDOW_ROWS_UNMEASURED = 60;
  const ROW_HEIGHT_GUESS = 29;
  // The most pages of one listing read (the core's table holds at most 100,000 objects).
  const MAX_PAGES = 1000;
  const DRAW_EVERY_MS = 100;

  const $ = (id) => document.getElementById(id);
  const isObj = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const glob = (name) => QuorUtils.module(name);
  const fn = (m, name) => { const o = glob(m); return o && typeof o[name] === 'function' ? o[name].bind(o) : null; };
  const store = () => { const s = glob('QuorState'); return (s && typeof s.get === 'function' && s.get()) || {}; };
  const online = () => { const s = store(); return !!s.connected && !s.sessionLost; };
  const lower = (v) => { const u = glob('QuorUtils'); return u ? u.lower(v) : String(v == null ? '' : v).toLowerCase(); };
  const esc = (v) => { const u = glob('QuorUtils'); return u ? u.escapeHtml(v) : String(v == null ? '' : v); };
  const isNil = (id) => { const u = glob('QuorUtils'); return u ? u.isNilId(id) : !id; };
  const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;
  function toast(text, kind) { const t = fn('QuorUtils', 'showToast'); if (t) t(text, kind); }

  function invoke(command, args) {
    const b = glob('QuorBridge');
    if (!b || typeof b.invoke !== 'function') return Promise.reject(new Error('Native bridge unavailable'));
    return b.invoke(command, args || {});
  }
  const errorText = (e) => { const f = fn('QuorUtils', 'errText'); const t = f ? f(e) : (e && e.message) || ''; return String(t || ''); };

  function emptyCounts() {
    return { pending: 0, tracked: 0, cached: 0, nearest: -1, roots: 0, unresolvedParents: 0, attachmentsTracked: 0, attachmentsInRange: 0, interest360: true };
  }

  const m = {
    started: false,
    sitting: false, flying: false, seat: '', pendingSit: '',
    range: DEFAULT_RANGE, includeAttachments: false, includePhysical: true,
    roots: [], flat: [], byId: new Map(), counts: emptyCounts(), loaded: false, loading: false, list: 0,
    display: [], windowFirst: -1, windowLast: -1, rowHeight: 0, scrollFrame: 0, drawTimer: null, drawnAt: 0,
    sortKey: 'distance', ascending: true, filter: '', expanded: new Set(),
    detailId: '', detailRow: null,
    drawnListeners: [], props: new Map(), payPrices: new Map(), payWaiting: null, extras: new Map(),
    filterTimer: null, redrawTimer: null, reloadTimer: null,
  };

  // ---- reading rows and names ----

  const idKey = (id) => lower(id);
  function copyRow(r) {
    const row = Object.assign({}, r, { physical: r.physical === true, isAttachment: r.isAttachment === true });
    row.children = Array.isArray(r.children) ? r.children.filter(isObj).map((c) => Object.assign({}, c, { physical: c.physical === true, isAttachment: c.isAttachment === true })) : [];
    return row;
  }
  // The roots of one page of the core's table form (one array of values per prim, each root
  // followed by its `childCount` children), as the rows copyRow makes of the entries form.
  function tableRoots(keyList, rows) {
    const keys = Array.isArray(keyList) ? keyList.map(String) : [];
    const list = Array.isArray(rows) ? rows : [];
    const ix = (k) => keys.indexOf(k);
    const at = ix('childCount');
    const [iLocal, iParent, iRoot, iId, iName, iOwner, iCreator, iDistance, iPos, iPrice, iSaleType, iForSale, iProps,
      iTouch, iPay, iScripted, iPhysical, iTemporary, iAttached, iClick] = ['localId', 'parentId', 'rootLocalId', 'id', 'name',
      'ownerId', 'creatorId', 'distance', 'position', 'salePrice', 'saleType', 'forSale', 'haveProps', 'canTouch', 'canPay',
      'scripted', 'physical', 'temporary', 'isAttachment', 'clickAction'].map(ix);
    // Every row of one shape, written out: far quicker to make and read than keys set one by one.
    const row = (v) => {
      const p = Array.isArray(v[iPos]) ? v[iPos] : null;
      return {
        localId: v[iLocal], parentId: v[iParent], rootLocalId: v[iRoot], id: v[iId], name: v[iName], ownerId: v[iOwner],
        creatorId: v[iCreator], distance: v[iDistance], position: p ? { x: p[0], y: p[1], z: p[2] } : undefined,
        salePrice: v[iPrice], saleType: v[iSaleType], forSale: v[iForSale], haveProps: v[iProps], canTouch: v[iTouch],
        canPay: v[iPay], scripted: v[iScripted], physical: v[iPhysical] === true, temporary: v[iTemporary],
        isAttachment: v[iAttached] === true, clickAction: v[iClick], children: [],
      };
    };
    const roots = [];
    for (let i = 0; i < list.length;) {
      if (!Array.isArray(list[i])) { i += 1; continue; }
      const root = row(list[i]);
      const n = Math.max(0, Math.min(list.length - i - 1, Math.floor(Number(list[i][at])) || 0));
      for (let c = i + 1; c <= i + n; c += 1) if (Array.isArray(list[c])) root.children.push(row(list[c]));
      roots.push(root);
      i += 1 + n;
    }
    return roots;
  }
  // Every row of an id (a prim listed once as a root or a child, but the answer is not trusted).
  function rowsById(id) { return m.byId.get(idKey(id)) || []; }
  // Adds roots to the list, with their children to the flat list and the index by id. The table
  // form's ids are written by the core in their one lower-case form, so they are keys as they are.
  function addRoots(roots, canonical) {
    const add = (r) => {
      m.flat.push(r);
      const k = canonical && typeof r.id === 'string' ? r.id : idKey(r.id);
      const list = m.byId.get(k);
      if (list) list.push(r); else m.byId.set(k, [r]);
    };
    for (const root of roots) {
      m.roots.push(root);
      add(root);
      for (const c of root.children) add(c);
    }
  }

  function nameRecord(id) { const f = fn('QuorTransport', 'getCachedNameInfo'); const r = f ? f(id) : null; return isObj(r) ? r : null; }
  function groupName(id) {
    const f = fn('QuorTransport', 'getGroupName');
    const g = f ? f(id) : '';
    if (g) return g;
    const p = fn('QuorProfiles', 'getGroupProfile');
    const rec = p ? p(id) : null;
    return isObj(rec) && rec.name ? String(rec.name) : '';
  }
  function ownerLabel(id) {
    if (!id || isNil(id)) return '';
    const rec = nameRecord(id);
    if (rec && (rec.displayName || rec.userName || rec.label)) {
      const f = fn('QuorUtils', 'agentNameLines');
      const lines = f ? f(rec) : { title: rec.displayName || rec.label || rec.userName, subtitle: '' };
      return lines.subtitle ? `${lines.title} (${lines.subtitle})` : String(lines.title || '');
    }
    const g = groupName(id);
    return g || 'resolving...';
  }
  function groupLabel(id) { return groupName(id) || 'resolving...'; }
  function ownerTexts(id) {
    const rec = nameRecord(id);
    if (rec) return [rec.label, rec.userName, rec.displayName].filter(Boolean).join(' ');
    const f = fn('QuorTransport', 'getCachedName');
    return (f ? f(id) : '') || groupName(id) || '';
  }
  function isGroupId(id) { return !!groupName(id) && !nameRecord(id); }
  const payable = (row) => !!row && row.canPay === true && !(isObj(m.payPrices.get(idKey(row.id))) && m.payPrices.get(idKey(row.id)).payable === false);
  const hasPosition = (row) => isObj(row.position) && ['x', 'y', 'z'].every((k) => Number.isFinite(Number(row.position[k])));

  // ---- posture bar ----

  function drawPosture() {
    const label = $('interact-state');
    if (label) label.textContent = m.sitting ? 'sitting' : m.pendingSit ? 'sitting down...' : m.flying ? 'flying' : 'standing';
    const on = online();
    const set = (id, enabled) => { const b = $(id); if (b) b.disabled = !on || !enabled; };
    set('interact-sit-ground', !m.sitting);
    set('interact-stand', m.sitting);
    set('interact-fly', !m.flying);
    set('interact-stop-fly', m.flying);
  }

  function applyPosture(r) {
    if (!isObj(r)) return;
    if (typeof r.sitting === 'boolean') m.sitting = r.sitting;
    if (typeof r.flying === 'boolean') m.flying = r.flying;
    drawPosture();
  }

  function postureAction(command, args, failure) {
    if (!online()) { toast('Not connected to the grid', 'warning'); return Promise.resolve(); }
    return invoke(command, args).then(applyPosture, () => toast(failure, 'warning'));
  }

  function refreshState() {
    return invoke('sl_avatar_state', {}).then(applyPosture, () => {});
  }

  // ---- loading ----

  function setControlsBusy(busy) {
    for (const id of ['objects-refresh', 'objects-range', 'objects-include-attachments', 'objects-include-physical']) {
      const e = $(id);
      if (e) e.disabled = busy;
    }
  }

  // The later pages of a listing in the table form, one call each, all asked for at once, before
  // the first page is drawn, so that the core writes them while the page draws (each answer is
  // read in a task of its own, so no frame waits for the whole list).
  function askLaterPages(table) {
    const pages = Math.max(1, Math.min(MAX_PAGES, Math.floor(Number(table.pages)) || 1));
    const asked = [];
    for (let page = 1; page < pages; page += 1) asked.push(invoke('sl_nearby_objects_page', { query: table.query, page }));
    // Every call is answered (an answer that is not waited for still settles quietly).
    for (const call of asked) call.catch(() => {});
    return asked;
  }
  // The pages merged in order as they come, drawn again now and then and once all are in. Stops
  // when the list was reset or replaced meanwhile; false when a page failed.
  async function mergeLaterPages(asked, table, list) {
    try {
      for (const call of asked) {
        const more = await call;
        if (list !== m.list) break;
        addRoots(tableRoots(table.keys, isObj(more) ? more.rows : []), true);
        drawSoon();
      }
      return true;
    } catch (_) {
      return false;
    } finally {
      if (list === m.list && m.drawTimer) { clearTimeout(m.drawTimer); m.drawTimer = null; drawList(); }
    }
  }

  // `quiet` (a listing nobody asked for by name) keeps its notes and failures to itself.
  function refreshObjects({ quiet = false } = {}) {
    if (!online() || m.loading) return Promise.resolve();
    m.loading = true;
    setControlsBusy(true);
    const failed = () => { if (!quiet) toast('Could not read the nearby objects.', 'warning'); };
    return invoke('sl_nearby_objects', { range: m.range, includeAttachments: m.includeAttachments, includePhysical: m.includePhysical, table: true })
      .then((r) => {
        const answer = isObj(r) ? r : {};
        const table = isObj(answer.table) ? answer.table : null;
        resetRows();
        const list = m.list;
        const later = table ? askLaterPages(table) : [];
        addRoots(table ? tableRoots(table.keys, table.rows) : (Array.isArray(answer.entries) ? answer.entries : []).filter(isObj).map(copyRow), !!table);
        const c = emptyCounts();
        for (const k of ['pending', 'tracked', 'cached', 'roots', 'unresolvedParents', 'attachmentsTracked', 'attachmentsInRange']) {
          const n = Number(answer[k]);
          c[k] = Number.isFinite(n) ? n : 0;
        }
        c.nearest = typeof answer.nearest === 'number' && Number.isFinite(answer.nearest) ? answer.nearest : -1;
        c.interest360 = answer.interest360 !== false;
        m.counts = c;
        m.loaded = true;
        drawList();
        if (c.pending > 0 && !quiet) toast(`Naming ${plural(c.pending, 'object')}...`, 'info');
        return table ? mergeLaterPages(later, table, list).then((whole) => { if (!whole) failed(); }) : undefined;
      }, failed)
      .then(() => { m.loading = false; setControlsBusy(false); });
  }

  function reloadOrRedraw() { if (m.loaded) refreshObjects(); else drawList(); }

  function setRange(value, store) {
    const n = RANGES.includes(Number(value)) ? Number(value) : DEFAULT_RANGE;
    const sel = $('objects-range');
    if (m.loading) { if (sel) sel.value = String(m.range); return; }
    if (sel) sel.value = String(n);
    if (n === m.range) return;
    m.range = n;
    const s = glob('QuorSettings');
    if (store && s) s.set('objectsRange', n);
    reloadOrRedraw();
  }

  function setSwitch(key, value, store) {
    const box = $(key === 'includeAttachments' ? 'objects-include-attachments' : 'objects-include-physical');
    if (m.loading) { if (box) box.checked = m[key]; return; }
    if (box) box.checked = !!value;
    if (m[key] === !!value) return;
    m[key] = !!value;
    const s = glob('QuorSettings');
    if (store && s) s.set(key === 'includeAttachments' ? 'objectsIncludeAttachments' : 'objectsIncludePhysical', m[key]);
    reloadOrRedraw();
  }

  // ---- drawing the list ----

  function passesFilter(root) {
    if (!m.filter) return true;
    const f = lower(m.filter);
    return [root.name, ownerTexts(root.ownerId), root.ownerId].some((t) => lower(t).includes(f));
  }

  function sorted(list) {
    // Each row's key is worked out once, not at every comparison.
    const key = (r) => (m.sortKey === 'distance' ? Number(r.distance) || 0 : m.sortKey === 'name' ? lower(r.name || '') : lower(ownerLabel(r.ownerId)));
    const cmp = m.sortKey === 'distance' ? (a, b) => a - b : (a, b) => a.localeCompare(b);
    const sign = m.ascending ? 1 : -1;
    const keyed = list.map((r, i) => [r, i, key(r)]);
    // The core lists nearest first, so the list is often in order already: one look finds out.
    let inOrder = true;
    for (let i = 1; i < keyed.length && inOrder; i += 1) inOrder = sign * cmp(keyed[i - 1][2], keyed[i][2]) <= 0;
    if (!inOrder) keyed.sort((a, b) => sign * cmp(a[2], b[2]) || (a[1] - b[1]));
    return keyed.map((p) => p[0]);
  }

  function noteHtml() {
    const c = m.counts;
    const range = m.range;
    if (!m.loaded) return 'Press <strong>Load</strong> to list the objects around you.';
    if (m.filter) return `Nothing here matches "${esc(m.filter)}".`;
    if (c.cached > 0 && c.tracked === 0) return `The region listed ${plural(c.cached, 'object')} but none have arrived yet. Press <strong>Load</strong> again in a moment.`;
    if (c.pending > 0) return `Still naming ${plural(c.pending, 'object')} within ${range}m...`;
    if (!c.interest360) return 'This region sends the objects around you only as you come near them, so some may be missing here. Move about, then press <strong>Load</strong> again.';
    if (m.includeAttachments && c.attachmentsTracked > 0 && c.attachmentsInRange === 0) {
      return `The region reported ${plural(c.attachmentsTracked, 'worn attachment')} but none are in range yet. Wait a moment, then press <strong>Load</strong> again.`;
    }
    const known = [`${plural(c.tracked, 'object')} known in this region`];
    if (c.nearest >= 0) known.push(`the nearest ${Math.round(c.nearest)}m away`);
    if (c.unresolvedParents > 0) known.push(`${plural(c.unresolvedParents, 'part')} of objects still on the way`);
    return `Nothing within ${range}m (${known.join(', ')}). Press <strong>Load</strong> again after a moment.`;
  }

  function cell(text, cls) { const td = document.createElement('td'); if (cls) td.className = cls; td.textContent = text; return td; }

  function objectRow(row, child, root, index) {
    const tr = document.createElement('tr');
    tr.className = child ? 'objects-row objects-row--child' : 'objects-row';
    tr.tabIndex = 0;
    tr.dataset.index = String(index);
    tr.dataset.objectId = row.id || '';
    tr.dataset.localId = String(Number(row.localId) || 0);
    const expand = document.createElement('td');
    expand.className = 'objects-row__expand';
    if (!child && root.children.length) {
      const open = m.expanded.has(row.localId);
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'objects-expand';
      b.textContent = open ? '▾' : '▸';
      b.setAttribute('aria-expanded', open ? 'true' : 'false');
      b.setAttribute('aria-label', open ? 'Hide linked prims' : `Show ${plural(root.children.length, 'linked prim')}`);
      b.addEventListener('click', (ev) => {
        ev.stopPropagation();
        if (m.expanded.has(row.localId)) m.expanded.delete(row.localId); else m.expanded.add(row.localId);
        drawList();
        const again = document.querySelector(`#objects-rows tr[data-index="${index}"] .objects-expand`);
        if (again) again.focus();
      });
      b.addEventListener('keydown', (ev) => ev.stopPropagation());
      expand.appendChild(b);
    }
    tr.appendChild(expand);
    const d = Number(row.distance);
    tr.appendChild(cell(Number.isFinite(d) ? `${d.toFixed(1)} m` : '', 'objects-row__distance'));
    tr.appendChild(cell(`${child ? '↳ ' : ''}${shownName(row)}`, 'objects-row__name'));
    tr.appendChild(cell(ownerLabel(row.ownerId) || '-', 'objects-row__owner'));
    const pick = (ev, announce) => {
      if (ev.target && ev.target.closest && ev.target.closest('.objects-row__expand')) return;
      ev.stopPropagation();  // the page's own menu closes on clicks that reach the document
      if (announce && typeof window !== 'undefined') window.dispatchEvent(new CustomEvent('zoph-object-selected', { detail: row }));
      openMenu(row, ev.clientX, ev.clientY, tr);
    };
    tr.addEventListener('click', (ev) => pick(ev, true));
    tr.addEventListener('contextmenu', (ev) => { ev.preventDefault(); pick(ev, true); });
    tr.addEventListener('keydown', (ev) => {
      const step = { ArrowDown: 1, ArrowUp: -1, PageDown: 10, PageUp: -10, Home: -Infinity, End: Infinity }[ev.key];
      if (step !== undefined) { ev.preventDefault(); focusRow(index + step); return; }
      if (ev.key !== 'Enter' && ev.key !== ' ') return;
      ev.preventDefault();
      const box = QuorUtils.viewportRect(tr);
      openMenu(row, box.left + 24, box.bottom, tr);
    });
    return tr;
  }

  // A row's name: "(naming…)" until the simulator's properties of it came, "(unnamed)" when
  // they came without a name.
  const shownName = (row) => row.name || (m.props.has(idKey(row.id)) ? '(unnamed)' : '(naming…)');

  function drawList() {
    const body = $('objects-rows');
    if (!body) return;
    m.drawnAt = Date.now();
    for (const f of m.drawnListeners) f();
    const shown = sorted(m.roots.filter(passesFilter));
    const title = $('objects-title');
    if (title) {
      if (!m.roots.length) title.textContent = 'Nearby objects';
      else if (shown.length < m.roots.length) title.textContent = `Nearby objects (${shown.length} of ${m.roots.length} roots within ${m.range}m)`;
      else title.textContent = `Nearby objects (${m.roots.length} roots within ${m.range}m)`;
    }
    for (const h of document.querySelectorAll('#interact-pane-objects [data-sort]')) {
      const active = h.getAttribute('data-sort') === m.sortKey;
      h.classList.toggle('objects-sort--active', active);
      const th = h.closest('th');
      if (th) th.setAttribute('aria-sort', active ? (m.ascending ? 'ascending' : 'descending') : 'none');
    }
    if (!shown.length) {
      m.display = [];
      m.windowFirst = m.windowLast = -1;
      const tr = document.createElement('tr');
      const td = document.createElement('td');
      td.colSpan = 4;
      td.className = 'objects-note';
      td.innerHTML = noteHtml();
      tr.appendChild(td);
      body.replaceChildren(tr);
      return;
    }
    const display = [];
    for (const root of shown) {
      display.push({ row: root, child: false, root });
      if (m.expanded.has(root.localId)) for (const c of sorted(root.children)) display.push({ row: c, child: true, root });
    }
    m.display = display;
    drawWindow(true);
  }

  // The element the table scrolls in: the nearest scrolling ancestor, else the page.
  function scroller(el) {
    for (let e = el && el.parentElement; e; e = e.parentElement) {
      const o = getComputedStyle(e).overflowY;
      if ((o === 'auto' || o === 'scroll') && e.scrollHeight > e.clientHeight) return e;
    }
    return null;
  }

  // The rows of m.display from..to (exclusive) the view can show, with the margin (and row `want`).
  function windowRange(body, want) {
    const n = m.display.length;
    const h = m.rowHeight || ROW_HEIGHT_GUESS;
    const box = scroller(body);
    const viewTop = box ? QuorUtils.ownRect(box).top : 0;
    const viewHeight = box ? box.clientHeight : (typeof window !== 'undefined' ? window.innerHeight : 0);
    const rect = QuorUtils.ownRect(body);
    // Not laid out (hidden, or no layout at all): the rows from the last window's first.
    const view = !viewHeight || (!rect.width && !rect.height && !rect.top) ? null
      : { above: Math.max(0, viewTop - rect.top), height: viewHeight };
    return QuorUtils.windowRange({
      count: n, rowHeight: h, margin: WINDOW_MARGIN_ROWS, unmeasured: WINDOW_ROWS_UNMEASURED, view, last: m.windowFirst, want,
    });
  }

  function spacer(height) {
    const tr = document.createElement('tr');
    tr.className = 'objects-spacer';
    tr.setAttribute('aria-hidden', 'true');
    const td = document.createElement('td');
    td.colSpan = 4;
    td.style.height = `${height}px`;
    tr.appendChild(td);
    return tr;
  }

  // Draws the rows in view; spacers above and below keep the table's full height. The row (or
  // expand button) that had the focus keeps it when it is still drawn.
  function drawWindow(force, want) {
    const body = $('objects-rows');
    if (!body || !m.display.length) return;
    // Around the row asked for, a window of the same size; scrolling to it then settles it.
    const [from, to] = windowRange(body, want);
    if (!force && from === m.windowFirst && to === m.windowLast) return;
    const active = typeof document !== 'undefined' ? document.activeElement : null;
    const had = active && body.contains(active) ? active.closest('tr') : null;
    const hadKey = had ? had.dataset.localId : '';
    const hadExpand = !!(had && active.classList.contains('objects-expand'));
    const row = (i) => { const d = m.display[i]; return objectRow(d.row, d.child, d.root, i); };
    QuorUtils.fillWindow(body, { from, to, count: m.display.length, rowHeight: m.rowHeight || ROW_HEIGHT_GUESS, row, gap: spacer });
    m.windowFirst = from;
    m.windowLast = to;
    if (!m.rowHeight) {
      const first = body.querySelector('tr.objects-row');
      const measured = first ? QuorUtils.ownRect(first).height : 0;
      if (measured > 0) m.rowHeight = measured;
    }
    if (had) {
      const again = body.querySelector(`tr[data-local-id="${hadKey}"]`);
      const target = again && hadExpand ? again.querySelector('.objects-expand') : again;
      if (target) target.focus({ preventScroll: true });
      else if (want === undefined) {
        // The row moved out of the rows drawn (rows arriving sort before it): it keeps the focus there.
        const at = m.display.findIndex((d) => String(Number(d.row.localId) || 0) === hadKey);
        if (at >= 0) focusRow(at);
      }
    }
  }

  // Moves the focus to row i of the list, drawing it first when it is out of view.
  function focusRow(i) {
    const body = $('objects-rows');
    if (!body || !m.display.length) return;
    const at = Math.max(0, Math.min(m.display.length - 1, i));
    drawWindow(false, at);
    const tr = body.querySelector(`tr[data-index="${at}"]`);
    if (!tr) return;
    tr.focus({ preventScroll: true });
    if (typeof tr.scrollIntoView === 'function') tr.scrollIntoView({ block: 'nearest' });
  }

  function onScroll(ev) {
    if (m.scrollFrame || !m.display.length) return;
    const t = ev && ev.target;
    if (t && t.nodeType === 1 && !t.contains($('objects-rows'))) return;  // another part of the page scrolled
    const raf = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : (f) => setTimeout(f, 16);
    m.scrollFrame = raf(() => { m.scrollFrame = 0; drawWindow(false); });
  }

  // The list drawn again while pages arrive: at most once in DRAW_EVERY_MS, however often asked
  // for (each draw sorts the whole list).
  function drawSoon() {
    if (m.drawTimer) return;
    m.drawTimer = setTimeout(() => { m.drawTimer = null; drawList(); }, Math.max(0, m.drawnAt + DRAW_EVERY_MS - Date.now()));
  }

  function scheduleRedraw() {
    if (m.redrawTimer) clearTimeout(m.redrawTimer);
    m.redrawTimer = setTimeout(() => { m.redrawTimer = null; drawList(); }, REDRAW_DEBOUNCE_MS);
  }

  function sortBy(key) {
    if (m.sortKey === key) m.ascending = !m.ascending;
    else { m.sortKey = key; m.ascending = true; }
    drawList();
  }

  // ---- the object menu ----

  const menu = QuorUtils.ownedMenu('interact', 'Object actions');
  const hideMenu = menu.hide;
  const showMenuAt = menu.show;

  function openProfileOf(id) {
    if (isGroupId(id)) { const f = fn('QuorProfile', 'openGroup'); if (f) f(id); return; }
    const f = fn('QuorProfile', 'openAvatar');
    if (f) f(id);
  }

  function copyText(text, done) {
    const clip = typeof navigator !== 'undefined' ? navigator.clipboard : null;
    if (!clip || typeof clip.writeText !== 'function') return;
    Promise.resolve().then(() => clip.writeText(text)).then(() => toast(done, 'success'), () => {});
  }

  function menuEntries(row) {
    const items = [];
    const add = (label, run, disabled) => items.push({ label, run, disabled: !!disabled });
    add('Show details', () => openDetail(row));
    if (row.canTouch) add('Touch', () => touch(row));
    if (!row.isAttachment) add('Sit on', () => sitOn(row), m.sitting && m.seat && idKey(m.seat) === idKey(row.id));
    if (payable(row)) add('Pay...', () => pay(row));
    const owner = row.ownerId && !isNil(row.ownerId) ? row.ownerId : '';
    if (owner) add('Owner profile', () => openProfileOf(owner));
    if (row.creatorId && !isNil(row.creatorId) && idKey(row.creatorId) !== idKey(owner)) add('Creator profile', () => openProfileOf(row.creatorId));
    const parcel = isObj(store().parcel) ? store().parcel : {};
    const may = mayRemove(row);
    if (!row.isAttachment && hasPosition(row)) add('Walk to', () => walkTo(row));
    if (owner && parcel.canEdit === true && Number(parcel.localId) > 0) add('Return owner objects on this parcel...', () => returnOwnerObjects(row, Number(parcel.localId)));
    if (!row.isAttachment && hasPosition(row)) {
      if (may.delete) add('Delete object...', () => removeObject(row, 'delete'));
      if (may.return) add('Return object to owner...', () => removeObject(row, 'return'));
    }
    if (row.name) add('Copy name', () => copyText(row.name, 'Name copied'));
    if (row.id) add('Copy UUID', () => copyText(row.id, 'UUID copied'));
    return items;
  }

  function openMenu(row, x, y, origin) { showMenuAt(menuEntries(row), x, y, origin); }

  // What the grid would allow with an object: deleting one's own or any on land one may edit,
  // returning on such land; never an attachment.
  function mayRemove(row) {
    if (!isObj(row) || row.isAttachment === true) return { delete: false, return: false };
    const s = store();
    const landRights = isObj(s.parcel) && s.parcel.canEdit === true;
    const owner = row.ownerId && !isNil(row.ownerId) ? row.ownerId : '';
    const own = !!owner && idKey(owner) === idKey(isObj(s.agent) ? s.agent.id : '');
    return { delete: own || landRights, return: landRights };
  }

  // ---- actions ----

  function touch(row) { invoke('sl_object_touch', { localId: row.localId }).catch(() => toast('Could not touch that.', 'warning')); }

  function sitOn(row) {
    m.pendingSit = row.id;
    drawPosture();
    invoke('sl_object_sit', { objectId: row.id }).catch(() => {
      m.pendingSit = '';
      drawPosture();
      toast('Could not sit on that.', 'warning');
    });
  }

  function walkTo(row) {
    const p = isObj(row.position) ? row.position : {};
    const n = (v) => (Number.isFinite(Number(v)) ? Number(v) : 0);
    invoke('sl_walk_to', { x: n(p.x), y: n(p.y), z: n(p.z) }).catch(() => toast('Could not walk to that object.', 'warning'));
  }

  // The list follows a removal by itself, quietly: the resident asked for the removal, not a Load.
  function reloadSoon(ms) {
    if (m.reloadTimer) clearTimeout(m.reloadTimer);
    m.reloadTimer = setTimeout(() => { m.reloadTimer = null; refreshObjects({ quiet: true }); }, ms);
  }

  async function removeObject(row, kind) {
    const name = row.name || 'this object';
    const del = kind === 'delete';
    const localId = Number(row.rootLocalId) || Number(row.localId) || 0;
    const done = await QuorUtils.confirmThen({
      title: del ? 'Delete object?' : 'Return object?', message: del ? `Delete ${name} from the region?` : `Return ${name} to its owner?`,
      confirmLabel: del ? 'Delete' : 'Return', danger: true,
    }, () => invoke(del ? 'sl_object_delete' : 'sl_object_return', { localId }), {
      success: del ? 'Delete request sent.' : 'Return request sent.',
      failure: del ? 'The simulator refused the delete request.' : 'The simulator refused the return request.',
    });
    if (done) reloadSoon(RELOAD_AFTER_REMOVE_MS);
  }

  // Every object of the row's owner on the parcel goes back to the owner (land one may edit).
  async function returnOwnerObjects(row, parcelLocalId) {
    const rec = nameRecord(row.ownerId);
    const cached = fn('QuorTransport', 'getCachedName');
    const label = (rec && (rec.displayName || rec.label || rec.userName)) || (cached && cached(row.ownerId)) || groupName(row.ownerId) || row.ownerId;
    const done = await QuorUtils.confirmThen({
      title: 'Return objects?', message: `Return all objects owned by ${label} from this parcel?`, confirmLabel: 'Return', danger: true,
    }, () => invoke('sl_parcel_return_objects', { localId: parcelLocalId, returnType: 16, ownerIds: [row.ownerId] }), {
      success: `Returned ${label}'s objects from this parcel.`, failure: 'Could not return the objects.', failureKind: 'error',
    });
    if (done) reloadSoon(RELOAD_AFTER_PARCEL_RETURN_MS);
  }

  // ---- paying ----

  function payAmounts(price) {
    const out = [];
    const d = Number(price.defaultPrice);
    if (d > 0) out.push(d);
    for (const s of Array.isArray(price.suggested) ? price.suggested : []) {
      const n = Number(s);
      if (Number.isFinite(n) && n > 0 && !out.includes(n)) out.push(n);
    }
    return out;
  }

  function pay(row) {
    const price = m.payPrices.get(idKey(row.id));
    if (!isObj(price)) {
      // The choice opens as soon as the object says what it charges.
      m.payWaiting = row;
      invoke('sl_request_pay_price', { objectId: row.id }).catch(() => {});
      toast('Asking the object what it charges...', 'info');
      return;
    }
    if (price.payable === false) { toast('This object is not asking for payment.', 'warning'); return; }
    const amounts = payAmounts(price);
    if (!amounts.length && price.allowCustom) { openCustomAmount(row); return; }
    const entries = amounts.map((a) => ({ label: `Pay ${linden(a)}`, run: () => payAmount(row, a) }));
    if (price.allowCustom) entries.push({ label: 'Other amount...', run: () => openCustomAmount(row) });
    const pane = $('interact-pane-objects');
    const box = pane ? QuorUtils.viewportRect(pane) : { left: 0, top: 0 };
    showMenuAt(entries, box.left + 20, box.top + 60, null);
  }

  function openCustomAmount(row) {
    if (idKey(m.detailId) !== idKey(row.id)) openDetail(row);
    const line = $('objects-pay-row');
    const input = $('objects-pay-amount');
    if (line) line.hidden = false;
    if (input) { input.value = ''; input.focus(); }
  }

  function payAmount(row, value) {
    const amount = Math.floor(Number(value));
    if (!Number.isFinite(amount) || amount < 1) { toast('Enter an amount of L$ 1 or more.', 'warning'); return Promise.resolve(false); }
    const confirmFn = fn('QuorUtils', 'confirm');
    const ask = confirmFn ? confirmFn({
      title: 'Pay this object?',
      message: `Pay ${linden(amount)} to "${row.name || 'object'}"? This cannot be undone.`,
      confirmLabel: `Pay ${linden(amount)}`,
      danger: true,
    }) : Promise.resolve(false);
    return Promise.resolve(ask).then((ok) => {
      if (!ok) return false;
      return invoke('sl_object_pay', { objectId: row.id, amount, objectName: row.name || '' })
        .then(() => { toast(`Paid ${linden(amount)}.`, 'success'); return true; }, (e) => { toast(errorText(e) || 'Payment failed.', 'error'); return false; });
    });
  }

  // ---- the detail dialog ----

  function permissionText(given, mask) {
    if (typeof given === 'string' && given) return given;
    const n = Number(mask) || 0;
    const words = [];
    if (n & 0x4000) words.push('modify');
    if (n & 0x8000) words.push('copy');
    if (n & 0x2000) words.push('transfer');
    return words.length ? words.join(', ') : 'none';
  }

  function openDetail(row) {
    hideMenu();
    m.detailId = row.id || '';
    m.detailRow = row;
    const dialog = $('objects-detail');
    if (!dialog) return;
    if (!dialog.open) {
      if (typeof dialog.showModal === 'function') { try { dialog.showModal(); } catch (_) { dialog.setAttribute('open', ''); } } else dialog.setAttribute('open', '');
    }
    drawDetail();
    const id = row.id;
    invoke('sl_object_details', { objectId: id }).catch(() => {});
    invoke('sl_object_select', { localId: row.localId }).catch(() => {});
    if (!m.payPrices.has(idKey(id)) && row.canPay) invoke('sl_request_pay_price', { objectId: id }).catch(() => {});
    if (!m.extras.has(idKey(id))) {
      invoke('sl_object_extra', { objectId: id }).then((x) => {
        if (!isObj(x) || !Object.keys(x).length) return;
        m.extras.set(idKey(id), x);
        if (idKey(m.detailId) === idKey(id)) drawDetail();
      }, () => {});
    }
  }

  function closeDetail() {
    const dialog = $('objects-detail');
    m.detailId = '';
    m.detailRow = null;
    if (dialog && dialog.open) { if (typeof dialog.close === 'function') dialog.close(); else dialog.removeAttribute('open'); }
  }

  function profileLink(id, group) {
    const a = document.createElement('button');
    a.type = 'button';
    a.className = 'objects-detail__link';
    a.textContent = group ? groupLabel(id) : (ownerLabel(id) || id);
    a.addEventListener('click', () => (group ? (fn('QuorProfile', 'openGroup') || (() => {}))(id) : openProfileOf(id)));
    return a;
  }

  function mediaLink(url) {
    const a = document.createElement('a');
    a.href = url;
    a.textContent = url;
    a.rel = 'noopener noreferrer';
    a.addEventListener('click', (ev) => {
      ev.preventDefault();
      // A link an object's owner chose: classified and confirmed as every outside link is.
      const open = fn('QuorSlurl', 'openExternalUrlPrompted');
      if (open) open(url);
      else if (typeof window !== 'undefined') window.open(url, '_blank', 'noopener,noreferrer');
    });
    return a;
  }

  function drawDetail(given) {
    const body = $('objects-detail-body');
    if (!body || !m.detailId) return;
    const row = rowsById(m.detailId)[0] || m.detailRow || {};
    const p = isObj(given) ? given : (m.props.get(idKey(m.detailId)) || null);
    const x = m.extras.get(idKey(m.detailId)) || null;
    const customLine = $('objects-pay-row');
    const keepCustom = customLine && !customLine.hidden;
    const typed = keepCustom ? $('objects-pay-amount').value : '';
    const hadFocus = keepCustom && document.activeElement === $('objects-pay-amount');

    const frag = document.createDocumentFragment();
    const head = document.createElement('header');
    head.className = 'objects-detail__head';
    const h = document.createElement('h2');
    h.id = 'objects-detail-title';
    h.textContent = (p && p.name) || row.name || '(unnamed)';
    const close = document.createElement('button');
    close.type = 'button';
    close.id = 'objects-detail-close';
    close.className = 'btn';
    close.textContent = 'Close';
    close.addEventListener('click', closeDetail);
    head.append(h, close);
    frag.appendChild(head);
    const description = (p && p.description) || row.description || '';
    if (description) { const d = document.createElement('p'); d.className = 'objects-detail__description'; d.textContent = description; frag.appendChild(d); }

    const dl = document.createElement('dl');
    dl.className = 'objects-detail__fields';
    const field = (label, value) => {
      if (value === '' || value === null || value === undefined) return;
      const dt = document.createElement('dt');
      dt.textContent = label;
      const dd = document.createElement('dd');
      if (value instanceof Node) dd.appendChild(value); else dd.textContent = String(value);
      dl.append(dt, dd);
    };
    const pos = isObj(row.position) ? row.position : null;
    if (pos && hasPosition(row)) field('Position', ['x', 'y', 'z'].map((k) => Math.round(Number(pos[k]))).join(', '));
    if (Number.isFinite(Number(row.distance)) && row.distance !== null) field('Distance', `${Number(row.distance).toFixed(1)} m`);
    const owner = (p && p.ownerId) || row.ownerId;
    if (owner && !isNil(owner)) field('Owner', profileLink(owner, false));
    const group = p && p.groupId;
    if (group && !isNil(group)) field('Group', profileLink(group, true));
    if (p && p.lastOwnerId && !isNil(p.lastOwnerId)) field('Last owner', profileLink(p.lastOwnerId, false));
    if (p) {
      field('You may', permissionText(p.everyonePerms, p.everyoneMask));
      field('Next owner may', permissionText(p.nextOwnerPerms, p.nextOwnerMask));
    }
    if (row.forSale) field('For sale', linden(row.salePrice));
    else if (p) field('For sale', 'no');
    const creator = (p && p.creatorId) || row.creatorId;
    if (creator && !isNil(creator)) field('Creator', profileLink(creator, false));
    if (p && Number(p.creationDate) > 0) field('Created', new Date(Number(p.creationDate) * 1000).toLocaleDateString());
    if (x && x.landImpact !== undefined && x.landImpact !== null) field('Land impact', x.landImpact);
    if (x && x.physicsCost !== undefined && x.physicsCost !== null) field('Physics cost', x.physicsCost);
    field('Object key', m.detailId);
    for (const entry of x && Array.isArray(x.media) ? x.media : []) {
      const text = String(entry);
      const bar = text.indexOf('|');
      const face = bar > 0 && /^\d+$/.test(text.slice(0, bar)) ? text.slice(0, bar) : '';
      const url = face ? text.slice(bar + 1) : text;
      field(face ? `Media (face ${face})` : 'Media', mediaLink(url));
    }
    frag.appendChild(dl);

    const actions = document.createElement('div');
    actions.className = 'objects-detail__actions';
    const action = (label, run, disabled) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'btn';
      b.textContent = label;
      b.disabled = !!disabled;
      b.addEventListener('click', run);
      actions.appendChild(b);
    };
    if (row.canTouch) action('Touch', () => touch(row));
    if (!row.isAttachment) action('Sit on', () => sitOn(row), m.sitting && m.seat && idKey(m.seat) === idKey(row.id));
    if (payable(row)) {
      const price = m.payPrices.get(idKey(row.id));
      const d = isObj(price) ? Number(price.defaultPrice) : 0;
      action(d > 0 ? `Pay ${linden(d)}...` : 'Pay...', () => pay(row));
    }
    frag.appendChild(actions);

    const payRow = document.createElement('div');
    payRow.id = 'objects-pay-row';
    payRow.className = 'objects-detail__pay';
    payRow.hidden = !keepCustom;
    const input = document.createElement('input');
    input.id = 'objects-pay-amount';
    input.type = 'number';
    input.min = '1';
    input.step = '1';
    input.placeholder = 'L$ amount';
    input.setAttribute('aria-label', 'L$ amount');
    input.value = typed;
    const send = document.createElement('button');
    send.type = 'button';
    send.id = 'objects-pay-send';
    send.className = 'btn btn--primary';
    send.textContent = 'Pay';
    send.addEventListener('click', () => payAmount(row, input.value));
    payRow.append(input, send);
    frag.appendChild(payRow);

    if (!(p && x && x.ok)) { const note = document.createElement('p'); note.className = 'objects-detail__note'; note.textContent = 'Still gathering details...'; frag.appendChild(note); }
    body.replaceChildren(frag);
    if (hadFocus) input.focus();
  }

  // ---- events ----

  function onProperties(p) {
    if (!isObj(p) || typeof p.id !== 'string' || !p.id) return;
    const rows = rowsById(p.id);
    if (!rows.length) return;
    for (const r of rows) for (const k of ['name', 'ownerId', 'creatorId']) if (typeof p[k] === 'string') r[k] = p[k];
    if (p.groupId && !isNil(p.groupId)) { const q = fn('QuorTransport', 'queueGroupNameResolve'); if (q) q(p.groupId); }
    m.props.set(idKey(p.id), Object.assign({}, m.props.get(idKey(p.id)) || {}, p));
    scheduleRedraw();
    if (idKey(m.detailId) === idKey(p.id)) drawDetail();
  }

  function onPayPrice(p) {
    if (!isObj(p) || typeof p.id !== 'string' || !p.id) return;
    m.payPrices.set(idKey(p.id), p);
    if (idKey(m.detailId) === idKey(p.id)) drawDetail();
    const waiting = m.payWaiting;
    if (waiting && idKey(waiting.id) === idKey(p.id)) {
      m.payWaiting = null;
      pay(waiting);
    }
  }

  function onNames() {
    if (m.roots.length) scheduleRedraw();
    if (m.detailId) drawDetail();
  }

  function onSitState(p) {
    if (!isObj(p) || typeof p.sitting !== 'boolean') return;
    m.sitting = p.sitting;
    m.seat = p.sitting && typeof p.objectId === 'string' ? p.objectId : '';
    m.pendingSit = '';
    // A refused sit is announced once, by the shell's movement card.
    drawPosture();
    if (m.detailId) drawDetail();
  }

  // Empties the rows; a listing still fetching pages for the old ones stops merging them.
  function resetRows() {
    m.list += 1;
    m.roots = [];
    m.flat = [];
    m.byId = new Map();
  }

  function resetList() {
    resetRows();
    m.display = [];
    m.counts = emptyCounts();
    m.loaded = false;
    m.expanded.clear();
  }

  function onTeleportFinish() {
    m.loading = false;
    setControlsBusy(false);
    resetList();
    closeDetail();
    drawList();
  }

  function onReset() {
    m.sitting = false;
    m.flying = false;
    m.seat = '';
    m.pendingSit = '';
    resetList();
    m.filter = '';
    const f = $('objects-filter');
    if (f) f.value = '';
    closeDetail();
    drawPosture();
    drawList();
  }

  // ---- life cycle ----

  function init() {
    if (m.started) return;
    m.started = true;
    const settings = glob('QuorSettings');
    if (settings) {
      const r = Number(settings.get('objectsRange'));
      if (RANGES.includes(r)) m.range = r;
      m.includeAttachments = settings.get('objectsIncludeAttachments') === true;
      m.includePhysical = settings.get('objectsIncludePhysical') !== false;
      if (typeof settings.onChange === 'function') {
        settings.onChange((key, value) => {
          if (key === 'objectsRange' && RANGES.includes(Number(value))) setRange(value, false);
          if (key === 'objectsIncludeAttachments') setSwitch('includeAttachments', value, false);
          if (key === 'objectsIncludePhysical') setSwitch('includePhysical', value, false);
        });
      }
    }
    const range = $('objects-range');
    if (range) { range.value = String(m.range); range.addEventListener('change', () => setRange(range.value, true)); }
    const att = $('objects-include-attachments');
    if (att) { att.checked = m.includeAttachments; att.addEventListener('change', () => setSwitch('includeAttachments', att.checked, true)); }
    const phys = $('objects-include-physical');
    if (phys) { phys.checked = m.includePhysical; phys.addEventListener('change', () => setSwitch('includePhysical', phys.checked, true)); }
    const load = $('objects-refresh');
    if (load) load.addEventListener('click', () => refreshObjects());
    const filter = $('objects-filter');
    if (filter) {
      filter.addEventListener('input', () => {
        if (m.filterTimer) clearTimeout(m.filterTimer);
        m.filterTimer = setTimeout(() => { m.filterTimer = null; m.filter = filter.value.trim(); drawList(); }, FILTER_DEBOUNCE_MS);
      });
    }
    for (const h of document.querySelectorAll('#interact-pane-objects [data-sort]')) h.addEventListener('click', () => sortBy(h.getAttribute('data-sort')));
    if (typeof document !== 'undefined') document.addEventListener('scroll', onScroll, { capture: true, passive: true });
    if (typeof window !== 'undefined') window.addEventListener('resize', onScroll);
    const on = (id, run) => { const b = $(id); if (b) b.addEventListener('click', run); };
    on('interact-sit-ground', () => postureAction('sl_sit_ground', {}, 'Could not sit down.'));
    on('interact-stand', () => postureAction('sl_stand_up', {}, 'Could not stand up.'));
    on('interact-fly', () => postureAction('sl_set_flying', { flying: true }, 'Could not start flying.'));
    on('interact-stop-fly', () => postureAction('sl_set_flying', { flying: false }, 'Could not stop flying.'));
    const dialog = $('objects-detail');
    if (dialog) {
      dialog.addEventListener('click', (ev) => { if (ev.target === dialog) closeDetail(); });
      dialog.addEventListener('close', () => { m.detailId = ''; m.detailRow = null; });
    }
    const T = glob('QuorTransport');
    if (T && typeof T.on === 'function') {
      T.on('object-properties', onProperties);
      T.on('pay-price', onPayPrice);
      T.on('names-updated', onNames);
      T.on('group-names', onNames);
      T.on('sit-state', onSitState);
      T.on('teleport-finish', onTeleportFinish);
    }
    const S = glob('QuorState');
    if (S && typeof S.on === 'function') {
      S.on('change', (patch) => {
        if (!isObj(patch)) return;
        if (patch.connected === true) { m.sitting = false; m.flying = false; }
        if ('connected' in patch || 'sessionLost' in patch) drawPosture();
      });
      S.on('reset', onReset);
      S.on('tab', (tab) => { if (tab !== 'interact') closeDetail(); });
    }
    const P = glob('QuorProfiles');
    if (P && typeof P.onChange === 'function') P.onChange(() => { if (m.detailId) drawDetail(); });
    drawPosture();
    drawList();
  }

  function activate() {
    refreshState();
    if (online()) invoke('sl_object_scan', { enable: true }).catch(() => {});
    drawList();
  }

  // Where the listing stands, in a line: nothing listed yet, or how many objects are listed and
  // how many of them still wait for their name from the simulator.
  function scanSummary() {
    if (m.loading && !m.loaded) return 'Scanning nearby objects…';
    if (!m.loaded) return 'Object scanning is idle.';
    const waiting = m.roots.reduce((n, r) => n + (r.name || m.props.has(idKey(r.id)) ? 0 : 1), 0);
    const listed = `${plural(m.roots.length, 'object')} listed`;
    return waiting ? `${listed}; ${waiting} still waiting for a name from the simulator.` : `${listed}.`;
  }

  // `f` runs whenever the list is drawn (the workspace's status line follows it).
  function onDrawn(f) { if (typeof f === 'function') m.drawnListeners.push(f); }

  return { init, activate, refreshState, refreshObjects, mayRemove, removeObject, scanSummary, onDrawn };
})();
QuorUtils.provide('QuorInteract', QuorInteract);
