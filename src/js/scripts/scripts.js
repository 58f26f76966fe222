// The LSL scripts view: the resident's scripts beside an editor that highlights LSL, completes
// and explains names from the region's syntax data and the script's own declarations, finds
// text and jumps to lines, keeps its own undo history, re-indents through the core's formatter,
// keeps unsaved text as a draft, and saves with the compiler's messages as clickable diagnostics.
const QuorScripts = (() => {
  'use strict';

  const DRAFT_PREFIX = 'corvale-script-draft:';
  const DOWNLOAD_TIMEOUT_MS = 30000;
  const CREATE_TIMEOUT_MS = 15000;
  const UNDO_MERGE_MS = 600;
  const UNDO_MAX = 200;
  const FIND_MAX = 5000;
  const COMPLETE_MAX = 8;
  const CONTEXT_WINDOW = 800;
  const OUTLINE_IDLE_MS = 400;
  const NAME_WINDOW = 64;
  const BLUR_CLOSE_MS = 120;
  const TYPE_WORDS = ['integer', 'float', 'string', 'key', 'vector', 'rotation', 'quaternion', 'list'];
  const TOOL_IDS = ['script-find-open', 'script-format', 'script-copy-ids', 'script-send', 'script-rename'];

  const state = {
    syntax: null,
    syntaxLoading: false,
    tables: emptyTables(),
    open: null, // { itemId, assetId, creatorId, lastOwnerId, name, savedText, dirty }
    outline: { vars: new Map(), funcs: new Map(), states: [] },
    outlineText: null,
    outlineTables: null,
    outlineTimer: null,
    drawnLines: [0, 0],
    undo: [],
    redo: [],
    lastSnapshotAt: 0,
    matches: [],
    matchIndex: -1,
    mark: null,
    generation: 0,
    downloads: QuorUtils.downloadWaiters(DOWNLOAD_TIMEOUT_MS, 'The script download timed out.'),
    creation: QuorUtils.creationWaiter(CREATE_TIMEOUT_MS, 'The sim did not confirm the new script.'),
    saving: false,
    renderQueued: false,
    lineCount: -1,
    docsExpanded: true,
    blurTimer: null,
  };
  const drafts = QuorUtils.draftStore(DRAFT_PREFIX);
  const items = QuorUtils.itemList({
    boxId: 'scripts-items', statusId: 'scripts-status', filterId: 'scripts-filter',
    noun: 'scripts', unnamed: 'Unnamed script',
    fetch: () => QuorTransport.listScripts(), field: 'scripts', failed: 'Could not load scripts.',
    openId: () => (state.open ? state.open.itemId : null),
  });
  let wired = false;

  const $ = (id) => document.getElementById(id);
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const esc = (v) => QuorUtils.escapeHtml(str(v));

  function emptyTables() {
    return { types: new Set(), controls: new Set(), functions: new Map(), events: new Map(), constants: new Map() };
  }

  function errText(err, fallback) {
    const t = QuorUtils.errText(err);
    return t || fallback;
  }

  function online() { return QuorState.gridOnline(); }

  function input() { return $('script-input'); }

  // ---- syntax tables ----

  function buildTables(data) {
    const t = emptyTables();
    const list = (v) => (Array.isArray(v) ? v : []);
    for (const w of list(data.types)) t.types.add(str(w));
    for (const w of list(data.controls)) t.controls.add(str(w));
    for (const e of list(data.functions)) if (e && e.name) t.functions.set(str(e.name), e);
    for (const e of list(data.events)) if (e && e.name) t.events.set(str(e.name), e);
    for (const e of list(data.constants)) if (e && e.name) t.constants.set(str(e.name), e);
    return t;
  }

  function isSyntaxWord(tables, name) {
    return tables.types.has(name) || tables.controls.has(name) || tables.functions.has(name)
      || tables.events.has(name) || tables.constants.has(name);
  }

  // ---- highlighting ----

  const TOKEN = /\/\/[^\n]*|\/\*[\s\S]*?(?:\*\/|$)|"(?:[^"\\\n]|\\[^\n])*(?:"|$(?![\s\S]))|\b0x[0-9a-fA-F]+\b|\b\d+(?:\.\d*)?(?:[eE][+-]?\d+)?\b|\.\d+(?:[eE][+-]?\d+)?\b|[A-Za-z_][A-Za-z0-9_]*/g;

  function wordClass(tables, word) {
    if (tables.types.has(word)) return 'lsl-typ';
    if (tables.controls.has(word) || word === 'state_entry') return 'lsl-kw';
    if (tables.functions.has(word)) return 'lsl-fn';
    if (tables.events.has(word)) return 'lsl-ev';
    if (tables.constants.has(word)) return 'lsl-const';
    return '';
  }

  function tokenClass(tables, token, loaded) {
    const c = token[0];
    if (c === '/' && (token[1] === '/' || token[1] === '*')) return 'lsl-cmt';
    if (c === '"') return 'lsl-str';
    if (/[0-9.]/.test(c)) return 'lsl-num';
    return loaded ? wordClass(tables, token) : '';
  }

  // HTML of one piece of text: every piece is escaped, classed tokens wrapped in a span.
  function highlightPiece(text, tables, loaded) {
    let out = '';
    let last = 0;
    TOKEN.lastIndex = 0;
    let m;
    while ((m = TOKEN.exec(text)) !== null) {
      const token = m[0];
      if (!token) { TOKEN.lastIndex += 1; continue; }
      // A string left open at a line feed is no token: its opening quote stays plain.
      if (token[0] === '"' && token.length > 1 && token[token.length - 1] !== '"' && m.index + token.length < text.length) {
        TOKEN.lastIndex = m.index + 1;
        continue;
      }
      if (token === '"' && m.index + 1 < text.length) { TOKEN.lastIndex = m.index + 1; continue; }
      const cls = tokenClass(tables, token, loaded);
      out += esc(text.slice(last, m.index));
      out += cls ? `<span class="${cls}">${esc(token)}</span>` : esc(token);
      last = m.index + token.length;
    }
    return out + esc(text.slice(last));
  }

  function highlightHtml(text, tables, loaded, mark) {
    let html;
    if (mark && mark.start < mark.end && mark.end <= text.length && mark.start >= 0) {
      html = highlightPiece(text.slice(0, mark.start), tables, loaded)
        + `<span class="lsl-mark">${highlightPiece(text.slice(mark.start, mark.end), tables, loaded)}</span>`
        + highlightPiece(text.slice(mark.end), tables, loaded);
    } else {
      html = highlightPiece(text, tables, loaded);
    }
    return html + '\n';
  }

  // ---- highlighting a window of lines ----
  // A large script is drawn a screenful at a time: each line's markup is kept by its text and
  // by whether it starts inside a block comment, so a keystroke highlights only the line it
  // changed, and only the lines in view (with a margin) are in the document.

  const LINE_CACHE_MAX = 50000;
  const WINDOW_MARGIN_LINES = 40;
  const WINDOW_LINES_UNMEASURED = 400;
  // By the line's text, one map for lines that start inside a block comment and one for the
  // others (a key made of the two would be a new string for every line at every key).
  const lineCache = { tables: null, loaded: false, plain: new Map(), inComment: new Map() };
  const clearLineCache = () => { lineCache.plain.clear(); lineCache.inComment.clear(); };

  // Whether a block comment is still open at the end of the line (strings and line comments
  // read as the highlighter reads them).
  function endsInComment(line, open) {
    let i = 0;
    while (i < line.length) {
      if (open) {
        const close = line.indexOf('*/', i);
        if (close < 0) return true;
        open = false;
        i = close + 2;
        continue;
      }
      const c = line[i];
      if (c === '/' && line[i + 1] === '/') return false;
      if (c === '/' && line[i + 1] === '*') { open = true; i += 2; continue; }
      if (c === '"') {
        let j = i + 1;
        while (j < line.length && line[j] !== '"') j += line[j] === '\\' ? 2 : 1;
        i = j < line.length ? j + 1 : i + 1;  // a string left open stays plain from its quote
        continue;
      }
      i += 1;
    }
    return open;
  }

  // One line's markup; `last` for the text's last line, where a string may run to the end.
  function lineHtml(line, open, last, tables, loaded) {
    // Read with its line feed, as in the whole text (a string left open ends there), which is
    // then taken out again: the last line feed of the markup, perhaps inside a comment's span.
    const piece = (t) => {
      if (last) return highlightPiece(t, tables, loaded);
      const html = highlightPiece(`${t}\n`, tables, loaded);
      const k = html.lastIndexOf('\n');
      return html.slice(0, k) + html.slice(k + 1);
    };
    if (!open) return piece(line);
    const close = line.indexOf('*/');
    if (close < 0) return line ? `<span class="lsl-cmt">${esc(line)}</span>` : '';
    return `<span class="lsl-cmt">${esc(line.slice(0, close + 2))}</span>${piece(line.slice(close + 2))}`;
  }

  function cachedLine(line, open) {
    const lines = open ? lineCache.inComment : lineCache.plain;
    let entry = lines.get(line);
    if (!entry) {
      if (lineCache.plain.size + lineCache.inComment.size >= LINE_CACHE_MAX) clearLineCache();
      entry = { after: endsInComment(line, open), html: null, lastHtml: null };
      lines.set(line, entry);
    }
    return entry;
  }

  // The markup of lines from..to of the text, the marked range wrapped; spacers of the missing
  // lines' height above and below keep the overlay as tall as the text.
  function windowHtml(lines, from, to, tables, loaded, mark, lineHeightPx) {
    if (lineCache.tables !== tables || lineCache.loaded !== loaded) {
      lineCache.tables = tables;
      lineCache.loaded = loaded;
      clearLineCache();
    }
    const hasMark = mark && mark.start < mark.end && mark.start >= 0;
    let open = false;
    let offset = 0;
    const out = [];
    for (let i = 0; i < to; i += 1) {
      const line = lines[i];
      const entry = cachedLine(line, open);
      if (i >= from) {
        const last = i === lines.length - 1;
        const end = offset + line.length;
        if (hasMark && mark.start < end && mark.end > offset) {
          const a = Math.max(0, mark.start - offset);
          const b = Math.min(line.length, mark.end - offset);
          const part = (t) => highlightPiece(t, tables, loaded);
          out.push(`${part(line.slice(0, a))}<span class="lsl-mark">${part(line.slice(a, b))}</span>${part(line.slice(b))}`);
        } else {
          const field = last ? 'lastHtml' : 'html';
          if (entry[field] === null) entry[field] = lineHtml(line, open, last, tables, loaded);
          out.push(entry[field]);
        }
      }
      open = entry.after;
      offset += line.length + 1;
    }
    const gap = (n) => `<span class="script-code__gap" style="display:block;height:${n * lineHeightPx}px"></span>`;
    const before = from > 0 ? gap(from) : '';
    const after = to < lines.length ? `\n${gap(lines.length - to)}` : '';
    return `${before}${out.join('\n')}${after}\n`;
  }

  // ---- outline ----

  // The outline of a text, built once per text and only when something asks for it.
  function outlineOf(text) {
    if (state.outlineText !== text) {
      state.outline = buildOutline(text, state.tables);
      state.outlineText = text;
      state.outlineTables = state.tables;
    } else if (state.outlineTables !== state.tables) {
      state.outline = buildOutline(text, state.tables);
      state.outlineTables = state.tables;
    }
    return state.outline;
  }

  function buildOutline(text, tables) {
    const vars = new Map();
    const funcs = new Map();
    const states = [];
    const typeRe = new RegExp(`\\b(${TYPE_WORDS.join('|')})\\s+([A-Za-z_][A-Za-z0-9_]*)`, 'g');
    let m;
    while ((m = typeRe.exec(text)) !== null) {
      if (!isSyntaxWord(tables, m[2])) vars.set(m[2], m[1]);
      typeRe.lastIndex = m.index + m[1].length;
    }
    const fnRe = new RegExp(`(?:^|\\n)[ \\t]*(?:(${TYPE_WORDS.join('|')})[ \\t]+)?([A-Za-z_][A-Za-z0-9_]*)[ \\t]*\\(([^()\\n]*)\\)[ \\t]*(?:\\n[ \\t]*)?\\{`, 'g');
    while ((m = fnRe.exec(text)) !== null) {
      const name = m[2];
      if (!isSyntaxWord(tables, name) && name !== 'default' && !TYPE_WORDS.includes(name)) funcs.set(name, { ret: m[1] || '', args: m[3].trim() });
      fnRe.lastIndex = m.index + 1;
    }
    const stateRe = /(?:^|\n)[ \t]*state[ \t]+([A-Za-z_][A-Za-z0-9_]*)/g;
    while ((m = stateRe.exec(text)) !== null) if (!states.includes(m[1])) states.push(m[1]);
    return { vars, funcs, states };
  }

  // ---- completion ----

  function argsText(entry) {
    const args = Array.isArray(entry.args) ? entry.args : [];
    return args.map((a) => `${str(a.type)} ${str(a.name)}`.trim()).join(', ');
  }

  function retPrefix(ret) { return ret ? `${ret} ` : ''; }

  function completions(prefix, outline, tables) {
    if (prefix.length < 2) return [];
    const want = prefix.toLowerCase();
    const out = [];
    const seen = new Set();
    const take = (name, detail, kind) => {
      if (out.length >= COMPLETE_MAX || seen.has(name)) return;
      if (name === prefix || !name.toLowerCase().startsWith(want)) return;
      seen.add(name);
      out.push({ name, detail, kind });
    };
    for (const [name, f] of outline.funcs) take(name, `${retPrefix(f.ret)}${name}(${f.args})`, 'user');
    for (const [name, type] of outline.vars) take(name, type, 'var');
    for (const name of outline.states) take(name, 'state', 'state');
    for (const [name, f] of tables.functions) take(name, `${retPrefix(f.return)}${name}(${argsText(f)})`, 'fn');
    for (const [name, c] of tables.constants) take(name, c.value ? `${str(c.type)} = ${str(c.value)}` : str(c.type), 'const');
    for (const [name, e] of tables.events) take(name, `${name}(${argsText(e)})`, 'ev');
    for (const name of tables.types) take(name, 'type', 'type');
    for (const name of tables.controls) take(name, 'keyword', 'kw');
    return out;
  }

  function prefixAt(text, caret) {
    const m = /[A-Za-z_][A-Za-z0-9_]*$/.exec(text.slice(Math.max(0, caret - 256), caret));
    return m ? m[0] : '';
  }

  // ---- call context ----

  function callContext(text, caret) {
    const from = Math.max(0, caret - CONTEXT_WINDOW);
    let depth = 0;
    let commas = 0;
    for (let i = caret - 1; i >= from; i -= 1) {
      const c = text[i];
      if (c === ')') depth += 1;
      else if (c === '(') {
        if (depth === 0) {
          const before = text.slice(Math.max(0, i - NAME_WINDOW), i);
          const m = /([A-Za-z_][A-Za-z0-9_]*)\s*$/.exec(before);
          return m ? { name: m[1], index: commas } : null;
        }
        depth -= 1;
      } else if (depth === 0 && c === ',') commas += 1;
      else if (depth === 0 && (c === ';' || c === '{' || c === '}')) return null;
    }
    return null;
  }

  // ---- drafts ----

  function saveDraftNow() {
    const o = state.open;
    const el = input();
    if (!o || !o.dirty || !el) return;
    drafts.keep(o.itemId, el.value);
  }

  // ---- list ----

  const renderList = items.render;

  async function loadSyntax() {
    if (state.syntax || state.syntaxLoading || !online()) return;
    state.syntaxLoading = true;
    try {
      const answer = await QuorTransport.lslLanguage();
      if (answer && answer.ok === true) {
        state.syntax = answer;
        state.tables = buildTables(answer);
        if (state.open) requestRender();
      }
    } catch (_) { /* the editor works without syntax words until a later activation */ }
    state.syntaxLoading = false;
  }

  function activate() {
    items.load(false);
    loadSyntax();
    renderList();
  }

  function reload() { return items.load(true); }

  // Opens the script with this inventory id; answers whether it was found.
  const openItem = (itemId) => items.openById(itemId, openScript);

  // ---- editor state ----

  const editor = QuorUtils.itemEditor({
    prefix: 'script', toolIds: TOOL_IDS, panelId: 'panel-scripts',
    current: () => state.open, saving: () => state.saving, drafts,
  });
  const { setState, setTools, updateSaveButton, markDirty, openEditor } = editor;

  function markClean() {
    if (!state.open) return;
    state.open.dirty = false;
    setState('Saved', '');
    updateSaveButton();
  }

  function reevaluateDirty() {
    const el = input();
    if (!state.open || !el) return;
    if (el.value === state.open.savedText) markClean();
    else { state.open.dirty = false; markDirty(); }
  }

  // ---- rendering ----

  function requestRender() {
    if (state.renderQueued) return;
    state.renderQueued = true;
    const raf = globalThis.requestAnimationFrame ? globalThis.requestAnimationFrame.bind(globalThis) : (fn) => setTimeout(fn, 16);
    raf(() => {
      state.renderQueued = false;
      renderEditor();
    });
  }

  function syncScroll() {
    const el = input();
    const hl = $('script-highlight');
    const gutter = $('script-gutter');
    if (!el) return;
    if (hl) {
      hl.scrollTop = el.scrollTop;
      hl.scrollLeft = el.scrollLeft;
    }
    if (gutter) gutter.scrollTop = el.scrollTop;
    // Scrolled near the edge of the drawn lines: draw the lines now in view.
    const lh = lineHeight(el);
    const first = Math.floor(el.scrollTop / lh);
    const lastShown = Math.ceil((el.scrollTop + el.clientHeight) / lh);
    const [from, to] = state.drawnLines;
    if (el.clientHeight > 0 && ((first < from + 5 && from > 0) || (lastShown > to - 5 && to < state.lineCount)) && !state.renderQueued) requestRender();
  }

  function renderEditor() {
    const el = input();
    const hl = $('script-highlight');
    const gutter = $('script-gutter');
    const text = el ? el.value : '';
    const all = text.split('\n');
    if (hl) {
      const lh = lineHeight(el || hl);
      const height = el ? el.clientHeight : 0;
      let from = 0;
      let to = Math.min(all.length, WINDOW_LINES_UNMEASURED);
      if (height > 0) {
        const top = el.scrollTop;
        from = Math.max(0, Math.floor(top / lh) - WINDOW_MARGIN_LINES);
        to = Math.min(all.length, Math.ceil((top + height) / lh) + WINDOW_MARGIN_LINES);
      }
      hl.innerHTML = windowHtml(all, from, Math.max(to, from), state.tables, !!state.syntax, state.mark, lh);
      state.drawnLines = [from, to];
    }
    // The outline is built later, when nothing is typed for a moment.
    if (state.outlineTimer) clearTimeout(state.outlineTimer);
    state.outlineTimer = setTimeout(() => { state.outlineTimer = null; const e = input(); if (e) outlineOf(e.value); }, OUTLINE_IDLE_MS);
    const lines = all.length;
    if (gutter && lines !== state.lineCount) {
      let numbers = '';
      for (let i = 1; i <= lines; i += 1) numbers += `${i}\n`;
      gutter.textContent = numbers;
      state.lineCount = lines;
    }
    syncScroll();
  }

  function lineHeight(el) {
    const v = parseFloat(globalThis.getComputedStyle ? getComputedStyle(el).lineHeight : '');
    return Number.isFinite(v) ? v : 19;
  }

  function scrollToOffset(offset) {
    const el = input();
    if (!el) return;
    const before = el.value.slice(0, offset);
    const line = (before.match(/\n/g) || []).length;
    const column = offset - (before.lastIndexOf('\n') + 1);
    el.scrollTop = Math.max(0, line * lineHeight(el) - el.clientHeight / 2);
    el.scrollLeft = Math.max(0, column * 7.8 - el.clientWidth / 2);
    syncScroll();
  }

  // ---- undo ----

  function snapshot(force) {
    const el = input();
    if (!el || !state.open) return;
    const now = Date.now();
    const top = state.undo[state.undo.length - 1];
    if (!force && top && now - state.lastSnapshotAt < UNDO_MERGE_MS) return;
    state.lastSnapshotAt = now;
    state.redo = [];
    if (top && top.text === el.value) return;
    state.undo.push({ text: el.value, start: el.selectionStart, end: el.selectionEnd });
    if (state.undo.length > UNDO_MAX) state.undo.shift();
  }

  function restore(from, to) {
    const el = input();
    if (!el || el.disabled || !from.length) return;
    to.push({ text: el.value, start: el.selectionStart, end: el.selectionEnd });
    const s = from.pop();
    el.value = s.text;
    try { el.setSelectionRange(s.start, s.end); } catch (_) { /* detached */ }
    el.focus();
    state.mark = null;
    state.matches = [];
    reevaluateDirty();
    closeCompletion();
    requestRender();
    updateSignature();
  }

  function undo() { restore(state.undo, state.redo); }
  function redo() { restore(state.redo, state.undo); }

  // ---- completion list ----

  function closeCompletion() {
    const box = $('script-complete');
    if (box) {
      box.replaceChildren();
      box.hidden = true;
    }
  }

  function currentCandidates() {
    const el = input();
    if (!el || !state.open || el.disabled) return [];
    const prefix = prefixAt(el.value, el.selectionStart);
    return prefix.length < 2 ? [] : completions(prefix, outlineOf(el.value), state.tables);
  }

  function renderCompletion() {
    const box = $('script-complete');
    if (!box) return;
    const el = input();
    // Candidates come from the outline of the text as typed, so a name declared a moment ago is
    // offered.
    const list = el ? currentCandidates() : [];
    box.replaceChildren();
    box.hidden = list.length === 0;
    list.forEach((c, i) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'script-complete__item' + (i === 0 ? ' script-complete__item--first' : '');
      b.setAttribute('role', 'option');
      b.setAttribute('aria-selected', i === 0 ? 'true' : 'false');
      b.tabIndex = -1;
      b.title = c.detail || c.name;
      const name = document.createElement('span');
      name.className = 'script-complete__name';
      name.textContent = c.name;
      const detail = document.createElement('span');
      detail.className = 'script-complete__detail';
      detail.textContent = c.detail;
      b.append(name, detail);
      b.addEventListener('mousedown', (ev) => {
        ev.preventDefault();
        insertCompletion(c);
      });
      box.appendChild(b);
    });
  }

  function insertCompletion(c) {
    const el = input();
    if (!el || el.disabled) return;
    snapshot(true);
    const caret = el.selectionStart;
    const prefix = prefixAt(el.value, caret);
    const start = caret - prefix.length;
    let insert = c.name;
    let caretAt = start + insert.length;
    const syntaxFn = state.tables.functions.get(c.name);
    const userFn = outlineOf(input() ? input().value : '').funcs.get(c.name);
    if (c.kind === 'fn' || c.kind === 'user' || (!c.kind && (syntaxFn || userFn))) {
      const takesArgs = c.kind === 'fn' || (!c.kind && syntaxFn)
        ? Array.isArray(syntaxFn && syntaxFn.args) && syntaxFn.args.length > 0
        : !!(userFn && userFn.args);
      insert += '()';
      caretAt = start + c.name.length + (takesArgs ? 1 : 2);
    }
    el.value = el.value.slice(0, start) + insert + el.value.slice(el.selectionEnd);
    try { el.setSelectionRange(caretAt, caretAt); } catch (_) { /* detached */ }
    markDirty();
    requestRender();
    updateSignature();
    closeCompletion();
  }

  // ---- signature bar ----

  function docsExpanded() {
    const s = typeof QuorSettings !== 'undefined' ? QuorSettings : null;
    if (s && typeof s.get === 'function') {
      const v = s.get('scriptDocsExpanded');
      return v === undefined || v === null ? true : !!v;
    }
    return state.docsExpanded;
  }

  function setDocsExpanded(v) {
    const s = typeof QuorSettings !== 'undefined' ? QuorSettings : null;
    if (s && typeof s.set === 'function') s.set('scriptDocsExpanded', v);
    else state.docsExpanded = v;
  }

  function hideSignature() {
    const bar = $('script-signature');
    if (bar) bar.hidden = true;
  }

  function updateSignature() {
    const bar = $('script-signature');
    const textEl = $('script-signature-text');
    const toggle = $('script-doc-toggle');
    const doc = $('script-doc');
    const el = input();
    if (!bar || !textEl || !el || !state.open || el.disabled) { hideSignature(); return; }
    const ctx = callContext(el.value, el.selectionStart);
    const entry = ctx ? (state.tables.functions.get(ctx.name) || state.tables.events.get(ctx.name)) : null;
    const user = ctx && !entry ? outlineOf(el.value).funcs.get(ctx.name) : null;
    if (!ctx || (!entry && !user)) { hideSignature(); return; }
    let docHtml = '';
    if (entry) {
      const args = Array.isArray(entry.args) ? entry.args : [];
      const parts = args.map((a, i) => {
        const t = esc(`${str(a.type)} ${str(a.name)}`.trim());
        return i === ctx.index ? `<b>${t}</b>` : t;
      });
      textEl.innerHTML = `${esc(retPrefix(entry.return))}<span class="sig-name">${esc(ctx.name)}</span>(${parts.join(', ')})`;
      bar.title = str(entry.tooltip);
      if (entry.tooltip || args.some((a) => a && a.tooltip)) {
        docHtml = entry.tooltip ? `<p class="script-doc__text">${esc(entry.tooltip)}</p>` : '';
        args.forEach((a, i) => {
          const cls = 'script-doc__arg' + (i === ctx.index ? ' script-doc__arg--current' : '');
          const tip = a.tooltip ? ` — ${esc(a.tooltip)}` : '';
          docHtml += `<div class="${cls}">${esc(`${str(a.type)} ${str(a.name)}`.trim())}${tip}</div>`;
        });
      }
    } else {
      textEl.innerHTML = `<span class="sig-name">${esc(ctx.name)}</span>(${esc(user.args)})`;
      bar.title = '';
    }
    bar.hidden = false;
    const open = docsExpanded();
    if (toggle) {
      toggle.hidden = !docHtml;
      const label = open ? 'Hide description' : 'Show description';
      toggle.title = label;
      toggle.setAttribute('aria-label', label);
      toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
    }
    if (doc) {
      doc.innerHTML = docHtml;
      doc.hidden = !docHtml || !open;
    }
  }

  function flipDocs() {
    setDocsExpanded(!docsExpanded());
    updateSignature();
  }

  // ---- find and go to line ----

  function findOpen() {
    const bar = $('script-find');
    const field = $('script-find-input');
    const el = input();
    if (!bar || !field || !state.open) return;
    bar.hidden = false;
    if (el) {
      const sel = el.value.slice(el.selectionStart, el.selectionEnd);
      if (sel && sel.length < 200 && !sel.includes('\n')) field.value = sel;
    }
    field.focus();
    field.select();
    runFind(true);
  }

  function findClose() {
    const bar = $('script-find');
    if (bar) bar.hidden = true;
    state.matches = [];
    state.matchIndex = -1;
    state.mark = null;
    setFindCount('');
    requestRender();
    const el = input();
    if (el && !el.disabled) el.focus();
  }

  function findIsOpen() { const bar = $('script-find'); return !!bar && !bar.hidden; }

  function setFindCount(text) { const c = $('script-find-count'); if (c) c.textContent = text; }

  function goToLine(n) {
    const el = input();
    if (!el) return;
    const lines = el.value.split('\n');
    const line = Math.min(Math.max(n, 1), lines.length);
    let start = 0;
    for (let i = 0; i < line - 1; i += 1) start += lines[i].length + 1;
    state.matches = [];
    state.matchIndex = -1;
    state.mark = { start, end: start + lines[line - 1].length };
    setFindCount('0/0');
    requestRender();
    scrollToOffset(start);
  }

  function runFind(fresh) {
    const field = $('script-find-input');
    const el = input();
    if (!field || !el) return;
    const q = field.value;
    if (!q) {
      state.matches = [];
      state.mark = null;
      setFindCount('');
      requestRender();
      return;
    }
    const jump = /^:(\d+)$/.exec(q);
    if (jump) { goToLine(parseInt(jump[1], 10)); return; }
    if (fresh) {
      const hay = el.value.toLowerCase();
      const needle = q.toLowerCase();
      state.matches = [];
      let at = hay.indexOf(needle);
      while (at >= 0 && state.matches.length < FIND_MAX) {
        state.matches.push(at);
        at = hay.indexOf(needle, at + needle.length);
      }
      state.matchIndex = state.matches.length ? 0 : -1;
    }
    showMatch(q.length);
  }

  function showMatch(len) {
    if (!state.matches.length) {
      state.mark = null;
      setFindCount('0/0');
      requestRender();
      return;
    }
    const start = state.matches[state.matchIndex];
    state.mark = { start, end: start + len };
    setFindCount(`${state.matchIndex + 1}/${state.matches.length}`);
    requestRender();
    scrollToOffset(start);
  }

  function findStep(dir) {
    const field = $('script-find-input');
    if (!field || !state.matches.length) { runFind(true); return; }
    state.matchIndex = (state.matchIndex + dir + state.matches.length) % state.matches.length;
    showMatch(field.value.length);
  }

  // ---- opening ----

  function clearDiagnostics() {
    const box = $('script-diagnostics');
    if (box) {
      box.replaceChildren();
      box.hidden = true;
    }
  }

  async function openScript(entry) {
    if (!entry) return;
    if (state.open && state.open.dirty && !(await editor.discardChanges('This script'))) return;
    state.generation += 1;
    const gen = state.generation;
    state.open = {
      itemId: entry.itemId, assetId: str(entry.assetId), creatorId: str(entry.creatorId),
      lastOwnerId: str(entry.lastOwnerId), name: str(entry.name), savedText: '', dirty: false,
    };
    state.undo = [];
    state.redo = [];
    setTools(true);
    if (findIsOpen()) findClose();
    const title = $('script-name');
    if (title) title.textContent = state.open.name || 'Unnamed script';
    const el = input();
    if (el) {
      el.value = '';
      el.disabled = true;
    }
    updateSaveButton();
    clearDiagnostics();
    closeCompletion();
    hideSignature();
    setState('Loading...', '');
    openEditor(true);
    renderList();
    requestRender();
    try {
      const text = await state.downloads.fetch(entry.itemId, () => QuorTransport.requestScriptSource(entry.itemId, str(entry.assetId)));
      if (gen !== state.generation || !state.open) return;
      state.open.savedText = text;
      if (el) {
        el.value = text;
        el.disabled = false;
      }
      setState('Saved', '');
      drafts.restore(entry.itemId, text, (draft) => {
        snapshot(true);
        if (el) el.value = draft;
        markDirty();
      });
      state.lineCount = -1;
      requestRender();
    } catch (err) {
      if (gen !== state.generation) return;
      setState('Load failed', 'error');
      QuorUtils.showToast(errText(err, 'Could not load the script.'), 'error');
    }
  }

  function onSource(payload) {
    if (!payload || !payload.itemId) return;
    const w = state.downloads.take(payload.itemId);
    if (!w) return;
    if (payload.ok === true) w.resolve(typeof payload.text === 'string' ? payload.text : '');
    else w.reject(new Error(payload.error || 'The script could not be downloaded.'));
  }

  // ---- formatting ----

  async function format() {
    const el = input();
    if (!state.open || !el || el.disabled) return;
    const o = state.open;
    try {
      const answer = await QuorTransport.formatLsl(el.value);
      if (!answer || answer.ok !== true || typeof answer.text !== 'string' || state.open !== o) return;
      if (answer.text === el.value) {
        QuorUtils.showToast('Already tidy.', 'success');
        return;
      }
      snapshot(true);
      const caretLine = el.value.slice(0, el.selectionStart).split('\n').length - 1;
      el.value = answer.text;
      const lines = answer.text.split('\n');
      let caret = answer.text.length;
      if (caretLine < lines.length) {
        caret = 0;
        for (let i = 0; i < caretLine; i += 1) caret += lines[i].length + 1;
      }
      try { el.setSelectionRange(caret, caret); } catch (_) { /* detached */ }
      state.mark = null;
      reevaluateDirty();
      requestRender();
      scrollToOffset(caret);
      updateSignature();
      QuorUtils.showToast('Script formatted.', 'success');
    } catch (err) {
      QuorUtils.showToast(errText(err, 'Could not format the script.'), 'error');
    }
  }

  // ---- saving and diagnostics ----

  function lineStart(text, line) {
    const lines = text.split('\n');
    let at = 0;
    for (let i = 0; i < line && i < lines.length; i += 1) at += lines[i].length + 1;
    return { at: Math.min(at, text.length), length: line < lines.length ? lines[line].length : 0 };
  }

  function jumpTo(line, column) {
    const el = input();
    if (!el) return;
    const start = lineStart(el.value, Math.max(0, line));
    const caret = start.at + Math.min(Math.max(0, column), start.length);
    el.focus();
    try { el.setSelectionRange(caret, caret); } catch (_) { /* detached */ }
    scrollToOffset(caret);
    updateSignature();
  }

  function showDiagnostics(list) {
    const box = $('script-diagnostics');
    if (!box) return;
    box.replaceChildren();
    const items = Array.isArray(list) ? list : [];
    box.hidden = items.length === 0;
    for (const d of items) {
      if (!d || typeof d !== 'object') continue;
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'script-diag';
      if (typeof d.line === 'number') {
        const column = typeof d.column === 'number' ? d.column : 0;
        b.textContent = `(${d.line + 1}, ${column + 1}) ${str(d.text)}`;
        b.addEventListener('click', () => jumpTo(d.line, column));
      } else {
        b.textContent = str(d.text);
        b.disabled = true;
      }
      box.appendChild(b);
    }
  }

  async function save() {
    const o = state.open;
    const el = input();
    if (!o || state.saving || !el) return;
    const mono = $('script-mono');
    const target = mono && !mono.checked ? 'lsl2' : 'mono';
    const text = el.value;
    const itemId = o.itemId;
    state.saving = true;
    updateSaveButton();
    setState('Compiling...', '');
    clearDiagnostics();
    const same = () => state.open === o;
    try {
      const answer = await QuorTransport.saveScript(itemId, text, target);
      if (same()) {
        showDiagnostics(answer && answer.diagnostics);
        if (answer && answer.ok === true) {
          o.savedText = text;
          drafts.remove(itemId);
          o.dirty = el.value !== text;
          if (answer.compiled === true) {
            setState(o.dirty ? 'Modified' : 'Saved ✓ compiled', o.dirty ? 'dirty' : 'ok');
            QuorUtils.showToast('Script saved and compiled.', 'success');
          } else {
            setState('Compile failed', 'error');
            QuorUtils.showToast('Saved, but the script did not compile.', 'warning');
          }
        } else {
          setState('Upload failed', 'error');
          QuorUtils.showToast('The script upload failed.', 'error');
        }
      }
    } catch (err) {
      QuorUtils.showToast(errText(err, 'The script upload failed.'), 'error');
      if (same()) setState('Upload failed', 'error');
    }
    state.saving = false;
    updateSaveButton();
  }

  // ---- creating, renaming, sending, the item menu ----

  function onCreated(payload) { state.creation.created(payload); }

  function create() {
    return items.create({
      waiter: state.creation, title: 'New script', message: 'Name for the new script:', value: 'New Script',
      request: (name) => QuorTransport.createScript(name),
      done: 'Script created.', failed: 'Could not create the script.', open: openScript,
    });
  }

  async function rename() {
    if (!state.open) return;
    await items.rename({
      item: state.open, titleId: 'script-name', title: 'Rename script', request: (itemId, name) => QuorTransport.renameScript(itemId, name),
      done: 'Script renamed.', failed: 'Could not rename the script.',
    });
  }

  function send(entry) {
    const e = entry || state.open;
    if (!e || typeof QuorGive === 'undefined' || !QuorGive || typeof QuorGive.open !== 'function') return;
    QuorGive.open({ itemId: e.itemId, assetType: 10, name: str(e.name) || 'Script' });
  }

  function realId(id) {
    const s = str(id);
    return /^[0-9a-f]{8}-/i.test(s) && !/^[0-]+$/.test(s);
  }

  function profileDialog() {
    return typeof QuorProfile !== 'undefined' && QuorProfile && typeof QuorProfile.openAvatar === 'function' ? QuorProfile : null;
  }

  function copyId(value, label) {
    const clip = globalThis.navigator && navigator.clipboard;
    if (!clip || typeof clip.writeText !== 'function') return;
    clip.writeText(value).then(() => QuorUtils.showToast(`${label.replace(/^Copy /, '')} copied`, 'success'), () => {});
  }

  function openItemMenu(anchor, entry) {
    const menu = $('context-menu');
    if (!menu || !entry) return;
    const usable = (id) => !!str(id) && !/^[0-]+$/.test(str(id));
    const profile = profileDialog();
    const rows = [
      ['Creator profile', entry.creatorId, () => profile.openAvatar(str(entry.creatorId)), true],
      ['Last owner profile', entry.lastOwnerId, () => profile.openAvatar(str(entry.lastOwnerId)), true],
      ['Copy item UUID', entry.itemId, null, false],
      ['Copy creator UUID', entry.creatorId, null, false],
      ['Copy last owner UUID', entry.lastOwnerId, null, false],
    ];
    menu.replaceChildren();
    for (const [label, id, action, needsProfile] of rows) {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'context-menu__item';
      b.textContent = label;
      b.disabled = !usable(id) || (needsProfile && !profile);
      b.addEventListener('click', (ev) => {
        ev.stopPropagation();
        if (b.disabled) return;
        menu.hidden = true;
        if (action) action();
        else copyId(str(id), label);
      });
      menu.appendChild(b);
    }
    menu.hidden = false;
    const r = anchor && anchor.getBoundingClientRect ? anchor.getBoundingClientRect() : { left: 0, bottom: 0 };
    const w = menu.offsetWidth || 0;
    const h = menu.offsetHeight || 0;
    const left = Math.max(0, Math.min(r.left, globalThis.innerWidth - w - 8));
    const top = Math.max(0, Math.min(r.bottom + 4, globalThis.innerHeight - h - 8));
    menu.style.left = `${left}px`;
    menu.style.top = `${top}px`;
    const first = menu.querySelector('button:not(:disabled)');
    if (first) first.focus();
  }

  const entryOf = items.entryOf;

  // ---- keys and input ----

  function onKeyDown(ev) {
    const box = $('script-complete');
    const listOpen = box && !box.hidden && box.children.length > 0;
    const mod = ev.ctrlKey || ev.metaKey;
    const key = ev.key;
    const handled = () => { ev.preventDefault(); };
    if (key === 'Tab' && listOpen) {
      handled();
      const first = currentCandidates()[0];
      if (first) insertCompletion(first);
      return;
    }
    if (key === 'Escape' && listOpen) { handled(); closeCompletion(); return; }
    if (key === 'Escape' && findIsOpen()) { handled(); findClose(); return; }
    if (mod && (key === 'f' || key === 'F')) { handled(); findOpen(); return; }
    if (key === 'Tab' && !mod && !ev.shiftKey) {
      handled();
      const el = input();
      snapshot(true);
      const s = el.selectionStart;
      el.value = el.value.slice(0, s) + '    ' + el.value.slice(el.selectionEnd);
      try { el.setSelectionRange(s + 4, s + 4); } catch (_) { /* detached */ }
      markDirty();
      requestRender();
      return;
    }
    if (mod && (key === 'z' || key === 'Z') && !ev.shiftKey) { handled(); undo(); return; }
    if (mod && ((key === 'y' || key === 'Y') || ((key === 'z' || key === 'Z') && ev.shiftKey))) { handled(); redo(); return; }
    if (mod && (key === 's' || key === 'S')) {
      handled();
      if (state.open && state.open.dirty) save();
    }
  }

  function onInput() {
    state.mark = null;
    state.matches = [];
    markDirty();
    requestRender();
    renderCompletion();
    updateSignature();
  }

  // ---- reset ----

  function reset() {
    items.reset();
    state.syntax = null;
    state.syntaxLoading = false;
    state.tables = emptyTables();
    state.open = null;
    state.generation += 1;
    state.undo = [];
    state.redo = [];
    state.mark = null;
    state.matches = [];
    state.downloads.clear(new Error('Session ended'));
    state.creation.fail(new Error('Session ended'));
    setTools(false);
    const bar = $('script-find');
    if (bar) bar.hidden = true;
    hideSignature();
    const el = input();
    if (el) el.value = '';
    const title = $('script-name');
    if (title) title.textContent = 'No script open';
    setState('', '');
    updateSaveButton();
    openEditor(false);
    clearDiagnostics();
    closeCompletion();
    state.lineCount = -1;
    renderList();
    requestRender();
  }

  // ---- wiring ----

  function init() {
    if (wired) return;
    wired = true;
    const on = (id, ev, fn) => { const el = $(id); if (el) el.addEventListener(ev, fn); };
    on('scripts-new', 'click', () => { create(); });
    on('scripts-refresh', 'click', () => { reload(); });
    on('scripts-filter', 'input', renderList);
    on('scripts-items', 'click', (ev) => {
      const btn = ev.target && ev.target.closest ? ev.target.closest('button[data-item-id]') : null;
      if (btn) openScript(entryOf(btn.dataset.itemId));
    });
    on('script-back', 'click', () => openEditor(false));
    on('script-save', 'click', () => { save(); });
    on('script-format', 'click', () => { format(); });
    on('script-rename', 'click', () => { rename(); });
    on('script-send', 'click', () => send(null));
    on('script-find-open', 'click', findOpen);
    on('script-find-close', 'click', findClose);
    on('script-find-next', 'click', () => findStep(1));
    on('script-find-prev', 'click', () => findStep(-1));
    on('script-find-input', 'input', () => runFind(true));
    on('script-find-input', 'keydown', (ev) => {
      if (ev.key === 'Enter') { ev.preventDefault(); findStep(ev.shiftKey ? -1 : 1); }
      else if (ev.key === 'Escape') { ev.preventDefault(); findClose(); }
    });
    on('script-copy-ids', 'click', (ev) => {
      ev.stopPropagation();
      if (state.open) openItemMenu(ev.currentTarget, state.open);
    });
    on('script-doc-toggle', 'mousedown', (ev) => { ev.preventDefault(); flipDocs(); });
    on('script-doc-toggle', 'keydown', (ev) => {
      if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); flipDocs(); }
    });
    on('script-input', 'beforeinput', () => snapshot(false));
    on('script-input', 'input', onInput);
    on('script-input', 'keydown', onKeyDown);
    on('script-input', 'keyup', (ev) => {
      if (/^(Arrow|Home$|End$)/.test(ev.key)) updateSignature();
    });
    on('script-input', 'click', () => { closeCompletion(); updateSignature(); });
    on('script-input', 'scroll', syncScroll);
    on('script-input', 'blur', () => {
      clearTimeout(state.blurTimer);
      state.blurTimer = setTimeout(closeCompletion, BLUR_CLOSE_MS);
    });
    if (typeof QuorContextMenu !== 'undefined' && QuorContextMenu && typeof QuorContextMenu.register === 'function') {
      QuorContextMenu.register('#scripts-items button[data-item-id]', (host) => {
        const entry = entryOf(host.dataset.itemId);
        if (!entry) return [];
        const profile = profileDialog();
        return [
          { label: 'Open script', action: () => openScript(entry) },
          { label: 'Send to a resident...', action: () => send(entry) },
          { label: 'Creator profile', disabled: !realId(entry.creatorId) || !profile, action: () => profile.openAvatar(str(entry.creatorId)) },
        ];
      });
    }
    document.addEventListener('visibilitychange', () => { if (document.hidden) saveDraftNow(); });
    globalThis.addEventListener('pagehide', saveDraftNow);
    globalThis.addEventListener('beforeunload', saveDraftNow);
    QuorTransport.on('script-source', onSource);
    QuorTransport.on('script-created', onCreated);
    QuorTransport.on('connected', () => {
      if (QuorUtils.isShown('scripts')) activate();
      else renderList();
    });
    QuorState.on('reset', reset);
    renderList();
  }

  return {
    init, activate, reload, reset, openItemMenu, openItem,
    // Pure pieces of the editor, for the view's own tests and benchmarks.
    helpers: { highlightHtml, buildOutline, completions, callContext, buildTables },
  };
})();
QuorUtils.provide('QuorScripts', QuorScripts);
