// The shell at every interface scale and on a small screen, as a resident meets it. At 75 %,
// 150 % and 175 % (set in Preferences) the account menu, the page's right-click menu and the
// resident menu open where they were asked for, wholly in the window, each entry answering a
// click at its centre. On a 1024x600 screen every workspace's main control is in reach without
// scrolling the page, the nearby chat input above the footer. Nearby chat keeps to its newest
// line after a long line and after a reload; scrolled up, it stays where the resident reads and
// says that newer lines are below. What lies outside the shell's own box follows its scale too:
// at 75 % and 175 % the world map, a toast, the confirmation and the profile dialog are drawn at
// the shell's scale, wholly in the window, every button answering a click at its centre. On a
// phone at 125 % the app bar keeps to two rows with every control in the window, and the people
// card's buttons stay inside it. Screenshots in artifacts/scales-*.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, clickLine, hitAsShown, screenshot, useTestGrid } from './browser.mjs';
import { WORKSPACES, openWorkspace } from './shell-checks.mjs';

const WAIT = 30000;
const world = useTestGrid('scales');
const TESS = account('Test Resident');

const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

// The interface scale chosen as a resident chooses it: Preferences › Appearance, the slider moved
// with the keyboard (Home is 75 %, each Right arrow 5 % more), then OK.
async function chooseScale(page, percent) {
  await page.click('#gaming-account');
  await page.click('#gaming-account-menu [data-account-action="preferences"]');
  await page.click('#gaming-preferences-dialog [data-pref-category="appearance"]');
  const slider = page.locator('#gaming-preferences-dialog [data-zoph-pref="interfaceScale"]');
  await slider.focus();
  await page.keyboard.press('Home');
  for (let v = 75; v < percent; v += 5) await page.keyboard.press('ArrowRight');
  await page.click('#gaming-preferences-ok');
  await page.waitForFunction((want) => getComputedStyle(document.documentElement).getPropertyValue('--zoph-ui-scale').trim() === want,
    String(percent / 100), { timeout: WAIT });
  await frames(page);
}

// What is wrong with an open menu: an entry not wholly in the window, or one that a click at its
// centre would not reach; and where the menu stands against where it was asked for (`at`, the
// window's pixels): its corner there, or moved only as far as the window's edge asks.
function menuFaults({ selector, at }) {
  const menu = document.querySelector(selector);
  if (!menu || menu.hidden) return [`${selector} is not open`];
  const faults = [];
  const box = menu.getBoundingClientRect();
  if (box.left < 0 || box.top < 0 || box.right > innerWidth || box.bottom > innerHeight) {
    faults.push(`${selector} is not wholly in the window (${Math.round(box.left)},${Math.round(box.top)} to ${Math.round(box.right)},${Math.round(box.bottom)} in ${innerWidth}x${innerHeight})`);
  }
  const items = [...menu.querySelectorAll('[role="menuitem"], button')].filter((e) => e.getClientRects().length);
  if (!items.length) faults.push(`${selector} has no entries`);
  for (const item of items) {
    // A menu taller than its room scrolls: each entry is looked at scrolled into its view.
    item.scrollIntoView({ block: 'nearest' });
    const r = item.getBoundingClientRect();
    const name = item.textContent.trim() || item.getAttribute('aria-label');
    if (r.left < 0 || r.top < 0 || r.right > innerWidth || r.bottom > innerHeight) {
      faults.push(`"${name}" is not wholly in the window (${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},${Math.round(r.bottom)} in ${innerWidth}x${innerHeight})`);
      continue;
    }
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    if (!hit || !(hit === item || item.contains(hit))) faults.push(`"${name}" is covered by ${hit ? hit.outerHTML.slice(0, 80) : 'nothing'}`);
  }
  if (at) {
    // A menu opened beside an element (`at.above` given: the element's top) may stand above
    // it instead, its foot there, or anywhere in the window when it fits on neither side.
    const want = { x: Math.min(at.x, innerWidth - 8 - box.width), y: Math.min(at.y, innerHeight - 8 - box.height) };
    const beside = at.above !== undefined && (Math.abs(box.bottom - at.above) <= 1.5
      || (box.height > innerHeight - 8 - at.y && box.height > at.above - 8));
    if (Math.abs(box.left - Math.max(8, want.x)) > 1.5 || (Math.abs(box.top - Math.max(8, want.y)) > 1.5 && !beside)) {
      faults.push(`${selector} opened at ${Math.round(box.left)},${Math.round(box.top)}, asked for at ${Math.round(at.x)},${Math.round(at.y)}`);
    }
  }
  return faults;
}

