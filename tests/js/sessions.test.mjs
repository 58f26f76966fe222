// The teleport-offer prompts, the Events tab's categories and badges, and the conversation
// header's controls for a resident, a group and a conference, over a recording adapter.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeClock, makeShell, flush, plain } from './session-harness.mjs';

const ME = '11111111-0000-0000-0000-000000000001';
const ANN = 'aaaaaaaa-0000-0000-0000-00000000000a';
const GROUP = '99999999-0000-0000-0000-000000000009';
const CONF = 'c0c0c0c0-0000-0000-0000-00000000000c';

function setup({ adapter = {}, scripts = [] } = {}) {
  const clock = makeClock();
  const shell = makeShell({ sl_request_mute_list: () => ({ ok: true }) });
  const page = makePage({
    scripts: ['frame/utils', 'frame/state', 'frame/settings', 'map/sl-slurl', 'bridge/transport', 'bridge/bridge', 'frame/navigation', 'chat/chat', 'chat/im',
      'chat/events', 'map/teleport', ...scripts],
    shell,
    clock,
  });
  const sent = [];
  const rec = (op, answer) => (...args) => {
    sent.push([op, ...plain(args)]);
    return adapter[op] ? adapter[op](...args) : Promise.resolve(answer);
  };
  const T = page.get('QuorTransport');
  T.use({
    sendIm: rec('sendIm'), updateParcel() {}, refreshParcel() {},
    isAgentOnline: (id) => (adapter.online ? adapter.online(id) : true),
    isBuddy: () => false,
    sendTeleportOffer: rec('sendTeleportOffer', { ok: true }),
    sendTeleportRequest: rec('sendTeleportRequest', { ok: true }),
    acceptTeleportOffer: rec('acceptTeleportOffer', { ok: true }),
    declineTeleportOffer: rec('declineTeleportOffer', { ok: true }),
    acceptTeleportRequest: rec('acceptTeleportRequest', { ok: true }),
    declineTeleportRequest: rec('declineTeleportRequest', { ok: true }),
    leaveImSession: rec('leaveImSession'),
  });
  const fire = (name, payload) => T.emit(name, payload);
  const S = page.get('QuorState');
  S.patch({ connected: true, agent: { id: ME, displayName: 'Me' } });
  for (const m of ['QuorChat', 'QuorIm', 'QuorEvents', 'QuorTeleportUI']) page.get(m).init();
  const $ = (id) => page.document.getElementById(id);
  const toasts = () => Array.from(page.document.querySelectorAll('#toast-container .toast')).map((t) => t.textContent);
  return { page, clock, shell, S, sent, $, fire, toasts, tp: page.get('QuorTeleportUI'), events: page.get('QuorEvents'), im: page.get('QuorIm') };
}

