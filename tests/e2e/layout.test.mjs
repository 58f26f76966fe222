// The shell as a resident sees it at a desk (1280x800) and on a phone (390x844), in the dark and
// the light theme: every workspace's visible controls lie clear of one another and answer a
// click at their centre; a notecard and a script opened from the inventory list show in view;
// the world map covers its area; the microphone looks different live and muted; the light theme
// passes the contrast audit on Home, Settings and the script editor; Help reads as formatted text.
// Home at a desk holds five residents and a conversation; on a touch screen a long press opens
// the menu a right-click opens. On a phone a message arriving below the fold says so in view, and
// the place found on the map keeps its Teleport Here in reach.
// Screenshots of every case are kept in artifacts/layout-*.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  account, checkA11y, expectShell, hitAsShown, launchBrowser, logOut, openLogin, screenshot, startHost, submitLogin, useTestGrid, VOICE_FLAGS,
} from './browser.mjs';
import { EDITORS, WORKSPACES, openWorkspace, inReach, inView, layoutFaults } from './shell-checks.mjs';

const STEP_WAIT_MS = 30000;
const world = useTestGrid('layout', { gridArgs: ['--voice'], browserArgs: VOICE_FLAGS });

const SIZES = [
  { name: 'desk', width: 1280, height: 800 },
  { name: 'phone', width: 390, height: 844 },
];
const THEMES = ['dark', 'light'];
// Contrast is audited in the light theme where the issue was seen; every view passes the whole
// audit in both themes.
const CONTRAST = { runOnly: ['color-contrast'] };


async function chooseTheme(page, theme) {
  await openWorkspace(page, WORKSPACES.find((w) => w.name === 'settings'));
  await page.selectOption('#set-theme', theme);
  await page.waitForFunction((t) => {
    const root = document.documentElement;
    return root.getAttribute('data-theme') === t
      && ['paper', 'daylight'].includes(root.getAttribute('data-zoph-theme')) === (t === 'light');
  }, theme);
}

async function openFromInventory(page, folder, item) {
  await openWorkspace(page, WORKSPACES.find((w) => w.name === 'inventory'));
  const rows = page.locator('#gaming-inventory-rows .zoph-inventory-row');
  const crumb = await page.locator('#gaming-inventory-breadcrumb').textContent();
  if (!crumb.includes(folder)) {
    if (await page.locator('#gaming-inventory-up').isEnabled()) await page.click('#gaming-inventory-up');
    await rows.filter({ hasText: new RegExp(`^\\S*\\s*${folder}`) }).first().click();
    await page.locator('#gaming-inventory-breadcrumb', { hasText: folder }).waitFor();
  }
  await rows.filter({ hasText: item }).first().click();
}

test('every workspace at a desk and on a phone, dark and light', { timeout: 600000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(account('Test Resident'));
  const found = [];
  for (const theme of THEMES) {
    await page.setViewportSize({ width: 1280, height: 800 });
    try {
      await chooseTheme(page, theme);
    } catch (e) {
      found.push(`Settings could not choose the ${theme} theme: ${e.message.split('\n')[0]}`);
      continue;
    }
    for (const size of SIZES) {
      await page.setViewportSize({ width: size.width, height: size.height });
      for (const ws of WORKSPACES) {
        const label = `${ws.name} ${size.name} ${theme}`;
        await openWorkspace(page, ws);
        await screenshot(page, `layout-${ws.name}-${size.name}-${theme}.png`);
        if (ws.name === 'world') {
          // The tiles reach every edge of the map's area.
          await page.locator('#zoph-world-map-loading').waitFor({ state: 'hidden' });
          const bare = await page.locator('#map-viewport').evaluate((v) => {
            v.scrollIntoView({ block: 'nearest' });
            const r = v.getBoundingClientRect();
            const at = [[r.left + 3, r.top + 3], [r.right - 3, r.top + 3], [r.left + 3, r.bottom - 3], [r.right - 3, r.bottom - 3]];
            return at.map(([x, y]) => [Math.round(x), Math.round(y), document.elementFromPoint(x, y)])
              .filter(([, , e]) => !e || !e.closest('.map-tile')).map(([x, y, e]) => `${x},${y} shows ${e ? e.id || e.className : 'nothing'}`);
          });
          if (bare.length) found.push(`${label}: the map's tiles leave its area uncovered (${bare.join('; ')})`);
        }
        for (const fault of await page.evaluate(layoutFaults, ws.root)) found.push(`${label}: ${fault}`);
        await checkA11y(page, { include: ws.root }).catch((e) => found.push(`${label}: ${e.message}`));
      }
      // A notecard and a script opened from the inventory list show where the resident looks.
      for (const [kind, folder, item, editor] of EDITORS) {
        const label = `${kind} ${size.name} ${theme}`;
        try {
          await openFromInventory(page, folder, item);
          await page.locator(editor).waitFor({ state: 'visible', timeout: 10000 });
          await screenshot(page, `layout-${kind}-${size.name}-${theme}.png`);
          if (!(await page.evaluate(inView, editor))) found.push(`${label}: the editor is not in view`);
          if (theme === 'light') {
            await checkA11y(page, { include: kind === 'script' ? '#panel-scripts' : '#panel-notecards', options: CONTRAST })
              .catch((e) => found.push(`${label}: ${e.message}`));
          }
        } catch (e) {
          await screenshot(page, `layout-${kind}-${size.name}-${theme}.png`);
          found.push(`${label}: ${e.message.split('\n')[0]}`);
        }
      }
    }
  }
  assert.deepEqual(found, []);
});

