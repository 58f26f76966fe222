// The objects around the resident, in the Objects workspace: the list loads on opening and names fill in,
// a linkset opens, an object's details show its costs and media, a touch answers in nearby
// chat, a payment reaches the grid after confirming, a return takes the whole linkset away, the
// object menu offers removals only where the resident may make them, and the resident sits on
// an object (the posture bar follows) and walks to one, from the mouse and from the keyboard.
// Names a busy region gives only when asked again fill in without a press of Load, and after a
// teleport away and back the objects are listed again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, screenshot, useTestGrid } from './browser.mjs';

const world = useTestGrid('objects');
const RESIDENT = account('Test Resident');
const WALKER = account('Walk Tester');

async function openObjects(page) {
  await page.click('.zoph-primary-nav [data-gaming-tab="objects"]');
  await page.locator('#interact-pane-objects').waitFor({ state: 'visible' });
}

const row = (page, text) => page.locator('#objects-rows tr.objects-row', { hasText: text });

// Presses Load, and again after a moment while the region is still sending (as the list's note says).
async function loadUntil(page, text) {
  for (let i = 0; i < 6; i++) {
    await page.locator('#objects-refresh:not([disabled])').click();
    try {
      await row(page, text).waitFor({ timeout: 4000 });
      return;
    } catch (_) { /* Load again */ }
  }
  await row(page, text).waitFor({ timeout: 1000 });
}
const menuItem = (page, label) => page.locator('#context-menu button[role="menuitem"]', { hasText: label });
const menuLabels = (page) => page.locator('#context-menu button[role="menuitem"]').allTextContents();
const REMOVALS = ['Return owner objects on this parcel...', 'Delete object...', 'Return object to owner...'];

// Whether what the pointer finds at the element's centre is the element (or inside it).
async function hitTestable(locator) {
  await locator.waitFor({ state: 'visible' });
  return locator.evaluate((e) => {
    const r = e.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return !!hit && (hit === e || e.contains(hit));
  });
}

// One left click on the row: its object alone is the one picked (the tools beside the list show
// it) and the menu that opens is its own.
async function clickRow(page, text) {
  await row(page, text).click();
  await menuItem(page, 'Show details').waitFor();
  await page.locator('#zoph-object-info dd', { hasText: text }).first().waitFor();
  const name = await page.locator('#zoph-object-info dt:text-is("Name") + dd').textContent();
  assert.equal(name, text, 'the row clicked is the object picked');
}

// Lines the grid prints from now on that match.
function gridLines(pattern) {
  const from = world.grid.lines.length;
  return () => world.grid.lines.slice(from).filter((l) => pattern.test(l));
}

async function waitFor(check, what, ms = 15000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`timed out waiting for ${what}`);
}

// To a region on the world map, arriving there: where its name is clicked, or at a place typed
// into the location box.
async function teleportOnMap(page, region, place) {
  await page.click('.zoph-primary-nav [data-gaming-tab="map"]');
  await page.locator('#map-view').waitFor({ state: 'visible' });
  if (place) {
    if (await page.getAttribute('#map-tools-toggle', 'aria-expanded') === 'false') await page.click('#map-tools-toggle');
    await page.fill('#map-location-input', place);
    await page.press('#map-location-input', 'Enter');
  } else {
    const label = page.locator(`.map-tile[title="${region}"] .map-tile-label`, { hasText: region });
    await label.waitFor({ timeout: 20000 });
    await label.click();
  }
  await page.locator('#map-info', { hasText: `${region} (` }).waitFor();
  await page.locator('#map-teleport:not([disabled])', { hasText: 'Teleport Here' }).click();
  await page.locator('#zoph-region-chip', { hasText: region }).waitFor({ timeout: 30000 });
  await page.locator('#teleport-progress-dialog').waitFor({ state: 'hidden', timeout: 5000 });
}

