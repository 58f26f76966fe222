// QuorUtils, item views: a view's list of one kind of inventory item, its editor, creating and renaming items.
var QuorUtilsParts = QuorUtilsParts || {};
QuorUtilsParts['item-views'] = (shared) => {
  'use strict';

  const { errText, text } = shared;

  // The one pending creation of a new inventory item, settled by the grid's "created" event:
  // a newer creation supersedes it; it fails after timeoutMs with timeoutText, or with the
  // request's own error.
  function creationWaiter(timeoutMs, timeoutText) {
    let pending = null;
    const settle = (how, value) => {
      if (!pending) return;
      const p = pending;
      pending = null;
      clearTimeout(p.timer);
      p[how](value);
    };
    return {
      wait() {
        settle('reject', new Error('Superseded'));
        return new Promise((resolve, reject) => {
          const timer = setTimeout(() => {
            if (pending && pending.timer === timer) pending = null;
            reject(new Error(timeoutText));
          }, timeoutMs);
          pending = { resolve, reject, timer };
        });
      },
      created(payload) { if (payload && payload.itemId) settle('resolve', payload); },
      fail(err) { settle('reject', err); },
    };
  }

  // Asks for a name, requests the item and waits for the grid to confirm it; answers the
  // confirmed item's payload with the typed name, or null when the resident cancelled or it
  // failed (the failure is shown). Dialogs and toasts go through the module's own object, so a
  // page or a test may replace them.
  async function createNamedItem({ waiter, title, message, value, request, done, failed }) {
    const typed = await QuorUtils.prompt({ title, message, confirmLabel: 'Create', value });
    if (typed === null || typed === undefined || !String(typed).trim()) return null;
    const name = String(typed).trim();
    const confirmed = waiter.wait();
    try {
      request(name).catch((err) => waiter.fail(err));
      const made = await confirmed;
      QuorUtils.showToast(done, 'success');
      return { made, name };
    } catch (err) {
      QuorUtils.showToast(errText(err, failed), 'error');
      return null;
    }
  }

  // Asks for a new name of an open item and renames it; answers the name the grid kept, or null.
  async function renameItem({ item, title, request, done, failed }) {
    const typed = await QuorUtils.prompt({ title, message: 'New name:', confirmLabel: 'Rename', value: item.name });
    if (typed === null || typed === undefined) return null;
    const name = String(typed).trim();
    if (!name || name === item.name.trim()) return null;
    try {
      const answer = await request(item.itemId, name);
      QuorUtils.showToast(done, 'success');
      return answer && typeof answer.name === 'string' && answer.name ? answer.name : name;
    } catch (err) {
      QuorUtils.showToast(errText(err, failed), 'error');
      return null;
    }
  }

  // ---- a view's own list of one kind of inventory item ----


  // Downloads of item text that the grid answers by an event, one pending a item: a newer request
  // for the same item supersedes the older; each fails after timeoutMs with timeoutText.
  function downloadWaiters(timeoutMs, timeoutText) {
    const pending = new Map(); // itemId -> { resolve, reject, timer }
    const take = (itemId) => {
      const w = pending.get(itemId);
      if (!w) return null;
      pending.delete(itemId);
      clearTimeout(w.timer);
      return w;
    };
    const wait = (itemId) => {
      const old = take(itemId);
      if (old) old.reject(new Error('Superseded'));
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          if (pending.get(itemId) && pending.get(itemId).timer === timer) pending.delete(itemId);
          reject(new Error(timeoutText));
        }, timeoutMs);
        pending.set(itemId, { resolve, reject, timer });
      });
    };
    return {
      // Waits for the item's text and sends the request; a refused request fails the wait.
      fetch(itemId, request) {
        const answer = wait(itemId);
        request().catch((err) => {
          const w = take(itemId);
          if (w) w.reject(err);
        });
        return answer;
      },
      // The waiter of an answered item, no longer pending; null when none waits.
      take,
      clear(err) {
        for (const w of pending.values()) {
          clearTimeout(w.timer);
          w.reject(err);
        }
        pending.clear();
      },
    };
  }


  // The editor beside such a list: `prefix` names its parts (prefix-state, prefix-save,
  // prefix-editor-body, prefix-editor-empty), toolIds its item buttons, panelId the panel that
  // shows the editor on narrow screens. current() is the open item ({ itemId, name, dirty }) or
  // null, saving() whether a save runs; drafts is the view's draftStore.
  function itemEditor({ prefix, toolIds, panelId, current, saving, drafts }) {
    const byId = (id) => document.getElementById(id);

    function setState(label, kind) {
      const el = byId(`${prefix}-state`);
      if (!el) return;
      el.textContent = label;
      el.className = 'script-editor__state' + (kind ? ` script-editor__state--${kind}` : '');
    }

    function setTools(visible) {
      for (const id of toolIds) {
        const b = byId(id);
        if (b) b.hidden = !visible;
      }
      const body = byId(`${prefix}-editor-body`);
      if (body) body.hidden = !visible;
      const empty = byId(`${prefix}-editor-empty`);
      if (empty) empty.hidden = visible;
    }

    function updateSaveButton() {
      const b = byId(`${prefix}-save`);
      const o = current();
      if (b) b.disabled = !(o && o.dirty) || saving();
    }

    function markDirty() {
      const o = current();
      if (!o) return;
      if (!o.dirty) {
        o.dirty = true;
        setState('Modified', 'dirty');
      }
      updateSaveButton();
    }

    function openEditor(open) {
      const panel = byId(panelId);
      if (panel) panel.classList.toggle('panel--scripts--editor-open', open);
    }

    // Before another item opens: unsaved changes of the open one (and its draft) go only when the
    // resident confirms; answers whether to go on. Views ask only while the open item is dirty,
    // so that opening stays synchronous otherwise.
    async function discardChanges(unnamed) {
      const o = current();
      if (!o || !o.dirty) return true;
      const name = o.name || unnamed;
      const ok = await QuorUtils.confirm({
        title: 'Discard changes?', message: `"${name}" has unsaved changes.`, confirmLabel: 'Discard', danger: true,
      });
      if (!ok) return false;
      drafts.remove(o.itemId);
      return true;
    }

    return { setState, setTools, updateSaveButton, markDirty, openEditor, discardChanges };
  }

  // The resident's items of one kind (scripts, notecards) for a view: fetched once a session by
  // fetch() (an array, or an object with the array under field), sorted by name, filtered by what
  // is typed in filterId, drawn as buttons in boxId with a status line in statusId. noun is the
  // plural the status names; unnamed labels an item without a name; openId() is the open item's id, or null.
  function itemList({ boxId, statusId, filterId, noun, unnamed, fetch, field, failed, openId }) {
    const s = { items: [], loaded: false, loading: false, loadError: '', truncated: false, drawn: null, drawnBox: null, rows: [] };
    const byId = (id) => document.getElementById(id);
    const online = () => QuorState.gridOnline();

    function sort() {
      const collator = new Intl.Collator(undefined, { sensitivity: 'base' });
      s.items = s.items
        .map((e, i) => ({ e, i }))
        .sort((a, b) => collator.compare(text(a.e.name), text(b.e.name)) || a.i - b.i)
        .map((x) => x.e);
    }

    function statusText(shown) {
      if (s.loading) return `Loading ${noun}...`;
      if (s.loadError) return s.loadError;
      if (s.loaded && s.items.length === 0) return `No ${noun} yet.`;
      if (s.loaded && shown === 0) return `No ${noun} match.`;
      if (!s.loaded && !online()) return `Log in to see your ${noun}.`;
      if (s.loaded && s.truncated) return 'Your inventory is large: only part of it is listed.';
      return '';
    }

    // The list's buttons are built once per list of items; a filter only hides and shows them.
    function render() {
      const box = byId(boxId);
      const f = byId(filterId);
      const filter = f ? f.value.trim().toLowerCase() : '';
      let shown = 0;
      if (box) {
        const open = openId();
        if (s.drawn !== s.items || s.drawnBox !== box) {
          s.rows = [];
          const frag = document.createDocumentFragment();
          for (const entry of s.items) {
            const li = document.createElement('li');
            const btn = document.createElement('button');
            btn.type = 'button';
            btn.className = 'scripts-list__item';
            const label = text(entry.name) || unnamed;
            btn.textContent = label;
            btn.title = label;
            btn.dataset.itemId = entry.itemId;
            btn.dataset.copy = entry.itemId;
            btn.dataset.copyLabel = 'Copy item UUID';
            li.appendChild(btn);
            frag.appendChild(li);
            s.rows.push({ li, btn, id: entry.itemId, key: text(entry.name).toLowerCase(), open: false, shown: true });
          }
          box.replaceChildren(frag);
          s.drawn = s.items;
          s.drawnBox = box;
        }
        for (const r of s.rows) {
          const show = !filter || r.key.includes(filter);
          if (show !== r.shown) { r.li.hidden = !show; r.shown = show; }
          const isOpen = open !== null && open === r.id;
          if (isOpen !== r.open) { r.btn.classList.toggle('scripts-list__item--open', isOpen); r.open = isOpen; }
          if (show) shown += 1;
        }
      } else {
        shown = s.items.filter((e) => !filter || text(e.name).toLowerCase().includes(filter)).length;
      }
      const status = byId(statusId);
      if (status) {
        const line = statusText(shown);
        status.textContent = line;
        status.hidden = !line;
      }
    }

    // A load asked for while one runs answers when that one ends.
    let inFlight = null;
    function load(force) {
      if (s.loading) return inFlight;
      if ((s.loaded && !force) || !online()) return Promise.resolve();
      s.loading = true;
      s.loadError = '';
      render();
      inFlight = (async () => {
        try {
          const answer = await fetch();
          const list = Array.isArray(answer) ? answer : answer && Array.isArray(answer[field]) ? answer[field] : [];
          s.items = list.slice();
          s.truncated = !!(answer && !Array.isArray(answer) && answer.truncated);
          s.loaded = true;
        } catch (err) {
          s.loadError = errText(err) || failed;
        }
        s.loading = false;
        render();
      })();
      return inFlight;
    }

    const entryOf = (itemId) => s.items.find((e) => e.itemId === itemId) || null;

    // Opens the item with this inventory id with `open` (the list is loaded first when it is not
    // yet); answers whether it was found.
    async function openById(itemId, open) {
      await load(false);
      const entry = entryOf(String(itemId || ''));
      if (!entry) return false;
      await open(entry);
      return true;
    }

    // Creates a named item (see createNamedItem), lists it as the resident's own and opens it.
    async function create({ open, ...ask }) {
      if (!online()) return;
      const result = await QuorUtils.createNamedItem(ask);
      if (!result) return;
      const { made, name } = result;
      const st = QuorState.get();
      const own = st && st.agent && st.agent.id ? text(st.agent.id) : '';
      const entry = {
        itemId: text(made.itemId), assetId: text(made.assetId), creatorId: own, lastOwnerId: own,
        name: text(made.name) || name,
      };
      s.items = s.items.filter((e) => e.itemId !== entry.itemId);
      s.items.push(entry);
      sort();
      render();
      try {
        await open(entry);
      } catch (err) {
        QuorUtils.showToast(errText(err) || ask.failed, 'error');
      }
    }

    // Renames the open item (see renameItem) and shows it, in titleId and the list, under the
    // name the grid kept.
    async function rename({ titleId, ...ask }) {
      const newName = await QuorUtils.renameItem(ask);
      if (!newName) return null;
      ask.item.name = newName;
      const title = byId(titleId);
      if (title) title.textContent = newName;
      const entry = entryOf(ask.item.itemId);
      if (entry) entry.name = newName;
      sort();
      render();
      return newName;
    }

    function reset() {
      s.items = [];
      s.loaded = false;
      s.loading = false;
      s.loadError = '';
      s.truncated = false;
    }

    return { render, load, entryOf, openById, create, rename, reset };
  }

  return { creationWaiter, createNamedItem, renameItem, downloadWaiters, itemEditor, itemList };
};
