// What the desktop window does on its own, driven as a resident drives it (real clicks and keys
// from the window's toolkit through WebKit's own WebDriver, on a private X server):
//   - a page whose process keeps ending is reloaded three times; the fourth time the window shows
//     a page of its own that says so, whose Reload brings the page back to the running session;
//     closing the window there logs out first;
//   - Ctrl+plus, Ctrl+minus and Ctrl+0 zoom the interface through the interface-scale preference,
//     a run of steps showing one toast that follows them, and the account menu opens under its
//     button wholly in the window when zoomed;
//   - the page's right-click menu answers the keyboard (arrows, Home, End, Enter, Escape);
//   - Export Preferences asks where to save in the toolkit's dialog, starting with a name no file
//     in the download folder has, and says where the file went; a second export never replaces
//     the first; on a 1024x600 screen the toolkit's save dialog fits the screen.
// Screenshots in artifacts/window-host-*.png.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, account, axeAudit, axeSource, failOnViolations, lacking, useTestGrid } from './browser.mjs';
import { KEY, askToClose, descendants, diaglogText, has, logInWindow, openWindow, until } from './window.mjs';

const WAIT = 30000;
const world = useTestGrid('window host');
const TESS = account('Test Resident');
const BOB = account('Second Tester');
const KEYS = { ...KEY, Control: '\uE009', ArrowDown: '\uE015', ArrowUp: '\uE013', Home: '\uE011', End: '\uE010' };

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const cleanups = [];
after(async () => { for (const c of cleanups.reverse()) await c().catch(() => {}); });

let skip = null;
async function windowMissing(t) {
  if (world.skipped(t)) return true;
  if (skip === null) {
    const tools = await Promise.all(['Xvfb', 'WebKitWebDriver', 'import', 'xdotool', 'python3'].map(has));
    skip = tools.includes(false) ? 'Xvfb, WebKitWebDriver, ImageMagick, xdotool or python3 is missing (scripts/install-deps installs them)' : '';
  }
  if (skip) lacking(t, skip);
  return !!skip;
}

// A window of its own, logged in as Tess: {w, env, x, folders, shot(name)}.
async function tessWindow() {
  const { w, env, x, folders } = await openWindow(cleanups, { env: { CORVALE_ENABLE_LOGFILES: '1' } });
  const shot = (name) => new Promise((resolve) => {
    execFile('import', ['-window', 'root', path.join(ARTIFACTS, name)], { env, timeout: WAIT }, () => resolve());
  });
  await logInWindow(w, world.loginUrl, TESS);
  return { w, env, x, folders, shot };
}

// Keys held together (a chord), then let go in the other order.
async function chord(w, ...keys) {
  const actions = [...keys.map((k) => ({ type: 'keyDown', value: k })), ...[...keys].reverse().map((k) => ({ type: 'keyUp', value: k }))];
  await w.cmd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
}

// Shift+F10 as the X server sends it, to the client's window.
async function menuKey(env) {
  const xdo = (...args) => new Promise((resolve, reject) => execFile('xdotool', args, { env, timeout: WAIT }, (err, out) => (err ? reject(err) : resolve(String(out)))));
  const [win] = (await xdo('search', '--classname', 'zoph-client')).split(/\s+/).filter(Boolean).slice(-1);
  await xdo('windowfocus', '--sync', win);
  await xdo('key', 'shift+F10');
}

const focusedText = (w) => w.run(() => (document.activeElement ? (document.activeElement.textContent || '').trim() : ''));

// Ends the page's web process (each of them, by its id) and waits for the window to react.
async function endPageProcess(w, env, lines) {
  const before = (diaglogText(env).match(lines) || []).length;
  const procs = await until('the page\'s web process', () => { const p = w.pageProcesses(); return p.length ? p : null; });
  for (const p of procs) { try { process.kill(p.pid, 'SIGKILL'); } catch (_) { /* already gone */ } }
  await until('the window to notice', () => (diaglogText(env).match(lines) || []).length > before);
}

