import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, FakeShell, settle } from './harness.mjs';

// A settings file in memory behind settings_load / settings_save.
function fileShell(initial = {}, { failSaves = 0 } = {}) {
  const disk = { settings: JSON.parse(JSON.stringify(initial)), failSaves };
  const shell = new FakeShell({
    settings_load: () => ({ ok: true, settings: JSON.parse(JSON.stringify(disk.settings)), path: '/tmp/settings.json' }),
    settings_save: ({ settings }) => {
      if (disk.failSaves > 0) {
        disk.failSaves -= 1;
        throw new Error('Could not write settings: No space left on device (os error 28)');
      }
      disk.settings = JSON.parse(JSON.stringify(settings));
      return { ok: true };
    },
  });
  return { shell, disk };
}

async function page(initial, opts) {
  const { shell, disk } = fileShell(initial, opts);
  const p = loadPage({ shell, only: ['frame/utils', 'frame/state', 'frame/settings', 'bridge/bridge'] });
  await p.get('QuorUtils').storageInit();
  shell.calls.length = 0;
  return { ...p, U: p.get('QuorUtils'), disk };
}

test('writes within 400 ms become one flush of the changed keys', async () => {
  const { U, shell, clock, disk } = await page({ other: 'theirs' });
  U.storageSet('k', 1);
  U.storageSet('k', 2);
  await clock.advance(300);
  U.storageSet('k', 3);
  assert.deepEqual(shell.names(), []);
  await clock.advance(100);
  assert.deepEqual(shell.names(), ['settings_load', 'settings_save']);
  assert.deepEqual(disk.settings, { other: 'theirs', k: 3 });

  shell.calls.length = 0;
  U.storageRemove('absent');
  await clock.advance(1000);
  assert.deepEqual(shell.names(), [], 'removing an absent key writes nothing');
});

test('a flush keeps what another writer stored and replaces only dirty keys', async () => {
  const { U, clock, disk } = await page({ a: 1, b: 1 });
  disk.settings.b = 'changed elsewhere';
  disk.settings.c = 'new elsewhere';
  U.storageSet('a', 2);
  U.storageRemove('b');
  U.storageSet('b', 'mine');
  await clock.advance(400);
  assert.deepEqual(disk.settings, { a: 2, b: 'mine', c: 'new elsewhere' });
});

test('a failed save is retried 5 s later with the same keys and later changes', async () => {
  const { U, shell, clock, disk } = await page({}, { failSaves: 1 });
  U.storageSet('draft', 'one');
  await clock.advance(400);
  assert.deepEqual(disk.settings, {});
  U.storageSet('later', true);
  await clock.advance(4999);
  assert.equal(shell.commands('settings_save').length, 1);
  await clock.advance(1);
  assert.deepEqual(disk.settings, { draft: 'one', later: true });
});

test('hiding the page flushes at once; nothing is written before the store is ready', async () => {
  const { U, shell, doc, win } = await page({});
  U.storageSet('x', 1);
  Object.defineProperty(doc, 'visibilityState', { value: 'hidden', configurable: true });
  doc.dispatchEvent(new win.Event('visibilitychange'));
  await settle();
  assert.deepEqual(shell.names(), ['settings_load', 'settings_save']);

  const cold = loadPage({ shell: new FakeShell({}), only: ['frame/utils', 'bridge/bridge'] });
  const U2 = cold.get('QuorUtils');
  await U2.storageInit(); // settings_load is unknown: the store stays in memory
  U2.storageSet('y', 1);
  await cold.clock.advance(10000);
  assert.deepEqual(cold.shell.names(), ['settings_load']);
  assert.equal(U2.storageGet('y'), 1);
});

test('settings are normalised on every write', async () => {
  const { get, clock, disk } = await page({ 'corvale-settings': { radarRange: 100, unknown: 1, theme: 'light' } });
  const Q = get('QuorSettings');
  Q.init();
  assert.equal(Q.get('radarRange'), 104, 'a stored 100 rounds to the step');
  assert.equal(get('QuorState').get().radarRange, 104);
  const rows = [
    ['radarRange', 250, 248], ['radarRange', 255, 256], ['radarRange', 'abc', 96], ['radarRange', '40px', 40],
    ['voiceMicVolume', 203, 200], ['objectsRange', 100, 32], ['objectsRange', '64', 64],
    ['theme', 'blue', 'dark'], ['destFeed', '   ', 'mobile'], ['radarAlerts', 'false', true], ['radarAlerts', 0, false],
    ['maturity', 'adult', 'adult'],
  ];
  for (const [key, value, want] of rows) {
    Q.set(key, value);
    assert.equal(Q.get(key), want, `${key} ${value}`);
  }
  assert.equal(Q.get('nope'), undefined);
  await clock.advance(400);
  assert.equal(disk.settings['corvale-settings'].unknown, undefined, 'unknown members are dropped');
  assert.equal(disk.settings['corvale-settings'].maturity, 'adult');
});

