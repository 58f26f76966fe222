// The page's frame as a resident meets it: the keyboard's short way past a long nearby chat (the
// skip links, the log as one Tab stop with the arrow keys inside it), a click on a nearby
// resident opening its actions, the friends dialog following a friend who logs out, and Escape
// closing the dialog on top (a profile over the friends dialog) before the one below.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, coveredBy, logOut, screenshot, useTestGrid } from './browser.mjs';

const STEP_WAIT_MS = 30000;
const HISTORY = 200;
const world = useTestGrid('frame');

const visible = (page, selector) => page.waitForSelector(selector, { state: 'visible', timeout: STEP_WAIT_MS });
const focused = (page) => page.evaluate(() => {
  const a = document.activeElement;
  return { id: a.id, cls: a.className, text: (a.textContent || '').trim().slice(0, 60) };
});

// The next Tab starts from the top of the page, as after it was opened.
const fromTop = (page) => page.evaluate(() => {
  document.body.setAttribute('tabindex', '-1');
  document.body.focus();
  document.body.removeAttribute('tabindex');
});

// Tab from the top of the page until the composer has the focus; answers the presses it took.
async function tabsToComposer(page, limit) {
  await fromTop(page);
  for (let n = 1; n <= limit; n += 1) {
    await page.keyboard.press('Tab');
    if ((await focused(page)).id === 'gaming-chat-input') return n;
  }
  return Infinity;
}

test('the keyboard\'s short way, a resident\'s actions on click, the friends dialog and Escape', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  const annAccount = account('Test Resident');
  const bobAccount = account('Second Tester');
  const ann = (await world.openResident(annAccount)).page;

  // A long nearby chat, each line with a sender name and a link.
  for (let i = 1; i <= HISTORY; i += 1) world.grid.control(`chat agent say Chatter ${i % 7}|line ${i} see https://example.org/${i}`);
  await ann.waitForFunction((n) => document.querySelectorAll('#gaming-chat-messages .gaming-chat-line').length >= n, HISTORY, { timeout: STEP_WAIT_MS });

  // The first Tab stop is the skip link to the composer, shown where the pointer reaches it.
  await fromTop(ann);
  await ann.keyboard.press('Tab');
  assert.equal((await focused(ann)).text, 'Skip to nearby chat');
  assert.equal(await coveredBy(ann.locator('.zoph-skip-link:focus')), '');
  await screenshot(ann, 'frame-skip-link.png');
  await checkA11y(ann, { include: '.zoph-skip-link' });
  await ann.keyboard.press('Enter');
  assert.equal((await focused(ann)).id, 'gaming-chat-input');
  // The second skip link leads into the workspace shown.
  await fromTop(ann);
  await ann.keyboard.press('Tab');
  await ann.keyboard.press('Tab');
  assert.equal((await focused(ann)).text, 'Skip to the workspace');
  await ann.keyboard.press('Enter');
  assert.equal((await focused(ann)).id, 'zoph-home-dashboard');

  // Without the skip link the composer is a few Tab presses away however long the history: the
  // log is one stop, the newest line, and the arrows move inside it.
  const presses = await tabsToComposer(ann, 40);
  assert.ok(presses <= 25, `the composer took ${presses} Tab presses past ${HISTORY} lines`);
  await ann.keyboard.press('Shift+Tab');
  while (!/gaming-chat-line/.test((await focused(ann)).cls)) await ann.keyboard.press('Shift+Tab');
  assert.match((await focused(ann)).text, new RegExp(`line ${HISTORY} `));
  await ann.keyboard.press('ArrowUp');
  assert.match((await focused(ann)).text, new RegExp(`line ${HISTORY - 1} `));
  await ann.keyboard.press('ArrowRight');
  assert.match((await focused(ann)).cls, /gaming-chat-name/, 'Right goes to the line\'s sender');
  await ann.keyboard.press('ArrowRight');
  assert.match((await focused(ann)).text, new RegExp(`example.org/${HISTORY - 1}`), 'then to its link');
  await ann.keyboard.press('ArrowLeft');
  await ann.keyboard.press('ArrowLeft');
  assert.match((await focused(ann)).text, new RegExp(`line ${HISTORY - 1} `), 'Left back to the line');
  await ann.keyboard.press('Tab');
  assert.doesNotMatch((await focused(ann)).cls, /gaming-chat-line|gaming-chat-name|gaming-link/, 'Tab leaves the log');
  await checkA11y(ann, { include: '#gaming-pane-nearby' });

  // A click on a nearby resident opens that resident's actions; Escape closes them.
  const bob = (await world.openResident(bobAccount)).page;
  const row = ann.locator('#gaming-people .gaming-person:has-text("Second Tester")');
  await row.waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
  assert.equal(await coveredBy(row), '');
  await row.click();
  await visible(ann, '#gaming-person-menu [role="menuitem"]:has-text("View profile")');
  assert.equal(await coveredBy(ann.locator('#gaming-person-menu [role="menuitem"]:has-text("Send IM")')), '');
  await checkA11y(ann, { include: '#gaming-person-menu' });
  await screenshot(ann, 'frame-resident-actions.png');
  await ann.keyboard.press('Escape');
  await ann.waitForSelector('#gaming-person-menu', { state: 'hidden' });
  assert.match((await focused(ann)).cls, /gaming-person\b/, 'the focus is back on the resident');

  // Friends & blocked shows him online, and follows him going offline while it stays open.
  const open = ann.locator('#zoph-people-blocked-open');
  assert.equal(await coveredBy(open), '');
  await open.click();
  const friend = ann.locator('#zoph-people-dialog #buddies-list .entity-item:has-text("Second Tester")');
  await friend.waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
  await ann.waitForFunction(() => /^Online/.test(document.querySelector('#buddies-list .entity-item .entity-item__sub').textContent), null, { timeout: STEP_WAIT_MS });
  await logOut(bob);
  await ann.waitForFunction(() => /^Offline/.test(document.querySelector('#buddies-list .entity-item .entity-item__sub').textContent), null, { timeout: STEP_WAIT_MS });
  assert.ok(await ann.isVisible('#zoph-people-dialog'), 'the dialog stayed open');
  await checkA11y(ann, { include: '#zoph-people-dialog' });
  await screenshot(ann, 'frame-friend-offline.png');

  // A profile opened from the friends dialog: Escape closes the profile, the friends dialog stays;
  // a second Escape closes the friends dialog.
  const profileButton = friend.locator('[data-action="profile"]');
  assert.equal(await coveredBy(profileButton), '');
  await profileButton.click();
  await visible(ann, '#profile-dialog');
  await ann.keyboard.press('Escape');
  await ann.waitForSelector('#profile-dialog', { state: 'hidden' });
  assert.ok(await ann.isVisible('#zoph-people-dialog'), 'the friends dialog stays under the closed profile');
  await ann.keyboard.press('Escape');
  await ann.waitForSelector('#zoph-people-dialog', { state: 'hidden' });
  await logOut(ann);
  await bob.close();
  await ann.close();
});

