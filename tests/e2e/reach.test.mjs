// Two residents on the test grid reach each other through the views, as residents do: Test
// Resident opens Second Tester's profile from his nearby-chat line, writes to him with the
// profile's "IM" and he answers with a location link that she follows to the map; she offers him
// a teleport from the profile and he accepts it and arrives where she stands. Second Tester
// starts a group chat from IMs › Groups and another from a group's profile ("Open group chat"),
// and a conference whose header counts the members its roster lists.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, coveredBy, screenshot, useTestGrid } from './browser.mjs';

const WAIT = 30000;
const world = useTestGrid('reach');
const TESS = account('Test Resident');
const BOB = account('Second Tester');

// Every native dialog is a fault of the page.
function noNativeDialogs(page) {
  const seen = [];
  page.on('dialog', (d) => { seen.push(`${d.type()}: ${d.message()}`); d.dismiss().catch(() => {}); });
  return seen;
}

async function clickShown(locator, what) {
  await locator.waitFor({ state: 'visible', timeout: WAIT });
  assert.equal(await coveredBy(locator), '', `${what} is on top where it is drawn`);
  await locator.click();
}

// The X the walk form shows as the avatar's position ("Current X (130.2)").
const shownX = (page) => page.$eval('#gaming-walk-x', (e) => Number((/\(([-\d.]+)\)/.exec(e.placeholder) || [])[1]));

async function openImTab(page, sub) {
  await page.click('[data-zoph-social-tab="im"]');
  await page.locator(`.im-subtab[data-im-sub="${sub}"]`).click();
}

test('a profile leads to an IM and a teleport offer that the other resident accepts; a location link in the IM shows the map', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  const tess = await world.logIn(TESS);
  const tessDialogs = noNativeDialogs(tess);
  const bob = (await world.openResident(BOB)).page;
  const bobDialogs = noNativeDialogs(bob);

  // Bob says hello nearby; Tess opens his profile from the name on his line.
  await bob.fill('#gaming-chat-input', 'Hello Tess');
  await bob.press('#gaming-chat-input', 'Enter');
  const line = tess.locator('#gaming-chat-messages .gaming-chat-line', { hasText: 'Hello Tess' });
  await line.waitFor({ state: 'visible', timeout: WAIT });
  await clickShown(line.locator('.gaming-chat-name--button'), 'the speaker name');
  const dialog = tess.locator('#profile-dialog');
  await dialog.waitFor({ state: 'visible' });
  await tess.locator('#profile-title', { hasText: 'Second Tester' }).waitFor({ timeout: WAIT });
  // The resident's actions are all there.
  const actions = tess.locator('#profile-actions');
  for (const name of ['IM', 'Pay', 'Offer teleport', 'Request teleport', 'Block', 'Report abuse']) {
    await actions.getByRole('button', { name, exact: true }).waitFor({ state: 'visible' });
  }
  await checkA11y(tess, { include: '#profile-dialog' });

  // "IM" closes the profile and opens the conversation, ready to type.
  await clickShown(actions.getByRole('button', { name: 'IM', exact: true }), 'IM');
  await dialog.waitFor({ state: 'hidden' });
  await tess.waitForFunction(() => document.activeElement && document.activeElement.id === 'im-input');
  await tess.locator('#im-thread-name', { hasText: 'Second Tester' }).waitFor();
  await tess.keyboard.type('Hello from your profile');
  await tess.keyboard.press('Enter');

  // The line arrives at Bob; he answers with a place.
  await openImTab(bob, 'residents');
  await clickShown(bob.locator('#im-sessions .im-session__open').first(), 'the conversation');
  await bob.locator('#im-messages .msg__body', { hasText: 'Hello from your profile' }).waitFor({ timeout: WAIT });
  await bob.fill('#im-input', 'Meet me at secondlife://Zoph%20Test%20Region/30/40/25 please');
  await bob.press('#im-input', 'Enter');

  // Tess follows the link: its menu copies the address, a click shows the place on the map.
  const link = tess.locator('#im-messages a.slurl-link', { hasText: 'Zoph Test Region (30, 40, 25)' });
  await link.waitFor({ state: 'visible', timeout: WAIT });
  await screenshot(tess, 'reach-im-link.png');
  await checkA11y(tess, { include: '#panel-im' });
  await link.click({ button: 'right' });
  const menu = tess.locator('#edit-context-menu');
  await menu.getByRole('button', { name: 'Copy link address' }).waitFor({ state: 'visible' });
  await menu.getByRole('button', { name: 'Open link', exact: true }).waitFor({ state: 'visible' });
  await tess.keyboard.press('Escape');
  await clickShown(link, 'the location link');
  await tess.locator('#panel-map').waitFor({ state: 'visible' });
  assert.equal(await coveredBy(tess.locator('#map-canvas')), '', 'the map is on screen');
  await tess.waitForFunction(() => /Zoph%20Test%20Region\/30\/40/.test(document.getElementById('map-location-input')?.value || ''), null, { timeout: 15000 });
  await screenshot(tess, 'reach-im-link-map.png');

  // Tess stands elsewhere and offers Bob a teleport from his profile (opened from the
  // conversation's name).
  world.grid.control(`place ${TESS.id} 200 60 25`);
  await tess.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
  await tess.click('[data-zoph-social-tab="im"]');
  await clickShown(tess.locator('#im-thread-name'), 'the conversation name');
  await dialog.waitFor({ state: 'visible' });
  await clickShown(actions.getByRole('button', { name: 'Offer teleport', exact: true }), 'Offer teleport');
  await tess.locator('#confirm-dialog[open]', { hasText: 'Offer teleport' }).waitFor({ state: 'visible' });
  await tess.fill('#confirm-input', 'Come to the far corner');
  await tess.click('#confirm-ok');
  await tess.locator('#toast-container', { hasText: 'Teleport offer sent to' }).waitFor({ timeout: WAIT });

  // Bob is asked, accepts, and arrives where Tess stands.
  const offer = bob.locator('#teleport-prompt');
  await offer.waitFor({ state: 'visible', timeout: WAIT });
  await bob.locator('#teleport-body', { hasText: 'Come to the far corner' }).waitFor();
  await checkA11y(bob, { include: '#teleport-prompt' });
  await screenshot(bob, 'reach-teleport-offer.png');
  await clickShown(bob.locator('#teleport-accept'), 'Teleport');
  await offer.waitFor({ state: 'hidden' });
  const deadline = Date.now() + WAIT;
  while (Date.now() < deadline && !(Math.abs((await shownX(bob)) - 200) < 2)) await bob.waitForTimeout(200);
  assert.ok(Math.abs((await shownX(bob)) - 200) < 2, `Bob arrived at x 200 (shows ${await shownX(bob)})`);
  assert.equal(await bob.locator('#toast-container', { hasText: 'This teleport offer has expired.' }).count(), 0);

  assert.deepEqual(await tess.evaluate(() => QuorUtils.moduleFaults()), []);
  assert.deepEqual([...tessDialogs, ...bobDialogs], []);
  await bob.close();
  await tess.close();
});

