// The destination guide: one feed at a time as cards grouped by category, with "Open in Map"
// and "Teleport". Every text of the guide reaches the page escaped.
const QuorDestinations = (() => {
  'use strict';

  const FEEDS = [
    ['mobile', 'Mobile'], ['popular', 'Popular'], ['new', 'New'], ['editor', 'Editor'], ['events', 'Events'],
  ];
  const FEED_NAMES = FEEDS.map(([k]) => k);

  let current = 'mobile';
  let seq = 0;
  let wired = false;
  let busy = false;
  let lastPct = 0;
  const itemsCache = new Map();
  const noteCache = new Map();

  const el = (id) => document.getElementById(id);
  const esc = (v) => QuorUtils.escapeHtml(v === undefined || v === null ? '' : String(v));

  function storedFeed() {
    const v = QuorUtils.callModule('QuorSettings', 'get', 'destFeed');
    return v ? String(v) : 'mobile';
  }

  function drawFeedbar() {
    const bar = el('dest-feedbar');
    if (!bar) return;
    bar.innerHTML = FEEDS.map(([key, label]) => {
      const on = key === current;
      return `<button type="button" class="settings-tab${on ? ' settings-tab--active' : ''}" role="tab" `
        + `data-dest-feed="${key}" aria-selected="${on ? 'true' : 'false'}" tabindex="${on || !FEED_NAMES.includes(current) && key === 'mobile' ? 0 : -1}">${label}</button>`;
    }).join('');
  }

  function setStatus(text) {
    const s = el('dest-status');
    if (s) s.textContent = text || '';
  }

  // ---- grouping ----

  function orderOf(cat) {
    const n = cat ? Number(cat.order) : 0;
    return Number.isFinite(n) ? n : 0;
  }

  function categoryOf(item) {
    let best = null;
    for (const c of Array.isArray(item && item.categories) ? item.categories : []) {
      if (!c || typeof c !== 'object') continue;
      const simple = String(c.simple_name || '').toLowerCase();
      if (!simple || FEED_NAMES.includes(simple) || simple.startsWith('portal_')) continue;
      if (!best || orderOf(c) > orderOf(best)) best = c;
    }
    return best;
  }

  function titleCase(text) {
    return String(text).replace(/_/g, ' ').replace(/(^|\s)(\S)/g, (m, s, ch) => s + ch.toUpperCase());
  }

  function groupItems(items) {
    const groups = new Map();
    for (const item of items) {
      const cat = categoryOf(item);
      const key = cat ? String(cat.simple_name || cat.id) : 'other';
      if (!groups.has(key)) {
        const title = cat ? titleCase(cat.parent_name || cat.simple_name || 'other') : 'Other';
        groups.set(key, { key, cat, title, items: [] });
      }
      groups.get(key).items.push(item);
    }
    return Array.from(groups.values()).sort((a, b) => (orderOf(b.cat) - orderOf(a.cat)) || a.title.localeCompare(b.title));
  }

  // ---- cards ----

  function locationOf(item) {
    const s = item && item.slurl;
    if (typeof s === 'string') return s.trim();
    if (!s || typeof s !== 'object') return '';
    QuorUtils.callModule('QuorDiag', 'log', 'destinations', `slurl is an object, keys: ${Object.keys(s).join(',')}`);
    const region = [s.region_name, s.regionName, s.sim_name, s.region, s.name].find((v) => typeof v === 'string' && v.trim());
    if (!region) return '';
    const pick = (...vals) => vals.find((v) => v !== undefined && v !== null && v !== '');
    const x = pick(s.x, s.global_x, 128);
    const y = pick(s.y, s.global_y, 128);
    const z = pick(s.z, 22);
    return `secondlife://${region.trim().replace(/\s+/g, '%20')}/${x}/${y}/${z}`;
  }

  function pictureOf(item) {
    const assets = Array.isArray(item && item.assets) ? item.assets.filter((a) => a && typeof a === 'object') : [];
    const full = assets.find((a) => a.type === 'fullsize') || assets[0];
    return full && full.data ? String(full.data) : '';
  }

  function badgeOf(maturity) {
    const m = String(maturity || '').trim().toUpperCase();
    if (m === 'G') return ['General', 'general'];
    if (m === 'M') return ['Moderate', 'moderate'];
    if (m === 'A') return ['Adult', 'adult'];
    return [m || 'Unknown', 'unknown'];
  }

  function cardMarkup(item) {
    const name = String((item && item.name) || '').trim() || 'Destination';
    const desc = String((item && item.description) || '').trim();
    const loc = locationOf(item);
    const pic = pictureOf(item);
    const [badge, kind] = badgeOf(item && item.maturity);
    const pop = item && item.population && typeof item.population.current === 'number' ? item.population.current : 0;
    const title = loc
      ? `<button type="button" class="dest-card__title dest-card__link" data-dest-open>${esc(name)}</button>`
      : `<span class="dest-card__title">${esc(name)}</span>`;
    return `<article class="dest-card"${loc ? ` data-slurl="${esc(loc)}"` : ''}>`
      + (pic ? `<img class="dest-card__pic" data-picture-src="${esc(pic)}" alt="">` : '')
      + `<div class="dest-card__body"><h4 class="dest-card__heading">${title}</h4>`
      + `<span class="dest-badge dest-badge--${kind}" title="Maturity rating">${esc(badge)}</span>`
      + (pop > 0 ? `<span class="dest-card__pop">${esc(pop)} here</span>` : '')
      + (desc ? `<p class="dest-card__desc">${esc(desc)}</p>` : '')
      + (loc ? `<button type="button" class="dest-card__loc dest-card__link" data-dest-open>${esc(loc)}</button>`
        + '<div class="dest-card__actions"><button type="button" class="btn btn--secondary btn--sm" data-dest-open>Open in Map</button>'
        + '<button type="button" class="btn btn--primary btn--sm" data-dest-teleport>Teleport</button></div>' : '')
      + '</div></article>';
  }

  function draw(items) {
    const content = el('dest-content');
    if (!content) return;
    if (!items.length) {
      content.innerHTML = '<p class="empty-state">No destinations in this feed.</p>';
      return;
    }
    content.innerHTML = groupItems(items).map((g) => `<section class="dest-group" aria-label="${esc(g.title)}">`
      + `<h3 class="dest-group__title">${esc(g.title)} <span class="dest-group__count">(${g.items.length})</span></h3>`
      + `<div class="dest-group__cards">${g.items.map(cardMarkup).join('')}</div></section>`).join('');
    QuorPictures.fill(content);
    if (busy) markButtons('Teleporting...', true);
  }

  // ---- loading ----

  async function loadFeed(feed, force) {
    if (feed) current = String(feed);
    QuorUtils.callModule('QuorSettings', 'set', 'destFeed', current);
    drawFeedbar();
    if (!force && itemsCache.has(current)) {
      setStatus(noteCache.get(current) || '');
      draw(itemsCache.get(current));
      return;
    }
    const mine = ++seq;
    const wanted = current;
    setStatus('Loading destinations...');
    const content = el('dest-content');
    if (content) content.innerHTML = '';
    let answer = null;
    try {
      answer = await QuorBridge.destinations(wanted);
    } catch (_) {
      answer = null;
    }
    if (mine !== seq) return;
    if (!answer || !answer.ok || !Array.isArray(answer.items)) {
      const msg = (answer && (answer.detail || answer.error)) || 'Failed to load destinations';
      setStatus('');
      // A grid that runs no guide is told plainly; only a failure offers to try again.
      if (content && answer && answer.none === true) content.innerHTML = `<p class="dest-notice">${esc(msg)}</p>`;
      else if (content) {
        content.innerHTML = `<p class="dest-error">${esc(msg || 'Could not load destinations')}</p>`
          + '<button type="button" id="dest-retry" class="btn btn--secondary btn--sm">Retry</button>';
      }
      return;
    }
    const note = typeof answer.note === 'string' ? answer.note : '';
    itemsCache.set(wanted, answer.items);
    noteCache.set(wanted, note);
    setStatus(note);
    draw(answer.items);
  }

  // ---- teleport ----

  function markButtons(label, disabled) {
    for (const b of document.querySelectorAll('#dest-content [data-dest-teleport]')) {
      b.textContent = label;
      b.disabled = disabled;
      if (disabled) b.setAttribute('aria-busy', 'true');
      else b.removeAttribute('aria-busy');
    }
  }

  function progress(message, fallback) {
    const r = QuorUtils.callModule('QuorTeleportUI', 'formatProgressLabel', message, lastPct, fallback) || {};
    if (Number.isFinite(r.pct)) lastPct = r.pct;
    markButtons(r.text || fallback || 'Teleporting', true);
  }

  function idle() {
    busy = false;
    lastPct = 0;
    markButtons('Teleport', false);
  }

  function mapCall(op, ...args) { return QuorUtils.callModule('QuorMap', op, ...args); }

  async function teleport(loc) {
    if (!QuorState.gridOnline()) {
      QuorUtils.showToast('Not connected to the grid', 'warning');
      return;
    }
    if (busy) return;
    busy = true;
    progress('requesting', 'Requesting');
    mapCall('beginMapTeleport', 'requesting');
    try {
      await QuorTransport.teleportTo(loc);
      if (busy) {
        progress('starting', 'Starting');
        mapCall('beginMapTeleport', 'starting');
      }
    } catch (err) {
      idle();
      mapCall('resetTeleportButton');
      QuorUtils.showToast((err && err.message) || 'Teleport failed', 'error');
    }
  }

  function openInMap(loc) { mapCall('showLocation', loc); }

  function init() {
    if (wired) return;
    wired = true;
    current = storedFeed();
    const bar = el('dest-feedbar');
    if (bar) {
      bar.addEventListener('click', (e) => {
        const b = e.target instanceof Element ? e.target.closest('[data-dest-feed]') : null;
        if (b && b.getAttribute('data-dest-feed') !== current) loadFeed(b.getAttribute('data-dest-feed'), false);
      });
      bar.addEventListener('keydown', (e) => {
        if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
        const i = FEED_NAMES.indexOf(current);
        const next = FEED_NAMES[(Math.max(i, 0) + (e.key === 'ArrowRight' ? 1 : FEED_NAMES.length - 1)) % FEED_NAMES.length];
        e.preventDefault();
        loadFeed(next, false).then(() => {});
        const b = bar.querySelector(`[data-dest-feed="${next}"]`);
        if (b) b.focus();
      });
    }
    const content = el('dest-content');
    if (content) {
      content.addEventListener('click', (e) => {
        const t = e.target instanceof Element ? e.target : null;
        if (!t) return;
        if (t.closest('#dest-retry')) { loadFeed(current, true); return; }
        const card = t.closest('.dest-card');
        const loc = card ? card.getAttribute('data-slurl') || '' : '';
        if (!loc) return;
        if (t.closest('[data-dest-teleport]')) teleport(loc);
        else if (t.closest('[data-dest-open]')) openInMap(loc);
      });
    }
    QuorTransport.on('teleport-progress', (p) => {
      if (!busy) return;
      const msg = (p && p.message) || 'Teleporting';
      progress(msg, 'Teleporting');
      mapCall('beginMapTeleport', msg);
    });
    QuorTransport.on('teleport-started', () => { if (busy) progress('starting', 'Starting'); });
    for (const name of ['teleport-finish', 'teleport-failed', 'teleport-cancelled']) QuorTransport.on(name, idle);
    QuorState.on('reset', idle);
    drawFeedbar();
    QuorUtils.callModule('QuorSettings', 'onChange', (key) => {
      if (key !== 'maturity') return;
      itemsCache.clear();
      noteCache.clear();
      const panel = el('panel-destinations');
      if (panel && !panel.hidden) loadFeed(current, true);
    });
    QuorUtils.callModule('QuorContextMenu', 'register', '.dest-card', (card) => {
      const loc = card.getAttribute('data-slurl') || '';
      if (!loc) return [];
      const press = (sel) => () => { const b = card.querySelector(sel); if (b) b.click(); };
      const offline = !QuorState.gridOnline();
      return [
        { label: 'Open in Map', action: press('.dest-card__actions [data-dest-open]') },
        { label: 'Teleport', disabled: offline, action: press('[data-dest-teleport]') },
        {
          label: 'Copy SLURL',
          action: () => {
            const clip = navigator.clipboard;
            if (clip && typeof clip.writeText === 'function') {
              clip.writeText(loc).then(() => QuorUtils.showToast('SLURL copied', 'success'), () => {});
            }
          },
        },
      ];
    });
  }

  return { init, loadFeed };
})();
QuorUtils.provide('QuorDestinations', QuorDestinations);
