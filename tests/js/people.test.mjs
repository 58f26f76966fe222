// The people views in jsdom: the search view, the friends and blocked view, and the people
// widgets of the home dashboard (radar placement, the deafen button).
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeClock, makeShell, plain } from './session-harness.mjs';

const BASE = ['frame/utils', 'frame/state', 'frame/settings', 'map/sl-slurl', 'bridge/transport', 'bridge/bridge'];
const BOB = 'aebcfb5a-37a8-44cb-8413-7ead8008852c';

function page(scripts, handlers = {}) {
  const clock = makeClock();
  const shell = makeShell(handlers);
  const p = makePage({ scripts: BASE.concat(scripts), shell, clock });
  const $ = (id) => p.document.getElementById(id);
  return { ...p, clock, shell, $ };
}

const texts = (nodes) => Array.from(nodes, (n) => n.textContent.trim());

describe('search view', () => {
  function searchPage() {
    const p = page(['people/search']);
    const calls = [];
    let answer = () => ({ rows: [], hasMore: false, nextStart: 0, statusText: '', note: '' });
    p.get('QuorTransport').use({ searchDirectory: (kind, text, start) => { calls.push([kind, text, start]); return Promise.resolve(answer(kind, text, start)); } });
    p.get('QuorState').patch({ connected: true });
    const search = p.get('QuorSearch');
    search.init();
    search.activate();
    const type = async (text) => {
      p.$('search-input').value = text;
      p.$('search-run').click();
      await p.clock.tick(10);
    };
    return { ...p, calls, search, type, setAnswer: (fn) => { answer = fn; } };
  }

  const status = (p) => p.$('search-status').textContent;

  test('checks the text before anything is asked, and a refused text clears the last answer', async () => {
    const p = searchPage();
    assert.equal(status(p), 'No results.');
    p.setAnswer(() => ({ rows: [{ id: BOB, name: 'Second Tester' }], hasMore: false, nextStart: 0, statusText: '', note: '' }));
    const listed = () => p.document.querySelectorAll('#search-results .search-result').length;
    for (const [text, shown] of [['ab', 'Enter at least 3 characters.'], ['...', 'Enter letters or numbers to search.'], ['  ', 'Enter a search term.']]) {
      await p.type('Second');
      assert.equal(listed(), 1);
      await p.type(text);
      assert.equal(status(p), shown);
      assert.equal(listed(), 0, `"${text}" leaves no rows of the query before`);
    }
    p.get('QuorState').patch({ connected: false });
    await p.type('Second');
    assert.equal(status(p), 'Log in to search.');
    assert.equal(p.calls.length, 3);
  });

  test('pages with "Load more results" and counts 100+ then 137', async () => {
    const p = searchPage();
    const rows = (n, from) => Array.from({ length: n }, (_, i) => ({ id: `00000000-0000-4000-8000-${String(from + i).padStart(12, '0')}`, name: `Crowd Member${from + i}`, userName: `Crowd Member${from + i}` }));
    p.setAnswer((kind, text, start) => (start === 0
      ? { rows: rows(100, 0), hasMore: true, nextStart: 100, statusText: '', note: '' }
      : { rows: rows(37, 100), hasMore: false, nextStart: 200, statusText: '', note: '' }));
    await p.type('Crowd');
    assert.equal(status(p), '100+ results');
    const more = p.document.querySelector('.search-load-more__btn');
    assert.ok(more);
    assert.equal(p.document.querySelectorAll('#search-results .entity-item__legacy').length, 0, 'a user name equal to the label is not repeated');
    more.click();
    await p.clock.tick(10);
    assert.deepEqual(p.calls[1], ['avatars', 'Crowd', 100]);
    assert.equal(status(p), '137 results');
    assert.equal(p.document.querySelectorAll('#search-results .search-result').length, 137);
    assert.equal(p.document.querySelector('.search-load-more'), null);
  });

  test('one result, the note, and each kind remembers its own', async () => {
    const p = searchPage();
    p.setAnswer((kind) => (kind === 'places'
      ? { rows: [], hasMore: false, nextStart: 100, statusText: '', note: 'Adult-rated places are hidden (Preferences › General).' }
      : { rows: [{ id: BOB, name: 'Second Tester' }], hasMore: false, nextStart: 100, statusText: '', note: '' }));
    await p.type('Second');
    assert.equal(status(p), '1 result');
    p.document.querySelector('.search-kind[data-kind="places"]').click();
    assert.equal(p.$('search-input').placeholder, 'Search places and regions...');
    await p.type('beach');
    assert.equal(status(p), 'No results. Adult-rated places are hidden (Preferences › General).');
    p.document.querySelector('.search-kind[data-kind="avatars"]').click();
    assert.equal(status(p), '1 result');
    assert.equal(p.$('search-input').value, 'Second');
    assert.deepEqual(texts(p.document.querySelectorAll('#search-results .entity-item__name')), ['Second Tester']);
  });

  test('a late answer after the busy limit is kept for its own kind', async () => {
    const p = searchPage();
    let release;
    p.setAnswer(() => new Promise((r) => { release = r; }));
    await p.type('Second');
    assert.equal(p.$('search-run').textContent, 'Searching...');
    await p.clock.tick(10000);
    assert.equal(status(p), 'Search timed out. Try again.');
    p.document.querySelector('.search-kind[data-kind="groups"]').click();
    release({ rows: [{ id: BOB, name: 'Second Tester' }], hasMore: false, nextStart: 100, statusText: '', note: '' });
    await p.clock.tick(10);
    assert.equal(p.document.querySelectorAll('#search-results .search-result').length, 0, 'not drawn under Groups');
    p.document.querySelector('.search-kind[data-kind="avatars"]').click();
    assert.equal(status(p), '1 result');
  });
});

