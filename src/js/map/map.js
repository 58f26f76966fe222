// The world map view: a square of region tiles around a centre square, each labelled with the
// region's name, rating and residents; markers for the resident, the avatars nearby, the map
// items the simulator reports and the chosen destination; dragging, zooming and panning; a
// location box that finds a region by name or link; teleports to the destination and home. The
// shell's world tools hold the zoom range, the map options and the region tracker; this view reads
// the option switches by id (their defaults while they are not on the page).
const QuorMap = (() => {
  'use strict';

  const MIN_TILES = 3;
  const MAX_TILES = 11;
  const LOOKUP_BATCH = 25;
  const AGENT_REFRESH_MS = 30000;
  const ITEM_REFRESH_MS = 60000;
  const TILE_CACHE_MAX = 300;
  // What the simulator reports is kept within bounds: the regions first seen most recently, and
  // the newest items of each type.
  const REGIONS_MAX = 20000;
  const ITEMS_MAX = 5000;
  const DRAG_PX = 12;
  const RINGS = [[10, 'whisper'], [20, 'say'], [100, 'shout']];
  const IDLE_LABEL = 'Teleport Here';
  const INFO_IDLE = 'Tap the map to pick coordinates, or paste a SLURL / region name.';
  const NO_REGION = 'No region here';
  const ANSWER_WAIT_MS = 15000;
  const ELLIPSIS = '\u2026';
  // Map item types, drawn in this order; the option each one follows.
  const ITEM_ORDER = [1, 6, 7, 10, 2, 3, 9];
  const OPTION_DEFAULTS = {
    'zoph-world-opt-activity': true, 'zoph-world-opt-infohubs': true, 'zoph-world-opt-land': true,
    'zoph-world-opt-events': false, 'zoph-world-maturity-g': true, 'zoph-world-maturity-m': true,
    'zoph-world-maturity-a': false,
  };

  const m = {
    tiles: 7,
    centre: { x: 1000, y: 1000 },
    panned: false,
    size: 128,
    layout: null,               // {startX, startY, size, tiles, cols, rows}
    follow: false,              // the selection is the resident's own spot and moves with it
    focusSquare: null,          // [gridX, gridY] of the tile that takes the keyboard
    generation: 0,
    selection: null,
    server: null,
    teleporting: false,
    progress: 0,
    regions: new Map(),         // "x,y" -> region record
    seen: new Set(),            // squares that came in a map-blocks event
    queue: [],
    pending: new Set(),
    inFlight: false,
    agentAsked: new Map(),
    items: new Map(),           // item type -> Map(dedupe key -> item)
    itemAsked: new Map(),
    tileCache: new Map(),
    overlay: { total: 1, settled: 0, names: false, timer: null },
    drag: null,
    swallowClick: false,
    radarTimer: null,
    resizeTimer: null,
    built: false,
    wired: false,
  };

  const $ = (id) => document.getElementById(id);
  const key = (x, y) => `${x},${y}`;
  const T = () => QuorUtils.module('QuorTransport');
  const B = () => QuorUtils.module('QuorBridge');
  const S = () => QuorUtils.module('QuorSlurl');
  const store = () => (typeof QuorState !== 'undefined' ? QuorState.get() : {});
  const online = () => typeof QuorState !== 'undefined' && QuorState.gridOnline();
  const mapActive = () => QuorUtils.isShown('map');
  const finite = (v) => v !== null && v !== undefined && v !== '' && Number.isFinite(Number(v));
  const num = (v, d) => (finite(v) ? Number(v) : d);
  const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
  const isPlaceholder = (name) => ['', 'home', 'region'].includes(String(name == null ? '' : name).trim().toLowerCase());
  const toast = (text, kind) => { if (typeof QuorUtils !== 'undefined') QuorUtils.showToast(text, kind); };
  const escapeHtml = (s) => (typeof QuorUtils !== 'undefined' ? QuorUtils.escapeHtml(s)
    : String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`));
  const mapsUrl = (name, pos) => (S() ? S().locationText(name, pos) : String(name || ''));
  // A square where the grid has no region is said to be one, never given a made-up name.
  const formatted = (loc) => (loc && loc.empty ? NO_REGION : S() ? S().formatLocation(loc) : String((loc && loc.regionName) || ''));
  const narrow = () => typeof window !== 'undefined' && typeof window.matchMedia === 'function'
    && window.matchMedia('(max-width: 640px)').matches;

  function option(id) {
    const box = $(id);
    return box ? !!box.checked : OPTION_DEFAULTS[id];
  }

  // ---- regions ----

  // Region records come with grid squares, global metres or both.
  function normalise(r) {
    if (!r || typeof r !== 'object') return null;
    const out = { ...r };
    if (!finite(out.globalX) && finite(out.x) && finite(out.y) && (Number(out.x) > 4096 || Number(out.y) > 4096)) {
      out.globalX = Math.floor(Number(out.x) / 256) * 256;
      out.globalY = Math.floor(Number(out.y) / 256) * 256;
      out.x = out.globalX / 256;
      out.y = out.globalY / 256;
    } else if (finite(out.globalX) && (!finite(out.x) || Number(out.x) <= 4096)) {
      out.x = Math.floor(Number(out.globalX) / 256);
      out.y = Math.floor(Number(out.globalY) / 256);
    }
    return out;
  }

  const hasGrid = (r) => !!r && finite(r.x) && finite(r.y);

  function ownLocation() {
    const s = store();
    const region = normalise(s.region);
    const pos = s.position;
    if (!hasGrid(region) || !pos || typeof pos !== 'object') return null;
    return {
      gridX: Number(region.x), gridY: Number(region.y), x: num(pos.x, 128), y: num(pos.y, 128),
      z: num(pos.z, 25), regionName: region.name || '',
    };
  }

  const known = (r) => !!r && (!!r.name || r.empty === true);

  function nameSquare(gx, gy, name, access, source, count) {
    if (isPlaceholder(name)) return;
    const k = key(gx, gy);
    const old = m.regions.get(k) || {};
    if ((source === 'block' || source === 'web') && old.name && old.name !== name && (old.httpTrusted || old.stateTrusted)) return;
    const counted = finite(count);
    m.regions.set(k, {
      name: String(name).trim(), empty: false,
      access: access !== undefined && access !== null ? access : old.access,
      agents: counted ? Number(count) : old.agents,
      agentsAt: counted ? Date.now() : old.agentsAt,
      httpTrusted: old.httpTrusted || source === 'web',
      stateTrusted: old.stateTrusted || source === 'own',
    });
    const sel = m.selection;
    if (sel && sel.gridX === gx && sel.gridY === gy) {
      const current = String(sel.regionName || '');
      if (!current || /^region\s+\d/i.test(current) || current === name) {
        sel.regionName = String(name).trim();
        sel.empty = false;
        writeInfo();
        setBox(mapsUrl(sel.regionName, sel));
        showButton();
      }
    }
    relabelIfActive();
  }

  function markEmpty(gx, gy) {
    m.regions.set(key(gx, gy), { name: '', empty: true });
    const sel = m.selection;
    // A square picked before the grid said it was empty.
    if (sel && sel.gridX === gx && sel.gridY === gy && !sel.empty && !m.follow) {
      setSelection({ ...sel, regionName: '', empty: true }, true);
      setBox('');
      redrawMarkers();
    }
    relabelIfActive();
  }

  function relabelIfActive() { if (mapActive()) relabel(); }

  // ---- web name lookups ----

  function queueLookup(gx, gy) {
    const k = key(gx, gy);
    if (known(m.regions.get(k)) || m.pending.has(k)) return;
    if (gx < 0 || gy < 0) { markEmpty(gx, gy); return; }
    m.pending.add(k);
    m.queue.push([gx, gy]);
    pump();
  }

  function pump() {
    const bridge = B();
    if (m.inFlight || !m.queue.length || !bridge || typeof bridge.mapRegions !== 'function') return;
    m.inFlight = true;
    const batch = m.queue.splice(0, LOOKUP_BATCH);
    const done = () => {
      for (const [x, y] of batch) m.pending.delete(key(x, y));
      m.inFlight = false;
      pump();
    };
    Promise.resolve().then(() => bridge.mapRegions(batch.map(([x, y]) => key(x, y)).join(';'))).then((answer) => {
      for (const r of (answer && Array.isArray(answer.regions) ? answer.regions : [])) {
        if (!r || !finite(r.gridX) || !finite(r.gridY)) continue;
        if (r.name) nameSquare(Number(r.gridX), Number(r.gridY), r.name, undefined, 'web');
        else if (r.empty === true) markEmpty(Number(r.gridX), Number(r.gridY));
      }
      for (const [x, y] of batch) if (!known(m.regions.get(key(x, y)))) markEmpty(x, y);
      done();
    }, done);
  }

  // ---- data requests for the view ----

  function requestData(minX, minY, maxX, maxY, withNames) {
    if (!online()) return;
    const t = T();
    if (withNames) {
      let unseen = false;
      for (let x = minX; x <= maxX; x += 1) {
        for (let y = minY; y <= maxY; y += 1) {
          const r = m.regions.get(key(x, y));
          if (!r || !r.name) queueLookup(x, y);
          if (!m.seen.has(key(x, y))) unseen = true;
        }
      }
      if (unseen && t && typeof t.requestMapArea === 'function') {
        Promise.resolve().then(() => t.requestMapArea(minX, minY, maxX, maxY)).catch(() => {});
      }
    }
    const now = Date.now();
    const counts = [];
    let first = null;
    for (let x = minX; x <= maxX; x += 1) {
      for (let y = minY; y <= maxY; y += 1) {
        const k = key(x, y);
        const r = m.regions.get(k);
        if (!r || !r.name || r.empty) continue;
        if (!first) first = { gridX: x, gridY: y, name: r.name };
        const last = m.agentAsked.has(k) ? m.agentAsked.get(k) : (r.agentsAt || 0);
        if (now - last >= AGENT_REFRESH_MS) {
          m.agentAsked.set(k, now);
          counts.push({ gridX: x, gridY: y, name: r.name });
        }
      }
    }
    if (counts.length && t && typeof t.requestMapAgentCounts === 'function') {
      Promise.resolve().then(() => t.requestMapAgentCounts(counts)).catch(() => {});
    }
    if (!first || !t || typeof t.requestMapItems !== 'function') return;
    const types = [];
    if (option('zoph-world-opt-infohubs')) types.push(1);
    if (option('zoph-world-opt-land')) types.push(7, 10);
    if (option('zoph-world-opt-events')) types.push(2, 3, 9);
    for (const type of types) {
      const k = `global:${type}`;
      if (m.itemAsked.has(k) && now - m.itemAsked.get(k) < ITEM_REFRESH_MS) continue;
      m.itemAsked.set(k, now);
      Promise.resolve().then(() => t.requestMapItems(type, [first])).catch(() => {});
    }
  }

  function layoutRect() {
    const l = m.layout;
    return [l.startX, l.startY, l.startX + l.cols - 1, l.startY + l.rows - 1];
  }

  // ---- loading overlay ----

  function overlayText(text, visible) {
    const box = $('zoph-world-map-loading');
    const detail = $('zoph-world-map-loading-detail');
    if (detail && text !== null) detail.textContent = text;
    if (box) box.classList.toggle('zoph-world-map-loading--visible', visible);
  }

  function overlayStart(total) {
    const o = m.overlay;
    o.total = Math.max(1, total);
    o.settled = 0;
    o.names = false;
    overlayText(`Loading region tiles 0/${o.total}${ELLIPSIS}`, true);
    clearTimeout(o.timer);
    const gen = m.generation;
    o.timer = setTimeout(() => {
      if (gen !== m.generation) return;
      overlayText(`Still loading region information${ELLIPSIS}`, true);
      o.timer = setTimeout(() => { if (gen === m.generation) overlayText(null, false); }, 3500);
    }, 6500);
  }

  function overlayUpdate() {
    const o = m.overlay;
    if (o.settled < o.total) { overlayText(`Loading region tiles ${o.settled}/${o.total}${ELLIPSIS}`, true); return; }
    if (!o.names) { overlayText(`Loading region names and population${ELLIPSIS}`, true); return; }
    overlayText('Map ready', true);
    clearTimeout(o.timer);
    const gen = m.generation;
    o.timer = setTimeout(() => { if (gen === m.generation) overlayText(null, false); }, 350);
  }

  function settledOne(gen) {
    if (gen !== m.generation) return;
    m.overlay.settled = Math.min(m.overlay.total, m.overlay.settled + 1);
    overlayUpdate();
  }

  // ---- tiles ----

  // The zoom counts the squares across the shorter side; the longer side takes as many more as
  // it needs to be covered. Both counts stay odd so that the centre square stays in the middle.
  function grid(viewport) {
    const w = viewport.clientWidth;
    const h = viewport.clientHeight;
    if (!w || !h) return { size: 128, cols: m.tiles, rows: m.tiles };
    const size = clamp(Math.ceil(Math.min(w, h) / m.tiles), 80, 256);
    const count = (px) => {
      const c = Math.ceil(px / size);
      return Math.max(m.tiles, c % 2 ? c : c + 1);
    };
    return { size, cols: count(w), rows: count(h) };
  }

  function dropEntry(k, entry) {
    if (entry.revokeBlob && entry.blobUrl && typeof URL !== 'undefined' && URL.revokeObjectURL) URL.revokeObjectURL(entry.blobUrl);
    m.tileCache.delete(k);
  }

  function trimCache() {
    let extra = m.tileCache.size - TILE_CACHE_MAX;
    if (extra <= 0) return;
    for (const [k, entry] of [...m.tileCache]) {
      if (extra <= 0) break;
      if (entry.state === 'pending') continue;
      dropEntry(k, entry);
      extra -= 1;
    }
  }

  function applyEntry(entry, tile, img, gen) {
    if (gen !== m.generation || !tile.isConnected) return;
    if (entry.state === 'ok') {
      if (img.getAttribute('src') !== entry.blobUrl) img.src = entry.blobUrl;
      tile.classList.remove('map-tile--missing');
    } else {
      img.removeAttribute('src');
      tile.classList.add('map-tile--missing');
    }
    settledOne(gen);
  }

  function loadTile(gx, gy, tile, img) {
    const k = `1:${key(gx, gy)}`;
    const gen = m.generation;
    const cached = m.tileCache.get(k);
    if (cached) {
      if (cached.state === 'pending') { cached.waiters.push(() => applyEntry(cached, tile, img, gen)); return; }
      if (cached.state === 'ok') {
        m.tileCache.delete(k);
        m.tileCache.set(k, cached);
        applyEntry(cached, tile, img, gen);
        return;
      }
      m.tileCache.delete(k);
    }
    const entry = { state: 'pending', waiters: [], blobUrl: '', revokeBlob: false, loadToken: gen };
    m.tileCache.set(k, entry);
    trimCache();
    const settle = (state, url, revoke) => {
      entry.state = state;
      entry.blobUrl = url || '';
      entry.revokeBlob = !!revoke;
      const waiters = entry.waiters.splice(0);
      if (entry.loadToken === m.generation) {
        applyEntry(entry, tile, img, gen);
        if (state === 'missing' && !known(m.regions.get(key(gx, gy)))) markEmpty(gx, gy);
      }
      for (const w of waiters) w();
    };
    // Tiles always come through the core: the page's content policy lets images come only from
    // the page itself, so a direct load from the tile server would only fail first.
    const bridge = B();
    if (!bridge || typeof bridge.mapTile !== 'function') { settle('missing'); return; }
    Promise.resolve().then(() => bridge.mapTile(1, gx, gy, m.server)).then((answer) => {
      if (!answer || !answer.b64) { settle('missing'); return; }
      const made = QuorPictures.fromCore(answer);
      settle('ok', made.url, made.revoke);
    }, () => settle('missing'));
  }

  // ---- labels ----

  function rating(access) {
    const a = Number(access);
    if (a === 42) return 'a';
    if (a === 21) return 'm';
    return 'g';
  }

  function labelTile(tile) {
    const gx = Number(tile.dataset.gridX);
    const gy = Number(tile.dataset.gridY);
    const label = tile.querySelector('.map-tile-label');
    const r = m.regions.get(key(gx, gy)) || {};
    const own = ownLocation();
    const ownName = own ? own.regionName : '';
    let name = '';
    if (own && own.gridX === gx && own.gridY === gy && !isPlaceholder(ownName)) name = ownName;
    else if (!r.empty && r.name) name = r.name;
    tile.title = name || r.name || '';
    // A labelled tile is named by its label; an unlabelled one by its square.
    if (name && label) tile.removeAttribute('aria-label');
    else tile.setAttribute('aria-label', name || (r.empty ? `Empty square ${gx}, ${gy}` : `Square ${gx}, ${gy}`));
    if (!label) return;
    if (!name) {
      label.textContent = '';
      label.hidden = true;
      tile.classList.toggle('map-tile--empty', r.empty === true);
      return;
    }
    label.hidden = false;
    tile.classList.remove('map-tile--empty');
    label.style.fontSize = `${Math.max(8, Math.floor(m.size * 0.072))}px`;
    const letter = rating(r.access);
    const count = finite(r.agents) && Number(r.agents) > 0
      ? `<span class="map-tile-label__agents">${Number(r.agents)}</span> ` : '';
    label.innerHTML = `<span class="map-tile-label__rating map-tile-label__rating--${letter}">(${letter.toUpperCase()})</span> ${count}${escapeHtml(name)}`;
  }

  function relabel() {
    const canvas = $('map-canvas');
    if (!canvas) return;
    for (const tile of canvas.querySelectorAll('.map-tile')) labelTile(tile);
  }

  // ---- full render ----

  function render() {
    build();
    const viewport = $('map-viewport');
    const canvas = $('map-canvas');
    if (!viewport || !canvas) return;
    // Focus inside the map stays on the square it was on (the canvas itself when that is gone).
    const active = document.activeElement;
    const focused = active && active !== canvas && canvas.contains(active) && active.dataset && active.dataset.gridX !== undefined ? active : null;
    const keep = focused ? [Number(focused.dataset.gridX), Number(focused.dataset.gridY)] : null;
    const { size, cols, rows } = grid(viewport);
    m.size = size;
    m.generation += 1;
    overlayStart(cols * rows);
    const startX = m.centre.x - Math.floor(cols / 2);
    const startY = m.centre.y - Math.floor(rows / 2);
    canvas.style.width = `${cols * size}px`;
    canvas.style.height = `${rows * size}px`;
    // The tiles go; the markers stay, and the next drawing keeps those whose place is unchanged.
    for (const old of canvas.querySelectorAll('.map-tile')) old.remove();
    const tiles = document.createDocumentFragment();
    const loads = [];
    // One square takes the keyboard (the one last focused, else the resident's, else the centre);
    // the arrow keys move between squares from there.
    const own = ownLocation();
    const inside = (sq) => !!sq && sq[0] >= startX && sq[0] < startX + cols && sq[1] >= startY && sq[1] < startY + rows;
    let stop = keep || m.focusSquare;
    if (!inside(stop)) stop = own && inside([own.gridX, own.gridY]) ? [own.gridX, own.gridY] : [m.centre.x, m.centre.y];
    m.focusSquare = stop;
    for (let r = 0; r < rows; r += 1) {
      for (let c = 0; c < cols; c += 1) {
        const gx = startX + c;
        const gy = startY + rows - 1 - r;
        const tile = document.createElement('button');
        tile.type = 'button';
        tile.className = 'map-tile';
        tile.tabIndex = gx === stop[0] && gy === stop[1] ? 0 : -1;
        tile.style.width = `${size}px`;
        tile.style.height = `${size}px`;
        tile.style.left = `${c * size}px`;
        tile.style.top = `${r * size}px`;
        tile.dataset.gridX = String(gx);
        tile.dataset.gridY = String(gy);
        const cachedName = (m.regions.get(key(gx, gy)) || {}).name || '';
        tile.title = cachedName;
        const img = document.createElement('img');
        img.alt = '';
        img.decoding = 'async';
        img.draggable = false;
        const label = document.createElement('span');
        label.className = 'map-tile-label';
        tile.append(img, label);
        tiles.appendChild(tile);
        loads.push([gx, gy, tile, img]);
      }
    }
    canvas.prepend(tiles);
    for (const [gx, gy, tile, img] of loads) loadTile(gx, gy, tile, img);
    m.layout = { startX, startY, size, tiles: m.tiles, cols, rows };
    drawMarkers();
    relabel();
    requestData(startX, startY, startX + cols - 1, startY + rows - 1, true);
    if (keep) {
      const again = tileAt(keep[0], keep[1]);
      if (again) again.focus();
    }
  }

  function tileAt(gx, gy) {
    const canvas = $('map-canvas');
    return canvas ? canvas.querySelector(`.map-tile[data-grid-x="${gx}"][data-grid-y="${gy}"]`) : null;
  }

  // Moves the keyboard's square, so that Tab leaves the map from wherever the resident was.
  function focusTile(tile) {
    const canvas = $('map-canvas');
    if (!canvas || !tile) return;
    for (const t of canvas.querySelectorAll('.map-tile[tabindex="0"]')) if (t !== tile) t.tabIndex = -1;
    tile.tabIndex = 0;
    m.focusSquare = [Number(tile.dataset.gridX), Number(tile.dataset.gridY)];
    tile.focus();
  }

  function wholeInView(el) {
    const viewport = $('map-viewport');
    if (!viewport) return true;
    const a = el.getBoundingClientRect();
    const b = viewport.getBoundingClientRect();
    return a.left >= b.left - 1 && a.right <= b.right + 1 && a.top >= b.top - 1 && a.bottom <= b.bottom + 1;
  }

  // An arrow key on a square goes to the next square, moving the map when that one is not
  // wholly in view; elsewhere in the map it moves the map.
  function step(from, dx, dy) {
    const tile = from && from.closest ? from.closest('.map-tile') : null;
    if (!tile) { pan(dx, dy); return; }
    const gx = Number(tile.dataset.gridX) + dx;
    const gy = Number(tile.dataset.gridY) + dy;
    let next = tileAt(gx, gy);
    if (!next || !wholeInView(next)) {
      m.focusSquare = [gx, gy];
      pan(dx, dy);
      next = tileAt(gx, gy);
    }
    focusTile(next);
  }

  function setViewTiles(value) {
    let n = Math.round(Number(value));
    if (!Number.isFinite(n) || n === 0) n = 9;
    if (n % 2 === 0) n += 1;
    m.tiles = clamp(n, MIN_TILES, MAX_TILES);
    render();
    return m.tiles;
  }

  function centerOn(gx, gy) {
    m.centre = { x: Number(gx), y: Number(gy) };
    m.panned = false;
  }

  // ---- markers ----

  function place(gx, gy, x, y, lo, hi) {
    const l = m.layout;
    const lx = clamp(num(x, 128), lo, hi);
    const ly = clamp(num(y, 128), lo, hi);
    return {
      left: (gx - l.startX) * l.size + (lx / 256) * l.size,
      top: (l.rows - 1 - (gy - l.startY)) * l.size + ((256 - ly) / 256) * l.size,
    };
  }

  function inView(gx, gy) {
    const l = m.layout;
    return !!l && gx >= l.startX && gx < l.startX + l.cols && gy >= l.startY && gy < l.startY + l.rows;
  }

  function marker(classes, at, title, point) {
    const el = document.createElement('span');
    el.className = classes;
    el.style.left = `${at.left}px`;
    el.style.top = `${at.top}px`;
    if (title) el.title = title;
    if (point) {
      // Markers of places can be picked from the keyboard too.
      el.tabIndex = 0;
      el.setAttribute('role', 'button');
      el.setAttribute('aria-label', title || 'Map item');
      el.dataset.gridX = String(point.gridX);
      el.dataset.gridY = String(point.gridY);
      el.dataset.x = String(point.x);
      el.dataset.y = String(point.y);
    }
    return el;
  }

  const fmt = (n) => Number(n).toLocaleString();

  function itemMarker(type, item, gx, gy) {
    const lx = finite(item.localX) ? Number(item.localX) : num(item.x, 0) % 256;
    const ly = finite(item.localY) ? Number(item.localY) : num(item.y, 0) % 256;
    const at = place(gx, gy, lx, ly, 0, 255.9);
    const point = { gridX: gx, gridY: gy, x: clamp(lx, 0, 255.9), y: clamp(ly, 0, 255.9) };
    const name = item.name ? String(item.name) : '';
    if (type === 6) {
      const r = finite(item.extra) ? Math.max(1, Number(item.extra)) : 1;
      const el = marker('map-marker zoph-map-item map-marker--avatar zoph-map-agent-cluster', at,
        `${r} resident${r === 1 ? '' : 's'}`, point);
      el.dataset.count = String(r);
      const stack = document.createElement('span');
      stack.className = 'zoph-map-agent-stack';
      for (let i = 0; i < Math.min(r, 5); i += 1) {
        const icon = document.createElement('i');
        icon.style.setProperty('--zoph-stack-index', String(i));
        stack.appendChild(icon);
      }
      el.appendChild(stack);
      if (r > 5) {
        const b = document.createElement('b');
        b.className = 'zoph-map-agent-count';
        b.textContent = String(Math.min(r, 99));
        el.appendChild(b);
      }
      return el;
    }
    if (type === 1) {
      const info = Number(item.extra2) !== 0;
      const el = marker(`map-marker zoph-map-item ${info ? 'zoph-map-infohub' : 'zoph-map-telehub'}`, at,
        name || (info ? 'Infohub' : 'Telehub'), point);
      el.textContent = info ? 'i' : 'T';
      return el;
    }
    if (type === 7 || type === 10) {
      let title = name || 'Land for sale';
      if (Number(item.extra2) > 0) title += ` \u00b7 L$${fmt(item.extra2)}`;
      if (Number(item.extra) > 0) title += ` \u00b7 ${fmt(item.extra)} m\u00b2`;
      const el = marker(`map-marker zoph-map-item zoph-map-land-sale${type === 10 ? ' zoph-map-land-sale--adult' : ''}`, at, title, point);
      el.textContent = '$';
      return el;
    }
    const kind = { 2: ['g', 'General event'], 3: ['m', 'Moderate event'], 9: ['a', 'Adult event'] }[type];
    const el = marker(`map-marker zoph-map-item zoph-map-event zoph-map-event--${kind[0]}`, at, name || kind[1], point);
    el.textContent = '\u2605';
    return el;
  }

  function itemTypeShown(type) {
    if (type === 6) return option('zoph-world-opt-activity');
    if (type === 1) return option('zoph-world-opt-infohubs');
    if (type === 7 || type === 10) return option('zoph-world-opt-land');
    if (!option('zoph-world-opt-events')) return false;
    if (type === 2) return option('zoph-world-maturity-g');
    if (type === 3) return option('zoph-world-maturity-m');
    return option('zoph-world-maturity-a');
  }

  // Markers by what they show and where: a drawing reuses the node of every marker that is
  // unchanged, so a position update or a new tile layout rebuilds only what moved.
  function drawMarkers() {
    const canvas = $('map-canvas');
    if (!canvas || !m.layout) return;
    const previous = m.markerNodes || new Map();
    const next = new Map();
    const wanted = [];
    const add = (k, make) => {
      let n = 0;
      while (next.has(`${k}#${n}`)) n += 1;
      const id = `${k}#${n}`;
      const el = previous.get(id) || make();
      next.set(id, el);
      wanted.push(el);
    };
    const own = ownLocation();
    const size = m.layout.size;
    if (own && inView(own.gridX, own.gridY)) {
      const at = place(own.gridX, own.gridY, own.x, own.y, 0, 256);
      for (const [radius, kind] of RINGS) {
        const d = ((2 * radius) / 256) * size;
        add(`ring:${kind}:${at.left}:${at.top}:${d}`, () => {
          const ring = document.createElement('span');
          ring.className = `map-ring map-ring--${kind}`;
          ring.style.width = `${d}px`;
          ring.style.height = `${d}px`;
          ring.style.left = `${at.left}px`;
          ring.style.top = `${at.top}px`;
          return ring;
        });
      }
      add(`self:${at.left}:${at.top}`, () => marker('map-marker map-marker--self', at, 'You'));
    }
    const s = store();
    const region = normalise(s.region);
    const ownSquare = own ? [own.gridX, own.gridY] : (hasGrid(region) ? [Number(region.x), Number(region.y)] : null);
    const radar = Array.isArray(s.radar) ? s.radar : [];
    if (ownSquare && inView(ownSquare[0], ownSquare[1])) {
      const t = T();
      for (const a of radar) {
        if (!a || !a.pos) continue;
        const friend = !!(t && typeof t.isBuddy === 'function' && t.isBuddy(a.id));
        const at = place(ownSquare[0], ownSquare[1], a.pos.x, a.pos.y, 0, 256);
        add(`av:${friend}:${a.name || ''}:${at.left}:${at.top}`,
          () => marker(`map-marker map-marker--avatar${friend ? ' map-marker--friend' : ''}`, at, a.name || ''));
      }
    }
    const l = m.layout;
    for (const type of ITEM_ORDER) {
      const list = m.items.get(type);
      if (!list || !itemTypeShown(type)) continue;
      for (const item of list.values()) {
        const gx = Number(item.gridX);
        const gy = Number(item.gridY);
        if (!Number.isFinite(gx) || !Number.isFinite(gy) || !inView(gx, gy)) continue;
        if (type === 6 && radar.length && ownSquare && gx === ownSquare[0] && gy === ownSquare[1]) continue;
        const k = [type, gx, gy, item.localX, item.localY, item.x, item.y, item.name, item.extra, item.extra2, l.startX, l.startY, l.size, l.rows].join(':');
        add(`it:${k}`, () => itemMarker(type, item, gx, gy));
      }
    }
    const sel = m.selection;
    if (sel && inView(sel.gridX, sel.gridY)) {
      const at = place(sel.gridX, sel.gridY, sel.x, sel.y, 0, 256);
      const title = formatted(sel);
      add(`target:${at.left}:${at.top}:${title}`, () => marker('map-marker map-marker--target', at, title));
    }
    const shown = [...canvas.querySelectorAll(':scope > .map-ring, :scope > .map-marker')];
    m.markerNodes = next;
    if (shown.length === wanted.length && shown.every((e, i) => e === wanted[i])) return;
    const keep = new Set(wanted);
    for (const e of shown) if (!keep.has(e)) e.remove();
    // In order after the tiles; nodes already in their place stay.
    let at = 0;
    while (at < wanted.length && at < shown.length && shown[at] === wanted[at]) at += 1;
    const rest = document.createDocumentFragment();
    for (let i = at; i < wanted.length; i += 1) rest.appendChild(wanted[i]);
    canvas.appendChild(rest);
  }

  function redrawMarkers() {
    const canvas = $('map-canvas');
    if (canvas && m.layout && !canvas.closest('[hidden]')) drawMarkers();
  }

  // ---- selection and the info line ----

  function writeInfo() {
    const info = $('map-info');
    if (info) info.textContent = m.selection ? formatted(m.selection) : INFO_IDLE;
  }

  function setBox(text) {
    const box = $('map-location-input');
    if (box) box.value = text;
  }

  // follow: the location is the resident's own and the info line keeps up with the resident
  // until another place is chosen.
  function setSelection(loc, noRender, follow) {
    m.selection = loc ? { ...loc } : null;
    m.follow = !!(loc && follow);
    writeInfo();
    showButton();
    if (!noRender) render();
  }

  function selectAt(gx, gy, x, y) {
    const r = m.regions.get(key(gx, gy));
    const z = m.selection && finite(m.selection.z) ? Number(m.selection.z) : 25;
    if (r && r.empty === true) {
      setSelection({ regionName: '', gridX: gx, gridY: gy, x, y, z, empty: true });
      setBox('');
      return;
    }
    const name = r && r.name ? r.name : `Region ${gx},${gy}`;
    setSelection({ regionName: name, gridX: gx, gridY: gy, x, y, z });
    setBox(mapsUrl(name, { x, y, z }));
  }

  // ---- controls ----

  function setToolsOpen(open) {
    const panel = $('panel-map');
    if (panel) panel.classList.toggle('panel--map--tools-open', !!open);
    const toggle = $('map-tools-toggle');
    if (toggle) {
      const label = open ? 'Hide map controls' : 'Show map controls';
      toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
      toggle.setAttribute('aria-label', label);
      toggle.title = label;
    }
  }

  const toolsOpen = () => { const p = $('panel-map'); return !!p && p.classList.contains('panel--map--tools-open'); };

  function showButton() {
    const here = $('map-teleport');
    const home = $('map-teleport-home');
    if (here) {
      here.disabled = m.teleporting || !!(m.selection && m.selection.empty);
      here.setAttribute('aria-busy', m.teleporting ? 'true' : 'false');
      here.classList.toggle('map-teleport--busy', m.teleporting);
      if (!m.teleporting) here.textContent = IDLE_LABEL;
    }
    if (home) {
      home.disabled = m.teleporting;
      home.setAttribute('aria-busy', m.teleporting ? 'true' : 'false');
    }
  }

  function progressLabel(text, short) {
    let label;
    const ui = typeof QuorTeleportUI !== 'undefined' ? QuorTeleportUI : null;
    if (ui && typeof ui.formatProgressLabel === 'function') {
      const f = ui.formatProgressLabel(text, m.progress, short);
      label = f && f.text;
      if (f && Number.isFinite(f.pct)) m.progress = f.pct;
    } else {
      label = text || short || 'Teleporting';
      if (!m.progress) m.progress = 50;
    }
    const here = $('map-teleport');
    if (here && m.teleporting) here.textContent = label || 'Teleporting...';
  }

  function beginMapTeleport(text) {
    m.teleporting = true;
    showButton();
    progressLabel(text || 'requesting', 'Requesting');
    awaitGridAnswer();
  }

  function resetTeleportButton() {
    clearTimeout(m.answerTimer);
    m.teleporting = false;
    m.progress = 0;
    showButton();
  }

  // A request the grid never answers (no start, no failure) frees the buttons with a word, instead
  // of leaving them on "Requesting" or "Starting": the wait starts with the request and again once
  // it is sent.
  function awaitGridAnswer() {
    clearTimeout(m.answerTimer);
    m.answerTimer = setTimeout(() => {
      if (!m.teleporting) return;
      resetTeleportButton();
      toast('The grid did not answer the teleport request.', 'warning');
    }, ANSWER_WAIT_MS);
  }

  function gridAnswered() { clearTimeout(m.answerTimer); }

  function lookupError(err, name) {
    const message = String((err && err.message) || '').trim();
    const n = String(name || '').trim();
    if (/unknown region|region not found/i.test(message)) return message;
    if (n && (!message || /not found|timed out|could not resolve|parse/i.test(message))) return `Unknown region: ${n}`;
    if (message) return message;
    return n ? `Unknown region: ${n}` : 'Could not resolve location';
  }

  function parsed(text) {
    const s = S();
    try { return s ? s.parse(text) : null; } catch (_) { return null; }
  }

  async function submitLocation() {
    const box = $('map-location-input');
    const text = box ? box.value.trim() : '';
    if (!text) return;
    const p = parsed(text);
    const byName = !!p && !!p.regionName && !finite(p.gridX) && !finite(p.globalX) && !p.isGlobalCoord;
    const info = $('map-info');
    const before = info ? info.textContent : '';
    if (byName && info) info.textContent = 'Looking up region...';
    try {
      const loc = await T().resolveLocation(text);
      centerOn(loc.gridX, loc.gridY);
      setSelection(loc);
      setBox(mapsUrl(loc.regionName, loc));
      if (narrow()) setToolsOpen(false);
    } catch (err) {
      if (byName && info) info.textContent = before || 'Unknown region.';
      const wanted = p && p.regionName ? p.regionName : '';
      if (m.selection && wanted && String(m.selection.regionName || '').toLowerCase() === wanted.toLowerCase()) setSelection(null, true);
      toast(lookupError(err, wanted || text), 'error');
    }
  }

  async function teleportHere() {
    if (m.teleporting) return;
    let target = m.selection;
    const box = $('map-location-input');
    const text = box ? box.value.trim() : '';
    if (!target && !text) { toast('Select a destination on the map first', 'warning'); return; }
    if (target && target.empty) { toast('There is no region here to teleport to.', 'warning'); return; }
    beginMapTeleport('requesting');
    if (!target) {
      if (!online()) { resetTeleportButton(); toast('Select a destination on the map first', 'warning'); return; }
      try {
        target = await T().resolveLocation(text);
        centerOn(target.gridX, target.gridY);
        setSelection(target);
        setBox(mapsUrl(target.regionName, target));
      } catch (err) {
        resetTeleportButton();
        const p = parsed(text);
        toast(lookupError(err, p && p.regionName ? p.regionName : text), 'error');
        return;
      }
    }
    try {
      const used = await T().teleportTo(target);
      if (used && typeof used === 'object' && finite(used.gridX)) setSelection(used);
      else setSelection(target);
      if (m.teleporting) { progressLabel('starting', 'Starting'); awaitGridAnswer(); }
      if (narrow()) setToolsOpen(false);
    } catch (err) {
      resetTeleportButton();
      toast((err && err.message) || 'Teleport failed', 'error');
    }
  }

  async function teleportHome() {
    if (m.teleporting) return;
    beginMapTeleport('requesting');
    try {
      await T().teleportHome();
      if (m.teleporting) { progressLabel('starting', 'Starting'); awaitGridAnswer(); }
      if (narrow()) setToolsOpen(false);
    } catch (err) {
      resetTeleportButton();
      toast((err && err.message) || 'Teleport home failed', 'error');
    }
  }

  function centreSelf() {
    const own = ownLocation();
    if (!own) return;
    const region = normalise(store().region) || {};
    centerOn(own.gridX, own.gridY);
    setSelection({
      regionName: own.regionName || region.name || '', gridX: own.gridX, gridY: own.gridY, x: own.x, y: own.y,
      z: own.z ? own.z : 25,
    }, false, true);
  }

  function pan(dx, dy) {
    m.centre = { x: m.centre.x + dx, y: m.centre.y + dy };
    m.panned = true;
    render();
  }

  function showLocation(loc) {
    let rec = loc;
    if (!rec || typeof rec !== 'object') {
      const text = String(loc == null ? '' : loc).trim();
      rec = text ? parsed(text) : null;
      if (!rec) { toast('Could not parse SLURL', 'error'); return Promise.resolve(null); }
    }
    if (typeof QuorNavigation !== 'undefined' && typeof QuorNavigation.switchTab === 'function') QuorNavigation.switchTab('map');
    build();
    if (finite(rec.gridX) && finite(rec.gridY)) {
      const target = {
        ...rec, regionName: String(rec.regionName || ''), gridX: Number(rec.gridX), gridY: Number(rec.gridY),
        x: num(rec.x, 128), y: num(rec.y, 128), z: num(rec.z, 25),
      };
      centerOn(target.gridX, target.gridY);
      setSelection(target);
      if (target.regionName) setBox(mapsUrl(target.regionName, target));
      const t = T();
      if (online() && t && typeof t.requestMapArea === 'function') {
        Promise.resolve().then(() => t.requestMapArea(target.gridX, target.gridY, target.gridX, target.gridY)).catch(() => {});
      }
      return Promise.resolve(target);
    }
    if (!online()) return Promise.resolve(null);
    return Promise.resolve().then(() => T().resolveLocation(rec)).then((found) => {
      centerOn(found.gridX, found.gridY);
      setSelection(found);
      setBox(mapsUrl(found.regionName, found));
      return found;
    }, (err) => {
      toast(lookupError(err, rec.regionName || (typeof loc === 'string' ? loc : '')), 'error');
      return null;
    });
  }

  // ---- pointer, wheel and keys ----

  function onPointerDown(e) {
    if (e.button !== 0) return;
    const canvas = $('map-canvas');
    m.drag = { id: e.pointerId, x: e.clientX, y: e.clientY };
    canvas.classList.add('zoph-map-dragging');
    if (typeof canvas.setPointerCapture === 'function' && e.pointerId !== undefined) {
      try { canvas.setPointerCapture(e.pointerId); } catch (_) { /* the drag still works inside the canvas */ }
    }
  }

  function onPointerUp(e) {
    const d = m.drag;
    if (!d || d.id !== e.pointerId) return;
    m.drag = null;
    $('map-canvas').classList.remove('zoph-map-dragging');
    const dx = e.clientX - d.x;
    const dy = e.clientY - d.y;
    if (Math.abs(dx) < DRAG_PX && Math.abs(dy) < DRAG_PX) return;
    m.swallowClick = true;
    setTimeout(() => { m.swallowClick = false; }, 0);
    // The pointer moves in the window's pixels; a square is m.size of the map's own, which the
    // interface scale zooms.
    const canvas = $('map-canvas');
    const zoom = canvas && canvas.offsetWidth ? QuorUtils.viewportRect(canvas).width / canvas.offsetWidth : 1;
    const size = Math.max(1, m.size * (zoom > 0 ? zoom : 1));
    m.centre = { x: m.centre.x - Math.round(dx / size), y: m.centre.y + Math.round(dy / size) };
    m.panned = true;
    render();
  }

  function onPointerCancel(e) {
    if (!m.drag || m.drag.id !== e.pointerId) return;
    m.drag = null;
    $('map-canvas').classList.remove('zoph-map-dragging');
  }

  function pickMarker(el) {
    selectAt(Number(el.dataset.gridX), Number(el.dataset.gridY), Number(el.dataset.x), Number(el.dataset.y));
  }

  // The press captured the pointer, so the click may come to the canvas itself: what lies under
  // the pointer decides.
  function under(e, selector) {
    const direct = e.target.closest(selector);
    if (direct || e.target !== $('map-canvas') || typeof document.elementsFromPoint !== 'function') return direct;
    return document.elementsFromPoint(e.clientX, e.clientY).find((el) => el.matches(selector)) || null;
  }

  function onCanvasClick(e) {
    if (m.swallowClick) { m.swallowClick = false; return; }
    const point = under(e, '.map-marker[role="button"]');
    if (point) { pickMarker(point); return; }
    const tile = under(e, '.map-tile');
    if (!tile) return;
    const gx = Number(tile.dataset.gridX);
    const gy = Number(tile.dataset.gridY);
    let x = 128;
    let y = 128;
    // A click from the keyboard has no pointer position: it picks the middle of the region.
    if (e.detail !== 0 || e.clientX || e.clientY) {
      const box = QuorUtils.viewportRect(tile);
      if (box.width && box.height) {
        x = clamp(((e.clientX - box.left) / box.width) * 256, 0, 255.9);
        y = clamp((1 - (e.clientY - box.top) / box.height) * 256, 0, 255.9);
      }
    }
    selectAt(gx, gy, x, y);
  }

  function onWheel(e) {
    e.preventDefault();
    const next = e.deltaY < 0 ? Math.max(MIN_TILES, m.tiles - 2) : Math.min(MAX_TILES, m.tiles + 2);
    if (next !== m.tiles) { m.tiles = next; render(); }
  }

  function onCanvasKey(e) {
    const point = e.target.closest && e.target.closest('.map-marker[role="button"]');
    if (point && (e.key === 'Enter' || e.key === ' ')) { e.preventDefault(); pickMarker(point); return; }
    const moves = { ArrowUp: [0, 1], ArrowDown: [0, -1], ArrowRight: [1, 0], ArrowLeft: [-1, 0] };
    if (moves[e.key]) { e.preventDefault(); step(e.target, ...moves[e.key]); return; }
    if (e.key === '+' || e.key === '=') { e.preventDefault(); setViewTiles(m.tiles - 2); return; }
    if (e.key === '-') { e.preventDefault(); setViewTiles(m.tiles + 2); }
  }

  // ---- events ----

  function trimOldest(coll, max) {
    while (coll.size > max) coll.delete(coll.keys().next().value);
  }

  function onMapBlocks(blocks) {
    for (const b of Array.isArray(blocks) ? blocks : []) {
      if (!b || !finite(b.gridX) || !finite(b.gridY)) continue;
      const gx = Number(b.gridX);
      const gy = Number(b.gridY);
      const k = key(gx, gy);
      m.seen.add(k);
      const old = m.regions.get(k) || {};
      const access = b.access !== undefined && b.access !== null ? b.access : old.access;
      if (b.name) nameSquare(gx, gy, b.name, access, 'block', b.agents);
      else if (!old.httpTrusted) markEmpty(gx, gy);
    }
    trimOldest(m.regions, REGIONS_MAX);
    trimOldest(m.seen, REGIONS_MAX);
    m.overlay.names = true;
    overlayUpdate();
    if (mapActive()) {
      relabel();
      if (m.layout) requestData(...layoutRect(), false);
    }
  }

  function onMapAgents(p) {
    if (!p || !finite(p.gridX) || !finite(p.gridY)) return;
    const k = key(Number(p.gridX), Number(p.gridY));
    const r = m.regions.get(k);
    if (!r || !r.name || r.empty) return;
    m.regions.set(k, { ...r, agents: num(p.agents, 0), agentsAt: Date.now() });
    relabelIfActive();
  }

  function onMapItems(p) {
    const type = Number(p && p.itemType);
    if (!Number.isFinite(type)) return;
    const list = m.items.get(type) || new Map();
    for (const item of (p && Array.isArray(p.items) ? p.items : [])) {
      if (!item || typeof item !== 'object') continue;
      const id = item.id == null ? '' : item.id;
      const name = item.name == null ? '' : item.name;
      // Items carry global metres; one without them is told apart by its square and spot.
      const x = finite(item.x) ? item.x : `${item.gridX}/${item.localX}`;
      const y = finite(item.y) ? item.y : `${item.gridY}/${item.localY}`;
      const k = `${type}:${x}:${y}:${id}:${name}`;
      list.delete(k);
      list.set(k, item);
    }
    trimOldest(list, ITEMS_MAX);
    m.items.set(type, list);
    redrawMarkers();
  }

  function onRegion(r) {
    if (!r || !r.name || !finite(r.x) || !finite(r.y) || r.handshakeOnly === true) return;
    const n = normalise(r);
    nameSquare(Number(n.x), Number(n.y), n.name, n.access, 'own');
  }

  function ownPositionUpdate(payload, mayRender) {
    const p = payload && typeof payload === 'object' ? payload : {};
    const region = p.region ? normalise(p.region) : normalise(store().region);
    const position = p.position || store().position;
    if (p.region && region && region.name && hasGrid(region)) nameSquare(Number(region.x), Number(region.y), region.name, region.access, 'own');
    if (hasGrid(region) && position && typeof QuorState !== 'undefined') {
      QuorState.patch({ region: { ...(store().region || {}), ...region }, position });
    }
    followOwn();
    if (!mapActive()) return;
    if (!m.panned && hasGrid(region)) m.centre = { x: Number(region.x), y: Number(region.y) };
    if (!mayRender) return;
    const l = m.layout;
    if (!l || l.startX !== m.centre.x - Math.floor(l.cols / 2) || l.startY !== m.centre.y - Math.floor(l.rows / 2) || l.tiles !== m.tiles) render();
    else redrawMarkers();
  }

  // While the selection follows the resident, it is wherever the resident now is.
  function followOwn() {
    if (!m.follow) return;
    const own = ownLocation();
    if (!own) return;
    const sel = m.selection || {};
    const name = !isPlaceholder(own.regionName) ? own.regionName
      : (sel.gridX === own.gridX && sel.gridY === own.gridY ? sel.regionName : '') || (m.regions.get(key(own.gridX, own.gridY)) || {}).name || '';
    m.selection = { regionName: name, gridX: own.gridX, gridY: own.gridY, x: own.x, y: own.y, z: own.z };
    writeInfo();
  }

  function onTeleportStarted(p) {
    if (!p || !finite(p.gridX) || !finite(p.gridY)) return;
    const gx = Number(p.gridX);
    const gy = Number(p.gridY);
    if (m.teleporting) progressLabel('starting', 'Starting');
    let name = p.regionName == null ? '' : String(p.regionName);
    if (!isPlaceholder(name)) nameSquare(gx, gy, name, undefined, 'own');
    if (!name) {
      const sel = m.selection;
      name = sel && sel.gridX === gx && sel.gridY === gy ? sel.regionName : ((m.regions.get(key(gx, gy)) || {}).name || '');
    }
    centerOn(gx, gy);
    setSelection({ ...p, gridX: gx, gridY: gy, regionName: name, x: num(p.x, 128), y: num(p.y, 128), z: num(p.z, 25) });
  }

  function onTeleportProgress(p) {
    if (m.teleporting) progressLabel(p && p.message ? String(p.message) : '', 'Teleporting');
  }

  function onTeleportFinish(p) {
    const data = p && typeof p === 'object' ? p : {};
    if (m.teleporting) {
      progressLabel('arriving', 'Arriving');
      setTimeout(resetTeleportButton, 400);
    } else {
      resetTeleportButton();
    }
    m.panned = false;
    ownPositionUpdate(data, false);
    const region = data.region ? normalise(data.region) : null;
    if (finite(data.gridX) && finite(data.gridY)) {
      const gx = Number(data.gridX);
      const gy = Number(data.gridY);
      centerOn(gx, gy);
      const name = data.regionName || (m.regions.get(key(gx, gy)) || {}).name || `Region ${gx}, ${gy}`;
      setSelection({ regionName: name, gridX: gx, gridY: gy }, true);
    } else if (hasGrid(region)) {
      centerOn(region.x, region.y);
    }
    if (data.position && region && hasGrid(region)) {
      const gx = Number(region.x);
      const gy = Number(region.y);
      let name = '';
      if (!isPlaceholder(data.regionName)) name = String(data.regionName);
      else if (!isPlaceholder(region.name)) name = String(region.name);
      else name = (m.regions.get(key(gx, gy)) || {}).name || '';
      if (!isPlaceholder(name)) nameSquare(gx, gy, name, region.access, 'own');
      setSelection({
        regionName: name, gridX: gx, gridY: gy, x: num(data.position.x, 128), y: num(data.position.y, 128),
        z: num(data.position.z, 25),
      }, true, true);
    } else {
      // The arrival's own spot comes with the next position update.
      m.follow = true;
    }
    render();
  }

  function onReset() {
    m.selection = null;
    for (const [k, entry] of [...m.tileCache]) dropEntry(k, entry);
    m.regions.clear();
    m.seen.clear();
    m.queue = [];
    m.pending.clear();
    m.inFlight = false;
    m.agentAsked.clear();
    m.items.clear();
    m.itemAsked.clear();
    resetTeleportButton();
    writeInfo();
  }

  // ---- page ----

  function build() {
    if (m.built) return;
    const panel = $('panel-map');
    if (!panel) return;
    m.built = true;
    panel.classList.add('panel--map--tools-open');
    panel.innerHTML = `
      <div id="map-view" class="map-view">
        <div class="map-toolbar">
          <button type="button" id="map-tools-toggle" class="btn" aria-controls="map-tools" aria-expanded="true" aria-label="Hide map controls" title="Hide map controls">Controls</button>
          <p id="map-info" class="map-info" role="status" aria-live="polite"></p>
        </div>
        <div id="map-tools" class="map-tools">
          <form id="map-form" class="map-form" novalidate>
            <label for="map-location-input" class="map-toolbar__label">Location</label>
            <textarea id="map-location-input" class="input map-location-input" rows="1" autocomplete="off" placeholder="Region name or SLURL"></textarea>
            <button type="submit" id="map-find" class="btn">Find</button>
          </form>
          <div class="map-actions">
            <button type="button" id="map-teleport" class="btn btn--primary" aria-busy="false">${IDLE_LABEL}</button>
            <button type="button" id="map-teleport-home" class="btn" aria-busy="false">Teleport Home</button>
            <button type="button" id="map-center-self" class="btn">My location</button>
            <button type="button" id="map-open-guide" class="btn">Destination Guide</button>
          </div>
          <div class="map-pan" role="group" aria-label="Move the map">
            <button type="button" id="map-pan-n" class="btn" aria-label="Move north">N</button>
            <button type="button" id="map-pan-w" class="btn" aria-label="Move west">W</button>
            <button type="button" id="map-pan-e" class="btn" aria-label="Move east">E</button>
            <button type="button" id="map-pan-s" class="btn" aria-label="Move south">S</button>
          </div>
        </div>
        <div id="map-viewport" class="map-viewport">
          <div id="map-canvas" class="map-canvas" role="group" aria-label="World map: arrow keys move between regions, plus and minus zoom"></div>
          <div id="zoph-world-map-loading" class="zoph-world-map-loading" aria-hidden="true"><span id="zoph-world-map-loading-detail"></span></div>
        </div>
        <div id="zoph-world-tools-host" class="zoph-world-tools"></div>
        <div id="map-landmarks-host" class="map-landmarks-host"></div>
      </div>`;
    const on = (id, type, fn) => { const el = $(id); if (el) el.addEventListener(type, fn); };
    on('map-form', 'submit', (e) => { e.preventDefault(); submitLocation(); });
    on('map-location-input', 'keydown', (e) => {
      if (e.key === 'Enter' && !e.shiftKey) { e.preventDefault(); submitLocation(); }
    });
    // Text typed over a selection is the destination now: Teleport Here goes where the box says,
    // also after a click on empty water.
    on('map-location-input', 'input', () => { if (m.selection) setSelection(null); });
    on('map-teleport', 'click', teleportHere);
    on('map-teleport-home', 'click', teleportHome);
    on('map-center-self', 'click', centreSelf);
    on('map-open-guide', 'click', () => { if (typeof QuorNavigation !== 'undefined') QuorNavigation.switchTab('destinations'); });
    on('map-tools-toggle', 'click', () => setToolsOpen(!toolsOpen()));
    on('map-pan-n', 'click', () => pan(0, 1));
    on('map-pan-s', 'click', () => pan(0, -1));
    on('map-pan-e', 'click', () => pan(1, 0));
    on('map-pan-w', 'click', () => pan(-1, 0));
    const canvas = $('map-canvas');
    canvas.addEventListener('pointerdown', onPointerDown);
    canvas.addEventListener('pointerup', onPointerUp);
    canvas.addEventListener('pointercancel', onPointerCancel);
    canvas.addEventListener('click', onCanvasClick);
    canvas.addEventListener('wheel', onWheel, { passive: false });
    canvas.addEventListener('keydown', onCanvasKey);
    setToolsOpen(true);
    showButton();
    writeInfo();
    if (typeof QuorLandmarks !== 'undefined' && typeof QuorLandmarks.mount === 'function') QuorLandmarks.mount($('map-landmarks-host'));
  }

  // ---- start-up ----

  function wire() {
    if (m.wired) return;
    const t = T();
    if (!t || typeof t.on !== 'function') return;
    m.wired = true;
    t.on('map-blocks', onMapBlocks);
    t.on('map-agents', onMapAgents);
    t.on('map-items', onMapItems);
    t.on('region', onRegion);
    t.on('position', (p) => ownPositionUpdate(p, true));
    t.on('teleport-started', onTeleportStarted);
    t.on('teleport-progress', onTeleportProgress);
    for (const name of ['teleport-started', 'teleport-progress', 'teleport-finish']) t.on(name, gridAnswered);
    t.on('teleport-finish', onTeleportFinish);
    t.on('teleport-failed', resetTeleportButton);
    t.on('teleport-cancelled', resetTeleportButton);
    // However the progress dialog closed (an end, a failure, Cancel, Escape, its safety timer),
    // the teleport controls work again.
    t.on('teleport-dialog-closed', resetTeleportButton);
    if (typeof QuorState !== 'undefined' && typeof QuorState.on === 'function') {
      QuorState.on('reset', onReset);
      QuorState.on('radar-update', () => {
        clearTimeout(m.radarTimer);
        m.radarTimer = setTimeout(redrawMarkers, 400);
      });
    }
    if (typeof window !== 'undefined') {
      window.addEventListener('resize', () => {
        if (!mapActive()) return;
        clearTimeout(m.resizeTimer);
        m.resizeTimer = setTimeout(render, 150);
      });
    }
  }

  function defaultServer() {
    const t = T();
    const server = t && typeof t.getMapServerUrl === 'function' ? t.getMapServerUrl() : '';
    return S() ? S().normalizeMapServerUrl(server) : server;
  }

  function init() {
    wire();
    build();
    if (!m.server) m.server = defaultServer();
    writeInfo();
  }

  function onConnected(payload) {
    wire();
    const p = payload && typeof payload === 'object' ? payload : {};
    m.server = p.mapServerUrl && S() ? S().normalizeMapServerUrl(p.mapServerUrl) : defaultServer();
    const region = normalise(p.region || store().region);
    if (hasGrid(region)) m.centre = { x: Number(region.x), y: Number(region.y) };
    const own = ownLocation();
    if (own) {
      setSelection({
        regionName: own.regionName || (region && region.name) || '', gridX: own.gridX, gridY: own.gridY,
        x: own.x, y: own.y, z: own.z ? own.z : 25,
      }, true, true);
      // A map out of sight is drawn, and its tiles fetched, when it is opened.
      if (mapActive()) render();
    }
  }

  function activate() {
    wire();
    build();
    const region = normalise(store().region);
    if (region && region.name && hasGrid(region)) nameSquare(Number(region.x), Number(region.y), region.name, region.access, 'own');
    requestAnimationFrame(render);
    if (typeof QuorLandmarks !== 'undefined' && typeof QuorLandmarks.activate === 'function') QuorLandmarks.activate();
  }

  return {
    init, onConnected, activate, renderTiles: render, setViewTiles, getViewTiles: () => m.tiles, centerOn,
    // The tile server of the grid logged in to (the main grid's before any login).
    getMapServer: () => m.server || defaultServer(),
    setSelection, showLocation, beginMapTeleport, resetTeleportButton, setToolsOpen,
  };
})();
QuorUtils.provide('QuorMap', QuorMap);
