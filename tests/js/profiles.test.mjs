// The profile cache, the avatar thumbnails and the profile dialog, driven by core events from a
// fake shell on a virtual clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeShell, makeClock, plain, flush, pictureOrigin } from './session-harness.mjs';

const ME = '11111111-1111-4111-8111-111111111111';
const BOB = '22222222-2222-4222-8222-222222222222';
const GROUP = '33333333-3333-4333-8333-333333333333';
const N1 = '44444444-4444-4444-8444-444444444441';
const N2 = '44444444-4444-4444-8444-444444444442';
const IMG = '55555555-5555-4555-8555-555555555555';
const NIL = '00000000-0000-0000-0000-000000000000';

const ok = () => ({ ok: true });
const MODULES = ['frame/utils', 'frame/state', 'map/sl-slurl', 'bridge/transport', 'bridge/bridge', 'frame/pictures', 'people/sl-profiles', 'people/avatar-thumb', 'people/profile'];

function setup(handlers = {}, before = null) {
  const shell = makeShell({
    sl_request_avatar_properties: ok, sl_fetch_agent_profile: ok, sl_request_avatar_notes: ok,
    sl_request_avatar_picks: ok, sl_request_avatar_classifieds: ok, sl_request_group_profile: ok,
    sl_group_notice_request: ok, sl_request_pick_info: ok, sl_resolve_display_names: ok,
    ...handlers,
  });
  const clock = makeClock();
  const page = makePage({ scripts: MODULES, shell, clock, before });
  const P = page.get('QuorProfiles');
  const changes = [];
  P.onChange((c) => changes.push(plain(c)));
  return { shell, clock, page, P, changes };
}

test('capability and UDP profiles merge with the capability winning, pictures kept', async () => {
  const { shell, P } = setup();
  shell.emit('avatar-profile', { avatarId: BOB.toUpperCase(), source: 'cap', about: 'cap about', imageId: IMG, displayName: 'Bob' });
  shell.emit('avatar-profile', { avatarId: BOB, source: 'udp', about: 'udp about', imageId: NIL, bornOn: '2010-01-01' });
  let r = plain(P.getAvatarProfile(`{${BOB}}`));
  assert.equal(r.about, 'cap about');
  assert.equal(r.source, 'cap');
  assert.equal(r.imageId, IMG);
  assert.equal(r.bornOn, '2010-01-01', 'keys only the UDP profile has are added');

  // The reverse order: the capability overwrites, and a reply without picture keeps the known one.
  shell.emit('avatar-profile', { avatarId: ME, source: 'udp', about: 'udp', imageId: IMG });
  shell.emit('avatar-profile', { avatarId: ME, source: 'cap', about: 'cap', imageId: '' });
  r = plain(P.getAvatarProfile(ME));
  assert.deepEqual([r.about, r.source, r.imageId], ['cap', 'cap', IMG]);
  assert.equal(P.needsCapProfileFetch(r), false);
  assert.equal(P.needsCapProfileFetch(null), true);
  // A zero id is ignored.
  shell.emit('avatar-profile', { avatarId: NIL, source: 'udp' });
  assert.equal(P.getAvatarProfile(NIL), null);
});

test('waiters share one answer and time out on their own with the cached value', async () => {
  const { shell, clock, P } = setup();
  const a = P.fetchGroupProfile(GROUP);
  await clock.tick(5000);
  const b = P.fetchGroupProfile(GROUP);
  assert.equal(shell.named('sl_request_group_profile').length, 2);
  shell.emit('group-profile', { groupId: GROUP, name: 'Builders', charter: 'Build' });
  assert.deepEqual([plain(await a).name, plain(await b).name], ['Builders', 'Builders']);

  // No answer: each resolves 12 s after its own call, with the cached profile.
  const c = P.fetchGroupProfile(GROUP);
  await clock.tick(6000);
  const d = P.fetchGroupProfile(BOB);  // nothing cached: null
  let cDone = false;
  c.then(() => { cDone = true; });
  await clock.tick(5999);
  assert.equal(cDone, false);
  await clock.tick(1);
  assert.equal(plain(await c).charter, 'Build');
  await clock.tick(6000);
  assert.equal(await d, null);
  // A zero id sends nothing.
  assert.equal(await P.fetchGroupProfile(NIL), null);
  assert.equal(shell.named('sl_request_group_profile').length, 4);
});

