// The world map on the two-region test grid, as a resident uses it: both regions named, rated
// and counted on their tiles, the grid's residents online from its statistics feed; the wheel,
// the zoom range and its buttons zoom, a drag moves the view; a land marker is picked and the
// teleport started with the keyboard alone; a landmark opened from its context menu brings the
// resident back; Teleport Home from the keys; an empty square fails and the button comes back; a
// region found by the world search is tracked, stays tracked after a reload and is removed; the
// tiles switch hides the tiles. With two residents in one region, the one who teleports to the
// other region arrives there and the other stays where it was. A teleport the grid never ends
// (the region falls silent after its progress) is left by Cancel or by Escape at once, the map's
// teleport working again; the grid speaking again, a teleport from the map arrives. A teleport
// finished twice, to two destinations that never answer, leaves the resident in the region left,
// heard there, and the session goes on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  account, checkA11y, coveredBy, hitAsShown, expectShell, screenshot, submitLogin, chooseGrid, useTestGrid, startHost, launchBrowser, openLogin,
} from './browser.mjs';

const world = useTestGrid('map');
const ANN = account('Test Resident');

async function openWorld(page) {
  await page.click('[data-gaming-tab="map"]');
  await page.locator('#map-view').waitFor({ state: 'visible' });
}

const tile = (page, name) => page.locator(`.map-tile[title="${name}"]`);
// The zoom counts the squares across the map's shorter side; the longer side is filled.
const perSide = (page, n) => page.waitForFunction((want) => {
  const tiles = [...document.querySelectorAll('.map-tile')];
  const cols = new Set(tiles.map((t) => t.dataset.gridX)).size;
  const rows = new Set(tiles.map((t) => t.dataset.gridY)).size;
  return Math.min(cols, rows) === want;
}, n);
const firstSquare = (page) => page.locator('.map-tile').first().evaluate((t) => [Number(t.dataset.gridX), Number(t.dataset.gridY)]);
const focusedId = (page) => page.evaluate(() => {
  const el = document.activeElement;
  return (el && (el.id || el.getAttribute('aria-label') || el.textContent.trim())) || '';
});

async function teleportAndArrive(page, start, region) {
  const dialog = page.locator('#teleport-progress-dialog');
  await start();
  await dialog.waitFor({ state: 'visible', timeout: 15000 });
  await page.locator('#teleport-progress-title', { hasText: 'Teleporting' }).waitFor();
  await dialog.waitFor({ state: 'hidden', timeout: 20000 });
  await page.locator('#map-info', { hasText: `${region} (` }).waitFor({ timeout: 15000 });
  await page.locator('#zoph-region-chip', { hasText: region }).waitFor({ timeout: 15000 });
  await page.waitForFunction(() => {
    const b = document.getElementById('map-teleport');
    return b && !b.disabled && b.textContent === 'Teleport Here';
  }, null, { timeout: 5000 });
}

// Presses a key until the wanted element has the focus (a bounded walk through the page).
async function tabTo(page, wanted, key = 'Tab', limit = 80) {
  for (let i = 0; i < limit; i += 1) {
    if (wanted.test(await focusedId(page))) return;
    await page.keyboard.press(key);
  }
  assert.match(await focusedId(page), wanted);
}