test('the microphone live and muted look different; Help reads as text, not marks', { timeout: 180000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(account('Second Tester'));
  await page.setViewportSize({ width: 1280, height: 800 });
  const mic = page.locator('#gaming-nearby-mic-icon');
  await page.waitForFunction(() => document.getElementById('gaming-nearby-mic-icon').title === 'Unmute microphone', null, { timeout: STEP_WAIT_MS });
  assert.equal(await mic.getAttribute('aria-pressed'), 'false');
  const muted = await mic.screenshot({ path: 'artifacts/layout-mic-muted.png' });
  await mic.click();
  await page.waitForFunction(() => document.getElementById('gaming-nearby-mic-icon').getAttribute('aria-pressed') === 'true', null, { timeout: STEP_WAIT_MS });
  await page.mouse.move(0, 0);
  const live = await mic.screenshot({ path: 'artifacts/layout-mic-live.png' });
  assert.notDeepEqual(live, muted, 'the two states differ on screen');
  // The shape differs too, not only its colour: the muted button is crossed out.
  const slash = (p) => p.locator('#gaming-nearby-mic-icon').evaluate((b) => getComputedStyle(b, '::after').content);
  assert.equal(await slash(page), 'none');
  await mic.click();
  await page.waitForFunction(() => document.getElementById('gaming-nearby-mic-icon').getAttribute('aria-pressed') === 'false', null, { timeout: STEP_WAIT_MS });
  assert.notEqual(await slash(page), 'none');

  // Help: headings, lists and emphasis shown as such; no Markdown marks left in the text.
  await page.click('#zoph-primary-more');
  await page.click('#zoph-more-menu [data-gaming-tab="settings"]');
  await page.click('#settings-tab-help');
  const help = page.locator('#settings-help');
  await help.locator('h2, h3').first().waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
  assert.ok(await help.locator('li').count() > 0, 'lists are lists');
  const text = await help.innerText();
  assert.doesNotMatch(text, /^#+ |^\s*[-*] |\*\*|__|`/m);
  await screenshot(page, 'layout-help.png');
  await checkA11y(page, { include: '#panel-settings' });
});

test('Home at a desk with five residents near and conversations open', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(account('Test Resident'));
  await page.setViewportSize({ width: 1280, height: 800 });
  world.grid.control('avatars 5');
  await page.locator('#gaming-people .gaming-person--radar').nth(4).waitFor({ state: 'visible', timeout: STEP_WAIT_MS });

  // A conversation with a friend, opened from the friends list, with more lines than fit.
  const friendsTab = page.locator('[data-zoph-social-tab="friends"][aria-selected="false"]');
  if (await friendsTab.count()) await friendsTab.click();
  await page.locator('#gaming-friends .gaming-friend', { hasText: 'Second Tester' }).focus();
  await page.keyboard.press('Enter');
  await page.waitForSelector('#im-input:not([disabled])');
  for (let i = 1; i <= 7; i += 1) {
    await page.fill('#im-input', `Line ${i} of a longer talk`);
    await page.press('#im-input', 'Enter');
  }
  await page.locator('#im-messages .msg__body', { hasText: 'Line 7 of a longer talk' }).waitFor({ state: 'visible' });

  // Every card lies inside its column, wide and tall enough for what it holds; the thread shows
  // five whole lines or more; the composer is whole, in view and answers a click.
  const homeFaults = () => page.evaluate(() => {
    const faults = [];
    for (const col of document.querySelectorAll('#zoph-home-dashboard > .zoph-home-column')) {
      const c = col.getBoundingClientRect();
      const name = col.className.split(/\s+/).pop();
      if (col.scrollHeight > col.clientHeight + 1) faults.push(`${name} overflows its height by ${col.scrollHeight - col.clientHeight}px`);
      for (const card of col.querySelectorAll(':scope > *, .zoph-concept-card, #zoph-home-radar')) {
        if (!card.checkVisibility()) continue;
        const r = card.getBoundingClientRect();
        const label = card.id || card.className.split(/\s+/).pop();
        if (r.left < c.left - 1 || r.right > c.right + 1 || r.bottom > Math.min(c.bottom, innerHeight) + 1) faults.push(`${label} leaves ${name}`);
        if (card.scrollWidth > card.clientWidth + 1) faults.push(`${label} is ${card.scrollWidth - card.clientWidth}px too narrow`);
      }
    }
    const log = document.getElementById('im-messages');
    const l = log.getBoundingClientRect();
    const whole = [...log.querySelectorAll('.msg')].filter((m) => {
      const r = m.getBoundingClientRect();
      return r.height > 0 && r.top >= l.top - 1 && r.bottom <= l.bottom + 1;
    }).length;
    if (whole < 5) faults.push(`the thread shows ${whole} whole lines`);
    // Whole: inside the window and inside every box that clips it.
    const form = document.getElementById('im-form');
    const f = form.getBoundingClientRect();
    let cut = f.height < 1 || f.top < 0 || f.bottom > innerHeight + 1;
    for (let p = form.parentElement; p && p !== document.body && !cut; p = p.parentElement) {
      const s = getComputedStyle(p);
      if (s.overflowX === 'visible' && s.overflowY === 'visible') continue;
      const r = p.getBoundingClientRect();
      cut = f.top < r.top - 1 || f.bottom > r.bottom + 1 || f.left < r.left - 1 || f.right > r.right + 1;
    }
    if (cut) faults.push('the composer is cut off');
    for (const ctl of document.querySelectorAll('#im-input, #im-form button[type="submit"]')) {
      const r = ctl.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (!hit || (hit !== ctl && !ctl.contains(hit))) faults.push(`${ctl.id || ctl.textContent} is covered by ${hit ? hit.id || hit.className : 'nothing'}`);
    }
    return faults;
  });

  const found = [];
  await screenshot(page, 'layout-home-desk-im.png');
  for (const f of await homeFaults()) found.push(`IM: ${f}`);

  // A conference beside it: its member list takes room, the composer stays whole.
  await page.click('#im-new-conference');
  await page.locator('#conference-dialog').waitFor({ state: 'visible' });
  await page.fill('#conference-title', 'second');
  await page.locator('#conference-dialog .conference-picker__row', { hasText: 'Second Tester' }).click();
  await screenshot(page, 'layout-home-desk-conference-dialog.png');
  await page.click('#conference-submit');
  await page.locator('#conference-dialog').waitFor({ state: 'hidden' });
  await page.locator('#im-roster:not([hidden])').waitFor();
  await page.fill('#im-input', 'Hello desk');
  await page.press('#im-input', 'Enter');
  await page.locator('#im-messages .msg__body', { hasText: 'Hello desk' }).waitFor({ state: 'visible' });
  await screenshot(page, 'layout-home-desk-conference.png');
  for (const f of (await homeFaults()).filter((x) => !x.startsWith('the thread shows'))) found.push(`conference: ${f}`);
  world.grid.control('avatars 0');
  assert.deepEqual(found, []);
  await logOut(page);
  await page.close();
});

