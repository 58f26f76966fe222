// The page as one piece, walked by a resident on the test grid: every module a module reaches is
// there with the functions it calls, element ids are unique in every workspace, the app bar's
// menus draw above every workspace (what the pointer finds at an item's centre is that item), a
// script's web-page prompt asks before opening and says nothing on Cancel, and the browser's own
// dialogs never appear. At a desktop window's size and at a phone's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, hitAsShown, screenshot, useTestGrid } from './browser.mjs';
import { onTop } from './shell-checks.mjs';

const world = useTestGrid('wiring');
const SIZES = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];
const OBJECT = '0b000000-0000-4000-8000-0000000000ab';

// Every native dialog (alert, confirm, prompt, beforeunload) is a fault of the page.
function noNativeDialogs(page) {
  const seen = [];
  page.on('dialog', (d) => { seen.push(`${d.type()}: ${d.message()}`); d.dismiss().catch(() => {}); });
  return seen;
}

// The names and functions the page's scripts look up on each other, read from the scripts the
// page loaded, and those that do not resolve in the running page.
async function unresolvedLookups(page) {
  return page.evaluate(async () => {
    const patterns = [
      /\b(?:QuorUtils\.callModule|callModule|call|fn)\('(Quor\w+)', '(\w+)'/g,
      /\b(?:QuorUtils\.module|glob|mod)\('(Quor\w+)'\)/g,
    ];
    const wanted = new Map();
    for (const s of document.querySelectorAll('script[src^="js/"]')) {
      const text = await (await fetch(s.getAttribute('src'))).text();
      for (const re of patterns) {
        for (const m of text.matchAll(re)) {
          const key = m[2] ? `${m[1]}.${m[2]}` : m[1];
          if (!wanted.has(key)) wanted.set(key, s.getAttribute('src'));
        }
      }
    }
    const missing = [];
    for (const [key, file] of wanted) {
      const [name, fn] = key.split('.');
      const mod = QuorUtils.module(name);
      if (!mod || (fn && typeof mod[fn] !== 'function')) missing.push(`${key} (${file})`);
    }
    return { count: wanted.size, missing };
  });
}

// The workspaces a resident reaches from the app bar: its own buttons, then the More menu.
const WORKSPACES = ['nearby', 'map', 'objects', 'inventory', 'events', 'region', 'land', 'destinations', 'news', 'settings'];
async function openWorkspace(page, key) {
  const direct = page.locator(`.zoph-primary-nav [data-gaming-tab="${key}"]`);
  if (await direct.isVisible()) { await direct.click(); return; }
  await page.click('#zoph-primary-more');
  await page.click(`#zoph-more-menu [data-gaming-tab="${key}"]`);
}

const duplicateIds = (page) => page.evaluate(() => {
  const seen = new Map();
  for (const e of document.querySelectorAll('[id]')) seen.set(e.id, (seen.get(e.id) || 0) + 1);
  return [...seen].filter(([, n]) => n > 1).map(([id]) => id);
});

// Opens the menu behind `button` and answers the items that something else covers.
async function coveredItems(page, button, menu) {
  await page.click(button);
  await page.locator(`${menu}:not([hidden])`).waitFor({ state: 'visible' });
  const covered = await page.evaluate((sel) => [...document.querySelectorAll(`${sel} [role="menuitem"]`)].filter((item) => {
    const r = item.getBoundingClientRect();
    if (!r.width || !r.height) return false;
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !(hit && (hit === item || item.contains(hit)));
  }).map((item) => item.textContent.trim()), menu);
  await page.keyboard.press('Escape');
  if (await page.locator(`${menu}:not([hidden])`).count()) await page.click(button);
  return covered;
}

test('modules reach each other, ids are unique and the app bar menus are on top in every workspace', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(account('Test Resident'));
  const dialogs = noNativeDialogs(page);

  const lookups = await unresolvedLookups(page);
  assert.ok(lookups.count > 50, `the scripts look up ${lookups.count} names`);
  assert.deepEqual(lookups.missing, []);

  for (const size of SIZES) {
    await page.setViewportSize(size);
    for (const ws of WORKSPACES) {
      await openWorkspace(page, ws);
      assert.deepEqual(await duplicateIds(page), [], `unique ids in ${ws}`);
      for (const [button, menu] of [['#gaming-account', '#gaming-account-menu'], ['#zoph-primary-more', '#zoph-more-menu']]) {
        if (!(await page.locator(button).isVisible())) continue;
        assert.deepEqual(await coveredItems(page, button, menu), [], `${menu} in ${ws} at ${size.width}x${size.height}`);
      }
    }
    await openWorkspace(page, 'map');
    await page.click('#gaming-account');
    await screenshot(page, `wiring-world-account-menu-${size.width}.png`);
    await page.keyboard.press('Escape');
  }
  await page.setViewportSize(SIZES[0]);

  // A script asks to open a web page: the question comes first, and Cancel leaves the prompt as
  // it was without a word.
  await openWorkspace(page, 'nearby');
  world.grid.control(`groups url ${account('Test Resident').id} ${JSON.stringify({
    objectId: OBJECT, objectName: 'Web Board', ownerId: account('Second Tester').id, message: 'See our site', url: 'https://example.com/board',
  })}`);
  const prompt = page.locator('#gaming-chat-prompts .msg--interactive-prompt', { hasText: 'See our site' });
  await prompt.waitFor({ state: 'visible' });
  await checkA11y(page, { include: '#gaming-chat-prompts' });
  await prompt.getByRole('button', { name: 'Open page' }).click();
  await page.locator('#confirm-dialog[open]', { hasText: 'Open external link?' }).waitFor({ state: 'visible' });
  await screenshot(page, 'wiring-open-page-asks.png');
  await page.click('#confirm-cancel');
  await page.waitForTimeout(500);
  assert.deepEqual(await page.locator('.toast').allTextContents(), []);
  await prompt.getByRole('button', { name: 'Open page' }).waitFor({ state: 'visible' });

  assert.deepEqual(await page.evaluate(() => QuorUtils.moduleFaults()), []);
  assert.deepEqual(dialogs, []);
});

