// A resident with 5,000 friends on the test grid (Popular Tester): the Friends list counts them
// all and draws the rows in view; pictures are asked for the rows the resident sees, and for
// the next ones once scrolled to; every name comes from the names capability in a few lookups
// side by side, not one message per friend; the filter finds one friend; Home and End walk the whole list from
// the keyboard; the list passes the accessibility audit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, coveredBy, expectShell, screenshot, submitLogin, useTestGrid } from './browser.mjs';

const STEP_WAIT_MS = 60000;
const world = useTestGrid('friends');

// The ids of the friend rows a resident can see in the list's box now.
const rowsInView = (page) => page.evaluate(() => {
  const box = document.getElementById('gaming-friends').getBoundingClientRect();
  return Array.from(document.querySelectorAll('#gaming-friends .gaming-friend'))
    .filter((r) => { const b = r.getBoundingClientRect(); return b.bottom > box.top && b.top < box.bottom && b.height > 0; })
    .map((r) => r.getAttribute('data-agent-id').toLowerCase());
});

const asked = (page) => page.evaluate(() => window.friendsAsked);

test('5,000 friends: the rows in view, their pictures, names in batches, filter and keyboard', { timeout: 300000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.openLogin();
  page.setDefaultTimeout(STEP_WAIT_MS);
  // What the page asks the core for, and the name events it gets, from the login on.
  await page.evaluate(() => {
    const seen = { pictures: [], lookups: [], nameEvents: 0 };
    window.friendsAsked = seen;
    const invoke = QuorBridge.invoke;
    QuorBridge.invoke = (command, args) => {
      if (command === 'sl_request_avatar_properties') seen.pictures.push(String(args.avatarId).toLowerCase());
      if (command === 'sl_resolve_display_names') seen.lookups.push(args.ids.length);
      return invoke.call(QuorBridge, command, args);
    };
    QuorBridge.listen('corvale-viewer://names-updated', () => { seen.nameEvents += 1; });
  });
  await submitLogin(page, account('Popular Tester'));
  await expectShell(page);
  // The pointer rests on the list, where the answered questions left it: the rows stay where
  // they are, and the names and counts that come meanwhile are written into them.
  const list = page.locator('#gaming-friends');
  await list.waitFor({ state: 'visible' });
  const rest = await list.boundingBox();
  await page.mouse.move(rest.x + rest.width / 2, rest.y + Math.min(rest.height / 2, 60));
  await page.waitForFunction(() => document.getElementById('gaming-friends-summary').textContent === '500 online · 5000 total');
  await list.locator('.gaming-friend').first().waitFor({ state: 'visible' });

  // Every name from the capability: no friend is left "Loading...", and the names came in a
  // few events (the UDP fallback answers one message per friend).
  await page.waitForFunction(() => [...document.querySelectorAll('#gaming-friends .gaming-friend__name')].every((n) => /^pal\.friend\d{4}$/.test(n.textContent)));
  assert.equal(await page.evaluate(() => document.querySelector('#gaming-friends:hover') !== null), true, 'the pointer never left the list');
  await page.mouse.move(0, 0);
  await page.locator('#gaming-friends-filter').fill('loading');
  await page.waitForFunction(() => document.getElementById('gaming-friends').textContent === 'No friends match this filter.');
  await page.locator('#gaming-friends-filter').fill('');
  const names = await asked(page);
  assert.ok(names.nameEvents >= 1 && names.nameEvents <= 10, `${names.nameEvents} name events`);
  assert.deepEqual(names.lookups, [1000, 1000, 1000, 1000, 1000], 'the login list in five lookups side by side');
  assert.equal(await page.textContent('#gaming-friends .gaming-friend__name'), 'pal.friend0010', 'online friends first, by name (the user name: no display name is set)');

  // A window of rows is drawn, and pictures are asked for the rows in view only.
  assert.ok(await list.locator('.gaming-friend').count() <= 40, 'not a row per friend');
  await page.waitForTimeout(1000);
  let shown = new Set(await rowsInView(page));
  // The friends' pictures (the resident's own is asked for the account button).
  const friendPictures = async () => (await asked(page)).pictures.filter((id) => id.startsWith('f0e0d000-'));
  let pictures = await friendPictures();
  assert.ok(pictures.length > 0 && pictures.length <= shown.size, `${pictures.length} pictures for ${shown.size} rows in view`);
  for (const id of pictures) assert.ok(shown.has(id), `${id} was asked without being shown`);
  // Scrolled far down by the wheel: the rows now in view are drawn and asked for, no others.
  const box = await list.boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.wheel(0, 60000);
  await page.waitForTimeout(1000);
  const before = shown;
  shown = new Set(await rowsInView(page));
  assert.ok(shown.size > 0 && [...shown].every((id) => !before.has(id)), 'other rows in view');
  pictures = await friendPictures();
  for (const id of pictures) assert.ok(shown.has(id) || before.has(id), `${id} was asked without being shown`);
  assert.ok([...shown].some((id) => pictures.includes(id)), 'the rows scrolled to are asked for');
  await page.mouse.move(0, 0);

  // The filter, typed letter by letter, finds one friend.
  await page.locator('#gaming-friends-filter').pressSequentially('friend4321');
  const found = list.locator('.gaming-friend', { hasText: 'pal.friend4321' });
  await found.waitFor({ state: 'visible' });
  assert.equal(await list.locator('.gaming-friend').count(), 1);
  assert.equal(await coveredBy(found), '');
  await page.locator('#gaming-friends-filter').fill('');

  // From the keyboard: End reaches the last friend of all, Home the first.
  await list.locator('.gaming-friend').first().focus();
  await page.keyboard.press('End');
  await page.waitForFunction(() => document.activeElement && document.activeElement.getAttribute('aria-posinset') === '5000');
  assert.match(await page.evaluate(() => document.activeElement.textContent), /pal\.friend4999/);
  assert.equal(await coveredBy(page.locator('#gaming-friends .gaming-friend[aria-posinset="5000"]')), '');
  await page.keyboard.press('Home');
  await page.waitForFunction(() => document.activeElement && document.activeElement.getAttribute('aria-posinset') === '1');
  await checkA11y(page, { include: '#gaming-pane-friends' });
  await screenshot(page, 'friends-5000.png');
});