test('a resident zooms, drags, picks a marker and teleports on the map, and tracks a region', async (t) => {
  if (world.skipped(t)) return;
  // A browser host of its own, told where the grid publishes its statistics.
  const host = await startHost(['--statistics-feed', new URL('/statistics.txt', world.loginUrl).href]);
  const browser = await launchBrowser();
  t.after(async () => { await browser.close(); await host.stop(); });
  const page = await openLogin(browser.context, host.url, world.loginUrl);
  await submitLogin(page, ANN);
  await expectShell(page);
  await openWorld(page);

  // Both regions are on the map: named and rated, with their tiles, the resident counted at home.
  const home = tile(page, 'Zoph Test Region');
  const east = tile(page, 'Zoph East Region');
  await home.locator('.map-tile-label', { hasText: '(G)' }).waitFor({ timeout: 20000 });
  await east.locator('.map-tile-label', { hasText: 'Zoph East Region' }).waitFor({ timeout: 20000 });
  await home.locator('img[src]').waitFor({ state: 'visible', timeout: 20000 });
  await east.locator('img[src]').waitFor({ state: 'visible', timeout: 20000 });
  await home.locator('.map-tile-label__agents', { hasText: '1' }).waitFor({ timeout: 20000 });
  await page.locator('.map-marker--self').waitFor({ state: 'visible' });
  await page.locator('.zoph-map-telehub[title="Telehub"]').waitFor({ state: 'visible', timeout: 20000 });
  await page.locator('#zoph-world-map-loading').waitFor({ state: 'hidden', timeout: 20000 });
  await perSide(page, 7);
  // The world tools beside the map: the grid's figure, an empty tracker, the zoom range at 7.
  await page.locator('#zoph-world-residents-online', { hasText: '48,213' }).waitFor({ timeout: 15000 });
  await page.locator('#zoph-world-tracker-list', { hasText: 'No tracked regions yet.' }).waitFor();
  assert.equal(await page.inputValue('#zoph-world-zoom'), '7');
  await screenshot(page, 'map-view.png', { fullPage: true });
  await checkA11y(page, { include: '#map-view' });

  // The wheel zooms in to 5 tiles a side, the button back out to 7.
  const canvasBox = await page.locator('#map-canvas').boundingBox();
  const cx = canvasBox.x + canvasBox.width / 2;
  const cy = canvasBox.y + canvasBox.height / 2;
  await page.mouse.move(cx, cy);
  await page.mouse.wheel(0, -120);
  await perSide(page, 5);
  assert.equal(await page.inputValue('#zoph-world-zoom'), '5', 'the range follows the wheel');
  await page.click('#zoph-world-zoom-out');
  await perSide(page, 7);
  // The range from the keys: one step left is 5 a side; zoom in from there is 3, zoom out back to 7.
  await page.locator('#zoph-world-zoom').focus();
  await page.keyboard.press('ArrowLeft');
  await perSide(page, 5);
  await page.click('#zoph-world-zoom-in');
  await perSide(page, 3);
  assert.equal(await page.inputValue('#zoph-world-zoom'), '3');
  await page.click('#zoph-world-zoom-out');
  await page.click('#zoph-world-zoom-out');
  await perSide(page, 7);

  // A drag to the left moves the view east; "My location" brings it back.
  const [x0, y0] = await firstSquare(page);
  const size = await page.locator('.map-tile').first().evaluate((el) => el.getBoundingClientRect().width);
  await page.mouse.move(cx, cy);
  await page.mouse.down();
  await page.mouse.move(cx - size * 1.6, cy, { steps: 6 });
  await page.mouse.up();
  await page.waitForFunction((x) => Number(document.querySelector('.map-tile').dataset.gridX) === x + 2, x0);
  assert.deepEqual(await firstSquare(page), [x0 + 2, y0]);
  await screenshot(page, 'map-dragged.png');
  await page.click('#map-center-self');
  await page.waitForFunction((x) => Number(document.querySelector('.map-tile').dataset.gridX) === x, x0);

  // From here on the keyboard alone: zoom in with "+", walk to the land marker, pick it, walk
  // back to Teleport Here and press Enter.
  await page.locator('#map-location-input').focus();
  await tabTo(page, /\(G\)/);
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('map-tile')), true, 'one square of the map takes the keyboard');
  await page.keyboard.press('+');
  await page.keyboard.press('+');
  await perSide(page, 3);
  await page.locator('.zoph-map-land-sale').waitFor({ state: 'visible', timeout: 20000 });
  await tabTo(page, /^Meadow lot/);
  await page.keyboard.press('Enter');
  await page.locator('#map-info', { hasText: 'Zoph East Region (64, 192, ' }).waitFor();
  await page.locator('.map-marker--target').waitFor({ state: 'visible' });
  await screenshot(page, 'map-marker-picked.png');
  await tabTo(page, /^map-teleport$/, 'Shift+Tab');
  await teleportAndArrive(page, () => page.keyboard.press('Enter'), 'Zoph East Region');
  await east.locator('.map-tile-label__agents', { hasText: '1' }).waitFor({ timeout: 20000 });
  await screenshot(page, 'map-east.png');

  // Back through a landmark: its dialog finds the place, Teleport takes the resident there.
  const plaza = page.locator('.map-landmark', { hasText: 'Home plaza' });
  await plaza.waitFor({ timeout: 20000 });
  // Scrolled to first: the menu closes on any scroll, and the click's own scrolling comes late.
  await plaza.scrollIntoViewIfNeeded();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await plaza.click({ button: 'right' });
  await page.locator('#edit-context-menu .context-menu__item', { hasText: 'Open landmark' }).click();
  const dialog = page.locator('#landmark-dialog');
  await dialog.waitFor({ state: 'visible' });
  await page.waitForFunction(() => !document.getElementById('landmark-slurl').textContent.startsWith('Looking up'), null, { timeout: 15000 });
  await screenshot(page, 'map-landmark-dialog.png');
  await checkA11y(page, { include: '#landmark-dialog' });
  await teleportAndArrive(page, () => page.click('#landmark-teleport'), 'Zoph Test Region');
  // The landmark's teleport folded the map controls away; the resident opens them again.
  assert.equal(await page.getAttribute('#map-tools-toggle', 'aria-expanded'), 'false');
  await page.click('#map-tools-toggle');
  assert.equal(await page.getAttribute('#map-tools-toggle', 'aria-label'), 'Hide map controls');

  // Home (in this region), from the keyboard alone.
  await page.locator('#map-location-input').focus();
  await tabTo(page, /^map-teleport-home$/);
  await teleportAndArrive(page, () => page.keyboard.press('Enter'), 'Zoph Test Region');

  // Empty water: where the grid has no region the map says so, gives no address and offers no
  // teleport; a region again, and Teleport Here is back.
  const empty = page.locator('.map-tile.map-tile--empty').first();
  await empty.waitFor({ timeout: 20000 });
  await empty.click();
  await page.locator('#map-info', { hasText: 'No region here' }).waitFor();
  assert.equal(await page.inputValue('#map-location-input'), '', 'no made-up address');
  assert.equal(await page.locator('#map-teleport').isDisabled(), true, 'no teleport to empty water');
  await screenshot(page, 'map-empty-water.png');
  // A place typed over the water, without Enter, is what Teleport Here takes.
  await page.locator('#map-location-input').focus();
  await page.keyboard.type('Zoph East Region');
  const here = page.locator('#map-teleport');
  assert.equal(await here.isDisabled(), false, 'a typed place can be teleported to');
  assert.equal(await page.locator('#map-info').textContent().then((t) => t.includes('No region here')), false);
  assert.equal(await hitAsShown(here), true);
  await teleportAndArrive(page, () => here.click(), 'Zoph East Region');
  await home.locator('.map-tile-label', { hasText: 'Zoph Test Region' }).click();
  await page.locator('#map-info', { hasText: 'Zoph Test Region (' }).waitFor();
  await page.locator('#map-teleport:not([disabled])', { hasText: 'Teleport Here' }).waitFor({ timeout: 15000 });
  // A grid given by its login address has no maps address of its own: the location link.
  assert.match(await page.inputValue('#map-location-input'), /^secondlife:\/\/Zoph%20Test%20Region\/\d+\/\d+\/\d+$/);

  // The world search finds the east region from the keys; Track Region puts it in the tracker.
  await page.locator('#zoph-world-query').focus();
  // Typed in another case, the exact name finds the region as the grid writes it, with its
  // rating and the residents there.
  await page.keyboard.type('zoph EAST region');
  await page.keyboard.press('Enter');
  const result = page.locator('#zoph-world-result');
  await result.locator('h4', { hasText: /^Zoph East Region$/ }).waitFor({ timeout: 15000 });
  await result.locator('p', { hasText: /^\S+ (General|Moderate|Adult)$/ }).waitFor({ timeout: 15000 });
  await result.locator('#zoph-world-result-population', { hasText: /\d+ residents?$/ }).waitFor({ timeout: 15000 });
  await tabTo(page, /Track Region/);
  await page.keyboard.press('Enter');
  const tracked = page.locator('#zoph-world-tracker-list .zoph-world-track-row', { hasText: 'Zoph East Region' });
  await tracked.waitFor();
  await tracked.locator('.zoph-world-track-row__line', { hasText: '128, 128, 25' }).waitFor();
  await page.locator('#toast-container', { hasText: 'Tracking Zoph East Region.' }).waitFor();
  // Twice is once.
  await result.getByRole('button', { name: /Track Region/ }).click();
  await page.locator('#toast-container', { hasText: 'That region is already tracked.' }).waitFor();
  assert.equal(await page.locator('.zoph-world-track-row').count(), 1);
  await screenshot(page, 'map-tracker.png', { fullPage: true });
  await checkA11y(page, { include: '#zoph-world-tools-host' });

  // Still tracked after a reload.
  await page.reload();
  await page.waitForSelector('#screen-login:not([aria-busy="true"])', { state: 'attached' });
  if (await page.locator('#zoph-login-password, #login-password').first().isVisible().catch(() => false)) {
    await chooseGrid(page, world.loginUrl);
    await submitLogin(page, ANN);
  }
  await expectShell(page);
  await openWorld(page);
  await tracked.waitFor({ timeout: 15000 });
  // Its pin shows it on the map.
  await tracked.getByRole('button', { name: 'Show Zoph East Region on map' }).click();
  await page.locator('#map-info', { hasText: 'Zoph East Region (128, 128, ' }).waitFor();

  // The tiles switch off: the squares stay, their pictures go; on again, they are back.
  await home.locator('img[src]').waitFor({ state: 'visible', timeout: 20000 });
  await page.getByLabel('Tiles', { exact: true }).uncheck();
  await page.waitForFunction(() => document.getElementById('panel-map').classList.contains('zoph-world-no-tiles'));
  await home.waitFor({ state: 'visible' });
  await home.locator('img').first().waitFor({ state: 'hidden' });
  await screenshot(page, 'map-no-tiles.png');
  await page.getByLabel('Tiles', { exact: true }).check();
  await home.locator('img[src]').waitFor({ state: 'visible', timeout: 20000 });

  // Removed from the keys alone.
  await page.locator('#zoph-world-landmarks-shortcut').focus();
  await tabTo(page, /^Remove Zoph East Region$/);
  await page.keyboard.press('Enter');
  await page.locator('#zoph-world-tracker-list', { hasText: 'No tracked regions yet.' }).waitFor();

  // The Landmarks shortcut turns the search to landmarks and puts the keys in the query.
  await page.click('#zoph-world-landmarks-shortcut');
  assert.equal(await page.getAttribute('[data-world-kind="landmarks"]', 'aria-pressed'), 'true');
  assert.equal(await focusedId(page), 'zoph-world-query');

  // Friends are found by their names, in any case, and shown by name; IM opens the conversation.
  await page.click('[data-world-kind="friends"]');
  for (const query of ['second', 'SECOND TESTER']) {
    await page.locator('#zoph-world-query').fill(query);
    await page.keyboard.press('Enter');
    const row = page.locator('#zoph-world-results .zoph-world-person-result');
    await row.first().waitFor({ timeout: 15000 });
    assert.equal(await row.count(), 1, query);
    const text = await row.locator('span').textContent();
    assert.match(text, /second/i, query);
    assert.doesNotMatch(text, /[0-9a-f]{8}-[0-9a-f]{4}-/i, 'a name, not an id');
  }
  await page.locator('#zoph-world-query').fill('nobody by this name');
  await page.keyboard.press('Enter');
  await page.locator('#zoph-world-results', { hasText: 'No friends match that search.' }).waitFor();
  await page.locator('#zoph-world-query').fill('second');
  await page.keyboard.press('Enter');
  await page.locator('#zoph-world-results .zoph-world-person-result').getByRole('button', { name: 'IM' }).click();
  await page.locator('#im-thread-name', { hasText: /second/i }).waitFor({ state: 'visible', timeout: 15000 });
  await page.close();
});

