// Two residents on the test grid reach each other through the views, as residents do: Test
// Resident opens Second Tester's profile from his nearby-chat line, writes to him with the
// profile's "IM" and he answers with a location link that she follows to the map; she offers him
// a teleport from the profile and he accepts it and arrives where she stands. Second Tester
// starts a group chat from IMs › Groups and another from a group's profile ("Open group chat"),
// and a conference whose header counts the members its roster lists. Each walk is made at a
// desktop window's size and again at a phone's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, clickLine, coveredBy, hitAsShown, screenshot, useTestGrid } from './browser.mjs';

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

// Whether the element shows whole in the conversations list as it stands, unscrolled.
const inSightInList = (locator) => locator.evaluate((e) => {
  const list = e.closest('.im-sessions');
  const r = e.getBoundingClientRect();
  const l = list.getBoundingClientRect();
  return list.scrollTop === 0 && r.top >= l.top && r.bottom <= l.bottom;
});

// The IMs tab shows the conversations where it was clicked: the page does not jump away from it.
async function openImTab(page, sub) {
  await page.click('[data-zoph-social-tab="im"]');
  const subtab = page.locator(`.im-subtab[data-im-sub="${sub}"]`);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.ok(await hitAsShown(subtab), `the conversations show beside the IMs tab at ${page.viewportSize().width}x${page.viewportSize().height}`);
  await subtab.click();
}

// At a desktop window's size and at a phone's: each test walks its steps once at each.
const SIZES = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];
const sizeName = (size) => `${size.width}x${size.height}`;

