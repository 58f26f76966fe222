// What the browser tests look for in the shell, in the browser host and in the desktop window
// alike: the workspaces and how a resident reaches them, and checks that run in the page (passed
// to page.evaluate, or to a window session's run).
//
//   WORKSPACES                  {name, tab | more, root, ready} of each workspace
//   openWorkspace(page, ws)     opens a workspace of WORKSPACES in a Playwright page as a resident
//                               does, and waits until it has drawn
//   EDITORS                     the notecard and the script opened from the inventory list
//   layoutFaults(rootSelector)  controls of the workspace and the app bar that overlap or that a
//                               click at their centre would not reach
//   inView(selector)            true when the element's top is in the viewport and on top there
//   onTop(selector)             true when, scrolled to, the centre of its visible part is the element
//   coveredMenuItems(selector)  the items of an open menu that something else covers
//   lowContrastButtons(least)   visible buttons whose text contrast with their own background is
//                               below `least`
//   edgeFaults({root})          how near the window's sides a view's content comes, and what in it
//                               is cut (a control outside its box, an ellipsis, a choice too wide)
//   scriptSelection()           the line (from 1) the script editor's selection is on, and its text
//   scriptLineShown(text)       true when a line of the script editor with that text is in its view
//                               and on top at its start

// How a resident reaches each workspace (the app bar, or its More menu), the part of the page it
// fills and what shows that it has drawn.
export const WORKSPACES = [
  { name: 'home', tab: 'nearby', root: '#zoph-home-dashboard', ready: '#gaming-chat-input' },
  { name: 'world', tab: 'map', root: '#panel-map', ready: '#map-canvas .map-tile img[src]' },
  { name: 'objects', tab: 'objects', root: '#gaming-pane-objects', ready: '#zoph-object-rescan' },
  { name: 'inventory', tab: 'inventory', root: '#gaming-pane-inventory', ready: '#gaming-inventory-rows .zoph-inventory-row' },
  { name: 'events', tab: 'events', root: '#gaming-pane-events', ready: '#gaming-pane-events .panel:not([hidden])' },
  { name: 'land', more: 'land', root: '#gaming-pane-land', ready: '#land-apply' },
  { name: 'region', more: 'region', root: '#gaming-pane-region', ready: '#gaming-pane-region:not([hidden])' },
  { name: 'settings', more: 'settings', root: '#gaming-pane-settings', ready: '#set-theme' },
];

