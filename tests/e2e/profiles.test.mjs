// Profiles as residents use them, against the test grid: Test Resident gets an instant message
// from Second Tester, opens his profile from the conversation and reads it (name, about text,
// groups, interests, a pick with its location), writes a private note and saves it; after
// logging out and in again the note comes back from the grid; then she opens one of his groups
// and reads its charter, joins it there and reads its titles and notices. A grid that answers no profile
// request leaves a clear line instead of a hanging dialog; when the grid answers again the profile
// is drawn anew with the keyboard focus where the resident left it, and the dialog closes cleanly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, logIn, logOut, screenshot, useTestGrid } from './browser.mjs';

const world = useTestGrid('profiles');
const TESS = account('Test Resident');
const BOB = account('Second Tester');
const WAIT = 30000;

async function visibleText(page, selector, re) {
  const loc = page.locator(selector).filter({ hasText: re }).first();
  await loc.waitFor({ state: 'visible', timeout: WAIT });
  return loc;
}

// Bob writes to Tess; Tess opens the conversation from her IM list and then Bob's profile from
// the conversation's name.
async function openBobFromIm(tess, bob) {
  await bob.evaluate((to) => QuorBridge.invoke('sl_im_send', { toId: to, text: 'Have a look at my picks!' }), TESS.id);
  await tess.click('[data-zoph-social-tab="im"]');
  await tess.locator('#im-sessions .im-session__open').first().click();
  await visibleText(tess, '#im-messages .msg__body', /Have a look at my picks!/);
  await tess.click('#im-thread-name');
  await tess.locator('#profile-dialog').waitFor({ state: 'visible' });
}

