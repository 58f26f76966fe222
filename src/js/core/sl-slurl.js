// SLURL and link helpers used across the views: the map-tile server address, tile addresses,
// destination parsing and opening links with the system.
const QuorSlurl = (() => {
  'use strict';

  const REGION_WIDTH = 256;
  const GRID_INDEX_MAX = 16384;
  const DEFAULT_MAP_SERVER = 'https://map.secondlife.com/';
  const MAPS_HOST = 'https://maps.secondlife.com/secondlife/';

  function normalizeMapServerUrl(address) {
    const t = typeof address === 'string' ? address.trim() : '';
    if (!t) return DEFAULT_MAP_SERVER;
    return t.endsWith('/') ? t : `${t}/`;
  }

  function tileUrl(server, level, x, y, proxyBase) {
    const nx = Math.floor(Number(x) || 0);
    const ny = Math.floor(Number(y) || 0);
    if (proxyBase) {
      const base = String(proxyBase).replace(/\/$/, '');
      return `${base}/map/tile?level=${level}&x=${nx}&y=${ny}&server=${encodeURIComponent(normalizeMapServerUrl(server))}`;
    }
    return `${normalizeMapServerUrl(server)}map-${level}-${nx}-${ny}-objects.jpg`;
  }

  function num(v) {
    const n = Number(v);
    return Number.isFinite(n) ? n : undefined;
  }

  // "secondlife://Region/x/y/z", "secondlife:///app/teleport/Region/x/y/z", map-web SLURLs and
  // plain "Region/x/y/z" texts.
  function parse(text) {
    if (typeof text !== 'string') return null;
    let t = text.trim();
    if (!t) return null;
    t = t.replace(/^https?:\/\/(maps|slurl)\.secondlife\.com\/secondlife\//i, '')
      .replace(/^secondlife:\/\/\/app\/(teleport|region)\//i, '')
      .replace(/^secondlife:\/\//i, '');
    const parts = t.split('/').map((p) => {
      try { return decodeURIComponent(p); } catch (_) { return p; }
    });
    const regionName = (parts[0] || '').trim();
    if (!regionName || regionName.toLowerCase() === 'app') return null;
    const out = { regionName };
    const [x, y, z] = [num(parts[1]), num(parts[2]), num(parts[3])];
    if (x !== undefined) out.x = x;
    if (y !== undefined) out.y = y;
    if (z !== undefined) out.z = z;
    return out;
  }

  function buildMapsUrl(regionName, pos) {
    const p = pos || {};
    const r = (v, d) => Math.round(Number.isFinite(Number(v)) ? Number(v) : d);
    return `${MAPS_HOST}${encodeURIComponent(String(regionName || ''))}/${r(p.x, 128)}/${r(p.y, 128)}/${r(p.z, 25)}`;
  }

  // "Region (x, y, z)", or "Region gridX,gridY (...)" without a name; 128, 128, 25 by default.
  function formatLocation(loc) {
    if (!loc) return '';
    const r = (v, d) => Math.round(Number.isFinite(Number(v)) && v !== null && v !== '' ? Number(v) : d);
    const name = typeof loc.regionName === 'string' && loc.regionName ? loc.regionName : `Region ${loc.gridX},${loc.gridY}`;
    return `${name} (${r(loc.x, 128)}, ${r(loc.y, 128)}, ${r(loc.z, 25)})`;
  }

  function openExternalUrl(url) {
    return QuorBridge.openUrl(url).catch((err) => {
      const why = QuorUtils.errText(err);
      QuorUtils.showToast(why ? `Could not open the link: ${why}` : 'This link cannot be opened.', 'warning');
    });
  }

  async function openExternalUrlPrompted(address) {
    const ok = await QuorUtils.confirm({
      title: 'Open link?',
      message: `Open this address in your browser?\n${address}`,
      confirmLabel: 'Open',
    });
    if (ok) await openExternalUrl(address);
    return ok;
  }

  return {
    REGION_WIDTH, GRID_INDEX_MAX, DEFAULT_MAP_SERVER,
    normalizeMapServerUrl, tileUrl, parse, buildMapsUrl, formatLocation, openExternalUrl, openExternalUrlPrompted,
  };
})();
