/*
 * QuorGaming, the map controls and options, the region tiles and the building of the world
 * tools.
 */
var QuorGamingParts = QuorGamingParts || {};
QuorGamingParts['map-controls'] = (shared) => {
  'use strict';

  const {
    $, isObj, glob, toast, invoke, storeState, connectedNow, call, copyText, activateWorkspace,
  } = shared;
  // From the other sections, bound once every section is loaded.
  let maturityWord, world, MAP_OPTIONS, wFinite, wNum, dash, currentRegionIs, updatePopulation, worldMessage,
    setCount, searchWorld, setWorldKind, updateOverview, trackerEntries, drawTracker, refreshTracker;
  shared.link(() => ({
    maturityWord, world, MAP_OPTIONS, wFinite, wNum, dash, currentRegionIs, updatePopulation, worldMessage,
    setCount, searchWorld, setWorldKind, updateOverview, trackerEntries, drawTracker, refreshTracker,
  } = shared));

  // ---- map controls and options ----

  function applyMapOptions() {
    const panel = $('panel-map');
    if (!panel) return;
    for (const [id, , , cls] of MAP_OPTIONS) {
      const box = $(id);
      if (cls) panel.classList.toggle(cls, !!box && !box.checked);
    }
  }

  function onMapOptionChange() {
    applyMapOptions();
    call('QuorMap', 'renderTiles');
    setTimeout(updateOverview, 180);
  }

  function zoomTo(value) {
    const range = $('zoph-world-zoom');
    const used = call('QuorMap', 'setViewTiles', value);
    if (range && wFinite(used)) range.value = String(used);
    setTimeout(updateOverview, 250);
  }

  const zoomValue = () => { const r = $('zoph-world-zoom'); return r && wFinite(r.value) ? Number(r.value) : 9; };

  function showCurrentRegion() {
    const r = isObj(storeState().region) ? storeState().region : {};
    const p = isObj(storeState().position) ? storeState().position : {};
    const gx = r.x !== undefined ? r.x : r.gridX;
    const gy = r.y !== undefined ? r.y : r.gridY;
    activateWorkspace('map');
    if (wFinite(gx) && wFinite(gy)) {
      call('QuorMap', 'showLocation', { regionName: r.name || '', gridX: Number(gx), gridY: Number(gy), x: wNum(p.x, 128), y: wNum(p.y, 128), z: wNum(p.z, 25) });
    }
  }

  function copyCurrentSlurl() {
    invoke('sl_current_slurl').then((a) => {
      const text = isObj(a) ? String(a.slurl || '') : '';
      if (!text) throw new Error('Current SLURL is not available yet.');
      return copyText(text).then(() => toast('Current SLURL copied.', 'success'));
    }).catch((e) => toast((e && e.message) || 'Current SLURL is not available yet.', 'error'));
  }

  // Every render pass: the region tiles, and the tracker list when an account change replaced it.
  function renderWorld() {
    renderRegionTiles();
    if (world.built && world.trackerSig !== JSON.stringify(trackerEntries())) drawTracker();
  }

  function tile(id, label) {
    return `<div class="gaming-summary-tile"><span class="gaming-summary-tile__label">${label}</span><span id="${id}" class="gaming-summary-tile__value">\u2014</span></div>`;
  }

  function renderRegionTiles() {
    const r = isObj(storeState().region) ? storeState().region : {};
    const p = storeState().position;
    const set = (id, v) => { const e = $(id); if (e) e.textContent = dash(v); };
    const gx = r.x !== undefined ? r.x : r.gridX;
    const gy = r.y !== undefined ? r.y : r.gridY;
    set('gaming-region-name-detail', r.name);
    set('gaming-region-grid-detail', wFinite(gx) && wFinite(gy) ? `${gx}, ${gy}` : '');
    set('gaming-region-rating-detail', maturityWord(r));
    set('gaming-region-product-detail', r.product || r.productName || r.regionProduct || r.productLabel);
    set('gaming-region-agents-detail', connectedNow() ? (storeState().radar || []).length + 1 : '');
    set('gaming-region-position-detail', isObj(p) && wFinite(p.x) ? `${Number(p.x).toFixed(1)}, ${Number(p.y).toFixed(1)}, ${Number(p.z).toFixed(1)}` : '');
    const parcel = isObj(storeState().parcel) ? storeState().parcel : {};
    set('gaming-land-region', r.name);
    set('gaming-land-product', [r.product || r.productName || r.regionProduct || r.productLabel, maturityWord(r)].filter(Boolean).join(' \u00b7 '));
    set('gaming-land-parcel', parcel.name || 'Current parcel');
    set('gaming-land-area', Number(parcel.area) > 0 ? `${Number(parcel.area).toLocaleString()} m\u00b2` : '');
  }

  function buildWorldTools() {
    if (world.built) return;
    const host = $('zoph-world-tools-host');
    const region = $('gaming-pane-region');
    const land = $('gaming-pane-land');
    if (!host && !region && !land) return;
    world.built = true;
    if (region) {
      region.innerHTML = `<section class="gaming-summary" aria-labelledby="gaming-region-head">
        <h3 id="gaming-region-head" class="gaming-summary__head">Region Settings</h3>
        <div class="gaming-summary__tiles">${tile('gaming-region-name-detail', 'Region')}${tile('gaming-region-grid-detail', 'Grid coordinates')}${tile('gaming-region-rating-detail', 'Maturity')}${tile('gaming-region-product-detail', 'Region type')}${tile('gaming-region-agents-detail', 'Residents detected')}${tile('gaming-region-position-detail', 'Your position')}</div>
        <div class="gaming-summary__actions"><button type="button" id="gaming-region-refresh" class="btn">Refresh</button><button type="button" id="gaming-region-map" class="btn">Show on Map</button><button type="button" id="gaming-region-copy-slurl" class="btn">Copy Current SLURL</button></div>
      </section>`;
      $('gaming-region-refresh').addEventListener('click', () => { renderRegionTiles(); call('QuorTransport', 'refreshParcel'); });
      $('gaming-region-map').addEventListener('click', showCurrentRegion);
      $('gaming-region-copy-slurl').addEventListener('click', copyCurrentSlurl);
    }
    if (land) {
      const summary = document.createElement('section');
      summary.className = 'gaming-summary';
      summary.setAttribute('aria-label', 'Land summary');
      summary.innerHTML = `<div class="gaming-summary__tiles">${tile('gaming-land-region', 'Region')}${tile('gaming-land-product', 'Region type')}${tile('gaming-land-parcel', 'Parcel')}${tile('gaming-land-area', 'Parcel area')}</div>
        <div class="gaming-summary__actions"><button type="button" id="gaming-refresh-land" class="btn">Refresh parcel details</button></div>`;
      land.insertBefore(summary, land.firstChild);
      $('gaming-refresh-land').addEventListener('click', () => { call('QuorTransport', 'refreshParcel'); call('QuorLand', 'activate'); });
    }
    if (host) {
      host.innerHTML = `<section class="zoph-world-card" aria-labelledby="zoph-world-search-head">
        <h3 id="zoph-world-search-head" class="map-tracked__title">\u25CE Search World</h3>
        <div class="zoph-world-search">
          <input id="zoph-world-query" class="input" type="search" placeholder="Search the grid\u2026" aria-label="Search the grid">
          <button type="button" id="zoph-world-query-clear" class="btn" aria-label="Clear the search text">\u00d7</button>
        </div>
        <div class="zoph-world-kinds" role="group" aria-label="Search for">
          <button type="button" class="btn zoph-world-kind--active" data-world-kind="regions" aria-pressed="true">Regions</button>
          <button type="button" class="btn" data-world-kind="landmarks" aria-pressed="false">Landmarks</button>
          <button type="button" class="btn" data-world-kind="friends" aria-pressed="false">Friends</button>
          <button type="button" class="btn" data-world-kind="events" aria-pressed="false">Events</button>
        </div>
        <div class="zoph-world-maturity" role="group" aria-label="Maturity">
          <label><input type="checkbox" id="zoph-world-maturity-g" checked> General</label>
          <label><input type="checkbox" id="zoph-world-maturity-m" checked> Moderate</label>
          <label><input type="checkbox" id="zoph-world-maturity-a"> Adult</label>
        </div>
        <div class="zoph-world-coords">
          <label>X <input id="zoph-world-x" class="input" type="number" min="0" max="256" value="128"></label>
          <label>Y <input id="zoph-world-y" class="input" type="number" min="0" max="256" value="128"></label>
          <label>Z <input id="zoph-world-z" class="input" type="number" min="0" max="4096" value="25"></label>
        </div>
        <div class="zoph-world-actions">
          <button type="button" id="zoph-world-find" class="btn btn--primary">\u2315 Find</button>
          <button type="button" id="zoph-world-copy-search-slurl" class="btn">\u26d3 Copy SLURL</button>
          <button type="button" id="zoph-world-clear" class="btn">\u21bb Clear</button>
        </div>
        <h4 class="zoph-world-results__head">Search results: <span id="zoph-world-result-count">none yet</span></h4>
        <div id="zoph-world-results" class="zoph-world-results" aria-live="polite"><p class="zoph-world-message">Search for a region, landmark, or friend.</p></div>
        <dl class="zoph-world-overview">
          <dt>Regions in View</dt><dd id="zoph-world-regions-view">0</dd>
          <dt>Residents Online</dt><dd id="zoph-world-residents-online">\u2014</dd>
          <dt>Residents in View</dt><dd id="zoph-world-residents-view">0</dd>
        </dl>
      </section>
      <section class="zoph-world-card" aria-labelledby="zoph-world-tracker-head">
        <div class="zoph-world-subtabs">
          <h3 id="zoph-world-tracker-head" class="zoph-world-subtab zoph-world-kind--active">\u25CE Region Tracker</h3>
          <button type="button" id="zoph-world-landmarks-shortcut" class="btn zoph-world-subtab">\u25b1 Landmarks</button>
          <button type="button" id="zoph-world-tracker-refresh" class="btn" aria-label="Refresh tracked regions" title="Refresh tracked regions">\u21bb</button>
        </div>
        <ul id="zoph-world-tracker-list" class="zoph-world-tracker-list" aria-labelledby="zoph-world-tracker-head"></ul>
      </section>
      <section class="zoph-world-card" aria-labelledby="zoph-world-view-head">
        <h3 id="zoph-world-view-head" class="map-tracked__title">Map View</h3>
        <div class="zoph-world-zoom">
          <button type="button" id="zoph-world-center" class="btn">Center on me</button>
          <button type="button" id="zoph-world-zoom-out" class="btn" aria-label="Zoom out" title="Zoom out">\u2212</button>
          <input type="range" id="zoph-world-zoom" min="3" max="11" step="2" value="7" aria-label="Regions per side">
          <button type="button" id="zoph-world-zoom-in" class="btn" aria-label="Zoom in" title="Zoom in">+</button>
        </div>
        <fieldset class="map-options">
          <legend>Show</legend>
          ${MAP_OPTIONS.map(([id, label, on]) => `<label class="map-option"><input type="checkbox" id="${id}"${on ? ' checked' : ''}> ${label}</label>`).join('')}
        </fieldset>
      </section>`;
      for (const b of host.querySelectorAll('[data-world-kind]')) b.addEventListener('click', () => setWorldKind(b.getAttribute('data-world-kind')));
      $('zoph-world-find').addEventListener('click', searchWorld);
      $('zoph-world-query').addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); searchWorld(); } });
      $('zoph-world-query-clear').addEventListener('click', () => { $('zoph-world-query').value = ''; });
      $('zoph-world-clear').addEventListener('click', () => {
        $('zoph-world-query').value = '';
        world.result = null;
        worldMessage('Search for a region, landmark, or friend.');
        setCount(0);
      });
      $('zoph-world-copy-search-slurl').addEventListener('click', () => {
        const d = world.result;
        if (!d) { toast('Search for a region first.', 'warning'); return; }
        const url = call('QuorSlurl', 'buildMapsUrl', d.regionName, { x: wNum(d.x, 128), y: wNum(d.y, 128), z: wNum(d.z, 25) });
        copyText(url).then(() => toast('SLURL copied.', 'success')).catch(() => toast('The clipboard is not available.', 'warning'));
      });
      $('zoph-world-landmarks-shortcut').addEventListener('click', () => { setWorldKind('landmarks'); $('zoph-world-query').focus(); });
      $('zoph-world-tracker-refresh').addEventListener('click', () => { refreshTracker(); });
      $('zoph-world-center').addEventListener('click', showCurrentRegion);
      $('zoph-world-zoom').addEventListener('input', () => zoomTo(zoomValue()));
      // Zoom in shows fewer regions a side, zoom out more.
      $('zoph-world-zoom-in').addEventListener('click', () => zoomTo(Math.max(3, zoomValue() - 2)));
      $('zoph-world-zoom-out').addEventListener('click', () => zoomTo(Math.min(11, zoomValue() + 2)));
      for (const [id] of MAP_OPTIONS) $(id).addEventListener('change', onMapOptionChange);
      for (const id of ['zoph-world-maturity-g', 'zoph-world-maturity-m', 'zoph-world-maturity-a']) $(id).addEventListener('change', onMapOptionChange);
      const canvas = $('map-canvas');
      if (canvas && typeof MutationObserver !== 'undefined') new MutationObserver(updateOverview).observe(canvas, { childList: true, attributes: true, attributeFilter: ['class'] });
      const t = glob('QuorTransport');
      if (t && typeof t.on === 'function') {
        t.on('map-agents', (p) => {
          const d = world.result;
          if (d && isObj(p) && Number(p.gridX) === Number(d.gridX) && Number(p.gridY) === Number(d.gridY)) {
            d.agents = Math.max(0, wNum(p.agents, 0));
            updatePopulation();
          }
        });
      }
      const st = glob('QuorState');
      if (st && typeof st.on === 'function') {
        st.on('radar-update', () => { if (world.result && currentRegionIs(world.result)) updatePopulation(); });
        st.on('reset', () => { world.chosen = null; });
      }
      drawTracker();
      applyMapOptions();
      updateOverview();
    }
    renderRegionTiles();
  }

  return { renderWorld, buildWorldTools };
};
