// The avatar on the test grid, as a resident moves it: the radar shows the other resident and
// nearby chat announces them; the movement pad and the arrow keys walk the avatar; it flies and
// lands, sits on the ground and stands, walks to coordinates, and MoveLock brings it back when
// the grid moves it; the other resident's outfit is worn again after arriving; in the Objects
// workspace it scans the area and sits on a chair.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, coveredBy, screenshot, useTestGrid } from './browser.mjs';

const world = useTestGrid('avatar');
const ANN = account('Test Resident');
const BOB = account('Second Tester');

// The X and Y the walk form shows as the avatar's position ("Current X (130.2)").
async function shownPosition(page) {
  const read = (id) => page.$eval(id, (e) => Number((/\(([-\d.]+)\)/.exec(e.placeholder) || [])[1]));
  return { x: await read('#gaming-walk-x'), y: await read('#gaming-walk-y') };
}

async function waitForPosition(page, test, what, timeout = 15000) {
  const until = Date.now() + timeout;
  for (;;) {
    const p = await shownPosition(page);
    if (test(p)) return p;
    if (Date.now() > until) throw new Error(`the position never ${what} (last ${JSON.stringify(p)})`);
    await page.waitForTimeout(200);
  }
}

test('a resident walks, flies, sits, stands and holds the avatar with MoveLock', async (t) => {
  if (world.skipped(t)) return;
  world.grid.control(`place ${BOB.id} 140 128 25`);
  const page = await world.logIn(ANN);
  const card = page.locator('#gaming-movement-card');
  await card.waitFor({ state: 'visible' });
  await page.locator('#gaming-sit-state', { hasText: 'STANDING' }).waitFor();

  // Second Tester arrives 12 m away: the nearby chat announces it.
  const linesBefore = world.grid.lines.length;
  await world.openResident(BOB);
  await page.locator('#gaming-chat-messages', { hasText: /entered radar range \(12 m\)\./ }).waitFor({ timeout: 20000 });

  // The pad: hold "Walk forward" for a moment.
  const start = await waitForPosition(page, (p) => Number.isFinite(p.x), 'showed up');
  const forward = card.locator('[data-move-key="ArrowUp"]');
  await forward.hover();
  await page.mouse.down();
  await page.waitForTimeout(1200);
  await page.mouse.up();
  const walked = await waitForPosition(page, (p) => p.x > start.x + 1, 'moved forward');

  // The arrow keys: hold the left arrow.
  await page.locator('#gaming-side-movement-panel').click({ position: { x: 4, y: 4 } });
  await page.keyboard.down('ArrowLeft');
  await page.waitForTimeout(1200);
  await page.keyboard.up('ArrowLeft');
  await waitForPosition(page, (p) => p.y > walked.y + 1, 'moved left');

  // Fly and land.
  await page.click('#gaming-fly');
  await page.locator('#gaming-fly', { hasText: 'Stop Flying' }).waitFor();
  await page.click('#gaming-fly');
  await page.locator('#gaming-fly', { hasText: /^Fly$/ }).waitFor();

  // Sit on the ground and stand, from the keyboard.
  await page.focus('#gaming-sit');
  await page.keyboard.press('Enter');
  await page.locator('#gaming-sit-state', { hasText: 'SITTING' }).waitFor();
  await page.focus('#gaming-stand');
  await page.keyboard.press('Enter');
  await page.locator('#gaming-sit-state', { hasText: 'STANDING' }).waitFor();

  // Walk to coordinates.
  await page.fill('#gaming-walk-x', '132');
  await page.fill('#gaming-walk-y', '128');
  await page.fill('#gaming-walk-z', '25');
  await page.click('#gaming-walk-submit');
  await page.locator('.toast', { hasText: 'Arrived.' }).waitFor({ timeout: 40000 });
  const anchor = await waitForPosition(page, (p) => Math.hypot(p.x - 132, p.y - 128) < 1.6, 'reached the target');

  // MoveLock: the grid pushes the avatar 4 m away and the lock walks it back.
  await page.click('#gaming-movelock');
  await page.locator('#gaming-movelock-state', { hasText: 'MOVELOCK ON' }).waitFor();
  await screenshot(page, 'avatar-movement.png');
  await checkA11y(page, { include: '#gaming-movement-card' });
  world.grid.control(`place ${ANN.id} ${anchor.x + 4} ${anchor.y} 25`);
  // The push shows only until the lock has walked the avatar back (about half a second): the
  // page itself watches every frame for it, where a round trip from here could miss it.
  await page.waitForFunction((x) => Number((/\(([-\d.]+)\)/.exec(document.getElementById('gaming-walk-x').placeholder) || [])[1]) > x,
    anchor.x + 2.5, { timeout: 15000 });
  await waitForPosition(page, (p) => Math.hypot(p.x - anchor.x, p.y - anchor.y) < 1.6, 'came back to the anchor', 20000);
  await page.click('#gaming-movelock');
  await page.locator('#gaming-movelock-state', { hasText: 'MOVELOCK OFF' }).waitFor();

  // A while after arriving, Second Tester's client asks to wear the two objects its outfit links
  // (the region showed none of them on the avatar).
  const attaches = () => world.grid.lines.slice(linesBefore).filter((l) => l.startsWith(`avatar: ${BOB.id} attaches `)).sort();
  for (let i = 0; i < 100 && attaches().length < 2; i++) await page.waitForTimeout(200);
  assert.deepEqual(attaches(), [
    `avatar: ${BOB.id} attaches b1000001-0000-4000-8000-000000000002 at 128`,
    `avatar: ${BOB.id} attaches b1000001-0000-4000-8000-000000000003 at 128`,
  ]);
  await page.close();
});