// Runs first: the other tests take objects out of the region.
test('names a busy region gives only when asked again fill in, and the objects are there after a teleport away and back', async (t) => {
  if (world.skipped(t)) return;
  // The region lets the first request for each object's properties go unanswered.
  world.grid.control('busy-properties on');
  t.after(() => world.grid.control('busy-properties off'));
  const { page } = await world.openResident(account('Quiet Tester'));
  await page.locator('#zoph-region-chip', { hasText: 'Zoph Test Region' }).waitFor({ timeout: 20000 });
  await openObjects(page);
  // Without a press of Load: the list asks again for what was not named, the arch whose root
  // stands 50 m off (brought in by its step, 20 m away) included.
  await row(page, 'Garden Arch').waitFor({ timeout: 15000 });
  await row(page, 'Welcome Sign').waitFor({ timeout: 5000 });
  await page.locator('#zoph-object-tool-status', { hasText: /objects listed\.$/ }).waitFor({ timeout: 10000 });
  assert.equal(await page.locator('#objects-rows .objects-row__name', { hasText: '(naming…)' }).count(), 0);
  world.grid.control('busy-properties off');

  // Away and back: the region sends its objects to the arriving resident again.
  await teleportOnMap(page, 'Zoph East Region');
  await teleportOnMap(page, 'Zoph Test Region', 'secondlife://Zoph%20Test%20Region/128/128/25');
  await openObjects(page);
  await loadUntil(page, 'Welcome Sign');
  await row(page, 'Garden Arch').waitFor({ timeout: 10000 });
  await screenshot(page, 'objects-after-teleport-back.png');
  await page.close();
});

test('a resident lists, inspects, touches, pays and returns the objects around them', async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(RESIDENT);
  // Opening the workspace lists what is around without a press of Load.
  await openObjects(page);
  await page.locator('#objects-rows tr.objects-row').first().waitFor({ timeout: 15000 });
  // A row whose name has not come yet says so; none is called unnamed.
  assert.equal(await page.locator('#objects-rows tr.objects-row', { hasText: '(unnamed)' }).count(), 0);
  await loadUntil(page, 'Welcome Sign');

  // Names and owners fill in as the region answers.
  await row(page, 'Tip Jar').filter({ hasText: 'Second Tester' }).waitFor({ timeout: 20000 });
  await page.locator('#objects-title', { hasText: /Nearby objects \(\d+ roots within 32m\)/ }).waitFor();
  // The status beside the list follows its rows: it counts the objects listed and those still
  // waiting for a name.
  assert.equal(await hitTestable(page.locator('#zoph-object-tool-status')), true);
  await page.waitForFunction(() => {
    const roots = /\((\d+) roots within/.exec(document.getElementById('objects-title').textContent);
    const naming = [...document.querySelectorAll('#objects-rows .objects-row__name')].filter((c) => c.textContent === '(naming…)').length;
    const listed = roots && `${roots[1]} object${roots[1] === '1' ? '' : 's'} listed`;
    const status = document.getElementById('zoph-object-tool-status').textContent;
    return !!roots && status === (naming ? `${listed}; ${naming} still waiting for a name from the simulator.` : `${listed}.`);
  }, null, { timeout: 15000 });

  // The arch's root stands 50 m away; its step, 20 m away, brought it in.
  const arch = row(page, '50.0 m');
  await arch.getByRole('button', { name: 'Show 1 linked prim' }).click();
  await row(page, 'Arch Step').waitFor();
  await screenshot(page, 'objects-list.png');
  await checkA11y(page, { include: '#interact-pane-objects' });

  // Details: owner, permissions, costs and the media link, from the keyboard.
  await row(page, 'Welcome Sign').focus();
  await page.keyboard.press('Enter');
  await menuItem(page, 'Show details').waitFor();
  await page.keyboard.press('Enter');
  const detail = page.locator('#objects-detail');
  await detail.getByRole('heading', { name: 'Welcome Sign' }).waitFor();
  await detail.locator('dd', { hasText: 'https://example.org/welcome' }).waitFor({ timeout: 15000 });
  await detail.locator('dt', { hasText: 'Land impact' }).waitFor();
  await detail.locator('dt', { hasText: 'Media (face 1)' }).waitFor();
  await detail.locator('dd', { hasText: 'Second Tester' }).first().waitFor({ timeout: 15000 });
  await screenshot(page, 'objects-detail.png');
  await checkA11y(page, { include: '#objects-detail' });

  // Touch from the dialog: the sign answers in nearby chat.
  await detail.getByRole('button', { name: 'Touch' }).click();
  await page.click('#objects-detail-close');
  await page.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
  await page.locator('text=Welcome to the test region.').first().waitFor({ timeout: 15000 });
  await openObjects(page);

  // Paying the tip jar L$ 10 after confirming; the grid records the amount.
  const paid = gridLines(/^objects: .* paid Tip Jar L\$10 \(type 5008\)/);
  await row(page, 'Tip Jar').click();
  await menuItem(page, 'Pay...').click();
  // One click: the object's own amounts come up as soon as the region's price reply is in.
  await menuItem(page, 'Pay L$ 10').waitFor();
  assert.deepEqual(await page.locator('#context-menu button').allTextContents(), ['Pay L$ 10', 'Pay L$ 20', 'Pay L$ 50', 'Other amount...']);
  await menuItem(page, 'Pay L$ 10').click();
  await page.locator('#confirm-message', { hasText: 'Pay L$ 10 to "Tip Jar"? This cannot be undone.' }).waitFor();
  await page.click('#confirm-ok');
  await page.locator('.toast', { hasText: 'Paid L$ 10.' }).waitFor();
  await waitFor(() => paid().length === 1, 'the grid to record the payment');
  // As on a real grid the money goes to the owner: the balance drops and Events keeps the receipt.
  await page.waitForFunction(() => document.getElementById('gaming-balance-value').textContent.trim() === '990', null, { timeout: 15000 });
  await page.click('.zoph-primary-nav [data-gaming-tab="events"]');
  await page.locator('#event-messages', { hasText: 'You paid Tip Jar L$10.' }).waitFor({ timeout: 15000 });
  await openObjects(page);

  // Returning the child row returns the linkset by its root; the list reloads without it, by
  // itself and quietly: none of the notes a press of Load gives.
  const returned = gridLines(/^objects: .* returned 5001$/);
  await page.evaluate(() => {
    const shown = new Set(document.querySelectorAll('.toast'));
    window.toastsSeen = [];
    new MutationObserver(() => {
      for (const t of document.querySelectorAll('.toast')) if (!shown.has(t)) { shown.add(t); window.toastsSeen.push(t.textContent); }
    }).observe(document.body, { childList: true, subtree: true });
  });
  await clickRow(page, 'Arch Step');
  // On her own parcel the resident may remove anything: every removal is offered.
  assert.deepEqual((await menuLabels(page)).filter((l) => REMOVALS.includes(l)), REMOVALS);
  assert.ok(await hitTestable(menuItem(page, 'Return object to owner...')), 'the menu is above the list');
  await menuItem(page, 'Return object to owner...').click();
  await page.locator('#confirm-dialog[open]', { hasText: 'Return Arch Step to its owner?' }).waitFor();
  await page.click('#confirm-ok');
  await page.locator('.toast', { hasText: 'Return request sent.' }).waitFor();
  await waitFor(() => returned().length === 1, 'the grid to get the root\'s DeRezObject');
  await row(page, 'Arch Step').waitFor({ state: 'detached', timeout: 15000 });
  await row(page, '50.0 m').waitFor({ state: 'detached' });
  await page.waitForTimeout(500);
  assert.deepEqual(await page.evaluate(() => window.toastsSeen), ['Return request sent.']);

  // Everything Second Tester left on the parcel goes back to him, after asking.
  await clickRow(page, 'Welcome Sign');
  await menuItem(page, 'Return owner objects on this parcel...').click();
  await page.locator('#confirm-dialog[open]', { hasText: 'Return all objects owned by Second Tester from this parcel?' }).waitFor();
  await screenshot(page, 'objects-return-owner.png');
  await checkA11y(page, { include: '#confirm-dialog' });
  await page.click('#confirm-ok');
  await page.locator('.toast', { hasText: "Returned Second Tester's objects from this parcel." }).waitFor();
  await page.close();
});