// WebDriver's session ends with the page's first crash; from then on the window is driven as
// the X server sees it (xdotool, screenshots) and followed in its diagnostic log.
test('a page that keeps stopping ends on the window\'s own page; its Reload comes back to the session; closing there logs out', { timeout: 300000 }, async (t) => {
  if (await windowMissing(t)) return;
  const { w, env, shot } = await tessWindow();
  const client = w.client();
  const xdo = (...args) => new Promise((resolve, reject) => execFile('xdotool', args, { env, timeout: WAIT }, (err, out) => (err ? reject(err) : resolve(String(out)))));
  const count = (re) => (diaglogText(env).match(re) || []).length;
  const crashes = async (n) => {
    for (let i = 1; i <= n; i += 1) {
      const recovered = count(/resumed the running session \(recovered after a crash\)/g);
      await endPageProcess(w, env, i < 4 ? /the page's process crashed; reloading the page/g : /not reloading it, showing the window's own page/g);
      if (i < 4) await until(`recovery ${i}`, () => count(/resumed the running session \(recovered after a crash\)/g) > recovered);
    }
  };
  // Three ends of the page's process in a row are recovered; the fourth within the minute shows
  // the window's own page instead of a frozen last frame.
  await crashes(4);
  await sleep(4000);
  await shot('window-host-page-stopped.png');
  assert.ok(descendants(w.driver.pid).some((p) => p.pid === client.pid), 'the client is still running');
  // Reload (the page's one control, from the keyboard): the page comes back to the session.
  const reloads = count(/resumed the running session \(recovered after a crash\)/g);
  const [win] = (await xdo('search', '--classname', 'zoph-client')).split(/\s+/).filter(Boolean).slice(-1);
  await xdo('windowfocus', '--sync', win);
  await xdo('key', 'Tab', 'Return');
  await until('the page reloaded from the window\'s own page', () => /the page was reloaded from the window's own page/.test(diaglogText(env)));
  await until('the page back in the session', () => count(/resumed the running session \(recovered after a crash\)/g) > reloads);
  assert.equal(diaglogText(env).match(/login ok=true/g).length, 1, 'no second login');
  await sleep(1500);
  await shot('window-host-page-back.png');

  // On the window's own page again, closing the window logs the session out before it goes.
  const bob = (await world.openResident(BOB)).page;
  const friendsTab = bob.locator('[data-zoph-social-tab="friends"][aria-selected="false"]');
  if (await friendsTab.count()) await friendsTab.click();
  await bob.locator('#gaming-friends .gaming-friend--online', { hasText: TESS.username }).waitFor({ state: 'visible', timeout: WAIT });
  await crashes(4);
  await askToClose(env);
  await until('the logout before the window closes', () => /closing from the window's own page[\s\S]*recv LogoutReply/.test(diaglogText(env)));
  await until('the client gone', () => !descendants(w.driver.pid).some((p) => p.pid === client.pid), 15000);
  await bob.locator('#gaming-friends .gaming-friend:not(.gaming-friend--online)', { hasText: TESS.username }).waitFor({ state: 'visible', timeout: WAIT });
  await bob.close();
});

test('in the window Ctrl+plus, Ctrl+minus and Ctrl+0 zoom the interface, and the right-click menu answers the keyboard', { timeout: 240000 }, async (t) => {
  if (await windowMissing(t)) return;
  const { w, env, shot } = await tessWindow();
  const scale = () => w.run(() => getComputedStyle(document.documentElement).getPropertyValue('--zoph-ui-scale').trim());
  await w.click('#gaming-chat-input');
  assert.equal(await scale(), '1');
  for (const [keys, want] of [[['+'], '1.1'], [['+'], '1.2'], [['-'], '1.1'], [['0'], '1'], [['-'], '0.9']]) {
    await chord(w, KEYS.Control, ...keys);
    await until(`the interface at ${want}`, async () => (await scale()) === want, 5000);
  }
  await shot('window-host-zoomed.png');
  // The scale is the preference's: a reload keeps it (once the settings are written, a moment
  // after the change: the write is waited for, which a loaded machine may take longer than that).
  await sleep(1500);
  await w.run(() => QuorUtils.storageFlush().then(() => true));
  await w.run(() => location.reload());
  await w.waitFor('#gaming-account-name', { text: TESS.username });
  await until('the interface still at 0.9', async () => (await scale()) === '0.9', 5000);
  await chord(w, KEYS.Control, '0');
  await until('the interface at 1', async () => (await scale()) === '1', 5000);

  // Four steps up show one toast that follows them, and the account menu opens under its
  // button, wholly in the window, each entry where a click at its centre reaches it.
  for (const want of ['1.1', '1.2', '1.3', '1.4']) {
    await chord(w, KEYS.Control, '+');
    await until(`the interface at ${want}`, async () => (await scale()) === want, 5000);
  }
  const scaleToasts = () => w.run(() => [...document.querySelectorAll('.toast')].map((e) => e.textContent).filter((x) => x.startsWith('Interface scale')));
  assert.deepEqual(await scaleToasts(), ['Interface scale 140%']);
  // WebKit gives the boxes of what lies under a zoom in the zoomed element's own pixels: they
  // are turned into the window's here, and the account button is clicked where it shows.
  const boxes = (selector) => w.run((sel) => [...document.querySelectorAll(sel)].map((e) => {
    let z = 1;
    for (let n = e; n; n = n.parentElement) z *= parseFloat(getComputedStyle(n).zoom) || 1;
    const r = e.getBoundingClientRect();
    const box = { left: r.left * z, top: r.top * z, right: r.right * z, bottom: r.bottom * z, text: e.textContent.trim() };
    const hit = document.elementFromPoint((box.left + box.right) / 2, (box.top + box.bottom) / 2);
    return { ...box, hit: !!hit && e.contains(hit) };
  }), selector);
  const [account] = await boxes('#gaming-account');
  await w.cmd('POST', '/actions', {
    actions: [{
      type: 'pointer', id: 'mouse', parameters: { pointerType: 'mouse' },
      actions: [{ type: 'pointerMove', origin: 'viewport', x: Math.round((account.left + account.right) / 2), y: Math.round((account.top + account.bottom) / 2) },
        { type: 'pointerDown', button: 0 }, { type: 'pointerUp', button: 0 }],
    }],
  });
  await w.cmd('DELETE', '/actions');
  await w.waitFor('#gaming-account-menu [data-account-action="logout"]');
  await shot('window-host-zoomed-menu.png');
  const [menu] = await boxes('#gaming-account-menu');
  const width = await w.run(() => innerWidth);
  const height = await w.run(() => innerHeight);
  const menuFaults = [];
  if (Math.abs(menu.right - Math.min(account.right, width - 8)) > 2 || menu.top < account.bottom) menuFaults.push(`the menu ${JSON.stringify(menu)} is not under its button ${JSON.stringify(account)}`);
  for (const item of await boxes('#gaming-account-menu [role="menuitem"]')) {
    if (item.left < 0 || item.top < 0 || item.right > width || item.bottom > height) menuFaults.push(`${item.text} is not wholly in the window`);
    else if (!item.hit) menuFaults.push(`${item.text} is covered`);
  }
  assert.deepEqual(menuFaults, []);
  await w.keys(KEYS.Escape);
  await w.waitGone('#gaming-account-menu');
  await chord(w, KEYS.Control, '0');
  await until('the interface at 1', async () => (await scale()) === '1', 5000);

  // The composer's menu from the keyboard: Shift+F10 (from the X server: the toolkit's own key
  // for a menu) opens it on the first item it can do.
  await w.type('#gaming-chat-input', 'hello there');
  await menuKey(env);
  await w.waitFor('#edit-context-menu [role="menuitem"]', { text: 'Paste' });
  assert.equal(await focusedText(w), 'Paste');
  await w.keys(KEYS.End);
  assert.equal(await focusedText(w), 'Select all');
  await w.keys(KEYS.Home);
  assert.equal(await focusedText(w), 'Paste');
  await w.keys(KEYS.ArrowUp);
  assert.equal(await focusedText(w), 'Select all', 'Up from the first wraps to the last');
  await shot('window-host-menu-keys.png');
  await w.run(`function () { ${axeSource()} }`);
  failOnViolations(await w.run(axeAudit, { include: '#edit-context-menu' }));
  await w.keys(KEYS.Enter);
  await w.waitGone('#edit-context-menu');
  assert.deepEqual(await w.run(() => { const e = document.activeElement; return [e.id, e.selectionStart, e.selectionEnd]; }), ['gaming-chat-input', 0, 11]);
  // Escape closes it and the focus goes back to the composer.
  await menuKey(env);
  await w.waitFor('#edit-context-menu [role="menuitem"]');
  await w.keys(KEYS.ArrowDown);
  await w.keys(KEYS.Escape);
  await w.waitGone('#edit-context-menu');
  assert.equal(await w.run(() => document.activeElement.id), 'gaming-chat-input');
});

test('Export Preferences in the window asks where in the toolkit\'s dialog, says where the file went, and never replaces one', { timeout: 240000 }, async (t) => {
  if (await windowMissing(t)) return;
  const { w, env, folders, shot } = await tessWindow();
  const downloads = path.join(folders.home, 'Downloads');
  const exportOnce = async () => {
    await w.click('#gaming-account');
    await w.click('#gaming-account-menu [data-account-action="preferences"]');
    await w.click('#gaming-preferences-dialog [data-pref-category="advanced"]');
    await w.click('#zoph-pref-export');
    // The toolkit's save dialog, over the window: its proposed name is taken with Enter.
    const dialog = await until('the save dialog', async () => {
      const ids = await new Promise((resolve) => execFile('xdotool', ['search', '--name', '^Save File$'], { env }, (err, out) => resolve(err ? [] : String(out).split(/\s+/).filter(Boolean))));
      return ids.length ? ids[ids.length - 1] : null;
    });
    await sleep(500);
    await shot('window-host-save-dialog.png');
    await new Promise((resolve, reject) => execFile('xdotool', ['windowfocus', '--sync', dialog, 'key', 'Return'], { env }, (err) => (err ? reject(err) : resolve())));
    const toast = await w.waitFor('.toast', { text: 'Saved ' });
    const text = await w.run((e) => e.textContent, toast);
    await w.keys(KEY.Escape);
    await w.waitGone('#gaming-preferences-dialog[open]').catch(() => {});
    return text;
  };
  const first = await exportOnce();
  const firstFile = path.join(downloads, 'zoph-client-preferences.json');
  assert.equal(first, `Saved ${firstFile}.`);
  const saved = fs.readFileSync(firstFile, 'utf8');
  assert.equal(JSON.parse(saved).schema, 'zoph-client-preferences');
  // A second export proposes a name of its own: the first file stays as it was.
  await until('the first toast gone', () => w.run(() => ![...document.querySelectorAll('.toast')].some((e) => e.textContent.startsWith('Saved '))), 15000);
  const second = await exportOnce();
  const secondFile = path.join(downloads, 'zoph-client-preferences (2).json');
  assert.equal(second, `Saved ${secondFile}.`);
  assert.ok(fs.existsSync(secondFile));
  assert.equal(fs.readFileSync(firstFile, 'utf8'), saved);
  assert.ok(!fs.existsSync(path.join(folders.home, 'zoph-client-preferences.json')), 'nothing written to the home folder');
  assert.match(diaglogText(env), /shell: a download was saved/);
});

test('on a 1024x600 screen the toolkit\'s Save File dialog fits the screen, its buttons in reach', { timeout: 180000 }, async (t) => {
  if (await windowMissing(t)) return;
  const { w, env } = await openWindow(cleanups, { screen: '1024x600x24', env: { CORVALE_ENABLE_LOGFILES: '1' } });
  await logInWindow(w, world.loginUrl, TESS);
  await w.click('#gaming-account');
  await w.click('#gaming-account-menu [data-account-action="preferences"]');
  await w.click('#gaming-preferences-dialog [data-pref-category="advanced"]');
  await w.click('#zoph-pref-export');
  const xdo = (...args) => new Promise((resolve, reject) => execFile('xdotool', args, { env, timeout: WAIT }, (err, out) => (err ? reject(err) : resolve(String(out)))));
  const dialog = await until('the save dialog', async () => {
    const ids = (await xdo('search', '--onlyvisible', '--name', '^Save File$').catch(() => '')).split(/\s+/).filter(Boolean);
    return ids.length ? ids[ids.length - 1] : null;
  });
  // Its size settles a moment after it shows.
  await sleep(1000);
  execFile('import', ['-window', 'root', path.join(ARTIFACTS, 'window-host-save-dialog-1024x600.png')], { env }, () => {});
  const geometry = await xdo('getwindowgeometry', '--shell', dialog);
  const g = Object.fromEntries(geometry.trim().split('\n').map((l) => l.split('=')).map(([k, v]) => [k, Number(v)]));
  assert.ok(g.X >= 0 && g.Y >= 0 && g.X + g.WIDTH <= 1024 && g.Y + g.HEIGHT <= 600, `the dialog lies within the screen: ${geometry.replace(/\n/g, ' ')}`);
  await xdo('windowfocus', '--sync', dialog, 'key', 'Escape');
  await until('the save dialog gone', async () => !(await xdo('search', '--onlyvisible', '--name', '^Save File$').catch(() => '')).trim());
});

test('on a screen smaller than the window\'s usual minimum the window still fits it', { timeout: 120000 }, async (t) => {
  if (await windowMissing(t)) return;
  const { w } = await openWindow(cleanups, { screen: '1024x600x24' });
  await w.waitFor('#screen-login.screen--active');
  const size = await w.run(() => ({ width: outerWidth, height: outerHeight, screen: [screen.availWidth, screen.availHeight] }));
  assert.ok(size.width <= size.screen[0] && size.height <= size.screen[1], `the window fits the screen: ${JSON.stringify(size)}`);
  assert.ok(size.width >= 1000 && size.height >= 560, `and takes the screen: ${JSON.stringify(size)}`);
});
