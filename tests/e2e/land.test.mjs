// The Land workspace on the test grid, as a resident uses it: the own parcel is renamed and the
// pushed record shows the new name; a landing point is staged; a resident is banned for a day
// and let back in; another resident's objects are returned; the covenant, the environment and
// the experiences load; the resident steps onto Second Tester's parcel and buys it, and a price
// raised while the dialog is open is refused as stale; the music parcel's stream plays from the
// top bar, through the core's relay. Once over the event queue (as real regions send the parcel)
// and once over UDP. In the desktop window, whose media stack cannot read the page's own scheme,
// the relay's stream plays too.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, lacking, logOut, screenshot, useTestGrid } from './browser.mjs';
import { clientHome, has, logInWindow, startDriven, startXvfb, until } from './window.mjs';

const world = useTestGrid('land');
const ANN = account('Test Resident');
const BOB = account('Second Tester');

async function toast(page, text) {
  await page.locator('#toast-container .toast', { hasText: text }).first().waitFor({ state: 'visible', timeout: 15000 });
}

async function openLand(page) {
  await page.click('#zoph-primary-more');
  await page.getByRole('menuitem', { name: 'Land' }).click();
  await page.locator('#panel-land').waitFor({ state: 'visible' });
  try {
    await page.locator('#land-summary', { hasText: 'Standing on' }).waitFor({ timeout: 20000 });
  } catch (e) {
    await screenshot(page, 'land-open-failed.png');
    console.log(await page.evaluate(() => JSON.stringify(QuorState.get().parcel).slice(0, 400)));
    throw e;
  }
}

async function tab(page, name) {
  await page.getByRole('tab', { name, exact: true }).click();
  await page.locator(`#land-pane-${name.toLowerCase()}`).waitFor({ state: 'visible' });
}

const field = (page, id) => page.locator(`#${id}`);
async function waitValue(page, id, re, timeout = 15000) {
  await page.waitForFunction(([i, src]) => new RegExp(src).test(document.getElementById(i).value), [id, re.source], { timeout });
}

