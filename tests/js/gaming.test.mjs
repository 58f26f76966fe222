import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeClock, makeShell, flush, plain } from './session-harness.mjs';

const ADA = 'aaaaaaaa-0000-0000-0000-000000000001';
const BO = 'bbbbbbbb-0000-0000-0000-000000000002';

function setup({ storage = {} } = {}) {
  const clock = makeClock();
  const shell = makeShell({ sl_request_mute_list: () => ({ ok: true }), sl_object_scan: () => ({ ok: true }) });
  const page = makePage({
    scripts: ['frame/utils', 'frame/state', 'map/sl-slurl', 'bridge/transport', 'bridge/bridge', 'frame/gaming'],
    shell,
    clock,
    before: (w) => { for (const [k, v] of Object.entries(storage)) w.localStorage.setItem(k, v); },
  });
  const gaming = page.get('QuorGaming');
  gaming.init();
  const root = page.document.documentElement;
  const ls = page.window.localStorage;
  const $ = (id) => page.document.getElementById(id);
  const connect = async (id, extra = {}) => {
    page.get('QuorTransport').emit('connected', { agent: { id, displayName: 'Ada', ...extra } });
    await clock.tick(50);
  };
  return { page, clock, shell, gaming, root, ls, $, connect };
}

const accent = (root) => root.style.getPropertyValue('--c-accent');

describe('preferences storage and themes', () => {
  test('a first start shows the defaults and writes the default loose keys', () => {
    const { root, ls, gaming } = setup();
    assert.equal(root.getAttribute('data-zoph-theme'), 'graphite');
    assert.equal(accent(root), '#7aa2ff');
    assert.equal(root.style.getPropertyValue('--zoph-ui-scale'), '1');
    for (const [k, v] of [['peopleOpen', '1'], ['movementOpen', '1'], ['audio.uiSoundVolume', '50'], ['defaults.0311', '1']]) {
      const key = k.includes('.') ? `zophclient.${k}` : `zophclient.sidebar.${k}`;
      assert.equal(ls.getItem(`${key}.account.guest`), v, key);
    }
    assert.equal(gaming.getScope(), 'guest');
  });

  test('a saved interface scale shows before any login', () => {
    const { root } = setup({ storage: { 'zophclient.preferences.v1.account.guest': JSON.stringify({ interfaceScale: 125 }) } });
    assert.equal(root.style.getPropertyValue('--zoph-ui-scale'), '1.25');
  });

  test('two accounts keep their own look, switched on "connected"', async () => {
    const { root, ls, connect, gaming } = setup({
      storage: {
        [`zophclient.preferences.v1.account.${ADA}`]: JSON.stringify({ theme: 'midnight', accent: 'green' }),
        [`zophclient.preferences.v1.account.${BO}`]: JSON.stringify({ theme: 'paper', accent: 'silver' }),
      },
    });
    await connect(ADA.toUpperCase());
    assert.equal(root.getAttribute('data-zoph-theme'), 'midnight');
    assert.equal(accent(root), '#4ade80');
    assert.equal(ls.getItem('zophclient.account.lastScope.v1'), ADA);
    await connect(BO);
    assert.equal(gaming.getScope(), BO);
    assert.equal(root.getAttribute('data-zoph-theme'), 'paper');
    assert.notEqual(accent(root), '#c9cdd4', 'a bright accent is darkened on a light theme');
  });

  test('the unscoped record migrates once, to the first real account', async () => {
    const { ls, connect, gaming } = setup({ storage: { 'zophclient.preferences.v1': JSON.stringify({ theme: 'nebula' }) } });
    assert.equal(gaming.getPreferences().theme, 'graphite', 'the guest scope does not take it');
    await connect(ADA);
    assert.equal(gaming.getPreferences().theme, 'nebula');
    assert.equal(ls.getItem('zophclient.accountScopedPrefsMigrated.v1'), ADA);
    assert.equal(JSON.parse(ls.getItem(`zophclient.preferences.v1.account.${ADA}`)).theme, 'nebula', 'kept without a save');
    await connect(BO);
    assert.equal(gaming.getPreferences().theme, 'graphite');
  });

  test('Settings and Preferences choose one theme: Settings by its family, Preferences by name', async () => {
    const clock = makeClock();
    const shell = makeShell({ sl_request_mute_list: () => ({ ok: true }), sl_object_scan: () => ({ ok: true }) });
    const page = makePage({ scripts: ['frame/utils', 'frame/state', 'frame/settings', 'map/sl-slurl', 'bridge/transport', 'bridge/bridge', 'frame/gaming'], shell, clock });
    const settings = page.get('QuorSettings');
    settings.init();
    const gaming = page.get('QuorGaming');
    gaming.init();
    const root = page.document.documentElement;
    const look = () => [settings.get('theme'), gaming.getPreferences().theme, root.getAttribute('data-zoph-theme'), root.getAttribute('data-theme')];
    assert.deepEqual(look(), ['dark', 'graphite', 'graphite', 'dark']);
    settings.set('theme', 'light');
    assert.deepEqual(look(), ['light', 'paper', 'paper', 'light'], 'Light in Settings changes the look');
    assert.equal(JSON.parse(page.window.localStorage.getItem('zophclient.preferences.v1.account.guest')).theme, 'paper', 'and is kept');
    // A named theme chosen in Preferences shows in Settings as its family.
    gaming.openPreferences();
    const midnight = page.document.querySelector('#gaming-preferences-dialog [data-zoph-pref="theme"][value="midnight"]');
    midnight.checked = true;
    midnight.dispatchEvent(new page.window.Event('input', { bubbles: true }));
    page.document.getElementById('gaming-preferences-ok').click();
    await clock.tick(50);
    assert.deepEqual(look(), ['dark', 'midnight', 'midnight', 'dark']);
    settings.set('theme', 'dark');
    assert.equal(gaming.getPreferences().theme, 'midnight', 'the family in use keeps its theme');
    settings.set('theme', 'system');
    assert.equal(gaming.getPreferences().theme, 'system');
  });

  test('accents are adjusted to stay readable on light and high-contrast themes', () => {
    const cases = [
      [{ theme: 'paper', accent: 'amber' }, '#a37c17'],
      [{ theme: 'contrast', accent: 'indigo' }, '#adb4fa'],
      [{ theme: 'graphite', accent: 'custom', accentCustom: '#ABCDEF' }, '#abcdef'],
      [{ theme: 'graphite', accent: 'custom', accentCustom: 'red' }, '#7aa2ff'],
      [{ theme: 'graphite', accent: 'nope' }, '#7aa2ff'],
    ];
    for (const [prefs, want] of cases) {
      const { root } = setup({ storage: { 'zophclient.preferences.v1.account.guest': JSON.stringify(prefs) } });
      assert.equal(accent(root), want, JSON.stringify(prefs));
    }
  });
});