// What must be on screen when another module opens each classic view.
const VIEWS = [
  ['chat', '#gaming-chat-messages'], ['im', '#panel-im'], ['interact', '#interact-pane-objects'], ['events', '#panel-events'],
  ['buddies', '#gaming-friends-filter'], ['search', '#panel-search'], ['radar', '#panel-radar'], ['map', '#panel-map'],
  ['land', '#panel-land'], ['destinations', '#panel-destinations'], ['notecards', '#panel-notecards'],
  ['scripts', '#panel-scripts'], ['news', '#panel-news'], ['settings', '#panel-settings'],
];

// True when, scrolled to as a resident would, what the pointer finds at the centre of the
// element's visible part belongs to it.
const hitTestable = (page, selector) => page.evaluate(onTop, selector);

test('every view a module opens shows in the shell; links, the guide, world search and the radar lead where they say', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  const me = account('Test Resident');
  const page = await world.logIn(me);
  const dialogs = noNativeDialogs(page);

  // Each view, opened the way the other modules open it, ends visible in the shell.
  for (const [view, selector] of VIEWS) {
    await page.evaluate((v) => QuorNavigation.switchTab(v), view);
    await page.waitForFunction(() => new Promise((r) => requestAnimationFrame(() => r(true))));
    if (!(await hitTestable(page, selector))) {
      await screenshot(page, `wiring-view-${view}.png`);
      assert.fail(`${view} shows ${selector}`);
    }
  }
  await openWorkspace(page, 'nearby');

  // A location link typed in nearby chat is a link: a click shows the place on the map, and its
  // menu copies the address.
  const link = 'secondlife://Zoph%20East%20Region/100/90/25';
  await page.fill('#gaming-chat-input', `meet me at ${link}`);
  await page.keyboard.press('Enter');
  const anchor = page.locator('#gaming-chat-messages a.slurl-link', { hasText: 'Zoph East Region' }).last();
  await anchor.waitFor({ state: 'visible' });
  await anchor.click({ button: 'right' });
  await page.locator('#edit-context-menu button', { hasText: 'Copy link address' }).waitFor({ state: 'visible' });
  await page.keyboard.press('Escape');
  await anchor.click();
  await page.locator('#panel-map').waitFor({ state: 'visible' });
  await page.waitForFunction(() => /Zoph%20East%20Region/.test(document.getElementById('map-location-input')?.value || ''), null, { timeout: 15000 });
  await screenshot(page, 'wiring-chat-link-map.png');

  // The Destination Guide's "Open in Map" shows the map with the card's region.
  await openWorkspace(page, 'destinations');
  const card = page.locator('#dest-content .dest-card', { hasText: 'Moonlight Stage' });
  await card.getByRole('button', { name: 'Open in Map' }).click();
  await page.locator('#panel-map').waitFor({ state: 'visible' });
  assert.ok(await hitTestable(page, '#map-canvas'), 'the map is on screen');
  await page.waitForFunction(() => /Zoph%20Test%20Region\/100\/90/.test(document.getElementById('map-location-input')?.value || ''), null, { timeout: 15000 });

  // World search: a region the grid does not have is named as missing, and nothing is kept. On a
  // phone the answer, below the search box, comes into sight by itself.
  for (const size of SIZES) {
    await page.setViewportSize(size);
    await page.fill('#zoph-world-query', `Nowhere Land ${size.width}`);
    await page.keyboard.press('Enter');
    const answer = page.locator('#zoph-world-results .zoph-world-message', { hasText: `No region named Nowhere Land ${size.width}.` });
    await answer.waitFor({ state: 'visible' });
    assert.ok(await hitAsShown(answer), `the answer is in sight at ${size.width}x${size.height}`);
    assert.equal(await page.locator('#zoph-world-result').count(), 0);
    await checkA11y(page, { include: '#zoph-world-results' });
  }
  await page.setViewportSize(SIZES[0]);

  // The radar, from the people card: a resident nearby and the teleport to them.
  const other = (await world.openResident(account('Second Tester'))).page;
  await openWorkspace(page, 'nearby');
  await page.click('#zoph-people-radar-open');
  const row = page.locator('#radar-list li', { hasText: 'Second' }).first();
  await row.waitFor({ state: 'visible', timeout: 30000 });
  await screenshot(page, 'wiring-radar.png');
  await checkA11y(page, { include: '#zoph-people-dialog' });
  await row.click({ button: 'right' });
  const teleport = page.locator('#context-menu button', { hasText: 'Teleport to' });
  await teleport.waitFor({ state: 'visible' });
  assert.ok(await hitTestable(page, '#context-menu'), 'the radar menu is above the dialog');
  await teleport.click();
  await other.close();

  assert.deepEqual(await page.evaluate(() => QuorUtils.moduleFaults()), []);
  assert.deepEqual(dialogs, []);
});
