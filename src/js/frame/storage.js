// QuorUtils, storage: the key/value storage mirrored into the settings file, and unsaved editor drafts.
var QuorUtilsParts = QuorUtilsParts || {};
QuorUtilsParts.storage = (shared) => {
  'use strict';

  const { errText, showToast } = shared;

  const FLUSH_DELAY_MS = 400;
  const FLUSH_RETRY_MS = 5000;
  // Failed saves in a row after which the store stops retrying on its own and says so.
  const FLUSH_ATTEMPTS = 3;

  // ---- storage over the settings file ----

  const store = new Map();
  const dirty = new Set();
  let ready = false;
  let flushTimer = null;
  let flushChain = Promise.resolve();

  function isPlainObject(v) {
    return v !== null && typeof v === 'object' && !Array.isArray(v);
  }

  async function storageInit() {
    let answer;
    try {
      answer = await QuorBridge.invoke('settings_load');
    } catch (_) {
      return;
    }
    const settings = answer && isPlainObject(answer.settings) ? answer.settings : {};
    for (const [k, v] of Object.entries(settings)) store.set(k, v);
    ready = true;
    if (answer && typeof answer.recovered === 'string' && answer.recovered) {
      showToast(`The settings file could not be read; it was kept as ${answer.recovered}.`, 'warning', 8000);
    }
    await draftsInit();
    document.addEventListener('visibilitychange', () => {
      if (document.visibilityState === 'hidden') storageFlush();
    });
    globalThis.addEventListener('beforeunload', () => { storageFlush(); });
  }

  function storageGet(key, fallback) {
    return store.has(key) ? store.get(key) : fallback;
  }

  function storageSet(key, value) {
    store.set(key, value);
    if (ready) {
      dirty.add(key);
      scheduleFlush(FLUSH_DELAY_MS);
    }
  }

  function storageRemove(key) {
    const existed = store.delete(key);
    if (existed && ready) {
      dirty.add(key);
      scheduleFlush(FLUSH_DELAY_MS);
    }
  }

  function storageKeys() {
    return Array.from(store.keys());
  }

  function scheduleFlush(delay) {
    if (flushTimer !== null) return;
    flushTimer = setTimeout(() => {
      flushTimer = null;
      storageFlush();
    }, delay);
  }

  // A settings call that never settles fails after this long, so the chain of writes goes on.
  const SETTINGS_CALL_TIMEOUT_MS = 15000;

  function settingsCall(cmd, args) {
    let timer = null;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`${cmd} did not answer`)), SETTINGS_CALL_TIMEOUT_MS);
    });
    return Promise.race([QuorBridge.invoke(cmd, args), late]).finally(() => clearTimeout(timer));
  }

  let failedFlushes = 0;

  async function flushOnce() {
    if (!ready || dirty.size === 0) return;
    const keys = Array.from(dirty);
    dirty.clear();
    try {
      const answer = await settingsCall('settings_load');
      const settings = answer && isPlainObject(answer.settings) ? answer.settings : {};
      for (const k of keys) {
        if (store.has(k)) settings[k] = store.get(k);
        else delete settings[k];
      }
      await settingsCall('settings_save', { settings });
      failedFlushes = 0;
    } catch (err) {
      for (const k of keys) dirty.add(k);
      failedFlushes += 1;
      // A save that keeps failing (a full disk, a file that grew too large) is not retried for
      // ever: the changes stay here, and the next change tries again.
      if (failedFlushes < FLUSH_ATTEMPTS) scheduleFlush(FLUSH_RETRY_MS);
      else if (failedFlushes === FLUSH_ATTEMPTS) {
        showToast(`Settings could not be saved (${errText(err) || 'unknown error'}). Changes are kept until the app closes; `
          + 'the next change tries again.', 'warning', 10000);
      }
    }
  }

  function storageFlush() {
    flushChain = flushChain.then(flushOnce, flushOnce).catch(() => {});
    return flushChain;
  }


  function shouldPreserveDraft(currentId, newId, dirty) {
    if (currentId === undefined || currentId === null || currentId === '') return false;
    return String(currentId) === String(newId) && (dirty === true || dirty === '1');
  }

  // ---- drafts, apart from the settings ----

  // Unsaved editor text lives in the core's own bounded draft store, never in the settings file:
  // large drafts would make every settings save fail. key (prefix + item id) -> { itemId, text, ts }.
  const drafts = new Map();
  const draftPrefixes = new Set();
  let draftsLoaded = false;
  let draftWarned = false;

  function warnDraft(err) {
    if (draftWarned) return;
    draftWarned = true;
    showToast(`Unsaved changes could not be kept on this device (${errText(err) || 'unknown error'}).`, 'warning', 8000);
  }

  // Earlier versions kept drafts in the settings: each moves to the draft store, and leaves the
  // settings once the store has it.
  function migrateDrafts(prefix) {
    if (!draftsLoaded || !ready) return;
    for (const key of Array.from(store.keys())) {
      if (!key.startsWith(prefix)) continue;
      const value = store.get(key);
      if (drafts.has(key)) { storageRemove(key); continue; }
      drafts.set(key, value);
      QuorBridge.invoke('draft_save', { key, value }).then(() => storageRemove(key), () => {});
    }
  }

  async function draftsInit() {
    try {
      const answer = await QuorBridge.invoke('drafts_load');
      const all = answer && isPlainObject(answer.drafts) ? answer.drafts : {};
      for (const [k, v] of Object.entries(all)) if (!drafts.has(k)) drafts.set(k, v);
    } catch (_) {
      return;
    }
    draftsLoaded = true;
    for (const prefix of draftPrefixes) migrateDrafts(prefix);
  }

  // Unsaved editor text of an item, kept under prefix + item id across reloads.
  function draftStore(prefix) {
    draftPrefixes.add(prefix);
    migrateDrafts(prefix);
    const key = (itemId) => prefix + itemId;
    const remove = (itemId) => {
      const k = key(itemId);
      storageRemove(k);
      if (!drafts.delete(k)) return;
      QuorBridge.invoke('draft_delete', { key: k }).catch(() => {});
    };
    return {
      remove,
      keep(itemId, value) {
        const k = key(itemId);
        const draft = { itemId, text: value, ts: Date.now() };
        drafts.set(k, draft);
        QuorBridge.invoke('draft_save', { key: k, value: draft }).then(() => { draftWarned = false; }, warnDraft);
      },
      // Offers a kept draft over the loaded text: one equal to it is dropped, another is handed
      // to apply and announced.
      restore(itemId, loadedText, apply) {
        const draft = drafts.has(key(itemId)) ? drafts.get(key(itemId)) : storageGet(key(itemId), null);
        if (!draft || typeof draft.text !== 'string') return;
        if (draft.text === loadedText) {
          remove(itemId);
          return;
        }
        apply(draft.text);
        QuorUtils.showToast('Restored unsaved changes', 'info');
      },
    };
  }

  return { storageInit, storageFlush, storageGet, storageSet, storageRemove, storageKeys, shouldPreserveDraft, draftStore };
};