test('a profile leads to an IM and a teleport offer that the other resident accepts; a location link in the IM shows the map', { timeout: 300000 }, async (t) => {
  if (world.skipped(t)) return;
  const tess = await world.logIn(TESS);
  const tessDialogs = noNativeDialogs(tess);
  const bob = (await world.openResident(BOB)).page;
  const bobDialogs = noNativeDialogs(bob);
  const dialog = tess.locator('#profile-dialog');
  const actions = tess.locator('#profile-actions');

  for (const [pass, size] of SIZES.entries()) {
    const at = sizeName(size);
    await tess.setViewportSize(size);
    await bob.setViewportSize(size);
    // Each pass says its own words and meets at its own place.
    const hello = `Hello Tess at ${at}`;
    const place = { x: 30 + pass, farX: 200 - 20 * pass };

    // Bob says hello nearby; Tess opens his profile from the name on his line.
    await bob.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
    await bob.fill('#gaming-chat-input', hello);
    await bob.press('#gaming-chat-input', 'Enter');
    await tess.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
    const line = tess.locator('#gaming-chat-messages .gaming-chat-line', { hasText: hello });
    await line.waitFor({ state: 'visible', timeout: WAIT });
    await clickShown(line.locator('.gaming-chat-name--button'), `the speaker name at ${at}`);
    await dialog.waitFor({ state: 'visible' });
    await tess.locator('#profile-title', { hasText: 'Second Tester' }).waitFor({ timeout: WAIT });
    // The resident's actions are all there, each where a click reaches it.
    for (const name of ['IM', 'Pay', 'Offer teleport', 'Request teleport', 'Block', 'Report abuse']) {
      const action = actions.getByRole('button', { name, exact: true });
      await action.waitFor({ state: 'visible' });
      assert.equal(await coveredBy(action), '', `${name} is on top at ${at}`);
    }
    await screenshot(tess, `reach-profile-${at}.png`);
    await checkA11y(tess, { include: '#profile-dialog' });

    // "IM" closes the profile and opens the conversation, ready to type.
    await clickShown(actions.getByRole('button', { name: 'IM', exact: true }), `IM at ${at}`);
    await dialog.waitFor({ state: 'hidden' });
    await tess.waitForFunction(() => document.activeElement && document.activeElement.id === 'im-input');
    await tess.locator('#im-thread-name', { hasText: 'Second Tester' }).waitFor();
    assert.equal(await coveredBy(tess.locator('#im-input')), '', `the composer is on top at ${at}`);
    await tess.keyboard.type(`Hello from your profile at ${at}`);
    await tess.keyboard.press('Enter');

    // The line arrives at Bob; he answers with a place.
    await openImTab(bob, 'residents');
    await clickShown(bob.locator('#im-sessions .im-session__open').first(), `the conversation at ${at}`);
    await bob.locator('#im-messages .msg__body', { hasText: `Hello from your profile at ${at}` }).waitFor({ timeout: WAIT });
    await bob.fill('#im-input', `Meet me at secondlife://Zoph%20Test%20Region/${place.x}/40/25 please`);
    await bob.press('#im-input', 'Enter');

    // Tess follows the link: its menu copies the address, a click shows the place on the map.
    const link = tess.locator('#im-messages a.slurl-link', { hasText: `Zoph Test Region (${place.x}, 40, 25)` });
    await link.waitFor({ state: 'visible', timeout: WAIT });
    await screenshot(tess, `reach-im-link-${at}.png`);
    await checkA11y(tess, { include: '#panel-im' });
    await clickLine(link, { button: 'right' });
    const menu = tess.locator('#edit-context-menu');
    for (const name of ['Copy link address', 'Open link']) {
      const item = menu.getByRole('menuitem', { name, exact: true });
      await item.waitFor({ state: 'visible' });
      assert.equal(await coveredBy(item), '', `${name} is on top at ${at}`);
    }
    await tess.keyboard.press('Escape');
    assert.equal(await coveredBy(link), '', `the location link is on top at ${at}`);
    await clickLine(link);
    await tess.locator('#panel-map').waitFor({ state: 'visible' });
    assert.equal(await coveredBy(tess.locator('#map-canvas')), '', `the map is on screen at ${at}`);
    await tess.waitForFunction((x) => new RegExp(`Zoph%20Test%20Region/${x}/40`).test(document.getElementById('map-location-input')?.value || ''), place.x, { timeout: 15000 });
    await screenshot(tess, `reach-im-link-map-${at}.png`);

    // Tess stands elsewhere and offers Bob a teleport from his profile (opened from the
    // conversation's name).
    world.grid.control(`place ${TESS.id} ${place.farX} 60 25`);
    await tess.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
    await tess.click('[data-zoph-social-tab="im"]');
    await clickShown(tess.locator('#im-thread-name'), `the conversation name at ${at}`);
    await dialog.waitFor({ state: 'visible' });
    await clickShown(actions.getByRole('button', { name: 'Offer teleport', exact: true }), `Offer teleport at ${at}`);
    await tess.locator('#confirm-dialog[open]', { hasText: 'Offer teleport' }).waitFor({ state: 'visible' });
    await tess.fill('#confirm-input', `Come to the far corner at ${at}`);
    await clickShown(tess.locator('#confirm-ok'), `Send at ${at}`);
    await tess.locator('#toast-container', { hasText: 'Teleport offer sent to' }).waitFor({ timeout: WAIT });
    await clickShown(tess.locator('#profile-close'), `Close profile at ${at}`);
    await dialog.waitFor({ state: 'hidden' });

    // Bob is asked, accepts, and arrives where Tess stands.
    const offer = bob.locator('#teleport-prompt');
    await offer.waitFor({ state: 'visible', timeout: WAIT });
    await bob.locator('#teleport-body', { hasText: `Come to the far corner at ${at}` }).waitFor();
    await checkA11y(bob, { include: '#teleport-prompt' });
    await screenshot(bob, `reach-teleport-offer-${at}.png`);
    await clickShown(bob.locator('#teleport-accept'), `Teleport at ${at}`);
    await offer.waitFor({ state: 'hidden' });
    const deadline = Date.now() + WAIT;
    while (Date.now() < deadline && !(Math.abs((await shownX(bob)) - place.farX) < 2)) await bob.waitForTimeout(200);
    assert.ok(Math.abs((await shownX(bob)) - place.farX) < 2, `Bob arrived at x ${place.farX} at ${at} (shows ${await shownX(bob)})`);
    assert.equal(await bob.locator('#toast-container', { hasText: 'This teleport offer has expired.' }).count(), 0);
  }

  assert.deepEqual(await tess.evaluate(() => QuorUtils.moduleFaults()), []);
  assert.deepEqual([...tessDialogs, ...bobDialogs], []);
  await bob.close();
  await tess.close();
});