describe('teleport prompts', () => {
  test('two offers are asked one at a time; the location line; Escape declines', async () => {
    const { $, fire, sent, clock, page } = setup();
    fire('teleport-offer', { fromId: ANN, fromName: 'Ann', lureId: 'L1', message: '',
      location: { gridX: 1000, gridY: 1001, position: { x: 128.4, y: 64.6 }, regionAccess: 'Mature' } });
    fire('teleport-offer', { fromId: ANN, fromName: '', lureId: 'L2', message: 'Come see' });
    assert.equal($('teleport-title').textContent, 'Teleport offer');
    assert.equal($('teleport-body').textContent, 'Ann wants you to teleport.');
    assert.equal($('teleport-note').textContent, 'Region grid 1000,1001 at 128,65 (Mature)');
    assert.equal($('teleport-note').hidden, false);
    assert.equal($('teleport-accept').textContent, 'Teleport');
    assert.equal($('teleport-reply-wrap').hidden, true);
    // Escape: the dialog's cancel request declines.
    const cancel = new page.window.Event('cancel', { cancelable: true });
    $('teleport-prompt').dispatchEvent(cancel);
    assert.equal(cancel.defaultPrevented, true);
    await flush();
    assert.deepEqual(sent.at(-1), ['declineTeleportOffer', { fromId: ANN, fromName: 'Ann', lureId: 'L1', message: '',
      location: { gridX: 1000, gridY: 1001, position: { x: 128.4, y: 64.6 }, regionAccess: 'Mature' } }]);
    // The second prompt comes on the next turn.
    await clock.tick(0);
    assert.equal($('teleport-body').textContent, 'Someone: Come see');
    assert.equal($('teleport-note').hidden, true);
    $('teleport-accept').click();
    await flush();
    assert.equal(sent.at(-1)[0], 'acceptTeleportOffer');
  });

  test('a request shows the reply field; an empty reply is passed on empty', async () => {
    const { $, fire, sent, toasts } = setup();
    fire('teleport-request', { fromId: ANN, fromName: 'Ann', lureId: 'L3', message: 'Can I come?' });
    assert.equal($('teleport-title').textContent, 'Teleport request');
    assert.equal($('teleport-accept').textContent, 'Offer teleport');
    assert.equal($('teleport-reply-wrap').hidden, false);
    assert.equal($('teleport-reply').value, 'Come on over.');
    $('teleport-reply').value = '   ';
    $('teleport-accept').click();
    await flush();
    assert.deepEqual(sent.at(-1).slice(0, 1).concat(sent.at(-1).slice(2)), ['acceptTeleportRequest', '']);
    assert.ok(toasts().includes('Teleport offer sent'));
  });

  test('logging out with three prompts waiting declines all three, in order', async () => {
    const { fire, sent, S } = setup();
    for (const lure of ['A', 'B', 'C']) fire('teleport-offer', { fromId: ANN, fromName: 'Ann', lureId: lure });
    S.reset();
    await flush();
    assert.deepEqual(sent.filter((s) => s[0] === 'declineTeleportOffer').map((s) => s[1].lureId), ['A', 'B', 'C']);
  });

  test('notices of answered offers and finished teleports', () => {
    const { fire, toasts } = setup();
    fire('teleport-declined', { fromName: 'Second Tester' });
    fire('teleport-accepted', {});
    fire('teleport-failed', { reason: '' });
    assert.deepEqual(toasts(), ['Second Tester declined your teleport', 'Resident accepted your teleport offer', 'Teleport failed']);
  });

  test('formatProgressLabel', () => {
    const { tp } = setup();
    const cases = [
      [['Arriving at destination', 95], 'Arriving 95%', 95, 'Arriving'],
      [['', undefined], 'Teleporting 50%', 50, 'Teleporting'],
      [['REQUESTING'], 'Requesting 15%', 15, 'Requesting'],
      [['request sent'], 'Requesting 15%', 15, 'Requesting'],
      [['sending', 10], 'Sending 55%', 55, 'Sending'],
      [['something else', NaN, 'Going'], 'Going 50%', 50, 'Going'],
    ];
    for (const [args, text, pct, short] of cases) assert.deepEqual(plain(tp.formatProgressLabel(...args)), { text, pct, short }, args[0]);
  });

  test('offering to an offline resident says so and sends nothing', async () => {
    const { tp, sent, toasts } = setup({ adapter: { online: () => false } });
    await tp.offerTo(ANN, 'Ann', {});
    assert.deepEqual(toasts(), ['Ann is offline.']);
    assert.equal(sent.length, 0);
  });
});

describe('events tab', () => {
  const prompt = (type) => ({ kind: 'interactive-prompt', prompt: { type } });
  test('categories of records', () => {
    const { events } = setup();
    const cases = [
      [{ kind: 'payment' }, 'payments'], [{ kind: 'script-dialog' }, 'scripts'], [{ kind: 'script-permission' }, 'scripts'],
      [prompt('load-url'), 'scripts'], [prompt('script-teleport'), 'scripts'], [prompt('group-invitation'), 'offers'],
      [prompt('friendship-offer'), 'offers'], [{ kind: 'group-notice' }, 'notices'], [null, 'notices'],
    ];
    for (const [record, category] of cases) assert.equal(events.categoryOf(record), category, JSON.stringify(record));
  });

  test('badges count while away, show 99+, and clear by sub-tab', () => {
    const { S, page, $ } = setup();
    const badge = (sub) => page.document.querySelector(`.events-subtab[data-events-sub="${sub}"] .events-subtab__badge`);
    S.patch({ activeTab: 'chat' });
    for (let i = 0; i < 120; i += 1) S.addEventMessage({ id: `o${i}`, ...prompt('friendship-offer') });
    S.addEventMessage({ id: 'p1', kind: 'payment', text: 'paid' });
    assert.equal(badge('offers').textContent, '99+');
    assert.equal(badge('offers').hidden, false);
    assert.equal(badge('payments').textContent, '1');
    assert.equal(badge('notices').hidden, true);
    page.document.querySelector('.events-subtab[data-events-sub="offers"]').click();
    assert.equal(badge('offers').hidden, true);
    assert.equal(badge('payments').hidden, false);
    assert.equal(page.document.querySelector('.events-subtab[data-events-sub="offers"]').getAttribute('aria-selected'), 'true');
    // On the active tab, under the Scripts filter, a payment is not drawn and counts.
    S.patch({ activeTab: 'events' });
    page.document.querySelector('.events-subtab[data-events-sub="scripts"]').click();
    assert.equal($('events-empty').hidden, false);
    S.addEventMessage({ id: 'p2', kind: 'payment', text: 'paid again' });
    assert.equal(badge('payments').textContent, '2');
    assert.equal($('event-messages').children.length, 0);
    page.document.querySelector('.events-subtab[data-events-sub="all"]').click();
    assert.equal(badge('payments').hidden, true);
    assert.equal($('events-empty').hidden, true);
  });
});