const centre = (locator) => locator.evaluate((e) => { const r = e.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; });

test('at 75, 150 and 175 % the account menu, the right-click menu and the resident menu lie wholly in the window where they belong', { timeout: 300000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(TESS);
  await page.setViewportSize({ width: 1280, height: 800 });
  world.grid.control('avatars 3');
  const person = page.locator('#gaming-people .gaming-person--radar').first();
  await person.waitFor({ state: 'visible', timeout: WAIT });
  const found = [];
  try {
    for (const percent of [75, 150, 175]) await menusAt(page, percent, person, found);
  } finally {
    await chooseScale(page, 100);
  }
  assert.deepEqual(found, []);
  await page.close();
});

// The three menus at one scale; what is wrong goes into found.
async function menusAt(page, percent, person, found) {
  await chooseScale(page, percent);
  await screenshot(page, `scales-home-${percent}.png`);

  // The account menu: under its button, right edges aligned.
  await page.click('#gaming-account');
  await page.locator('#gaming-account-menu [data-account-action="logout"]').waitFor({ state: 'visible' });
  const btn = await page.locator('#gaming-account').evaluate((e) => { const r = e.getBoundingClientRect(); return { right: r.right, bottom: r.bottom }; });
  const menu = await page.locator('#gaming-account-menu').evaluate((e) => { const r = e.getBoundingClientRect(); return { right: r.right, top: r.top }; });
  if (Math.abs(menu.right - Math.min(btn.right, 1280 - 8)) > 1.5 || menu.top < btn.bottom) {
    found.push(`${percent} %: the account menu (right ${Math.round(menu.right)}, top ${Math.round(menu.top)}) is not under its button (right ${Math.round(btn.right)}, bottom ${Math.round(btn.bottom)})`);
  }
  found.push(...(await page.evaluate(menuFaults, { selector: '#gaming-account-menu' })).map((f) => `${percent} %: ${f}`));
  await screenshot(page, `scales-account-menu-${percent}.png`);
  await checkA11y(page, { include: '#gaming-account-menu' }).catch((e) => found.push(`${percent} %: ${e.message}`));
  await page.keyboard.press('Escape');
  await page.locator('#gaming-account-menu').waitFor({ state: 'hidden' });

  // The page's right-click menu on the composer, near the window's foot: at the pointer, or
  // lifted just enough to stay in the window.
  const input = page.locator('#gaming-chat-input');
  // (Where the shell scrolls to bring it, the scroll is let settle: a scroll closes the menu.)
  await input.scrollIntoViewIfNeeded();
  await frames(page);
  const at = await centre(input);
  await page.mouse.click(at.x, at.y, { button: 'right' });
  await page.locator('#edit-context-menu [role="menuitem"]').first().waitFor({ state: 'visible' });
  found.push(...(await page.evaluate(menuFaults, { selector: '#edit-context-menu', at })).map((f) => `${percent} %: ${f}`));
  await screenshot(page, `scales-edit-menu-${percent}.png`);
  await page.keyboard.press('Escape');
  await page.locator('#edit-context-menu').waitFor({ state: 'hidden' });

  // The resident menu, drawn inside the zoomed shell, under the row it was opened on.
  await clickLine(person, { button: 'right' });
  const rowBox = await person.evaluate((e) => { const r = e.getBoundingClientRect(); return { x: r.left, y: r.bottom + 5, above: r.top - 5 }; });
  await page.locator('#gaming-person-menu [role="menuitem"]').first().waitFor({ state: 'visible' });
  await frames(page);
  found.push(...(await page.evaluate(menuFaults, { selector: '#gaming-person-menu', at: rowBox })).map((f) => `${percent} %: ${f}`));
  await screenshot(page, `scales-resident-menu-${percent}.png`);
  await checkA11y(page, { include: '#gaming-person-menu' }).catch((e) => found.push(`${percent} %: ${e.message}`));
  await page.keyboard.press('Escape');
  await page.locator('#gaming-person-menu').waitFor({ state: 'hidden' });
}

