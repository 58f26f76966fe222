// The update flow and the settings and about view over a fake shell on a virtual clock.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeClock, makeShell, flush, plain } from './session-harness.mjs';

const ME = '11111111-1111-4111-8111-111111111111';
const OTHER = '22222222-2222-4222-8222-222222222222';
const MODULES = ['frame/utils', 'frame/state', 'frame/settings', 'map/sl-slurl', 'bridge/transport', 'bridge/bridge', 'settings/updater', 'settings/settings'];

const ABOUT = {
  name: 'Zoph Client', displayVersion: '0.12.0 (0) Client Release', channel: 'Zoph Client Release', edition: null,
  disclaimer: 'Not supported.', catchphrase: 'Buzz.', dedication: 'For M.', author: 'Devs', homepage: 'https://h',
  contact: { label: 'Zoph Support' }, support: { discussions: 'https://h/discussions' }, sourceUrl: 'https://h',
  build: { profile: 'release', optLevel: '2', lto: false, compiler: 'c++ 12', target: 'x86_64-linux-gnu', host: 'x86_64-linux-gnu', buildEpoch: 'x' },
  system: { os: 'linux', osVersion: 'Debian 12', arch: 'x86_64', cpus: 0, memTotal: 1073741824, memUsed: 1073741823, memProcess: 0 },
};

function setup(handlers = {}, { confirm = true, modules = [] } = {}) {
  const clock = makeClock();
  const shell = makeShell({
    app_updater_available: () => true,
    app_about: () => ABOUT,
    app_memory: () => ({ total: 1073741824, used: 1073741824, process: 1073741823 }),
    app_packages: () => ({ ok: true, native: [{ name: 'libsodium-dev', version: '1.0.18' }], web: [{ name: 'jsdom', version: '29' }], templateVersion: '2.0' }),
    chat_log_list: () => ({ ok: true, logs: [] }),
    chat_log_usage: () => ({ ok: true, bytes: 500, files: 1, path: '/d' }),
    chat_log_delete: () => ({ ok: true, deleted: 1 }),
    app_help: () => ({ text: '# Help\n\nOpen **More**, then\n*Settings*.\n\n## Tabs\n\n- **Home**: chat <b>here</b>\n  and more\n- `World`\n<!-- a note -->' }),
    app_readme: () => ({ text: '# Readme\n\nRun it:\n\n    make run   # <i>start</i>\n\n    make test\n\n| what | where |\n| --- | --- |\n| `core` | <b>native</b> |\n\n```\n<script>x()</script>\n```\nSee [the site](https://example.org/a) and [a file](docs/x.md) or [this](javascript:void).' }),
    ...handlers,
  });
  const page = makePage({ scripts: [...MODULES, ...modules], shell, clock });
  const asked = [];
  const toasts = [];
  const U = page.get('QuorUtils');
  U.confirm = (req) => { asked.push(req); return Promise.resolve(typeof confirm === 'function' ? confirm(req) : confirm); };
  U.showToast = (t, kind) => toasts.push([t, kind]);
  page.get('QuorTransport').use({ chatLogUsage: () => page.get('QuorBridge').invoke('chat_log_usage', {}), getCachedNameInfo: () => null, sendChat() {}, sendIm() {}, updateParcel() {}, refreshParcel() {} });
  page.get('QuorState').patch({ agent: { id: ME } });
  const $ = (id) => page.document.getElementById(id);
  // The settings view is on screen.
  for (let el = $('panel-settings'); el; el = el.parentElement) el.hidden = false;
  return { page, shell, clock, $, asked, toasts, updater: page.get('QuorUpdater'), ui: page.get('QuorSettingsUI') };
}

test('updater: availability is asked once, and a failed answer counts as false for good', async () => {
  const a = setup();
  assert.equal(await a.updater.available(), true);
  assert.equal(await a.updater.available(), true);
  assert.equal(a.shell.named('app_updater_available').length, 1);
  const b = setup({ app_updater_available: () => { throw new Error('x'); } });
  assert.equal(await b.updater.available(), false);
  assert.equal(await b.updater.available(), false);
  assert.equal(b.shell.named('app_updater_available').length, 1);
  const status = b.page.document.createElement('span');
  await b.updater.checkManual(status);
  assert.equal(status.textContent, 'Updates are not available in this build.');
});

test('updater: status lines and their clearing', async () => {
  const answers = [
    [{ status: 'unavailable' }, 'Updates are not available in this build.', 4500],
    [{ status: 'up_to_date', current_display_version: '0.12.0 (0)' }, 'You are up to date (0.12.0 (0)).', 4500],
    [{ status: 'up_to_date', current_display_version: '' }, 'You are up to date.', 4500],
    [{ status: 'error', message: '' }, 'Could not check for updates.', 5000],
    [{ status: 'error', message: 'Update feed not found.' }, 'Update feed not found.', 5000],
    [{ status: 'odd' }, 'Could not check for updates.', 4500],
  ];
  for (const [answer, line, clearMs] of answers) {
    const { updater, clock, page } = setup({ app_check_update: () => answer });
    const status = page.document.createElement('span');
    await updater.checkManual(status);
    assert.equal(status.textContent, line);
    await clock.tick(clearMs - 1);
    assert.equal(status.textContent, line);
    await clock.tick(1);
    assert.equal(status.textContent, '');
  }
});