test('on a phone a message below the fold is told in view, and a place found keeps Teleport Here in reach', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(account('Test Resident'));
  await page.setViewportSize({ width: 390, height: 844 });
  const bob = (await world.openResident(account('Second Tester'))).page;
  const friend = bob.locator('#gaming-friends .gaming-friend', { hasText: 'Test Resident' });
  const friendsTab = bob.locator('[data-zoph-social-tab="friends"][aria-selected="false"]');
  if (await friendsTab.count()) await friendsTab.click();
  await friend.waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
  await friend.focus();
  await bob.keyboard.press('Enter');
  await bob.waitForSelector('#im-input:not([disabled])');
  await bob.fill('#im-input', 'Are you there?');
  await bob.press('#im-input', 'Enter');

  // The conversation's tab lies below the fold: the sign is a toast in the window, naming who
  // wrote but not what (previews stay private).
  const sign = page.locator('#toast-container .toast', { hasText: 'New message from' });
  await sign.waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
  await screenshot(page, 'layout-phone-im-sign.png');
  const seen = await sign.evaluate((e) => {
    const r = e.getBoundingClientRect();
    const tab = document.querySelector('[data-zoph-social-tab="im"]').getBoundingClientRect();
    return { inWindow: r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth, tabBelow: tab.top >= innerHeight, text: e.textContent };
  });
  assert.deepEqual(seen, { inWindow: true, tabBelow: true, text: 'New message from Second Tester' });

  // The World map: a place found folds the controls away, its Teleport Here stays in reach.
  await openWorkspace(page, WORKSPACES.find((w) => w.name === 'world'));
  await page.fill('#map-location-input', 'Zoph East Region');
  await page.click('#map-find');
  await page.locator('#map-info', { hasText: 'Zoph East Region (' }).waitFor({ timeout: STEP_WAIT_MS });
  await page.waitForFunction(() => document.getElementById('map-tools-toggle').getAttribute('aria-expanded') === 'false');
  await screenshot(page, 'layout-phone-map-found.png');
  const here = page.locator('#map-teleport');
  assert.deepEqual(await page.evaluate(inReach, ['#map-teleport']), ['#map-teleport: reached']);
  assert.equal(await here.isEnabled(), true);
  assert.equal(await here.textContent(), 'Teleport Here');
  assert.equal(await hitAsShown(here), true);
  await checkA11y(page, { include: '#panel-map .map-toolbar' });
  await checkA11y(page, { include: '#map-tools' });
  await page.close();
});

