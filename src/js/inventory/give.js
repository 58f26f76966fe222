// The give dialog: pick a resident among friends, the avatars nearby or a people search, and
// offer them an inventory item.
const QuorGive = (() => {
  'use strict';

  const SEARCH_DELAY_MS = 450;

  const s = {
    giveItem: null,
    recipientSource: 'friends',
    recipientId: '',
    searchRows: [],
    searchState: '',
    searchTimer: null,
    searchSeq: 0,
    giveWired: false,
  };

  const $ = (id) => document.getElementById(id);
  const str = (v) => (v === undefined || v === null ? '' : String(v));
  const lc = (v) => str(v).toLowerCase();

  function quotedName() {
    const name = s.giveItem && s.giveItem.name ? s.giveItem.name : 'item';
    return `"${name}"`;
  }

  function ownId() {
    const st = QuorState.get();
    return st && st.agent && st.agent.id ? lc(st.agent.id) : '';
  }

  function nameLinesFor(c) {
    const id = c && c.id !== undefined ? str(c.id) : '';
    if (id && typeof QuorTransport.getCachedNameInfo === 'function') {
      const info = QuorTransport.getCachedNameInfo(id);
      if (info && (info.userName || info.label || info.displayName)) {
        return QuorUtils.agentNameLines({
          displayName: str(info.displayName),
          userName: str(info.userName || info.label),
          name: str(info.label || (c && c.name)),
        });
      }
    }
    return QuorUtils.agentNameLines(c || {});
  }

  function lines(c) {
    const l = nameLinesFor(c) || {};
    const title = str(l.title) || '?';
    return { title, subtitle: str(l.subtitle) };
  }

  function candidates() {
    const st = QuorState.get() || {};
    const src = s.recipientSource === 'nearby' ? st.radar : s.recipientSource === 'search' ? s.searchRows : st.buddies;
    return Array.isArray(src) ? src.slice() : [];
  }

  function rows() {
    const me = ownId();
    const filter = s.recipientSource === 'search' ? '' : (($('give-filter') || {}).value || '').trim().toLowerCase();
    const out = [];
    for (const c of candidates()) {
      if (!c || c.id === undefined || c.id === null || c.id === '') continue;
      if (me && lc(c.id) === me) continue;
      const { title, subtitle } = lines(c);
      const hay = [c.userName, c.displayName, c.name, subtitle, title].map(str).filter(Boolean).join(' ').toLowerCase();
      if (filter && !hay.includes(filter)) continue;
      out.push({ id: str(c.id), title, subtitle, hay });
    }
    const collator = new Intl.Collator(undefined, { sensitivity: 'base' });
    return out.map((r, i) => ({ r, i })).sort((a, b) => collator.compare(a.r.title, b.r.title) || a.i - b.i).map((x) => x.r);
  }

  function emptyText(filter) {
    switch (s.recipientSource) {
      case 'nearby': return filter ? 'Nobody nearby matches.' : 'Nobody nearby.';
      case 'search':
        if (s.searchState === 'searching') return 'Searching...';
        if (s.searchState === 'error') return 'Search failed. Try again.';
        if (s.searchState === 'done') return 'No residents found.';
        return 'Type at least 3 characters of a name to search.';
      default: return filter ? 'No friends match.' : 'No friends to pick from.';
    }
  }

  function updateSend() {
    const b = $('give-submit');
    if (b) b.disabled = !(s.recipientId && s.giveItem);
  }

  // One row of the picker: a label holding the radio and the name lines, made once per id and
  // kept while the id stays listed.
  function makeRow(id) {
    const label = document.createElement('label');
    label.className = 'conference-picker__row';
    const radio = document.createElement('input');
    radio.type = 'radio';
    radio.name = 'give-recipient';
    radio.value = id;
    radio.addEventListener('change', () => {
      if (radio.checked) {
        s.recipientId = radio.value;
        updateSend();
      }
    });
    const text = document.createElement('span');
    text.className = 'give-picker__text';
    const name = document.createElement('span');
    name.className = 'give-picker__name';
    const sub = document.createElement('span');
    sub.className = 'give-picker__sub';
    text.append(name, sub);
    label.append(radio, text);
    return label;
  }

  function fillRow(label, row) {
    const radio = label.firstChild;
    const [name, sub] = label.lastChild.childNodes;
    if (radio.value !== row.id) radio.value = row.id;
    const checked = lc(row.id) === lc(s.recipientId);
    if (radio.checked !== checked) radio.checked = checked;
    QuorUtils.setText(name, row.title);
    QuorUtils.setText(sub, row.subtitle);
    sub.hidden = !row.subtitle;
  }

  // Friends, names and the radar change the list while it is open, about once a second with
  // residents moving nearby: rows are kept by id and only what changed is written.
  function renderPicker() {
    const picker = $('give-picker');
    if (!picker) return;
    const filter = (($('give-filter') || {}).value || '').trim().toLowerCase();
    const kept = new Map();
    for (const node of picker.querySelectorAll('.conference-picker__row')) kept.set(lc(node.firstChild.value), node);
    const wanted = [];
    const added = new Set();
    for (const row of rows()) {
      const key = lc(row.id);
      if (added.has(key)) continue;
      added.add(key);
      const label = kept.get(key) || makeRow(row.id);
      fillRow(label, row);
      wanted.push(label);
    }
    if (added.size === 0) {
      const old = picker.querySelector('.conference-picker__empty');
      const empty = old || document.createElement('p');
      empty.className = 'conference-picker__empty';
      QuorUtils.setText(empty, emptyText(filter));
      wanted.push(empty);
    }
    QuorUtils.placeChildren(picker, wanted);
    if (s.recipientId && !added.has(lc(s.recipientId))) s.recipientId = '';
    updateSend();
  }

  function setSource(name) {
    s.recipientSource = name === 'nearby' || name === 'search' ? name : 'friends';
    for (const b of document.querySelectorAll('.give-source')) {
      const on = b.dataset.giveSource === s.recipientSource;
      b.classList.toggle('search-kind--active', on);
      b.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    const search = s.recipientSource === 'search';
    const label = $('give-filter-label');
    if (label) label.textContent = search ? 'Name to search' : 'Filter';
    const field = $('give-filter');
    if (field) {
      field.placeholder = search ? 'Search people by username...' : 'Filter by name or username';
      field.value = '';
    }
    clearTimeout(s.searchTimer);
    s.searchTimer = null;
    s.searchRows = [];
    s.searchState = '';
    renderPicker();
  }

  async function runSearch() {
    clearTimeout(s.searchTimer);
    s.searchTimer = null;
    const text = (($('give-filter') || {}).value || '').trim();
    if (s.recipientSource !== 'search') return;
    if (text.length < 3 || !/[\p{L}\p{N}]/u.test(text)) {
      s.searchRows = [];
      s.searchState = '';
      renderPicker();
      return;
    }
    if (!QuorState.gridOnline()) return;
    s.searchSeq += 1;
    const seq = s.searchSeq;
    s.searchState = 'searching';
    renderPicker();
    try {
      const answer = await QuorTransport.searchDirectory('avatars', text, 0);
      if (seq !== s.searchSeq) return;
      s.searchRows = answer && Array.isArray(answer.rows) ? answer.rows : [];
      s.searchState = 'done';
    } catch (_) {
      if (seq !== s.searchSeq) return;
      s.searchRows = [];
      s.searchState = 'error';
    }
    renderPicker();
  }

  function recipientTitle() {
    const want = lc(s.recipientId);
    const c = candidates().find((x) => x && lc(x.id) === want);
    return c ? lines(c).title : 'the resident';
  }

  async function submitGive(ev) {
    if (ev) ev.preventDefault();
    if (!s.giveItem || !s.recipientId) return;
    if (!QuorState.gridOnline()) {
      QuorUtils.showToast('Connect to the grid to send items.', 'warning');
      return;
    }
    const title = recipientTitle();
    const item = s.giveItem;
    const b = $('give-submit');
    if (b) b.disabled = true;
    let answer = null;
    let reason = '';
    try {
      answer = await QuorTransport.giveInventory(s.recipientId, item);
    } catch (err) {
      reason = QuorUtils.errText(err);
    }
    if (answer && answer.sent === true) {
      QuorUtils.showToast(`Offered ${quotedName()} to ${title}.`, 'success');
      QuorUtils.dismissDialog($('give-dialog'));
      return;
    }
    QuorUtils.showToast(`Could not send ${quotedName()}: ${reason || 'send failed'}`, 'warning');
    updateSend();
  }

  function wire() {
    if (s.giveWired) return;
    s.giveWired = true;
    const form = $('give-form');
    if (form) form.addEventListener('submit', submitGive);
    const cancel = $('give-cancel');
    if (cancel) cancel.addEventListener('click', (ev) => { ev.preventDefault(); QuorUtils.dismissDialog($('give-dialog')); });
    for (const b of document.querySelectorAll('.give-source')) {
      b.addEventListener('click', () => setSource(b.dataset.giveSource));
    }
    const field = $('give-filter');
    if (field) {
      field.addEventListener('input', () => {
        if (s.recipientSource === 'search') {
          clearTimeout(s.searchTimer);
          s.searchTimer = setTimeout(runSearch, SEARCH_DELAY_MS);
        } else {
          renderPicker();
        }
      });
      field.addEventListener('keydown', (ev) => {
        if (ev.key === 'Enter' && s.recipientSource === 'search') {
          ev.preventDefault();
          runSearch();
        }
      });
    }
    const isOpen = () => { const d = $('give-dialog'); return !!(d && d.open); };
    QuorTransport.on('names-updated', () => { if (isOpen()) renderPicker(); });
    QuorTransport.on('buddies-updated', () => { if (isOpen()) renderPicker(); });
    QuorState.on('change', (patch) => { if (isOpen() && patch && 'radar' in patch && s.recipientSource === 'nearby') renderPicker(); });
    QuorState.on('reset', () => {
      s.giveItem = null;
      if (isOpen()) QuorUtils.dismissDialog($('give-dialog'));
    });
  }

  function open(item) {
    const dialog = $('give-dialog');
    if (!dialog || !item || !item.itemId) return;
    if (!QuorState.gridOnline()) {
      QuorUtils.showToast('Connect to the grid to send items.', 'warning');
      return;
    }
    wire();
    const at = Number(item.assetType);
    s.giveItem = { itemId: str(item.itemId), assetType: Number.isFinite(at) ? at : 0, name: str(item.name) };
    s.recipientId = '';
    const target = $('give-item-name');
    if (target) target.textContent = `Send ${quotedName()} to:`;
    setSource('friends');
    if (!dialog.open && typeof dialog.showModal === 'function') dialog.showModal();
    const field = $('give-filter');
    if (field) field.focus();
  }

  function init() {}

  return { init, open };
})();
QuorUtils.provide('QuorGive', QuorGive);