describe('theme codes and preferences files', () => {
  test('a theme code carries the appearance fields and reads back cleaned', () => {
    const { gaming } = setup();
    const prefs = { ...plain(gaming.getPreferences()), theme: 'nebula', accent: 'rose', chatFontSize: 18, uiFont: 'custom', uiFontCustom: 'Fira Sans', confirmLogout: false };
    const code = gaming.exportThemeCode(prefs);
    assert.match(code, /^ZOPH1:[A-Za-z0-9+/=]+$/);
    const back = plain(gaming.parseThemeCode(`  ${code} `));
    assert.equal(back.theme, 'nebula');
    assert.equal(back.accent, 'rose');
    assert.equal(back.chatFontSize, 18);
    assert.equal(back.uiFontCustom, 'Fira Sans');
    assert.equal('confirmLogout' in back, false, 'only appearance fields travel');
  });

  test('bad theme codes are refused and odd fields cleaned', () => {
    const { page, gaming } = setup();
    const enc = (obj) => `ZOPH1:${page.window.btoa(JSON.stringify(obj))}`;
    const refused = ['', 'ZOPH2:abcdefgh', 'ZOPH1:abc', 'ZOPH1:!!!!!!!!', enc([1, 2]), enc({ unrelated: 1 }),
      `ZOPH1:${'A'.repeat(4004)}`, 'ZOPH1:bm90IGpzb24h'];
    for (const code of refused) assert.equal(gaming.parseThemeCode(code), null, code.slice(0, 20));
    const cleaned = plain(gaming.parseThemeCode(enc({ accent: 'plaid', accentCustom: '#ZZZ', chatFontSize: 99, uiFontCustom: 'Evil";}<b>', corners: 'hexagonal', theme: 'light' })));
    assert.deepEqual(cleaned, { theme: 'paper', accent: 'blue', accentCustom: '#7aa2ff', uiFontCustom: 'Evilb', chatFontSize: 24, corners: 'soft' });
  });

  test('an exported preferences file imports back; other files are refused', () => {
    const { gaming } = setup();
    const prefs = { ...plain(gaming.getPreferences()), theme: 'daylight', radarZoom: 3, blockAutoReply: true };
    const file = gaming.preferencesFileText(prefs);
    const doc = JSON.parse(file);
    assert.equal(doc.schema, 'zoph-client-preferences');
    assert.equal(doc.version, 1);
    assert.match(file, /\n {2}"schema"/);
    assert.deepEqual(plain(gaming.parsePreferencesFile(file)), prefs);
    for (const bad of [JSON.stringify({ schema: 'other', version: 1, preferences: {} }), JSON.stringify({ schema: 'zoph-client-preferences', version: 2, preferences: {} }), JSON.stringify({ schema: 'zoph-client-preferences', version: 1, preferences: [] })]) {
      assert.throws(() => gaming.parsePreferencesFile(bad), (e) => e.message === 'Unsupported Preferences file.');
    }
    assert.throws(() => gaming.parsePreferencesFile('{oops'), (e) => typeof e.message === 'string' && e.message.length > 0);
  });
});