test('a resident reads a profile opened from an IM and keeps private notes on the grid', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  const tess = await world.logIn(TESS);
  const { page: bob } = await world.openResident(BOB);
  await openBobFromIm(tess, bob);

  // The resident tab: display name (with the user name), about text, groups.
  await visibleText(tess, '#profile-title', /Second Tester/);
  assert.match(await tess.textContent('#profile-title'), /\(second\.tester\)/);
  await visibleText(tess, '#profile-panel-resident .profile-about', /Second of the testers/);
  // Markup from the profile is drawn as an allowed link, never run as a script.
  assert.equal(await tess.locator('#profile-panel-resident .profile-about script').count(), 0);
  await visibleText(tess, '#profile-panel-resident .profile-groups-list__item', /Zoph Builders/);
  await visibleText(tess, '#profile-panel-resident .profile-groups-list__item', /Quiet Readers/);
  // The header's account level and the Account line say the same (the grid's caption after it).
  assert.match(await tess.textContent('#profile-subtitle'), /Account level: Premium Plus monthly/);
  const account = tess.locator('#profile-panel-resident .profile-field', { hasText: 'Account' }).locator('.profile-field__value');
  assert.equal(await account.textContent(), 'Premium Plus monthly · Charter');
  await screenshot(tess, 'profiles-resident.png');
  await checkA11y(tess, { include: '#profile-dialog' });

  // Interests, then a pick with its location: by keyboard along the tab bar (no Web tab: the
  // test grid has no web profiles).
  assert.equal(await tess.locator('#profile-tab-web').count(), 0);
  await tess.locator('#profile-tab-resident').focus();
  await tess.keyboard.press('ArrowRight');
  await visibleText(tess, '#profile-panel-interests .profile-tag', /^Build$/);
  await visibleText(tess, '#profile-panel-interests .profile-tag', /^Hire$/);
  await visibleText(tess, '#profile-panel-interests', /English, Deutsch/);
  await tess.keyboard.press('ArrowRight');
  await visibleText(tess, '#profile-panel-places .profile-split__item', /Sunny Beach/);
  await visibleText(tess, '#profile-panel-places .profile-field', /\(128, 64, 24\) - Zoph Test Region/);
  await screenshot(tess, 'profiles-pick.png');
  await checkA11y(tess, { include: '#profile-dialog' });

  // A private note, typed and saved.
  await tess.click('#profile-tab-notes');
  const notes = tess.locator('#profile-notes');
  await notes.waitFor({ state: 'visible' });
  await tess.waitForFunction(() => !document.getElementById('profile-notes').readOnly);
  await notes.fill('Met at the sandbox; likes <b>bold</b> & tidy builds.');
  await tess.click('.profile-notes-save');
  await visibleText(tess, '.profile-notes-status', /Notes saved\./);
  await screenshot(tess, 'profiles-notes.png');
  await tess.keyboard.press('Escape');
  await tess.locator('#profile-dialog').waitFor({ state: 'hidden' });

  // After logging out and in again the note is read back from the grid.
  await logOut(tess);
  await logIn(tess, TESS, world.loginUrl);
  await tess.click('[data-zoph-social-tab="im"]');
  await bob.evaluate((to) => QuorBridge.invoke('sl_im_send', { toId: to, text: 'Back again?' }), TESS.id);
  await tess.locator('#im-sessions .im-session__open').first().click();
  await visibleText(tess, '#im-messages .msg__body', /Back again\?/);
  await tess.click('#im-thread-name');
  await tess.click('#profile-tab-notes');
  await tess.waitForFunction(() => document.getElementById('profile-notes').value.includes('tidy builds'), null, { timeout: WAIT });
  assert.equal(await notes.inputValue(), 'Met at the sandbox; likes <b>bold</b> & tidy builds.');

  // One of the listed groups opens its own profile in the dialog.
  await tess.click('#profile-tab-resident');
  await tess.locator('#profile-panel-resident .profile-groups-list__item', { hasText: 'Zoph Builders' }).click();
  await tess.waitForFunction(() => document.getElementById('profile-dialog').classList.contains('profile-dialog--group'));
  await visibleText(tess, '#profile-title', /Zoph Builders/);
  await visibleText(tess, '#profile-panel-group', /We build together on the test grid\./);
  // Not a member yet: no titles, and the notices ask to join first.
  assert.equal(await tess.locator('#profile-panel-group .profile-section--title').count(), 0);
  await tess.click('#profile-tab-notices');
  await visibleText(tess, '#profile-panel-notices', /Join this group to read its notices\./);
  // Joining from the profile: the titles appear, and the notices with their attachment.
  await tess.locator('#profile-dialog button', { hasText: /^Join$/ }).click();
  await tess.locator('#confirm-title', { hasText: 'Join group?' }).waitFor({ state: 'visible' });
  await tess.click('#confirm-ok');
  await tess.click('#profile-tab-group');
  const titles = tess.locator('#profile-panel-group .profile-group-title-select');
  await titles.waitFor({ state: 'visible', timeout: WAIT });
  assert.deepEqual(await titles.locator('option').allTextContents(), ['Builder']);
  await tess.focus('#profile-tab-group');
  await tess.keyboard.press('ArrowRight');
  const notice = tess.locator('#profile-panel-notices .group-notices__item', { hasText: 'Welcome kit' });
  await notice.waitFor({ state: 'visible', timeout: WAIT });
  await visibleText(tess, '#profile-panel-notices .group-notices__item', /Meeting on Friday/);
  await notice.focus();
  await tess.keyboard.press('Enter');
  await visibleText(tess, '#profile-panel-notices .group-notices__text', /Take the kit from this notice\./);
  await visibleText(tess, '#profile-panel-notices .group-notices__attachment', /Attachment: Builder's Kit/);
  await screenshot(tess, 'profiles-group.png');
  await checkA11y(tess, { include: '#profile-dialog' });
  await tess.click('#profile-close');
  await tess.locator('#profile-dialog').waitFor({ state: 'hidden' });
  await bob.close();
  await tess.close();
});