test('a resident sits on an object and walks to another from the object menu', async (t) => {
  if (world.skipped(t)) return;
  const { page } = await world.openResident(WALKER);
  await openObjects(page);
  await loadUntil(page, 'Test Chair');
  // On Test Resident's parcel a visitor removes nothing of another's: no removal is offered.
  const sideRemovals = async () => ({ delete: !(await page.isDisabled('#zoph-object-delete')), return: !(await page.isDisabled('#zoph-object-return')) });
  await clickRow(page, 'Welcome Sign');
  assert.deepEqual((await menuLabels(page)).filter((l) => REMOVALS.includes(l)), []);
  await page.keyboard.press('Escape');
  assert.deepEqual(await sideRemovals(), { delete: false, return: false }, 'nor beside the list');
  const posture = page.locator('#interact-state');
  assert.equal(await posture.textContent(), 'standing');
  // His own chair he may delete, but not return: the land is not his.
  await clickRow(page, 'Test Chair');
  assert.deepEqual((await menuLabels(page)).filter((l) => REMOVALS.includes(l)), ['Delete object...']);
  assert.deepEqual(await sideRemovals(), { delete: true, return: false });
  await menuItem(page, 'Sit on').click();
  // The posture bar above the list follows the sit: sitting down, then seated.
  await page.waitForFunction(() => /^sitting/.test(document.getElementById('interact-state').textContent));
  assert.ok(await hitTestable(posture), 'the posture bar is on screen');
  await page.locator('#interact-state', { hasText: /^sitting$/ }).waitFor({ timeout: 15000 });
  assert.ok(await hitTestable(page.locator('#interact-stand:not([disabled])')), 'Stand up is in reach');
  await screenshot(page, 'objects-seated.png');
  // Seated on it, the chair's own Sit on is offered disabled.
  await waitFor(async () => {
    await page.keyboard.press('Escape');
    await row(page, 'Test Chair').click();
    return menuItem(page, 'Sit on').isDisabled();
  }, 'the seat to be taken');
  await page.keyboard.press('Escape');
  await page.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
  await page.locator('#gaming-sit-state', { hasText: 'SITTING' }).waitFor();
  await page.click('#gaming-stand');
  await page.locator('#gaming-sit-state', { hasText: 'STANDING' }).waitFor({ timeout: 15000 });
  await openObjects(page);
  // Sitting on the ground and standing up from the posture bar itself.
  await page.locator('#interact-state', { hasText: 'standing' }).waitFor({ timeout: 15000 });
  await page.click('#interact-sit-ground');
  await page.locator('#interact-state', { hasText: /^sitting$/ }).waitFor({ timeout: 15000 });
  await page.click('#interact-stand');
  await page.locator('#interact-state', { hasText: 'standing' }).waitFor({ timeout: 15000 });
  await checkA11y(page, { include: '#gaming-pane-objects' });

  await row(page, 'Welcome Sign').click();
  await menuItem(page, 'Walk to').click();
  // The movement card's walk form shows the avatar's position ("Current X (126.4)"); the walk
  // ends within a step of the sign at (126, 126).
  const shown = async (id) => page.$eval(id, (e) => Number((/\(([-\d.]+)\)/.exec(e.placeholder) || [])[1]));
  await waitFor(async () => Math.hypot((await shown('#gaming-walk-x')) - 126, (await shown('#gaming-walk-y')) - 126) < 1.6,
    'the avatar to reach the sign', 20000);
  await screenshot(page, 'objects-walk.png');
  await page.close();
});