describe('preferences dialog', () => {
  test('Cancel puts the previous look back, OK keeps a change made in either of two controls', async () => {
    const { page, clock, $, root, gaming, ls } = setup();
    gaming.openPreferences();
    const dialog = $('gaming-preferences-dialog');
    assert.equal(dialog.hidden, false);
    assert.ok(page.document.body.classList.contains('zoph-modal-open'));
    const rose = dialog.querySelector('[data-zoph-pref="accent"][value="rose"]');
    rose.checked = true;
    rose.dispatchEvent(new page.window.Event('input', { bubbles: true }));
    assert.equal(accent(root), '#fb7185', 'live preview');
    $('gaming-preferences-cancel').click();
    await clock.tick(50);
    assert.equal(accent(root), '#7aa2ff');
    assert.equal(dialog.hidden, true);
    assert.equal(page.document.body.classList.contains('zoph-modal-open'), false);

    gaming.openPreferences();
    const imPanel = dialog.querySelector('[data-pref-panel="im"] [data-zoph-pref="imSounds"]');
    imPanel.checked = false;
    imPanel.dispatchEvent(new page.window.Event('change', { bubbles: true }));
    $('gaming-preferences-ok').click();
    await clock.tick(50);
    assert.equal(gaming.getPreferences().imSounds, false);
    assert.equal(JSON.parse(ls.getItem('zophclient.preferences.v1.account.guest')).imSounds, false);
    assert.equal(JSON.parse(ls.getItem('zophclient.preferences.v1.account.guest')).version, 1);
  });

  test('the transcript switches are the Settings chat-log switches; no row does nothing', () => {
    const page = makePage({ scripts: ['frame/utils', 'frame/state', 'frame/settings', 'map/sl-slurl', 'bridge/transport', 'bridge/bridge', 'frame/gaming'], shell: makeShell({}), clock: makeClock() });
    const settings = page.get('QuorSettings');
    settings.init();
    page.get('QuorGaming').init();
    page.get('QuorGaming').openPreferences();
    const dialog = page.document.getElementById('gaming-preferences-dialog');
    assert.equal(dialog.querySelectorAll('.zoph-pref-setting--disabled, input[type="checkbox"]:disabled').length, 0);
    const local = page.document.getElementById('zoph-pref-setting-chatLogsLocal');
    assert.equal(local.checked, settings.get('chatLogsLocal'));
    local.checked = !local.checked;
    local.dispatchEvent(new page.window.Event('change', { bubbles: true }));
    assert.equal(settings.get('chatLogsLocal'), local.checked);
    settings.set('chatLogsGroups', true);
    assert.equal(page.document.getElementById('zoph-pref-setting-chatLogsGroups').checked, true);
  });

  test('the search shows only matching rows', () => {
    const { page, $, gaming } = setup();
    gaming.openPreferences();
    const s = $('zoph-pref-search');
    const shown = (text) => {
      s.value = text;
      s.dispatchEvent(new page.window.Event('input', { bubbles: true }));
      return [...$('gaming-preferences-dialog').querySelectorAll('[data-pref-panel]')].filter((p) => !p.hidden).map((p) => p.getAttribute('data-pref-panel'));
    };
    assert.deepEqual(shown('auto-response'), ['privacy']);
    assert.deepEqual(shown('transcripts'), ['chat', 'im']);
  });
});

