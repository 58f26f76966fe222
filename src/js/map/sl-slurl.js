// How locations and links are written: parsing location links and typed places, map links and
// tile addresses, region handles and grid squares, finding links in others' text and turning
// them into anchors, and opening web links outside the application through the checked opener.
const QuorSlurl = (() => {
  'use strict';

  const REGION_WIDTH = 256;
  const GRID_INDEX_MAX = 16384;
  // The grid's hosts, as the core's build settings name them.
  const MAP_HOST = 'maps.secondlife.com';
  const SHORT_HOST = 'slurl.com';
  const DEFAULT_MAP_SERVER = 'https://map.secondlife.com/';
  const TRUSTED_DOMAINS = [
    'secondlife.com', 'agni.lindenlab.com', 'secondlife.io', 'status.secondlifegrid.net', 'lindenlab.com',
    'tilia-inc.com', 'firestormviewer.org', 'phoenixviewer.com', 'slurl.com',
  ];
  const NAME_RETRY_MS = 60000;
  const RESIDENT_CAPTION = 'Resident profile';
  const GROUP_CAPTION = 'Group profile';

  const esc = (h) => h.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  const HOSTS = `(?:${esc(MAP_HOST)}|${esc(SHORT_HOST)})`;
  const WEB_LOCATION = new RegExp(`^https?://${HOSTS}/secondlife/(.+)$`, 'i');
  const APP_LINK = /^secondlife:\/\/\/?app\/(agent|group)\/([0-9a-f-]{32,36})/i;
  const SL_LINK = /^secondlife:\/\/(.+)$/i;
  const REGION_PATH = /^([^/]+)\/(\d+)\/(\d+)(?:\/(\d+))?$/;
  const BARE_REGION = /^[A-Za-z0-9_ .,'-]+$/;
  const GLOBAL_NAME = /^region\s+(\d+)[,.\s]+(\d+)$/i;
  const PATTERNS = {
    slurl: new RegExp(`(?:secondlife://[^\\s<>\\]"]+|https?://${HOSTS}/secondlife/[^\\s<>\\]"]+)`, 'gi'),
    web: /https?:\/\/[^\s<>\]"]+/gi,
  };
  const FIND = new RegExp(`https?://${HOSTS}/secondlife/[^\\s<]+|secondlife://[^\\s<]+`, 'gi');
  const asked = new Map();

  const isObj = (v) => v !== null && typeof v === 'object';

  function normalizeMapServerUrl(address) {
    const t = typeof address === 'string' ? address.trim() : '';
    if (!t) return DEFAULT_MAP_SERVER;
    return t.endsWith('/') ? t : `${t}/`;
  }

  // ---- handles and grid squares ----

  const u32 = (v) => BigInt.asUintN(32, BigInt(Math.floor(Number(v) / REGION_WIDTH) * REGION_WIDTH));

  function toRegionHandle(globalX, globalY) { return (u32(globalX) << 32n) | u32(globalY); }

  function fromRegionHandle(handle) {
    let h = 0n;
    try { h = BigInt.asUintN(64, BigInt(handle === undefined || handle === null || handle === '' ? 0 : handle)); } catch (_) { h = 0n; }
    const globalX = Number(h >> 32n);
    const globalY = Number(h & 0xffffffffn);
    return { globalX, globalY, gridX: Math.floor(globalX / REGION_WIDTH), gridY: Math.floor(globalY / REGION_WIDTH) };
  }

  function gridToRegionHandle(gridX, gridY) { return toRegionHandle(Number(gridX) * REGION_WIDTH, Number(gridY) * REGION_WIDTH); }

  function globalToGrid(globalX, globalY) {
    const gx = Math.floor(Number(globalX) / REGION_WIDTH) * REGION_WIDTH;
    const gy = Math.floor(Number(globalY) / REGION_WIDTH) * REGION_WIDTH;
    return { globalX: gx, globalY: gy, gridX: gx / REGION_WIDTH, gridY: gy / REGION_WIDTH };
  }

  function capCoordsToGrid(x, y) {
    const nx = Number(x);
    const ny = Number(y);
    if (typeof x === 'boolean' || typeof y === 'boolean' || x === null || y === null || !Number.isFinite(nx) || !Number.isFinite(ny)) return null;
    if (nx < GRID_INDEX_MAX && ny < GRID_INDEX_MAX) {
      const gridX = Math.floor(nx);
      const gridY = Math.floor(ny);
      return { globalX: gridX * REGION_WIDTH, globalY: gridY * REGION_WIDTH, gridX, gridY };
    }
    return globalToGrid(nx, ny);
  }

  function regionHandleToString(handle) {
    if (handle === undefined || handle === null || handle === '') return '0';
    try { return BigInt.asUintN(64, BigInt(handle)).toString(); } catch (_) { return '0'; }
  }

  function parseGlobalCoordRegionName(name) {
    const m = GLOBAL_NAME.exec(String(name == null ? '' : name).trim());
    if (!m) return null;
    const a = Number(m[1]);
    const b = Number(m[2]);
    if (a < GRID_INDEX_MAX && b < GRID_INDEX_MAX) {
      return { globalX: a * REGION_WIDTH, globalY: b * REGION_WIDTH, gridX: a, gridY: b, isGridIndex: true };
    }
    return globalToGrid(a, b);
  }

  // ---- parsing ----

  function decodeRegion(piece) {
    const plus = piece.replace(/\+/g, ' ');
    try { return decodeURIComponent(plus); } catch (_) { return plus; }
  }

  function lenientInt(piece) {
    const m = /^\s*([+-]?)(\d+)/.exec(piece);
    if (!m) return undefined;
    return Number(m[1] === '-' ? `-${m[2]}` : m[2]);
  }

  function pathRule(path) {
    const pieces = String(path).split('/').filter((p) => p !== '');
    let i = 0;
    if (pieces[i] && pieces[i].toLowerCase() === 'secondlife') i += 1;
    if (pieces[i] && pieces[i].toLowerCase() === 'app') {
      i += 1;
      // secondlife:///app/teleport/Region/x/y/z names the region after the action.
      if (pieces[i] && ['teleport', 'region'].includes(pieces[i].toLowerCase())) i += 1;
    }
    if (pieces[i] && pieces[i].toLowerCase() === 'secondlife') i += 1;
    if (i >= pieces.length) return null;
    const out = { regionName: decodeRegion(pieces[i]) };
    const rest = pieces.slice(i + 1).map(lenientInt);
    if (rest.length >= 2 && rest[0] !== undefined && rest[1] !== undefined) {
      out.x = rest[0];
      out.y = rest[1];
      out.z = rest.length > 2 && rest[2] !== undefined ? rest[2] : 25;
    }
    return out;
  }

  function withGlobalName(rec) {
    const g = parseGlobalCoordRegionName(rec.regionName);
    if (g) Object.assign(rec, { globalX: g.globalX, globalY: g.globalY, gridX: g.gridX, gridY: g.gridY, isGlobalCoord: true });
    return rec;
  }

  function parse(text) {
    if (typeof text !== 'string') return null;
    const t = text.trim();
    if (!t) return null;
    const web = WEB_LOCATION.exec(t);
    if (web) {
      const r = pathRule(web[1]);
      if (r) return withGlobalName({ type: 'maps', url: t, raw: web[1], ...r });
    }
    const app = APP_LINK.exec(t);
    if (app) return { type: app[1].toLowerCase() === 'agent' ? 'app-agent' : 'app-group', id: app[2].toLowerCase(), url: t };
    const sl = SL_LINK.exec(t);
    if (sl) {
      const r = pathRule(sl[1]);
      if (r) return withGlobalName({ type: 'slurl', url: t, raw: sl[1], ...r });
    }
    const path = REGION_PATH.exec(t);
    if (path) {
      return withGlobalName({
        type: 'region-path', raw: t, regionName: decodeRegion(path[1]), x: Number(path[2]), y: Number(path[3]),
        z: path[4] !== undefined ? Number(path[4]) : 25,
      });
    }
    if (BARE_REGION.test(t) && !t.includes('://')) return withGlobalName({ type: 'region', raw: t, regionName: t });
    return null;
  }

  function buildMapsUrl(regionName, pos) {
    const name = String(regionName == null || regionName === '' ? 'Region' : regionName).trim().replace(/\s+/g, '%20');
    const p = isObj(pos) ? pos : {};
    const r = (v, d) => {
      const n = Number.isFinite(Number(v)) && v !== null && v !== '' ? Number(v) : d;
      return Math.floor(n + 0.5);
    };
    return `http://${MAP_HOST}/secondlife/${name}/${r(p.x, 128)}/${r(p.y, 128)}/${r(p.z, 25)}`;
  }

  // A place as the grid logged in to writes it: the maps address on the grid's own grids; on a
  // grid given by its login address, which offers no web form of a place, the location link.
  function locationText(regionName, pos) {
    const web = buildMapsUrl(regionName, pos);
    return gridWords() === 'Second Life' ? web : `secondlife://${web.slice(`http://${MAP_HOST}/secondlife/`.length)}`;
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

  // "Region (x, y, z)", or "Region gridX,gridY (...)" without a name; 128, 128, 25 by default.
  function formatLocation(loc) {
    if (!loc) return '';
    const r = (v, d) => Math.round(Number.isFinite(Number(v)) && v !== null && v !== '' ? Number(v) : d);
    const name = typeof loc.regionName === 'string' && loc.regionName ? loc.regionName : `Region ${loc.gridX},${loc.gridY}`;
    return `${name} (${r(loc.x, 128)}, ${r(loc.y, 128)}, ${r(loc.z, 25)})`;
  }

  // ---- links in text ----

  function hostOf(url) {
    const s = String(url);
    const at = s.indexOf('://');
    if (at < 0) return '';
    let h = s.slice(at + 3).split(/[/\\?#]/)[0];
    h = h.slice(h.lastIndexOf('@') + 1);
    return h.split(':')[0].toLowerCase();
  }

  function trustedHost(url) {
    const h = hostOf(url);
    return !!h && TRUSTED_DOMAINS.some((d) => h === d || h.endsWith(`.${d}`));
  }

  // Trailing punctuation is not part of an address; nor is a ")" when the address has no "(".
  function trimEnd(url) {
    const open = url.includes('(');
    let end = url.length;
    while (end > 0) {
      const c = url[end - 1];
      if ('!"\',.:;>?]'.includes(c) || (c === ')' && !open)) end -= 1;
      else break;
    }
    return url.slice(0, end);
  }

  // The scans of text below each look at every character a bounded number of times, whatever
  // the text: a pattern with two quantifiers over the same characters, tried again at every
  // start, would cost the square or the cube of a hostile line's length.
  const code = (c) => (c === undefined ? -1 : c.charCodeAt(0));
  const isAlpha = (c) => { const k = code(c) | 32; return k >= 97 && k <= 122; };
  const isDigit = (c) => { const k = code(c); return k >= 48 && k <= 57; };
  const isWord = (c) => isAlpha(c) || isDigit(c) || c === '_';
  const isMailbox = (c) => isAlpha(c) || isDigit(c) || (c !== undefined && '._%+-'.includes(c));
  const isDomain = (c) => isAlpha(c) || isDigit(c) || c === '.' || c === '-';
  const isSpace = (c) => c !== undefined && /\s/.test(c);
  const LINK_HEADS = ['secondlife://', 'https://', 'http://'];

  // "[address label]" with a location or web address: the address runs to the first space or
  // "]", a space or tab follows it, and the label runs to the first "]" (trimmed).
  function bracketedLinks(s) {
    const out = [];
    let stop = -1;   // the first space or "]" at or after the address looked at
    let close = -1;  // the first "]" at or after the label looked at
    for (let i = s.indexOf('['); i >= 0; i = s.indexOf('[', i + 1)) {
      let j = i + 1;
      while (isSpace(s[j])) j += 1;
      const head = s.slice(j, j + 13).toLowerCase();
      const scheme = LINK_HEADS.find((h) => head.startsWith(h));
      if (!scheme) continue;
      if (stop < j) { stop = j; while (stop < s.length && s[stop] !== ']' && !isSpace(s[stop])) stop += 1; }
      if (stop - j <= scheme.length || (s[stop] !== ' ' && s[stop] !== '\t')) continue;
      if (close <= stop) { close = s.indexOf(']', stop + 1); if (close < 0) break; }
      out.push({ index: i, end: close + 1, url: s.slice(j, stop), label: s.slice(stop + 1, close).trim() });
      i = close;
    }
    return out;
  }

  // E-mail addresses: a mailbox of letters, digits and ._%+- that starts at a word's edge, "@",
  // and a domain of letters, digits, dots and hyphens whose last dot is followed by two or more
  // letters that end a word.
  function emailAddresses(s) {
    const out = [];
    let from = 0;
    for (let at = s.indexOf('@'); at >= 0; at = s.indexOf('@', at + 1)) {
      let a = at;
      while (a > from && isMailbox(s[a - 1])) a -= 1;
      while (a < at && isWord(s[a - 1]) === isWord(s[a])) a += 1;
      if (a >= at) continue;
      let e = at + 1;
      while (isDomain(s[e])) e += 1;
      let end = -1;
      let letters = -1;  // the end of the run of letters that starts just after q
      for (let q = e - 1; q > at + 1 && end < 0; q -= 1) {
        if (isAlpha(s[q + 1])) { if (!isAlpha(s[q + 2])) letters = q + 2; } else letters = q + 1;
        if (s[q] === '.' && letters - q > 2 && !isWord(s[letters])) end = letters;
      }
      if (end < 0) continue;
      out.push({ index: a, text: s.slice(a, end) });
      from = end;
    }
    return out;
  }

  const isSlurl = (url) => /^secondlife:\/\//i.test(url) || new RegExp(`${HOSTS}/secondlife/`, 'i').test(url);

  function throttled(k) {
    const now = Date.now();
    if (asked.has(k) && now - asked.get(k) < NAME_RETRY_MS) return false;
    asked.set(k, now);
    return true;
  }

  function residentName(id) {
    const t = typeof QuorTransport !== 'undefined' ? QuorTransport : null;
    const info = t && typeof t.getCachedNameInfo === 'function' ? t.getCachedNameInfo(id) : null;
    const name = isObj(info) ? String(info.displayName || info.label || info.userName || '').trim() : '';
    if (name) return name;
    if (t && typeof t.queueNameResolve === 'function' && throttled(`a:${id}`)) t.queueNameResolve(id);
    return '';
  }

  function groupName(id) {
    const p = typeof QuorProfiles !== 'undefined' && typeof QuorProfiles.getGroupName === 'function' ? QuorProfiles.getGroupName(id) : '';
    const t = typeof QuorTransport !== 'undefined' ? QuorTransport : null;
    const name = String(p || (t && typeof t.getGroupName === 'function' ? t.getGroupName(id) : '') || '').trim();
    if (name) return name;
    if (t && typeof t.queueGroupNameResolve === 'function' && throttled(`g:${id}`)) t.queueGroupNameResolve(id);
    return '';
  }

  function locationCaption(url, seg) {
    const rec = parse(url);
    if (rec && rec.type === 'app-agent') { seg.agentId = rec.id; return residentName(rec.id) || RESIDENT_CAPTION; }
    if (rec && rec.type === 'app-group') { seg.groupId = rec.id; return groupName(rec.id) || GROUP_CAPTION; }
    if (rec && rec.regionName) {
      return rec.x !== undefined ? `${rec.regionName} (${rec.x}, ${rec.y}, ${rec.z === undefined ? 25 : rec.z})` : rec.regionName;
    }
    return url;
  }

  function scanLinks(text) {
    const s = String(text == null ? '' : text);
    const found = [];
    const all = (re) => { re.lastIndex = 0; return [...s.matchAll(re)]; };
    for (const m of bracketedLinks(s)) {
      const url = trimEnd(m.url);
      found.push({ start: m.index, end: m.end, url, label: m.label || null, kind: isSlurl(url) ? 'slurl' : 'http', bracketed: true, pass: 0 });
    }
    for (const [re, kind, pass] of [[PATTERNS.slurl, 'slurl', 1], [PATTERNS.web, 'http', 2]]) {
      for (const m of all(re)) {
        const url = trimEnd(m[0]);
        found.push({ start: m.index, end: m.index + url.length, url, label: null, kind, bracketed: false, pass });
      }
    }
    for (const m of emailAddresses(s)) {
      found.push({ start: m.index, end: m.index + m.text.length, url: `mailto:${m.text}`, label: m.text, kind: 'email', bracketed: false, pass: 3 });
    }
    found.sort((a, b) => (a.start - b.start) || (a.pass - b.pass));
    const out = [];
    let cursor = 0;
    for (const f of found) {
      if (f.start < cursor || f.end <= f.start) continue;
      if (f.start > cursor) out.push({ type: 'text', text: s.slice(cursor, f.start) });
      const seg = { type: 'link', url: f.url, label: '', trusted: false, kind: f.kind, bracketed: f.bracketed };
      if (f.kind === 'slurl') seg.trusted = /^secondlife:\/\//i.test(f.url) || trustedHost(f.url);
      else if (f.kind === 'http') seg.trusted = trustedHost(f.url);
      if (f.label) {
        seg.label = f.label;
        const rec = f.kind === 'slurl' ? parse(f.url) : null;
        if (rec && rec.type === 'app-agent') seg.agentId = rec.id;
        if (rec && rec.type === 'app-group') seg.groupId = rec.id;
      } else {
        seg.label = f.kind === 'slurl' ? locationCaption(f.url, seg) : f.url;
      }
      out.push(seg);
      cursor = f.end;
    }
    if (cursor < s.length) out.push({ type: 'text', text: s.slice(cursor) });
    return out;
  }

  const htmlEscape = (v) => String(v).replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' }[c]));

  function linkify(text, escape) {
    const e = typeof escape === 'function' ? escape : htmlEscape;
    const attr = (v) => e(v).replace(/"/g, '&quot;');
    return scanLinks(text).map((seg) => {
      if (seg.type === 'text') return e(seg.text);
      if (seg.kind === 'slurl') {
        const extra = seg.agentId ? ` data-agent-link="${attr(seg.agentId)}"` : seg.groupId ? ` data-group-link="${attr(seg.groupId)}"` : '';
        return `<a href="#" class="slurl-link" title="${attr(seg.url)}" data-slurl="${attr(seg.url)}"${extra}>${e(seg.label)}</a>`;
      }
      const cls = seg.trusted ? 'chat-link--trusted' : 'chat-link--external';
      return `<a href="#" class="chat-link ${cls}" title="${attr(seg.url)}" data-url="${attr(seg.url)}" data-trusted="${seg.trusted ? '1' : '0'}">${e(seg.label)}</a>`;
    }).join('');
  }

  function markAppLink(anchor, seg) {
    if (anchor && seg && seg.agentId) anchor.setAttribute('data-agent-link', seg.agentId);
    if (anchor && seg && seg.groupId) anchor.setAttribute('data-group-link', seg.groupId);
    return anchor;
  }

  function anchorFor(seg) {
    const a = document.createElement('a');
    a.href = '#';
    a.title = seg.url;
    a.textContent = seg.label;
    if (seg.kind === 'slurl') {
      a.className = 'slurl-link';
      a.setAttribute('data-slurl', seg.url);
      markAppLink(a, seg);
    } else {
      a.className = `chat-link ${seg.trusted ? 'chat-link--trusted' : 'chat-link--external'}`;
      a.setAttribute('data-url', seg.url);
      a.setAttribute('data-trusted', seg.trusted ? '1' : '0');
    }
    return a;
  }

  function appendLinkified(container, text, options) {
    if (!container) return container;
    const breaks = !!(options && options.breaks);
    for (const seg of scanLinks(text)) {
      if (seg.type !== 'text') { container.appendChild(anchorFor(seg)); continue; }
      if (!breaks) { container.appendChild(document.createTextNode(seg.text)); continue; }
      const lines = seg.text.split('\n');
      lines.forEach((line, i) => {
        if (i > 0) container.appendChild(document.createElement('br'));
        if (line) container.appendChild(document.createTextNode(line));
      });
    }
    return container;
  }

  function refreshAppLinks(root) {
    const base = root || document;
    for (const a of base.querySelectorAll('a[data-agent-link]')) {
      if (a.textContent !== RESIDENT_CAPTION) continue;
      const name = residentName(a.getAttribute('data-agent-link'));
      if (name) a.textContent = name;
    }
    for (const a of base.querySelectorAll('a[data-group-link]')) {
      if (a.textContent !== GROUP_CAPTION) continue;
      const name = groupName(a.getAttribute('data-group-link'));
      if (name) a.textContent = name;
    }
  }

  // The grid's own name in a sentence: "Second Life" on its grids, "the grid" on any other.
  function gridWords() {
    const st = typeof QuorState !== 'undefined' && typeof QuorState.get === 'function' ? QuorState.get() : null;
    const grid = st && st.grid ? String(st.grid).toLowerCase() : 'agni';
    return grid === 'agni' || grid === 'aditi' ? 'Second Life' : 'the grid';
  }

  // Characters that show nothing or turn the text around (zero-width, joiners, direction marks
  // and overrides, the soft hyphen, invisible fillers) written as \u{200B}, so that an address
  // reads as what it is.
  const UNSEEN = /[\p{Cf}\p{Zl}\p{Zp}\u115F\u1160\u3164\uFFA0]/gu;
  function visibleAddress(url) {
    return String(url == null ? '' : url).replace(UNSEEN, (c) => `\\u{${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}}`);
  }

  async function confirmOpen(url) {
    return !!(await QuorUtils.confirm({
      title: 'Open external link?', message: `This link leaves ${gridWords()} and opens in your browser:\n${visibleAddress(url)}`,
      confirmLabel: 'Open', cancelLabel: 'Cancel',
    }));
  }

  function openLocation(text) {
    const rec = parse(text);
    if (rec && rec.type === 'app-agent') { QuorUtils.callModule('QuorProfile', 'openAvatar', rec.id); return; }
    if (rec && rec.type === 'app-group') { QuorUtils.callModule('QuorProfile', 'openGroup', rec.id); return; }
    QuorUtils.callModule('QuorMap', 'showLocation', text);
  }

  function bindLinks(root) {
    if (!root) return;
    for (const a of root.querySelectorAll('a.slurl-link')) {
      a.addEventListener('click', (e) => {
        e.preventDefault();
        openLocation(a.getAttribute('data-slurl') || a.textContent);
      });
    }
    for (const a of root.querySelectorAll('a.chat-link')) {
      a.addEventListener('click', async (e) => {
        e.preventDefault();
        const url = a.getAttribute('data-url') || '';
        if (!url) return;
        if (a.getAttribute('data-trusted') === '1' || await confirmOpen(url)) openExternalUrl(url);
      });
    }
  }

  // Only the shell's checked opener opens links outside (it takes web, mail and phone links
  // and starts the system handler without a shell); a location link stays in the application,
  // and a refused link is never loaded inside the page either.
  function openExternalUrl(url) {
    const t = String(url == null ? '' : url).trim();
    if (!t) return Promise.resolve(false);
    if (/^secondlife:/i.test(t)) { openLocation(t); return Promise.resolve(true); }
    if (typeof QuorBridge === 'undefined' || typeof QuorBridge.openUrl !== 'function') return Promise.resolve(false);
    return Promise.resolve().then(() => QuorBridge.openUrl(t)).then(() => true, (err) => {
      const why = typeof QuorUtils !== 'undefined' ? QuorUtils.errText(err) : '';
      if (typeof QuorUtils !== 'undefined') QuorUtils.showToast(why ? `Could not open the link: ${why}` : 'This link cannot be opened.', 'warning');
      return false;
    });
  }

  // Vets a web address with the core and opens it, asking first unless it is trusted: answers
  // 'opened', 'cancelled' (the resident said no) or 'refused' (the core would not open it).
  async function askToOpen(address) {
    const t = String(address == null ? '' : address).trim();
    if (!t || typeof QuorBridge === 'undefined' || typeof QuorBridge.invoke !== 'function') return 'refused';
    try {
      const answer = await QuorBridge.invoke('bridge_classify_url', { url: t });
      if (!isObj(answer) || !answer.allowed) return 'refused';
      const url = answer.normalized || t;
      if (!answer.trusted && !(await confirmOpen(url))) return 'cancelled';
      return (await openExternalUrl(url)) ? 'opened' : 'refused';
    } catch (_) {
      return 'refused';
    }
  }

  async function openExternalUrlPrompted(address) {
    return (await askToOpen(address)) === 'opened';
  }

  // What a click on a link found by scanLinks does, from its address: a location link stays in
  // the application, a web link asks before it opens.
  function openLink(url) {
    if (isSlurl(url) && parse(url)) { openLocation(url); return Promise.resolve('opened'); }
    return askToOpen(url);
  }

  function findSlurls(text) {
    FIND.lastIndex = 0;
    return [...String(text == null ? '' : text).matchAll(FIND)].map((m) => m[0]);
  }

  return {
    REGION_WIDTH, GRID_INDEX_MAX, DEFAULT_MAP_SERVER,
    normalizeMapServerUrl, toRegionHandle, fromRegionHandle, gridToRegionHandle, globalToGrid, capCoordsToGrid,
    parseGlobalCoordRegionName, regionHandleToString, parse, buildMapsUrl, locationText, tileUrl, formatLocation,
    scanLinks, linkify, appendLinkified, anchorFor, markAppLink, refreshAppLinks, bindLinks, openExternalUrl,
    openExternalUrlPrompted, askToOpen, openLink, openLocation, gridWords, findSlurls, visibleAddress,
  };
})();
QuorUtils.provide('QuorSlurl', QuorSlurl);
