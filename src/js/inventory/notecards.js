// The notecards view: the resident's notecards beside a plain-text editor. Open, edit, save,
// create, rename and send notecards; unsaved text is kept as a draft across reloads. The text
// lives in a QuorCodeEditor, which keeps in the page only the lines in view.
const QuorNotecards = (() => {
  'use strict';

  const DRAFT_PREFIX = 'corvale-notecard-draft:';
  const DOWNLOAD_TIMEOUT_MS = 30000;
  const CREATE_TIMEOUT_MS = 15000;

  const state = {
    open: null, // { itemId, assetId, creatorId, lastOwnerId, name, savedText, dirty, hasEmbeds }
    saving: false,
    generation: 0,
    downloads: QuorUtils.downloadWaiters(DOWNLOAD_TIMEOUT_MS, 'The notecard download timed out.'),
    creation: QuorUtils.creationWaiter(CREATE_TIMEOUT_MS, 'The sim did not confirm the new notecard.'),
  };
  const drafts = QuorUtils.draftStore(DRAFT_PREFIX);
  const items = QuorUtils.itemList({
    boxId: 'notecards-items', statusId: 'notecards-status', filterId: 'notecards-filter',
    noun: 'notecards', unnamed: 'Unnamed notecard',
    fetch: () => QuorTransport.listNotecards(), field: 'notecards', failed: 'Could not load notecards.',
    openId: () => (state.open ? state.open.itemId : null),
  });
  let wired = false;
  let input = null; // the editor, made by init()

  const $ = (id) => document.getElementById(id);
  const str = (v) => (v === undefined || v === null ? '' : String(v));

  function errText(err, fallback) {
    const t = QuorUtils.errText(err);
    return t || fallback;
  }

  // ---- drafts ----

  function saveDraftNow() {
    const o = state.open;
    if (!o || !o.dirty || !input) return;
    drafts.keep(o.itemId, input.text());
  }

  function offerDraft(itemId, loadedText) {
    // A draft replaces the loaded text as one edit, which undo takes back.
    drafts.restore(itemId, loadedText, (text) => {
      if (input) input.replace(0, input.length, text, 0, { scroll: 'start', userEvent: 'input.draft' });
      markDirty();
    });
  }

  // ---- list ----

  const renderList = items.render;

  function activate() {
    items.load(false);
    renderList();
  }

  function reload() { return items.load(true); }

  // Opens the notecard with this inventory id; answers whether it was found.
  const openItem = (itemId) => items.openById(itemId, openNotecard);

  // ---- editor ----

  const editor = QuorUtils.itemEditor({
    prefix: 'notecard', toolIds: ['notecard-copy-ids', 'notecard-send', 'notecard-rename'], panelId: 'panel-notecards',
    current: () => state.open, saving: () => state.saving, drafts,
  });
  const { setState, updateSaveButton, markDirty, openEditor } = editor;
  const setEditorTools = editor.setTools;

  function isNilAsset(id) {
    const s = str(id).replace(/-/g, '');
    return !s || /^0+$/.test(s);
  }

  async function openNotecard(entry) {
    if (!entry) return;
    if (state.open && state.open.dirty && !(await editor.discardChanges('This notecard'))) return;
    state.generation += 1;
    const gen = state.generation;
    state.open = {
      itemId: entry.itemId, assetId: str(entry.assetId), creatorId: str(entry.creatorId),
      lastOwnerId: str(entry.lastOwnerId), name: str(entry.name), savedText: '', dirty: false, hasEmbeds: false,
    };
    setEditorTools(true);
    const title = $('notecard-name');
    if (title) title.textContent = state.open.name || 'Unnamed notecard';
    if (input) input.load('', { editable: false });
    updateSaveButton();
    setState('Loading...', '');
    openEditor(true);
    renderList();
    if (isNilAsset(entry.assetId)) {
      if (input) input.setEditable(true);
      setState('Saved', '');
      offerDraft(entry.itemId, '');
      return;
    }
    try {
      const result = await state.downloads.fetch(entry.itemId, () => QuorTransport.requestNotecardSource(entry.itemId, str(entry.assetId)));
      if (gen !== state.generation || !state.open) return;
      state.open.savedText = result.text;
      state.open.hasEmbeds = !!result.hasEmbeds;
      if (input) input.load(result.text);
      setState('Saved', '');
      offerDraft(entry.itemId, result.text);
    } catch (err) {
      if (gen !== state.generation) return;
      setState('Load failed', 'error');
      QuorUtils.showToast(errText(err, 'Could not load the notecard.'), 'error');
    }
  }

  function onSource(payload) {
    if (!payload || !payload.itemId) return;
    const w = state.downloads.take(payload.itemId);
    if (!w) return;
    if (payload.ok === true) w.resolve({ text: typeof payload.text === 'string' ? payload.text : '', hasEmbeds: !!payload.hasEmbeds });
    else w.reject(new Error(payload.error || 'The notecard could not be downloaded.'));
  }

  async function save() {
    const o = state.open;
    if (!o || state.saving || !input) return;
    if (o.hasEmbeds) {
      const ok = await QuorUtils.confirm({
        title: 'Notecard has attachments',
        message: 'This notecard carries embedded inventory items. Saving from here keeps the text but removes those items. Save anyway?',
        confirmLabel: 'Save without items', danger: true,
      });
      if (!ok) return;
    }
    const text = input.text();
    const itemId = o.itemId;
    state.saving = true;
    updateSaveButton();
    setState('Saving...', '');
    const same = () => state.open && state.open.itemId === itemId && state.open === o;
    try {
      const answer = await QuorTransport.saveNotecard(itemId, text);
      if (same()) {
        if (answer && answer.ok === true) {
          o.savedText = text;
          o.hasEmbeds = false;
          if (answer.newAsset) o.assetId = str(answer.newAsset);
          const entry = items.entryOf(itemId);
          if (entry && answer.newAsset) entry.assetId = str(answer.newAsset);
          drafts.remove(itemId);
          o.dirty = !input.is(text);
          setState(o.dirty ? 'Modified' : 'Saved', o.dirty ? 'dirty' : 'ok');
          QuorUtils.showToast('Notecard saved.', 'success');
        } else {
          setState('Save failed', 'error');
          QuorUtils.showToast('The notecard save failed.', 'error');
        }
      }
    } catch (err) {
      if (same()) setState('Save failed', 'error');
      QuorUtils.showToast(errText(err, 'The notecard save failed.'), 'error');
    }
    state.saving = false;
    updateSaveButton();
  }

  function onCreated(payload) { state.creation.created(payload); }

  function create() {
    return items.create({
      waiter: state.creation, title: 'New notecard', message: 'Name for the new notecard:', value: 'New Note',
      request: (name) => QuorTransport.createNotecard(name),
      done: 'Notecard created.', failed: 'Could not create the notecard.', open: openNotecard,
    });
  }

  async function rename() {
    if (!state.open) return;
    await items.rename({
      item: state.open, titleId: 'notecard-name', title: 'Rename notecard', request: (itemId, name) => QuorTransport.renameScript(itemId, name),
      done: 'Notecard renamed.', failed: 'Could not rename the notecard.',
    });
  }

  function send(entry) {
    const e = entry || state.open;
    if (!e || typeof QuorGive === 'undefined' || !QuorGive || typeof QuorGive.open !== 'function') return;
    QuorGive.open({ itemId: e.itemId, assetType: 7, name: str(e.name) || 'Notecard' });
  }

  function realCreator(id) {
    const s = str(id);
    return /^[0-9a-f]{8}-/i.test(s) && !/^[0-]+$/.test(s);
  }

  const entryOf = items.entryOf;

  function reset() {
    items.reset();
    state.open = null;
    state.generation += 1;
    state.downloads.clear(new Error('Session ended'));
    state.creation.fail(new Error('Session ended'));
    setEditorTools(false);
    if (input) input.load('', { editable: false });
    const title = $('notecard-name');
    if (title) title.textContent = 'No notecard open';
    setState('', '');
    updateSaveButton();
    openEditor(false);
    renderList();
  }

  function init() {
    if (wired) return;
    wired = true;
    const host = $('notecard-code-editor');
    if (host) {
      input = QuorCodeEditor.create(host, {
        id: 'notecard-input', label: 'Notecard text', wrap: true,
        onUpdate: (u) => { if (u.docChanged && state.open && input.editable) markDirty(); },
        onKeyDown: (ev) => {
          if (!(ev.ctrlKey || ev.metaKey) || (ev.key !== 's' && ev.key !== 'S')) return false;
          ev.preventDefault();
          if (state.open && state.open.dirty) save();
          return true;
        },
      });
      input.setEditable(false);
    }
    const on = (id, ev, fn) => { const el = $(id); if (el) el.addEventListener(ev, fn); };
    on('notecards-new', 'click', () => { create(); });
    on('notecards-refresh', 'click', () => { reload(); });
    on('notecards-filter', 'input', renderList);
    on('notecards-items', 'click', (ev) => {
      const btn = ev.target && ev.target.closest ? ev.target.closest('button[data-item-id]') : null;
      if (btn) openNotecard(entryOf(btn.dataset.itemId));
    });
    on('notecard-back', 'click', () => openEditor(false));
    on('notecard-save', 'click', () => { save(); });
    on('notecard-rename', 'click', () => { rename(); });
    on('notecard-send', 'click', () => send(null));
    on('notecard-copy-ids', 'click', (ev) => {
      ev.stopPropagation();
      if (!state.open || typeof QuorScripts === 'undefined' || typeof QuorScripts.openItemMenu !== 'function') return;
      QuorScripts.openItemMenu(ev.currentTarget, {
        itemId: state.open.itemId, assetId: state.open.assetId, creatorId: state.open.creatorId,
        lastOwnerId: state.open.lastOwnerId, name: state.open.name,
      });
    });
    document.addEventListener('visibilitychange', () => { if (document.hidden) saveDraftNow(); });
    globalThis.addEventListener('pagehide', saveDraftNow);
    globalThis.addEventListener('beforeunload', saveDraftNow);
    QuorTransport.on('notecard-source', onSource);
    QuorTransport.on('notecard-created', onCreated);
    QuorTransport.on('connected', () => {
      if (QuorUtils.isShown('notecards')) items.load(false);
      renderList();
    });
    QuorState.on('reset', reset);
    if (typeof QuorContextMenu !== 'undefined' && QuorContextMenu.register) {
      QuorContextMenu.register('#notecards-items button[data-item-id]', (host) => {
        const entry = entryOf(host.dataset.itemId);
        if (!entry) return [];
        return [
          { label: 'Open notecard', action: () => openNotecard(entry) },
          { label: 'Send to a resident...', action: () => send(entry) },
          {
            label: 'Creator profile', disabled: !realCreator(entry.creatorId),
            action: () => { if (typeof QuorProfile !== 'undefined' && QuorProfile.openAvatar) QuorProfile.openAvatar(entry.creatorId); },
          },
        ];
      });
    }
    renderList();
  }

  return { init, activate, reload, reset, openItem };
})();
QuorUtils.provide('QuorNotecards', QuorNotecards);
