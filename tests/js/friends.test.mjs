// The Friends workspace of the home dashboard in jsdom, at a resident's scale: 5,000 friends
// draw a window of rows, and what the filter picks is what a full rebuild of the list shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeClock, makeShell, flush } from './session-harness.mjs';

const COUNT = 5000;
const id = (i) => `f0e0d000-0000-4000-8000-${String(i).padStart(12, '0')}`;

function dashboard() {
  const clock = makeClock();
  const shell = makeShell({ sl_request_mute_list: () => ({ ok: true }), sl_object_scan: () => ({ ok: true }), sl_request_avatar_properties: () => ({ ok: true }) });
  const p = makePage({
    scripts: ['frame/utils', 'frame/state', 'frame/settings', 'map/sl-slurl', 'bridge/transport', 'bridge/bridge', 'bridge/sl-bridge',
      'people/sl-profiles', 'people/avatar-thumb', 'frame/gaming'],
    shell,
    clock,
  });
  p.document.getElementById('screen-main').hidden = false;
  p.get('QuorGaming').init();
  return { ...p, clock, shell, $: (x) => p.document.getElementById(x) };
}

// Friends with names of several kinds: a display name, a legacy name only, names the grid
// resolves later (some to another display name), letters outside ASCII, one in ten online.
function friends() {
  return Array.from({ length: COUNT }, (_, i) => ({
    id: id(i),
    name: i % 11 === 0 ? `Émile Pal${i}` : `Pal Friend${String(i).padStart(4, '0')}`,
    displayName: i % 3 === 0 ? `Dïsplay ${(i * 7919) % COUNT}` : '',
    userName: `pal.friend${i}`,
    online: i % 10 === 0,
  }));
}

// What the list shows when rebuilt whole: the shown name (the name the grid resolved, else the
// record's), the filter over every name known (the record's and those the grid resolved, a user
// name in its legacy form too) and the id, online friends first, then by shown name.
function rebuilt(list, resolved, filter, onlineOnly) {
  const shown = (b) => (resolved.get(b.id) || {}).name || b.displayName || b.name;
  const legacy = (u) => (u ? u.replace('.', ' ') : '');
  const known = (r) => [r.displayName, r.name, r.userName, legacy(r.userName), r.legacyName];
  let rows = onlineOnly ? list.filter((b) => b.online) : list;
  const f = filter.toLowerCase();
  if (f) rows = rows.filter((b) => [shown(b), ...known(b), ...known(resolved.get(b.id) || {}), b.id].some((n) => n && n.toLowerCase().includes(f)));
  return rows.slice().sort((a, b) => (b.online - a.online) || shown(a).localeCompare(shown(b))).map((b) => b.id);
}

// The rows drawn, by their place in the list.
function drawnRows(p) {
  return new Map(Array.from(p.$('gaming-friends').querySelectorAll('.gaming-friend'), (r) => [Number(r.dataset.index), r.getAttribute('data-agent-id')]));
}

function press(p, key) {
  p.document.activeElement.dispatchEvent(new p.window.KeyboardEvent('keydown', { key, bubbles: true }));
}

// The rows the keyboard reaches: from Home down by Page Down `pages` times, then at End.
function reached(p, pages) {
  const first = p.$('gaming-friends').querySelector('.gaming-friend');
  const total = Number(first.getAttribute('aria-setsize'));
  first.focus();
  press(p, 'Home');
  const seen = drawnRows(p);
  for (let i = 0; i < pages; i += 1) {
    press(p, 'PageDown');
    for (const [at, rowId] of drawnRows(p)) seen.set(at, rowId);
  }
  press(p, 'End');
  for (const [i, rowId] of drawnRows(p)) seen.set(i, rowId);
  return { total, seen };
}

test('the friends filter at 5,000 shows what a full rebuild shows, drawing only a window', async () => {
  const p = dashboard();
  const list = friends();
  // The grid adapter, as the start-up installs it, with its listeners, as a login attaches them.
  p.get('QuorTransport').use(p.get('QuorSLBridge'));
  p.get('QuorSLBridge').attachNativeEvents();
  await flush();
  p.shell.emit('connected', { agent: { id: 'aaaaaaaa-0000-4000-8000-000000000001', displayName: 'Me' }, buddies: list });
  p.get('QuorState').patch({ connected: true, buddies: list });
  // Names the grid resolves after the list came.
  const resolved = new Map();
  const names = [];
  for (let i = 0; i < COUNT; i += 7) {
    const name = i % 2 ? `Zed Later${i}` : `Ärger ${i}`;
    // A user name the friend record does not carry: only the name cache knows it.
    const entry = { id: id(i), name, displayName: name, userName: `later.pal${i}` };
    resolved.set(id(i), entry);
    names.push(entry);
  }
  p.shell.emit('names-updated', { names });
  await flush();
  p.get('QuorGaming').render();
  const host = p.$('gaming-friends');
  assert.equal(p.$('gaming-friends-summary').textContent, `${COUNT / 10} online · ${COUNT} total`);
  const drawn = host.querySelectorAll('.gaming-friend').length;
  assert.ok(drawn > 0 && drawn <= 40, 'a window of rows, not 5,000');
  // Pictures are asked for the rows drawn (here, with no layout, without waiting to be in view).
  assert.equal(p.shell.named('sl_request_avatar_properties').length, drawn);

  const filter = p.$('gaming-friends-filter');
  const only = p.$('gaming-friends-online-only');
  const cases = [
    ['', false], ['p', false], ['pa', false], ['pal friend0', false], ['PAL FRIEND004', false], ['émile', false],
    ['ärger', false], ['zed later', false], ['dïsplay 1', false], ['pal.friend4999', false], ['f0e0d000', true],
    ['4', true], ['later.pal14', false], ['LATER PAL21', false], ['nobody here', false],
  ];
  for (const [text, onlineOnly] of cases) {
    if (only.checked !== onlineOnly) { only.checked = onlineOnly; only.dispatchEvent(new p.window.Event('change')); }
    filter.value = text;
    filter.dispatchEvent(new p.window.Event('input'));
    const want = rebuilt(list, resolved, text, onlineOnly);
    if (!want.length) {
      assert.equal(host.textContent, 'No friends match this filter.', text);
      continue;
    }
    const label = `${JSON.stringify(text)}${onlineOnly ? ', online only' : ''}`;
    assert.ok(host.querySelectorAll('.gaming-friend').length <= 40, `${label}: a window of rows`);
    // The count, the first rows and the last; the first 300 rows one after the other once.
    const { total, seen } = reached(p, text === '' ? 30 : 0);
    assert.equal(total, want.length, label);
    for (const [i, rowId] of seen) assert.equal(rowId, want[i], `${label}: row ${i}`);
    assert.ok(seen.has(0) && seen.has(want.length - 1), label);
    if (text === '') for (let i = 0; i < 300; i += 1) assert.ok(seen.has(i), `row ${i} reached`);
  }
});