test('of two residents in one region, the one who teleports arrives and the other stays', async (t) => {
  if (world.skipped(t)) return;
  const goer = (await world.openResident(account('Second Tester'))).page;
  const stayer = (await world.openResident(account('Walk Tester'))).page;
  for (const page of [goer, stayer]) await page.locator('#zoph-region-chip', { hasText: 'Zoph Test Region' }).waitFor({ timeout: 20000 });

  // The goer picks the east region on the map and presses Teleport Here.
  await openWorld(goer);
  const eastLabel = tile(goer, 'Zoph East Region').locator('.map-tile-label', { hasText: 'Zoph East Region' });
  await eastLabel.waitFor({ timeout: 20000 });
  assert.equal(await coveredBy(eastLabel), '', 'the east square\'s name is on top where it is shown');
  await eastLabel.click();
  await goer.locator('#map-info', { hasText: 'Zoph East Region (' }).waitFor();
  const teleport = goer.locator('#map-teleport:not([disabled])', { hasText: 'Teleport Here' });
  assert.equal(await coveredBy(teleport), '', 'Teleport Here is on top where it is shown');
  await teleportAndArrive(goer, () => teleport.click(), 'Zoph East Region');
  await screenshot(goer, 'map-two-residents-goer.png');
  // A grid line that names the goer reaches the region the goer is now in.
  world.grid.control(`im-offer ${account('Second Tester').id} Notes from the east`);
  await goer.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
  await goer.locator('#gaming-chat-offers .msg', { hasText: 'Notes from the east' }).waitFor({ state: 'visible', timeout: 15000 });

  // The other resident is where it was: its region, its map and its own teleport button.
  await openWorld(stayer);
  await stayer.locator('#zoph-region-chip', { hasText: 'Zoph Test Region' }).waitFor();
  await stayer.locator('.map-marker--self').waitFor({ state: 'visible', timeout: 20000 });
  const onHome = await stayer.evaluate(() => {
    const me = document.querySelector('.map-marker--self').getBoundingClientRect();
    const home = document.querySelector('.map-tile[title="Zoph Test Region"]').getBoundingClientRect();
    const x = me.left + me.width / 2, y = me.top + me.height / 2;
    return x >= home.left && x <= home.right && y >= home.top && y <= home.bottom;
  });
  assert.equal(onHome, true, 'the one who stayed is drawn on its own region');
  assert.equal(await stayer.locator('#teleport-progress-dialog').isVisible(), false, 'no teleport was shown to the one who stayed');
  assert.match(await stayer.textContent('#zoph-region-chip'), /Zoph Test Region/);
  await screenshot(stayer, 'map-two-residents-stayer.png');
  await goer.close();
  await stayer.close();
});

