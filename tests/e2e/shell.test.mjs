// The visible shell as a resident meets it: an instant message arriving and answered from the
// IMs tab, the session-lost view after a kick with reconnecting turned off, and the same shell
// at phone size. Each resident has a browser host of its own, so the settings changed here stay
// in this file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, screenshot, useTestGrid } from './browser.mjs';

const world = useTestGrid('shell');
const PHONE = { width: 390, height: 844 };

// Waits until the locator's text contains every one of the texts.
async function waitForText(locator, texts) {
  const deadline = Date.now() + 30000;
  let got = '';
  while (Date.now() < deadline) {
    got = (await locator.allTextContents()).join('\n');
    if (texts.every((t) => got.includes(t))) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`expected ${JSON.stringify(texts)} in ${JSON.stringify(got)}`);
}

async function assertVisible(locator, what) {
  await locator.waitFor({ state: 'visible' });
  assert.ok(await locator.isVisible(), `${what} is visible`);
}

// Inside the window, top to bottom (a part below the fold would need a scroll to be seen).
async function assertInWindow(page, locator, what) {
  const box = await locator.boundingBox();
  const { height, width } = page.viewportSize();
  assert.ok(box && box.y >= 0 && box.y + box.height <= height && box.x >= 0 && box.x + box.width <= width,
    `${what} is inside the ${width}x${height} window: ${JSON.stringify(box)}`);
}

async function logOut(page) {
  await page.click('#gaming-account');
  await page.click('[data-account-action="logout"]');
  await page.click('#confirm-ok');
  await page.waitForSelector('#screen-login.screen--active');
}

// The grid's kick reaches the resident who spoke to it last: a test leaves no one logged in.
async function loggedOutAfter(pages, body) {
  try {
    await body();
  } finally {
    for (const page of pages()) {
      if (await page.isVisible('#screen-main').catch(() => false)) await logOut(page).catch(() => {});
    }
  }
}

test('an IM arrives, the IMs tab shows it, the answer is typed and arrives', { timeout: 180000 }, async (t) => {
  if (world.skipped(t)) return;
  const ann = (await world.openResident(account('Test Resident'))).page;
  const bob = (await world.openResident(account('Second Tester'))).page;
  await loggedOutAfter(() => [ann, bob], async () => {
    const annId = account('Test Resident').id;

    // Bob writes first; how he opens the conversation is not what this test is about.
    await bob.evaluate((id) => { QuorIm.startImWith({ id, name: 'Test Resident' }); }, annId);
    await bob.click('[data-zoph-social-tab="im"]');
    await bob.fill('#im-input', 'Hello Ann, see https://example.org/page');
    await bob.press('#im-input', 'Enter');
    await bob.fill('#im-input', '/me waves');
    await bob.press('#im-input', 'Enter');

    // Ann sees the unread badge on the IMs tab, clicks it and then the conversation.
    const badge = ann.locator('#zoph-social-im-badge');
    await assertVisible(badge, 'the unread badge');
    // The badge shows with the first line; the second may arrive a moment later.
    await ann.locator('#zoph-social-im-badge', { hasText: /^\s*2\s*$/ }).waitFor();
    assert.equal((await badge.textContent()).trim(), '2');
    await ann.click('[data-zoph-social-tab="im"]');
    const row = ann.locator('#im-sessions .im-session__open');
    await assertVisible(row, 'the conversation in the list');
    await row.click();
    const thread = ann.locator('#im-messages');
    await waitForText(thread.locator('.msg__body'), ['Hello Ann, see https://example.org/page', 'waves']);
    await assertVisible(thread.getByText('Hello Ann, see'), 'the message');
    // The address is a link, as in nearby chat; the emote carries the name once.
    await assertVisible(thread.locator('a.gaming-link', { hasText: 'https://example.org/page' }), 'the link');
    const emote = thread.locator('.msg--emote');
    assert.equal(await emote.locator('.msg__body').textContent(), 'waves');
    assert.equal((await emote.textContent()).split('Second Tester').length - 1, 1, 'the name once');
    // The other resident is chatting, so the header does not call them offline.
    assert.doesNotMatch(await ann.textContent('#im-thread-status'), /Offline/);
    assert.equal(await badge.isVisible(), false, 'read once shown');

    // Ann answers from the keyboard, an emote of her own among it.
    await ann.click('#im-input');
    await ann.keyboard.type('Hi Bob');
    await ann.keyboard.press('Enter');
    await ann.keyboard.type('/me smiles');
    await ann.keyboard.press('Enter');
    const mine = ann.locator('#im-messages .msg--outgoing.msg--emote .msg__body');
    await assertVisible(mine, 'her own emote');
    assert.equal(await mine.textContent(), 'smiles');
    await waitForText(bob.locator('#im-messages .msg__body'), ['Hi Bob', 'smiles']);

    await screenshot(ann, 'shell-im-answered.png');
    await checkA11y(ann);
  });
});

