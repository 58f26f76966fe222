// The Search tab: people, places and groups from the grid's directory, page by page, with the
// row actions that lead on to profiles, instant messages and the map.
const QuorSearch = (() => {
  'use strict';

  const BUSY_LIMIT_MS = 10000;
  const MIN_LENGTH = 3;
  const KINDS = ['avatars', 'places', 'groups'];
  const PLACEHOLDERS = {
    avatars: 'Search people by username...',
    places: 'Search places and regions...',
    groups: 'Search groups...',
  };
  const LETTER_OR_DIGIT = /[\p{L}\p{N}]/u;

  const emptySet = () => ({ query: '', rows: [], status: '', hasMore: false, nextStart: 0, note: '' });
  const st = {
    wired: false,
    kind: 'avatars',
    sets: { avatars: emptySet(), places: emptySet(), groups: emptySet() },
    busy: false,
    busyTimer: null,
    requestNo: 0,
  };

  const $ = (id) => document.getElementById(id);
  const esc = (v) => QuorUtils.escapeHtml(v);
  const glob = (name) => QuorUtils.module(name);
  const { call: callModule, gridOnline } = QuorUtils.moduleCalls();

  function failureText(err) {
    if (err && typeof err === 'object' && err.message) return String(err.message);
    return QuorUtils.errText(err) || String(err);
  }

  // ---- status line and busy state ----

  function setStatus(text) {
    const el = $('search-status');
    if (el) el.textContent = text;
    st.sets[st.kind].status = text;
  }

  function countStatus(count, hasMore, note) {
    let text = count > 0
      ? `${count}${hasMore ? '+' : ''} ${count === 1 ? 'result' : 'results'}`
      : '';
    if (note) text = `${text} ${note}`;
    return text;
  }

  function setBusy(on) {
    st.busy = on;
    if (st.busyTimer) { clearTimeout(st.busyTimer); st.busyTimer = null; }
    const panel = $('panel-search');
    if (panel) panel.classList.toggle('panel-search--busy', on);
    const input = $('search-input');
    if (input) input.disabled = on;
    for (const b of document.querySelectorAll('.search-kind')) b.disabled = on;
    const run = $('search-run');
    if (run) {
      run.disabled = on;
      run.textContent = on ? 'Searching...' : 'Search';
    }
    if (on) {
      st.busyTimer = setTimeout(() => {
        st.busyTimer = null;
        if (!st.busy) return;
        setBusy(false);
        setStatus('Search timed out. Try again.');
      }, BUSY_LIMIT_MS);
    }
  }

  // ---- kinds ----

  function switchKind(kind) {
    st.kind = KINDS.includes(kind) ? kind : 'avatars';
    for (const b of document.querySelectorAll('.search-kind')) {
      const on = b.getAttribute('data-kind') === st.kind;
      b.classList.toggle('search-kind--active', on);
      b.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    const input = $('search-input');
    const set = st.sets[st.kind];
    if (input) {
      input.placeholder = PLACEHOLDERS[st.kind];
      input.setAttribute('aria-label', PLACEHOLDERS[st.kind]);
      if (set.query) input.value = set.query;
    }
    if (set.rows.length) {
      drawList(set.rows);
      setStatus(set.status);
    } else {
      setStatus(set.status);
      drawList([], set.status);
    }
  }

  // ---- running a search ----

  async function runSearch(more) {
    if (st.busy) return;
    const kind = st.kind;
    const set = st.sets[kind];
    const input = $('search-input');
    const text = more ? set.query : String(input ? input.value : '').trim();
    const start = more ? (Number(set.nextStart) || 0) : 0;
    const refusal = !text ? 'Enter a search term.'
      : text.length < MIN_LENGTH ? `Enter at least ${MIN_LENGTH} characters.`
        : !LETTER_OR_DIGIT.test(text) ? 'Enter letters or numbers to search.'
          : !gridOnline() ? 'Log in to search.' : '';
    if (refusal) {
      // The rows of an earlier query are not the answer to this one: they go.
      st.sets[kind] = emptySet();
      drawList([], refusal);
      return;
    }

    const number = ++st.requestNo;
    setBusy(true);
    setStatus(more ? 'Loading more...' : 'Searching...');
    try {
      const answer = await QuorTransport.searchDirectory(kind, text, start);
      if (number !== st.requestNo) return;
      const got = Array.isArray(answer && answer.rows) ? answer.rows : [];
      const rows = more ? st.sets[kind].rows.concat(got) : got;
      const note = answer && typeof answer.note === 'string' ? answer.note : '';
      const hasMore = !!(answer && answer.hasMore);
      const status = rows.length
        ? countStatus(rows.length, hasMore, note)
        : `${(answer && answer.statusText) || 'No results.'}${note ? ` ${note}` : ''}`;
      // An answer that comes after the busy limit, when the resident has switched kind, is kept
      // for the kind it belongs to and drawn only while that kind is shown.
      st.sets[kind] = {
        query: text, rows, status, hasMore, nextStart: Number(answer && answer.nextStart) || 0, note,
      };
      if (kind === st.kind) {
        drawList(rows);
        setStatus(status);
      }
    } catch (err) {
      if (number !== st.requestNo) return;
      if (kind === st.kind) setStatus(`Search failed: ${failureText(err)}`);
    } finally {
      if (number === st.requestNo && st.busy) setBusy(false);
    }
  }

  // ---- drawing ----

  function drawList(rows, status) {
    const list = $('search-results');
    if (!list) return;
    list.replaceChildren();
    if (!rows.length) {
      const text = status || 'No results.';
      const el = $('search-status');
      if (el) el.textContent = text;
      st.sets[st.kind].status = text;
      return;
    }
    const set = st.sets[st.kind];
    setStatus(countStatus(rows.length, set.hasMore, set.note));
    const build = st.kind === 'places' ? placeItem : (st.kind === 'groups' ? groupItem : personItem);
    for (const row of rows) list.appendChild(build(row || {}));
    for (const a of list.querySelectorAll('.entity-item__avatar')) callModule('QuorAvatarThumb', 'refresh', a);
    if (set.hasMore) {
      const li = document.createElement('li');
      li.className = 'search-load-more';
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'btn btn--sm search-load-more__btn';
      b.textContent = 'Load more results';
      b.addEventListener('click', () => {
        if (st.busy) return;
        li.remove();
        runSearch(true);
      });
      li.appendChild(b);
      list.appendChild(li);
    }
  }

  function iconButton(action, title, glyph) {
    return `<button type="button" class="icon-btn" data-action="${action}" title="${esc(title)}" aria-label="${esc(title)}">${glyph}</button>`;
  }

  function avatarBox(extraClass, attrs, label) {
    return `<span class="entity-item__avatar${extraClass}" ${attrs} data-resolve-image="0" data-label="${esc(label)}" aria-hidden="true">${esc(QuorUtils.initials(label))}</span>`;
  }

  function personItem(row) {
    const label = row.name || row.displayName || row.userName || 'Resident';
    const li = document.createElement('li');
    li.className = 'entity-item search-result';
    li.setAttribute('data-agent-id', row.id || '');
    li.setAttribute('data-label', label);
    const legacy = row.userName && row.userName !== label
      ? `<span class="entity-item__legacy">${esc(row.userName)}</span>` : '';
    const clickable = row.id ? ' entity-item__body--clickable' : '';
    li.innerHTML = `${avatarBox('', `data-agent-id="${esc(row.id || '')}"`, label)}`
      + `<span class="entity-item__body${clickable}"${row.id ? ' role="button" tabindex="0"' : ''}>`
      + `<span class="entity-item__name">${esc(label)}</span>${legacy}</span>`
      + `<span class="entity-item__actions">${iconButton('profile', 'Profile', '&#128100;')}${iconButton('im', 'Start conversation', '&#9993;')}</span>`;
    const openProfile = () => { if (row.id) callModule('QuorProfile', 'openAvatar', row.id, { agent: row }); };
    wireBody(li, row.id ? openProfile : null);
    li.querySelector('[data-action="profile"]').addEventListener('click', (ev) => { ev.stopPropagation(); openProfile(); });
    li.querySelector('[data-action="im"]').addEventListener('click', (ev) => {
      ev.stopPropagation();
      if (!row.id) return;
      const rec = {
        id: row.id, name: label, userName: row.userName || '', displayName: row.displayName || '',
      };
      if (row.online === true && row.region) { rec.online = true; rec.region = row.region; }
      callModule('QuorIm', 'startImWith', rec);
    });
    return li;
  }

  function groupItem(row) {
    const label = row.name || 'Group';
    const li = document.createElement('li');
    li.className = 'entity-item search-result';
    li.setAttribute('data-group-id', row.id || '');
    li.setAttribute('data-label', label);
    const sub = row.members !== undefined && row.members !== null
      ? `<span class="entity-item__sub">${esc(row.members)} members</span>` : '';
    const clickable = row.id ? ' entity-item__body--clickable' : '';
    li.innerHTML = `${avatarBox(' entity-item__avatar--group', 'data-kind="group"', label)}`
      + `<span class="entity-item__body${clickable}"${row.id ? ' role="button" tabindex="0"' : ''}>`
      + `<span class="entity-item__name">${esc(label)}</span>${sub}</span>`
      + `<span class="entity-item__actions">${iconButton('profile', 'Group profile', '&#128101;')}</span>`;
    const open = () => { if (row.id) callModule('QuorProfile', 'openGroup', row.id, { group: row }); };
    wireBody(li, row.id ? open : null);
    li.querySelector('[data-action="profile"]').addEventListener('click', (ev) => { ev.stopPropagation(); open(); });
    return li;
  }

  function wireBody(li, action) {
    const body = li.querySelector('.entity-item__body');
    if (!body || !action) return;
    body.addEventListener('click', action);
    body.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' || ev.key === ' ') { ev.preventDefault(); action(); }
    });
  }

  // ---- places ----

  function placeSubtitle(row) {
    const parts = [];
    if (row.dwell !== undefined && row.dwell !== null && Number.isFinite(Number(row.dwell))) {
      parts.push(`Traffic ${Math.round(Number(row.dwell))}`);
    }
    if (row._detailsLoaded) {
      if (row.auction === true) parts.push('Auction');
      else if (row.forSale === true) parts.push('For sale');
    }
    return parts.length ? parts.join(' · ') : 'Parcel';
  }

  async function loadDetails(row) {
    if (!row.parcelId || row._detailsLoaded) return row;
    const info = await QuorTransport.fetchParcelInfo(row.parcelId);
    if (info && typeof info === 'object') {
      Object.assign(row, info);
      row._detailsLoaded = true;
    }
    return row;
  }

  function showLocation(row) {
    const map = glob('QuorMap');
    if (!map || typeof map.showLocation !== 'function') return;
    const num = (v, d) => (v === undefined || v === null || !Number.isFinite(Number(v)) ? d : Number(v));
    if (row.gridX || row.gridY) {
      map.showLocation({
        regionName: row.simName || row.name || '', gridX: row.gridX, gridY: row.gridY,
        x: num(row.x, 128), y: num(row.y, 128), z: num(row.z, 25),
      });
    } else if (row.slurl) {
      map.showLocation(row.slurl);
    } else if (row.simName) {
      map.showLocation({ regionName: row.simName, x: num(row.x, 128), y: num(row.y, 128), z: num(row.z, 25) });
    }
  }

  function detailMarkup(row) {
    const lines = [];
    if (row.description) lines.push(`<p class="search-result__desc">${esc(row.description)}</p>`);
    if (row.location) {
      lines.push(`<p class="search-result__meta">${esc(row.location)}</p>`);
      if (row.dwell !== undefined && row.dwell !== null) lines.push(`<p class="search-result__meta">Traffic: ${esc(Math.round(Number(row.dwell)))}</p>`);
      if (row.maturity !== undefined && row.maturity !== null) lines.push(`<p class="search-result__meta">Rating: ${esc(row.maturity)}</p>`);
      if (row.auction === true) lines.push('<p class="search-result__meta">Auction</p>');
      else if (row.forSale === true) lines.push('<p class="search-result__meta">For sale</p>');
    }
    if (row.slurl) lines.push(`<p class="search-result__slurl">${esc(row.slurl)}</p>`);
    const image = row.image ? `<img class="search-result__image" alt="" data-picture-src="${esc(row.image)}">` : '';
    return `<div class="search-result__detail-body">${image}<div class="search-result__detail-text">${lines.join('')}</div></div>`
      + '<div class="search-result__detail-actions"><button type="button" class="btn btn--primary btn--sm">Show on map</button></div>';
  }

  function placeItem(row) {
    const label = row.name || 'Place';
    const li = document.createElement('li');
    li.className = 'entity-item search-result search-result--place';
    li.innerHTML = '<button type="button" class="search-result__toggle" aria-expanded="false">'
      + '<span class="entity-item__avatar entity-item__avatar--place" aria-hidden="true">P</span>'
      + `<span class="entity-item__body"><span class="entity-item__name">${esc(label)}</span>`
      + `<span class="entity-item__sub">${esc(placeSubtitle(row))}</span></span></button>`
      + `<span class="entity-item__actions">${iconButton('map', 'Show on map', '&#128506;')}</span>`
      + '<div class="search-result__detail" hidden></div>';
    const toggle = li.querySelector('.search-result__toggle');
    const detail = li.querySelector('.search-result__detail');
    const sub = li.querySelector('.entity-item__sub');
    const drawDetail = () => {
      detail.innerHTML = detailMarkup(row);
      QuorPictures.fill(detail);
      detail.querySelector('.search-result__detail-actions button').addEventListener('click', () => showLocation(row));
      sub.textContent = placeSubtitle(row);
    };
    toggle.addEventListener('click', async () => {
      const open = toggle.getAttribute('aria-expanded') !== 'true';
      toggle.setAttribute('aria-expanded', open ? 'true' : 'false');
      li.classList.toggle('search-result--open', open);
      if (!open) { detail.hidden = true; return; }
      detail.hidden = false;
      detail.innerHTML = '<p class="search-result__loading">Loading details...</p>';
      try {
        await loadDetails(row);
        drawDetail();
      } catch (err) {
        detail.innerHTML = `<p class="search-result__desc">${esc(failureText(err) || 'Could not load place details')}</p>`;
      }
    });
    const mapBtn = li.querySelector('[data-action="map"]');
    mapBtn.addEventListener('click', async (ev) => {
      ev.stopPropagation();
      if (!row._detailsLoaded && row.parcelId) {
        mapBtn.disabled = true;
        try {
          await loadDetails(row);
        } catch (err) {
          QuorUtils.showToast(failureText(err) || 'Could not load place location', 'error');
          mapBtn.disabled = false;
          return;
        }
        mapBtn.disabled = false;
      }
      showLocation(row);
    });
    return li;
  }

  // ---- wiring ----

  function wire() {
    if (st.wired) return;
    const input = $('search-input');
    const run = $('search-run');
    if (!input || !run) return;
    st.wired = true;
    input.minLength = MIN_LENGTH;
    input.addEventListener('keydown', (ev) => {
      if (ev.key !== 'Enter') return;
      ev.preventDefault();
      if (!st.busy) runSearch(false);
    });
    run.addEventListener('click', () => runSearch(false));
    for (const b of document.querySelectorAll('.search-kind')) {
      b.addEventListener('click', () => { if (!st.busy) switchKind(b.getAttribute('data-kind')); });
    }
  }

  function init() { wire(); }

  function activate() {
    wire();
    switchKind(st.kind);
  }

  return { init, activate, runSearch };
})();
QuorUtils.provide('QuorSearch', QuorSearch);