test('a teleport the grid never ends: Cancel and Escape end the wait at once, and a later teleport arrives', async (t) => {
  if (world.skipped(t)) return;
  const { page } = await world.openResident(account('Script Tester'));
  await page.locator('#zoph-region-chip', { hasText: 'Zoph Test Region' }).waitFor({ timeout: 20000 });
  await openWorld(page);
  const eastLabel = tile(page, 'Zoph East Region').locator('.map-tile-label', { hasText: 'Zoph East Region' });
  await eastLabel.waitFor({ timeout: 20000 });
  await eastLabel.click();
  await page.locator('#map-info', { hasText: 'Zoph East Region (' }).waitFor();
  const here = page.locator('#map-teleport:not([disabled])', { hasText: 'Teleport Here' });
  const dialog = page.locator('#teleport-progress-dialog');
  const cancel = page.locator('#teleport-progress-cancel');

  for (const how of ['Cancel', 'Escape']) {
    // The region sends its start and progress, then nothing more.
    world.grid.control('stall-teleport');
    await here.click();
    await dialog.waitFor({ state: 'visible', timeout: 15000 });
    await page.locator('#teleport-progress-label', { hasText: 'Sending to destination...' }).waitFor({ timeout: 15000 });
    assert.equal(await coveredBy(cancel), '', 'Cancel is on top in the dialog');
    assert.equal(await page.evaluate(() => document.activeElement && document.activeElement.id), 'teleport-progress-cancel', 'the keys start on Cancel');
    if (how === 'Cancel') {
      await screenshot(page, 'map-teleport-stalled.png');
      await checkA11y(page, { include: '#teleport-progress-dialog' });
      await cancel.click();
    } else {
      await page.keyboard.press('Escape');
    }
    await dialog.waitFor({ state: 'hidden', timeout: 3000 });
    // Every teleport control works again, the grid still silent.
    await here.waitFor({ timeout: 3000 });
    assert.equal(await page.locator('#map-teleport-home').isDisabled(), false, `Teleport Home after ${how}`);
    world.grid.control('silent off');
  }

  // The grid answers again: a teleport from the map arrives.
  await teleportAndArrive(page, () => here.click(), 'Zoph East Region');
  await page.close();
});

