/*
 * QuorGaming, the region tracker: tracked regions, their refresh and its timer.
 */
var QuorGamingParts = QuorGamingParts || {};
QuorGamingParts['region-tracker'] = (shared) => {
  'use strict';

  const { K, m, $, isObj, toast, connectedNow, call, sSet } = shared;
  // From the other sections, bound once every section is loaded.
  let TRACK_LIMIT, world, wFinite, wNum, ratingBadge, worldButton, lookUpRegion, showTileIn;
  shared.link(() => ({
    TRACK_LIMIT, world, wFinite, wNum, ratingBadge, worldButton, lookUpRegion, showTileIn,
  } = shared));

  // ---- region tracker ----

  const trackerEntries = () => (Array.isArray(m.tracker) ? m.tracker : []).filter((e) => isObj(e) && typeof (e.regionName || e.label) === 'string');
  const sameName = (a, b) => String(a || '').trim().toLowerCase() === String(b || '').trim().toLowerCase();
  const entryName = (e) => e.regionName || e.label || 'Region';

  function storeTracker() {
    sSet(K.tracker, JSON.stringify(trackerEntries().slice(0, TRACK_LIMIT)));
  }

  // Tracks a region by name (else the chosen region's); at most 30, each once.
  async function trackRegion(name) {
    const typed = String(name == null ? ((world.chosen && world.chosen.regionName) || '') : name).trim();
    if (!typed) { toast('Search or enter a region name first.', 'warning'); return false; }
    const tracked = (n, gx, gy) => trackerEntries().some((e) => sameName(e.regionName, n)
      || (wFinite(gx) && wFinite(gy) && Number(e.gridX) === Number(gx) && Number(e.gridY) === Number(gy)));
    if (tracked(typed)) { toast('That region is already tracked.', 'warning'); return false; }
    if (trackerEntries().length >= TRACK_LIMIT) { toast(`You can track up to ${TRACK_LIMIT} regions.`, 'warning'); return false; }
    try {
      // The region just found or chosen needs no second lookup.
      const known = [world.chosen, world.result].find((d) => isObj(d) && sameName(d.regionName, typed) && wFinite(d.gridX) && wFinite(d.gridY));
      const d = known || await lookUpRegion(typed);
      if (tracked(d.regionName, d.gridX, d.gridY)) { toast('That region is already tracked.', 'warning'); return false; }
      if (trackerEntries().length >= TRACK_LIMIT) { toast(`You can track up to ${TRACK_LIMIT} regions.`, 'warning'); return false; }
      const regionName = d.regionName || typed;
      m.tracker = trackerEntries().concat([{
        label: regionName, regionName, gridX: Number(d.gridX), gridY: Number(d.gridY), x: 128, y: 128, z: 25,
        rating: d.rating && String(d.rating).trim() ? String(d.rating) : '\u2014', agents: wFinite(d.agents) ? Number(d.agents) : null,
        updatedAt: Date.now(),
      }]);
      storeTracker();
      drawTracker();
      restartTrackerTimer();
      toast(`Tracking ${regionName}.`, 'success');
      return true;
    } catch (e) {
      toast((e && e.message) || 'Region not found.', 'error');
      return false;
    }
  }

  function removeTracked(entry) {
    const list = trackerEntries();
    const at = list.indexOf(entry);
    if (at < 0) return;
    m.tracker = list.filter((e) => e !== entry);
    storeTracker();
    drawTracker();
    restartTrackerTimer();
    // The keyboard stays in the list: on the next row's remove button, else the tracker's head.
    const rows = document.querySelectorAll('#zoph-world-tracker-list .zoph-world-track-row__remove');
    const next = rows[Math.min(at, rows.length - 1)] || $('zoph-world-tracker-refresh');
    if (next) next.focus();
  }

  function drawTracker() {
    const ul = $('zoph-world-tracker-list');
    if (!ul) return;
    const list = trackerEntries();
    world.trackerSig = JSON.stringify(list);
    ul.textContent = '';
    if (!list.length) {
      const li = document.createElement('li');
      li.className = 'zoph-world-message';
      li.textContent = 'No tracked regions yet.';
      ul.appendChild(li);
      return;
    }
    for (const e of list) {
      const name = entryName(e);
      const li = document.createElement('li');
      li.className = 'zoph-world-track-row';
      const thumb = document.createElement('span');
      thumb.className = 'zoph-world-track-row__thumb';
      thumb.setAttribute('aria-hidden', 'true');
      const body = document.createElement('span');
      body.className = 'zoph-world-track-row__body';
      const main = worldButton('btn btn--link zoph-world-track-row__main', name);
      const line = document.createElement('span');
      line.className = 'zoph-world-track-row__line';
      const badge = ratingBadge(e.rating);
      badge.title = e.rating && e.rating !== '\u2014' ? String(e.rating) : 'Rating unavailable';
      line.append(badge, ` ${Math.round(wNum(e.x, 128))}, ${Math.round(wNum(e.y, 128))}, ${Math.round(wNum(e.z, 25))}`);
      body.append(main, line);
      const pin = worldButton('btn zoph-world-track-row__pin', '\u25CE', `Show ${name} on map`, 'Show on map');
      const drop = worldButton('btn zoph-world-track-row__remove', '\u00d7', `Remove ${name}`, 'Remove');
      const show = () => call('QuorMap', 'showLocation', { ...e, regionName: name, x: wNum(e.x, 128), y: wNum(e.y, 128), z: wNum(e.z, 25) });
      main.addEventListener('click', show);
      pin.addEventListener('click', show);
      drop.addEventListener('click', () => removeTracked(e));
      li.append(thumb, body, pin, drop);
      ul.appendChild(li);
      showTileIn(thumb, e.gridX, e.gridY);
    }
  }

  // Each entry looked up again in order: merged with the answer, failures left as they were.
  // Entries removed meanwhile stay removed; an account change drops the rest of the pass.
  async function refreshTracker() {
    if (world.refreshing) return;
    world.refreshing = true;
    const list = m.tracker;
    try {
      for (const e of trackerEntries()) {
        let a;
        try { a = await lookUpRegion(entryName(e)); } catch (_) { continue; }
        if (m.tracker !== list) return;
        const at = list.indexOf(e);
        if (at < 0 || !isObj(a)) continue;
        list[at] = {
          ...e, ...a,
          rating: a.rating && String(a.rating).trim() ? String(a.rating) : (e.rating || '\u2014'),
          agents: a.agents !== null && a.agents !== undefined ? a.agents : e.agents,
          updatedAt: Date.now(),
        };
      }
      storeTracker();
      drawTracker();
    } finally {
      world.refreshing = false;
    }
  }

  // The automatic refresh every `trackerRefresh` seconds (60 or more; 0 is manual), set again
  // whenever the preferences are applied and when the list gains or loses a region.
  function restartTrackerTimer() {
    if (world.trackerTimer) clearInterval(world.trackerTimer);
    world.trackerTimer = null;
    const every = Number(m.prefs.trackerRefresh);
    if (!(every >= 60) || !trackerEntries().length) return;
    world.trackerTimer = setInterval(() => { if (connectedNow()) refreshTracker(); }, every * 1000);
  }

  return { trackerEntries, trackRegion, drawTracker, refreshTracker, restartTrackerTimer };
};