test('group chats start from IMs › Groups and from a group profile; a conference header counts its roster', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  const bob = await world.logIn(BOB);
  const dialogs = noNativeDialogs(bob);
  const tess = (await world.openResident(TESS)).page;

  // IMs › Groups offers each of Bob's groups; one click starts its chat.
  await openImTab(bob, 'sessions');
  const start = bob.locator('#im-sessions .im-group-start', { hasText: 'Zoph Builders' });
  await start.waitFor({ state: 'visible', timeout: WAIT });
  await screenshot(bob, 'reach-im-groups.png');
  await checkA11y(bob, { include: '#panel-im' });
  await clickShown(start, 'Start Zoph Builders chat');
  await bob.locator('#im-thread-name', { hasText: 'Zoph Builders' }).waitFor();
  await bob.locator('#im-thread-status', { hasText: /^Group chat - \d+ members?$/ }).waitFor();
  await bob.waitForFunction(() => document.activeElement && document.activeElement.id === 'im-input');
  // The group is open now: it is offered no more.
  assert.equal(await start.count(), 0);

  // The group profile's "Open group chat", from Bob's own profile.
  await bob.click('#gaming-account');
  await bob.click('[data-account-action="profile"]');
  const dialog = bob.locator('#profile-dialog');
  await dialog.waitFor({ state: 'visible' });
  await clickShown(bob.locator('#profile-panel-resident .profile-groups-list__item', { hasText: 'Zoph Explorers' }), 'Zoph Explorers');
  await bob.locator('#profile-title', { hasText: 'Zoph Explorers' }).waitFor({ timeout: WAIT });
  await clickShown(bob.locator('#profile-actions').getByRole('button', { name: 'Open group chat' }), 'Open group chat');
  await dialog.waitFor({ state: 'hidden' });
  await bob.locator('#im-thread-name', { hasText: 'Zoph Explorers' }).waitFor();
  assert.equal(await bob.locator('#im-sessions .im-session', { hasText: 'Zoph Explorers' }).count(), 1);
  await bob.keyboard.type('Anyone reading?');
  await bob.keyboard.press('Enter');
  await bob.locator('#im-messages .msg__body', { hasText: 'Anyone reading?' }).waitFor();

  // A conference with Tess: the header counts the members the roster lists.
  await bob.click('#im-new-conference');
  const picker = bob.locator('#conference-dialog');
  await picker.waitFor({ state: 'visible' });
  await picker.locator('.conference-picker__row', { hasText: 'Test Resident' }).locator('input').check();
  await bob.click('#conference-submit');
  await picker.waitFor({ state: 'hidden' });
  const roster = bob.locator('#im-roster-list .im-roster__item');
  await roster.first().waitFor({ state: 'visible', timeout: WAIT });
  await bob.waitForFunction(() => {
    const n = document.querySelectorAll('#im-roster-list .im-roster__item').length;
    const status = document.getElementById('im-thread-status').textContent;
    return n > 0 && status === `Conference - ${n} ${n === 1 ? 'member' : 'members'}`
      && document.getElementById('im-roster-count').textContent === String(n);
  }, null, { timeout: WAIT });
  await screenshot(bob, 'reach-conference.png');
  await checkA11y(bob, { include: '#panel-im' });

  assert.deepEqual(await bob.evaluate(() => QuorUtils.moduleFaults()), []);
  assert.deepEqual(dialogs, []);
  await tess.close();
  await bob.close();
});