// Every toast the page shows from now on, so that one told too early or too late cannot slip by.
async function watchToasts(page) {
  await page.evaluate(() => {
    window.toastsSeen = [];
    new MutationObserver(() => {
      for (const el of document.querySelectorAll('#toast-container .toast')) {
        if (!el.dataset.seen) { el.dataset.seen = '1'; window.toastsSeen.push(el.textContent); }
      }
    }).observe(document.getElementById('toast-container'), { childList: true, subtree: true });
  });
}

async function pickEast(page) {
  await openWorld(page);
  const east = tile(page, 'Zoph East Region').locator('.map-tile-label', { hasText: 'Zoph East Region' });
  await east.waitFor({ timeout: 20000 });
  await east.click();
  await page.locator('#map-info', { hasText: 'Zoph East Region (' }).waitFor();
}

async function sayNearby(page, text) {
  await page.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
  await page.fill('#gaming-chat-input', text);
  await page.press('#gaming-chat-input', 'Enter');
}

// Opens the conversation with the resident named so in the IM view and waits for the text there.
async function readIm(page, name, text) {
  await page.click('[data-zoph-social-tab="im"]');
  await page.locator('#im-sessions .im-session__open', { hasText: name }).click({ timeout: 15000 });
  await page.locator('#im-messages', { hasText: text }).waitFor({ timeout: 15000 });
}