test('notice details: a known id is filed under itself, id-less ones go to the oldest request', async () => {
  const { shell, clock, P } = setup();
  const x = P.fetchGroupNotice(N1);
  const y = P.fetchGroupNotice(N2);
  // The grid names the notice: it goes under that id although N1 was asked first.
  shell.emit('group-notice-detail', { noticeId: N2, subject: 'second', attachment: { transactionId: 't2' } });
  assert.equal(plain(await y).subject, 'second');
  assert.equal(P.getGroupNoticeDetail(N1), null);
  shell.emit('group-notice-detail', { subject: 'no id' });
  assert.equal(plain(await x).subject, 'no id');
  assert.equal(plain(P.getGroupNoticeDetail(N1)).noticeId, N1);
  // Nothing pending: an id-less detail is dropped.
  shell.emit('group-notice-detail', { subject: 'stray' });
  assert.equal(P.markGroupNoticeAttachment(N2, 'Kept'), true);
  shell.emit('group-notice-detail', { noticeId: N2, subject: 'again' });
  assert.equal(plain(P.getGroupNoticeDetail(N2)).attachmentResponse, 'Kept');
  await clock.tick(13000);
});

test('group names are looked up once per 30 s; pictures once per resident', async () => {
  const { shell, clock, P } = setup();
  P.queueGroupName(GROUP);
  P.queueGroupName([GROUP, GROUP.toUpperCase(), NIL, 'junk']);
  assert.equal(shell.named('sl_request_group_profile').length, 1);
  await clock.tick(30000);
  P.queueGroupName(GROUP);
  assert.equal(shell.named('sl_request_group_profile').length, 2);
  shell.emit('group-profile', { groupId: GROUP, name: 'Builders', insigniaId: IMG });
  P.queueGroupName(GROUP);
  assert.equal(shell.named('sl_request_group_profile').length, 2, 'a known name is not asked');
  assert.equal(P.getGroupInsigniaId(GROUP), IMG);
  shell.emit('active-group', { id: GROUP, name: '', title: 'Chief' });
  assert.equal(P.getGroupInsigniaId(GROUP), IMG, 'the active group never clears a known insignia');
  assert.deepEqual(plain(P.getActiveGroupInfo()), { id: GROUP, name: 'Builders', title: 'Chief' });

  P.queueAvatarThumb(BOB);
  P.queueAvatarThumb(BOB);
  assert.equal(shell.named('sl_request_avatar_properties').length, 1);
  shell.emit('avatar-profile', { avatarId: BOB, source: 'udp', imageId: IMG });
  P.queueAvatarThumb(BOB);
  assert.equal(shell.named('sl_request_avatar_properties').length, 1);
});

test('born label, groups for display and web address', async () => {
  const { page, P, clock } = setup();
  const day = 86400000;
  const label = (daysAgo) => P.formatBornLabel(new Date(clock.now - daysAgo * day).toISOString(), false);
  assert.match(label(10), /\(10 days\)$/);
  assert.match(label(45), /\(1 months\)$/);
  assert.match(label(400), /\(1 year\)$/);
  assert.match(label(800), /\(2 years\)$/);
  assert.equal(P.formatBornLabel('2010-01-01', true), 'Age hidden');
  assert.equal(P.formatBornLabel('', false), '');
  assert.equal(P.formatBornLabel('someday', false), 'someday');

  const S = page.get('QuorState');
  S.patch({ agent: { id: ME } });
  page.shell.emit('group-membership', { groups: [{ id: GROUP, name: 'alpha' }, { id: N1, name: 'Zeta', listInProfile: false }] });
  page.shell.emit('avatar-groups', { avatarId: BOB, groups: [{ id: N1, name: 'Zeta', listInProfile: false }, { id: N2, name: 'beta' }] });
  page.shell.emit('avatar-groups', { avatarId: ME, groups: [{ id: N2, name: 'beta', listInProfile: false }] });
  assert.deepEqual(plain(P.getProfileGroupsForDisplay(BOB)).map((g) => g.name), ['beta']);
  assert.deepEqual(plain(P.getProfileGroupsForDisplay(ME)).map((g) => g.name), ['alpha', 'beta', 'Zeta']);
  assert.equal(P.textureImageUrl(NIL), '');
  // Pictures come from the image service of the grid logged in to, asked at every connection;
  // a grid without one has no picture addresses at all.
  assert.equal(P.textureImageUrl(IMG), '', 'no address before a connection');
  let imageBase = 'https://pictures.example/';
  page.shell.handlers.bridge_profile_hosts = () => ({ imageBase, webProfileBase: '' });
  page.shell.emit('connected', {});
  await flush();
  assert.equal(P.textureImageUrl(IMG), `https://pictures.example/app/image/${IMG}/256`);
  imageBase = '';
  page.shell.emit('connected', {});
  await flush();
  assert.equal(P.textureImageUrl(IMG), '', 'another grid, no picture service');
  assert.equal(P.resolveWebProfileUrl({ profileUrl: ' https://x.example/b ' }), 'https://x.example/b');
  assert.equal(P.resolveWebProfileUrl({ userName: 'two words' }), '');
});

