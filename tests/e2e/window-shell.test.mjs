// The shell in the desktop window, driven as a resident drives it: real clicks and keys from the
// window's toolkit through WebKit's own WebDriver (the client started with --automation) on a
// private X server. At the window's usual size (1280x800) and its smallest (1040x680), in the
// dark and the light theme: each workspace of the app bar opens and shows, its controls lie clear
// of one another and answer a click at their centre, the app bar's menus draw above it (the map
// included), and axe-core finds nothing. A right-click menu in "Friends & blocked" is above the
// dialog, and Escape closes a profile opened over it before the dialog itself; a notecard opened
// from the inventory list is in view. With a second resident (in the browser host): a profile's
// "IM" opens the conversation ready to type, a location link in nearby chat shows the map, a web
// link asks first and Cancel says nothing, Restore Defaults asks in the page's own dialog, and no
// toolkit dialog is ever asked for. On a 1280x800 screen, in the C locale: the window opens within
// the screen, the balance is grouped as the browser groups it ("1,000"), and the overrider's
// column is whole, with no scroll of its own. Screenshots in artifacts/window-*.png.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import path from 'node:path';
import { ARTIFACTS, account, axeAudit, axeSource, failOnViolations, lacking, useTestGrid } from './browser.mjs';
import { EDITORS, WORKSPACES, coveredMenuItems, inView, layoutFaults, onTop } from './shell-checks.mjs';
import { KEY, clientHome, diaglogText, has, logInWindow, openWindow, startDriven, startXvfb, until } from './window.mjs';

const WAIT = 30000;
const world = useTestGrid('window shell');
const TESS = account('Test Resident');
const BOB = account('Second Tester');
const SIZES = [{ width: 1280, height: 800 }, { width: 1040, height: 680 }];
const THEMES = ['dark', 'light'];
// The app bar's workspaces, the guide and the news of its More menu with them.
const VIEWS = [...WORKSPACES,
  { name: 'destinations', more: 'destinations', root: '#gaming-pane-destinations', ready: '#dest-content .dest-card' },
  { name: 'news', more: 'news', root: '#gaming-pane-news', ready: '#panel-news' }];
const MENUS = [['#gaming-account', '#gaming-account-menu'], ['#zoph-primary-more', '#zoph-more-menu']];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const cleanups = [];
after(async () => { for (const c of cleanups.reverse()) await c().catch(() => {}); });

let windowSkip = null;
async function windowMissing() {
  if (windowSkip === null) {
    const tools = await Promise.all(['Xvfb', 'WebKitWebDriver', 'import'].map(has));
    windowSkip = tools.includes(false) ? 'Xvfb, WebKitWebDriver or import is missing (scripts/install-deps installs them)' : '';
  }
  return windowSkip;
}

