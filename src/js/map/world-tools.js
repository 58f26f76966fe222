/*
 * QuorGaming, world tools: world search, the region workspace, the land summary and the
 * residents-online figure.
 */
var QuorGamingParts = QuorGamingParts || {};
QuorGamingParts['world-tools'] = (shared) => {
  'use strict';

  const { m, $, isObj, glob, toast, invoke, storeState, connectedNow, call } = shared;
  // From the other sections, bound once every section is loaded.
  let openImWith, trackRegion;
  shared.link(() => ({ openImWith, trackRegion } = shared));

  // ---- world tools: world search, the region workspace and the land summary ----------------

  const TRACK_LIMIT = 30;
  const STATS_LIMIT = 65536;          // the statistics feed is a few short lines
  const STATS_WAIT_MS = 10000;
  const TRACK_THUMBS_MAX = 64;
  const world = {
    kind: 'regions', result: null, chosen: null, built: false,
    trackerSig: null, trackerTimer: null, refreshing: false, thumbs: new Map(), onlineLoaded: false,
  };
  const MAP_OPTIONS = [
    ['zoph-world-opt-tiles', 'Tiles', true, 'zoph-world-no-tiles'],
    ['zoph-world-opt-names', 'Region names', true, 'zoph-world-no-names'],
    ['zoph-world-opt-activity', 'Residents', true, 'zoph-world-no-activity'],
    ['zoph-world-opt-infohubs', 'Telehubs and infohubs', true, ''],
    ['zoph-world-opt-land', 'Land for sale', true, ''],
    ['zoph-world-opt-events', 'Events', false, ''],
  ];
  const wFinite = (v) => v !== null && v !== undefined && v !== '' && typeof v !== 'boolean' && Number.isFinite(Number(v));
  const wNum = (v, d) => (wFinite(v) ? Number(v) : d);
  const dash = (v) => (v === undefined || v === null || v === '' ? '\u2014' : String(v));
  const ratingLetter = (text) => {
    const c = String(text || '').trim().charAt(0).toLowerCase();
    return c === 'a' || c === 'm' || c === 'g' ? c.toUpperCase() : '\u2014';
  };
  const countLine = (n) => (n ? `${n} result${n === 1 ? '' : 's'}` : 'No results');

  function ratingBadge(rating) {
    const letter = ratingLetter(rating);
    const badge = document.createElement('span');
    badge.className = `zoph-rating zoph-rating--${letter === '\u2014' ? 'none' : letter.toLowerCase()}`;
    badge.textContent = letter;
    return badge;
  }

  function worldButton(className, text, label, title) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = className;
    b.textContent = text;
    if (label) b.setAttribute('aria-label', label);
    if (title) b.title = title;
    return b;
  }

  function blockRating(b) {
    for (const k of ['maturity', 'rating', 'accessName']) if (b[k]) return String(b[k]);
    const a = Number(b.access !== undefined ? b.access : b.Access);
    if (b.access === undefined && b.Access === undefined) return '\u2014';
    if (!Number.isFinite(a)) return '\u2014';
    return a >= 42 ? 'Adult' : a >= 21 ? 'Moderate' : 'General';
  }

  function blockAgents(b) {
    for (const k of ['agents', 'agentCount', 'Agents']) if (wFinite(b[k])) return Number(b[k]);
    return null;
  }

  // The region search's own fallback: the simulator's map-block search by name.
  function regionByBlocks(name) {
    return new Promise((resolve, reject) => {
      const t = glob('QuorTransport');
      let done = false;
      const want = name.trim().toLowerCase();
      const finish = (fn, v) => { if (!done) { done = true; clearTimeout(timer); if (off) off(); fn(v); } };
      const timer = setTimeout(() => finish(reject, new Error(`Region not found: ${name}`)), 4500);
      const off = t && typeof t.on === 'function' ? t.on('map-blocks', (payload) => {
        const list = Array.isArray(payload) ? payload : (isObj(payload) ? (payload.blocks || payload.regions || payload.data || []) : []);
        const nameOf = (b) => String((b && (b.name || b.regionName || b.simName)) || '').trim();
        // The grid ends a name search with a row that repeats the name at 0,0 with access 255:
        // that row says "no such region", it is not one.
        const notFound = (b) => Number(b.access) === 255 && Number(b.gridX !== undefined ? b.gridX : b.x) === 0
          && Number(b.gridY !== undefined ? b.gridY : b.y) === 0;
        const all = (Array.isArray(list) ? list : []).filter(isObj);
        const blocks = all.filter((b) => !notFound(b));
        const hit = blocks.find((b) => nameOf(b).toLowerCase() === want) || blocks.find((b) => nameOf(b).toLowerCase().startsWith(want));
        if (!hit) {
          if (all.some((b) => notFound(b) && nameOf(b).toLowerCase() === want)) finish(reject, new Error(`No region named ${name}.`));
          return;
        }
        const gx = hit.gridX !== undefined ? hit.gridX : hit.x;
        const gy = hit.gridY !== undefined ? hit.gridY : hit.y;
        if (!wFinite(gx) || !wFinite(gy)) return;
        finish(resolve, { regionName: nameOf(hit) || name, gridX: Number(gx), gridY: Number(gy), x: 128, y: 128, z: 25, rating: blockRating(hit), agents: blockAgents(hit) });
      }) : null;
      invoke('sl_request_map_name', { name }).catch((e) => finish(reject, e));
    });
  }

  async function lookUpRegion(text) {
    const typed = String(text == null ? '' : text).trim();
    if (!typed) throw new Error('Enter a region name.');
    const parsed = call('QuorSlurl', 'parse', typed);
    const slurl = isObj(parsed) && parsed.type && parsed.type !== 'region' ? parsed : null;
    const name = isObj(parsed) && parsed.regionName ? parsed.regionName : typed;
    if (isObj(parsed) && wFinite(parsed.gridX) && wFinite(parsed.gridY)) return { ...parsed, regionName: name };
    const pos = (o) => ({ x: wNum(slurl ? slurl.x : o.x, 128), y: wNum(slurl ? slurl.y : o.y, 128), z: wNum(slurl ? slurl.z : o.z, 25) });
    try {
      const t = glob('QuorTransport');
      const found = await t.resolveLocation(isObj(parsed) ? parsed : name);
      if (isObj(found) && wFinite(found.gridX) && wFinite(found.gridY)) return { ...found, regionName: found.regionName || name, ...pos(found) };
    } catch (_) { /* the map-block search below */ }
    const found = await regionByBlocks(name);
    return { ...found, ...pos({}) };
  }

  // A lookup by exact name gives the place only: its map block adds the name as the grid writes
  // it, the rating and the residents there (the place as it was when no block comes).
  async function withBlock(d) {
    if (d.rating !== undefined) return d;
    const block = await regionByBlocks(String(d.regionName || '')).catch(() => null);
    if (!isObj(block) || Number(block.gridX) !== Number(d.gridX) || Number(block.gridY) !== Number(d.gridY)) return d;
    return { ...d, regionName: block.regionName || d.regionName, rating: block.rating, agents: block.agents };
  }

  function currentRegionIs(d) {
    const r = isObj(storeState().region) ? storeState().region : {};
    const rx = r.x !== undefined ? r.x : r.gridX;
    const ry = r.y !== undefined ? r.y : r.gridY;
    if (wFinite(rx) && wFinite(ry) && wFinite(d.gridX) && wFinite(d.gridY)) return Number(rx) === Number(d.gridX) && Number(ry) === Number(d.gridY);
    return !!r.name && String(r.name).toLowerCase() === String(d.regionName || '').toLowerCase();
  }

  function population(d) {
    if (connectedNow() && currentRegionIs(d)) return (storeState().radar || []).length + 1;
    return d.agents;
  }

  function updatePopulation() {
    const line = $('zoph-world-result-population');
    const d = world.result;
    if (!line || !d) return;
    const n = population(d);
    if (wFinite(n)) d.agents = Number(n);
    line.textContent = wFinite(n) ? `\u2659 ${n} resident${Number(n) === 1 ? '' : 's'}` : '\u2659 Loading residents\u2026';
  }

  function worldMessage(text) {
    const list = $('zoph-world-results');
    if (!list) return;
    list.textContent = '';
    const p = document.createElement('p');
    p.className = 'zoph-world-message';
    p.textContent = text;
    list.appendChild(p);
  }

  function setCount(n) { const c = $('zoph-world-result-count'); if (c) c.textContent = countLine(n); }

  function showResult(d) {
    world.result = d;
    const list = $('zoph-world-results');
    if (!list) return;
    list.textContent = '';
    setCount(1);
    const card = document.createElement('article');
    card.id = 'zoph-world-result';
    card.className = 'zoph-world-result';
    const thumb = document.createElement('div');
    thumb.id = 'zoph-world-result-thumb';
    thumb.className = 'zoph-world-result__thumb';
    const title = document.createElement('h4');
    title.textContent = d.regionName || 'Region';
    const rating = document.createElement('p');
    rating.append(ratingBadge(d.rating), ` ${d.rating && d.rating !== '\u2014' ? d.rating : 'Rating unavailable'}`);
    const pop = document.createElement('p');
    pop.id = 'zoph-world-result-population';
    const coords = document.createElement('p');
    coords.textContent = `\u25CE (${Math.round(wNum(d.x, 128))}, ${Math.round(wNum(d.y, 128))}, ${Math.round(wNum(d.z, 25))})`;
    const go = worldButton('btn btn--primary', '\u27a4 Teleport');
    go.id = 'zoph-world-primary';
    go.addEventListener('click', () => { world.chosen = d; teleportChosen(); });
    const track = worldButton('btn', '\u25CE Track Region');
    track.addEventListener('click', () => { trackRegion(d.regionName); });
    card.append(thumb, title, rating, pop, coords, go, track);
    list.appendChild(card);
    updatePopulation();
    showTileIn(thumb, d.gridX, d.gridY);
  }

  // A region's level-1 map tile as the background of `el`; nothing when it cannot be had. The
  // tracker's tiles are kept (a few dozen at most) so that a redraw asks for none again.
  function showTileIn(el, gx, gy) {
    const bridge = glob('QuorBridge');
    if (!bridge || typeof bridge.mapTile !== 'function' || !wFinite(gx) || !wFinite(gy)) return;
    const k = `${Number(gx)},${Number(gy)}`;
    const paint = (url) => { if (url) el.style.backgroundImage = `url("${url}")`; };
    if (world.thumbs.has(k)) { paint(world.thumbs.get(k)); return; }
    // The grid logged in to serves its own tiles (the adapter's address is the main grid's).
    const server = call('QuorMap', 'getMapServer') || call('QuorSlurl', 'normalizeMapServerUrl', call('QuorTransport', 'getMapServerUrl'));
    Promise.resolve().then(() => bridge.mapTile(1, Number(gx), Number(gy), server)).then((tile) => {
      if (!isObj(tile) || !tile.b64) return;
      const url = `data:${tile.contentType || 'image/jpeg'};base64,${tile.b64}`;
      if (world.thumbs.size >= TRACK_THUMBS_MAX) world.thumbs.delete(world.thumbs.keys().next().value);
      world.thumbs.set(k, url);
      paint(url);
    }, () => {});
  }

  async function teleportChosen() {
    const d = world.chosen;
    if (!d) return;
    if (m.prefs.teleportConfirm) {
      const ok = await Promise.resolve(call('QuorUtils', 'confirm', { title: 'Teleport?', message: `Teleport to ${d.regionName || 'this destination'}?`, confirmLabel: 'Teleport' }));
      if (!ok) return;
    }
    try {
      await glob('QuorTransport').teleportTo({ ...d, x: wNum(d.x, 128), y: wNum(d.y, 128), z: wNum(d.z, 25) });
    } catch (e) {
      toast((e && e.message) || 'Teleport failed', 'error');
    }
  }

  function coordsInput() {
    const v = (id, d) => { const e = $(id); return e && String(e.value).trim() !== '' && wFinite(e.value) ? Number(e.value) : d; };
    return { x: v('zoph-world-x', 128), y: v('zoph-world-y', 128), z: v('zoph-world-z', 25) };
  }

  function rowsOf(list, make, none) {
    const box = $('zoph-world-results');
    setCount(list.length);
    if (!list.length) { worldMessage(none); return; }
    box.textContent = '';
    for (const item of list.slice(0, 20)) box.appendChild(make(item));
  }

  // A friend's names as the name cache knows them, the display name first; the friend record's own
  // name may be no more than the id.
  function friendNames(b) {
    return QuorUtils.agentNames(call('QuorTransport', 'getCachedNameInfo', b.id), b);
  }

  async function searchWorld() {
    const q = ($('zoph-world-query') ? $('zoph-world-query').value : '').trim();
    if (!q || !$('zoph-world-results')) { toast('Type something to search for.', 'warning'); return; }
    worldMessage('Searching\u2026');
    setCount(0);
    // On a narrow screen the answers come below the search box, out of sight: bring them in.
    const answers = $('zoph-world-results');
    if (typeof answers.scrollIntoView === 'function') answers.scrollIntoView({ block: 'nearest' });
    const lq = q.toLowerCase();
    if (world.kind === 'events') { worldMessage('Event directory search is not available on this grid yet. Nothing is made up here.'); return; }
    if (world.kind === 'regions') {
      try {
        const d = { ...(await withBlock(await lookUpRegion(q))), ...coordsInput() };
        const letter = ratingLetter(d.rating);
        const boxes = { A: 'zoph-world-maturity-a', M: 'zoph-world-maturity-m', G: 'zoph-world-maturity-g' };
        const off = (id) => { const box = $(id); return !!box && !box.checked; };
        if (boxes[letter] ? off(boxes[letter]) : Object.values(boxes).some(off)) {
          worldMessage(boxes[letter] ? 'That region is excluded by the selected maturity filters.'
            : 'The grid did not say how that region is rated, so the selected maturity filters leave it out.');
          return;
        }
        Promise.resolve().then(() => glob('QuorTransport').requestMapAgentCounts([{ gridX: d.gridX, gridY: d.gridY, name: d.regionName }])).catch(() => {});
        showResult(d);
        call('QuorMap', 'showLocation', d);
        setTimeout(updatePopulation, 50);
        // A count the grid never sends is said to be unknown, not loaded for ever.
        setTimeout(() => {
          const line = $('zoph-world-result-population');
          if (line && world.result === d && !wFinite(population(d))) line.textContent = '\u2659 Resident count unavailable';
        }, 6000);
      } catch (e) {
        worldMessage((e && e.message) || 'Region not found.');
      }
      return;
    }
    if (world.kind === 'friends') {
      const friends = (storeState().buddies || []).filter(isObj).map((b) => ({ b, names: friendNames(b) }))
        .filter(({ names }) => names.some((n) => n.toLowerCase().includes(lq)));
      rowsOf(friends, ({ b, names }) => {
        const row = document.createElement('div');
        row.className = 'zoph-world-person-result';
        const name = document.createElement('span');
        name.textContent = `${names[0] || 'Loading...'} \u00b7 ${b.online ? 'Online' : 'Offline'}`;
        const im = document.createElement('button');
        im.type = 'button';
        im.className = 'btn';
        im.textContent = 'IM';
        im.addEventListener('click', () => openImWith(b));
        const profile = document.createElement('button');
        profile.type = 'button';
        profile.className = 'btn';
        profile.textContent = 'Profile';
        profile.addEventListener('click', () => call('QuorProfile', 'openAvatar', b.id));
        row.append(name, im, profile);
        return row;
      }, 'No friends match that search.');
      return;
    }
    try {
      const all = await glob('QuorTransport').listLandmarks();
      const hits = (Array.isArray(all) ? all : []).filter((l) => isObj(l) && String(l.name || '').toLowerCase().includes(lq));
      rowsOf(hits, (l) => {
        const row = document.createElement('div');
        row.className = 'zoph-world-landmark-result';
        const name = document.createElement('span');
        name.textContent = `${l.name || 'Unnamed landmark'} \u00b7 Inventory landmark`;
        const go = document.createElement('button');
        go.type = 'button';
        go.className = 'btn';
        go.textContent = 'Teleport';
        go.setAttribute('aria-label', `Teleport to ${l.name || 'landmark'}`);
        go.addEventListener('click', () => {
          Promise.resolve().then(() => glob('QuorTransport').teleportToLandmark(l.assetId)).catch((e) => toast((e && e.message) || 'Teleport failed', 'error'));
        });
        row.append(name, go);
        return row;
      }, 'No landmarks match that search.');
    } catch (e) {
      worldMessage((e && e.message) || 'Could not load landmarks.');
    }
  }

  function setWorldKind(kind) {
    world.kind = kind;
    for (const b of document.querySelectorAll('[data-world-kind]')) {
      const on = b.getAttribute('data-world-kind') === kind;
      b.classList.toggle('zoph-world-kind--active', on);
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
    }
  }

  function updateOverview() {
    const canvas = $('map-canvas');
    const regions = $('zoph-world-regions-view');
    const residents = $('zoph-world-residents-view');
    if (!canvas) return;
    if (regions) regions.textContent = String(canvas.querySelectorAll('.map-tile:not(.map-tile--empty)').length);
    if (residents) {
      let n = 0;
      for (const el of canvas.querySelectorAll('.map-marker--avatar')) n += Math.max(1, Number(el.getAttribute('data-count')) || 1);
      residents.textContent = String(n);
    }
    // The map zooms from its own wheel and keys too: the range follows it.
    const range = $('zoph-world-zoom');
    const tiles = call('QuorMap', 'getViewTiles');
    if (range && wFinite(tiles)) range.value = String(tiles);
    // The figure is read when the map is first drawn, not while the page is still starting.
    if (canvas.firstElementChild) loadResidentsOnline();
  }

  // ---- residents online: the grid operator's statistics feed ----

  // The number on the line after "inworld" (digit groups allowed), or null.
  function parseStatistics(text) {
    const lines = String(text == null ? '' : text).slice(0, STATS_LIMIT).split(/\r?\n/);
    for (let i = 0; i + 1 < lines.length; i += 1) {
      if (lines[i].trim().toLowerCase() !== 'inworld') continue;
      const v = lines[i + 1].trim().replace(/,/g, '');
      return /^\d{1,15}$/.test(v) ? Number(v) : null;
    }
    return null;
  }

  // Read once per page, never from a cache; "Unavailable" when the grid has no feed or it fails.
  function loadResidentsOnline() {
    const out = $('zoph-world-residents-online');
    if (!out || world.onlineLoaded) return;
    world.onlineLoaded = true;
    const show = (n) => { out.textContent = n === null ? 'Unavailable' : Number(n).toLocaleString(); };
    invoke('bridge_statistics_feed').then((a) => {
      const url = isObj(a) ? String(a.url || '') : '';
      if (!url || typeof fetch !== 'function') return null;
      const stop = typeof AbortController === 'function' ? new AbortController() : null;
      const timer = stop ? setTimeout(() => stop.abort(), STATS_WAIT_MS) : null;
      return fetch(url, { cache: 'no-store', credentials: 'omit', signal: stop ? stop.signal : undefined })
        .then((r) => (r.ok ? r.text() : ''))
        .then((text) => parseStatistics(text))
        .finally(() => { if (timer) clearTimeout(timer); });
    }).then(show, () => show(null));
  }

  return {
    TRACK_LIMIT, world, MAP_OPTIONS, wFinite, wNum, dash, ratingBadge, worldButton, lookUpRegion,
    currentRegionIs, updatePopulation, worldMessage, setCount, showTileIn, searchWorld, setWorldKind,
    updateOverview,
  };
};
