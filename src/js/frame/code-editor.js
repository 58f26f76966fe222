// QuorCodeEditor: the text editor of the scripts and notecards views. A text area lays its whole
// text out again on an edit anywhere but at its end, which costs a key hundreds of milliseconds
// in a long script; this editor (CodeMirror) keeps in the page only the lines in view and a
// margin, so a key costs the same in a short text and a long one. A view makes one with
// create(host, options) and works through the handle it answers: the text, the selection as
// offsets, whole-text loads that start a fresh undo history, edits that join it, a marked range.
const QuorCodeEditor = (() => {
  'use strict';

  const CM = QuorCodeMirror;
  const { EditorState, EditorView, Compartment, StateField, StateEffect, Decoration, Prec } = CM;

  // The marked range (a find match, a line gone to): one mark, which an edit clears.
  const setMark = StateEffect.define();
  function markField(className) {
    const deco = Decoration.mark({ class: className });
    return StateField.define({
      create: () => Decoration.none,
      update(marks, tr) {
        let out = tr.docChanged ? Decoration.none : marks;
        for (const e of tr.effects) {
          if (!e.is(setMark)) continue;
          const r = e.value;
          out = r && r.from < r.to ? Decoration.set([deco.range(r.from, r.to)]) : Decoration.none;
        }
        return out;
      },
      provide: (f) => EditorView.decorations.from(f),
    });
  }

  // options: id and label of the field typed in; lineNumbers, wrap; language (an extension,
  // changeable by setLanguage); markClass; undoDelay (ms within which typing is one undo step),
  // undoDepth; onKeyDown(ev) answering whether it took the key; onUpdate(update) after every
  // change of the text or the selection.
  function create(host, options = {}) {
    const language = new Compartment();
    let languageExt = options.language || [];
    const editable = new Compartment();
    // The text is a Tab stop of its own (tabindex), so that a long text's scrolled box is one the
    // keyboard reaches.
    const contentAttributes = {
      id: options.id || '', 'aria-label': options.label || '', tabindex: '0', spellcheck: 'false',
      autocorrect: 'off', autocapitalize: 'off', translate: 'no',
    };
    const extensions = () => [
      options.lineNumbers ? CM.lineNumbers() : [],
      options.wrap ? EditorView.lineWrapping : [],
      CM.highlightSpecialChars(),
      CM.history({ newGroupDelay: options.undoDelay || 500, minDepth: options.undoDepth || 100 }),
      Prec.highest(EditorView.domEventHandlers({
        keydown: (ev) => (options.onKeyDown ? options.onKeyDown(ev) === true : false),
      })),
      CM.keymap.of([...CM.historyKeymap, ...CM.defaultKeymap]),
      EditorState.tabSize.of(4),
      EditorView.contentAttributes.of(contentAttributes),
      language.of(languageExt),
      editable.of(EditorView.editable.of(true)),
      markField(options.markClass || 'code-mark'),
      EditorView.updateListener.of((u) => {
        if (options.onUpdate && (u.docChanged || u.selectionSet)) options.onUpdate(u);
      }),
    ];
    const view = new EditorView({ parent: host, state: EditorState.create({ doc: '', extensions: extensions() }) });

    const doc = () => view.state.doc;
    const clamp = (pos) => Math.max(0, Math.min(doc().length, Number(pos) || 0));
    const scrollTo = (pos, y = 'nearest') => EditorView.scrollIntoView(clamp(pos), { y, x: 'nearest' });

    return {
      view,
      get length() { return doc().length; },
      get doc() { return doc(); },
      text: () => doc().toString(),
      slice: (from, to) => doc().sliceString(clamp(from), clamp(to)),
      // Whether the text is `text`, without joining a long text for most answers.
      is: (text) => doc().length === text.length && doc().toString() === text,
      // A new text with a fresh undo history (an item opened, the editor emptied).
      load(text, { editable: on = true } = {}) {
        view.setState(EditorState.create({ doc: String(text), extensions: extensions() }));
        if (!on) this.setEditable(false);
      },
      // Replaces from..to with text as one step the resident can undo; the caret at `caret`
      // (an offset in the new text), brought into view.
      replace(from, to, text, caret, { scroll = 'nearest', userEvent = 'input' } = {}) {
        const a = clamp(from);
        const b = Math.max(a, clamp(to));
        const at = caret === undefined ? a + text.length : caret;
        view.dispatch({
          changes: { from: a, to: b, insert: text },
          selection: { anchor: at },
          effects: EditorView.scrollIntoView(at, { y: scroll }),
          userEvent,
        });
      },
      get caret() { return view.state.selection.main.head; },
      get selection() { const r = view.state.selection.main; return { from: r.from, to: r.to }; },
      select(from, to = from, { scroll = 'center' } = {}) {
        view.dispatch({ selection: { anchor: clamp(from), head: clamp(to) }, effects: scrollTo(to, scroll), userEvent: 'select' });
      },
      // Marks from..to (null: no mark) and brings it into view. `select` {anchor, head} moves the
      // selection with it, so that the next key lands where the resident was taken.
      mark(from, to, { scroll = 'center', select = null } = {}) {
        const effects = [setMark.of(from === null ? null : { from: clamp(from), to: clamp(to) })];
        if (from !== null) effects.push(scrollTo(from, scroll));
        const selection = select ? { anchor: clamp(select.anchor), head: clamp(select.head ?? select.anchor) } : undefined;
        view.dispatch(selection ? { effects, selection, userEvent: 'select' } : { effects });
      },
      get editable() { return view.state.facet(EditorView.editable); },
      setEditable(on) {
        view.dispatch({ effects: editable.reconfigure([EditorView.editable.of(!!on), EditorState.readOnly.of(!on)]) });
      },
      setLanguage(ext) {
        languageExt = ext || [];
        view.dispatch({ effects: language.reconfigure(languageExt) });
      },
      focus() { view.focus(); },
      // Line n (0-based, clamped): where it starts and how long it is.
      line(n) {
        const l = doc().line(Math.max(1, Math.min(doc().lines, n + 1)));
        return { at: l.from, length: l.length, number: l.number - 1 };
      },
      lineAt: (pos) => doc().lineAt(clamp(pos)).number - 1,
      get lines() { return doc().lines; },
      undo: () => CM.undo(view),
      redo: () => CM.redo(view),
    };
  }

  return { create };
})();
QuorUtils.provide('QuorCodeEditor', QuorCodeEditor);