describe('conversation header', () => {
  const shown = ($) => ['im-call', 'im-members', 'im-invite', 'im-mute-session', 'im-close', 'im-profile', 'im-pay', 'im-friend',
    'im-tp-offer', 'im-tp-request', 'im-block'].filter((id) => !$(id).hidden);

  test('controls for a resident, a group and a conference, voice off', async () => {
    const { S, im, $ } = setup();
    S.ensureImSession({ id: ANN, name: 'Ann' });
    im.openSession(S.get().imSessions ? Object.keys(S.get().imSessions)[0] : ANN);
    assert.deepEqual(shown($), ['im-close', 'im-profile', 'im-pay', 'im-friend', 'im-tp-offer', 'im-tp-request', 'im-block']);
    assert.equal($('im-close').title, 'Close conversation');
    assert.equal($('im-friend').title, 'Offer friendship');
    // The teleport button reaches the teleport view, which asks for the offer's message.
    $('im-tp-offer').click();
    await new Promise((r) => setTimeout(r, 0));
    assert.equal($('confirm-title').textContent, 'Offer teleport');
    $('confirm-cancel').click();
    S.ensureKeyedSession(GROUP, { type: 'group', title: 'Builders' });
    im.openSession(GROUP);
    assert.deepEqual(shown($), ['im-members', 'im-mute-session', 'im-close', 'im-profile', 'im-block']);
    assert.equal($('im-profile').title, 'Group profile');
    assert.equal($('im-close').getAttribute('aria-label'), 'Leave session');
    assert.equal($('im-block').disabled, true);
    S.ensureKeyedSession(CONF, { type: 'conference', title: 'Conference' });
    im.openSession(CONF);
    assert.deepEqual(shown($), ['im-members', 'im-invite', 'im-mute-session', 'im-close', 'im-block']);
    assert.equal($('im-invite').disabled, false);
  });

  test('the member list: moderators first, own row static, mute buttons only for a group moderator', () => {
    const { S, im, $, page } = setup();
    S.ensureKeyedSession(GROUP, { type: 'group', title: 'Builders' });
    S.updateSessionRoster(GROUP, [
      { id: ANN, name: 'Ann', online: true, isModerator: false, muted: true },
      { id: ME, name: 'Me', online: true, isModerator: false, muted: false },
      { id: 'bbbbbbbb-0000-0000-0000-00000000000b', name: 'Bob', online: true, isModerator: true, muted: false },
    ], true);
    im.openSession(GROUP);
    const rows = Array.from(page.document.querySelectorAll('#im-roster-list .im-roster__item'));
    assert.deepEqual(rows.map((r) => r.querySelector('.im-roster__name').textContent), ['Bob', 'Ann', 'Me']);
    assert.equal(rows[0].querySelector('.im-roster__mod').textContent, 'MOD');
    assert.equal(rows[2].querySelector('.im-roster__name-btn').disabled, true);
    assert.equal(rows[2].querySelector('.im-roster__mute'), null);
    assert.equal(rows[1].querySelector('.im-roster__mute').title, 'Allow text chat');
    assert.equal($('im-roster-count').textContent, '3');
  });
});

describe('conference dialog', () => {
  test('a refused start drops the temporary session and says why', async () => {
    const { S, $, toasts, page } = setup();
    const T = page.get('QuorTransport');
    const adapter = T.getAdapter();
    adapter.startConference = async () => {
      T.emit('im-session-open', { sessionId: 'temp-1', type: 'conference', title: 'Conference' });
      S.ensureKeyedSession('temp-1', { type: 'conference', title: 'Conference' });
      throw new Error('ChatSessionRequest capability unavailable');
    };
    S.patch({ buddies: [{ id: ANN, name: 'Ann Smith', displayName: 'Ann', userName: 'ann.smith' }, { id: 'bbbbbbbb-0000-0000-0000-00000000000b', name: 'Bob' }] });
    $('im-new-conference').click();
    assert.equal($('conference-dialog-title').textContent, 'New conference chat');
    const rows = () => Array.from(page.document.querySelectorAll('#conference-picker .conference-picker__row'));
    assert.deepEqual(rows().map((r) => r.textContent), ['Ann', 'Bob']);
    // The filter hides what does not match; nothing checked is refused.
    $('conference-title').value = ' ANN.S ';
    $('conference-title').dispatchEvent(new page.window.Event('input'));
    assert.deepEqual(rows().map((r) => r.hidden), [false, true]);
    $('conference-submit').click();
    assert.ok(toasts().includes('Select at least one participant.'));
    rows()[0].querySelector('input').checked = true;
    $('conference-submit').click();
    await flush();
    assert.equal(S.get().imSessions['temp-1'], undefined);
    assert.ok(toasts().includes('Could not start conference: ChatSessionRequest capability unavailable'));
  });
});