// What the resident sees of elements at the scale chosen: each one's height and the size of its
// text, in the window's pixels.
const drawn = (page, selectors) => page.evaluate((sels) => Object.fromEntries(sels.map((sel) => {
  const e = document.querySelector(sel);
  if (!e || !e.getClientRects().length) return [sel, null];
  const zoom = typeof e.currentCSSZoom === 'number' ? e.currentCSSZoom : 1;
  return [sel, { height: e.getBoundingClientRect().height, text: parseFloat(getComputedStyle(e).fontSize) * zoom }];
})), selectors);

// The views a resident opens outside the shell's own box, each from where a resident opens it:
// what to measure in it, the parts that must lie wholly in the window with every button answering
// at its centre (or, `seen`, only lie in it), and how it is left.
const OUTSIDE = [
  {
    name: 'world',
    open: async (page) => {
      await openWorkspace(page, WORKSPACES.find((w) => w.name === 'world'));
      await page.locator('#zoph-world-map-loading').waitFor({ state: 'hidden' });
    },
    measure: ['#map-tools-toggle', '#map-find', '#map-teleport', '#map-canvas .map-tile-label:not([hidden])'],
    whole: ['#map-view .map-toolbar', '#map-tools'],
  },
  {
    name: 'toast',
    open: async (page) => {
      await page.fill('#map-location-input', 'Nowhere Land');
      await page.click('#map-find');
      await page.locator('#toast-container .toast', { hasText: 'Nowhere Land' }).waitFor({ state: 'visible', timeout: WAIT });
    },
    measure: ['#toast-container .toast'],
    // A toast takes no clicks: it is looked at only.
    whole: [],
    seen: '#toast-container .toast',
    leave: (page) => page.locator('#toast-container .toast').first().waitFor({ state: 'detached', timeout: WAIT }),
  },
  {
    name: 'confirm',
    open: async (page) => {
      await page.click('#gaming-account');
      await page.click('#gaming-account-menu [data-account-action="logout"]');
      await page.locator('#confirm-dialog').waitFor({ state: 'visible' });
    },
    measure: ['#confirm-title', '#confirm-ok'],
    whole: ['#confirm-dialog'],
    leave: async (page) => {
      await page.click('#confirm-cancel');
      await page.locator('#confirm-dialog').waitFor({ state: 'hidden' });
    },
  },
  {
    name: 'profile',
    open: async (page) => {
      await page.click('#gaming-account');
      await page.click('#gaming-account-menu [data-account-action="profile"]');
      await page.locator('#profile-dialog').waitFor({ state: 'visible' });
      await page.locator('#profile-loading').waitFor({ state: 'hidden', timeout: WAIT });
    },
    measure: ['#profile-title', '#profile-close'],
    whole: ['#profile-dialog'],
    leave: async (page) => {
      await page.keyboard.press('Escape');
      await page.locator('#profile-dialog').waitFor({ state: 'hidden' });
    },
  },
];
// The shell's own text, which the others follow.
const SHELL_TEXT = '.zoph-primary-nav .gaming-workspace-tab';

test('at 75 and 175 % the world map, a toast and the dialogs follow the shell\'s scale, wholly in the window', { timeout: 300000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(TESS);
  await page.setViewportSize({ width: 1280, height: 800 });
  const sizes = {};
  const found = [];
  try {
    for (const percent of [100, 175, 75]) {
      if (percent !== 100) await chooseScale(page, percent);
      sizes[percent] = await drawn(page, [SHELL_TEXT]);
      for (const view of OUTSIDE) {
        await view.open(page);
        await frames(page);
        Object.assign(sizes[percent], await drawn(page, view.measure));
        if (percent !== 100) {
          await screenshot(page, `scales-${view.name}-${percent}.png`);
          for (const selector of view.whole) found.push(...(await page.evaluate(menuFaults, { selector })).map((f) => `${view.name} at ${percent} %: ${f}`));
          if (view.seen) {
            const r = await page.locator(view.seen).first().evaluate((e) => e.getBoundingClientRect().toJSON());
            if (r.left < 0 || r.top < 0 || r.right > 1280 || r.bottom > 800) found.push(`${view.name} at ${percent} %: not wholly in the window (${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},${Math.round(r.bottom)})`);
          }
          if (view.whole.length) await checkA11y(page, { include: view.whole[0] }).catch((e) => found.push(`${view.name} at ${percent} %: ${e.message}`));
        }
        if (view.leave) await view.leave(page);
      }
    }
  } finally {
    await chooseScale(page, 100);
  }
  // Each measure grows and shrinks as the shell's text does (to within 4 %).
  for (const percent of [175, 75]) {
    const shell = sizes[percent][SHELL_TEXT].text / sizes[100][SHELL_TEXT].text;
    assert.ok(Math.abs(shell - percent / 100) < 0.02, `the shell's text at ${percent} % is ${shell} times its size`);
    for (const [sel, at100] of Object.entries(sizes[100])) {
      if (sel === SHELL_TEXT) continue;
      const now = sizes[percent][sel];
      if (!at100 || !now) { found.push(`${sel} is not shown at ${now ? 100 : percent} %`); continue; }
      for (const what of ['height', 'text']) {
        const ratio = now[what] / at100[what];
        if (Math.abs(ratio / shell - 1) > 0.04) found.push(`${sel} at ${percent} %: its ${what} is ${ratio.toFixed(2)} times its size, the shell's ${shell.toFixed(2)}`);
      }
    }
  }
  assert.deepEqual(found, []);
  await page.close();
});