describe('login-screen extras', () => {
  test('the start location text follows the chooser', () => {
    const { $, page } = setup();
    const start = () => page.window.ZophClientLoginStart();
    const loc = $('zoph-login-location');
    const cases = [
      ['last', '', ['128', '128', '25'], 'last'],
      ['home', 'Foo', ['1', '2', '3'], 'home'],
      ['region', '  ', ['1', '2', '3'], 'last'],
      ['region', 'Foo', ['10.6', '20.2', '30'], 'uri:Foo&11&20&30'],
      ['region', 'Foo Bar', ['', 'x', '40'], 'uri:Foo Bar&128&128&40'],
    ];
    for (const [choice, region, [x, y, z], want] of cases) {
      loc.value = choice;
      loc.dispatchEvent(new page.window.Event('change'));
      $('zoph-login-region').value = region;
      $('zoph-login-x').value = x;
      $('zoph-login-y').value = y;
      $('zoph-login-z').value = z;
      assert.equal(start(), want, `${choice} ${region}`);
      assert.equal($('zoph-login-region-fields').hidden, choice !== 'region');
    }
    assert.equal(page.window.localStorage.getItem('zophclient.login.defaultLocation.account.guest'), 'region');
  });

  test('profiles are saved on "connected", one per account and grid, newest first, at most eight', async () => {
    const { $, connect, ls, page } = setup();
    for (let i = 0; i < 9; i += 1) {
      $('login-username').value = `user${i}`;
      await connect(`cccccccc-0000-0000-0000-00000000000${i}`);
    }
    // One account, however its name is typed, is one profile (the last spelling kept).
    for (const spelling of ['Ada.Lumen', 'ADA LUMEN']) {
      $('login-username').value = spelling;
      await connect(ADA);
    }
    $('login-username').value = 'ada lumen';
    await connect(ADA);
    $('login-username').value = '';
    await connect(BO, { legacyName: 'Bo Tanaka' });
    const list = JSON.parse(ls.getItem('zophclient.loginProfiles.v1'));
    assert.deepEqual(list.map((p) => p.username), ['Bo Tanaka', 'ada lumen', 'user8', 'user7', 'user6', 'user5', 'user4', 'user3']);
    assert.ok(!JSON.stringify(list).toLowerCase().includes('password'));
    const buttons = [...$('zoph-login-profile-list').querySelectorAll('button')];
    assert.equal(buttons.length, 9);
    assert.match(buttons.at(-1).textContent, /Add Account/);
    $('login-password').value = 'typed';
    buttons[1].click();
    assert.equal($('login-username').value, 'ada lumen');
    assert.equal($('login-password').value, '');
    assert.equal(page.document.activeElement, $('login-password'));
    // A grid given by its login URL is named by it, and choosing the profile brings the URL back.
    $('login-grid').value = 'custom';
    $('login-url').value = 'http://127.0.0.1:9000/login';
    $('login-username').value = 'Cy';
    await connect('dddddddd-0000-0000-0000-000000000001');
    const custom = $('zoph-login-profile-list').querySelector('button');
    assert.match(custom.textContent, /^Cy127\.0\.0\.1:9000$/);
    $('login-grid').value = 'agni';
    $('login-url').value = '';
    custom.click();
    assert.equal($('login-grid').value, 'custom');
    assert.equal($('login-url').value, 'http://127.0.0.1:9000/login');
  });

  test('the password eye switches the field and its label', () => {
    const { $ } = setup();
    $('zoph-login-password-eye').click();
    assert.equal($('login-password').type, 'text');
    assert.equal($('zoph-login-password-eye').getAttribute('aria-label'), 'Hide password');
    $('zoph-login-password-eye').click();
    assert.equal($('login-password').type, 'password');
  });
});