// Turns "Reconnect automatically" off in Preferences, from the account menu.
async function reconnectOff(page) {
  await page.click('#gaming-account');
  await page.click('#gaming-account-menu [data-account-action="preferences"]');
  const box = page.getByLabel('Reconnect automatically after a lost connection');
  await assertVisible(box, 'the reconnect switch');
  if (await box.isChecked()) await box.click();
  await page.click('#gaming-preferences-ok');
  await page.locator('#gaming-preferences-dialog').waitFor({ state: 'hidden' });
}

// The grid kicks the resident: the session-lost view shows the grid's reason above the shell,
// the composer takes nothing, and Return to Login leads back to the login screen.
async function kickAndReturn(page, reason, shot) {
  world.grid.control(`kick ${reason}`);
  const view = page.locator('#session-lost-blocker');
  await assertVisible(view, 'the session-lost view');
  await assertVisible(page.locator('#session-lost-reason', { hasText: reason }), 'the reason');
  await assertInWindow(page, page.locator('#session-lost-login'), 'Return to Login');
  assert.equal(await page.isDisabled('#gaming-chat-input'), true, 'the composer is inert');
  // The shell's bar stays usable behind the view: the account menu opens above the backdrop,
  // Log Out in it is what the pointer finds.
  await page.click('#gaming-account');
  const logOutItem = page.locator('#gaming-account-menu [data-account-action="logout"]');
  await assertVisible(logOutItem, 'Log Out behind the view');
  assert.ok(await logOutItem.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === el;
  }), 'Log Out is hit-testable');
  await page.click('#gaming-account');
  await logOutItem.waitFor({ state: 'hidden' });
  await assertVisible(view, 'the session-lost view, still open');
  await page.focus('#session-lost-login');
  await screenshot(page, shot);
  await checkA11y(page, { include: '#session-lost-blocker' });
  // The view has the focus: Enter on Return to Login logs out.
  await page.keyboard.press('Enter');
  await page.waitForSelector('#screen-login.screen--active');
}

test('a kick with reconnecting off shows the session-lost view with the reason, also at phone size', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  const { page } = await world.openResident(account('Test Resident'));
  await loggedOutAfter(() => [page], async () => {
    await reconnectOff(page);
    await kickAndReturn(page, 'Kicked for a test', 'shell-session-lost.png');

    // The same at phone size, the switch still off after logging in again.
    await page.setViewportSize(PHONE);
    await page.fill('#login-password', account('Test Resident').password);
    await page.click('#login-submit');
    await page.locator('#screen-main').waitFor({ state: 'visible' });
    await page.waitForFunction(() => QuorState.gridOnline());
    // Home is one column with the composer on the first screen.
    await assertVisible(page.locator('#gaming-chat-input'), 'the composer');
    await assertInWindow(page, page.locator('#gaming-chat-form button[type="submit"]'), 'Send');
    await assertVisible(page.locator('#zoph-region-chip', { hasText: /\S/ }), 'the region name');
    await screenshot(page, 'shell-phone-home.png');
    await checkA11y(page);
    // Every workspace is reached and left by a tap, the World page under the app bar.
    await page.click('.zoph-primary-nav [data-gaming-tab="map"]');
    await page.click('.zoph-primary-nav [data-gaming-tab="objects"]');
    // Region and Land, which have no item of their own, are under More (the region name leads to
    // Region too).
    for (const key of ['region', 'land']) {
      if (key === 'region') {
        // From the keyboard: More opens with its first item focused.
        await page.focus('#zoph-primary-more');
        await page.keyboard.press('Enter');
        await checkA11y(page, { include: '#zoph-more-menu' });
        await page.keyboard.press('Enter');
      } else {
        await page.click('#zoph-primary-more');
        await page.click(`#zoph-more-menu [data-gaming-tab="${key}"]`);
      }
      await assertVisible(page.locator('#gaming-workspace-card'), `the ${key} workspace`);
      assert.equal(await page.getAttribute(`#zoph-more-menu [data-gaming-tab="${key}"]`, 'aria-current'), 'page');
      assert.equal(await page.isVisible('#zoph-home-dashboard'), false);
    }
    await page.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
    await assertVisible(page.locator('#gaming-chat-input'), 'the composer, back Home');

    await kickAndReturn(page, 'Kicked at phone size', 'shell-phone-session-lost.png');
  });
});
