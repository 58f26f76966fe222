// The notecards view: the resident's notecards beside a plain-text editor. Open, edit, save,
// create, rename and send notecards; unsaved text is kept as a draft across reloads.
const QuorNotecards = (() => {
  'use strict';

  const DRAFT_PREFIX = 'corvale-notecard-draft:';
  const DOWNLOAD_TIMEOUT_MS = 30000;
  const CREATE_TIMEOUT_MS = 15000;

  const state = {
    list: [],
    loaded: false,
    loading: false,
    loadError: '',
    truncated: false,
    open: null, // { itemId, assetId, creatorId, lastOwnerId, name, savedText, dirty, hasEmbeds }
    saving: false,
    generation: 0,
    downloads: new Map(), // itemId -> { resolve, reject, timer }
    creation: QuorUtils.creationWaiter(CREATE_TIMEOUT_MS, 'The sim did not confirm the new notecard.'),
  };
  let wired = false;

  const $ = (id) => document.getElementById(id);
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const lc = (v) => str(v).toLowerCase();

  function errText(err, fallback) {
    const t = QuorUtils.errText(err);
    return t || fallback;
  }

  function online() { return QuorState.gridOnline(); }

  function ownAgentId() {
    const s = QuorState.get();
    return s && s.agent && s.agent.id ? str(s.agent.id) : '';
  }

  // ---- drafts ----

  function draftKey(itemId) { return DRAFT_PREFIX + itemId; }
  function readDraft(itemId) { return QuorUtils.storageGet(draftKey(itemId), null); }
  function deleteDraft(itemId) { QuorUtils.storageRemove(draftKey(itemId)); }

  function saveDraftNow() {
    const o = state.open;
    const input = $('notecard-input');
    if (!o || !o.dirty || !input) return;
    QuorUtils.storageSet(draftKey(o.itemId), { itemId: o.itemId, text: input.value, ts: Date.now() });
    QuorUtils.storageFlush();
  }

  function offerDraft(itemId, loadedText) {
    const draft = readDraft(itemId);
    if (!draft || typeof draft.text !== 'string') return;
    if (draft.text === loadedText) {
      deleteDraft(itemId);
      return;
    }
    const input = $('notecard-input');
    if (input) input.value = draft.text;
    markDirty();
    QuorUtils.showToast('Restored unsaved changes', 'info');
  }

  // ---- list ----

  function sortList() {
    const collator = new Intl.Collator(undefined, { sensitivity: 'base' });
    state.list = state.list
      .map((e, i) => ({ e, i }))
      .sort((a, b) => collator.compare(str(a.e.name), str(b.e.name)) || a.i - b.i)
      .map((x) => x.e);
  }

  function filterText() {
    const f = $('notecards-filter');
    return f ? f.value.trim().toLowerCase() : '';
  }

  function statusText(shown) {
    if (state.loading) return 'Loading notecards...';
    if (state.loadError) return state.loadError;
    if (state.loaded && state.list.length === 0) return 'No notecards yet.';
    if (state.loaded && shown === 0) return 'No notecards match.';
    if (!state.loaded && !online()) return 'Log in to see your notecards.';
    if (state.loaded && state.truncated) return 'Your inventory is large: only part of it is listed.';
    return '';
  }

  function renderList() {
    const box = $('notecards-items');
    const filter = filterText();
    const shown = state.list.filter((e) => !filter || lc(e.name).includes(filter));
    if (box) {
      box.replaceChildren();
      for (const entry of shown) {
        const li = document.createElement('li');
        const btn = document.createElement('button');
        btn.type = 'button';
        btn.className = 'scripts-list__item';
        if (state.open && state.open.itemId === entry.itemId) btn.classList.add('scripts-list__item--open');
        const label = str(entry.name) || 'Unnamed notecard';
        btn.textContent = label;
        btn.title = label;
        btn.dataset.itemId = entry.itemId;
        btn.dataset.copy = entry.itemId;
        btn.dataset.copyLabel = 'Copy item UUID';
        li.appendChild(btn);
        box.appendChild(li);
      }
    }
    const status = $('notecards-status');
    if (status) {
      const text = statusText(shown.length);
      status.textContent = text;
      status.hidden = !text;
    }
  }

  async function load(force) {
    if (state.loading || (state.loaded && !force) || !online()) return;
    state.loading = true;
    state.loadError = '';
    renderList();
    try {
      const answer = await QuorTransport.listNotecards();
      const list = Array.isArray(answer) ? answer : answer && Array.isArray(answer.notecards) ? answer.notecards : [];
      state.list = list.slice();
      state.truncated = !!(answer && !Array.isArray(answer) && answer.truncated);
      state.loaded = true;
    } catch (err) {
      state.loadError = errText(err, 'Could not load notecards.');
    }
    state.loading = false;
    renderList();
  }

  function activate() {
    load(false);
    renderList();
  }

  function reload() { return load(true); }

  // ---- editor ----

  function setState(label, kind) {
    const el = $('notecard-state');
    if (!el) return;
    el.textContent = label;
    el.className = 'script-editor__state' + (kind ? ` script-editor__state--${kind}` : '');
  }

  function setEditorTools(visible) {
    for (const id of ['notecard-copy-ids', 'notecard-send', 'notecard-rename']) {
      const b = $(id);
      if (b) b.hidden = !visible;
    }
    const body = $('notecard-editor-body');
    if (body) body.hidden = !visible;
    const empty = $('notecard-editor-empty');
    if (empty) empty.hidden = visible;
  }

  function updateSaveButton() {
    const b = $('notecard-save');
    if (b) b.disabled = !(state.open && state.open.dirty) || state.saving;
  }

  function markDirty() {
    if (!state.open) return;
    if (!state.open.dirty) {
      state.open.dirty = true;
      setState('Modified', 'dirty');
    }
    updateSaveButton();
  }

  function openEditor(open) {
    const panel = $('panel-notecards');
    if (panel) panel.classList.toggle('panel--scripts--editor-open', open);
  }

  function isNilAsset(id) {
    const s = str(id).replace(/-/g, '');
    return !s || /^0+$/.test(s);
  }

  function waitDownload(itemId) {
    const old = state.downloads.get(itemId);
    if (old) {
      clearTimeout(old.timer);
      state.downloads.delete(itemId);
      old.reject(new Error('Superseded'));
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        if (state.downloads.get(itemId) && state.downloads.get(itemId).timer === timer) state.downloads.delete(itemId);
        reject(new Error('The notecard download timed out.'));
      }, DOWNLOAD_TIMEOUT_MS);
      state.downloads.set(itemId, { resolve, reject, timer });
    });
  }

  async function openNotecard(entry) {
    if (!entry) return;
    const o = state.open;
    if (o && o.dirty) {
      const name = o.name || 'This notecard';
      const ok = await QuorUtils.confirm({
        title: 'Discard changes?', message: `"${name}" has unsaved changes.`, confirmLabel: 'Discard', danger: true,
      });
      if (!ok) return;
      deleteDraft(o.itemId);
    }
    state.generation += 1;
    const gen = state.generation;
    state.open = {
      itemId: entry.itemId, assetId: str(entry.assetId), creatorId: str(entry.creatorId),
      lastOwnerId: str(entry.lastOwnerId), name: str(entry.name), savedText: '', dirty: false, hasEmbeds: false,
    };
    setEditorTools(true);
    const title = $('notecard-name');
    if (title) title.textContent = state.open.name || 'Unnamed notecard';
    const input = $('notecard-input');
    if (input) {
      input.value = '';
      input.disabled = true;
    }
    updateSaveButton();
    setState('Loading...', '');
    openEditor(true);
    renderList();
    if (isNilAsset(entry.assetId)) {
      if (input) input.disabled = false;
      setState('Saved', '');
      offerDraft(entry.itemId, '');
      return;
    }
    const waiter = waitDownload(entry.itemId);
    try {
      QuorTransport.requestNotecardSource(entry.itemId, str(entry.assetId)).catch((err) => {
        const w = state.downloads.get(entry.itemId);
        if (w) {
          clearTimeout(w.timer);
          state.downloads.delete(entry.itemId);
          w.reject(err);
        }
      });
      const result = await waiter;
      if (gen !== state.generation || !state.open) return;
      state.open.savedText = result.text;
      state.open.hasEmbeds = !!result.hasEmbeds;
      if (input) {
        input.value = result.text;
        input.disabled = false;
      }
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
    const w = state.downloads.get(payload.itemId);
    if (!w) return;
    state.downloads.delete(payload.itemId);
    clearTimeout(w.timer);
    if (payload.ok === true) w.resolve({ text: typeof payload.text === 'string' ? payload.text : '', hasEmbeds: !!payload.hasEmbeds });
    else w.reject(new Error(payload.error || 'The notecard could not be downloaded.'));
  }

  async function save() {
    const o = state.open;
    const input = $('notecard-input');
    if (!o || state.saving || !input) return;
    if (o.hasEmbeds) {
      const ok = await QuorUtils.confirm({
        title: 'Notecard has attachments',
        message: 'This notecard carries embedded inventory items. Saving from here keeps the text but removes those items. Save anyway?',
        confirmLabel: 'Save without items', danger: true,
      });
      if (!ok) return;
    }
    const text = input.value;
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
          const entry = state.list.find((e) => e.itemId === itemId);
          if (entry && answer.newAsset) entry.assetId = str(answer.newAsset);
          deleteDraft(itemId);
          o.dirty = input.value !== text;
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

  async function create() {
    if (!online()) return;
    const result = await QuorUtils.createNamedItem({
      waiter: state.creation, title: 'New notecard', message: 'Name for the new notecard:', value: 'New Note',
      request: (name) => QuorTransport.createNotecard(name),
      done: 'Notecard created.', failed: 'Could not create the notecard.',
    });
    if (!result) return;
    const { made, name } = result;
    const own = ownAgentId();
    const entry = {
      itemId: str(made.itemId), assetId: str(made.assetId), creatorId: own, lastOwnerId: own,
      name: str(made.name) || name,
    };
    state.list = state.list.filter((e) => e.itemId !== entry.itemId);
    state.list.push(entry);
    sortList();
    renderList();
    try {
      await openNotecard(entry);
    } catch (err) {
      QuorUtils.showToast(errText(err, 'Could not create the notecard.'), 'error');
    }
  }

  async function rename() {
    const o = state.open;
    if (!o) return;
    const newName = await QuorUtils.renameItem({
      item: o, title: 'Rename notecard', request: (itemId, name) => QuorTransport.renameScript(itemId, name),
      done: 'Notecard renamed.', failed: 'Could not rename the notecard.',
    });
    if (!newName) return;
    o.name = newName;
    const title = $('notecard-name');
    if (title) title.textContent = newName;
    const entry = state.list.find((e) => e.itemId === o.itemId);
    if (entry) entry.name = newName;
    sortList();
    renderList();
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

  function entryOf(itemId) { return state.list.find((e) => e.itemId === itemId) || null; }

  function reset() {
    state.list = [];
    state.loaded = false;
    state.loading = false;
    state.loadError = '';
    state.truncated = false;
    state.open = null;
    state.generation += 1;
    for (const w of state.downloads.values()) {
      clearTimeout(w.timer);
      w.reject(new Error('Session ended'));
    }
    state.downloads.clear();
    state.creation.fail(new Error('Session ended'));
    setEditorTools(false);
    const input = $('notecard-input');
    if (input) input.value = '';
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
    on('notecard-input', 'input', markDirty);
    on('notecard-input', 'keydown', (ev) => {
      if ((ev.ctrlKey || ev.metaKey) && (ev.key === 's' || ev.key === 'S')) {
        ev.preventDefault();
        if (state.open && state.open.dirty) save();
      }
    });
    document.addEventListener('visibilitychange', () => { if (document.hidden) saveDraftNow(); });
    globalThis.addEventListener('pagehide', saveDraftNow);
    globalThis.addEventListener('beforeunload', saveDraftNow);
    QuorTransport.on('notecard-source', onSource);
    QuorTransport.on('notecard-created', onCreated);
    QuorTransport.on('connected', () => {
      if (QuorState.get().activeTab === 'notecards') load(false);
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

  return { init, activate, reload, reset };
})();