test('on a phone at 125 % the app bar keeps to two rows and every control of it and of the people card is in the window', { timeout: 180000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(TESS);
  await page.setViewportSize({ width: 1280, height: 800 });
  await chooseScale(page, 125);
  const found = [];
  try {
    await page.setViewportSize({ width: 390, height: 844 });
    await frames(page);
    await screenshot(page, 'scales-phone-125-appbar.png');
    const bar = await page.locator('#gaming-appbar').evaluate((b) => {
      const controls = [...b.querySelectorAll('button')].filter((e) => e.checkVisibility({ visibilityProperty: true }));
      const rows = [];
      for (const r of controls.map((e) => e.getBoundingClientRect()).sort((a, c) => a.top - c.top)) {
        const row = rows[rows.length - 1];
        if (row && r.top < row.bottom - 2) row.bottom = Math.max(row.bottom, r.bottom);
        else rows.push({ top: r.top, bottom: r.bottom });
      }
      return { rows: rows.length, height: b.getBoundingClientRect().height, controls: controls.length };
    });
    if (bar.rows > 2) found.push(`the app bar takes ${bar.rows} rows (${Math.round(bar.height)} px)`);
    if (bar.controls < 9) found.push(`the app bar shows ${bar.controls} controls`);
    found.push(...await page.evaluate(menuFaults, { selector: '#gaming-appbar' }));
    await page.locator('#gaming-people-card > .gaming-card__head').scrollIntoViewIfNeeded();
    await frames(page);
    await screenshot(page, 'scales-phone-125-people.png');
    found.push(...await page.evaluate(menuFaults, { selector: '#gaming-people-card > .gaming-card__head' }));
    await checkA11y(page, { include: '#gaming-appbar' }).catch((e) => found.push(e.message));
  } finally {
    await page.setViewportSize({ width: 1280, height: 800 });
    await chooseScale(page, 100);
  }
  assert.deepEqual(found, []);
  await page.close();
});

// The control each workspace is for, where it is not what shows that it drew.
const MAIN = { world: '#map-viewport', objects: '#objects-refresh', land: '#land-name', settings: '#set-theme' };

test('on a 1024x600 screen every workspace\'s main control is in reach without scrolling the page', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(TESS);
  await page.setViewportSize({ width: 1024, height: 600 });
  const found = [];
  for (const ws of WORKSPACES) {
    await openWorkspace(page, ws);
    await screenshot(page, `scales-1024x600-${ws.name}.png`);
    const control = page.locator(MAIN[ws.name] || ws.ready).first();
    const where = await control.evaluate((e) => {
      const r = e.getBoundingClientRect();
      const foot = document.querySelector('.gaming-footer');
      const f = foot && foot.getClientRects().length && getComputedStyle(foot).visibility !== 'hidden' ? foot.getBoundingClientRect() : null;
      const scrolled = [document.scrollingElement, document.getElementById('gaming-panel')].some((s) => s && s.scrollTop > 0);
      return { top: r.top, bottom: r.bottom, footTop: f ? f.top : innerHeight, scrolled };
    });
    if (where.scrolled) found.push(`${ws.name}: the page was scrolled to show it`);
    // In reach: its top in view and its middle above the footer, answering a click there.
    if (where.top < 0 || (where.top + where.bottom) / 2 > Math.min(600, where.footTop)) found.push(`${ws.name}: ${MAIN[ws.name] || ws.ready} lies at ${Math.round(where.top)}..${Math.round(where.bottom)}, the footer at ${Math.round(where.footTop)}`);
    else if (!(await hitAsShown(control))) found.push(`${ws.name}: ${MAIN[ws.name] || ws.ready} does not answer a click at its centre`);
  }
  await openWorkspace(page, WORKSPACES[0]);
  await checkA11y(page, { include: '#zoph-home-dashboard' }).catch((e) => found.push(e.message));
  assert.deepEqual(found, []);
  await page.close();
});