test('in the Objects workspace the resident scans the area and sits on the chair', async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(ANN);
  await page.click('.zoph-primary-nav [data-gaming-tab="objects"]');
  await page.locator('#gaming-pane-objects').waitFor({ state: 'visible' });
  const chair = page.locator('#objects-rows tr', { hasText: 'Test Chair' });
  // Load, and again after a moment while the region is still sending its objects.
  for (let i = 0; i < 6 && !(await chair.isVisible()); i++) {
    await page.locator('#objects-refresh:not([disabled])').click();
    await chair.waitFor({ timeout: 4000 }).catch(() => {});
  }
  await chair.waitFor({ timeout: 1000 });
  await screenshot(page, 'avatar-objects.png');
  await checkA11y(page, { include: '#gaming-pane-objects' });
  await chair.click();
  await page.locator('#context-menu button', { hasText: 'Sit on' }).click();
  assert.match(await page.locator('#objects-title').textContent(), /Nearby objects \(\d+ roots within 32m\)/);
  await page.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
  await page.locator('#gaming-sit-state', { hasText: 'SITTING' }).waitFor();
  await page.click('#gaming-stand');
  await page.locator('#gaming-sit-state', { hasText: 'STANDING' }).waitFor();
  await page.close();
});

test('nearby people show beside the nearby chat when the resident asks for them', async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(ANN);
  const panel = page.locator('#gaming-pane-nearby #chat-radar');
  const option = 'Show nearby people beside the chat (wide screens)';
  await page.locator('#gaming-chat-messages').waitFor({ state: 'visible' });
  assert.equal(await panel.isVisible(), false, 'off by default');
  const setPanel = async (on) => {
    await page.click('#zoph-primary-more');
    await page.click('#zoph-more-menu [data-gaming-tab="settings"]');
    await page.getByLabel(option).setChecked(on);
    await page.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
  };
  await setPanel(true);
  // Second Tester, still in the region, stands beside the lines; a click on him opens his menu.
  const bob = panel.locator('.chat-radar__item', { hasText: 'Second Tester' });
  await bob.waitFor({ state: 'visible', timeout: 15000 });
  // Looked at until the shell has settled after the switch back from Settings.
  const hit = async (locator) => (await coveredBy(locator)) === '';
  assert.ok(await hit(bob), 'the resident beside the chat is in reach');
  assert.ok(await hit(page.locator('#gaming-chat-input')), 'the composer stays in reach');
  await bob.click();
  const profile = page.locator('#context-menu [role="menuitem"]', { hasText: 'Profile' });
  assert.ok(await hit(profile), 'his menu is above the chat');
  await screenshot(page, 'avatar-nearby-people.png');
  await checkA11y(page, { include: '#gaming-pane-nearby' });
  await page.keyboard.press('Escape');
  // From the keyboard too: Enter on him opens the same menu, under his name.
  await bob.focus();
  await page.keyboard.press('Enter');
  assert.ok(await hit(profile), 'his menu opens from the keyboard');
  await page.keyboard.press('Escape');
  // With the conversations shown beside the chat, the panel still follows him as he moves.
  await page.click('[data-zoph-social-tab="im"]');
  const range = bob.locator('.chat-radar__range');
  const before = await range.textContent();
  world.grid.control(`place ${BOB.id} 170 150 25`);
  await page.waitForFunction(({ was }) => {
    const e = document.querySelector('#chat-radar .chat-radar__range');
    return !!e && e.textContent !== was;
  }, { was: before }, { timeout: 15000 });
  await page.click('[data-zoph-social-tab="friends"]');
  await setPanel(false);
  await panel.waitFor({ state: 'hidden' });
  await page.close();
});
