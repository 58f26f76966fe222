// The news view and the destination guide on virtual time, against a fake shell.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { FakeShell, loadPage, settle } from './harness.mjs';

const FRAME = ['frame/utils', 'frame/state', 'frame/settings', 'map/sl-slurl', 'bridge/transport', 'bridge/bridge', 'frame/pictures', 'frame/context-menu'];

function page(handlers, extra) {
  const shell = new FakeShell(handlers);
  const p = loadPage({ shell, only: [...FRAME, ...extra] });
  p.get('QuorSettings').init();
  return p;
}

const item = (over) => ({ title: 'T', link: '', published: '', author: '', categories: [], summary: '', text: '', image: '', ...over });
const calls = (shell, cmd) => shell.calls.filter((c) => c.cmd === cmd);

test('news: sections load once, failures retry, items draw as text and open', async () => {
  let answer = { ok: true, feed: 'zavora-news', items: [
    item({ title: '', summary: 'S <b>x</b>', categories: ['a', 'b', 'c', 'd', 'e'], published: 'someday', author: 'Ann',
      text: 'One\n\nTwo', link: 'https://example.com/1' }),
    item({ title: 'No link', text: '', summary: 'From summary' }),
  ] };
  const p = page({
    bridge_feed: () => answer,
    bridge_classify_url: ({ url }) => ({ allowed: true, trusted: false, normalized: url }),
  }, ['feeds/news']);
  const News = p.get('QuorNews');
  const doc = p.doc;
  News.init();
  News.activate();
  await settle();
  const items = doc.querySelectorAll('#news-list-zavora .news-item');
  assert.equal(items.length, 2);
  assert.equal(items[0].querySelector('.news-item__title').textContent, 'Untitled');
  assert.equal(items[0].querySelector('.news-item__meta').textContent, 'someday \u00B7 Ann \u00B7 a, b, c');
  assert.equal(items[0].querySelector('.news-item__summary').textContent, 'S <b>x</b>');
  assert.equal(items[0].getAttribute('data-url'), 'https://example.com/1');
  assert.equal(items[1].hasAttribute('data-url'), false);
  News.activate();
  await settle();
  assert.equal(calls(p.shell, 'bridge_feed').length, 1, 'a second activation sends nothing');

  items[0].querySelector('.news-item__head').click();
  assert.deepEqual(Array.from(items[0].querySelectorAll('.news-item__para'), (e) => e.textContent), ['One', 'Two']);
  const opened = [];
  p.win.open = (url) => { opened.push(url); return {}; };
  // The link is asked about as every outside link is; refused, nothing opens.
  const asked = [];
  let confirm = false;
  p.get('QuorUtils').confirm = (req) => { asked.push(req.title); return Promise.resolve(confirm); };
  const read = items[0].querySelector('.news-item__actions button');
  read.click();
  await settle();
  const viaShell = () => p.shell.calls.filter((c) => c.cmd === 'openUrl').map((c) => c.args);
  assert.deepEqual([...opened, ...viaShell()], []);
  confirm = true;
  read.click();
  await settle();
  assert.deepEqual(asked, ['Open external link?', 'Open external link?']);
  assert.deepEqual([...opened, ...viaShell()], ['https://example.com/1'], 'the link goes through the checked opener');
  items[1].querySelector('.news-item__head').click();
  assert.equal(items[1].querySelector('.news-item__para').textContent, 'From summary');
  assert.equal(items[1].querySelector('.news-item__actions'), null);

  answer = { error: 'feed fetch failed: HTTP 503' };
  doc.querySelector('[data-news-tab="status"]').click();
  await settle();
  assert.equal(doc.getElementById('news-list-status').textContent, 'feed fetch failed: HTTP 503');
  answer = { ok: true, items: [] };
  doc.querySelector('[data-news-tab="zavora"]').click();
  doc.querySelector('[data-news-tab="status"]').click();
  await settle();
  assert.equal(doc.getElementById('news-list-status').textContent, 'Nothing to show.', 'a failed load retries');
  assert.equal(doc.getElementById('news-pane-zavora').hidden, true);
});

test('news: overlapping refreshes end with the later answer; the calendar note after 6 s', async () => {
  const pending = [];
  const p = page({
    bridge_feed: () => new Promise((r) => pending.push(r)),
    bridge_events_calendar: () => ({ url: 'https://calendar.example/embed' }),
  }, ['feeds/news']);
  const News = p.get('QuorNews');
  News.init();
  News.activate();
  p.doc.querySelector('[data-news-refresh="zavora"]').click();
  assert.equal(pending.length, 2);
  pending[0]({ ok: true, items: [item({ title: 'first' })] });
  pending[1]({ ok: true, items: [item({ title: 'second' })] });
  await settle();
  assert.equal(p.doc.querySelector('#news-list-zavora .news-item__title').textContent, 'second');

  p.doc.querySelector('[data-news-tab="calendar"]').click();
  await settle();
  // The calendar frame: the page the core named, sandboxed, without a referrer.
  const frame = p.doc.querySelector('#news-frame-calendar iframe.news-frame__iframe');
  assert.equal(frame.getAttribute('src'), 'https://calendar.example/embed');
  assert.equal(frame.getAttribute('sandbox'), 'allow-scripts allow-popups allow-forms allow-same-origin');
  assert.equal(frame.getAttribute('referrerpolicy'), 'no-referrer');
  assert.equal(frame.title, 'Second Life calendar');
  assert.equal(p.doc.querySelector('#news-pane-calendar [data-news-open]').getAttribute('data-news-open'), 'https://calendar.example/embed');
  const note = p.doc.querySelector('.news-frame__note');
  await p.clock.advance(5900);
  assert.equal(note.textContent, 'Loading...');
  await p.clock.advance(200);
  assert.equal(note.textContent, 'This page would not load in the app. Use "Open in browser" above.');
  assert.equal(calls(p.shell, 'bridge_events_calendar').length, 1);
});

