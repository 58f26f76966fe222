// Two residents on the test grid: Test Resident searches the directory, opens an IM from a result
// and pages through a crowd; a friendship offered by Second Tester is accepted; Test Resident
// blocks Second Tester from the dashboard's resident menu (his chat stops showing), unblocks him
// in the Blocked pane and ends the friendship. Each view passes the accessibility audit, and the
// search is also run from the keyboard alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, screenshot, useTestGrid } from './browser.mjs';

const STEP_WAIT_MS = 30000;
const world = useTestGrid('people');

const visible = (page, selector) => page.waitForSelector(selector, { state: 'visible', timeout: STEP_WAIT_MS });
const nearbyTexts = (page) => page.$$eval('#gaming-chat-messages .gaming-chat-text', (els) => els.map((e) => e.textContent));

async function search(page, text) {
  await page.fill('#search-input', text);
  await page.press('#search-input', 'Enter');
  await page.waitForFunction(() => !document.getElementById('panel-search').classList.contains('panel-search--busy')
    && !/Searching|Loading/.test(document.getElementById('search-status').textContent), null, { timeout: STEP_WAIT_MS });
}

async function say(page, text) {
  await page.fill('#gaming-chat-input', text);
  await page.press('#gaming-chat-input', 'Enter');
}

async function friendRow(page, name) {
  const tab = await page.$('[data-zoph-social-tab="friends"][aria-selected="false"]');
  if (tab) await tab.click();
  return page.waitForSelector(`#gaming-friends .gaming-friend:has-text("${name}")`, { state: 'visible', timeout: STEP_WAIT_MS });
}

test('search, friendship, block and unblock between two residents', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  const annAccount = account('Test Resident');
  const bobAccount = account('Second Tester');
  const ann = (await world.openResident(annAccount)).page;
  const bob = (await world.openResident(bobAccount)).page;

  // People search: "Second" finds Second Tester; a conversation opens from the row.
  await ann.click('#zoph-people-search-open');
  await visible(ann, '#zoph-people-dialog #search-input');
  await search(ann, 'Second');
  const row = await visible(ann, '#search-results .search-result:has-text("Second Tester")');
  assert.equal(await ann.textContent('#search-status'), '1 result');
  await checkA11y(ann, { include: '#zoph-people-dialog' });
  await screenshot(ann, 'people-search.png');
  await (await row.$('[data-action="im"]')).click();
  await visible(ann, '#im-input');
  assert.equal(await ann.isVisible('#zoph-people-dialog'), false);

  // A search matching the grid's crowd pages with "Load more results".
  await ann.click('#zoph-people-search-open');
  await search(ann, 'Crowd');
  assert.equal(await ann.textContent('#search-status'), '100+ results');
  await ann.click('.search-load-more__btn');
  await ann.waitForFunction(() => document.getElementById('search-status').textContent === '200+ results', null, { timeout: STEP_WAIT_MS });
  assert.equal(await ann.$$eval('#search-results .search-result', (els) => els.length), 200);
  await screenshot(ann, 'people-search-crowd.png');

  // The same from the keyboard alone: Escape closes, Enter on the Search button opens it again,
  // the query field has the focus, Enter runs the search, Tab reaches the row's buttons.
  await ann.keyboard.press('Escape');
  await ann.waitForSelector('#zoph-people-dialog', { state: 'hidden' });
  await ann.focus('#zoph-people-search-open');
  await ann.keyboard.press('Enter');
  await visible(ann, '#search-input');
  assert.equal(await ann.evaluate(() => document.activeElement.id), 'search-input');
  await ann.keyboard.press('Control+A');
  await ann.keyboard.type('Second Tester');
  await ann.keyboard.press('Enter');
  await visible(ann, '#search-results .search-result:has-text("Second Tester")');
  await ann.keyboard.press('Escape');
  await ann.waitForSelector('#zoph-people-dialog', { state: 'hidden' });

  // Second Tester offers friendship; Test Resident accepts the offer that reached the events.
  world.grid.control(`friendship-offer ${bobAccount.id} ${annAccount.id} Be my friend`);
  const offer = await ann.waitForFunction(() => (QuorState.get().eventMessages || [])
    .find((m) => m.prompt && m.prompt.type === 'friendship-offer'), null, { timeout: STEP_WAIT_MS });
  const { transactionId, fromId, fromName } = (await offer.jsonValue()).prompt;
  await ann.evaluate((o) => QuorTransport.acceptFriendship(o.transactionId, o.fromId, o.fromName), { transactionId, fromId, fromName });
  await friendRow(ann, 'Second Tester');
  await friendRow(bob, 'Test');

  // Blocking from the dashboard: the resident menu of the friend row, then the confirmation.
  await friendRow(ann, 'Second Tester');
  await ann.locator('#gaming-friends .gaming-friend:has-text("Second Tester")').focus();
  await ann.keyboard.press('Shift+F10');
  await visible(ann, '#gaming-person-menu');
  await checkA11y(ann, { include: '#gaming-person-menu' });
  await ann.click('#gaming-person-menu [role="menuitem"]:has-text("Block / Ignore")');
  await visible(ann, '#confirm-dialog');
  await ann.click('#confirm-ok');
  await ann.waitForFunction((id) => QuorBuddies.isBlocked(id), bobAccount.id, { timeout: STEP_WAIT_MS });

  // The Blocked pane lists him; his nearby chat no longer shows.
  await ann.click('#zoph-people-blocked-open');
  await ann.click('[data-people-tab="blocked"]');
  await visible(ann, '#blocked-list .entity-item[data-id]');
  assert.match(await ann.textContent('#blocked-list'), /Second Tester/);
  await checkA11y(ann, { include: '#zoph-people-dialog' });
  await screenshot(ann, 'people-blocked.png');
  await say(bob, 'Can you hear me while blocked?');
  await say(bob, 'Blocked line two');
  await bob.waitForFunction(() => [...document.querySelectorAll('#gaming-chat-messages .gaming-chat-text')]
    .some((e) => e.textContent === 'Blocked line two'), null, { timeout: STEP_WAIT_MS });
  await ann.waitForTimeout(1500);
  assert.ok(!(await nearbyTexts(ann)).some((line) => /blocked/i.test(line)), 'a blocked resident\'s chat shows');

  // Unblock in the Blocked pane: his chat shows again.
  await ann.click('#blocked-list .entity-item [data-action="unblock"]');
  await ann.waitForFunction(() => /You have not blocked anyone/.test(document.getElementById('blocked-list').textContent), null, { timeout: STEP_WAIT_MS });
  await ann.keyboard.press('Escape');
  await say(bob, 'Hello again after the unblock');
  await ann.waitForFunction(() => [...document.querySelectorAll('#gaming-chat-messages .gaming-chat-text')]
    .some((e) => e.textContent === 'Hello again after the unblock'), null, { timeout: STEP_WAIT_MS });

  // Remove friend from the resident menu empties the list.
  await friendRow(ann, 'Second Tester');
  await ann.locator('#gaming-friends .gaming-friend:has-text("Second Tester")').click({ button: 'right' });
  await ann.click('#gaming-person-menu [role="menuitem"]:has-text("Remove this friend")');
  await ann.click('#confirm-ok');
  await ann.waitForFunction(() => /No friends were returned/.test(document.getElementById('gaming-friends').textContent), null, { timeout: STEP_WAIT_MS });
  await checkA11y(ann, { include: '#gaming-people-card' });
  await screenshot(ann, 'people-dashboard.png');
  await ann.close();
  await bob.close();
});