describe('friends and blocked view', () => {
  function buddiesPage(handlers = {}) {
    const p = page(['people/buddies'], Object.assign({
      sl_request_mute_list: () => ({ ok: true }),
      sl_block_agent: () => ({ ok: true }),
      sl_unblock_agent: () => ({ ok: true }),
    }, handlers));
    const b = p.get('QuorBuddies');
    b.init();
    return { ...p, b };
  }

  test('a friends list shown in a dialog follows a friend going offline', async () => {
    const p = page(['people/buddies']);
    p.get('QuorBuddies').init();
    const S = p.get('QuorState');
    // The shell borrows the panel into a dialog; the classic tab stays on chat.
    p.$('screen-main').hidden = false;
    const dialog = p.document.createElement('dialog');
    dialog.setAttribute('open', '');
    p.document.body.appendChild(dialog);
    dialog.appendChild(p.$('panel-buddies'));
    p.$('panel-buddies').hidden = false;
    S.patch({ connected: true, buddies: [{ id: BOB, name: 'Second Tester', online: true }] });
    p.get('QuorBuddies').setTab('friends');
    const status = () => p.document.querySelector('#buddies-list .entity-item__sub').textContent;
    assert.equal(status(), 'Online');
    // Several changes in one frame are drawn once, in that frame.
    S.patch({ buddies: [{ id: BOB, name: 'Second Tester', online: true }] });
    S.patch({ buddies: [{ id: BOB, name: 'Second Tester', online: false }] });
    await p.clock.tick(16);
    assert.equal(S.get().activeTab, 'chat');
    assert.equal(status(), 'Offline');
  });

  test('the friends filter matches a private note and every name a friend goes by', async () => {
    const p = buddiesPage();
    const WALK = 'a0415263-7d8e-4f90-b1c2-3d4e5f607182';
    const cached = { [WALK]: { label: 'Walk Tester', userName: 'walk.tester', displayName: '' } };
    p.get('QuorTransport').use({ getCachedNameInfo: (id) => cached[id] || null, getCachedName: () => '' });
    p.get('QuorState').patch({
      connected: true,
      buddies: [{ id: BOB, name: 'Second Tester', online: true, notes: 'met at the sandbox' },
        { id: '7d1e2f30-4a5b-4c6d-8e9f-0a1b2c3d4e5f', name: 'Test Resident', online: false },
        { id: WALK, name: WALK, online: false }],
    });
    p.b.render();
    const shown = () => texts(p.document.querySelectorAll('#buddies-list .entity-item__name'));
    assert.deepEqual(shown(), ['Second Tester', 'Test Resident', 'walk.tester']);
    for (const [filter, want] of [['sandbox', ['Second Tester']], ['Walk Tester', ['walk.tester']], ['walk.tes', ['walk.tester']], ['zzz', ['No buddies match your filter.']]]) {
      p.$('buddies-search').value = filter;
      p.$('buddies-search').dispatchEvent(new p.window.Event('input'));
      await p.clock.tick(200);
      assert.deepEqual(shown().length ? shown() : texts(p.document.querySelectorAll('#buddies-list .entity-item')), want, filter);
    }
  });

  test('a repeated block in another case adds one entry; reset empties and asks again', async () => {
    const p = buddiesPage();
    p.get('QuorState').patch({ connected: true });
    await p.clock.tick(10);
    assert.equal(p.shell.named('sl_request_mute_list').length, 1);
    assert.equal(await p.b.block(BOB, 'Second Tester'), true);
    assert.equal(await p.b.block(BOB.toUpperCase(), 'Second Tester'), true);
    p.b.setTab('blocked');
    assert.equal(p.document.querySelectorAll('#blocked-list .entity-item[data-id]').length, 1);
    assert.equal(p.b.isBlocked(BOB.toUpperCase()), true);
    assert.deepEqual(p.shell.named('sl_block_agent')[0].args, { agentId: BOB, name: 'Second Tester' });
    p.get('QuorTransport').emit('mute-list', { people: [] });
    assert.equal(p.b.isBlocked(BOB), false, 'the grid list replaces local entries');
    assert.equal(p.document.querySelector('#blocked-list').textContent, 'You have not blocked anyone.');
    p.$('buddies-search').value = 'x';
    p.get('QuorState').reset();
    assert.equal(p.$('buddies-search').value, '');
    assert.equal(p.$('people-pane-friends').hidden, false);
    p.b.setTab('blocked');
    assert.equal(p.document.querySelector('#blocked-list').textContent, 'Press Refresh to load your block list.');
  });

  test('a refused block keeps the list and shows the reason', async () => {
    const p = buddiesPage({ sl_block_agent: () => { throw new Error('You cannot block yourself'); } });
    assert.equal(await p.b.block(BOB, 'Me'), false);
    assert.equal(p.b.isBlocked(BOB), false);
    assert.match(p.document.getElementById('toast-container').textContent, /You cannot block yourself/);
  });
});