test('updater: an offer is announced once before its dialog; declining postpones, installing flushes first', async () => {
  const found = { status: 'available', version: '0.13.0', notes: '   ', current_display_version: '0.12.0 (0)' };
  const events = [];
  const order = [];
  const declined = setup({ app_check_update: () => found }, { confirm: (req) => { order.push('dialog'); return false; } });
  declined.page.window.addEventListener('zoph-client:update-available', (e) => { events.push(plain(e.detail)); order.push('event'); });
  const status = declined.page.document.createElement('span');
  await declined.updater.checkManual(status);
  assert.deepEqual(order, ['event', 'dialog']);
  assert.deepEqual(events, [found]);
  assert.equal(declined.asked[0].message, 'You have 0.12.0 (0).\n\nUpdate 0.13.0 is available. Install now?');
  assert.equal(declined.asked[0].confirmLabel, 'Install');
  assert.equal(status.textContent, 'Update postponed.');
  assert.equal(declined.shell.named('app_install_update').length, 0);

  const failing = setup({
    app_check_update: () => ({ ...found, notes: 'Fixes.' }),
    app_install_update: () => { throw new Error('No pending update.'); },
    settings_load: () => ({ ok: true, settings: {} }),
    settings_save: () => ({ ok: true }),
  });
  await failing.page.get('QuorUtils').storageInit();
  failing.page.get('QuorUtils').storageSet('x', 1);
  await failing.updater.checkManual(failing.page.document.createElement('span'));
  assert.match(failing.asked[0].message, /Update 0\.13\.0 is available\.\n\nFixes\.\n\nInstall now\?$/);
  const names = failing.shell.names();
  assert.ok(names.indexOf('settings_save') >= 0 && names.indexOf('settings_save') < names.indexOf('app_install_update'), names.join());
  assert.deepEqual(failing.toasts.at(-1), ['Update failed: No pending update.', 'warning']);
});

test('updater: the start-up check runs once', async () => {
  const { updater, shell } = setup({ app_check_update: () => ({ status: 'up_to_date' }) });
  await Promise.all([updater.checkStartup(), updater.checkStartup()]);
  await updater.checkStartup();
  assert.equal(shell.named('app_check_update').length, 1);
});