test('the theme goes to the root, the meta colour and the button', async () => {
  const { get, doc, win } = await page({});
  const Q = get('QuorSettings');
  let dark = true;
  win.matchMedia = () => ({ matches: dark, addEventListener() {} });
  Q.init();
  Q.set('theme', 'system');
  assert.equal(doc.documentElement.dataset.theme, 'dark');
  Q.toggleTheme();
  assert.equal(Q.get('theme'), 'light');
  assert.equal(doc.querySelector('meta[name="theme-color"]').content, '#faf7f2');
  assert.equal(doc.getElementById('btn-theme').title, 'Switch to dark mode');
  assert.equal(doc.getElementById('theme-icon-sun').hidden, false);
  assert.equal(doc.getElementById('theme-icon-moon').hidden, true);
  dark = false;
});

test('formatting helpers', async () => {
  const { U, clock } = await page({});
  const now = clock.now;
  const rows = [
    [U.formatRelative(now - 59999), 'now'], [U.formatRelative(now - 60000), '1m'], [U.formatRelative(now - 3600000), '1h'],
    [U.formatRelative(now + 5000), 'now'],
    [U.formatZavoraBalance(1234567), 'L$ 1,234,567'], [U.formatZavoraBalance(-56.9), 'L$ -56'], [U.formatZavoraBalance(null), 'L$ -'],
    [U.initials('jane'), 'JA'], [U.initials('Jane Q Doe'), 'JD'], [U.initials(undefined), '?'], [U.initials('   '), ''],
    [U.normUuid(' {ABCDEF01-2345-6789-ABCD-EF0123456789} '), 'abcdef01-2345-6789-abcd-ef0123456789'],
    [U.escapeHtml(`<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;'],
    [U.xorSessionId('11111111-1111-1111-1111-111111111111', '22222222-2222-2222-2222-222222222222'), '33333333-3333-3333-3333-333333333333'],
    [U.shouldPreserveDraft('a', 'a', '1'), true], [U.shouldPreserveDraft('', '', true), false],
  ];
  for (const [got, want] of rows) assert.equal(got, want);
  assert.equal(U.formatRelative(now - 86400000), U.formatTime(now - 86400000));
  assert.deepEqual({ ...U.agentNameLines({ displayName: 'Jane', userName: 'jane' }) }, { title: 'Jane', subtitle: '' });
  assert.deepEqual({ ...U.agentNameLines({ name: '11111111-1111-1111-1111-111111111111' }) }, { title: '?', subtitle: '' });
  assert.match(U.uuid(), /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.throws(() => U.xorSessionId('x', 'y'));
});

test('dialogs are shown one at a time and set plain text', async () => {
  const { U, doc } = await page({});
  const ok = doc.getElementById('confirm-ok');
  const first = U.confirm({ title: '<b>One</b>', message: '<img src=x>' });
  const second = U.choose({ title: 'Two', choices: [['a', 'A'], ['b', 'B']], value: 'zzz' });
  await settle();
  assert.equal(doc.getElementById('confirm-title').textContent, '<b>One</b>');
  assert.equal(doc.getElementById('confirm-message').children.length, 0);
  ok.click();
  assert.equal(await first, true);
  await settle();
  assert.equal(doc.getElementById('confirm-title').textContent, 'Two');
  assert.equal(doc.getElementById('confirm-select').value, 'a', 'an unknown preselection shows the first choice');
  ok.click();
  assert.equal(await second, 'a');
  const third = U.prompt({ title: 'Name?', value: 'x' });
  await settle();
  doc.getElementById('confirm-cancel').click();
  assert.equal(await third, null);
  assert.equal(doc.getElementById('confirm-input-wrap').hidden, true);
});

test('without dialog markup a prompt answers an empty text', async () => {
  const { U, doc, win } = await page({});
  doc.getElementById('confirm-dialog').remove();
  win.confirm = () => true;
  assert.equal(await U.prompt({ title: 'Name?', value: 'default' }), '');
});

test('a settings call that never answers fails after 15 s and later writes still land', async () => {
  const { shell, disk } = fileShell({});
  let hang = 1;
  const save = shell.handlers.settings_save;
  shell.handlers.settings_save = (args) => (hang-- > 0 ? new Promise(() => {}) : save(args));
  const p = loadPage({ shell, only: ['frame/utils', 'frame/state', 'frame/settings', 'bridge/bridge'] });
  const U = p.get('QuorUtils');
  await U.storageInit();
  U.storageSet('first', 1);
  await p.clock.advance(400);
  assert.equal(shell.commands('settings_save').length, 1);
  U.storageSet('second', 2);
  await p.clock.advance(14999);
  assert.deepEqual(disk.settings, {}, 'the hung save is still being waited for');
  await p.clock.advance(1);
  await p.clock.advance(5000);
  assert.deepEqual(disk.settings, { first: 1, second: 2 });
});

// A settings file and the core's draft store, each bounded as the core bounds them.
function draftShell(initial, drafts = {}) {
  const disk = { settings: JSON.parse(JSON.stringify(initial)), drafts: { ...drafts } };
  const shell = new FakeShell({
    settings_load: () => ({ ok: true, settings: JSON.parse(JSON.stringify(disk.settings)) }),
    settings_save: ({ settings }) => {
      if (JSON.stringify(settings, null, 2).length > 1048576) throw new Error('Settings too large');
      disk.settings = JSON.parse(JSON.stringify(settings));
      return { ok: true };
    },
    drafts_load: () => ({ ok: true, drafts: JSON.parse(JSON.stringify(disk.drafts)) }),
    draft_save: ({ key, value }) => {
      if (JSON.stringify(value).length > 524288) throw new Error('Draft too large');
      disk.drafts[key] = value;
      return { ok: true };
    },
    draft_delete: ({ key }) => { delete disk.drafts[key]; return { ok: true, deleted: 1 }; },
  });
  return { shell, disk };
}

test('drafts live in their own store; drafts kept in the settings by earlier versions move there', async () => {
  const prefix = 'corvale-notecard-draft:';
  const old = { itemId: 'n1', text: 'kept before', ts: 1 };
  const { shell, disk } = draftShell({ theme: 'dark', [`${prefix}n1`]: old });
  const p = loadPage({ shell, only: ['frame/utils', 'frame/state', 'frame/settings', 'bridge/bridge'] });
  const U = p.get('QuorUtils');
  const drafts = U.draftStore(prefix);  // a view makes its store as the page loads
  await U.storageInit();
  await p.clock.advance(400);
  assert.deepEqual(disk.drafts, { [`${prefix}n1`]: old });
  assert.deepEqual(disk.settings, { theme: 'dark' });
  const applied = [];
  drafts.restore('n1', 'loaded text', (t) => applied.push(t));
  assert.deepEqual(applied, ['kept before']);

  // A draft far larger than the settings file may be never touches the settings' saves.
  const big = 'x'.repeat(400000);
  for (let i = 0; i < 4; i += 1) drafts.keep(`big${i}`, big);
  U.storageSet('theme', 'light');
  await p.clock.advance(400);
  assert.equal(disk.settings.theme, 'light');
  assert.equal(Object.keys(disk.drafts).length, 5);
  assert.equal(Object.keys(disk.settings).some((k) => k.startsWith(prefix)), false);
  // One over the store's own bound is refused alone, and the resident is told.
  drafts.keep('huge', 'x'.repeat(600000));
  await settle();
  assert.match(p.doc.getElementById('toast-container').textContent, /Unsaved changes could not be kept on this device \(Draft too large\)/);
  drafts.remove('big0');
  await settle();
  assert.equal(disk.drafts[`${prefix}big0`], undefined);
});

test('a save that keeps failing stops retrying with a warning; the next change tries again', async () => {
  const { U, shell, clock, disk, doc } = await page({}, { failSaves: 3 });
  U.storageSet('k', 1);
  await clock.advance(400 + 5000 + 5000);
  assert.equal(shell.commands('settings_save').length, 3);
  assert.match(doc.getElementById('toast-container').textContent, /^Settings could not be saved \(Could not write settings: No space left on device/);
  await clock.advance(60000);
  assert.equal(shell.commands('settings_save').length, 3, 'no retry on its own');
  U.storageSet('later', 2);
  await clock.advance(400);
  assert.deepEqual(disk.settings, { k: 1, later: 2 });
});
