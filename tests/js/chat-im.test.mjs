import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeClock, makeShell, flush } from './session-harness.mjs';

const ME = '11111111-0000-0000-0000-000000000001';
const ANN = 'aaaaaaaa-0000-0000-0000-00000000000a';
const BOB = 'bbbbbbbb-0000-0000-0000-00000000000b';

// A page with the chat, IM and chime modules over a recording adapter.
function setup({ adapter = {}, scripts = [] } = {}) {
  const clock = makeClock();
  const shell = makeShell({ sl_request_mute_list: () => ({ ok: true }), sl_object_scan: () => ({ ok: true }) });
  const page = makePage({
    scripts: ['frame/utils', 'frame/state', 'frame/settings', 'map/sl-slurl', 'bridge/transport', 'bridge/bridge', 'frame/navigation', 'chat/chat', 'chat/im', 'chat/sounds', ...scripts],
    shell,
    clock,
  });
  const sent = [];
  const rec = (op) => (...args) => { sent.push([op, ...args]); return adapter[op] ? adapter[op](...args) : Promise.resolve({ ok: true }); };
  page.get('QuorTransport').use({ sendChat: rec('sendChat'), sendIm: rec('sendIm'), sendTypingState: rec('sendTypingState'), updateParcel() {}, refreshParcel() {} });
  const S = page.get('QuorState');
  S.patch({ connected: true, agent: { id: ME, displayName: 'Me' } });
  for (const m of ['QuorChat', 'QuorIm', 'QuorSounds']) page.get(m).init();
  const $ = (id) => page.document.getElementById(id);
  // Logged in: the main screen shows, and with it the selected tab.
  $('screen-main').hidden = false;
  return { page, clock, shell, S, sent, $, chat: page.get('QuorChat'), im: page.get('QuorIm') };
}

describe('chat view', () => {
  test('lines are drawn by kind, with their text as text', () => {
    const { chat } = setup();
    const cases = [
      [{ id: 1, fromId: ANN, fromName: 'Ann', text: '/me waves', emote: true }, ['msg', 'msg--incoming', 'msg--emote'], 'waves'],
      [{ id: 2, fromId: ANN, fromName: 'Ann', text: 'HEY', type: 'shout' }, ['msg--incoming', 'msg--shout'], 'HEY'],
      [{ id: 3, fromId: ANN, fromName: 'Ann', text: '<b>x</b>' }, ['msg--incoming'], '<b>x</b>'],
      [{ id: 4, fromId: ANN, fromName: 'Door', source: 'object', ownerId: BOB, text: 'Open' }, ['msg--incoming'], 'Open'],
      [{ id: 5, fromName: 'System', type: 'system', text: 'Welcome' }, ['msg--system'], 'Welcome'],
    ];
    for (const [m, classes, body] of cases) {
      const row = chat.renderMessage(m);
      for (const c of classes) assert.ok(row.classList.contains(c), `${m.id}: ${c} in ${row.className}`);
      assert.equal(row.querySelector('.msg__body').textContent, body);
      assert.equal(row.querySelector('.msg__body b'), null);
    }
    const shout = chat.renderMessage(cases[1][0]);
    assert.equal(shout.querySelector('.msg__volume').textContent, 'shouts');
    const object = chat.renderMessage(cases[3][0]);
    assert.equal(object.querySelector('.msg__avatar'), null);
    assert.equal(object.querySelector('.msg__name').title, 'View owner profile');
  });

  test('links become anchors; a script dialog without buttons is ignored without sending', async () => {
    const { chat, S, sent } = setup();
    const row = chat.renderMessage({ id: 7, fromName: 'Ann', fromId: ANN, text: 'see https://example.com/x, ok' });
    const a = row.querySelector('a.chat-link');
    assert.equal(a.getAttribute('data-url'), 'https://example.com/x');
    assert.equal(a.textContent, 'https://example.com/x');
    const dialog = { id: 8, kind: 'script-dialog', fromName: 'Box', dialog: { objectId: BOB, buttons: [], message: 'Hi' } };
    S.addChatMessage(dialog);
    const el = chat.renderMessage(dialog);
    assert.equal(el.querySelector('.script-dialog__hint').textContent, 'No buttons were provided. You can ignore this dialog.');
    el.querySelector('.btn--link').click();
    await flush();
    assert.ok(el.classList.contains('msg--resolved'));
    assert.equal(el.querySelector('.script-dialog__response').textContent, 'You chose: Ignored');
    assert.equal(S.get().chatMessages[0].dialog.response, 'Ignored');
    assert.equal(sent.length, 0);
  });

  test('the list keeps 1000 elements; a line that could not be sent returns to the composer', async () => {
    const { chat, $, sent, page } = setup({ adapter: { sendChat: () => Promise.reject(new Error('Channel out of range')) } });
    for (let i = 0; i < 1001; i += 1) chat.appendMessage({ id: i, fromName: 'Ann', text: `line ${i}` });
    assert.equal($('chat-messages').childElementCount, 1000);
    assert.equal($('chat-messages').firstElementChild.getAttribute('data-id'), '1');
    $('chat-input').value = '/99999999999 hi';
    $('chat-volume').value = 'shout';
    $('chat-form').dispatchEvent(new (page.window.Event)('submit', { cancelable: true }));
    await flush();
    assert.deepEqual(sent[0].slice(0, 2), ['sendChat', '/99999999999 hi']);
    assert.equal(sent[0][2].type, 'shout');
    assert.equal($('chat-input').value, '/99999999999 hi');
    assert.match($('toast-container').textContent, /Not sent: Channel out of range/);
  });
});