test('a resident manages the own parcel, buys the next one and hears the music (event queue)', async (t) => {
  if (world.skipped(t)) return;
  world.grid.control('land reset');
  const page = await world.logIn(ANN);
  await openLand(page);
  await waitValue(page, 'land-name', /^Resident Meadow$/);
  await page.locator('#land-summary', { hasText: 'Resident Meadow' }).waitFor();
  assert.equal(await field(page, 'land-sale-state').inputValue(), 'Not for sale');
  await screenshot(page, 'land-general.png');
  await checkA11y(page, { include: '#panel-land' });

  // Rename and apply: the grid pushes the record back with the new name.
  await field(page, 'land-name').fill('Meadow by the Pond');
  await page.getByRole('button', { name: 'Apply Changes' }).click();
  await toast(page, 'Parcel updated');
  await page.locator('#land-summary', { hasText: 'Meadow by the Pond' }).waitFor();

  // Stage a landing point from the avatar's position; nothing is sent until Apply.
  await tab(page, 'Options');
  await page.getByRole('button', { name: 'Set to my position' }).click();
  await toast(page, 'Landing point staged - press Apply Changes to save.');
  await waitValue(page, 'land-landing', /^\d+, \d+, \d+$/);
  assert.equal(await field(page, 'land-landing-type').inputValue(), '1');
  await screenshot(page, 'land-options.png');
  await checkA11y(page, { include: '#panel-land' });

  // Ban Second Tester for 24 hours, then let them back in.
  await tab(page, 'Access');
  await page.locator('#land-ban-list li').first().waitFor();
  // A banned resident whose name the grid never sends ends in words, not "Loading..." for ever.
  await page.locator('#land-ban-list li', { hasText: /^Unknown resident \(8a000000…\)/ }).waitFor({ timeout: 20000 });
  await field(page, 'land-ban-add-id').fill(BOB.id.toUpperCase());
  await field(page, 'land-ban-hours').fill('24');
  await page.getByRole('button', { name: 'Ban', exact: true }).click();
  await toast(page, 'Ban list saved.');
  const banned = page.locator('#land-ban-list li', { hasText: '(until' });
  await banned.waitFor();
  await screenshot(page, 'land-access.png');
  await checkA11y(page, { include: '#panel-land' });
  await banned.getByRole('button', { name: /^Remove/ }).click();
  await page.locator('#land-ban-list li', { hasText: '(until' }).waitFor({ state: 'detached' });

  // Owners and Return.
  await tab(page, 'Objects');
  const rows = page.locator('#land-owners-list li');
  await rows.nth(1).waitFor();
  const bobRow = rows.filter({ hasText: '1 prim' });
  await bobRow.getByRole('button', { name: /^Return/ }).click();
  await page.locator('#confirm-ok').click();
  await toast(page, 'Objects returned.');
  await page.waitForFunction(() => document.querySelectorAll('#land-owners-list li').length === 1);

  // The covenant arrives in several packets; the environment and the experiences by capability.
  await tab(page, 'Covenant');
  await waitValue(page, 'land-estate-name', /^Zoph Test Estate$/);
  await waitValue(page, 'land-covenant-text', /Rule 6:/);
  // The estate owner is nobody the grid names: the field says so once the wait is over.
  await waitValue(page, 'land-estate-owner', /^Unknown resident \(11677aca…\)$/, 20000);
  await tab(page, 'Environment');
  await page.locator('#land-env-summary', { hasText: 'Meadow Sunrise' }).waitFor();
  await page.locator('#land-env-summary', { hasText: '240 min' }).waitFor();
  await tab(page, 'Experiences');
  await page.locator('#land-exp-allow-list', { hasText: 'Welcome Tour' }).waitFor();
  await page.locator('#land-exp-block-list', { hasText: 'Noisy Fireworks' }).waitFor();
  await screenshot(page, 'land-experiences.png');
  await checkA11y(page, { include: '#panel-land' });

  // Keyboard alone: the tab row moves with the arrow keys, the form applies with Enter.
  await page.getByRole('tab', { name: 'Experiences' }).focus();
  await page.keyboard.press('Home');
  await page.locator('#land-pane-general').waitFor({ state: 'visible' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'land-tab-general');
  await page.keyboard.press('ArrowRight');
  await page.locator('#land-pane-objects').waitFor({ state: 'visible' });
  await page.keyboard.press('ArrowLeft');
  await field(page, 'land-name').focus();
  await page.keyboard.press('Control+A');
  await page.keyboard.type('Meadow');
  await page.keyboard.press('Enter');
  await toast(page, 'Parcel updated');
  await page.locator('#land-summary strong', { hasText: /^Meadow$/ }).waitFor();

  // Step onto Second Tester's parcel; its price rises while the dialog is open.
  world.grid.control(`land move ${ANN.id} 2`);
  await page.locator('#land-summary', { hasText: "Tester's Corner" }).waitFor({ timeout: 20000 });
  await waitValue(page, 'land-sale-state', /^L\$ 500 /);
  await page.getByRole('button', { name: 'Buy parcel...' }).click();
  await page.locator('#confirm-ok', { hasText: 'Buy' }).waitFor();
  await screenshot(page, 'land-buy-dialog.png');
  world.grid.control('land price 2 750');
  await waitValue(page, 'land-sale-state', /^L\$ 750 /);
  await page.locator('#confirm-ok').click();
  await toast(page, 'The land data on screen is stale - refresh the Land tab first.');
  await page.getByRole('button', { name: 'Buy parcel...' }).click();
  await page.locator('.dialog', { hasText: 'L$ 750' }).first().waitFor();
  await page.locator('#confirm-ok').click();
  await toast(page, 'Purchase sent.');
  await page.getByRole('button', { name: 'Abandon land...' }).waitFor();
  await waitValue(page, 'land-sale-state', /^Not for sale$/);

  // The music parcel: the top bar offers the stream, then plays it.
  world.grid.control(`land move ${ANN.id} 4`);
  const bar = page.locator('#parcel-music');
  await bar.waitFor({ state: 'visible', timeout: 20000 });
  await page.locator('#parcel-music-now', { hasText: /^Parcel music available: http:\/\/127\.0\.0\.1:\d+\/cap\/land\/music\.wav$/ }).waitFor({ state: 'attached' });
  // The page never asks the landowner's address itself: the core fetches the stream through its
  // guard and the page plays the core's loopback relay of it.
  const asked = [];
  const note = (r) => asked.push(r.url());
  page.on('request', note);
  await page.click('#parcel-music-toggle');
  await page.locator('#parcel-music-now', { hasText: /^Playing: / }).waitFor({ state: 'attached', timeout: 15000 });
  page.off('request', note);
  assert.equal(await page.getAttribute('#parcel-music-toggle', 'aria-pressed'), 'true');
  assert.ok(asked.some((u) => /^http:\/\/127\.0\.0\.1:\d+\/stream\/[0-9a-f]{32}$/.test(u)), asked.join('\n'));
  assert.deepEqual(asked.filter((u) => u.includes('/cap/land/music.wav')), []);
  await screenshot(page, 'land-music.png');
  await page.click('#parcel-music-toggle');
  await logOut(page);
});

test('the same parcel over UDP: rename, pushed name, owners', async (t) => {
  if (world.skipped(t)) return;
  world.grid.control('land reset');
  world.grid.control('land road udp');
  const page = await world.logIn(ANN);
  await openLand(page);
  await waitValue(page, 'land-name', /^Resident Meadow$/);
  await field(page, 'land-name').fill('Meadow over UDP');
  await page.getByRole('button', { name: 'Apply Changes' }).click();
  await toast(page, 'Parcel updated');
  await page.locator('#land-summary', { hasText: 'Meadow over UDP' }).waitFor();
  await tab(page, 'Objects');
  await page.locator('#land-owners-list li').nth(1).waitFor();
  await tab(page, 'Covenant');
  await waitValue(page, 'land-covenant-text', /Rule 6:/);
  await screenshot(page, 'land-udp.png');
  await checkA11y(page, { include: '#panel-land' });
  await logOut(page);
});

test('in the desktop window the music parcel\'s stream plays from the core\'s relay', { timeout: 180000 }, async (t) => {
  if (world.skipped(t)) return;
  const tools = await Promise.all(['Xvfb', 'WebKitWebDriver'].map(has));
  if (tools.includes(false)) { lacking(t, 'Xvfb or WebKitWebDriver is missing (scripts/install-deps installs them)'); return; }
  world.grid.control('land reset');
  const x = await startXvfb();
  const folders = clientHome();
  const env = { ...process.env, ...folders.env, DISPLAY: x.display };
  delete env.WAYLAND_DISPLAY;
  const w = await startDriven({ env, args: ['--automation', '--allow-private-hosts'] });
  try {
    await logInWindow(w, world.loginUrl, BOB);
    world.grid.control(`land move ${BOB.id} 4`);
    await w.waitFor('#parcel-music-now', { text: 'Parcel music available: ' });
    await w.click('#parcel-music-toggle');
    const status = await until('the stream started or failed', () => w.run(() => {
      const text = document.getElementById('parcel-music-now').textContent;
      return /^(Playing|Stream|Could not|Click Play)/.test(text) ? text : '';
    }));
    assert.match(status, /^Playing: http:\/\/127\.0\.0\.1:\d+\/cap\/land\/music\.wav$/);
    await w.click('#parcel-music-toggle');
  } finally {
    await w.stop();
    await x.stop();
    folders.remove();
  }
});