test('a destination that never answers leaves the resident where they were, heard there, and the next teleport arrives; a teleport under way shows on a reloaded page', { timeout: 180000 }, async (t) => {
  if (world.skipped(t)) return;
  const { page } = await world.openResident(account('Quiet Tester'));
  const { page: other } = await world.openResident(account('Ao Tester'));
  for (const p of [page, other]) await p.locator('#zoph-region-chip', { hasText: 'Zoph Test Region' }).waitFor({ timeout: 20000 });
  await watchToasts(page);
  await pickEast(page);
  const here = page.locator('#map-teleport:not([disabled])', { hasText: 'Teleport Here' });
  const dialog = page.locator('#teleport-progress-dialog');

  // The destination is named, then keeps silent: no arrival is told, the teleport ends in words
  // and every teleport control works again.
  world.grid.control('stall-arrival');
  await here.click();
  await dialog.waitFor({ state: 'visible', timeout: 15000 });
  await page.locator('#toast-container', { hasText: 'The destination region did not answer.' }).waitFor({ timeout: 30000 });
  await dialog.waitFor({ state: 'hidden', timeout: 3000 });
  assert.deepEqual((await page.evaluate(() => window.toastsSeen)).filter((s) => /Arrived|reconnecting/i.test(s)), [], 'no arrival, no lost connection');
  await here.waitFor({ timeout: 3000 });
  assert.equal(await hitAsShown(here), true, 'Teleport Here can be pressed again');
  assert.equal(await page.locator('#map-teleport-home').isDisabled(), false);
  await screenshot(page, 'map-silent-destination.png');

  // Back in the region the teleport left: it is named, and what the resident says there is heard.
  await page.locator('#zoph-region-chip', { hasText: 'Zoph Test Region' }).waitFor();
  await sayNearby(page, 'Back where I was');
  await other.locator('#gaming-chat-messages .gaming-chat-text', { hasText: 'Back where I was' }).waitFor({ timeout: 15000 });
  // And an IM reaches the resident there and the answer reaches the sender.
  await other.evaluate(([to, text]) => QuorBridge.invoke('sl_im_send', { toId: to, text }), [account('Quiet Tester').id, 'Are you back?']);
  await readIm(page, /Ao Tester|ao\.tester/, 'Are you back?');
  await page.fill('#im-input', 'Yes, back here');
  await page.press('#im-input', 'Enter');
  await readIm(other, /Quiet Tester|quiet\.tester/, 'Yes, back here');
  // The next teleport arrives (the destination that was silent answers by now).
  await pickEast(page);
  await teleportAndArrive(page, () => here.click(), 'Zoph East Region');
  // The grid hands an IM on to the region the resident is in now.
  await other.evaluate(([to, text]) => QuorBridge.invoke('sl_im_send', { toId: to, text }), [account('Quiet Tester').id, 'And in the east?']);
  await page.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
  await readIm(page, /Ao Tester|ao\.tester/, 'And in the east?');
  await page.close();

  // A page opened while a teleport waits shows the teleport, and its Cancel ends the wait.
  await pickEast(other);
  world.grid.control('stall-teleport');
  await other.locator('#map-teleport:not([disabled])', { hasText: 'Teleport Here' }).click();
  await other.locator('#teleport-progress-dialog').waitFor({ state: 'visible', timeout: 15000 });
  await other.reload();
  await expectShell(other);
  const shown = other.locator('#teleport-progress-dialog');
  await shown.waitFor({ state: 'visible', timeout: 15000 });
  const cancel = other.locator('#teleport-progress-cancel');
  assert.equal(await coveredBy(cancel), '', 'Cancel is on top after the reload');
  await cancel.click();
  await shown.waitFor({ state: 'hidden', timeout: 3000 });
  world.grid.control('silent off');
  await other.close();
});