test('a reset or another account drops notes, own groups, the active group and waits', async () => {
  const { shell, page, P } = setup();
  const S = page.get('QuorState');
  S.patch({ agent: { id: ME } });
  shell.emit('avatar-notes', { targetId: BOB, notes: 'private' });
  shell.emit('avatar-profile', { avatarId: BOB, source: 'cap', about: 'hi' });
  shell.emit('group-membership', { groups: [{ id: GROUP, name: 'G' }] });
  shell.emit('active-group', { id: GROUP, name: 'G', title: '' });
  const waiting = P.fetchPickInfo(BOB, N1);
  S.patch({ agent: { id: BOB } });
  assert.equal(await waiting, null);
  const r = plain(P.getAvatarProfile(BOB));
  assert.equal('notes' in r, false);
  assert.equal(r.about, 'hi', 'what is public stays');
  assert.equal(P.isAgentInGroup(GROUP), false);
  assert.equal(P.getActiveGroupId(), '');
  shell.emit('avatar-notes', { targetId: BOB, notes: 'again' });
  S.reset();
  assert.equal('notes' in plain(P.getAvatarProfile(BOB)), false);
});

test('thumbnails show initials until a picture is known, and fall back when it fails', async () => {
  const { shell, page } = setup({
    bridge_profile_hosts: () => ({ imageBase: 'https://pictures.example', webProfileBase: '' }),
    bridge_picture: () => ({ contentType: 'image/png', url: '/picture/1' }),
  }, pictureOrigin());
  shell.emit('connected', {});
  await flush();
  const T = page.get('QuorAvatarThumb');
  T.init();
  const host = page.document.createElement('div');
  page.document.body.appendChild(host);
  const cases = [['Ann Marie Tester', 'AT'], ['bob', 'BO'], ['', '?']];
  for (const [label, initials] of cases) {
    const el = T.mountIn(host, BOB, { label, resolveImage: true });
    assert.equal(el.textContent, initials, label);
    assert.ok(el.classList.contains('avatar-thumb'));
  }
  assert.equal(shell.named('sl_request_avatar_properties').length, 1, 'the picture is asked once');
  const el = host.firstChild;
  shell.emit('avatar-profile', { avatarId: BOB, source: 'udp', imageId: IMG });
  const img = el.querySelector('img.avatar-thumb__img');
  assert.ok(img, 'the picture replaces the initials');
  await flush();
  // Asked of the core, never of the picture host by the page.
  assert.deepEqual(shell.named('bridge_picture').map((c) => c.args.url), [`https://pictures.example/app/image/${IMG}/64`]);
  assert.match(img.getAttribute('src'), /^blob:/);
  T.refresh(el);
  assert.equal(el.querySelector('img'), img, 'the same picture stays in place');
  img.dispatchEvent(new page.window.Event('error'));
  assert.equal(el.textContent, '?');
  const group = T.create(GROUP, { kind: 'group', label: 'Builders', className: 'x y' });
  assert.equal(group.textContent, 'G');
  assert.ok(group.classList.contains('avatar-thumb--group') && group.classList.contains('y'));
  group.classList.add('avatar-thumb--online');
  T.apply(group, GROUP, { kind: 'session', label: 'Chat room' });
  assert.equal(group.classList.contains('avatar-thumb--online'), false);
  assert.equal(group.textContent, 'CR');
});

function openProfile(page, id, hint) {
  page.get('QuorProfile').init();
  page.get('QuorProfile').openAvatar(id, hint ? { agent: hint } : undefined);
}
const tabs = (doc) => Array.from(doc.querySelectorAll('#profile-content .profile-tab')).map((t) => t.textContent);
const activeTab = (doc) => doc.querySelector('#profile-content .profile-tab--active').textContent;

