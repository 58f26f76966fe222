/*
 * QuorGaming, the home radar: residents placed around the avatar.
 */
var QuorGamingParts = QuorGamingParts || {};
QuorGamingParts['home-radar'] = (shared) => {
  'use strict';

  const { m, $, isObj, glob, storeState, call, clampNum, el, lcId, finite } = shared;
  // From the other sections, bound once every section is loaded.
  let RADAR_HINT, ACTIONS_HINT, pp, radarEntries, shownName, isFriend, usablePos, voiceInfo, deferred, trackHover, drawPeople,
    openResidentMenu;
  shared.link(() => ({
    RADAR_HINT, ACTIONS_HINT, pp, radarEntries, shownName, isFriend, usablePos, voiceInfo, deferred, trackHover, drawPeople,
    openResidentMenu,
  } = shared));

  // ---- home radar ----

  function buildRadar() {
    const host = $('zoph-home-radar');
    if (!host || $('zoph-home-radar-stage')) return;
    const stage = el('div', {
      id: 'zoph-home-radar-stage', className: 'zoph-home-radar__stage', role: 'group',
      'aria-label': 'Nearby resident radar. Mouse wheel to zoom.',
    }, [
      el('div', { id: 'zoph-home-radar-map', className: 'zoph-home-radar__map' }),
      el('div', { className: 'zoph-home-radar__shade' }),
      el('div', { className: 'zoph-home-radar__ring zoph-home-radar__ring--outer' }),
      el('div', { className: 'zoph-home-radar__ring zoph-home-radar__ring--middle' }),
      el('div', { className: 'zoph-home-radar__ring zoph-home-radar__ring--inner' }),
      el('div', { className: 'zoph-home-radar__axis zoph-home-radar__axis--x' }),
      el('div', { className: 'zoph-home-radar__axis zoph-home-radar__axis--y' }),
      el('span', { className: 'zoph-home-radar__north', text: 'N', 'aria-hidden': 'true' }),
      el('span', { className: 'zoph-home-radar__self', title: 'You', text: '▲' }),
      el('div', { id: 'zoph-home-radar-dots', className: 'zoph-home-radar__dots' }),
    ]);
    host.append(
      el('header', { className: 'gaming-card__head' }, [
        el('h2', { className: 'gaming-card__title', text: 'Radar' }),
        el('span', { id: 'zoph-home-radar-region', className: 'zoph-home-radar__region', text: 'Current region' }),
        el('span', { id: 'zoph-home-radar-count', className: 'gaming-pill', text: '0' }),
      ]),
      stage,
      el('footer', { className: 'zoph-home-radar__foot' }, [
        el('span', { id: 'zoph-home-radar-selected', text: RADAR_HINT }),
        el('span', { id: 'zoph-home-radar-range', text: '96 m' }),
      ]),
    );
    trackHover(stage, 'radar', drawRadar);
    stage.addEventListener('wheel', (ev) => {
      ev.preventDefault();
      const z = Math.round((clampNum(m.prefs.radarZoom, 1, 4, 1) + (ev.deltaY < 0 ? 0.5 : -0.5)) * 2) / 2;
      m.prefs.radarZoom = Math.min(4, Math.max(1, z));
      drawRadar(true);
    }, { passive: false });
  }

  // A bearing that stays the same between draws for a resident without a position.
  function bearingOf(text) {
    let h = 0;
    for (let i = 0; i < text.length; i += 1) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
    return (Math.abs(h) % 360) * (Math.PI / 180);
  }

  function radarPlacement(rec, own, viewRadius) {
    const d0 = Math.max(0, finite(rec.range) ? rec.range : 9999);
    const pos = usablePos(rec);
    let dx;
    let dy;
    if (own && pos) {
      dx = pos.x - own.x;
      dy = pos.y - own.y;
    } else {
      const angle = bearingOf(String(rec.id || rec.name || ''));
      dx = Math.sin(angle) * d0;
      dy = Math.cos(angle) * d0;
    }
    const d = Math.hypot(dx, dy) || d0;
    const radius = (Math.min(viewRadius, d) / viewRadius) * 46;
    const bearing = Math.atan2(dx, dy);
    return { left: 50 + Math.sin(bearing) * radius, top: 50 - Math.cos(bearing) * radius, d, edge: d > viewRadius };
  }

  function refreshRadarTile() {
    const layer = $('zoph-home-radar-map');
    if (!layer) return;
    const region = isObj(storeState().region) ? storeState().region : {};
    const gx = region.gridX !== undefined ? region.gridX : region.x;
    const gy = region.gridY !== undefined ? region.gridY : region.y;
    const key = finite(gx) && finite(gy) ? `${gx},${gy}` : '';
    const show = () => { layer.style.backgroundImage = pp.tile.url ? `url("${pp.tile.url}")` : ''; };
    const bridge = glob('QuorBridge');
    if (!key || pp.tile.busy || (key === pp.tile.key && pp.tile.url) || !bridge || typeof bridge.mapTile !== 'function') { show(); return; }
    pp.tile.busy = true;
    let server = call('QuorTransport', 'getMapServerUrl');
    const normal = call('QuorSlurl', 'normalizeMapServerUrl', server);
    if (normal) server = normal;
    Promise.resolve().then(() => bridge.mapTile(1, gx, gy, server)).then((t) => {
      pp.tile.key = key;
      pp.tile.url = isObj(t) && t.b64 ? `data:${t.contentType || 'image/jpeg'};base64,${t.b64}` : '';
    }, () => { pp.tile.key = key; pp.tile.url = ''; }).finally(() => { pp.tile.busy = false; show(); });
  }

  // The dot of a resident, kept while the resident is around; its handlers read what the latest
  // draw gave it (its record, its title, the footer's text).
  const radarDots = new Map(); // id -> {dot, rec, title, left, top, footer, selectedText}

  function homeDot(id) {
    const dot = el('button', { type: 'button', className: 'zoph-home-radar__dot' });
    const d = () => radarDots.get(id);
    dot.addEventListener('mouseenter', () => { const e = d(); if (e && e.footer) e.footer.textContent = e.title; });
    dot.addEventListener('mouseleave', () => { const e = d(); if (e && e.footer) e.footer.textContent = e.selectedText(); });
    dot.addEventListener('click', () => { pp.selected = id; drawRadar(true); drawPeople(true); });
    dot.addEventListener('contextmenu', (ev) => {
      ev.preventDefault();
      const e = d();
      if (!e) return;
      pp.selected = id;
      openResidentMenu(e.rec, dot);
    });
    return dot;
  }

  function drawRadar(force) {
    const dots = $('zoph-home-radar-dots');
    if (!dots || deferred('radar', force)) return;
    const s = storeState();
    const region = isObj(s.region) ? s.region : {};
    const regionLabel = $('zoph-home-radar-region');
    if (regionLabel) regionLabel.textContent = region.name || 'Current region';
    refreshRadarTile();
    const range = clampNum(Number(s.radarRange) || 96, 20, 256, 96);
    const viewRadius = Math.max(8, range / clampNum(m.prefs.radarZoom, 1, 4, 1));
    const rangeLabel = $('zoph-home-radar-range');
    if (rangeLabel) rangeLabel.textContent = `${Math.round(viewRadius)} m`;
    const own = usablePos({ pos: s.position });
    const radar = radarEntries().sort((a, b) => (finite(a.range) ? a.range : 9999) - (finite(b.range) ? b.range : 9999));
    const count = $('zoph-home-radar-count');
    if (count) count.textContent = String(radar.length);
    const footer = $('zoph-home-radar-selected');
    const selectedText = () => {
      const sel = radar.find((r) => lcId(r.id) === pp.selected);
      return sel ? `${shownName(sel)} · ${Math.round(finite(sel.range) ? sel.range : 0)} m · ${ACTIONS_HINT}` : RADAR_HINT;
    };
    // The dots are kept by resident between draws and only moved and retitled: a crowd's update
    // builds nothing anew.
    const shown = [];
    const seen = new Set();
    for (const rec of radar) {
      const id = lcId(rec.id);
      if (seen.has(id)) continue;
      seen.add(id);
      const at = radarPlacement(rec, own, viewRadius);
      const friend = isFriend(rec.id);
      const voice = voiceInfo(rec.id);
      const cls = ['zoph-home-radar__dot'];
      if (friend) cls.push('zoph-home-radar__dot--friend');
      if (voice && voice.speaking) cls.push('zoph-home-radar__dot--voice');
      if (at.edge) cls.push('zoph-home-radar__dot--edge');
      if (id === pp.selected) cls.push('zoph-home-radar__dot--selected');
      let title = `${shownName(rec)} · ${Math.round(finite(rec.range) ? rec.range : 0)} m`;
      if (friend) title += ' · Friend';
      if (voice) title += voice.speaking ? ' · Speaking' : ' · Voice';
      let d = radarDots.get(id);
      if (!d) {
        d = { dot: homeDot(id), title: '' };
        radarDots.set(id, d);
      }
      Object.assign(d, { rec, footer, selectedText });
      const { dot } = d;
      const className = cls.join(' ');
      if (dot.className !== className) dot.className = className;
      if (d.title !== title) { d.title = title; dot.title = title; dot.setAttribute('aria-label', title); }
      if (dot.getAttribute('data-agent-id') !== rec.id) dot.setAttribute('data-agent-id', rec.id);
      const left = `${at.left}%`;
      const top = `${at.top}%`;
      if (d.left !== left) { d.left = left; dot.style.left = left; }
      if (d.top !== top) { d.top = top; dot.style.top = top; }
      shown.push(dot);
    }
    for (const id of Array.from(radarDots.keys())) if (!seen.has(id)) radarDots.delete(id);
    QuorUtils.placeChildren(dots, shown);
    if (footer) footer.textContent = selectedText();
  }

  return { buildRadar, drawRadar };
};