// Where the nearby log stands: how far its foot is below what shows, and whether its newest
// line shows and answers a click at its centre.
const logPlace = (page) => page.locator('#gaming-chat-messages').evaluate((list) => {
  const last = list.lastElementChild;
  const r = last ? last.getBoundingClientRect() : null;
  const hit = r ? document.elementFromPoint(r.left + r.width / 2, r.bottom - Math.min(r.height / 2, 8)) : null;
  return { below: Math.round(list.scrollHeight - list.scrollTop - list.clientHeight), scrollTop: list.scrollTop, newestShown: !!hit && last.contains(hit) };
});

test('nearby chat keeps to its newest line after a long line and a reload, and stays where the resident scrolled up to read', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(TESS);
  await page.setViewportSize({ width: 1280, height: 800 });
  const lines = page.locator('#gaming-chat-messages .gaming-chat-line');
  const said = async (text) => page.locator('#gaming-chat-messages .gaming-chat-line', { hasText: text }).waitFor({ state: 'visible', timeout: WAIT });
  await page.waitForTimeout(1500);
  for (let i = 0; i < 30; i += 1) world.grid.control(`chat agent say Crowd|crowd line ${i}`);
  await said('crowd line 29');
  // A long line, with a web link whose preview card comes after it.
  const long = `A long line ${'that goes on and on '.repeat(40)}https://example.org/long`;
  world.grid.control(`chat agent say Crowd|${long}`);
  await said('https://example.org/long');
  await frames(page);
  let place = await logPlace(page);
  assert.ok(place.below <= 2 && place.newestShown, `the log is at its newest line after a long line: ${JSON.stringify(place)}`);
  assert.equal(await page.locator('#gaming-chat-newer').isVisible(), false, 'no sign while at the newest line');

  // The resident scrolls up to read: a new line leaves the log where it is and says so.
  await page.locator('#gaming-chat-messages').hover();
  await page.mouse.wheel(0, -600);
  await page.waitForFunction(() => { const l = document.getElementById('gaming-chat-messages'); return l.scrollHeight - l.scrollTop - l.clientHeight > 300; });
  const reading = (await logPlace(page)).scrollTop;
  world.grid.control('chat agent say Crowd|while you read');
  await lines.filter({ hasText: 'while you read' }).waitFor({ state: 'attached', timeout: WAIT });
  await frames(page);
  assert.equal((await logPlace(page)).scrollTop, reading, 'the log stays where the resident reads');
  const sign = page.locator('#gaming-chat-newer');
  await sign.waitFor({ state: 'visible' });
  assert.ok(await hitAsShown(sign), 'the sign answers a click at its centre');
  await screenshot(page, 'scales-chat-newer.png');
  await checkA11y(page, { include: '#gaming-pane-nearby' });
  await sign.click();
  await frames(page);
  place = await logPlace(page);
  assert.ok(place.below <= 2 && place.newestShown, `the sign brings the newest line: ${JSON.stringify(place)}`);
  await sign.waitFor({ state: 'hidden' });

  // After a reload the log opens at its newest line.
  await page.reload();
  await page.waitForSelector('#screen-main:not([hidden])', { timeout: WAIT });
  await page.waitForFunction(() => QuorState.gridOnline(), null, { timeout: WAIT });
  await said('while you read');
  await page.waitForTimeout(500);
  place = await logPlace(page);
  assert.ok(place.below <= 2 && place.newestShown, `the log is at its newest line after a reload: ${JSON.stringify(place)}`);
  await screenshot(page, 'scales-chat-reloaded.png');
  await page.close();
});