test('a region of hundreds of objects lists every one, and the keyboard walks the whole list', async (t) => {
  if (world.skipped(t)) return;
  const { page } = await world.openResident(RESIDENT);
  world.grid.control('objects 700');
  await openObjects(page);
  await page.selectOption('#objects-range', '384');
  const roots = () => page.$eval('#objects-title', (e) => Number((/\((\d+) roots/.exec(e.textContent) || [])[1] || 0));
  // The region's updates take a moment to arrive: Load again until the list holds them all.
  await waitFor(async () => {
    await page.locator('#objects-refresh:not([disabled])').click();
    await page.locator('#objects-refresh:not([disabled])').waitFor();
    return (await roots()) >= 700;
  }, 'the 700 objects to be listed', 30000);
  assert.ok((await page.locator('#objects-rows tr.objects-row').count()) < 200, 'only the rows in view are drawn');
  const focusedRow = page.locator('#objects-rows tr.objects-row:focus');
  await page.focus('#objects-rows tr.objects-row');
  await page.keyboard.press('End');
  // The list scrolls to the focused row on the next frame.
  await waitFor(() => hitTestable(focusedRow), 'the last row to be shown where the pointer finds it', 5000);
  const distances = await page.$$eval('#objects-rows tr.objects-row .objects-row__distance', (cells) => cells.map((c) => parseFloat(c.textContent)));
  assert.equal(parseFloat(await focusedRow.locator('.objects-row__distance').textContent()), Math.max(...distances), 'the farthest is last');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Home');
  await waitFor(() => hitTestable(focusedRow), 'the first row to be shown where the pointer finds it', 5000);
  assert.equal(parseFloat(await focusedRow.locator('.objects-row__distance').textContent()), Math.min(...(await page.$$eval('#objects-rows tr.objects-row .objects-row__distance', (cells) => cells.map((c) => parseFloat(c.textContent))))));
  await checkA11y(page, { include: '#gaming-pane-objects' });
  await screenshot(page, 'objects-many.png');
  await page.close();
});