describe('shell frame', () => {
  test('workspaces switch between the dashboard, focused panes and world mode', () => {
    const { $, gaming } = setup();
    const dash = $('zoph-home-dashboard');
    assert.ok(dash, 'the dashboard is built');
    gaming.activateWorkspace('objects');
    assert.equal(dash.hidden, true);
    assert.equal($('gaming-pane-objects').hidden, false);
    gaming.activateWorkspace('map');
    gaming.activateWorkspace('map');
    assert.ok($('gaming-panel').classList.contains('zoph-native-world-mode'));
    gaming.activateWorkspace('bogus');
    assert.equal($('gaming-panel').classList.contains('zoph-native-world-mode'), false);
    assert.equal(dash.hidden, false);
    assert.equal($('gaming-pane-nearby').hidden, false);
  });

  test('a pressed control holds its tooltip back until the pointer leaves, keeping its name', () => {
    const { page } = setup();
    const doc = page.document;
    const icon = doc.createElement('button');
    icon.title = 'Emoji';
    const worded = doc.createElement('button');
    worded.title = 'Send the line (Enter)';
    worded.textContent = 'Send';
    doc.body.append(icon, worded);
    const fire = (el, type) => el.dispatchEvent(new page.window.Event(type, { bubbles: type === 'pointerdown' }));
    fire(icon, 'pointerdown');
    fire(worded, 'pointerdown');
    assert.deepEqual([icon.hasAttribute('title'), icon.getAttribute('aria-label')], [false, 'Emoji']);
    assert.deepEqual([worded.hasAttribute('title'), worded.hasAttribute('aria-label')], [false, false], 'its text names it');
    worded.title = 'Sending...';
    fire(icon, 'pointerleave');
    fire(worded, 'pointerleave');
    assert.deepEqual([icon.title, icon.hasAttribute('aria-label')], ['Emoji', false]);
    assert.equal(worded.title, 'Sending...', 'a title set meanwhile stays');
  });

  test('logging out from the account menu asks once when confirmLogout is on', async () => {
    const { page, $, clock } = setup();
    const asked = [];
    const logouts = [];
    page.get('QuorUtils').confirm = async (req) => { asked.push(req.title); return true; };
    page.window.QuorApp = { logout: async (o) => { logouts.push({ ...o }); } };
    page.get('QuorState').patch({ connected: true });
    $('gaming-account').click();
    assert.equal($('gaming-account-menu').hidden, false);
    page.document.querySelector('[data-account-action="logout"]').click();
    await clock.tick(10);
    assert.deepEqual(asked, ['Log out?']);
    assert.deepEqual(logouts, [{ skipConfirm: true }]);
    assert.equal($('gaming-account-menu').hidden, true);
  });

  test('the end of a session empties each room: chat, blocks, movement, inventory', async () => {
    const { page, $, clock, shell, connect } = setup();
    Object.assign(shell.handlers, {
      sl_set_flying: () => ({ ok: true }),
      sl_inventory_folder: (a) => (a.folderId === 'f-cloth'
        ? { ok: true, folderId: 'f-cloth', folders: [], items: [{ name: 'Red Hat', typeLabel: 'object', worn: true }] }
        : { ok: true, folderId: 'root', folders: [{ id: 'f-cloth', name: 'Clothing' }], items: [] }),
    });
    const S = page.get('QuorState');
    const lines = () => Array.from(page.document.querySelectorAll('#gaming-chat-messages .gaming-chat-line'), (l) => l.textContent);
    $('screen-main').hidden = false;
    S.patch({ connected: true, agent: { id: ADA } });
    await connect(ADA);
    page.get('QuorTransport').emit('mute-list', { people: [{ id: BO, type: 1 }] });
    S.addChatMessage({ id: 1, fromId: BO, fromName: 'Bo', text: 'from a blocked resident' });
    S.addChatMessage({ id: 2, fromId: ADA, fromName: 'Ada', text: 'first session' });
    $('gaming-fly').click();
    page.document.querySelector('[data-gaming-tab="inventory"]').click();
    await clock.tick(50);
    $('gaming-inventory-rows').querySelector('[data-folder-id="f-cloth"]').click();
    await clock.tick(50);
    assert.equal(lines().length, 1, 'the blocked line is hidden');
    assert.equal($('gaming-fly').textContent, 'Stop Flying');
    assert.equal($('gaming-inventory-breadcrumb').textContent, 'Clothing');

    S.reset();
    await clock.tick(50);
    assert.equal($('gaming-chat-messages').textContent, 'Nearby chat will appear here after you log in.');
    assert.equal($('gaming-fly').textContent, 'Fly');
    assert.equal($('gaming-inventory-breadcrumb').textContent, 'Inventory');
    assert.equal($('gaming-inventory-up').disabled, true);
    assert.equal($('gaming-pane-nearby').hidden, false, 'the shell is back on Home');

    // The next session starts with no block list until the grid sends its own.
    S.patch({ connected: true, agent: { id: ADA } });
    await connect(ADA);
    S.addChatMessage({ id: 3, fromId: BO, fromName: 'Bo', text: 'second session' });
    await clock.tick(50);
    assert.equal(lines().length, 1);
    assert.match(lines()[0], /second session/);
  });

  test('an update offer twice within 1.5 s plays one sound', async () => {
    const { page, gaming, clock } = setup();
    let played = 0;
    page.window.HTMLMediaElement.prototype.play = function play() { played += 1; return Promise.resolve(); };
    page.window.dispatchEvent(new page.window.Event('zoph-client:update-available'));
    await clock.tick(1000);
    page.window.dispatchEvent(new page.window.Event('zoph-client:update-available'));
    await clock.tick(600);
    page.window.dispatchEvent(new page.window.Event('zoph-client:update-available'));
    assert.equal(played, 2);
    assert.equal(gaming.maturityWord({ access: 21 }), 'Moderate');
    await flush();
  });
});