describe('instant messages', () => {
  const typingCalls = (sent) => sent.filter((s) => s[0] === 'sendTypingState').map((s) => [s[1], s[2]]);

  test('typing notices: at once, at most every 4 s, stopped after 5 s idle and on send', async () => {
    const { im, S, $, clock, sent } = setup();
    const annSession = im.startImWith({ id: ANN, name: 'Ann' });
    const input = $('im-input');
    const type = (v) => { input.value = v; input.dispatchEvent(new input.ownerDocument.defaultView.Event('input')); };
    type('h');
    await clock.tick(1000);
    type('he');
    await clock.tick(3500);
    type('hel');
    assert.deepEqual(typingCalls(sent), [[annSession, true], [annSession, true]]);
    await clock.tick(5001);
    assert.deepEqual(typingCalls(sent).at(-1), [annSession, false]);
    type('hello');
    $('im-form').dispatchEvent(new input.ownerDocument.defaultView.Event('submit', { cancelable: true }));
    await flush();
    assert.deepEqual(typingCalls(sent).at(-1), [annSession, false]);
    assert.deepEqual(sent.find((s) => s[0] === 'sendIm').slice(1), [annSession, 'hello']);
    const msgs = S.get().imSessions[annSession].messages;
    assert.equal(msgs.at(-1).outgoing, true);
    assert.equal(msgs.at(-1).fromName, 'Me');
  });

  test('switching conversations stops the first; group sessions send no notice', async () => {
    const { im, S, $, sent } = setup();
    const a = im.startImWith({ id: ANN, name: 'Ann' });
    const input = $('im-input');
    const type = (v) => { input.value = v; input.dispatchEvent(new input.ownerDocument.defaultView.Event('input')); };
    type('x');
    const b = im.startImWith({ id: BOB, name: 'Bob' });
    type('y');
    assert.deepEqual(typingCalls(sent), [[a, true], [a, false], [b, true]]);
    S.ensureKeyedSession('cccccccc-0000-0000-0000-00000000000c', { type: 'group', title: 'Club' });
    input.dispatchEvent(new input.ownerDocument.defaultView.Event('blur'));
    im.openSession('cccccccc-0000-0000-0000-00000000000c');
    const before = typingCalls(sent).length;
    type('z');
    assert.equal(typingCalls(sent).length, before);
  });

  test('a failed line stays in the thread, marked as not sent', async () => {
    const { im, $, page } = setup({ adapter: { sendIm: () => Promise.reject(new Error('No active session')) } });
    im.startImWith({ id: ANN, name: 'Ann' });
    page.get('QuorNavigation').switchTab('im');
    $('im-input').value = 'are you there';
    $('im-form').dispatchEvent(new (page.window.Event)('submit', { cancelable: true }));
    await flush();
    assert.match($('im-messages').textContent, /are you there/);
    assert.equal($('im-messages').querySelector('.msg--failed .msg__status').textContent, 'Not sent');
  });

  test('the header says what is known of the other resident\'s presence, and an own emote reads as one', async () => {
    const cases = [
      ['nothing known', () => {}, ''],
      ['a friend the grid reports offline', (t) => { t.isBuddy = (id) => id === ANN; }, 'Offline'],
      ['spoke in nearby chat a moment ago', (t, S) => S.addChatMessage({ id: 'n1', fromId: ANN, fromName: 'Ann', text: 'hi', timestamp: Date.now() }), 'Online'],
    ];
    for (const [what, arrange, word] of cases) {
      const { im, S, $, page } = setup();
      const adapter = page.get('QuorTransport').getAdapter();
      arrange(adapter, S);
      im.startImWith({ id: ANN, name: 'Ann' });
      assert.equal($('im-thread-status').textContent, word, what);
      if (word !== 'Online') continue;
      page.get('QuorNavigation').switchTab('im');
      $('im-input').value = '/me waves';
      $('im-form').dispatchEvent(new (page.window.Event)('submit', { cancelable: true }));
      await flush();
      const line = $('im-messages').querySelector('.msg--outgoing');
      assert.ok(line.classList.contains('msg--emote'));
      assert.equal(line.querySelector('.msg__body').textContent, 'waves');
    }
  });

  test('incoming typing clears itself after 9 s and shows the name', async () => {
    const { im, S, $, page, clock } = setup();
    const a = im.startImWith({ id: ANN, name: 'Ann' });
    page.get('QuorNavigation').switchTab('im');
    S.setSessionTyping(a, true, 'Ann Smith');
    assert.equal($('im-typing').hidden, false);
    assert.equal($('im-typing-text').textContent, 'Ann Smith is typing...');
    await clock.tick(9001);
    assert.equal(S.get().imSessions[a].typing, false);
    assert.equal($('im-typing').hidden, true);
  });

  test('the badge shows 99+; the chime keeps 1.5 s apart and skips groups by default', async () => {
    const { im, S, page, clock, $ } = setup();
    const sounds = page.get('QuorSounds');
    let tones = 0;
    page.window.AudioContext = class {
      constructor() { this.state = 'running'; this.currentTime = 0; this.destination = {}; }
      createOscillator() { tones += 1; return { frequency: { setValueAtTime() {} }, connect() {}, start() {}, stop() {}, disconnect() {} }; }
      createGain() { return { gain: { setValueAtTime() {}, linearRampToValueAtTime() {}, exponentialRampToValueAtTime() {} }, connect() {}, disconnect() {} }; }
    };
    const a = S.ensureImSession({ id: ANN, name: 'Ann' });
    // A hundred messages at once give one chime (two tones).
    for (let i = 0; i < 100; i += 1) S.addImMessage(a, { id: `m${i}`, fromId: ANN, text: 'hi', timestamp: Date.now() });
    assert.equal(tones, 2);
    // Two conversations waiting: opening the view chooses neither.
    S.addImMessage(S.ensureImSession({ id: BOB, name: 'Bob' }), { id: 'b1', fromId: BOB, text: 'hey', timestamp: Date.now() });
    im.activate();
    assert.equal(S.get().activeImSession, null);
    assert.equal(page.document.querySelector('.im-subtab[data-im-sub="residents"] .im-subtab__badge').textContent, '99+');
    assert.equal(sounds.wantsSound(a, { text: 'hi' }), true);
    assert.equal(sounds.wantsSound(a, { text: '  ' }), false);
    assert.equal(sounds.wantsSound(a, { text: 'hi', outgoing: true }), false);
    const g = S.ensureKeyedSession('cccccccc-0000-0000-0000-00000000000c', { type: 'group' });
    assert.equal(sounds.wantsSound(g, { text: 'hi' }), false);
    await clock.tick(1000);
    sounds.playImDing();
    assert.equal(tones, 2);
    await clock.tick(600);
    sounds.playImDing();
    assert.equal(tones, 4);
    assert.ok($('im-sessions'));
  });
});