test('on a touch screen a long press opens the menu a right-click opens', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  const host = await startHost();
  const browser = await launchBrowser(VOICE_FLAGS, { hasTouch: true, viewport: { width: 390, height: 844 } });
  try {
    const page = await openLogin(browser.context, host.url, world.loginUrl);
    await submitLogin(page, account('Test Resident'));
    await expectShell(page);
    world.grid.control('avatars 1');
    const cdp = await page.context().newCDPSession(page);
    // A finger held on the middle of what is shown, moved by `drift` pixels on the way.
    // (The nearby list redraws as residents move: the row is looked up as the finger lands.)
    const press = async (selector, { drift = 0 } = {}) => {
      const { x, y } = await page.evaluate((sel) => {
        const e = document.querySelector(sel);
        e.scrollIntoView({ block: 'center' });
        const r = e.getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
      }, selector);
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [{ x, y }] });
      if (drift) await cdp.send('Input.dispatchTouchEvent', { type: 'touchMove', touchPoints: [{ x, y: y + drift }] });
      await page.waitForTimeout(700);
      await cdp.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
    };
    // The menu's entries, each with whether a tap at its middle reaches it.
    const entries = (menu) => page.locator(menu).evaluate((m) => [...m.querySelectorAll('button')]
      .filter((b) => b.checkVisibility())
      .map((b) => {
        const r = b.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return { label: b.textContent.trim(), reached: !!hit && (hit === b || b.contains(hit)) };
      }));

    assert.match(await page.locator('#zoph-home-radar-selected').textContent(), /^Tap a dot for a name · long-press/);
    await page.fill('#gaming-chat-input', 'the plan is at https://example.com/touch-plan');
    await page.press('#gaming-chat-input', 'Enter');
    const found = [];
    const CASES = [
      { what: 'a nearby resident', open: null, target: '#gaming-people .gaming-person--radar', menu: '#gaming-person-menu', entry: 'View profile' },
      { what: 'a chat link', open: null, target: '#gaming-chat-messages a.gaming-link', menu: '#edit-context-menu', entry: 'Copy link address' },
      { what: 'an inventory row', open: 'inventory', target: '#gaming-inventory-rows [data-folder-name="Notecards"]', menu: '#edit-context-menu', entry: 'Open folder' },
    ];
    for (const c of CASES) {
      if (c.open) await page.tap(`.zoph-primary-nav [data-gaming-tab="${c.open}"]`);
      const target = page.locator(c.target).first();
      await target.waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
      // A finger that moves is scrolling, not asking for the menu.
      await press(c.target, { drift: 40 });
      if (await page.locator(c.menu).isVisible()) found.push(`${c.what}: a moving finger opened the menu`);
      await press(c.target);
      await page.locator(c.menu).waitFor({ state: 'visible', timeout: 5000 }).catch(() => {});
      const got = await page.locator(c.menu).isVisible() ? await entries(c.menu) : [];
      await screenshot(page, `layout-touch-${c.open || 'home'}-${c.menu.slice(1)}.png`);
      if (!got.some((e) => e.label === c.entry)) found.push(`${c.what}: the menu shows ${JSON.stringify(got.map((e) => e.label))}`);
      for (const e of got.filter((x) => !x.reached)) found.push(`${c.what}: "${e.label}" cannot be tapped`);
      if (c.what === 'an inventory row') {
        // The press opened the menu only, not also the folder; its entry opens it.
        if ((await page.locator('#gaming-inventory-breadcrumb').textContent()).includes('Notecards')) found.push('the long press also opened the folder');
        await page.tap(`${c.menu} button:text-is("${c.entry}")`);
        await page.locator('#gaming-inventory-breadcrumb', { hasText: 'Notecards' }).waitFor({ timeout: STEP_WAIT_MS });
      } else {
        await page.keyboard.press('Escape');
        if (c.menu === '#gaming-person-menu' && await page.locator(c.menu).isVisible()) await page.tap('#gaming-person-menu [aria-label="Close resident menu"]');
      }
    }
    world.grid.control('avatars 0');
    assert.deepEqual(found, []);
    await page.close();
  } finally {
    await browser.close();
    await host.stop();
  }
});
