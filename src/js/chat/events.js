// The Events tab: script dialogs, permission requests, offers and invitations, group notices and
// payment notices, split into four categories by sub-tabs with a count of unseen records each.
// The chat view draws and answers every record into this tab's list.
const QuorEvents = (() => {
  'use strict';

  const CATEGORIES = ['notices', 'offers', 'scripts', 'payments'];
  const LIST_ID = 'event-messages';
  const $ = (id) => document.getElementById(id);
  const chat = () => QuorUtils.module('QuorChat');

  const m = {
    started: false,
    filter: 'all',
    counts: { notices: 0, offers: 0, scripts: 0, payments: 0 },
  };

  function categoryOf(record) {
    if (!record || typeof record !== 'object') return 'notices';
    switch (record.kind) {
      case 'payment': return 'payments';
      case 'script-dialog':
      case 'script-permission': return 'scripts';
      case 'interactive-prompt': {
        const type = record.prompt && record.prompt.type;
        return type === 'load-url' || type === 'script-teleport' ? 'scripts' : 'offers';
      }
      default: return 'notices';
    }
  }

  const passes = (record) => m.filter === 'all' || categoryOf(record) === m.filter;

  function renderBadges() {
    for (const btn of document.querySelectorAll('.events-subtab')) {
      const badge = btn.querySelector('.events-subtab__badge');
      const n = m.counts[btn.getAttribute('data-events-sub')];
      if (!badge || n === undefined) continue;
      badge.textContent = n > 99 ? '99+' : String(n);
      badge.hidden = n === 0;
    }
  }

  function clearCounts(name) {
    for (const c of CATEGORIES) if (name === 'all' || name === c) m.counts[c] = 0;
    renderBadges();
  }

  function updateEmpty() {
    const list = $(LIST_ID);
    const note = $('events-empty');
    if (!list || !note) return;
    const any = (QuorState.get().eventMessages || []).some(passes);
    note.hidden = any;
    list.hidden = !any;
  }

  function renderAll() {
    const c = chat();
    if (c && typeof c.renderAllTo === 'function') c.renderAllTo(LIST_ID, passes);
    updateEmpty();
  }

  function eventsActive() { return QuorUtils.isShown('events'); }

  function select(value) {
    m.filter = CATEGORIES.includes(value) ? value : 'all';
    for (const btn of document.querySelectorAll('.events-subtab')) {
      const on = btn.getAttribute('data-events-sub') === m.filter;
      btn.classList.toggle('events-subtab--active', on);
      btn.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    clearCounts(m.filter);
    renderAll();
  }

  function onRecord(record) {
    if (eventsActive() && passes(record)) {
      const c = chat();
      if (c && typeof c.appendMessage === 'function') c.appendMessage(record, true, LIST_ID);
      updateEmpty();
      return;
    }
    m.counts[categoryOf(record)] += 1;
    renderBadges();
  }

  function onChanged(record) {
    if (!eventsActive() || !passes(record)) return;
    const c = chat();
    if (c && typeof c.updateMessage === 'function') c.updateMessage(record, LIST_ID);
  }

  function onReset() {
    const list = $(LIST_ID);
    if (list) list.replaceChildren();
    clearCounts('all');
    updateEmpty();
  }

  function activate() {
    QuorState.patch({ unreadEvents: 0 });
    clearCounts(m.filter);
    renderAll();
  }

  function init() {
    if (m.started) return;
    m.started = true;
    for (const btn of document.querySelectorAll('.events-subtab')) {
      btn.addEventListener('click', () => select(btn.getAttribute('data-events-sub')));
    }
    QuorState.on('event', onRecord);
    QuorState.on('event-updated', onChanged);
    QuorState.on('reset', onReset);
    updateEmpty();
  }

  return { init, activate, renderAll, categoryOf };
})();
QuorUtils.provide('QuorEvents', QuorEvents);