// Friends without a display name are shown by their user name ("pal.friend0042"); the Friends &
// blocked filter and Home's friends filter find one by any name it goes by, as world search
// does: the legacy name too.
test('Friends & blocked and Home find a friend by user name and by legacy name, as world search does', { timeout: 180000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(account('Friendly Tester'));
  page.setDefaultTimeout(STEP_WAIT_MS);
  await page.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
  const open = page.locator('#zoph-people-blocked-open');
  assert.equal(await coveredBy(open), '');
  await open.click();
  await page.locator('#zoph-people-dialog #buddies-list .entity-item', { hasText: 'pal.friend0042' }).waitFor({ state: 'visible' });
  const shown = () => page.locator('#buddies-list .entity-item__name').allTextContents();
  const queries = ['pal.friend0042', 'Pal Friend0042', 'PAL FRIEND0042'];
  for (const query of queries) {
    await page.fill('#buddies-search', query);
    await page.waitForFunction(() => document.querySelectorAll('#buddies-list .entity-item').length === 1);
    assert.deepEqual(await shown(), ['pal.friend0042'], query);
  }
  await checkA11y(page, { include: '#zoph-people-dialog' });
  await screenshot(page, 'friends-found-by-legacy-name.png');
  await page.keyboard.press('Escape');
  await page.waitForSelector('#zoph-people-dialog', { state: 'hidden' });
  // Home's friends list finds him by the same names (the friend record has none of them: they
  // are the name cache's), typed into its filter.
  const friendsTab = page.locator('[data-zoph-social-tab="friends"][aria-selected="false"]');
  if (await friendsTab.count()) await friendsTab.click();
  const filter = page.locator('#gaming-friends-filter');
  for (const query of queries) {
    await filter.fill('');
    await filter.pressSequentially(query);
    await page.waitForFunction(() => document.querySelectorAll('#gaming-friends .gaming-friend').length === 1);
    assert.deepEqual(await page.locator('#gaming-friends .gaming-friend__name').allTextContents(), ['pal.friend0042'], query);
  }
  assert.equal(await coveredBy(page.locator('#gaming-friends .gaming-friend')), '');
  await filter.fill('');
  // World search finds the same friend by the same name.
  await page.click('.zoph-primary-nav [data-gaming-tab="map"]');
  await page.click('[data-world-kind="friends"]');
  await page.locator('#zoph-world-query').fill('Pal Friend0042');
  await page.keyboard.press('Enter');
  const row = page.locator('#zoph-world-results .zoph-world-person-result');
  await row.first().waitFor();
  assert.equal(await row.count(), 1);
  assert.match(await row.locator('span').first().textContent(), /pal\.friend0042/i);
  await page.close();
});