// The window, logged in as Tess once for the file: {w, env, shot(name)}.
let shared = null;
const tessWindow = () => { shared = shared || openTessWindow(); return shared; };
async function openTessWindow() {
  const { w, env } = await openWindow(cleanups, { env: { CORVALE_ENABLE_LOGFILES: '1' } });
  // What the X server shows: the window as drawn (once the page has drawn its last change),
  // with anything the toolkit put over it.
  const shot = async (name) => {
    await w.run(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await sleep(300);
    await new Promise((resolve, reject) => {
      execFile('import', ['-window', 'root', path.join(ARTIFACTS, name)], { env, timeout: WAIT }, (err) => (err ? reject(err) : resolve()));
    });
  };
  try {
    await logInWindow(w, world.loginUrl, TESS);
  } catch (e) {
    await shot('window-login-failure.png').catch(() => {});
    throw e;
  }
  return { w, env, shot };
}

async function open(w, ws) {
  if (ws.tab) {
    await w.click(`.zoph-primary-nav [data-gaming-tab="${ws.tab}"]`);
  } else {
    await w.click('#zoph-primary-more');
    await w.click(`#zoph-more-menu [data-gaming-tab="${ws.more}"]`);
  }
  await w.waitFor(ws.ready);
  await w.run(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

async function chooseTheme(w, theme) {
  await open(w, WORKSPACES.find((ws) => ws.name === 'settings'));
  await w.choose('#set-theme', theme);
  await until(`the ${theme} theme`, () => w.run((t) => document.documentElement.getAttribute('data-theme') === t, theme), 10000);
}

async function audit(w, include) {
  if (!(await w.run(() => typeof window.axe === 'object'))) await w.run(`function () { ${axeSource()} }`);
  failOnViolations(await w.run(axeAudit, { include }));
}

// Opens the menu behind `button` and answers the items that something else covers.
async function coveredItemsOf(w, button, menu) {
  await w.click(button);
  await w.waitFor(menu);
  const covered = await w.run(coveredMenuItems, menu);
  await w.keys(KEY.Escape);
  if (await w.run((sel) => document.querySelector(sel).checkVisibility(), menu)) await w.click(button);
  return covered;
}

test('every workspace in the desktop window at 1280x800 and 1040x680, dark and light', { timeout: 600000 }, async (t) => {
  if (world.skipped(t)) return;
  if (await windowMissing()) { lacking(t, windowSkip); return; }
  const { w, shot } = await tessWindow();
  const found = [];
  for (const theme of THEMES) {
    await w.setSize(SIZES[0].width, SIZES[0].height);
    await chooseTheme(w, theme);
    for (const size of SIZES) {
      await w.setSize(size.width, size.height);
      for (const ws of VIEWS) {
        const label = `${ws.name} ${size.width}x${size.height} ${theme}`;
        try {
          await open(w, ws);
        } catch (e) {
          await shot(`window-${ws.name}-${size.width}-${theme}.png`);
          found.push(`${label}: did not open (${e.message})`);
          continue;
        }
        await shot(`window-${ws.name}-${size.width}-${theme}.png`);
        for (const fault of await w.run(layoutFaults, ws.root)) found.push(`${label}: ${fault}`);
        for (const [button, menu] of MENUS) {
          const covered = await coveredItemsOf(w, button, menu);
          if (covered.length) found.push(`${label}: ${menu} covered at ${covered.join(', ')}`);
        }
        if (size === SIZES[0]) await audit(w, ws.root).catch((e) => found.push(`${label}: ${e.message}`));
      }
      // The menus over the map itself, as drawn.
      await open(w, WORKSPACES.find((ws) => ws.name === 'world'));
      await w.run(() => document.getElementById('map-canvas').scrollIntoView({ block: 'nearest' }));
      for (const [button, menu] of MENUS) {
        await w.click(button);
        await w.waitFor(`${menu} [role="menuitem"]`);
        await shot(`window-world-${menu.slice(1)}-${size.width}-${theme}.png`);
        await w.keys(KEY.Escape);
        const covered = await coveredItemsOf(w, button, menu);
        if (covered.length) found.push(`world ${size.width}x${size.height} ${theme}: ${menu} covered over the map at ${covered.join(', ')}`);
      }

      // A notecard opened from the inventory list shows where the resident looks.
      const [, folder, item, editor] = EDITORS.find(([kind]) => kind === 'notecard');
      await open(w, WORKSPACES.find((ws) => ws.name === 'inventory'));
      if (!(await w.run(() => document.getElementById('gaming-inventory-breadcrumb').textContent)).includes(folder)) {
        if (await w.run(() => !document.getElementById('gaming-inventory-up').disabled)) await w.click('#gaming-inventory-up');
        await w.click(`#gaming-inventory-rows [data-folder-name="${folder}"]`);
        await w.waitFor('#gaming-inventory-breadcrumb', { text: folder });
      }
      await w.click('#gaming-inventory-rows .zoph-inventory-row', { text: item });
      await w.waitFor(editor);
      await shot(`window-notecard-${size.width}-${theme}.png`);
      if (!(await w.run(inView, editor))) found.push(`notecard ${size.width}x${size.height} ${theme}: the editor is not in view`);
    }
  }

  // "Friends & blocked": a friend's right-click menu is above the dialog.
  await w.setSize(SIZES[0].width, SIZES[0].height);
  await open(w, WORKSPACES.find((ws) => ws.name === 'home'));
  await w.click('#zoph-people-blocked-open');
  await w.waitFor('#zoph-people-dialog[open]');
  await w.pointer(await w.waitFor('#buddies-list .entity-item', { text: BOB.username }));
  await w.waitFor('#context-menu button', { text: 'Send IM' });
  await shot('window-friends-menu.png');
  assert.deepEqual(await w.run(coveredMenuItems, '#context-menu'), [], 'the friend menu is above the dialog');
  await audit(w, '#zoph-people-dialog');
  await w.keys(KEY.Escape);
  await w.waitGone('#context-menu');
  // A profile opened from it: Escape closes the profile and the friends dialog stays; again, and
  // the friends dialog closes.
  await w.click('#buddies-list .entity-item [data-action="profile"]');
  await w.waitFor('#profile-dialog[open]');
  await w.keys(KEY.Escape);
  await w.waitGone('#profile-dialog[open]');
  assert.ok(await w.run(() => !!document.querySelector('#zoph-people-dialog[open]')), 'the friends dialog stays under the closed profile');
  await w.keys(KEY.Escape);
  await w.waitGone('#zoph-people-dialog[open]');

  assert.deepEqual(found, []);
});

test('in the desktop window a profile leads to an IM, links show the map or ask first, confirmations are the page\'s own', { timeout: 300000 }, async (t) => {
  if (world.skipped(t)) return;
  if (await windowMissing()) { lacking(t, windowSkip); return; }
  const { w, env, shot } = await tessWindow();
  await w.setSize(SIZES[0].width, SIZES[0].height);
  await open(w, WORKSPACES.find((ws) => ws.name === 'home'));
  const bob = (await world.openResident(BOB)).page;
  const toasts = () => w.run(() => [...document.querySelectorAll('.toast')].map((e) => e.textContent));

  // Bob says where to meet and where to read; Tess opens his profile from the name on his line.
  await bob.fill('#gaming-chat-input', 'Meet at secondlife://Zoph%20East%20Region/100/90/25 or read https://example.com/plan');
  await bob.press('#gaming-chat-input', 'Enter');
  const line = '#gaming-chat-messages .gaming-chat-line';
  await w.waitFor(line, { text: 'Meet at' });
  await w.click(`${line}:last-child .gaming-chat-name--button`);
  await w.waitFor('#profile-title', { text: BOB.username });
  await w.click('#profile-actions button', { text: 'IM' });
  await w.waitGone('#profile-dialog[open]');
  await until('the composer focused', () => w.run(() => document.activeElement && document.activeElement.id === 'im-input'));
  await w.waitFor('#im-thread-name', { text: BOB.username });
  await w.keys(...'Hello from the window', KEY.Enter);
  await shot('window-profile-im.png');
  await bob.click('[data-zoph-social-tab="im"]');
  await bob.locator('.im-subtab[data-im-sub="residents"]').click();
  await bob.locator('#im-sessions .im-session__open', { hasText: TESS.username }).click({ timeout: WAIT });
  await bob.locator('#im-messages .msg__body', { hasText: 'Hello from the window' }).waitFor({ timeout: WAIT });

  // The location link shows the map with the place.
  await w.click('[data-zoph-social-tab="nearby"]').catch(() => {});
  await w.click(`${line} a.slurl-link`, { text: 'Zoph East Region' });
  await w.waitFor('#panel-map');
  await until('the place on the map', () => w.run(() => /Zoph%20East%20Region/.test(document.getElementById('map-location-input')?.value || '')), 15000);
  assert.equal(await w.run(onTop, '#map-canvas'), true, 'the map is on screen');
  await shot('window-chat-link-map.png');

  // The web link asks first; Cancel opens nothing and says nothing.
  await open(w, WORKSPACES.find((ws) => ws.name === 'home'));
  const before = await toasts();
  await w.click(`${line} a.chat-link`, { text: 'https://example.com/plan' });
  await w.waitFor('#confirm-dialog[open] #confirm-title', { text: 'Open external link?' });
  await shot('window-open-link-asks.png');
  await audit(w, '#confirm-dialog');
  await w.click('#confirm-cancel');
  await w.waitGone('#confirm-dialog[open]');
  await sleep(500);
  assert.deepEqual((await toasts()).filter((x) => !before.includes(x)), [], 'Cancel says nothing');

  // Restore Defaults asks in the page's own dialog, above Preferences.
  await w.click('#gaming-account');
  await w.click('#gaming-account-menu [data-account-action="preferences"]');
  await w.click('#gaming-preferences-reset');
  await w.waitFor('#confirm-dialog[open] #confirm-title', { text: 'Restore defaults?' });
  assert.deepEqual(await w.run(coveredMenuItems, '#confirm-dialog'), [], 'the question is above Preferences');
  await shot('window-restore-defaults.png');
  await w.click('#confirm-cancel');
  await w.waitGone('#confirm-dialog[open]');
  await w.keys(KEY.Escape);

  // The toolkit was never asked for a dialog of its own.
  assert.doesNotMatch(diaglogText(env), /refused a script dialog/);
  await bob.close();
});

test('on a 1280x800 screen the window opens within it, groups the balance as the browser does, and shows the whole overrider', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  if (await windowMissing()) { lacking(t, windowSkip); return; }
  const x = await startXvfb('1280x800x24');
  cleanups.push(() => x.stop());
  const folders = clientHome();
  cleanups.push(async () => folders.remove());
  // The C locale, as on a bare server: a browser shows en-US then, and so does the window.
  const env = { ...process.env, ...folders.env, DISPLAY: x.display, LANG: 'C.UTF-8' };
  for (const k of ['WAYLAND_DISPLAY', 'LC_ALL', 'LC_MESSAGES', 'LANGUAGE']) delete env[k];
  const w = await startDriven({ env, args: ['--automation', '--allow-private-hosts'] });
  cleanups.push(() => w.stop());
  const size = await w.run(() => ({ width: outerWidth, height: outerHeight, screen: [screen.availWidth, screen.availHeight] }));
  assert.ok(size.width <= size.screen[0] && size.height <= size.screen[1], `the window fits the screen: ${JSON.stringify(size)}`);

  await logInWindow(w, world.loginUrl, TESS);
  await w.waitFor('#gaming-balance-value', { text: '1,000' });

  await open(w, WORKSPACES.find((ws) => ws.name === 'inventory'));
  await w.waitFor('#gaming-ao-save');
  const side = await w.run(() => { const e = document.getElementById('gaming-ao-save').closest('aside'); return [e.scrollHeight, e.clientHeight]; });
  assert.ok(side[0] <= side[1] + 1, `the overrider's column scrolls on its own (${side[0]} px in ${side[1]})`);
  assert.equal(await w.run(onTop, '#gaming-ao-save'), true, '"Apply AO" is in reach');
});