// A right-click menu answers the keys a menu takes, a question whose answer cannot be undone
// starts on Cancel and Tab goes round its buttons, and a checkbox shows where the focus is.
test('menus and questions from the keyboard: a menu\'s keys, a question starting on Cancel, Tab round it, a checkbox\'s ring', { timeout: 180000 }, async (t) => {
  if (world.skipped(t)) return;
  const ann = (await world.openResident(account('Test Resident'))).page;
  const composer = '#gaming-chat-input';
  await ann.fill(composer, 'hello there');
  await ann.focus(composer);
  // Shift+F10 opens the composer's menu on the first entry it can do; the arrows go round it.
  await ann.keyboard.press('Shift+F10');
  await visible(ann, '#edit-context-menu [role="menuitem"]');
  const steps = [['', 'Paste'], ['ArrowDown', 'Select all'], ['ArrowDown', 'Paste'], ['ArrowUp', 'Select all'], ['Home', 'Paste'], ['End', 'Select all']];
  for (const [key, want] of steps) {
    if (key) await ann.keyboard.press(key);
    assert.equal((await focused(ann)).text, want, `${key || 'opening'} reaches ${want}`);
  }
  await checkA11y(ann, { include: '#edit-context-menu' });
  await screenshot(ann, 'frame-menu-keys.png');
  await ann.keyboard.press('Enter');
  await ann.waitForSelector('#edit-context-menu', { state: 'hidden' });
  assert.deepEqual(await ann.evaluate(() => { const e = document.activeElement; return [e.id, e.selectionStart, e.selectionEnd]; }), ['gaming-chat-input', 0, 11]);
  // Space chooses too; Escape closes and the focus is back in the composer.
  await ann.evaluate((sel) => document.querySelector(sel).setSelectionRange(11, 11), composer);
  await ann.keyboard.press('Shift+F10');
  await visible(ann, '#edit-context-menu [role="menuitem"]');
  await ann.keyboard.press('End');
  await ann.keyboard.press(' ');
  await ann.waitForSelector('#edit-context-menu', { state: 'hidden' });
  assert.deepEqual(await ann.evaluate(() => [document.activeElement.selectionStart, document.activeElement.selectionEnd]), [0, 11]);
  await ann.keyboard.press('Shift+F10');
  await visible(ann, '#edit-context-menu [role="menuitem"]');
  await ann.keyboard.press('Escape');
  await ann.waitForSelector('#edit-context-menu', { state: 'hidden' });
  assert.equal((await focused(ann)).id, 'gaming-chat-input');

  // Log Out asks; the focus starts on Cancel, so Enter keeps the session; Tab goes round the two
  // buttons and never stops on the dialog.
  await ann.click('#gaming-account');
  await ann.click('#gaming-account-menu [data-account-action="logout"]');
  await ann.locator('#confirm-dialog[open] #confirm-title', { hasText: 'Log out?' }).waitFor({ timeout: STEP_WAIT_MS });
  assert.equal((await focused(ann)).id, 'confirm-cancel');
  for (const [key, want] of [['Tab', 'confirm-ok'], ['Tab', 'confirm-cancel'], ['Tab', 'confirm-ok'], ['Shift+Tab', 'confirm-cancel'], ['Shift+Tab', 'confirm-ok'], ['Shift+Tab', 'confirm-cancel']]) {
    await ann.keyboard.press(key);
    assert.equal((await focused(ann)).id, want, `${key} goes to ${want}`);
  }
  await ann.keyboard.press('Enter');
  await ann.waitForSelector('#confirm-dialog', { state: 'hidden' });
  assert.ok(await ann.isVisible('#gaming-chat-input'), 'still logged in');

  // "Nearby chat pings" from the keyboard shows a focus ring.
  await ann.focus('#gaming-nearby-deafen');
  await ann.keyboard.press('Tab');
  assert.equal((await focused(ann)).id, 'gaming-nearby-ping-toggle');
  const ring = await ann.evaluate(() => { const cs = getComputedStyle(document.activeElement); return [cs.outlineStyle, cs.outlineWidth]; });
  assert.deepEqual(ring, ['solid', '2px']);
  await logOut(ann);
  await ann.close();
});