describe('dashboard people', () => {
  function dash(extra = []) {
    const p = page(extra.concat(['frame/gaming']), { sl_request_mute_list: () => ({ ok: true }), sl_object_scan: () => ({ ok: true }) });
    p.get('QuorGaming').init();
    return p;
  }

  test('a resident without a position keeps one bearing between draws', async () => {
    const p = dash();
    p.get('QuorState').patch({ connected: true, position: { x: 128, y: 128, z: 25 }, region: { name: 'Zoph Test Region' } });
    p.get('QuorState').patch({ radar: [{ id: BOB, name: 'Second Tester', range: 30 }, { id: 'x1', name: 'Near', range: 5, pos: { x: 128, y: 133, z: 25 } }] });
    p.get('QuorGaming').render();
    const dot = () => p.document.querySelector(`.zoph-home-radar__dot[data-agent-id="${BOB}"]`);
    const first = [dot().style.left, dot().style.top];
    p.get('QuorGaming').render();
    assert.deepEqual([dot().style.left, dot().style.top], first);
    const near = p.document.querySelector('.zoph-home-radar__dot[data-agent-id="x1"]');
    assert.equal(near.style.left, '50%');
    assert.ok(parseFloat(near.style.top) < 50, 'north of us');
    assert.equal(p.$('gaming-people-count').textContent, '2');
    assert.deepEqual(texts(p.document.querySelectorAll('#gaming-people .gaming-person__name')), ['Near', 'Second Tester']);
  });

  test('deafen and undeafen bring a live microphone back', async () => {
    const p = dash();
    const calls = [];
    p.run(`var QuorVoice = { toggleMute() { __voice.push('toggle'); }, join() { __voice.push('join'); }, participantInfo() { return null; } };`);
    const volume = () => p.get('QuorSettings').get('voiceVolume');
    p.window.__voice = calls;
    p.get('QuorTransport').emit('voice-state', { state: 'on', muted: false });
    const deafen = p.$('gaming-nearby-deafen');
    deafen.click();
    assert.equal(deafen.getAttribute('aria-pressed'), 'true');
    assert.equal(volume(), 0);
    assert.ok(calls.includes('toggle'), 'the microphone goes off while deafened');
    p.get('QuorTransport').emit('voice-state', { state: 'on', muted: true });
    await p.clock.tick(300);
    calls.length = 0;
    deafen.click();
    assert.equal(deafen.getAttribute('aria-pressed'), 'false');
    assert.ok(calls.includes('toggle'), 'and comes back live after undeafening');
    assert.equal(volume(), 80);
  });
});