test('the profile dialog keeps the tab for the same resident and the typed note across renders', async () => {
  let answerSave;
  const { shell, page, clock } = setup({ sl_save_notes: () => new Promise((r) => { answerSave = r; }) });
  const doc = page.document;
  const T = page.get('QuorTransport');
  T.use({ saveAvatarNotes: (id, notes) => page.get('QuorBridge').invoke('sl_save_notes', { targetId: id, notes }).then(() => ({ sent: true })) });
  shell.emit('avatar-profile', { avatarId: BOB, source: 'cap', displayName: 'Bob', userName: 'bob.tester', about: 'Hi <b>there</b><script>x()</script>', notes: 'old' });
  openProfile(page, BOB);
  assert.equal(doc.getElementById('profile-title').textContent, 'Bob (bob.tester)');
  assert.deepEqual(tabs(doc), ['Resident', 'Interests', 'Picks', 'Classifieds', 'Notes']);
  const about = doc.querySelector('#profile-panel-resident .profile-about');
  assert.equal(about.querySelector('b').textContent, 'there');
  assert.equal(about.querySelector('script'), null);
  assert.equal(about.textContent, 'Hi therex()');

  doc.getElementById('profile-tab-notes').click();
  const area = doc.getElementById('profile-notes');
  assert.equal(area.value, 'old');
  area.value = 'typed';
  area.dispatchEvent(new page.window.Event('input'));
  area.focus();
  shell.emit('avatar-profile', { avatarId: BOB, source: 'cap', displayName: 'Bob', notes: 'from grid' });
  assert.equal(doc.getElementById('profile-notes'), area);
  assert.equal(area.value, 'typed');
  assert.equal(activeTab(doc), 'Notes');

  // Opening the same resident keeps the tab; another resident starts on Resident.
  page.get('QuorProfile').openAvatar(BOB);
  assert.equal(activeTab(doc), 'Notes');

  // Two saves: the answer of the first arrives after the second started and is ignored.
  const save = doc.querySelector('.profile-notes-save');
  const status = doc.querySelector('.profile-notes-status');
  save.click();
  const first = answerSave;
  save.disabled = false;
  area.value = 'typed twice';
  doc.querySelector('.profile-notes-save').click();
  const second = answerSave;
  first({ ok: true, via: 'cap' });
  await flush();
  assert.equal(status.textContent, 'Saving...');
  second({ ok: true, via: 'cap' });
  await flush();
  assert.equal(status.textContent, 'Notes saved.');
  assert.equal(plain(page.get('QuorProfiles').getAvatarProfile(BOB)).notes, 'typed twice');
  await clock.tick(2800);
  assert.equal(status.textContent, '');

  page.get('QuorProfile').openAvatar(ME, { id: ME, name: 'Me' });
  assert.equal(activeTab(doc), 'Resident');
  assert.deepEqual(shell.named('sl_save_notes').map((c) => c.args), [{ targetId: BOB, notes: 'typed' }, { targetId: BOB, notes: 'typed twice' }]);
});

test('a resident standing nearby reads Online; the own profile offers nothing to do to oneself', () => {
  const { shell, page } = setup();
  const doc = page.document;
  page.get('QuorState').patch({ connected: true, agent: { id: ME }, radar: [{ id: BOB.toUpperCase(), name: 'Bob', distance: 2 }] });
  shell.emit('avatar-profile', { avatarId: BOB, source: 'cap', displayName: 'Bob' });
  shell.emit('avatar-profile', { avatarId: N1, source: 'cap', displayName: 'Far Away' });
  shell.emit('avatar-profile', { avatarId: ME, source: 'cap', displayName: 'Me' });
  const status = () => (doc.querySelector('#profile-content .profile-status') || {}).textContent;
  const actions = () => Array.from(doc.querySelectorAll('#profile-actions button'), (b) => b.textContent);
  for (const [id, want] of [[BOB, 'Online'], [N1, 'Unknown'], [ME, undefined]]) {
    openProfile(page, id);
    assert.equal(status(), want, id);
    assert.equal(actions().includes('IM'), id !== ME, `${id}: IM offered`);
  }
  assert.deepEqual(actions(), []);
});