describe('shell nearby chat pane', () => {
  function shell() {
    const s = setup({ scripts: ['frame/gaming'] });
    s.page.get('QuorGaming').init();
    return s;
  }

  test('a burst of lines is appended to the drawn ones; a changed line redraws the list', async () => {
    const { S, $, clock } = shell();
    const add = (from, n) => { for (let i = from; i < from + n; i += 1) S.addChatMessage({ id: `c${i}`, fromId: ANN, fromName: 'Ann', text: `line ${i}`, timestamp: Date.now() }); };
    const list = $('gaming-chat-messages');
    add(0, 3);
    await clock.tick(20);
    const first = list.firstElementChild;
    add(3, 2);
    await clock.tick(20);
    assert.equal(list.childElementCount, 5);
    assert.equal(list.firstElementChild, first, 'the drawn lines stay');
    // The store keeps 1000 lines: the oldest leave the list as new ones come.
    add(5, 1000);
    await clock.tick(20);
    assert.equal(list.childElementCount, 1000);
    assert.equal(list.firstElementChild.querySelector('.gaming-chat-text').textContent, 'line 5');
    assert.equal(list.lastElementChild.querySelector('.gaming-chat-text').textContent, 'line 1004');
    const kept = list.lastElementChild;
    S.get().chatMessages.at(-1).text = 'line 1004, edited';
    S.emit('chat-updated', S.get().chatMessages.at(-1));
    await clock.tick(20);
    assert.notEqual(list.lastElementChild, kept);
    assert.equal(list.lastElementChild.querySelector('.gaming-chat-text').textContent, 'line 1004, edited');
  });

  test('emoji-only lines, links and emotes', async () => {
    const { S, $, clock } = shell();
    const add = (m) => S.addChatMessage({ fromId: ANN, fromName: 'Ann', timestamp: Date.now(), ...m });
    add({ id: 'e3', text: '🎉🎉🎉' });
    add({ id: 'w', text: '🎉🎉🎉 party' });
    add({ id: 'e28', text: '🎉'.repeat(28) });
    add({ id: 'l', text: 'see https://example.com/a). now' });
    add({ id: 'me', text: '/me waves', emote: true });
    await clock.tick(20);  // a burst of lines is drawn once, on the next frame
    const texts = Array.from($('gaming-chat-messages').querySelectorAll('.gaming-chat-text'));
    assert.equal(texts[0].getAttribute('data-emoji-count'), '3');
    assert.ok(texts[0].classList.contains('gaming-chat-text--emoji-only'));
    assert.equal(texts[1].hasAttribute('data-emoji-count'), false);
    assert.equal(texts[2].hasAttribute('data-emoji-count'), false);
    assert.equal(texts[3].querySelector('a.gaming-link').textContent, 'https://example.com/a');
    assert.equal(texts[3].textContent, 'see https://example.com/a). now');
    // An emote carries the name once: in the name column, the action beside it.
    const emote = texts[4].closest('.gaming-chat-line');
    assert.ok(emote.classList.contains('gaming-chat-line--emote'));
    assert.equal(emote.querySelector('.gaming-chat-name').textContent, 'Ann');
    assert.equal(texts[4].textContent, 'waves');
    assert.ok($('gaming-chat-messages').querySelector('.gaming-link-preview'));
  });

  test('a name opens the profile, a link and its preview card open the address', async () => {
    const { S, $, clock, page } = shell();
    const opened = [];
    page.get('QuorSlurl').openExternalUrlPrompted = (u) => { opened.push(u); };
    page.get('QuorUtils').provide('QuorProfile', { openAvatar: (id) => { opened.push(`profile ${id}`); } });
    S.addChatMessage({ id: 'a', fromId: ANN, fromName: 'Ann', text: 'see https://example.com/a now', timestamp: Date.now() });
    S.addChatMessage({ id: 'o', fromId: BOB, fromName: 'Door', source: 'object', text: 'plain', timestamp: Date.now() });
    await clock.tick(20);
    const [line, door] = $('gaming-chat-messages').children;
    line.querySelector('.gaming-chat-name').click();
    line.querySelector('a.gaming-link').click();
    const card = line.querySelector('.gaming-link-preview');
    const key = (k) => card.dispatchEvent(new page.window.KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));
    key('a');
    assert.equal(key('Enter'), false, 'Enter on the card is handled');
    card.click();
    assert.equal(door.querySelector('.gaming-chat-name').disabled, true);
    assert.deepEqual(opened, [`profile ${ANN}`, 'https://example.com/a', 'https://example.com/a', 'https://example.com/a']);
  });

  test('the own lines carry one name all session; a numeric or local address gets a badge of its own', async () => {
    const { S, $, clock } = shell();
    S.patch({ connected: true, agent: { id: ANN, name: 'Ann Tester', first: 'Ann', last: 'Tester' } });
    // The grid names the own lines by the legacy name first, by the display name once known.
    S.addChatMessage({ id: 'o1', fromId: ANN, fromName: 'Ann', outgoing: true, text: 'early', timestamp: Date.now() });
    S.addChatMessage({ id: 'o2', fromId: ANN, fromName: 'Ann the Brave', outgoing: true, text: 'later', timestamp: Date.now() });
    S.addChatMessage({ id: 'b', fromId: BOB, fromName: 'Bob', text: 'hi', timestamp: Date.now() });
    const links = [
      ['http://127.0.0.1:8080/x', 'IP', 'This computer'],
      ['http://localhost/', 'LO', 'This computer'], ['http://10.1.2.3/', 'IP', 'Web link'], ['https://www.example.org/', 'EX', 'Web link'], ['https://127.example.org/', '12', 'Web link'],
    ];
    for (const [i, [url]] of links.entries()) S.addChatMessage({ id: `l${i}`, fromId: BOB, fromName: 'Bob', text: url, timestamp: Date.now() });
    await clock.tick(20);
    const names = Array.from($('gaming-chat-messages').querySelectorAll('.gaming-chat-name'), (n) => n.textContent);
    assert.deepEqual(names.slice(0, 3), ['Ann Tester', 'Ann Tester', 'Bob']);
    const cards = Array.from($('gaming-chat-messages').querySelectorAll('.gaming-link-preview'), (c) => [
      c.querySelector('.gaming-link-preview__url').textContent, c.querySelector('.gaming-link-preview__stub').textContent, c.querySelector('.gaming-link-preview__kind').textContent]);
    assert.deepEqual(cards, links);
  });

  test('emoji-only lines at 64,000 characters are read as their short forms', async () => {
    const { S, $, clock } = shell();
    const n = 64000;
    // [text at length k, emoji count shown]: spaces, keycaps, flags, a joined chain, a space joined.
    const rows = [
      [(k) => `🎉${' '.repeat(k)}🎉`, '2'],
      [() => '1\uFE0F\u20E3'.repeat(n / 3), null],
      [() => '🇺🇸'.repeat(n / 4), null],
      [(k) => `👩${'\u200D👩'.repeat(k / 3)}`, '1'],
      [(k) => `🎉${' '.repeat(k)}\u200D🎉`, null],
      [(k) => `🎉${' '.repeat(k)}a`, null],
    ];
    rows.forEach(([text], i) => S.addChatMessage({ id: `h${i}`, fromId: ANN, fromName: 'Ann', timestamp: Date.now(), text: text(n) }));
    const start = performance.now();
    await clock.tick(20);
    assert.ok(performance.now() - start < 3000, 'drawn well within the limit');
    const texts = Array.from($('gaming-chat-messages').querySelectorAll('.gaming-chat-text'));
    rows.forEach(([, count], i) => assert.equal(texts[i].getAttribute('data-emoji-count'), count, `row ${i}`));
  });
});
