/*
 * QuorGaming, the inventory workspace: its pane, editors and folder list, and the animation
 * overrider beside it.
 */
var QuorGamingParts = QuorGamingParts || {};
QuorGamingParts['inventory-workspace'] = (shared) => {
  'use strict';

  const {
    K, m, $, isObj, glob, toast, invoke, storeState, connectedNow, call, sSet, sJson, el, errorText, switchNav,
  } = shared;
  // From the other sections, bound once every section is loaded.
  let mv;
  shared.link(() => ({ mv } = shared));

  // ---- inventory workspace and animation overrider -----------------------------------

  const INV_TYPES = ['all', 'folder', 'object', 'clothing', 'body part', 'animation', 'gesture', 'notecard', 'script', 'landmark'];
  // Item types that open in the editors under the list.
  const EDITORS = { notecard: 'notecards', script: 'scripts' };
  const INV_GLYPHS = {
    folder: '▣', object: '◇', clothing: '◈', 'body part': '◉', animation: '▶', gesture: '✦', notecard: '▤',
    script: '⌘', landmark: '◎', sound: '♪', texture: '▧',
  };
  const AO_ROWS = [['Stand', 'stand'], ['Walk', 'walk'], ['Run', 'run'], ['Sit', 'sit'], ['Ground Sit', 'groundSit'], ['Fly', 'fly']];
  const AO_DEFAULTS = {
    '2408fe9e-df1d-1d7d-f4ff-1384fa7b350f': 'stand', '15468e00-3400-bb66-cecc-646d7c14458e': 'stand',
    '370f3a20-6ca6-9971-848c-9a01bc42ae3c': 'stand', '42b46214-4b44-79ae-deb8-0df61424ff4b': 'stand',
    'f22fed8b-a5ed-2c93-64d5-bdd8b93c889f': 'stand', '6ed24bd8-91aa-4b12-ccc7-c97c857ab4e0': 'walk',
    'f5fc7433-043d-e819-8298-f519a119b688': 'walk', '05ddbff8-aaa9-92a1-2b74-8fe77a29b445': 'run',
    '1a5fe8ac-a804-8a5d-7cbd-56bd83184568': 'sit', 'b1709c8d-ecd3-54a1-4f28-d55ac0840782': 'sit',
    '245f3c54-f1c0-bf2e-811f-46d8eeb386e7': 'sit', '1c7600d6-661f-b87b-efe2-d7421eb93c86': 'groundSit',
    '1a2bd58e-87ff-0df8-0b4c-53e047b0bb6e': 'groundSit', 'aec4610c-757f-bc4e-c092-c6e9caf18daf': 'fly',
    '2b5a38b2-5e00-3a97-a495-4c826bc443e6': 'flySlow', '4ae8016b-31b9-03bb-c401-b1ea941db41d': 'hover',
    '20f063ea-8306-2562-0b07-5c853b37b31e': 'hoverDown', '62c5de58-cb33-5743-3d07-9e4cd4352864': 'hoverUp',
    '7a4e87fe-de39-6fcb-6223-024b00893244': 'preJump', '2305bd75-1ca9-b03b-1faa-b176b8a8c49e': 'jump',
    '7a17b059-12b2-41b1-570a-186368b6aa6f': 'land', '201f3fdf-cb1f-dbec-201f-7333e328ae7c': 'crouch',
    '47f5f6fb-22e5-ae44-f871-73aaaf4a6022': 'crouchWalk', '56e0ba0d-4a9f-7f27-6117-32f2ebbf6135': 'turnLeft',
    '2d6daa51-3192-6794-8e2e-a15f8338ec30': 'turnRight',
  };
  const AO_GUARD_MS = 3500;
  const AO_TICK_MS = 4000;
  const AO_IMPORT_DELAY_MS = 1800;
  const AO_RETRY_MS = 3500;
  const MANUAL_SET = 'Manual ZOPH AO';

  const inv = { listing: null, history: [], loading: false, crumb: 'Inventory', animations: [], sets: [], importTimer: null, editor: '' };
  // A large folder is drawn a window at a time: only the rows in view, and a margin, are in the
  // document. Folders seen before are kept by version, so opening one again draws at once.
  const INV_WINDOW_MARGIN = 20;
  const INV_WINDOW_UNMEASURED = 80;
  const INV_ROW_GUESS = 32;
  const INV_CACHE_MAX_ITEMS = 200000;
  // A folder read for the first time comes in parts: the first holds the rows shown at once
  // (drawn while the rest of the reply is still read), the others are merged as they come and
  // the list drawn again at most every INV_PART_DRAW_MS.
  const INV_FIRST_ROWS = 300;
  const INV_PART_ROWS = 5000;
  const INV_PART_DRAW_MS = 200;
  inv.error = '';
  inv.cache = new Map();
  inv.view = { sorted: null, sortedFor: null, sortKey: '', shown: [], shownKey: '', from: -1, to: -1, rowHeight: 0, frame: 0 };
  const freshAo = () => ({
    enabled: false, states: {}, setName: '', importing: false, imported: false, detectedState: '', stockAsset: '',
    currentState: '', currentAsset: '', lastApplyAt: 0,
  });
  let ao = freshAo();

  function buildInventoryPane() {
    const pane = $('gaming-pane-inventory');
    if (!pane || $('gaming-inventory-rows')) return;
    const select = (id, label, values) => el('select', { id, 'aria-label': label }, values.map((v) => el('option', { value: v, text: v })));
    const main = el('div', { className: 'gaming-objects__main gaming-inventory__main' }, [
      el('header', { className: 'gaming-objects__head' }, [el('h2', { text: 'Inventory' }),
        el('span', { id: 'gaming-inventory-status', className: 'gaming-state-pill', role: 'status', text: 'Not loaded' })]),
      el('div', { className: 'gaming-objects__toolbar gaming-inventory__toolbar' }, [
        el('button', { type: 'button', id: 'gaming-inventory-up', className: 'gaming-btn', text: '← Up', disabled: true }),
        el('input', { id: 'gaming-inventory-filter', type: 'search', placeholder: 'Filter this folder…', 'aria-label': 'Filter this folder' }),
        select('gaming-inventory-type', 'Type', INV_TYPES),
        select('gaming-inventory-sort', 'Sort', ['name', 'type', 'worn']),
        el('button', { type: 'button', id: 'gaming-inventory-refresh', className: 'gaming-btn', text: 'Refresh' }),
      ]),
      el('nav', { id: 'gaming-inventory-breadcrumb', className: 'gaming-inventory__crumb', 'aria-label': 'Folder', text: 'Inventory' }),
      el('div', { className: 'gaming-objects__table' }, [
        el('div', { className: 'gaming-objects__thead gaming-inventory__thead', 'aria-hidden': 'true' }, [el('span', { text: 'Name' }), el('span', { text: 'Type' }), el('span', { text: 'Status' })]),
        el('div', { id: 'gaming-inventory-rows', className: 'gaming-objects__rows', role: 'group', 'aria-label': 'Folder contents' },
          [el('p', { className: 'gaming-objects__empty', text: 'Open Inventory to load this folder.' })]),
      ]),
    ]);
    const side = el('aside', { className: 'gaming-objects__side', 'aria-label': 'Animation overrider' }, [
      el('section', { className: 'gaming-card gaming-objects__card gaming-ao' }, [
        el('h3', { text: 'Animation Overrider' }),
        el('label', { className: 'gaming-ao__switch' }, [el('input', { id: 'gaming-ao-enabled', type: 'checkbox', role: 'switch' }), document.createTextNode(' Enabled')]),
        el('p', { id: 'gaming-ao-status', className: 'gaming-objects__status', role: 'status', text: 'Checking the overrider folder (#Firestorm/#AO)…' }),
        el('label', { className: 'gaming-ao__field' }, [el('span', { text: 'AO Set' }), el('select', { id: 'gaming-ao-set' })]),
        el('div', { id: 'gaming-ao-mappings', className: 'gaming-ao__mappings' }),
        el('div', { className: 'gaming-objects__actions' }, [
          el('button', { type: 'button', id: 'gaming-ao-import', className: 'gaming-btn', text: 'Import overrider folder' }),
          el('button', { type: 'button', id: 'gaming-ao-save', className: 'gaming-btn gaming-btn--primary', text: 'Apply AO' }),
        ]),
        el('p', { className: 'gaming-ao__note', text: 'Zoph Client reads the overrider folder, #Firestorm/#AO in your inventory, when it is there. Manual mappings are stored locally and do not change that folder.' }),
      ]),
      el('section', { className: 'gaming-card gaming-objects__card' }, [el('h3', { text: 'Worn items' }),
        el('p', { className: 'gaming-ao__note', text: 'Items marked Worn are linked from your Current Outfit folder.' })]),
    ]);
    // The scripts and notecards views live under the browser, one at a time.
    const notecards = $('gaming-native-notecards-host');
    const scripts = el('div', { id: 'gaming-native-scripts-host', className: 'gaming-native-host' });
    const tab = (id, text, on, panel) => el('button', { type: 'button', id, className: 'gaming-inventory__tab', role: 'tab', 'aria-selected': on ? 'true' : 'false', 'aria-controls': panel, text });
    const tabs = el('div', { className: 'gaming-inventory__tabs', role: 'tablist', 'aria-label': 'Item editors' },
      [tab('gaming-inventory-tab-notecards', 'Notecards', true, 'panel-notecards'), tab('gaming-inventory-tab-scripts', 'Scripts', false, 'panel-scripts')]);
    pane.replaceChildren(el('div', { className: 'gaming-objects gaming-inventory' }, [main, side]), tabs, scripts);
    if (notecards) pane.appendChild(notecards);
    wireInventory();
  }

  function showEditor(which) {
    for (const k of ['notecards', 'scripts']) {
      const t = $(`gaming-inventory-tab-${k}`);
      if (t) t.setAttribute('aria-selected', k === which ? 'true' : 'false');
    }
    inv.editor = which;
    switchNav(which);
    const p = $(`panel-${which}`);
    if (p) p.hidden = false;
    call(which === 'scripts' ? 'QuorScripts' : 'QuorNotecards', 'activate');
  }

  // A notecard or a script picked in the list opens in its editor under the tabs, scrolled
  // into view.
  async function openInEditor(which, itemId) {
    showEditor(which);
    const view = glob(which === 'scripts' ? 'QuorScripts' : 'QuorNotecards');
    if (!view || typeof view.openItem !== 'function') return;
    const found = await view.openItem(itemId);
    const panel = $(`panel-${which}`);
    if (!found) toast(`That ${which === 'scripts' ? 'script' : 'notecard'} is not in the list yet; try Reload.`, 'warning');
    else if (panel) panel.scrollIntoView({ block: 'start' });
  }

  function wireInventory() {
    $('gaming-inventory-up').addEventListener('click', () => {
      const back = inv.history.pop();
      if (back) loadFolder(back.id, back.name, false);
    });
    $('gaming-inventory-refresh').addEventListener('click', () => {
      if (inv.listing) loadFolder(inv.listing.folderId || null, inv.crumb, false);
      else loadFolder(null, '', false);
    });
    for (const id of ['gaming-inventory-filter', 'gaming-inventory-type', 'gaming-inventory-sort']) {
      $(id).addEventListener(id === 'gaming-inventory-filter' ? 'input' : 'change', drawInventoryRows);
    }
    // What a click on a row opens, and its menu (right-click, long press or the menu key) too.
    const openRow = (row) => {
      if (row.hasAttribute('data-folder-id')) {
        const id = row.getAttribute('data-folder-id');
        const name = row.getAttribute('data-folder-name');
        return { label: 'Open folder', action: () => loadFolder(id, name, true) };
      }
      const editor = row.getAttribute('data-item-editor');
      const id = row.getAttribute('data-item-id');
      return { label: `Open in the ${editor === 'scripts' ? 'script' : 'notecard'} editor`, action: () => openInEditor(editor, id) };
    };
    const OPENABLE = '[data-folder-id], [data-item-editor]';
    $('gaming-inventory-rows').addEventListener('click', (ev) => {
      const row = ev.target.closest && ev.target.closest(OPENABLE);
      if (row) openRow(row).action();
    });
    call('QuorContextMenu', 'register', `#gaming-inventory-rows :is(${OPENABLE})`, (row) => [openRow(row)]);
    // Arrow keys, Page keys, Home and End walk the whole folder, drawing the rows they reach.
    $('gaming-inventory-rows').addEventListener('keydown', (ev) => {
      const row = ev.target.closest && ev.target.closest('.zoph-inventory-row');
      const step = { ArrowDown: 1, ArrowUp: -1, PageDown: 10, PageUp: -10, Home: -Infinity, End: Infinity }[ev.key];
      if (!row || step === undefined) return;
      ev.preventDefault();
      focusInventoryRow(Number(row.dataset.index) + step);
    });
    const scroller = $('gaming-inventory-rows').parentElement;
    if (scroller) {
      scroller.addEventListener('scroll', () => {
        if (inv.view.frame) return;
        const raf = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : (f) => setTimeout(f, 16);
        inv.view.frame = raf(() => { inv.view.frame = 0; drawInventoryWindow(false); });
      }, { passive: true });
    }
    // A tab brings its editor, as tall as the workspace shows, wholly into view.
    for (const which of ['notecards', 'scripts']) {
      $(`gaming-inventory-tab-${which}`).addEventListener('click', () => {
        showEditor(which);
        const panel = $(`panel-${which}`);
        if (panel) panel.scrollIntoView({ block: 'nearest' });
      });
    }
    $('gaming-ao-enabled').addEventListener('change', (ev) => {
      ao.enabled = !!ev.target.checked;
      storeManual();
      if (ao.enabled) aoApplyNow(true); else aoStopOverride();
      drawAo();
    });
    $('gaming-ao-set').addEventListener('change', (ev) => {
      const v = String(ev.target.value || '');
      if (v.startsWith('fs:')) {
        const set = inv.sets[Number(v.slice(3))];
        if (set) useSet(set);
      } else {
        ao.states = manualRecord().states;
        ao.setName = MANUAL_SET;
        drawAo();
      }
    });
    $('gaming-ao-mappings').addEventListener('change', (ev) => {
      const state = ev.target.getAttribute && ev.target.getAttribute('data-ao-state');
      if (!state) return;
      const id = String(ev.target.value || '');
      const anim = inv.animations.find((a) => a.assetId === id);
      if (id) ao.states[state] = [{ assetId: id, name: anim ? String(anim.name || '') : '' }];
      else delete ao.states[state];
      ao.setName = MANUAL_SET;
      storeManual();
      drawAo();
    });
    $('gaming-ao-import').addEventListener('click', () => { ao.imported = false; loadAoCard(); });
    $('gaming-ao-save').addEventListener('click', () => {
      storeManual();
      ao.enabled = !!$('gaming-ao-enabled').checked;
      aoApplyNow(true);
      toast('AO settings applied.', 'success');
      drawAo();
    });
    if (typeof window !== 'undefined') {
      window.addEventListener('zoph-ao-stop', () => aoStopOverride());
      window.addEventListener('zoph-ao-apply', (ev) => aoApplyNow(!!(ev && ev.detail && ev.detail.forced)));
    }
    m.timers.push(setInterval(() => { if (ao.enabled) aoApplyNow(false); }, AO_TICK_MS));
  }

  // ---- folders ----

  // A folder's items as rows, from the compact columns the workspace asks for (or from the
  // item entries of the full form).
  function listingItems(l) {
    const r = isObj(l.rows) && Array.isArray(l.rows.ids) ? l.rows : null;
    if (!r) {
      return (Array.isArray(l.items) ? l.items : []).filter(isObj)
        .map((i) => ({ kind: 'item', id: String(i.itemId || ''), name: String(i.name || ''), typeLabel: String(i.typeLabel || '') || 'item', worn: i.worn === true }));
    }
    const names = Array.isArray(r.names) ? r.names : [];
    const types = Array.isArray(r.types) ? r.types : [];
    const labels = Array.isArray(r.labels) ? r.labels : [];
    const worn = new Set(Array.isArray(r.worn) ? r.worn : []);
    const out = new Array(r.ids.length);
    for (let i = 0; i < r.ids.length; i += 1) {
      out[i] = { kind: 'item', id: String(r.ids[i] || ''), name: String(names[i] || ''), typeLabel: String(labels[types[i]] || '') || 'item', worn: worn.has(i) };
    }
    return out;
  }

  const listingSize = (l) => (isObj(l.rows) && Array.isArray(l.rows.ids) ? l.rows.ids.length : (Array.isArray(l.items) ? l.items.length : 0))
    + (Array.isArray(l.folders) ? l.folders.length : 0);

  function cacheFolder(key, listing) {
    inv.cache.delete(key);
    inv.cache.set(key, listing);
    let total = 0;
    for (const l of inv.cache.values()) total += listingSize(l);
    for (const [k, l] of inv.cache) {
      if (total <= INV_CACHE_MAX_ITEMS || k === key) break;
      total -= listingSize(l);
      inv.cache.delete(k);
    }
  }

  function showListing(listing, id, name, remember) {
    if (remember && inv.listing && id) inv.history.push({ id: inv.listing.folderId, name: inv.crumb || 'Inventory' });
    const fresh = inv.listing !== listing;
    inv.listing = listing;
    inv.crumb = name || (id ? 'Folder' : 'Inventory');
    if (fresh) {
      const scroller = $('gaming-inventory-rows') && $('gaming-inventory-rows').parentElement;
      if (scroller) scroller.scrollTop = 0;
      inv.view.from = -1;
    }
  }

  async function loadFolder(id, name, remember = true) {
    if (inv.loading || !connectedNow()) return;
    // A folder opened from the keyboard keeps the focus in the list.
    const box = $('gaming-inventory-rows');
    const fromRows = !!(box && document.activeElement && box.contains(document.activeElement));
    const key = id || '';
    const cached = inv.cache.get(key) || null;
    const crumbs = () => {
      const crumb = $('gaming-inventory-breadcrumb');
      if (crumb) crumb.textContent = inv.crumb;
      const up = $('gaming-inventory-up');
      if (up) up.disabled = inv.history.length === 0;
    };
    const focusFirst = () => {
      const firstRow = fromRows && box ? box.querySelector('.zoph-inventory-row') : null;
      if (firstRow) firstRow.focus();
    };
    // A folder seen before shows at once and stays usable while it is read again (a newer open
    // drops this answer); the answer replaces it only when its version moved.
    const gen = (inv.gen = (inv.gen || 0) + 1);
    const shownError = inv.error;
    inv.loading = !cached;
    if (cached) {
      showListing(cached, id, name, remember);
      remember = false;
      crumbs();
      drawInventoryRows();
      focusFirst();
    } else {
      drawInventoryRows();
    }
    let failed = '';
    let answer = null;
    let same = false;
    try {
      // The folder's items come as columns; a folder held already comes back only when it moved,
      // one read for the first time in parts.
      const ask = { folderId: id || null, compact: true };
      if (cached && typeof cached.stamp === 'string' && cached.stamp) ask.unlessStamp = cached.stamp;
      else ask.firstRows = INV_FIRST_ROWS;
      answer = await invoke('sl_inventory_folder', ask);
    } catch (e) {
      failed = errorText(e, 'Could not load inventory.');
    }
    if (gen !== inv.gen) return;
    if (failed) toast(failed, 'error');
    inv.loading = false;
    inv.error = failed;
    let parts = false;
    if (!failed) {
      const listing = isObj(answer) && answer.unchanged !== true ? answer : { folderId: id || '', folders: [], items: [] };
      same = !!cached && isObj(answer) && answer.unchanged === true;
      parts = !same && listing.more === true;
      if (!same) {
        showListing(listing, id, name, remember);
        if (!parts) cacheFolder(key, listing);
      }
    }
    crumbs();
    // An unchanged folder is redrawn only to take away the error it showed.
    if (!same || shownError !== inv.error) drawInventoryRows();
    if (!cached || !same) focusFirst();
    if (parts) await readLaterParts(inv.listing, key, gen);
  }

  // Appends one later part of a folder to its listing: its rows (the worn marks count from the
  // part's first row) and its folders.
  function mergePart(listing, part) {
    const r = listing.rows;
    const p = isObj(part.rows) ? part.rows : {};
    const at = r.ids.length;
    const add = (k, list) => { if (Array.isArray(list)) for (const v of list) r[k].push(v); };
    for (const k of ['ids', 'names', 'types']) if (!Array.isArray(r[k])) r[k] = [];
    if (!Array.isArray(r.worn)) r.worn = [];
    add('ids', p.ids);
    add('names', p.names);
    add('types', p.types);
    if (Array.isArray(p.worn)) for (const w of p.worn) r.worn.push(at + Number(w));
    if (Array.isArray(part.folders)) listing.folders = (Array.isArray(listing.folders) ? listing.folders : []).concat(part.folders);
    inv.view.sortedFor = null;
  }

  // The later parts of a folder read in parts, merged as they come; the folder is kept for a
  // reopen once every part is in. Stops when another folder was opened meanwhile.
  async function readLaterParts(listing, key, gen) {
    let drawnAt = Date.now();
    let timer = null;
    const draw = () => { timer = null; drawnAt = Date.now(); if (gen === inv.gen) drawInventoryRows(); };
    let part = listing;
    try {
      while (part.more === true) {
        part = await invoke('sl_inventory_folder_more', { query: listing.query, rows: INV_PART_ROWS });
        if (gen !== inv.gen) return;
        if (!isObj(part)) break;
        mergePart(listing, part);
        if (!timer) timer = setTimeout(draw, Math.max(0, drawnAt + INV_PART_DRAW_MS - Date.now()));
      }
      listing.more = false;
      for (const k of ['stamp', 'version']) if (isObj(part) && part[k] !== undefined) listing[k] = part[k];
      cacheFolder(key, listing);
    } catch (e) {
      if (gen !== inv.gen) return;
      inv.error = errorText(e, 'Could not load inventory.');
      toast(inv.error, 'error');
    } finally {
      if (timer) clearTimeout(timer);
      if (gen === inv.gen) drawInventoryRows();
    }
  }

  // The folder's rows sorted, worked out once per listing and sort; the filter and the type
  // then only pick from them.
  function sortedInventory() {
    const l = inv.listing;
    const sort = ($('gaming-inventory-sort') || {}).value || 'name';
    const v = inv.view;
    if (v.sortedFor === l && v.sortKey === sort && v.sorted) return v.sorted;
    const folders = (Array.isArray(l.folders) ? l.folders : []).filter(isObj)
      .map((f) => ({ kind: 'folder', id: String(f.id || ''), name: String(f.name || '') || 'Folder', typeLabel: 'folder', worn: false }));
    const all = folders.concat(listingItems(l));
    // Names of letters, digits and spaces alone (most folders) order by their lower-cased text
    // exactly as base letters do; any other name needs the collator.
    let plain = true;
    for (const r of all) {
      r.key = r.name.toLowerCase();
      if (plain && !/^[a-z0-9 ]*$/.test(r.key)) plain = false;
    }
    const collator = new Intl.Collator(undefined, { sensitivity: 'base' });
    const byName = plain ? (a, b) => (a.key < b.key ? -1 : a.key > b.key ? 1 : 0) : (a, b) => collator.compare(a.name, b.name);
    v.sorted = all.sort((a, b) => (sort === 'worn' ? Number(b.worn) - Number(a.worn) : 0)
      || (sort === 'type' ? collator.compare(a.typeLabel, b.typeLabel) : 0)
      || byName(a, b));
    v.sortedFor = l;
    v.sortKey = sort;
    v.shownKey = '';
    return v.sorted;
  }

  function inventoryRows() {
    if (!inv.listing) return [];
    const sorted = sortedInventory();
    const filter = (($('gaming-inventory-filter') || {}).value || '').trim().toLowerCase();
    const type = ($('gaming-inventory-type') || {}).value || 'all';
    const v = inv.view;
    const shownKey = `${filter}\u0000${type}`;
    if (v.shownKey !== shownKey) {
      // A longer filter of the same type only narrows what is shown: it picks from that.
      const narrower = v.shownFilter !== undefined && v.shownType === type && v.shownKey && filter.includes(v.shownFilter);
      const from = narrower ? v.shown : sorted;
      v.shown = !filter && type === 'all' ? sorted : from.filter((r) => (!filter || r.key.includes(filter)) && (type === 'all' || r.typeLabel === type));
      v.shownKey = shownKey;
      v.shownFilter = filter;
      v.shownType = type;
    }
    return v.shown;
  }

  function drawInventoryRows() {
    const box = $('gaming-inventory-rows');
    if (!box) return;
    const rows = inventoryRows();
    const pill = $('gaming-inventory-status');
    if (pill) pill.textContent = inv.error ? inv.error : inv.listing ? `${rows.length} shown` : (inv.loading ? 'Loading…' : 'Not loaded');
    if (!rows.length) {
      const text = inv.loading ? 'Loading inventory…' : inv.error && !inv.listing ? inv.error
        : (inv.listing ? 'No matching items in this folder.' : 'Open Inventory to load this folder.');
      box.replaceChildren(el('p', { className: 'gaming-objects__empty', text }));
      inv.view.from = inv.view.to = -1;
      return;
    }
    drawInventoryWindow(true);
  }

  function inventoryRow(r, index) {
    const cls = 'zoph-inventory-row zoph-inventory-row--item' + (r.worn ? ' zoph-inventory-row--worn' : '');
    const attrs = { type: 'button', className: cls };
    if (r.kind === 'folder') Object.assign(attrs, { 'data-folder-id': r.id, 'data-folder-name': r.name });
    else if (r.id && EDITORS[r.typeLabel]) Object.assign(attrs, { 'data-item-id': r.id, 'data-item-editor': EDITORS[r.typeLabel] });
    // The page's menu offers the name and the id to copy.
    if (r.id) Object.assign(attrs, { 'data-id': r.id, 'data-label': r.name || '' });
    const name = el('span', { className: 'zoph-inventory-row__name' }, [
      el('b', { className: 'zoph-inventory-row__glyph', 'aria-hidden': 'true', text: INV_GLYPHS[r.typeLabel] || '•' }),
      document.createTextNode(` ${r.name || '(unnamed)'}`),
    ]);
    const row = el('button', attrs, [name,
      el('span', { className: 'zoph-inventory-row__type', text: r.typeLabel || 'item' }),
      el('span', { className: 'zoph-inventory-row__status', text: r.kind === 'folder' ? 'Open' : (r.worn ? 'Worn' : '') })]);
    row.dataset.index = String(index);
    return row;
  }

  // The rows in view (and the margin) of the shown rows, between two spacers of the missing
  // rows' height; the focused row keeps the focus when it is still drawn.
  function drawInventoryWindow(force, want) {
    const box = $('gaming-inventory-rows');
    const rows = inv.view.shown;
    if (!box || !rows.length) return;
    const v = inv.view;
    const n = rows.length;
    const h = v.rowHeight || INV_ROW_GUESS;
    const scroller = box.parentElement;
    const rect = QuorUtils.ownRect(box);
    const view = scroller && scroller.clientHeight > 0 && (rect.width || rect.height || rect.top)
      ? { above: Math.max(0, QuorUtils.ownRect(scroller).top - rect.top), height: scroller.clientHeight } : null;
    const [from, to] = QuorUtils.windowRange({
      count: n, rowHeight: h, margin: INV_WINDOW_MARGIN, unmeasured: INV_WINDOW_UNMEASURED, view, last: v.from, want,
    });
    if (!force && from === v.from && to === v.to) return;
    const active = document.activeElement;
    const had = active && box.contains(active) ? active.closest('.zoph-inventory-row') : null;
    const hadIndex = had ? had.dataset.index : '';
    const gap = (px) => { const g = el('div', { className: 'zoph-inventory-gap', 'aria-hidden': 'true' }); g.style.height = `${px}px`; return g; };
    QuorUtils.fillWindow(box, { from, to, count: n, rowHeight: h, row: (i) => inventoryRow(rows[i], i), gap });
    v.from = from;
    v.to = to;
    if (!v.rowHeight) {
      const first = box.querySelector('.zoph-inventory-row');
      const measured = first ? QuorUtils.ownRect(first).height : 0;
      if (measured > 0) v.rowHeight = measured;
    }
    if (had) {
      const again = box.querySelector(`.zoph-inventory-row[data-index="${hadIndex}"]`);
      if (again) again.focus({ preventScroll: true });
    }
  }

  function focusInventoryRow(i) {
    const box = $('gaming-inventory-rows');
    const n = inv.view.shown.length;
    if (!box || !n) return;
    const at = Math.max(0, Math.min(n - 1, i));
    drawInventoryWindow(false, at);
    const row = box.querySelector(`.zoph-inventory-row[data-index="${at}"]`);
    if (!row) return;
    row.focus({ preventScroll: true });
    if (typeof row.scrollIntoView === 'function') row.scrollIntoView({ block: 'nearest' });
  }

  function inventoryActivated() {
    if (!inv.editor) inv.editor = 'notecards';
    if (!inv.listing && connectedNow()) loadFolder(null, '', false);
    if (connectedNow()) loadAoCard();
  }

  // ---- the overrider ----

  function manualRecord() {
    const rec = sJson(K.aoManual);
    const states = {};
    if (isObj(rec) && isObj(rec.states)) {
      for (const [k, v] of Object.entries(rec.states)) if (isObj(v) && v.assetId) states[k] = [{ assetId: String(v.assetId), name: String(v.name || '') }];
    }
    return { enabled: isObj(rec) ? rec.enabled : undefined, states };
  }

  function storeManual() {
    const states = {};
    for (const [k, list] of Object.entries(ao.states)) if (Array.isArray(list) && list[0] && list[0].assetId) states[k] = { assetId: list[0].assetId, name: list[0].name || '' };
    sSet(K.aoManual, JSON.stringify({ enabled: ao.enabled, states }));
  }

  const hasStates = (states) => isObj(states) && Object.values(states).some((l) => Array.isArray(l) && l.length);

  function useSet(set) {
    ao.states = isObj(set.states) ? set.states : {};
    ao.setName = String(set.name || '') || 'AO';
    ao.enabled = true;
    drawAo();
    aoApplyNow(true);
  }

  async function loadAoCard() {
    try {
      const [anims, imported] = await Promise.all([invoke('sl_animations_list', {}), invoke('sl_firestorm_ao_import', {})]);
      inv.animations = (isObj(anims) && Array.isArray(anims.animations) ? anims.animations : []).filter(isObj);
      inv.sets = (isObj(imported) && Array.isArray(imported.sets) ? imported.sets : []).filter(isObj);
      const select = $('gaming-ao-set');
      if (select) {
        select.replaceChildren(el('option', { value: 'manual', text: MANUAL_SET }),
          ...inv.sets.map((s, i) => el('option', { value: `fs:${i}`, text: String(s.name || '') || `Overrider set ${i + 1}` })));
      }
      if (inv.sets.length) {
        const idx = Math.max(0, inv.sets.findIndex((s) => String(s.name || '') === ao.setName));
        useSet(inv.sets[idx]);
      } else {
        const rec = manualRecord();
        ao.states = rec.states;
        ao.enabled = rec.enabled !== false && hasStates(rec.states);
        ao.setName = MANUAL_SET;
        drawAo();
      }
    } catch (_) {
      const s = $('gaming-ao-status');
      drawAo();
      if (s) s.textContent = 'AO inventory is not available yet.';
    }
  }

  function drawAo() {
    const sw = $('gaming-ao-enabled');
    if (sw) sw.checked = ao.enabled;
    const status = $('gaming-ao-status');
    if (status) status.textContent = ao.setName ? `Active set: ${ao.setName}` : 'No AO set selected.';
    const select = $('gaming-ao-set');
    const shown = inv.sets.findIndex((s) => String(s.name || '') === ao.setName);
    if (select && select.options.length) select.value = shown >= 0 ? `fs:${shown}` : 'manual';
    const box = $('gaming-ao-mappings');
    if (!box) return;
    box.replaceChildren(...AO_ROWS.map(([label, state]) => {
      const chosen = Array.isArray(ao.states[state]) && ao.states[state][0] ? String(ao.states[state][0].assetId || '') : '';
      const options = [el('option', { value: '', text: 'Default Second Life animation' })];
      const known = inv.animations.some((a) => a.assetId === chosen);
      for (const a of inv.animations) options.push(el('option', { value: String(a.assetId || ''), text: String(a.name || '') || 'Animation' }));
      if (chosen && !known) options.push(el('option', { value: chosen, text: String(ao.states[state][0].name || '') || 'Animation' }));
      const sel = el('select', { 'data-ao-state': state, 'aria-label': `${label} animation` }, options);
      sel.value = chosen;
      return el('label', { className: 'gaming-ao__field' }, [el('span', { text: label }), sel]);
    }));
  }

  function stateUsed() {
    if (ao.detectedState) return ao.detectedState;
    if (mv.sitting) return 'sit';
    if (mv.flying) return 'fly';
    if (mv.held.has('ArrowUp')) return 'walk';
    return 'stand';
  }

  const chosenFor = (state) => (Array.isArray(ao.states[state]) && ao.states[state][0] ? ao.states[state][0] : null);

  function aoStopOverride() {
    if (!ao.currentAsset) return;
    const asset = ao.currentAsset;
    ao.currentAsset = '';
    ao.currentState = '';
    invoke('sl_animation_stop', { assetId: asset }).catch(() => {});
  }

  function aoApplyNow(forced) {
    if (!ao.enabled || !connectedNow()) { aoStopOverride(); return; }
    const state = stateUsed();
    const pick = chosenFor(state) || (state === 'groundSit' ? chosenFor('sit') : null) || chosenFor('stand');
    const asset = pick && pick.assetId ? String(pick.assetId) : '';
    if (!asset) { aoStopOverride(); return; }
    const now = Date.now();
    if (!forced && asset === ao.currentAsset && state === ao.currentState && now - ao.lastApplyAt < AO_GUARD_MS) return;
    ao.lastApplyAt = now;
    const previous = ao.currentAsset;
    ao.currentState = state;
    ao.currentAsset = asset;
    if (previous && previous !== asset) invoke('sl_animation_stop', { assetId: previous }).catch(() => {});
    if (ao.stockAsset && ao.stockAsset !== asset) invoke('sl_animation_stop', { assetId: ao.stockAsset }).catch(() => {});
    invoke('sl_animation_play', { assetId: asset }).catch(() => { if (ao.currentAsset === asset) ao.currentAsset = ''; });
  }

  function aoDetect(payload) {
    const own = String((storeState().agent || {}).id || '').toLowerCase();
    if (!isObj(payload) || !own || String(payload.avatarId || '').toLowerCase() !== own) return;
    const list = Array.isArray(payload.animations) ? payload.animations.map((a) => String(a).toLowerCase()) : [];
    const stock = list.find((a) => AO_DEFAULTS[a]);
    ao.detectedState = stock ? AO_DEFAULTS[stock] : '';
    ao.stockAsset = stock || '';
    aoApplyNow(false);
  }

  function pickSet(sets) {
    const word = /\b(default|active)\b/i;
    return sets.find((s) => word.test(String(s.name || ''))) || sets[0] || null;
  }

  async function autoImport(retry) {
    if (!connectedNow() || ao.importing || ao.imported) return;
    ao.importing = true;
    let set = null;
    try {
      const answer = await invoke('sl_firestorm_ao_import', {});
      const sets = (isObj(answer) && Array.isArray(answer.sets) ? answer.sets : []).filter((s) => isObj(s) && hasStates(s.states));
      set = pickSet(sets);
    } catch (_) { set = null; }
    ao.importing = false;
    if (!set) {
      if (retry) inv.importTimer = setTimeout(() => autoImport(false), AO_RETRY_MS);
      return;
    }
    ao.states = set.states;
    ao.setName = String(set.name || '') || 'Overrider set';
    ao.enabled = hasStates(set.states);
    ao.imported = true;
    drawAo();
    aoApplyNow(true);
  }

  function resetInventory() {
    clearTimeout(inv.importTimer);
    inv.listing = null;
    inv.history = [];
    inv.loading = false;
    inv.crumb = 'Inventory';
    // Another session's folders are never shown from the cache, nor its late answers.
    inv.cache.clear();
    inv.gen = (inv.gen || 0) + 1;
    inv.error = '';
    inv.view.sortedFor = null;
    ao = freshAo();
    const up = $('gaming-inventory-up');
    if (up) up.disabled = true;
    const crumb = $('gaming-inventory-breadcrumb');
    if (crumb) crumb.textContent = 'Inventory';
    drawInventoryRows();
    drawAo();
  }

  function wireInventoryEvents() {
    const s = glob('QuorState');
    if (s && typeof s.on === 'function') s.on('reset', resetInventory);
    const t = glob('QuorTransport');
    if (!t || typeof t.on !== 'function') return;
    t.on('connected', () => {
      clearTimeout(inv.importTimer);
      inv.importTimer = setTimeout(() => autoImport(true), AO_IMPORT_DELAY_MS);
    });
    t.on('avatar-animation', aoDetect);
    t.on('sit-state', () => setTimeout(() => aoApplyNow(true), 120));
    t.on('teleport-finish', () => setTimeout(() => aoApplyNow(true), 800));
  }

  return { inv, buildInventoryPane, showEditor, inventoryActivated, wireInventoryEvents };
};