// On a grid given by its login address the account menu offers none of the main grid's web
// pages: its entries say the grid has none, and choosing one says so instead of opening them.
// The own profile, opened from the same menu, offers nothing to do to oneself.
test('the account entries on a login-URL grid, and the own profile', { timeout: 120000 }, async (t) => {
  if (world.skipped(t)) return;
  const ann = (await world.openResident(account('Test Resident'))).page;
  const opened = [];
  await ann.exposeFunction('noteOpened', (url) => { opened.push(url); });
  // Every way the page opens a web address outside notes it.
  await ann.evaluate(() => {
    for (const [owner, name] of [[QuorSlurl, 'openExternalUrl'], [QuorSlurl, 'openExternalUrlPrompted'], [QuorBridge, 'openUrl']]) {
      const open = owner[name];
      owner[name] = (url, ...rest) => { window.noteOpened(String(url)); return open.call(owner, url, ...rest); };
    }
  });
  for (const [action, words, told] of [['account', 'Account Settings', 'This grid has no account settings page.'], ['marketplace', 'Marketplace', 'This grid has no Marketplace.']]) {
    await ann.click('#gaming-account');
    const entry = ann.locator(`#gaming-account-menu [data-account-action="${action}"]`);
    await entry.waitFor({ state: 'visible' });
    assert.equal(await entry.textContent(), `${words} none on this grid`);
    assert.equal(await coveredBy(entry), '');
    await checkA11y(ann, { include: '#gaming-account-menu' });
    await entry.click();
    await ann.locator('#toast-container .toast', { hasText: told }).waitFor({ state: 'visible' });
  }
  assert.deepEqual(opened, []);
  assert.equal(await ann.locator('#confirm-dialog[open]').count(), 0);
  await screenshot(ann, 'frame-account-menu-grid.png');

  await ann.click('#gaming-account');
  await ann.click('#gaming-account-menu [data-account-action="profile"]');
  await visible(ann, '#profile-dialog');
  await ann.locator('#profile-title', { hasText: 'Test Resident' }).waitFor();
  assert.equal(await ann.locator('#profile-actions button', { hasText: /^IM$/ }).count(), 0, 'no IM to oneself');
  await ann.keyboard.press('Escape');
  await ann.close();
});