test('news: a calendar that cannot be shown says why in words, and is asked for again', async () => {
  const CASES = [
    { answer: { url: '' }, says: /publishes none here\.$/ },
    { answer: { url: 'https://calendar.example/embed', error: 'its server answered HTTP 503' },
      says: /^The events calendar cannot be loaded: its server answered HTTP 503\. Use "Open in browser" above/ },
    { answer: new Error('the server could not be reached'), says: /cannot be loaded: the server could not be reached\./ },
  ];
  for (const c of CASES) {
    const p = page({ bridge_events_calendar: () => { if (c.answer instanceof Error) throw c.answer; return c.answer; } }, ['feeds/news']);
    p.get('QuorNews').init();
    for (const tab of ['calendar', 'zavora', 'calendar']) p.doc.querySelector(`[data-news-tab="${tab}"]`).click();
    await settle();
    assert.match(p.doc.querySelector('#news-frame-calendar .news-frame__note').textContent, c.says);
    assert.equal(p.doc.querySelector('#news-frame-calendar iframe'), null);
    p.doc.querySelector('[data-news-tab="zavora"]').click();
    p.doc.querySelector('[data-news-tab="calendar"]').click();
    await settle();
    assert.equal(calls(p.shell, 'bridge_events_calendar').length, 2, 'asked again on the next showing');
  }
});

const dest = (name, over) => ({ name, maturity: 'G', slurl: `secondlife://R/1/2/3`, population: { current: 0 }, ...over });

test('destinations: groups and order, object locations, cache, superseded and failed loads', async () => {
  const answers = [];
  const p = page({ bridge_destinations: (a) => new Promise((r) => answers.push({ feed: a.feed, r })) }, ['feeds/destinations']);
  const D = p.get('QuorDestinations');
  const doc = p.doc;
  D.init();
  D.loadFeed(null, false);
  D.loadFeed('popular', false);  // supersedes the first
  answers[0].r({ ok: true, items: [dest('Dropped')] });
  answers[1].r({ ok: true, note: 'n', items: [
    dest('B', { categories: [{ simple_name: 'zeta', order: 3 }] }),
    dest('A', { categories: [{ simple_name: 'alpha', order: 3 }, { simple_name: 'popular', order: 9 }] }),
    dest('Top', { categories: [{ simple_name: 'high_places', order: 8, parent_name: 'high_places' }] }),
    dest('O', { categories: [{ simple_name: 'portal_x', order: 9 }], slurl: { region_name: 'Test  Region' }, population: { current: 4 } }),
  ] });
  await settle();
  assert.deepEqual(Array.from(doc.querySelectorAll('.dest-group__title'), (e) => e.textContent),
    ['High Places (1)', 'Alpha (1)', 'Zeta (1)', 'Other (1)']);
  assert.equal(doc.body.textContent.includes('Dropped'), false);
  assert.equal(doc.querySelector('.dest-card[data-slurl*="Test%20Region"]').getAttribute('data-slurl'), 'secondlife://Test%20Region/128/128/22');
  assert.equal(doc.querySelectorAll('.dest-card__pop').length, 1);
  assert.equal(doc.getElementById('dest-status').textContent, 'n');
  assert.equal(p.get('QuorSettings').get('destFeed'), 'popular');

  D.loadFeed('mobile', false);
  answers[2].r({ ok: true, items: { not: 'an array' } });
  await settle();
  assert.match(doc.getElementById('dest-content').textContent, /Failed to load destinations/);
  doc.querySelector('[data-dest-feed="popular"]').click();
  await settle();
  assert.equal(answers.length, 3, 'a cached feed is drawn without a request');
  assert.equal(doc.getElementById('dest-status').textContent, 'n');
});

test('destinations: two Teleport presses send one request; teleport-failed re-enables', async () => {
  let release;
  const p = page({
    bridge_destinations: () => ({ ok: true, items: [dest('Place')] }),
  }, ['feeds/destinations']);
  const D = p.get('QuorDestinations');
  const T = p.get('QuorTransport');
  let teleports = 0;
  T.use({ teleportTo: () => { teleports += 1; return new Promise((r) => { release = r; }); } });
  p.get('QuorState').patch({ connected: true });
  D.init();
  await D.loadFeed(null, false);
  const button = () => p.doc.querySelector('[data-dest-teleport]');
  button().click();
  button().click();
  assert.equal(teleports, 1);
  assert.equal(button().disabled, true);
  release();
  await settle();
  T.emit('teleport-failed', {});
  assert.equal(button().textContent, 'Teleport');
  assert.equal(button().disabled, false);
});