test('a grid that sends no profile: the loading line says so while retries go on', async () => {
  const { shell, page, clock } = setup();
  const doc = page.document;
  openProfile(page, BOB, { id: BOB, name: 'Second Tester' });
  assert.equal(doc.getElementById('profile-title').textContent, 'Second Tester');
  assert.equal(doc.getElementById('profile-loading').textContent, 'Loading profile...');
  await clock.tick(12000);
  assert.equal(doc.getElementById('profile-loading').hidden, false);
  assert.equal(doc.getElementById('profile-loading').textContent, 'The grid sent no profile for this resident.');
  await clock.tick(14000);
  assert.equal(shell.named('sl_fetch_agent_profile').length, 2, 'the retry went out');
  shell.emit('avatar-profile', { avatarId: BOB, source: 'cap', about: 'late' });
  assert.equal(doc.getElementById('profile-loading').hidden, true);
  doc.getElementById('profile-close').click();
  assert.equal(doc.getElementById('profile-dialog').open, false);
  await clock.tick(60000);
  assert.equal(shell.named('sl_fetch_agent_profile').length, 2, 'nothing more once closed');
});

const NO_SERVICE = 'This grid sends no profiles: it grants no profile capability, and its region answered no profile request.';

test('without the profile capability the outcome shows within seconds, and no text is called empty before a profile came', async () => {
  const noCap = { sl_fetch_agent_profile: () => { throw new Error('AgentProfile capability unavailable'); } };
  for (const [handlers, saysAt, line] of [[{}, 12000, 'The grid sent no profile for this resident.'], [noCap, 4000, NO_SERVICE]]) {
    const { page, clock } = setup(handlers);
    const doc = page.document;
    openProfile(page, BOB, { id: BOB, name: 'Second Tester' });
    assert.equal(doc.querySelector('#profile-panel-resident .profile-about').textContent, '');
    await clock.tick(saysAt - 1);
    assert.equal(doc.getElementById('profile-loading').textContent, 'Loading profile...');
    await clock.tick(1);
    assert.equal(doc.getElementById('profile-loading').textContent, line);
  }
});

test('a grid known to send no profiles says so at once on the next profile, until its region answers one', async () => {
  const { shell, page, clock, P } = setup({ sl_fetch_agent_profile: () => { throw new Error('AgentProfile capability unavailable'); } });
  const doc = page.document;
  assert.equal(P.profileShortfall(), '');
  openProfile(page, BOB, { id: BOB, name: 'Second Tester' });
  await clock.tick(1);
  assert.equal(P.profileShortfall(), 'capability');
  await clock.tick(4000);
  assert.equal(P.profileShortfall(), 'service');
  doc.getElementById('profile-close').click();
  // The resident's own profile: the line is there as the dialog opens, and the request still goes out.
  const asked = shell.named('sl_request_avatar_properties').length;
  openProfile(page, ME, { id: ME, name: 'Me' });
  assert.equal(doc.getElementById('profile-loading').textContent, NO_SERVICE);
  // Nothing came, so nothing is said of the account or its payment.
  const labels = () => Array.from(doc.querySelectorAll('#profile-panel-resident .profile-field__label'), (l) => l.textContent);
  assert.deepEqual(labels().filter((l) => ['Account', 'Payment'].includes(l)), []);
  await clock.tick(1);
  assert.ok(shell.named('sl_request_avatar_properties').slice(asked).some((c) => c.args.avatarId === ME));
  // The region answers after all: the profile shows, and the grid is no longer taken for silent.
  shell.emit('avatar-profile', { avatarId: ME, source: 'udp', about: 'by the simulator' });
  assert.equal(doc.getElementById('profile-loading').hidden, true);
  assert.deepEqual(labels().filter((l) => ['Account', 'Payment'].includes(l)), ['Account', 'Payment']);
  assert.equal(P.profileShortfall(), 'capability');
});

test('what the grid sends stays within bounds: the newest profiles and each group\'s newest notices', () => {
  const { shell, P } = setup();
  const id = (i) => `66666666-6666-4666-8666-${String(i).padStart(12, '0')}`;
  for (let i = 0; i < 2100; i += 1) shell.emit('avatar-profile', { avatarId: id(i), source: 'udp', about: `about ${i}` });
  assert.equal(P.getAvatarProfile(id(0)), null, 'the oldest profiles go');
  assert.equal(plain(P.getAvatarProfile(id(2099))).about, 'about 2099');
  for (let round = 0; round < 3; round += 1) {
    const notices = Array.from({ length: 100 }, (_, i) => ({ id: id(round * 100 + i), timestamp: (round * 100 + i) * 1000, subject: 's' }));
    shell.emit('group-notices', { groupId: GROUP, notices });
  }
  const kept = P.getGroupNotices(GROUP).notices;
  assert.equal(kept.length, 200);
  assert.equal(kept[0].id, id(299), 'newest first');
  assert.equal(kept[199].id, id(100));
});
