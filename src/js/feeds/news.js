// The news view: the grid operator's news, the events calendar, the grid status history and the
// residents' blogs. Feed items arrive as plain text from bridge_feed and are drawn as text only.
const QuorNews = (() => {
  'use strict';

  const CALENDAR_NOTE_MS = 6000;
  const SECTIONS = {
    zavora: { pane: 'news-pane-zavora', feed: 'zavora-news', list: 'news-list-zavora' },
    calendar: { pane: 'news-pane-calendar', frame: 'news-frame-calendar' },
    status: { pane: 'news-pane-status', feed: 'grid-status', list: 'news-list-status' },
    blogs: { pane: 'news-pane-blogs', feed: 'blogs', list: 'news-list-blogs' },
  };

  let current = 'zavora';
  let wired = false;
  const loaded = {};
  const cache = new Map();

  const el = (id) => document.getElementById(id);
  const esc = (v) => QuorUtils.escapeHtml(v === undefined || v === null ? '' : String(v));

  function bridge() {
    return typeof QuorBridge !== 'undefined' && QuorBridge && typeof QuorBridge.invoke === 'function' ? QuorBridge : null;
  }

  // Addresses leave the application only through the shell's checked opener, after the prompt
  // every outside link gets (feed entries link wherever their authors chose).
  function openOutside(address) {
    const url = String(address || '').trim();
    if (!url) return;
    if (typeof QuorSlurl !== 'undefined' && QuorSlurl && typeof QuorSlurl.openExternalUrlPrompted === 'function') {
      QuorSlurl.openExternalUrlPrompted(url);
    } else if (bridge() && typeof QuorBridge.openUrl === 'function') {
      QuorBridge.openUrl(url).catch(() => {});
    }
  }

  function note(list, text) {
    list.innerHTML = `<p class="news-empty">${esc(text)}</p>`;
  }

  function formatDate(published) {
    const t = String(published || '').trim();
    if (!t) return '';
    const d = new Date(t);
    return Number.isNaN(d.getTime()) ? t : d.toLocaleString();
  }

  function itemMarkup(item, index) {
    const title = item.title ? String(item.title) : 'Untitled';
    const cats = Array.isArray(item.categories) ? item.categories.slice(0, 3).join(', ') : '';
    const meta = [formatDate(item.published), item.author || '', cats].filter((p) => p).join(' \u00B7 ');
    const link = item.link ? ` data-url="${esc(item.link)}"` : '';
    const thumb = item.image
      ? `<img class="news-item__thumb" data-picture-src="${esc(item.image)}" alt="" decoding="async">` : '';
    const summary = item.summary ? `<span class="news-item__summary">${esc(item.summary)}</span>` : '';
    return `<article class="news-item" data-index="${index}"${link}>`
      + `<button type="button" class="news-item__head" aria-expanded="false">${thumb}`
      + `<span class="news-item__headings"><span class="news-item__title">${esc(title)}</span>`
      + `<span class="news-item__meta">${esc(meta)}</span>${summary}</span></button>`
      + '<div class="news-item__body" hidden></div></article>';
  }

  function draw(key) {
    const s = SECTIONS[key];
    const list = el(s.list);
    if (!list) return;
    const items = cache.get(s.feed) || [];
    if (!items.length) { note(list, 'Nothing to show.'); return; }
    list.innerHTML = items.map(itemMarkup).join('');
    QuorPictures.fill(list);
  }

  function buildBody(article, item, body) {
    const lines = String(item.text || item.summary || '').trim().split('\n');
    for (const line of lines) {
      if (!line.trim()) continue;
      const p = document.createElement('p');
      p.className = 'news-item__para';
      p.textContent = line;
      body.appendChild(p);
    }
    if (item.link) {
      const actions = document.createElement('div');
      actions.className = 'news-item__actions';
      const read = document.createElement('button');
      read.type = 'button';
      read.className = 'btn btn--secondary btn--sm';
      read.textContent = 'Read on the web';
      read.addEventListener('click', () => openOutside(item.link));
      actions.appendChild(read);
      body.appendChild(actions);
    }
  }

  function toggle(head) {
    const article = head.closest('.news-item');
    const list = article && article.parentElement;
    const key = Object.keys(SECTIONS).find((k) => SECTIONS[k].list && list && list.id === SECTIONS[k].list);
    if (!key) return;
    const item = (cache.get(SECTIONS[key].feed) || [])[Number(article.getAttribute('data-index'))];
    const body = article.querySelector('.news-item__body');
    if (!item || !body) return;
    const open = head.getAttribute('aria-expanded') !== 'true';
    if (open && !article.hasAttribute('data-built')) {
      article.setAttribute('data-built', '1');
      buildBody(article, item, body);
    }
    head.setAttribute('aria-expanded', open ? 'true' : 'false');
    article.classList.toggle('news-item--open', open);
    body.hidden = !open;
  }

  async function loadFeed(key, force) {
    const s = SECTIONS[key];
    if (!s || !s.feed || (loaded[key] && !force)) return;
    const list = el(s.list);
    if (!list) return;
    note(list, 'Loading...');
    const b = bridge();
    if (!b) { note(list, 'Native bridge unavailable.'); return; }
    loaded[key] = true;
    let answer;
    try {
      answer = await b.invoke('bridge_feed', { feed: s.feed });
    } catch (err) {
      loaded[key] = false;
      note(list, (err && err.message) || 'Could not load this feed.');
      return;
    }
    if (!answer || answer.error) {
      loaded[key] = false;
      note(list, (answer && answer.error) || 'Could not load this feed.');
      return;
    }
    cache.set(s.feed, Array.isArray(answer.items) ? answer.items : []);
    draw(key);
  }

  // The events calendar of the grid logged in to, in a frame. The core names the page and asks
  // for it once first, so a page that does not answer, or refuses, is said so in words rather
  // than shown as a broken frame; the next showing tries again. Only a page that answered is
  // framed, once.
  async function buildFrame(key) {
    const s = SECTIONS[key];
    const holder = s && el(s.frame);
    if (!s || loaded[key] || !holder) return;
    loaded[key] = true;
    const msg = document.createElement('p');
    msg.className = 'news-empty news-frame__note';
    msg.textContent = 'Loading...';
    holder.replaceChildren(msg);
    const say = (text) => { loaded[key] = false; msg.textContent = text; };
    if (typeof navigator !== 'undefined' && navigator.onLine === false) {
      say('The events calendar cannot load: this computer is offline. Try again when it is back online.');
      return;
    }
    let answer;
    try {
      answer = bridge() ? await QuorBridge.invoke('bridge_events_calendar', {}) : { error: 'Native bridge unavailable' };
    } catch (err) {
      answer = { error: (err && err.message) || String(err) };
    }
    const url = answer && typeof answer.url === 'string' ? answer.url : '';
    const open = el(s.pane) && el(s.pane).querySelector('[data-news-open]');
    if (open && url) open.setAttribute('data-news-open', url);
    // No calendar, nothing to open in a browser either.
    if (open) open.hidden = !url;
    if (answer && answer.error) {
      say(`The events calendar cannot be loaded: ${answer.error}. Use "Open in browser" above, or try again later.`);
      return;
    }
    if (!url) {
      say('The events calendar belongs to the Second Life main grid; the grid you are logged in to publishes none here.');
      return;
    }
    const frame = document.createElement('iframe');
    frame.className = 'news-frame__iframe';
    frame.title = 'Second Life calendar';
    frame.referrerPolicy = 'no-referrer';
    frame.setAttribute('referrerpolicy', 'no-referrer');
    frame.setAttribute('loading', 'lazy');
    frame.setAttribute('sandbox', 'allow-scripts allow-popups allow-forms allow-same-origin');
    frame.addEventListener('load', () => { msg.hidden = true; });
    frame.src = url;
    holder.appendChild(frame);
    setTimeout(() => {
      if (!msg.hidden) msg.textContent = 'This page would not load in the app. Use "Open in browser" above.';
    }, CALENDAR_NOTE_MS);
  }

  function select(key) {
    current = Object.prototype.hasOwnProperty.call(SECTIONS, key) ? key : 'zavora';
    for (const tab of document.querySelectorAll('[data-news-tab]')) {
      const on = tab.getAttribute('data-news-tab') === current;
      tab.classList.toggle('settings-tab--active', on);
      tab.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    for (const k of Object.keys(SECTIONS)) {
      const pane = el(SECTIONS[k].pane);
      if (pane) pane.hidden = k !== current;
    }
    if (SECTIONS[current].feed) loadFeed(current, false);
    else buildFrame(current);
  }

  function init() {
    if (wired) return;
    wired = true;
    const panel = el('panel-news');
    if (!panel) return;
    panel.addEventListener('click', (e) => {
      const t = e.target instanceof Element ? e.target : null;
      if (!t) return;
      const tab = t.closest('[data-news-tab]');
      if (tab) { select(tab.getAttribute('data-news-tab')); return; }
      const refresh = t.closest('[data-news-refresh]');
      if (refresh) { loadFeed(refresh.getAttribute('data-news-refresh'), true); return; }
      const open = t.closest('[data-news-open]');
      if (open) { openOutside(open.getAttribute('data-news-open')); return; }
      const head = t.closest('.news-item__head');
      if (head) toggle(head);
    });
    // The section bar is a tab list: arrow keys move between its tabs.
    panel.addEventListener('keydown', (e) => {
      const tab = e.target instanceof Element ? e.target.closest('[data-news-tab]') : null;
      if (!tab || (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft')) return;
      const tabs = Array.from(panel.querySelectorAll('[data-news-tab]'));
      const next = tabs[(tabs.indexOf(tab) + (e.key === 'ArrowRight' ? 1 : tabs.length - 1)) % tabs.length];
      e.preventDefault();
      next.focus();
      select(next.getAttribute('data-news-tab'));
    });
  }

  function activate() { select(current); }

  return { init, activate };
})();
QuorUtils.provide('QuorNews', QuorNews);
