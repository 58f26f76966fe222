// The LSL scripts view: the resident's scripts beside an editor that highlights LSL, completes
// and explains names from the region's syntax data and the script's own declarations, finds
// text and jumps to lines, keeps its own undo history, re-indents through the core's formatter,
// keeps unsaved text as a draft, and saves with the compiler's messages as clickable diagnostics.
// The text lives in a QuorCodeEditor, which keeps in the page only the lines in view.
const QuorScripts = (() => {
  'use strict';

  const DRAFT_PREFIX = 'corvale-script-draft:';
  const DOWNLOAD_TIMEOUT_MS = 30000;
  const CREATE_TIMEOUT_MS = 15000;
  const UNDO_MERGE_MS = 600;
  const UNDO_MAX = 200;
  const PREFIX_WINDOW = 256;
  const OUTLINE_WHOLE_MAX = 16 * 1024;
  const OUTLINE_NEAR_LINES = 60;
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
    outlineDoc: null,
    matches: [],
    matchIndex: -1,
    mark: null,
    generation: 0,
    downloads: QuorUtils.downloadWaiters(DOWNLOAD_TIMEOUT_MS, 'The script download timed out.'),
    creation: QuorUtils.creationWaiter(CREATE_TIMEOUT_MS, 'The sim did not confirm the new script.'),
    saving: false,
    docsExpanded: true,
    blurTimer: null,
    follow: { queued: false, completion: false },
  };
  const drafts = QuorUtils.draftStore(DRAFT_PREFIX);
  const items = QuorUtils.itemList({
    boxId: 'scripts-items', statusId: 'scripts-status', filterId: 'scripts-filter',
    noun: 'scripts', unnamed: 'Unnamed script',
    fetch: () => QuorTransport.listScripts(), field: 'scripts', failed: 'Could not load scripts.',
    openId: () => (state.open ? state.open.itemId : null),
  });
  let wired = false;
  let ed = null; // the editor, made by init()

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

  // The editor, once made; null before init() and in pages without the view.
  function input() { return ed; }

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
  // The editor reads the script a line at a time, carrying whether a block comment is open, and
  // only as far as the lines in view need; words take their class from the syntax tables.

  const STYLES = ['lsl-cmt', 'lsl-str', 'lsl-num', 'lsl-typ', 'lsl-kw', 'lsl-fn', 'lsl-ev', 'lsl-const'];
  const NUMBER = /^(?:0x[0-9a-fA-F]+\b|\d+(?:\.\d*)?(?:[eE][+-]?\d+)?\b|\.\d+(?:[eE][+-]?\d+)?\b)/;
  const WORD = /^[A-Za-z_][A-Za-z0-9_]*/;
  const STRING = /^"(?:[^"\\]|\\.)*"/;
  let styleTags = null;

  function wordClass(tables, word) {
    if (tables.types.has(word)) return 'lsl-typ';
    if (tables.controls.has(word) || word === 'state_entry') return 'lsl-kw';
    if (tables.functions.has(word)) return 'lsl-fn';
    if (tables.events.has(word)) return 'lsl-ev';
    if (tables.constants.has(word)) return 'lsl-const';
    return '';
  }

  // The rest of a block comment on this line; answers whether it closed.
  function commentRest(stream) {
    if (stream.skipTo('*/')) { stream.pos += 2; return true; }
    stream.skipToEnd();
    return false;
  }

  function lslToken(stream, st) {
    if (st.comment) { st.comment = !commentRest(stream); return 'lsl-cmt'; }
    if (stream.eatSpace()) return null;
    if (stream.match('//')) { stream.skipToEnd(); return 'lsl-cmt'; }
    if (stream.match('/*')) { st.comment = !commentRest(stream); return 'lsl-cmt'; }
    // A string left open at the line's end is no token: its opening quote stays plain.
    if (stream.match(STRING)) return 'lsl-str';
    if (stream.match(NUMBER)) return 'lsl-num';
    const word = stream.match(WORD);
    if (word) return (state.syntax && wordClass(state.tables, word[0])) || null;
    stream.next();
    return null;
  }

  // The editor's language for the tables as they are now: a new one when they change, so that
  // the text is read again with them.
  function lslLanguage() {
    const { StreamLanguage, HighlightStyle, syntaxHighlighting, Tag } = QuorCodeMirror;
    if (!styleTags) {
      const table = Object.fromEntries(STYLES.map((name) => [name, Tag.define()]));
      styleTags = { table, highlight: syntaxHighlighting(HighlightStyle.define(STYLES.map((name) => ({ tag: table[name], class: name })))) };
    }
    const language = StreamLanguage.define({
      name: 'lsl',
      startState: () => ({ comment: false }),
      copyState: (st) => ({ comment: st.comment }),
      token: lslToken,
      tokenTable: styleTags.table,
      languageData: { commentTokens: { line: '//', block: { open: '/*', close: '*/' } } },
    });
    return [language, styleTags.highlight];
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

  // The outline of the editor's whole text, built again only when the text changed.
  function wholeOutline() {
    const el = input();
    if (!el) return state.outline;
    if (state.outlineDoc !== el.doc || state.outlineTables !== state.tables) {
      state.outlineDoc = el.doc;
      return outlineOf(el.text());
    }
    return state.outline;
  }

  // The outline a key reads (completion, signature help). A long text is not read whole at every
  // key: its outline as built at the last pause is joined with that of the lines around the
  // caret as they are now, where what was just typed stands.
  function editorOutline() {
    const el = input();
    if (!el || el.length <= OUTLINE_WHOLE_MAX) return wholeOutline();
    if (state.outlineDoc === el.doc && state.outlineTables === state.tables) return state.outline;
    const caretLine = el.lineAt(el.caret);
    const last = el.line(caretLine + OUTLINE_NEAR_LINES);
    const near = buildOutline(el.slice(el.line(caretLine - OUTLINE_NEAR_LINES).at, last.at + last.length), state.tables);
    const base = state.outline;
    return {
      vars: new Map([...base.vars, ...near.vars]),
      funcs: new Map([...base.funcs, ...near.funcs]),
      states: [...new Set([...base.states, ...near.states])],
    };
  }

  // ---- drafts ----

  function saveDraftNow() {
    const o = state.open;
    const el = input();
    if (!o || !o.dirty || !el) return;
    drafts.keep(o.itemId, el.text());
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
        if (ed) ed.setLanguage(lslLanguage());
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
    if (el.is(state.open.savedText)) markClean();
    else markDirty();
  }

  // ---- after an edit ----

  // The outline is built when nothing has been typed for a moment.
  function outlineLater() {
    if (state.outlineTimer) clearTimeout(state.outlineTimer);
    state.outlineTimer = setTimeout(() => { state.outlineTimer = null; wholeOutline(); }, OUTLINE_IDLE_MS);
  }

  // What follows the caret, the completion list and the signature bar, is drawn once a frame
  // however many keys came in it; a key that may read the list draws it first.
  function followCaret(withCompletion) {
    state.follow.completion = withCompletion;
    if (state.follow.queued) return;
    state.follow.queued = true;
    requestAnimationFrame(drawFollowing);
  }

  function drawFollowing() {
    if (!state.follow.queued) return;
    state.follow.queued = false;
    if (state.follow.completion) renderCompletion();
    updateSignature();
  }

  // Every change of the editor's text or selection, typed or not (an edit clears the marked
  // range in the editor itself).
  function onUpdate(u) {
    if (u.docChanged) {
      state.mark = null;
      state.matches = [];
      if (state.open && input().editable) reevaluateDirty();
      outlineLater();
      followCaret(true);
    } else {
      closeCompletion();
      followCaret(false);
    }
  }

  function undo() { input().undo(); }
  function redo() { input().redo(); }

  // ---- completion list ----

  function closeCompletion() {
    const box = $('script-complete');
    if (box) {
      box.replaceChildren();
      box.hidden = true;
    }
  }

  function currentPrefix() {
    const el = input();
    const caret = el.caret;
    return prefixAt(el.slice(caret - PREFIX_WINDOW, caret), Math.min(caret, PREFIX_WINDOW));
  }

  function currentCandidates() {
    const el = input();
    if (!el || !state.open || !el.editable) return [];
    const prefix = currentPrefix();
    return prefix.length < 2 ? [] : completions(prefix, editorOutline(), state.tables);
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
    if (!el || !el.editable) return;
    const caret = el.caret;
    const prefix = currentPrefix();
    const start = caret - prefix.length;
    let insert = c.name;
    let caretAt = start + insert.length;
    const syntaxFn = state.tables.functions.get(c.name);
    const userFn = editorOutline().funcs.get(c.name);
    if (c.kind === 'fn' || c.kind === 'user' || (!c.kind && (syntaxFn || userFn))) {
      const takesArgs = c.kind === 'fn' || (!c.kind && syntaxFn)
        ? Array.isArray(syntaxFn && syntaxFn.args) && syntaxFn.args.length > 0
        : !!(userFn && userFn.args);
      insert += '()';
      caretAt = start + c.name.length + (takesArgs ? 1 : 2);
    }
    el.replace(start, el.selection.to, insert, caretAt, { userEvent: 'input.complete' });
    state.follow.completion = false;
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
    if (!bar || !textEl || !el || !state.open || !el.editable) { hideSignature(); return; }
    const caret = el.caret;
    const reach = CONTEXT_WINDOW + NAME_WINDOW;
    const ctx = callContext(el.slice(caret - reach, caret), Math.min(caret, reach));
    const entry = ctx ? (state.tables.functions.get(ctx.name) || state.tables.events.get(ctx.name)) : null;
    const user = ctx && !entry ? editorOutline().funcs.get(ctx.name) : null;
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
      const { from, to } = el.selection;
      const sel = to - from < 200 ? el.slice(from, to) : '';
      if (sel && !sel.includes('\n')) field.value = sel;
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
    showMark(null);
    setFindCount('');
    const el = input();
    if (el && el.editable) el.focus();
  }

  // Marks from..to in the editor and brings it into view (null: no mark). `select` moves the
  // editor's selection there too: what the find bar shows is where the next key goes once the bar
  // is closed, never the place the resident was before it (out of view by then).
  function showMark(range, select = null) {
    state.mark = range;
    const el = input();
    if (el) el.mark(range ? range.start : null, range ? range.end : null, { select });
  }

  function findIsOpen() { const bar = $('script-find'); return !!bar && !bar.hidden; }

  function setFindCount(text) { const c = $('script-find-count'); if (c) c.textContent = text; }

  function goToLine(n) {
    const el = input();
    if (!el) return;
    const line = el.line(n - 1);
    state.matches = [];
    state.matchIndex = -1;
    setFindCount('0/0');
    showMark({ start: line.at, end: line.at + line.length }, { anchor: line.at });
  }

  function runFind(fresh) {
    const field = $('script-find-input');
    const el = input();
    if (!field || !el) return;
    const q = field.value;
    if (!q) {
      state.matches = [];
      showMark(null);
      setFindCount('');
      return;
    }
    const jump = /^:(\d+)$/.exec(q);
    if (jump) { goToLine(parseInt(jump[1], 10)); return; }
    if (fresh) {
      const hay = el.text().toLowerCase();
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
      showMark(null);
      setFindCount('0/0');
      return;
    }
    const start = state.matches[state.matchIndex];
    setFindCount(`${state.matchIndex + 1}/${state.matches.length}`);
    showMark({ start, end: start + len }, { anchor: start, head: start + len });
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
    setTools(true);
    if (findIsOpen()) findClose();
    const title = $('script-name');
    if (title) title.textContent = state.open.name || 'Unnamed script';
    const el = input();
    state.mark = null;
    if (el) el.load('', { editable: false });
    updateSaveButton();
    clearDiagnostics();
    closeCompletion();
    hideSignature();
    setState('Loading...', '');
    openEditor(true);
    renderList();
    try {
      const text = await state.downloads.fetch(entry.itemId, () => QuorTransport.requestScriptSource(entry.itemId, str(entry.assetId)));
      if (gen !== state.generation || !state.open) return;
      state.open.savedText = text;
      if (el) el.load(text);
      outlineLater();
      setState('Saved', '');
      // A draft replaces the loaded text as one edit, which undo takes back.
      drafts.restore(entry.itemId, text, (draft) => {
        if (el) el.replace(0, el.length, draft, 0, { scroll: 'start', userEvent: 'input.draft' });
        markDirty();
      });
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
    if (!state.open || !el || !el.editable) return;
    const o = state.open;
    try {
      const answer = await QuorTransport.formatLsl(el.text());
      if (!answer || answer.ok !== true || typeof answer.text !== 'string' || state.open !== o) return;
      if (el.is(answer.text)) {
        QuorUtils.showToast('Already tidy.', 'success');
        return;
      }
      // The caret stays on its line (at the line's start), or goes to the end of a shorter text.
      const caretLine = el.lineAt(el.caret);
      let caret = 0;
      for (let i = 0; i < caretLine; i += 1) {
        const feed = answer.text.indexOf('\n', caret);
        if (feed < 0) { caret = answer.text.length; break; }
        caret = feed + 1;
      }
      el.replace(0, el.length, answer.text, caret, { scroll: 'center', userEvent: 'input.format' });
      QuorUtils.showToast('Script formatted.', 'success');
    } catch (err) {
      QuorUtils.showToast(errText(err, 'Could not format the script.'), 'error');
    }
  }

  // ---- saving and diagnostics ----

  function jumpTo(line, column) {
    const el = input();
    if (!el) return;
    const start = el.line(Math.max(0, line));
    el.focus();
    el.select(start.at + Math.min(Math.max(0, column), start.length));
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
    const text = el.text();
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
          o.dirty = !el.is(text);
          if (answer.compiled === true) {
            setState(o.dirty ? 'Modified' : 'Saved ✓ compiled', o.dirty ? 'dirty' : 'ok');
            QuorUtils.showToast('Script saved and compiled.', 'success');
          } else if (!Array.isArray(answer.diagnostics) || answer.diagnostics.length === 0) {
            // A failed compile names its errors. Without a result or a message the grid stored
            // the text without compiling it, as some grids do for a script in inventory (it
            // compiles once it is in an object): say that, not that it failed.
            setState(o.dirty ? 'Modified' : 'Saved, not compiled', o.dirty ? 'dirty' : '');
            QuorUtils.showToast('Saved. The grid stored the script without compiling it.', 'info');
            QuorUtils.callModule('QuorDiag', 'log', 'scripts', 'the grid stored the script without compiling it (no result, no messages)');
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
    QuorUtils.placePopup(menu, anchor && anchor.getBoundingClientRect ? { anchor } : { x: 0, y: 0 });
    const first = menu.querySelector('button:not(:disabled)');
    if (first) first.focus();
  }

  const entryOf = items.entryOf;

  // ---- keys and input ----

  // Keys the editor takes before its own: answers whether it took the key.
  function onKeyDown(ev) {
    if (!state.open) return false;
    drawFollowing();
    const box = $('script-complete');
    const listOpen = box && !box.hidden && box.children.length > 0;
    const mod = ev.ctrlKey || ev.metaKey;
    const key = ev.key;
    const handled = () => { ev.preventDefault(); };
    if (key === 'Tab' && listOpen) {
      handled();
      const first = currentCandidates()[0];
      if (first) insertCompletion(first);
      return true;
    }
    if (key === 'Escape' && listOpen) { handled(); closeCompletion(); return true; }
    if (key === 'Escape' && findIsOpen()) { handled(); findClose(); return true; }
    if (mod && (key === 'f' || key === 'F')) { handled(); findOpen(); return true; }
    const el = input();
    if (key === 'Tab' && !mod && !ev.shiftKey && !ev.altKey && el.editable) {
      handled();
      const { from, to } = el.selection;
      el.replace(from, to, '    ');
      return true;
    }
    if (mod && (key === 'z' || key === 'Z') && !ev.shiftKey) { handled(); undo(); return true; }
    if (mod && ((key === 'y' || key === 'Y') || ((key === 'z' || key === 'Z') && ev.shiftKey))) { handled(); redo(); return true; }
    if (mod && (key === 's' || key === 'S')) {
      handled();
      if (state.open.dirty) save();
      return true;
    }
    return false;
  }

  // ---- reset ----

  function reset() {
    items.reset();
    state.syntax = null;
    state.syntaxLoading = false;
    state.tables = emptyTables();
    state.open = null;
    state.generation += 1;
    state.mark = null;
    state.matches = [];
    state.downloads.clear(new Error('Session ended'));
    state.creation.fail(new Error('Session ended'));
    setTools(false);
    const bar = $('script-find');
    if (bar) bar.hidden = true;
    hideSignature();
    const el = input();
    if (el) el.load('', { editable: false });
    const title = $('script-name');
    if (title) title.textContent = 'No script open';
    setState('', '');
    updateSaveButton();
    openEditor(false);
    clearDiagnostics();
    closeCompletion();
    renderList();
  }

  // ---- wiring ----

  function init() {
    if (wired) return;
    wired = true;
    const host = $('script-code-editor');
    if (host) {
      ed = QuorCodeEditor.create(host, {
        id: 'script-input', label: 'LSL source', lineNumbers: true, language: lslLanguage(), markClass: 'lsl-mark',
        undoDelay: UNDO_MERGE_MS, undoDepth: UNDO_MAX, onKeyDown, onUpdate,
      });
      ed.setEditable(false);
    }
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
    helpers: { buildOutline, completions, callContext, buildTables },
  };
})();
QuorUtils.provide('QuorScripts', QuorScripts);