test('a teleport finished twice to two silent destinations leaves the resident in the region left, heard there, the session kept', { timeout: 180000 }, async (t) => {
  if (world.skipped(t)) return;
  const { page } = await world.openResident(account('Bulk Tester'));
  const { page: other } = await world.openResident(account('Large Tester'));
  for (const p of [page, other]) await p.locator('#zoph-region-chip', { hasText: 'Zoph Test Region' }).waitFor({ timeout: 20000 });
  await watchToasts(page);
  await pickEast(page);
  const here = page.locator('#map-teleport:not([disabled])', { hasText: 'Teleport Here' });
  const dialog = page.locator('#teleport-progress-dialog');

  // The destination is named and keeps silent; 3 s later the teleport is finished again, to a
  // region that is down. The teleport ends in words, once, and the resident is where it began.
  world.grid.control('stall-arrival twice');
  await here.click();
  const since = Date.now();
  await dialog.waitFor({ state: 'visible', timeout: 15000 });
  await page.locator('#toast-container', { hasText: 'The destination region did not answer.' }).waitFor({ timeout: 40000 });
  await dialog.waitFor({ state: 'hidden', timeout: 3000 });
  await page.locator('#zoph-region-chip', { hasText: 'Zoph Test Region' }).waitFor({ timeout: 15000 });
  await sayNearby(page, 'Still here after two finishes');
  await other.locator('#gaming-chat-messages .gaming-chat-text', { hasText: 'Still here after two finishes' }).waitFor({ timeout: 20000 });
  // Past the time the way back would have given up on a silent region (about 33 s after the
  // teleport), the session is still there and the resident still heard.
  await page.waitForTimeout(Math.max(0, 36000 - (Date.now() - since)));
  await sayNearby(page, 'And still here');
  await other.locator('#gaming-chat-messages .gaming-chat-text', { hasText: 'And still here' }).waitFor({ timeout: 20000 });
  const seen = await page.evaluate(() => window.toastsSeen);
  assert.deepEqual(seen.filter((s) => /Arrived|reconnecting|lost|ended/i.test(s)), [], 'no arrival, no session lost');
  assert.equal(seen.filter((s) => s.includes('The destination region did not answer.')).length, 1, 'the teleport ended once');
  await page.close();
  await other.close();
});