test('a grid that answers no profile request: the dialog says so and closes cleanly', { timeout: 120000 }, async (t) => {
  if (world.skipped(t)) return;
  world.grid.control('profiles noreply on');
  try {
    const tess = await world.logIn(TESS);
    const { page: bob } = await world.openResident(BOB);
    await openBobFromIm(tess, bob);
    await visibleText(tess, '#profile-loading', /The grid sent no profile for this resident\./);
    await screenshot(tess, 'profiles-no-reply.png');
    await checkA11y(tess, { include: '#profile-dialog' });
    // The resident moves along the tabs while the grid comes back: the profile drawn anew keeps
    // the focus on the tab it was on, and the arrow keys go on from there.
    await tess.click('#profile-tab-resident');
    await tess.keyboard.press('ArrowRight');
    await tess.waitForFunction(() => document.activeElement && document.activeElement.id === 'profile-tab-interests');
    world.grid.control('profiles noreply off');
    await tess.waitForFunction(() => /Second of the testers/.test(document.querySelector('#profile-panel-resident .profile-about')?.textContent || ''), null, { timeout: WAIT });
    assert.equal(await tess.evaluate(() => document.activeElement.id), 'profile-tab-interests');
    await tess.keyboard.press('ArrowRight');
    await tess.locator('#profile-panel-places').waitFor({ state: 'visible' });
    assert.equal(await tess.evaluate(() => document.activeElement.id), 'profile-tab-places');
    await tess.keyboard.press('Escape');
    await tess.locator('#profile-dialog').waitFor({ state: 'hidden' });
    await bob.close();
    await tess.close();
  } finally {
    world.grid.control('profiles noreply off');
  }
});

test('a grid without a profile service, as OpenSimulator runs: the own profile says so plainly, at once the next time', { timeout: 120000 }, async (t) => {
  if (world.skipped(t)) return;
  const LINE = 'This grid sends no profiles: it grants no profile capability, and its region answered no profile request.';
  world.grid.control('profiles nocaps on');
  world.grid.control('profiles noreply on');
  try {
    const page = await world.logIn(account('Walk Tester'));
    const openOwn = async () => {
      await page.click('#gaming-account');
      await page.getByRole('menuitem', { name: 'My Profile' }).click();
      await page.locator('#profile-dialog').waitFor({ state: 'visible' });
    };
    await openOwn();
    await page.locator('#profile-loading', { hasText: LINE }).waitFor({ state: 'visible', timeout: WAIT });
    await screenshot(page, 'profiles-no-service.png');
    await checkA11y(page, { include: '#profile-dialog' });
    await page.keyboard.press('Escape');
    await page.locator('#profile-dialog').waitFor({ state: 'hidden' });
    // Known now: the next profile says it as it opens.
    await openOwn();
    assert.equal(await page.textContent('#profile-loading'), LINE);
    await page.keyboard.press('Escape');
    await page.close();
  } finally {
    world.grid.control('profiles noreply off');
    world.grid.control('profiles nocaps off');
  }
});

test('after a reload the resident is still a member of her groups: her own group offers Leave, not Join', { timeout: 120000 }, async (t) => {
  if (world.skipped(t)) return;
  const tess = await world.logIn(TESS);
  await tess.reload();
  await tess.locator('#gaming-account').waitFor({ state: 'visible', timeout: WAIT });
  // The group opened from a link in chat, where nothing but the membership says she belongs.
  await tess.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
  await tess.fill('#gaming-chat-input', 'our group: secondlife:///app/group/9a000000-0000-4000-8000-000000000003/about');
  await tess.press('#gaming-chat-input', 'Enter');
  await tess.locator('#gaming-chat-messages a', { hasText: 'Sandbox Friends' }).last().click({ timeout: WAIT });
  await visibleText(tess, '#profile-title', /Sandbox Friends/);
  await tess.locator('#profile-actions').getByRole('button', { name: 'Leave group' }).waitFor({ timeout: WAIT });
  assert.equal(await tess.locator('#profile-actions button', { hasText: /^Join/ }).count(), 0);
  await tess.keyboard.press('Escape');
  await tess.close();
});