test('group chats start from IMs › Groups and from a group profile; a conference header counts its roster', { timeout: 300000 }, async (t) => {
  if (world.skipped(t)) return;
  const bob = await world.logIn(BOB);
  const dialogs = noNativeDialogs(bob);
  const tess = (await world.openResident(TESS)).page;
  const dialog = bob.locator('#profile-dialog');

  for (const size of SIZES) {
    const at = sizeName(size);
    await bob.setViewportSize(size);
    await bob.click('.zoph-primary-nav [data-gaming-tab="nearby"]');

    // IMs › Groups offers each of Bob's groups; one click starts its chat.
    await openImTab(bob, 'sessions');
    const start = bob.locator('#im-sessions .im-group-start', { hasText: 'Zoph Builders' });
    await start.waitFor({ state: 'visible', timeout: WAIT });
    assert.ok(await inSightInList(start), `Start Zoph Builders chat is in sight in the list at ${at}`);
    await screenshot(bob, `reach-im-groups-${at}.png`);
    await checkA11y(bob, { include: '#panel-im' });
    await clickShown(start, `Start Zoph Builders chat at ${at}`);
    await bob.locator('#im-thread-name', { hasText: 'Zoph Builders' }).waitFor();
    await bob.locator('#im-thread-status', { hasText: /^Group chat - \d+ members?$/ }).waitFor();
    await bob.waitForFunction(() => document.activeElement && document.activeElement.id === 'im-input');
    assert.equal(await coveredBy(bob.locator('#im-input')), '', `the composer is on top at ${at}`);
    // The group is open now: it is offered no more.
    assert.equal(await start.count(), 0);

    // The group profile's "Open group chat", from Bob's own profile.
    await clickShown(bob.locator('#gaming-account'), `the account menu at ${at}`);
    await clickShown(bob.locator('[data-account-action="profile"]'), `Profile at ${at}`);
    await dialog.waitFor({ state: 'visible' });
    await clickShown(bob.locator('#profile-panel-resident .profile-groups-list__item', { hasText: 'Zoph Explorers' }), `Zoph Explorers at ${at}`);
    await bob.locator('#profile-title', { hasText: 'Zoph Explorers' }).waitFor({ timeout: WAIT });
    await clickShown(bob.locator('#profile-actions').getByRole('button', { name: 'Open group chat' }), `Open group chat at ${at}`);
    await dialog.waitFor({ state: 'hidden' });
    await bob.locator('#im-thread-name', { hasText: 'Zoph Explorers' }).waitFor();
    assert.equal(await bob.locator('#im-sessions .im-session', { hasText: 'Zoph Explorers' }).count(), 1);
    await bob.keyboard.type(`Anyone reading at ${at}?`);
    await bob.keyboard.press('Enter');
    await bob.locator('#im-messages .msg__body', { hasText: `Anyone reading at ${at}?` }).waitFor();

    // A conference with Tess: the header counts the members the roster lists.
    await clickShown(bob.locator('#im-new-conference'), `New conference at ${at}`);
    const picker = bob.locator('#conference-dialog');
    await picker.waitFor({ state: 'visible' });
    await picker.locator('.conference-picker__row', { hasText: 'Test Resident' }).locator('input').check();
    await clickShown(bob.locator('#conference-submit'), `Start conference at ${at}`);
    await picker.waitFor({ state: 'hidden' });
    const roster = bob.locator('#im-roster-list .im-roster__item');
    await roster.first().waitFor({ state: 'visible', timeout: WAIT });
    await bob.waitForFunction(() => {
      const n = document.querySelectorAll('#im-roster-list .im-roster__item').length;
      const status = document.getElementById('im-thread-status').textContent;
      return n > 0 && status === `Conference - ${n} ${n === 1 ? 'member' : 'members'}`
        && document.getElementById('im-roster-count').textContent === String(n);
    }, null, { timeout: WAIT });
    await screenshot(bob, `reach-conference-${at}.png`);
    await checkA11y(bob, { include: '#panel-im' });

    // Bob leaves the conference and the group chats from their headers; the groups are offered
    // again.
    await clickShown(bob.locator('#im-close'), `Leave the conference at ${at}`);
    for (const name of ['Zoph Explorers', 'Zoph Builders']) {
      await clickShown(bob.locator('#im-sessions .im-session__open', { hasText: name }), `${name} in the list at ${at}`);
      await bob.locator('#im-thread-name', { hasText: name }).waitFor();
      await clickShown(bob.locator('#im-close'), `Leave ${name} at ${at}`);
    }
    await start.waitFor({ state: 'visible' });
  }

  assert.deepEqual(await bob.evaluate(() => QuorUtils.moduleFaults()), []);
  assert.deepEqual(dialogs, []);
  await tess.close();
  await bob.close();
});