test('settings view: panes, an unknown pane, the form and a device that is gone', async () => {
  const { ui, $, page } = setup({}, { modules: [] });
  page.window.QuorVoice = undefined;
  const S = page.get('QuorSettings');
  S.set('voiceMicDevice', 'usb-mic-1');
  ui.init();
  ui.activate();
  assert.equal($('settings-pane-prefs').hidden, false);
  const mic = $('set-voiceMicDevice');
  await flush();
  const options = Array.from(mic.options).map((o) => [o.value, o.textContent]);
  assert.deepEqual(options, [['', 'System default'], ['usb-mic-1', 'Saved microphone (unavailable)']]);
  assert.equal(mic.value, 'usb-mic-1');
  // A change made elsewhere moves the control; a switch writes the setting.
  S.set('radarRange', 64);
  assert.equal($('set-radarRange').value, '64');
  const logs = $('set-chatLogsLocal');
  logs.checked = true;
  logs.dispatchEvent(new page.window.Event('change'));
  assert.equal(S.get('chatLogsLocal'), true);

  $('settings-tab-help').click();
  await flush();
  assert.equal($('settings-pane-help').hidden, false);
  // Help is shown formatted, its marks gone and markup in it kept as text.
  const help = $('settings-help');
  assert.deepEqual(Array.from(help.children, (e) => e.tagName), ['H2', 'P', 'H3', 'UL']);
  assert.equal(help.querySelector('p').innerHTML, 'Open <strong>More</strong>, then <em>Settings</em>.');
  assert.deepEqual(Array.from(help.querySelectorAll('li'), (e) => e.textContent), ['Home: chat <b>here</b> and more', 'World']);
  assert.equal(help.querySelector('b'), null);
  assert.doesNotMatch(help.textContent, /[#*`]|note/);
  assert.equal($('settings-tab-help').getAttribute('aria-selected'), 'true');
  // The README too: code blocks indented or fenced, a table, links only to web pages, and
  // markup in any of them shown as the text it is.
  $('settings-tab-readme').click();
  await flush();
  const readme = $('settings-readme');
  assert.deepEqual(Array.from(readme.children, (e) => e.tagName), ['H2', 'P', 'PRE', 'DIV', 'PRE', 'P']);
  assert.equal(readme.querySelector('pre').textContent, 'make run   # <i>start</i>\n\nmake test');
  assert.deepEqual(Array.from(readme.querySelectorAll('th, td'), (e) => e.innerHTML), ['what', 'where', '<code>core</code>', '&lt;b&gt;native&lt;/b&gt;']);
  assert.equal(readme.querySelectorAll('pre')[1].textContent, '<script>x()</script>');
  assert.deepEqual(Array.from(readme.querySelectorAll('a'), (a) => [a.textContent, a.getAttribute('href')]), [['the site', 'https://example.org/a']]);
  assert.equal(readme.lastChild.textContent, 'See the site and a file or this.');
  assert.equal(readme.querySelector('script, i, b'), null);
  $('settings-tab-help').setAttribute('data-settings-tab', 'nonsense');
  $('settings-tab-help').click();
  assert.equal($('settings-pane-prefs').hidden, false);
});

test('about pane: figures, links, usage and the copied text', async () => {
  const { ui, $, clock, page, shell } = setup();
  let copied = null;
  Object.defineProperty(page.window.navigator, 'clipboard', { value: { writeText: (t) => { copied = t; return Promise.resolve(); } }, configurable: true });
  ui.init();
  $('settings-tab-about').click();
  await flush();
  assert.equal($('about-mem').textContent, '1024 MB / 1.0 GB used');
  assert.equal($('about-mem-proc').textContent, '-');
  assert.equal($('about-contact').textContent, '-');
  assert.equal($('about-support').textContent, '- · Discussions');
  assert.equal($('about-chatlogs').querySelector('a').textContent, '1 KB in 1 file');
  assert.equal($('about-check-update').hidden, false);
  const terms = Array.from($('about-build').querySelectorAll('dt')).map((d) => d.textContent);
  assert.deepEqual(terms, ['Build', 'LTO', 'Compiler', 'Target']);
  await clock.tick(5000);
  assert.equal($('about-mem').textContent, '1.0 GB / 1.0 GB used');
  assert.equal($('about-mem-proc').textContent, '1024 MB');

  $('about-copy').click();
  await flush();
  const [about, packages] = copied.split('\n\nPackages:\n');
  const groups = about.split('\n\n');
  assert.equal(groups.length, 3);
  assert.ok(groups[0].endsWith('Privacy: bundled (Settings and About -> Privacy)'));
  assert.ok(groups[1].includes('Built: \n') || groups[1].includes('Built: '));
  assert.equal(groups[2], 'OS: Debian 12 (x86_64)\nMemory: 1024 MB / 1.0 GB used');
  assert.match(packages, /^Grid messages .*\(version 2\.0\), bundled verbatim\.\n\nNative core libraries \(1\):\n  libsodium-dev 1\.0\.18\n\nBuild tools \(1\):\n  jsdom 29$/);
  assert.equal($('about-copy-status').textContent, 'Copied!');

  // Another pane stops the memory timer.
  $('settings-tab-packages').click();
  await flush();
  const before = shell.named('app_memory').length;
  await clock.tick(15000);
  assert.equal(shell.named('app_memory').length, before);
  assert.equal($('settings-packages').querySelectorAll('.packages-list__row').length, 2);
});

test('log manager: accounts, shared logs last, and "Delete all" sends name null', async () => {
  const logs = [
    { agent: '', kind: 'groups', name: 'old', bytes: 2048 },
    { agent: OTHER, kind: 'avatars', name: 'ann', bytes: 10 },
    { agent: ME, kind: 'local', name: 'Nearby Chat', bytes: 1048576 },
    { agent: ME, kind: 'avatars', name: 'bob', bytes: 'x' },
  ];
  const { ui, $, page, shell, asked } = setup({ chat_log_list: () => ({ ok: true, logs }), chat_log_usage: () => ({ ok: true, bytes: 3, files: 2 }) });
  const dialog = $('log-manager-dialog');
  dialog.showModal = function showModal() { this.setAttribute('open', ''); };
  ui.init();
  $('settings-tab-about').click();
  await flush();
  assert.equal($('about-chatlogs').textContent, '1 KB in 2 files');
  $('about-chatlogs').querySelector('a').click();
  await flush();
  const accounts = Array.from(page.document.querySelectorAll('.log-manager__account')).map((n) => n.textContent);
  assert.deepEqual(accounts, ['This account', OTHER, 'Older shared logs']);
  const heads = Array.from(page.document.querySelectorAll('.log-manager__kind')).map((n) => n.textContent);
  assert.deepEqual(heads, ['Nearby chat (1)', 'IM logs (people) (1)', 'IM logs (people) (1)', 'Group and conference logs (1)']);
  const sizes = Array.from(page.document.querySelectorAll('.log-manager__size')).map((n) => n.textContent);
  assert.deepEqual(sizes, ['1.0 MB', '1 KB', '1 KB', '2 KB']);
  const deleteAll = Array.from(page.document.querySelectorAll('.log-manager__head button')).at(-1);
  deleteAll.click();
  await flush();
  assert.equal(asked.at(-1).message, 'Delete ALL group and conference logs files in this section? The text files are removed from this device permanently.');
  assert.deepEqual(shell.named('chat_log_delete').map((c) => c.args), [{ agent: '', kind: 'groups', name: null }]);
});