test('a cancelled teleport stays cancelled when its news comes late, in this page and a reloaded one; one the grid holds ends within 30 s', { timeout: 180000 }, async (t) => {
  if (world.skipped(t)) return;
  const who = account('Friendly Tester');
  const { page } = await world.openResident(who);
  await page.locator('#zoph-region-chip', { hasText: 'Zoph Test Region' }).waitFor({ timeout: 20000 });
  await pickEast(page);
  const here = page.locator('#map-teleport:not([disabled])', { hasText: 'Teleport Here' });
  const dialog = page.locator('#teleport-progress-dialog');
  const opened = () => page.evaluate(() => window.dialogOpened);
  const watchDialog = () => page.evaluate(() => {
    window.dialogOpened = 0;
    const d = document.getElementById('teleport-progress-dialog');
    new MutationObserver(() => { if (d.open) window.dialogOpened += 1; }).observe(d, { attributes: true, attributeFilter: ['open'] });
  });

  // Cancelled while the region holds it; the region then gets to it late: nothing opens.
  world.grid.control('stall-teleport');
  await here.click();
  await dialog.waitFor({ state: 'visible', timeout: 15000 });
  await page.click('#teleport-progress-cancel');
  await dialog.waitFor({ state: 'hidden', timeout: 3000 });
  await watchDialog();
  world.grid.control('silent off');
  world.grid.control(`teleport-late ${who.id}`);
  await page.waitForTimeout(5000);
  assert.equal(await opened(), 0, 'the late news opened no dialog');
  // Nor in a page opened after the cancel.
  await page.reload();
  await expectShell(page);
  await watchDialog();
  await page.waitForTimeout(3000);
  assert.equal(await dialog.isVisible(), false, 'a reloaded page shows no cancelled teleport');
  assert.equal(await opened(), 0);

  // Held by a region that then says nothing: the dialog ends, in words, within 30 s of its news.
  await watchToasts(page);
  await pickEast(page);
  world.grid.control('stall-teleport');
  await here.click();
  await page.locator('#teleport-progress-label', { hasText: 'Sending to destination...' }).waitFor({ timeout: 15000 });
  const since = Date.now();
  await dialog.waitFor({ state: 'hidden', timeout: 31000 });
  assert.ok(Date.now() - since <= 30000, `the dialog ended ${Date.now() - since} ms after its last news`);
  await page.locator('#toast-container', { hasText: 'The teleport did not finish.' }).waitFor({ timeout: 3000 });
  await here.waitFor({ timeout: 3000 });
  world.grid.control('silent off');
  // The teleport was given up for good: the next one arrives.
  await teleportAndArrive(page, () => here.click(), 'Zoph East Region');
  await page.close();
});

// On a phone the world page scrolls below the map to its search and tools; the map opens again
// at the top, whole on the screen, with the own region in the middle of it.
test('at 390 px the map opens centred, also after the page below it was scrolled', { timeout: 120000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(ANN);
  await page.setViewportSize({ width: 390, height: 844 });
  const centred = () => page.evaluate(() => {
    const v = document.getElementById('map-viewport').getBoundingClientRect();
    const own = document.querySelector('.map-tile[title="Zoph Test Region"]').getBoundingClientRect();
    const mid = (r) => [r.left + r.width / 2, r.top + r.height / 2];
    const [vx, vy] = mid(v);
    const [tx, ty] = mid(own);
    return { whole: v.top >= 0 && v.bottom <= innerHeight + 8, off: Math.round(Math.hypot(vx - tx, vy - ty)) };
  });
  for (const step of ['first', 'again']) {
    await openWorld(page);
    await page.locator('#zoph-world-map-loading').waitFor({ state: 'hidden' });
    await tile(page, 'Zoph Test Region').waitFor({ state: 'visible' });
    const seen = await centred();
    assert.ok(seen.whole, `${step}: the map is wholly on the screen`);
    assert.ok(seen.off <= 2, `${step}: the own region is ${seen.off} px from the middle`);
    if (step === 'again') {
      await screenshot(page, 'map-phone-reopened.png');
      await checkA11y(page, { include: '#panel-map' });
    }
    // The resident scrolls down to the world search, then goes Home.
    await page.locator('#zoph-world-query').scrollIntoViewIfNeeded();
    await page.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
  }
  await page.close();
});
