// The world map on the two-region test grid, as a resident uses it: the map shows both regions
// named, with tiles and resident counts; a typed region name and Teleport Here take the resident
// east with the progress dialog; a landmark brings them back; Teleport Home works from the keys;
// an empty square fails and the button comes back; a tracked region stays tracked after a reload.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, expectShell, screenshot, submitLogin, chooseGrid, useTestGrid } from './browser.mjs';

const world = useTestGrid('map');
const ANN = account('Test Resident');

async function openWorld(page) {
  await page.click('[data-gaming-tab="map"]');
  await page.locator('#map-view').waitFor({ state: 'visible' });
}

const tile = (page, name) => page.locator('.map-tile', { has: page.locator('.map-tile__name', { hasText: name }) });

async function teleportAndArrive(page, start, centre) {
  const dialog = page.locator('#teleport-progress-dialog');
  await start();
  await dialog.waitFor({ state: 'visible', timeout: 15000 });
  await page.locator('#teleport-progress-title', { hasText: 'Teleporting' }).waitFor();
  await dialog.waitFor({ state: 'hidden', timeout: 20000 });
  await page.locator('#map-centre', { hasText: `Centre: ${centre}` }).waitFor({ timeout: 15000 });
  await page.locator('#zoph-region-chip', { hasText: centre }).waitFor({ timeout: 15000 });
}

test('a resident finds the other region, teleports there and home, and tracks a region', async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(ANN);
  await openWorld(page);

  // Both regions are on the map: named, with their tiles, the resident counted at home.
  await tile(page, 'Zoph Test Region').waitFor({ timeout: 20000 });
  await tile(page, 'Zoph East Region').waitFor({ timeout: 20000 });
  await tile(page, 'Zoph Test Region').locator('img').waitFor({ state: 'visible', timeout: 20000 });
  await tile(page, 'Zoph East Region').locator('img').waitFor({ state: 'visible', timeout: 20000 });
  await tile(page, 'Zoph Test Region').locator('.map-tile__count', { hasText: '1 resident' }).waitFor({ timeout: 20000 });
  await page.locator('#map-centre', { hasText: 'Centre: Zoph Test Region' }).waitFor();
  await screenshot(page, 'map-view.png');
  await checkA11y(page, { include: '#map-view' });

  // Typed by name, then Teleport Here: the dialog shows and the map follows the resident east.
  await page.fill('#map-location', 'zoph east region');
  await teleportAndArrive(page, () => page.click('#map-teleport'), 'Zoph East Region');
  await tile(page, 'Zoph East Region').locator('.map-tile__count', { hasText: '1 resident' }).waitFor({ timeout: 20000 });
  await tile(page, 'Zoph Test Region').locator('.map-tile__count', { hasText: '0 residents' }).waitFor({ timeout: 20000 });
  assert.equal(await page.inputValue('#map-location'), 'Zoph East Region (128, 128, 25)');
  await screenshot(page, 'map-east.png');

  // Back through a landmark of the login region.
  const plaza = page.locator('#landmarks-list li', { hasText: 'Home plaza' });
  await plaza.waitFor({ timeout: 20000 });
  await teleportAndArrive(page, () => plaza.getByRole('button', { name: 'Teleport to Home plaza' }).click(), 'Zoph Test Region');

  // Home (in this region), from the keyboard alone.
  await page.locator('#map-location').focus();
  for (let i = 0; i < 6; i += 1) {
    if (await page.evaluate(() => document.activeElement && document.activeElement.id) === 'map-home') break;
    await page.keyboard.press('Tab');
  }
  assert.equal(await page.evaluate(() => document.activeElement.id), 'map-home');
  await teleportAndArrive(page, () => page.keyboard.press('Enter'), 'Zoph Test Region');

  // An empty square: the teleport fails, the dialog closes and the button is back.
  const empty = page.locator('.map-tile.map-tile--empty').first();
  await empty.waitFor({ timeout: 20000 });
  await empty.click();
  await page.click('#map-teleport');
  await page.locator('#map-status', { hasText: 'Teleport failed: No region found at that location.' }).waitFor({ timeout: 15000 });
  await page.locator('#teleport-progress-dialog').waitFor({ state: 'hidden' });
  await page.locator('#map-teleport', { hasText: 'Teleport Here' }).waitFor();
  assert.equal(await page.locator('#map-teleport').isEnabled(), true);

  // Track the east region; it is still tracked after a reload.
  await tile(page, 'Zoph East Region').click();
  await page.click('#map-track');
  await page.locator('#map-tracked', { hasText: 'Zoph East Region' }).waitFor();
  await page.reload();
  if (await page.locator('#zoph-login-password, #login-password').first().isVisible().catch(() => false)) {
    await chooseGrid(page, world.loginUrl);
    await submitLogin(page, ANN);
    await expectShell(page);
  } else {
    await expectShell(page);
  }
  await openWorld(page);
  await page.locator('#map-tracked', { hasText: 'Zoph East Region' }).waitFor({ timeout: 15000 });
  await screenshot(page, 'map-tracked.png');
  await page.close();
});