// Opens the workspace from the app bar or its More menu and waits for what shows it drew, then for
// two frames, so that the shell's booked render has run.
export async function openWorkspace(page, ws, { timeout = 30000 } = {}) {
  if (ws.tab) {
    await page.click(`.zoph-primary-nav [data-gaming-tab="${ws.tab}"]`);
  } else {
    await page.click('#zoph-primary-more');
    await page.click(`#zoph-more-menu [data-gaming-tab="${ws.more}"]`);
  }
  await page.locator(ws.ready).first().waitFor({ state: 'visible', timeout });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// In the page (page.evaluate or the window's run, with a list of selectors): for each, whether
// its element lies wholly inside the window as it is scrolled now and a click at its centre
// reaches it: "<selector>: reached", or what is wrong.
export function inReach(selectors) {
  return selectors.map((sel) => {
    const el = document.querySelector(sel);
    if (!el) return `${sel}: missing`;
    const r = el.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    const inside = r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth;
    return `${sel}: ${inside ? '' : `outside (${Math.round(r.top)}..${Math.round(r.bottom)} of ${innerHeight}) `}${hit && el.contains(hit) ? 'reached' : 'covered'}`;
  });
}

// [kind, folder, item, editor shown]
export const EDITORS = [
  ['notecard', 'Notecards', 'Welcome', '#notecard-input[contenteditable="true"]'],
  ['script', 'Scripts', 'Hello script', '#panel-scripts .script-code'],
];

// Looks at what the page shows: the visible controls of the workspace and the app bar. Answers the
// faults found: controls lying over one another, and controls that a click at their centre
// would not reach (scrolled into view first, as a resident would).
export async function layoutFaults(rootSelector) {
  const CONTROLS = 'button, input:not([type="hidden"]), select, textarea, a[href], [role="button"], [role="tab"], [role="switch"], [tabindex="0"]';
  const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${el.className && typeof el.className === 'string' ? `.${el.className.trim().split(/\s+/)[0]}` : ''} "${(el.getAttribute('aria-label') || el.textContent || el.value || '').trim().slice(0, 30)}"`;
  // The app bar stays on top while the shell scrolls: what lies under it is scrolled away, not
  // shown.
  const bar = document.getElementById('gaming-appbar');
  const barBottom = bar ? bar.getBoundingClientRect().bottom : 0;
  const clipped = (el) => {
    let r = el.getBoundingClientRect();
    const top = bar && !bar.contains(el) ? barBottom : 0;
    let box = { left: Math.max(0, r.left), top: Math.max(top, r.top), right: Math.min(innerWidth, r.right), bottom: Math.min(innerHeight, r.bottom) };
    for (let p = el.parentElement; p && p !== document.documentElement; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      r = p.getBoundingClientRect();
      box = { left: Math.max(box.left, r.left), top: Math.max(box.top, r.top), right: Math.min(box.right, r.right), bottom: Math.min(box.bottom, r.bottom) };
    }
    return box.right - box.left >= 1 && box.bottom - box.top >= 1 ? box : null;
  };
  const roots = [document.querySelector(rootSelector), bar].filter(Boolean);
  const controls = [...new Set(roots.flatMap((r) => [...r.querySelectorAll(CONTROLS)]))].filter((el) => {
    if (el.closest('#map-canvas, [aria-hidden="true"], [inert]') || el.disabled) return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
  });
  const faults = [];
  const shown = controls.map((el) => ({ el, box: clipped(el) })).filter((c) => c.box);
  for (let i = 0; i < shown.length; i += 1) {
    for (let j = i + 1; j < shown.length; j += 1) {
      const a = shown[i];
      const b = shown[j];
      if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
      const w = Math.min(a.box.right, b.box.right) - Math.max(a.box.left, b.box.left);
      const h = Math.min(a.box.bottom, b.box.bottom) - Math.max(a.box.top, b.box.top);
      if (w > 2 && h > 2) faults.push(`overlap: ${name(a.el)} and ${name(b.el)} (${Math.round(w)}x${Math.round(h)})`);
    }
  }
  // What a click at the centre of the element's visible part reaches: '' when the element
  // itself, else the fault.
  const look = (el) => {
    const box = clipped(el);
    if (!box) return `out of reach: ${name(el)}`;
    const x = (box.left + box.right) / 2;
    const y = (box.top + box.bottom) / 2;
    const hit = document.elementFromPoint(x, y);
    const label = hit && hit.closest('label');
    if (hit && (hit === el || el.contains(hit) || (label && label.contains(el)))) return '';
    return `covered: ${name(el)} by ${hit ? name(hit) : 'nothing'} at ${Math.round(x)},${Math.round(y)}`;
  };
  for (const el of controls) {
    if (!clipped(el)) el.scrollIntoView({ block: 'center', inline: 'center' });
    let fault = look(el);
    if (fault) {
      // Looked at again once the last scroll is drawn: WebKit's hit test may trail a scroll
      // just made by a frame or two.
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      fault = look(el);
    }
    if (fault) faults.push(fault);
  }
  return faults;
}

export function inView(selector) {
  const el = document.querySelector(selector);
  if (!el) return false;
  const r = el.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + Math.min(r.height / 2, 20));
  return r.top >= 0 && r.top < innerHeight - 40 && r.height > 40 && !!hit && (hit === el || el.contains(hit));
}

export function onTop(selector) {
  const e = document.querySelector(selector);
  if (!e) return false;
  e.scrollIntoView({ block: 'nearest' });
  const r = e.getBoundingClientRect();
  const top = Math.max(r.top, 0);
  const bottom = Math.min(r.bottom, innerHeight);
  if (!r.width || bottom <= top) return false;
  const hit = document.elementFromPoint(r.left + r.width / 2, (top + bottom) / 2);
  return !!hit && (e === hit || e.contains(hit));
}

export function coveredMenuItems(selector) {
  return [...document.querySelectorAll(`${selector} [role="menuitem"], ${selector} button`)].filter((item) => {
    const r = item.getBoundingClientRect();
    if (!r.width || !r.height || !item.checkVisibility()) return false;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !(hit && (hit === item || item.contains(hit)));
  }).map((item) => item.textContent.trim());
}

// The text contrast of every visible, enabled button against its own background (its own
// colours over whatever shows through them): [{name, ratio, fg, bg}] of those below `least`.
export function lowContrastButtons(least) {
  const cv = document.createElement('canvas');
  cv.width = 1;
  cv.height = 1;
  const cx = cv.getContext('2d', { willReadFrequently: true });
  // Any CSS colour as [r, g, b, a] (0-255, alpha 0-1), painted to read back what the browser makes of it.
  const rgba = (css) => {
    cx.clearRect(0, 0, 1, 1);
    cx.fillStyle = '#000';
    cx.fillStyle = css;
    cx.fillRect(0, 0, 1, 1);
    const d = cx.getImageData(0, 0, 1, 1).data;
    return [d[0], d[1], d[2], d[3] / 255];
  };
  const over = (f, b) => [0, 1, 2].map((i) => f[i] * f[3] + b[i] * (1 - f[3])).concat(1);
  const lum = (c) => c.slice(0, 3).map((v) => { const s = v / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; })
    .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
  const ratio = (a, b) => { const x = lum(a); const y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
  const backdrop = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = rgba(getComputedStyle(e).backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    return layers.reduceRight((bg, layer) => over(layer, bg), [255, 255, 255, 1]);
  };
  const low = [];
  for (const b of document.querySelectorAll('button, [role="button"], input[type="submit"], input[type="button"]')) {
    if (b.disabled || b.closest('[inert], [aria-hidden="true"]')) continue;
    const r = b.getBoundingClientRect();
    const text = (b.innerText || b.value || '').trim();
    if (!r.width || !r.height || !text || !b.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
    let opacity = 1;
    for (let e = b; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
    const bg = backdrop(b);
    const fg = rgba(getComputedStyle(b).color);
    fg[3] *= opacity;
    const value = ratio(over(fg, bg), bg);
    if (value < least) {
      low.push({ name: `${b.id ? `#${b.id}` : `.${String(b.className).trim().split(/\s+/).join('.')}`} "${text.slice(0, 24)}"`, ratio: Math.round(value * 100) / 100, fg: getComputedStyle(b).color, bg: `rgb(${bg.slice(0, 3).map(Math.round).join(', ')})` });
    }
  }
  return low;
}

// What lies flush at the window's sides or is cut, in a view: how near the window's left and
// right sides its text and its boxes that show (a fill or a border) come, as {left, right}, and
// the faults: a control outside the window or outside a box that clips it, a text cut short by
// its box (an ellipsis) and a choice whose shown text is wider than its select.
export function edgeFaults({ root: rootSelector }) {
  const root = document.querySelector(rootSelector);
  const faults = [];
  if (!root) return { left: 0, right: 0, faults: [`no ${rootSelector}`] };
  const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${typeof el.className === 'string' && el.className.trim() ? `.${el.className.trim().split(/\s+/)[0]}` : ''} "${(el.innerText || el.value || el.textContent || '').trim().slice(0, 30)}"`;
  const shown = (el) => !el.closest('#map-canvas, [aria-hidden="true"], [inert]') && el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });
  const CONTROLS = 'button, input:not([type="hidden"]), select, textarea, a[href], [role="button"], [role="tab"]';
  let left = Infinity;
  let right = -Infinity;
  const take = (r, sides = 'both') => {
    if (r.width < 1 || r.height < 1 || r.bottom < 0 || r.top > innerHeight) return;
    if (sides !== 'right') left = Math.min(left, r.left);
    if (sides !== 'left') right = Math.max(right, r.right);
  };
  const border = (s, side) => parseFloat(s[`border${side}Width`]) > 0 && s[`border${side}Style`] !== 'none';
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (!n.textContent.trim() || !shown(n.parentElement)) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    for (const r of range.getClientRects()) take(r);
  }
  const canvas = document.createElement('canvas').getContext('2d');
  for (const el of root.querySelectorAll('*')) {
    if (!shown(el)) continue;
    const s = getComputedStyle(el);
    const r = el.getBoundingClientRect();
    const control = el.matches(CONTROLS);
    // A box counts where it shows: a control with a fill, or a side with a border (a flat
    // control counts by its text alone).
    const filled = control && !/^(transparent|rgba\(0, 0, 0, 0\))$/.test(s.backgroundColor);
    const [l, rt] = [filled || border(s, 'Left'), filled || border(s, 'Right')];
    if (l || rt) take(r, l && rt ? 'both' : (l ? 'left' : 'right'));
    if (control && r.width > 0 && r.height > 0) {
      if (r.left < -0.5 || r.right > innerWidth + 0.5) faults.push(`outside the window (${Math.round(r.left)}..${Math.round(r.right)}): ${name(el)}`);
      for (let p = el.parentElement; p && p !== document.documentElement; p = p.parentElement) {
        const ps = getComputedStyle(p);
        if (ps.overflowX === 'visible' || ps.overflowX === 'auto' || ps.overflowX === 'scroll') continue;
        const q = p.getBoundingClientRect();
        if (r.left < q.left - 1 || r.right > q.right + 1) { faults.push(`cut by ${name(p)}: ${name(el)}`); break; }
      }
    }
    if (s.textOverflow === 'ellipsis' && s.overflowX !== 'visible' && el.scrollWidth > el.clientWidth + 1) faults.push(`text cut: ${name(el)}`);
    if (el.tagName === 'SELECT' && el.selectedIndex >= 0) {
      canvas.font = `${s.fontStyle} ${s.fontWeight} ${s.fontSize} ${s.fontFamily}`;
      const need = canvas.measureText(el.options[el.selectedIndex].text).width + parseFloat(s.paddingLeft) + parseFloat(s.paddingRight) + 16;
      if (need > el.clientWidth + 1) faults.push(`choice cut (${Math.round(need)}px in ${el.clientWidth}px): ${name(el)}`);
    }
  }
  return { left: Math.round(left), right: Math.round(innerWidth - right), faults };
}

export function scriptSelection() {
  const { state } = QuorCodeMirror.EditorView.findFromDOM(document.getElementById('script-input'));
  const r = state.selection.main;
  return { line: state.doc.lineAt(r.head).number, text: state.sliceDoc(r.from, r.to) };
}

export function scriptLineShown(text) {
  const box = document.querySelector('#script-code-editor .cm-scroller').getBoundingClientRect();
  const line = [...document.querySelectorAll('#script-code-editor .cm-line')].find((l) => l.textContent === text);
  if (!line) return false;
  const r = line.getBoundingClientRect();
  const hit = document.elementFromPoint(r.left + Math.min(r.width, 40) / 2, r.top + r.height / 2);
  return r.top >= box.top && r.bottom <= box.bottom && !!hit && line.contains(hit);
}
