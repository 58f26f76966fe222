// The world map view: the regions around a centre square as tiles, named and with their
// resident counts; a location box that finds a region by name or link; teleports to the
// selected spot and home; and a list of tracked regions kept between sessions.
const QuorMap = (() => {
  'use strict';

  const RADIUS = 1;               // squares around the centre on each side
  const TRACK_LIMIT = 30;
  const TRACK_KEY = 'zophclient.world.regionTracker';

  const m = {
    centre: null,                 // {gridX, gridY}
    selected: null,               // {regionName, gridX, gridY, x, y, z}
    names: new Map(),             // "x,y" -> name ('' for an empty square)
    counts: new Map(),            // "x,y" -> residents
    tiles: new Map(),             // "x,y" -> data URL ('' when missing)
    teleporting: false,
    wired: false,
  };

  const $ = (id) => document.getElementById(id);
  const key = (x, y) => `${x},${y}`;
  const T = () => (typeof QuorTransport !== 'undefined' ? QuorTransport : null);
  const B = () => (typeof QuorBridge !== 'undefined' ? QuorBridge : null);
  const num = (v, d) => (Number.isFinite(Number(v)) && v !== null && v !== '' ? Number(v) : d);

  function status(text) {
    const line = $('map-status');
    if (line) line.textContent = text || '';
  }

  function currentRegion() {
    const r = typeof QuorState !== 'undefined' ? QuorState.get().region : null;
    if (r && Number.isFinite(Number(r.gridX)) && Number.isFinite(Number(r.gridY))) {
      return { gridX: Number(r.gridX), gridY: Number(r.gridY), name: r.name || '' };
    }
    return null;
  }

  function build() {
    const panel = $('panel-map');
    if (!panel || $('map-view')) return;
    panel.innerHTML = `
      <div id="map-view" class="map-view">
        <form id="map-search" class="map-toolbar" novalidate>
          <label for="map-location" class="map-toolbar__label">Location</label>
          <input id="map-location" class="input" type="text" autocomplete="off" placeholder="Region name or SLURL">
          <button type="submit" id="map-find" class="btn">Find</button>
          <button type="button" id="map-teleport" class="btn btn--primary">Teleport Here</button>
          <button type="button" id="map-home" class="btn">Teleport Home</button>
          <button type="button" id="map-track" class="btn">Track region</button>
        </form>
        <h3 id="map-centre" class="map-centre"></h3>
        <p id="map-status" class="map-status" role="status" aria-live="polite"></p>
        <div id="map-grid" class="map-grid" role="group" aria-label="Regions around the centre"></div>
        <h3 class="map-tracked__title">Tracked regions</h3>
        <ul id="map-tracked" class="map-tracked" aria-label="Tracked regions"></ul>
        <div id="map-landmarks"></div>
      </div>`;
    $('map-search').addEventListener('submit', (e) => { e.preventDefault(); find($('map-location').value); });
    $('map-teleport').addEventListener('click', teleportHere);
    $('map-home').addEventListener('click', teleportHome);
    $('map-track').addEventListener('click', trackSelected);
    renderTracked();
    if (typeof QuorLandmarks !== 'undefined') QuorLandmarks.mount($('map-landmarks'));
  }

  function formatted(loc) {
    const s = typeof QuorSlurl !== 'undefined' ? QuorSlurl : null;
    return s && typeof s.formatLocation === 'function' ? s.formatLocation(loc) : String(loc.regionName || '');
  }

  function select(loc) {
    m.selected = loc;
    const box = $('map-location');
    if (box) box.value = formatted(loc);
    for (const t of document.querySelectorAll('.map-tile')) {
      const on = Number(t.dataset.gridX) === loc.gridX && Number(t.dataset.gridY) === loc.gridY;
      t.classList.toggle('map-tile--selected', on);
      t.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
  }

  function tileLabel(x, y) {
    const name = m.names.get(key(x, y));
    if (name === undefined) return `Square ${x}, ${y}`;
    if (!name) return `Empty square ${x}, ${y}`;
    const n = m.counts.get(key(x, y)) || 0;
    return `${name}, ${n} ${n === 1 ? 'resident' : 'residents'}`;
  }

  function paintTile(el) {
    const x = Number(el.dataset.gridX);
    const y = Number(el.dataset.gridY);
    const name = m.names.get(key(x, y));
    // The visible texts are the tile's name: the region, then its residents.
    el.querySelector('.map-tile__name').textContent = name === undefined ? `Square ${x}, ${y}` : name || `Empty ${x}, ${y}`;
    const count = m.counts.get(key(x, y)) || 0;
    const badge = el.querySelector('.map-tile__count');
    badge.textContent = name ? `${count} ${count === 1 ? 'resident' : 'residents'}` : '';
    badge.hidden = !name;
    el.classList.toggle('map-tile--empty', name === '');
    el.title = tileLabel(x, y);
    const img = el.querySelector('img');
    const src = m.tiles.get(key(x, y));
    if (src) img.src = src;
    img.hidden = !src;
  }

  function paint() {
    for (const el of document.querySelectorAll('.map-tile')) paintTile(el);
    const c = m.centre;
    const heading = $('map-centre');
    if (heading && c) heading.textContent = `Centre: ${m.names.get(key(c.gridX, c.gridY)) || `Region ${c.gridX},${c.gridY}`}`;
  }

  async function loadTile(x, y) {
    const bridge = B();
    if (!bridge || typeof bridge.mapTile !== 'function') return;
    try {
      const t = await bridge.mapTile(1, x, y);
      m.tiles.set(key(x, y), t && t.b64 ? `data:${t.contentType || 'image/jpeg'};base64,${t.b64}` : '');
    } catch (_) {
      m.tiles.set(key(x, y), '');
    }
    paint();
  }

  async function render() {
    build();
    const grid = $('map-grid');
    if (!grid) return;
    if (!m.centre) {
      const here = currentRegion();
      m.centre = here ? { gridX: here.gridX, gridY: here.gridY } : { gridX: 1000, gridY: 1000 };
      if (here && here.name) m.names.set(key(here.gridX, here.gridY), here.name);
    }
    const { gridX: cx, gridY: cy } = m.centre;
    grid.textContent = '';
    const squares = [];
    for (let y = cy + RADIUS; y >= cy - RADIUS; y -= 1) {   // north at the top
      for (let x = cx - RADIUS; x <= cx + RADIUS; x += 1) {
        squares.push([x, y]);
        const el = document.createElement('button');
        el.type = 'button';
        el.className = 'map-tile';
        el.dataset.gridX = String(x);
        el.dataset.gridY = String(y);
        el.setAttribute('aria-pressed', 'false');
        el.innerHTML = '<img alt="" hidden><span class="map-tile__name"></span> <span class="map-tile__count" hidden></span>';
        el.addEventListener('click', () => {
          const name = m.names.get(key(x, y)) || '';
          select({ regionName: name, gridX: x, gridY: y, x: 128, y: 128, z: 25 });
        });
        grid.appendChild(el);
      }
    }
    paint();
    const unknown = squares.filter(([x, y]) => !m.names.has(key(x, y)));
    const bridge = B();
    if (unknown.length && bridge && typeof bridge.mapRegions === 'function') {
      try {
        const answer = await bridge.mapRegions(unknown.map(([x, y]) => key(x, y)).join(';'));
        for (const r of (answer && Array.isArray(answer.regions) ? answer.regions : [])) m.names.set(key(r.gridX, r.gridY), r.name || '');
      } catch (_) { /* the squares stay unnamed */ }
    }
    const named = squares.filter(([x, y]) => m.names.get(key(x, y)));
    for (const [x, y] of named) if (!m.tiles.has(key(x, y))) loadTile(x, y);
    paint();
    const t = T();
    if (t && typeof t.requestMapAgentCounts === 'function') {
      t.requestMapAgentCounts(named.map(([x, y]) => ({ gridX: x, gridY: y }))).catch(() => {});
    }
    if (t && typeof t.requestMapArea === 'function') {
      t.requestMapArea(cx - RADIUS, cy - RADIUS, cx + RADIUS, cy + RADIUS).catch(() => {});
    }
  }

  function centreOn(gridX, gridY) {
    m.centre = { gridX, gridY };
    if ($('map-grid')) render();
  }

  async function find(text) {
    const t = T();
    const wanted = String(text || '').trim();
    if (!wanted) { status('Enter a region name or SLURL'); return null; }
    if (m.selected && wanted === formatted(m.selected)) return m.selected;
    try {
      const found = await t.resolveLocation(wanted);
      // The name as the grid spells it, once known.
      const loc = { ...found, regionName: m.names.get(key(found.gridX, found.gridY)) || found.regionName || '' };
      m.names.set(key(loc.gridX, loc.gridY), loc.regionName);
      centreOn(loc.gridX, loc.gridY);
      select(loc);
      status('');
      return loc;
    } catch (err) {
      status(err && err.message ? err.message : `Region not found: ${wanted}`);
      return null;
    }
  }

  function resetTeleportButton() {
    m.teleporting = false;
    const b = $('map-teleport');
    if (b) { b.disabled = false; b.textContent = 'Teleport Here'; }
  }

  async function teleportHere() {
    if (m.teleporting) return;
    const loc = await find($('map-location') ? $('map-location').value : '');
    if (!loc) return;
    const b = $('map-teleport');
    m.teleporting = true;
    if (b) { b.disabled = true; b.textContent = 'Teleporting...'; }
    try {
      await T().teleportTo(loc);
    } catch (err) {
      status(err && err.message ? err.message : 'The teleport could not be started.');
      resetTeleportButton();
    }
  }

  async function teleportHome() {
    try {
      await T().teleportHome();
    } catch (err) {
      status(err && err.message ? err.message : 'The teleport could not be started.');
    }
  }

  // ---- tracked regions ----

  // The watch list belongs to the account logged in to.
  function trackKey() {
    const agent = typeof QuorState !== 'undefined' ? QuorState.get().agent : null;
    const scope = agent && agent.id ? String(agent.id).toLowerCase() : 'guest';
    return `${TRACK_KEY}.account.${scope}`;
  }

  function tracked() {
    try {
      const list = JSON.parse(localStorage.getItem(trackKey()) || '[]');
      return Array.isArray(list) ? list.filter((r) => r && typeof r.regionName === 'string').slice(0, TRACK_LIMIT) : [];
    } catch (_) {
      return [];
    }
  }

  function saveTracked(list) {
    try { localStorage.setItem(trackKey(), JSON.stringify(list.slice(0, TRACK_LIMIT))); } catch (_) { /* kept for this page only */ }
  }

  function renderTracked() {
    const ul = $('map-tracked');
    if (!ul) return;
    ul.textContent = '';
    const list = tracked();
    if (!list.length) {
      const li = document.createElement('li');
      li.className = 'empty-state';
      li.textContent = 'No tracked regions.';
      ul.appendChild(li);
      return;
    }
    for (const r of list) {
      const li = document.createElement('li');
      li.className = 'map-tracked__row';
      const show = document.createElement('button');
      show.type = 'button';
      show.className = 'btn btn--link';
      show.textContent = r.label || r.regionName;
      show.addEventListener('click', () => {
        centreOn(r.gridX, r.gridY);
        select({ regionName: r.regionName, gridX: r.gridX, gridY: r.gridY, x: 128, y: 128, z: 25 });
      });
      const drop = document.createElement('button');
      drop.type = 'button';
      drop.className = 'btn';
      drop.textContent = 'Stop tracking';
      drop.setAttribute('aria-label', `Stop tracking ${r.regionName}`);
      drop.addEventListener('click', () => {
        saveTracked(tracked().filter((o) => !(o.gridX === r.gridX && o.gridY === r.gridY)));
        renderTracked();
      });
      li.append(show, drop);
      ul.appendChild(li);
    }
  }

  function trackSelected() {
    const s = m.selected;
    if (!s || !s.regionName) { status('Select a region to track.'); return; }
    const list = tracked();
    if (list.some((r) => r.gridX === s.gridX && r.gridY === s.gridY)) { status(`${s.regionName} is already tracked.`); return; }
    if (list.length >= TRACK_LIMIT) {
      QuorUtils.showToast(`You can track up to ${TRACK_LIMIT} regions.`, 'warning');
      return;
    }
    list.push({
      label: s.regionName, regionName: s.regionName, gridX: s.gridX, gridY: s.gridY, x: 128, y: 128, z: 25,
      rating: '—', agents: m.counts.has(key(s.gridX, s.gridY)) ? m.counts.get(key(s.gridX, s.gridY)) : null, updatedAt: Date.now(),
    });
    saveTracked(list);
    renderTracked();
    status(`Tracking ${s.regionName}.`);
  }

  // ---- events ----

  function wire() {
    if (m.wired) return;
    const t = T();
    if (!t || typeof t.on !== 'function') return;
    m.wired = true;
    t.on('map-blocks', (blocks) => {
      for (const b of Array.isArray(blocks) ? blocks : []) {
        // A name search ends with a row at 0,0 repeating the name.
        if (!b || (Number(b.gridX) === 0 && Number(b.gridY) === 0) || !b.name) continue;
        m.names.set(key(b.gridX, b.gridY), b.name);
        m.counts.set(key(b.gridX, b.gridY), num(b.agents, 0));
      }
      paint();
    });
    t.on('map-agents', (p) => {
      if (!p) return;
      m.counts.set(key(p.gridX, p.gridY), num(p.agents, 0));
      paint();
    });
    t.on('teleport-finish', (p) => {
      resetTeleportButton();
      if (p && Number.isFinite(Number(p.gridX)) && Number.isFinite(Number(p.gridY))) {
        if (p.regionName) m.names.set(key(Number(p.gridX), Number(p.gridY)), p.regionName);
        centreOn(Number(p.gridX), Number(p.gridY));
      } else if ($('map-grid')) {
        render();
      }
    });
    t.on('teleport-failed', (p) => {
      resetTeleportButton();
      status(p && p.reason ? `Teleport failed: ${p.reason}` : 'Teleport failed.');
    });
    t.on('teleport-cancelled', resetTeleportButton);
  }

  function init() { wire(); }
  function onConnected() { m.centre = null; m.names.clear(); m.counts.clear(); m.tiles.clear(); wire(); }
  function activate() { wire(); build(); }
  function renderTiles() { return render(); }
  function showLocation(where) {
    activate();
    if (where && typeof where === 'object' && Number.isFinite(Number(where.gridX)) && Number.isFinite(Number(where.gridY))) {
      const loc = {
        regionName: String(where.regionName || ''), gridX: Number(where.gridX), gridY: Number(where.gridY),
        x: num(where.x, 128), y: num(where.y, 128), z: num(where.z, 25),
      };
      if (loc.regionName) m.names.set(key(loc.gridX, loc.gridY), loc.regionName);
      centreOn(loc.gridX, loc.gridY);
      select(loc);
      return Promise.resolve(loc);
    }
    const box = $('map-location');
    if (box) box.value = String(where || '');
    return find(where);
  }

  return { init, onConnected, activate, renderTiles, showLocation };
})();
