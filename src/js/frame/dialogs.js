// QuorUtils, dialogs: the top layer, placing pop-ups at every interface scale, what is on screen, a list's rows put in order, the stack of open dialogs that Escape closes from the top, toasts, the one confirmation dialog, a view's own menu, the growing composer.
var QuorUtilsParts = QuorUtilsParts || {};
QuorUtilsParts.dialogs = (shared) => {
  'use strict';

  const { errText } = shared;

  function bindAutoGrowTextarea(el, options) {
    const opts = options || {};
    if (!el || String(el.tagName).toUpperCase() !== 'TEXTAREA') return () => {};
    const maxRows = opts.maxRows || 3;
    const submitOnEnter = opts.submitOnEnter !== false;
    const resize = () => {
      el.style.height = 'auto';
      const cs = getComputedStyle(el);
      let line = parseFloat(cs.lineHeight);
      if (Number.isNaN(line)) line = 1.45 * (parseFloat(cs.fontSize) || 14);
      const px = (v) => parseFloat(v) || 0;
      const limit = line * maxRows + px(cs.paddingTop) + px(cs.paddingBottom)
        + px(cs.borderTopWidth) + px(cs.borderBottomWidth);
      const height = Math.min(el.scrollHeight, limit);
      el.style.height = `${height}px`;
      el.style.overflowY = el.scrollHeight > limit ? 'auto' : 'hidden';
    };
    el.addEventListener('input', resize);
    if (submitOnEnter) {
      el.addEventListener('keydown', (ev) => {
        if (ev.key !== 'Enter' || ev.shiftKey || ev.isComposing) return;
        ev.preventDefault();
        const form = el.form || el.closest('form');
        if (!form) return;
        if (typeof form.requestSubmit === 'function') form.requestSubmit();
        else form.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
      });
    }
    resize();
    return resize;
  }

  // A message field's limit, never met unseen: as the text nears the field's maxlength a line
  // after the field's form counts what is left, and text pasted beyond it is said to be cut.
  // Answers a function that counts again (for a field emptied by code after a send).
  function watchLength(el) {
    const max = el ? el.maxLength : -1;
    if (!el || !(max > 0)) return () => {};
    const host = el.form || el;
    const line = document.createElement('p');
    line.className = 'composer__count';
    line.id = `${el.id || 'field'}-count`;
    line.setAttribute('role', 'status');
    line.hidden = true;
    host.after(line);
    const limitText = max.toLocaleString();
    let cut = false;
    const update = () => {
      const left = max - el.value.length;
      if (cut && left > 0) cut = false;
      const near = left <= Math.max(20, Math.round(max / 10));
      line.hidden = !cut && !near;
      if (cut) line.textContent = `The pasted text was cut: a message holds at most ${limitText} characters.`;
      else if (near) line.textContent = left === 1 ? '1 character left' : `${left.toLocaleString()} characters left`;
      line.classList.toggle('composer__count--full', cut || left <= 0);
    };
    el.addEventListener('paste', (ev) => {
      const pasted = ev.clipboardData ? ev.clipboardData.getData('text') : '';
      const kept = el.value.length - Math.abs((el.selectionEnd || 0) - (el.selectionStart || 0));
      if (pasted.length > max - kept) {
        // Updated after the browser has put in what fits.
        setTimeout(() => { cut = true; update(); }, 0);
      }
    });
    el.addEventListener('input', () => { cut = false; update(); });
    update();
    return update;
  }

  // ---- the top layer ----

  // Menus, pop-ups, banners and toasts that draw above every workspace and dialog carry the
  // popover attribute (popover="manual"). Whenever one stops being hidden it enters the
  // browser's top layer, above everything shown before it; a menu opened while a modal dialog
  // is open moves into that dialog first, so that it stays usable. Hidden again, it leaves the
  // top layer, and a menu that moved goes back to its place.
  const topHomes = new WeakMap();

  function topModal() {
    let found = null;
    for (const d of document.querySelectorAll('dialog[open]')) {
      try { if (d.matches(':modal')) found = d; } catch (_) { /* no modal state here */ }
    }
    return found;
  }

  function goHome(el) {
    const home = topHomes.get(el);
    if (!home) return;
    topHomes.delete(el);
    if (home.parent && home.parent.isConnected) home.parent.insertBefore(el, home.next && home.next.parentNode === home.parent ? home.next : null);
  }

  function raiseToTop(el) {
    if (!el || typeof el.showPopover !== 'function') return;
    if (el.matches('menu, [role="menu"]')) {
      const modal = topModal();
      if (!modal || !modal.contains(el)) goHome(el);
      if (modal && !modal.contains(el)) {
        topHomes.set(el, { parent: el.parentNode, next: el.nextSibling });
        modal.appendChild(el);
      }
    }
    try {
      if (el.matches(':popover-open')) el.hidePopover();
      el.showPopover();
    } catch (_) { /* not a popover of this document */ }
  }

  function dropFromTop(el) {
    if (!el || typeof el.hidePopover !== 'function') return;
    try { if (el.matches(':popover-open')) el.hidePopover(); } catch (_) { /* already gone */ }
    goHome(el);
  }

  function watchTopLayer() {
    if (typeof MutationObserver !== 'function' || typeof document === 'undefined') return;
    const sync = (el) => { if (el.hidden) dropFromTop(el); else raiseToTop(el); };
    new MutationObserver((records) => {
      for (const r of records) if (r.target.nodeType === 1 && r.target.hasAttribute('popover')) sync(r.target);
    }).observe(document.documentElement, { subtree: true, attributes: true, attributeFilter: ['hidden'] });
    const start = () => { for (const el of document.querySelectorAll('[popover]')) if (!el.hidden) raiseToTop(el); };
    if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
    else start();
  }
  watchTopLayer();

  // ---- placing a pop-up ----

  // The shell is drawn zoomed by the interface scale (CSS zoom), and engines report boxes under
  // a zoom differently: Chromium in the window's pixels, WebKit in the zoomed element's own (the
  // window's divided by its zoom). Pointer positions are the window's pixels in both, and a
  // pop-up's left and top are always its own pixels. Every pop-up is placed through placePopup,
  // in the window's pixels, whatever zoom it and its anchor are under.
  let boxesZoomed = null;

  function zoomOf(el) {
    if (!el || el.nodeType !== 1) return 1;
    if (typeof el.currentCSSZoom === 'number') return el.currentCSSZoom > 0 ? el.currentCSSZoom : 1;
    let z = 1;
    for (let e = el; e && e.nodeType === 1; e = e.parentElement) {
      const v = parseFloat(getComputedStyle(e).zoom);
      if (v > 0) z *= v;
    }
    return z;
  }

  // Whether getBoundingClientRect answers the window's pixels under a zoom: measured once on a
  // box drawn twice its size.
  function rectsZoomed() {
    if (boxesZoomed === null && typeof document !== 'undefined' && document.body) {
      const probe = document.createElement('div');
      probe.style.cssText = 'position:fixed;left:0;top:0;width:10px;height:10px;zoom:2;visibility:hidden;pointer-events:none';
      document.body.appendChild(probe);
      const w = probe.getBoundingClientRect().width;
      probe.remove();
      if (w > 0) boxesZoomed = w > 15;
    }
    return boxesZoomed !== false;
  }

  // An element's box in the window's pixels.
  function viewportRect(el) {
    const r = el.getBoundingClientRect();
    const z = rectsZoomed() ? 1 : zoomOf(el);
    if (z === 1) return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height };
    return { left: r.left * z, top: r.top * z, right: r.right * z, bottom: r.bottom * z, width: r.width * z, height: r.height * z };
  }

  // An element's box in its own pixels: those of its offsets, its scroll positions and its styles
  // (a list's rows measured to draw the rows in view).
  function ownRect(el) {
    const r = el.getBoundingClientRect();
    const z = rectsZoomed() ? zoomOf(el) : 1;
    if (z === 1) return r;
    return { left: r.left / z, top: r.top / z, right: r.right / z, bottom: r.bottom / z, width: r.width / z, height: r.height / z };
  }

  // Shows a pop-up (position: fixed) and places it in the window's pixels, wholly inside the
  // window with `margin` pixels to spare. `at` is a point ({x, y}: a pointer's clientX and
  // clientY), kept where it is unless the window's edge is too near; or an element to open beside
  // ({anchor}): below it with their left edges aligned (their right edges with `align: 'end'`),
  // else above it when it fits there, else as low as the window lets it. A pop-up taller than the
  // window, or than the room below its anchor with `below: true`, scrolls within it. Options:
  // margin (8), gap between anchor and pop-up (4), align, below, important (the positions set as
  // important, over rules that are).
  function placePopup(el, at, options) {
    if (!el || typeof window === 'undefined') return;
    const o = options || {};
    const margin = o.margin === undefined ? 8 : o.margin;
    const gap = o.gap === undefined ? 4 : o.gap;
    const prio = o.important ? 'important' : '';
    const set = (name, value) => el.style.setProperty(name, value, prio);
    el.hidden = false;
    if (el.hasAttribute('popover')) raiseToTop(el);
    set('max-height', '');
    set('max-width', '');
    const z = zoomOf(el);
    const vw = window.innerWidth || 1024;
    const vh = window.innerHeight || 768;
    let w = el.offsetWidth * z;
    let h = el.offsetHeight * z;
    if (w > vw - 2 * margin) {
      w = vw - 2 * margin;
      set('max-width', `${w / z}px`);
      set('overflow-x', 'auto');
    }
    let x;
    let y;
    if (at && at.anchor) {
      const r = viewportRect(at.anchor);
      x = o.align === 'end' ? r.right - w : r.left;
      const below = vh - margin - (r.bottom + gap);
      const above = r.top - gap - margin;
      y = r.bottom + gap;
      if (o.below) h = Math.min(h, Math.max(below, 0));
      else if (h > below && h <= above) y = r.top - gap - h;
    } else {
      x = Number(at && at.x) || 0;
      y = Number(at && at.y) || 0;
    }
    h = Math.min(h, vh - 2 * margin);
    x = Math.max(margin, Math.min(x, vw - margin - w));
    y = Math.max(margin, Math.min(y, vh - margin - h));
    if (h < el.offsetHeight * z - 0.5) {
      set('max-height', `${h / z}px`);
      set('overflow-y', 'auto');
    }
    set('left', `${x / z}px`);
    set('top', `${y / z}px`);
    // Where something around it moves its fixed box (a transformed ancestor), the box is moved
    // back by the difference.
    const got = viewportRect(el);
    if (Math.abs(got.left - x) > 0.5 || Math.abs(got.top - y) > 0.5) {
      set('left', `${(2 * x - got.left) / z}px`);
      set('top', `${(2 * y - got.top) / z}px`);
    }
  }

  // ---- what is on screen ----

  // Whether a view is on screen, wherever the page shows it: its classic tab, a workspace of the
  // shell that borrowed its panel, or a dialog. A view (a tab name, whose panel is panel-<name>,
  // else an element) is shown when nothing above it takes it out of the layout and it is not made
  // invisible. Views that redraw on events ask this; the one that opens a view draws it as it opens.
  function isShown(view) {
    const el = typeof view === 'string' ? (typeof document === 'undefined' ? null : document.getElementById(`panel-${view}`)) : view;
    if (!el || !el.isConnected) return false;
    const win = el.ownerDocument.defaultView;
    const style = (n) => (win && typeof win.getComputedStyle === 'function' ? win.getComputedStyle(n) : null);
    for (let n = el; n && n.nodeType === 1; n = n.parentElement) {
      if (n.hidden || (n.localName === 'dialog' && !n.hasAttribute('open'))) return false;
      const cs = style(n);
      if (cs && cs.display === 'none') return false;
    }
    const own = style(el);
    return !own || own.visibility !== 'hidden';
  }

  // ---- lists drawn again ----

  // Makes the children of host exactly the nodes given, in their order, moving only those out
  // of place: the rows a list keeps between draws are not laid out or painted anew. The row
  // holding the focus is never moved (a node taken out of the document loses the focus): the
  // rows standing before it that belong later are moved behind it instead.
  function placeChildren(host, nodes) {
    const keep = new Set(nodes);
    for (const child of Array.from(host.childNodes)) if (!keep.has(child)) child.remove();
    const active = typeof document !== 'undefined' ? document.activeElement : null;
    let at = host.firstChild;
    for (const node of nodes) {
      if (node === at) {
        at = at.nextSibling;
      } else if (active && node.parentNode === host && node.contains(active)) {
        const after = node.nextSibling;
        while (at !== node) { const next = at.nextSibling; host.insertBefore(at, after); at = next; }
        at = node.nextSibling;
      } else {
        host.insertBefore(node, at);
      }
    }
  }

  // Writes an element's text, changing its one text node in place when it has one: no node is
  // replaced, so nothing around it is styled again.
  function setText(el, text) {
    const node = el.firstChild;
    if (node && node.nodeType === 3 && !node.nextSibling) {
      if (node.data !== text) node.data = text;
    } else if (el.textContent !== text) el.textContent = text;
  }

  // ---- the stack of open dialogs ----

  // What the resident closes with Escape: the page's dialog elements, its pop-up menus (menu
  // elements of the top layer) and the layers a view registers with trackLayer (a dialog drawn
  // without the dialog element). They stack in the order they opened, those of the browser's top
  // layer (modal dialogs, menus) above the others, and Escape closes the top one only: a dialog
  // by its cancel event, as the browser does with a modal one (its own handler may refuse),
  // anything else by the closer it was registered with, else by hiding it.
  const closers = new WeakMap();
  let opened = [];
  let layerWatch = null;

  const isLayer = (el) => el.nodeType === 1 && (el.localName === 'dialog'
    || (el.localName === 'menu' && el.hasAttribute('popover')) || closers.has(el));
  const layerOpen = (el) => el.isConnected && (el.localName === 'dialog' ? el.hasAttribute('open') : !el.hidden);

  function inTopLayer(el) {
    try { return el.matches(':modal') || el.matches(':popover-open'); } catch (_) { return false; }
  }

  function noteLayer(el) {
    opened = opened.filter((e) => e !== el);
    if (layerOpen(el)) opened.push(el);
  }

  function noteRecords(records) {
    for (const r of records) if (isLayer(r.target)) noteLayer(r.target);
  }

  // Bottom to top.
  function openLayers() {
    if (layerWatch) noteRecords(layerWatch.takeRecords());
    opened = opened.filter(layerOpen);
    const known = new Set(opened);
    const before = typeof document === 'undefined' ? []
      : Array.from(document.querySelectorAll('dialog[open], menu[popover]:not([hidden])')).filter((e) => !known.has(e));
    const all = before.concat(opened);
    return all.filter((e) => !inTopLayer(e)).concat(all.filter(inTopLayer));
  }

  function closeLayer(el) {
    const close = closers.get(el);
    if (close) { close(el); return; }
    if (el.localName === 'dialog') {
      if (el.dispatchEvent(new Event('cancel', { cancelable: true })) && el.hasAttribute('open')) {
        try { el.close(); } catch (_) { el.removeAttribute('open'); }
      }
      return;
    }
    el.hidden = true;
  }

  // Closes the top open layer; answers whether there was one.
  function closeTopLayer() {
    const layers = openLayers();
    if (!layers.length) return false;
    closeLayer(layers[layers.length - 1]);
    return true;
  }

  // A layer of the page that is not a dialog element: open while not hidden, closed by `close`
  // (which also may be given for a dialog that closes otherwise than by its cancel event).
  function trackLayer(el, close) {
    if (!el) return;
    closers.set(el, typeof close === 'function' ? close : (e) => { e.hidden = true; });
    noteLayer(el);
  }

  function watchLayers() {
    if (typeof MutationObserver !== 'function' || typeof document === 'undefined' || typeof window === 'undefined') return;
    layerWatch = new MutationObserver(noteRecords);
    layerWatch.observe(document.documentElement, { subtree: true, attributes: true, attributeFilter: ['open', 'hidden'] });
    // Escape is the top layer's unless a handler on its way took it: one that prevented its
    // default, or one that closed a layer (a menu closing itself on Escape).
    let atStart = [];
    window.addEventListener('keydown', (ev) => { if (ev.key === 'Escape') atStart = openLayers(); }, true);
    window.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Escape' || ev.isComposing) return;
      const was = atStart;
      atStart = [];
      if (ev.defaultPrevented || was.some((e) => !layerOpen(e))) return;
      if (closeTopLayer()) ev.preventDefault();
    });
  }
  watchLayers();

  // ---- toasts ----

  // A toast given a `key` (options.key) takes the place of the one with the same key still
  // shown: its text and kind change and it stays for its whole time again, so that a run of
  // steps (the interface scale, say) shows one toast that follows them rather than a stack.
  const keyedToasts = new Map();

  function showToast(message, kind, duration, options) {
    const box = document.getElementById('toast-container');
    if (!box) return;
    const key = options && options.key ? String(options.key) : '';
    const held = key ? keyedToasts.get(key) : null;
    const el = held && held.el.isConnected ? held.el : document.createElement('div');
    el.className = kind ? `toast toast--${kind}` : 'toast';
    el.textContent = message === undefined || message === null ? '' : String(message);
    if (!el.isConnected) box.appendChild(el);
    // Above any dialog opened since the last toast.
    raiseToTop(box);
    if (held) clearTimeout(held.timer);
    const timer = setTimeout(() => {
      el.remove();
      if (key && keyedToasts.get(key) && keyedToasts.get(key).el === el) keyedToasts.delete(key);
    }, duration || 3200);
    if (key) keyedToasts.set(key, { el, timer });
  }

  // ---- the confirmation dialog ----

  let dialogQueue = Promise.resolve();

  function dismissDialog(dialog) {
    if (!dialog) return;
    try {
      if (dialog.open && typeof dialog.close === 'function') dialog.close();
    } catch (_) { /* already closed */ }
    if (dialog.open) dialog.removeAttribute('open');
    try {
      const active = document.activeElement;
      if (active && dialog.contains(active) && typeof active.blur === 'function') active.blur();
    } catch (_) { /* focus could not move */ }
    const before = dialog.style.display;
    dialog.style.display = 'none';
    void dialog.offsetHeight;
    dialog.style.display = before;
  }

  function runDialog(req) {
    const dialog = document.getElementById('confirm-dialog');
    if (!dialog || typeof dialog.showModal !== 'function') {
      const ask = typeof globalThis.confirm === 'function' ? globalThis.confirm : null;
      let ok = true;
      if (ask) {
        try { ok = !!ask.call(globalThis, req.message || 'Are you sure?'); } catch (_) { ok = true; }
      }
      return Promise.resolve({ ok, value: '', choice: '' });
    }
    const $ = (id) => document.getElementById(id);
    const title = $('confirm-title');
    const message = $('confirm-message');
    const okBtn = $('confirm-ok');
    const cancelBtn = $('confirm-cancel');
    const inputWrap = $('confirm-input-wrap');
    const input = $('confirm-input');
    const selectWrap = $('confirm-select-wrap');
    const select = $('confirm-select');
    const hasChoices = Array.isArray(req.choices) && req.choices.length > 0;

    if (title) title.textContent = req.title || 'Please confirm';
    if (message) message.textContent = req.message || 'Are you sure?';
    if (inputWrap) inputWrap.hidden = !req.input;
    if (input && req.input) input.value = req.inputValue === undefined || req.inputValue === null ? '' : String(req.inputValue);
    if (selectWrap) selectWrap.hidden = !hasChoices;
    if (select && hasChoices) {
      select.replaceChildren();
      const values = [];
      for (const pair of req.choices) {
        const [value, label] = Array.isArray(pair) ? pair : [pair && pair.value, pair && pair.label];
        const opt = document.createElement('option');
        opt.value = String(value);
        opt.textContent = String(label === undefined ? value : label);
        select.appendChild(opt);
        values.push(String(value));
      }
      const wanted = req.choiceValue === undefined || req.choiceValue === null ? null : String(req.choiceValue);
      select.value = wanted !== null && values.includes(wanted) ? wanted : values[0];
    }
    if (okBtn) {
      okBtn.textContent = req.confirmLabel || 'Confirm';
      okBtn.classList.toggle('btn--danger', !!req.danger);
    }
    if (cancelBtn) {
      cancelBtn.textContent = req.cancelLabel || 'Cancel';
      cancelBtn.hidden = !!req.hideCancel;
    }

    return new Promise((resolve) => {
      let done = false;
      const onOk = () => finish(true);
      const onCancel = () => finish(false);
      const onDialogCancel = (ev) => { ev.preventDefault(); finish(false); };
      const onKey = (ev) => {
        if (ev.key === 'Enter') { ev.preventDefault(); finish(true); }
      };
      // Tab goes round the dialog's controls: neither the dialog itself nor the page behind it
      // is ever a stop.
      const onTab = (ev) => {
        if (ev.key !== 'Tab' || ev.altKey || ev.ctrlKey || ev.metaKey) return;
        const stops = [...dialog.querySelectorAll('button, input, select, textarea')].filter((e) => !e.disabled && e.getClientRects().length > 0);
        if (!stops.length) return;
        const at = stops.indexOf(document.activeElement);
        const next = ev.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : (at < 0 || at === stops.length - 1 ? 0 : at + 1);
        ev.preventDefault();
        stops[next].focus();
      };
      function finish(ok) {
        if (done) return;
        done = true;
        const value = req.input && input ? input.value : '';
        const choice = hasChoices && select ? select.value : '';
        if (okBtn) okBtn.removeEventListener('click', onOk);
        if (cancelBtn) cancelBtn.removeEventListener('click', onCancel);
        dialog.removeEventListener('cancel', onDialogCancel);
        dialog.removeEventListener('keydown', onTab);
        if (input) input.removeEventListener('keydown', onKey);
        if (cancelBtn) cancelBtn.hidden = false;
        if (inputWrap) inputWrap.hidden = true;
        if (selectWrap) selectWrap.hidden = true;
        dismissDialog(dialog);
        resolve({ ok, value, choice });
      }
      if (okBtn) okBtn.addEventListener('click', onOk);
      if (cancelBtn) cancelBtn.addEventListener('click', onCancel);
      dialog.addEventListener('cancel', onDialogCancel);
      dialog.addEventListener('keydown', onTab);
      if (input && req.input) input.addEventListener('keydown', onKey);
      try {
        dialog.showModal();
      } catch (_) {
        finish(false);
        return;
      }
      try {
        if (req.input && input) { input.focus(); input.select(); }
        else if (hasChoices && select) select.focus();
        // A question whose answer cannot be undone (log out and quit, delete) starts on Cancel,
        // so that Enter pressed out of habit keeps things as they are.
        else if (req.danger && cancelBtn && !cancelBtn.hidden) cancelBtn.focus();
        else if (okBtn) okBtn.focus();
      } catch (_) { /* focus is a nicety */ }
    });
  }

  function queueDialog(req) {
    const next = dialogQueue.then(() => runDialog(req));
    dialogQueue = next.catch(() => {});
    return next;
  }

  function confirm(req) {
    return queueDialog(req || {}).then((r) => r.ok);
  }

  // prompt, choose and alert take either one request record or their fields in order.
  function fields(args, names) {
    if (args.length === 1 && args[0] && typeof args[0] === 'object' && !Array.isArray(args[0])) return args[0];
    const rec = {};
    names.forEach((n, i) => { rec[n] = args[i]; });
    return rec;
  }

  function prompt(...args) {
    const r = fields(args, ['title', 'message', 'confirmLabel', 'value']);
    return queueDialog({
      title: r.title, message: r.message, confirmLabel: r.confirmLabel || 'OK', cancelLabel: r.cancelLabel,
      input: true, inputValue: r.value,
    }).then((res) => (res.ok ? res.value : null));
  }

  function choose(...args) {
    const r = fields(args, ['title', 'message', 'confirmLabel', 'cancelLabel', 'hideCancel', 'choices', 'value']);
    return queueDialog({
      title: r.title, message: r.message, confirmLabel: r.confirmLabel || 'OK', cancelLabel: r.cancelLabel,
      hideCancel: r.hideCancel, choices: r.choices, choiceValue: r.value,
    }).then((res) => (res.ok ? res.choice : null));
  }

  function alert(...args) {
    const r = fields(args, ['title', 'message', 'confirmLabel']);
    return queueDialog({ title: r.title, message: r.message, confirmLabel: r.confirmLabel || 'OK', hideCancel: true })
      .then((res) => res.ok);
  }

  // Asks with the confirmation dialog and, once the resident confirms, runs the action (a
  // function answering a promise): success shows `success` as a success toast, failure the
  // error's text, else `failure`, as a `failureKind` toast (warning by default). Answers whether
  // the action ran and succeeded.
  async function confirmThen(question, action, outcome) {
    const o = outcome || {};
    if (!(await confirm(question))) return false;
    try {
      await action();
    } catch (err) {
      showToast(errText(err) || o.failure || 'That did not work.', o.failureKind || 'warning');
      return false;
    }
    if (o.success) showToast(o.success, 'success');
    return true;
  }

  // ---- a view's own menu ----

  // The page's one menu element (#context-menu) as one view's own: `owner` marks it, so a view
  // hides only a menu it opened. Entries are { label, run, disabled, title }; a chosen entry
  // closes the menu and gives the focus back to the origin element before it runs.
  function ownedMenu(owner, ariaLabel) {
    const MARGIN = 8;
    const element = () => document.getElementById('context-menu');

    function hide() {
      const menu = element();
      if (menu && menu.dataset.owner === owner) { menu.hidden = true; menu.replaceChildren(); delete menu.dataset.owner; }
    }

    function show(entries, x, y, origin) {
      const menu = element();
      if (!menu) return;
      menu.replaceChildren();
      menu.dataset.owner = owner;
      menu.setAttribute('role', 'menu');
      if (ariaLabel) menu.setAttribute('aria-label', ariaLabel);
      for (const entry of entries) {
        const li = document.createElement('li');
        li.setAttribute('role', 'none');
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'context-menu__item';
        b.setAttribute('role', 'menuitem');
        b.textContent = entry.label;
        if (entry.disabled) { b.disabled = true; if (entry.title) b.title = entry.title; }
        b.addEventListener('click', (ev) => {
          ev.stopPropagation();
          hide();
          if (origin && typeof origin.focus === 'function' && origin.isConnected) origin.focus();
          entry.run();
        });
        li.appendChild(b);
        menu.appendChild(li);
      }
      placePopup(menu, { x, y }, { margin: MARGIN });
      const first = menu.querySelector('button:not([disabled])');
      if (first) first.focus();
    }

    function isOpen() {
      const menu = element();
      return !!menu && !menu.hidden && menu.dataset.owner === owner;
    }

    return { show, hide, isOpen };
  }

  return { bindAutoGrowTextarea, watchLength, raiseToTop, placePopup, viewportRect, ownRect, isShown, placeChildren, setText, openLayers, closeTopLayer, trackLayer, showToast, confirm, dismissDialog, prompt, choose, alert, confirmThen, ownedMenu };
};
