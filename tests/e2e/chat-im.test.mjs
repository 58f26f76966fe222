// Two residents on the test grid, each in a browser of its own against a browser host of its
// own: they chat nearby and exchange instant messages with typing shown, and each sees the
// other's lines in order. Skips with the reason printed while something it needs is missing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, screenshot, useTestGrid } from './browser.mjs';

const STEP_WAIT_MS = 30000;
const world = useTestGrid('chat and IM');

// The texts of the nearby pane's lines, in order.
const nearbyTexts = (page) => page.$$eval('#gaming-chat-messages .gaming-chat-text', (els) => els.map((e) => e.textContent));
const threadTexts = (page) => page.$$eval('#im-messages .msg__body', (els) => els.map((e) => e.textContent));

async function sayNearby(page, text) {
  await page.fill('#gaming-chat-input', text);
  await page.press('#gaming-chat-input', 'Enter');
}

async function waitForTexts(page, read, expected) {
  const deadline = Date.now() + STEP_WAIT_MS;
  let got = [];
  while (Date.now() < deadline) {
    got = await read(page);
    if (expected.every((t) => got.includes(t))) break;
    await page.waitForTimeout(100);
  }
  const order = expected.map((t) => got.indexOf(t));
  assert.ok(order.every((n) => n >= 0), `expected ${JSON.stringify(expected)} among ${JSON.stringify(got)}`);
  assert.deepEqual([...order].sort((a, b) => a - b), order, `lines out of order: ${JSON.stringify(got)}`);
}

// A text of `count` characters made of `words` repeated, ending on a character that is no blank.
const longText = (words, count) => {
  const chars = Array.from(words.repeat(Math.ceil(count / Array.from(words).length) + 1)).slice(0, count - 1);
  return `${chars.join('')}.`;
};

// Waits until the lines after the first `from` read `text` when joined: a long message comes in
// parts (a simulator keeps at most 1,023 bytes of one), and every character must arrive, in order.
async function waitForJoined(page, read, from, text) {
  const deadline = Date.now() + STEP_WAIT_MS;
  let joined = '';
  while (Date.now() < deadline) {
    joined = (await read(page)).slice(from).join('');
    if (joined.length >= text.length) break;
    await page.waitForTimeout(100);
  }
  assert.equal(joined, text, `${Array.from(joined).length} of ${Array.from(text).length} characters arrived`);
}

test('two residents chat nearby and by instant message, typing shown, lines in order, long lines whole', { timeout: 180000 }, async (t) => {
  if (world.skipped(t)) return;
  const ann = (await world.openResident(account('Test Resident'))).page;
  const bobAccount = account('Second Tester');
  const bob = (await world.openResident(bobAccount)).page;

  // Nearby chat: both stand in the same spot, so each hears the other and the echo of its own.
  await sayNearby(ann, 'Hello from Ann');
  await waitForTexts(bob, nearbyTexts, ['Hello from Ann']);
  await sayNearby(bob, 'Hi Ann, Bob here');
  for (const page of [ann, bob]) await waitForTexts(page, nearbyTexts, ['Hello from Ann', 'Hi Ann, Bob here']);
  // A shouted line from the other resident carries the volume tag; the name is drawn as text.
  await bob.selectOption('#gaming-chat-volume', 'shout');
  await sayNearby(bob, '<b>not bold</b>');
  await waitForTexts(ann, nearbyTexts, ['Hello from Ann', 'Hi Ann, Bob here', '<b>not bold</b>']);
  assert.equal(await ann.$$eval('#gaming-chat-messages b', (els) => els.length), 0);
  assert.ok(await ann.$('#gaming-chat-messages .gaming-chat-tag--shout'));

  // Instant messages: Ann opens a conversation with Bob from her friends list (Enter on his row)
  // and writes.
  const friendsTab = ann.locator('[data-zoph-social-tab="friends"][aria-selected="false"]');
  if (await friendsTab.count()) await friendsTab.click();
  const friend = ann.locator('#gaming-friends .gaming-friend', { hasText: 'Second Tester' });
  await friend.waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
  await friend.focus();
  await ann.keyboard.press('Enter');
  await ann.waitForSelector('#im-input:not([disabled])');
  await ann.fill('#im-input', 'Private hello');
  await ann.press('#im-input', 'Enter');
  // Bob gets the conversation in his list and opens it.
  await bob.evaluate(() => QuorGaming.activateWorkspace('im'));
  await bob.waitForSelector('#im-sessions .im-session__open');
  await bob.click('#im-sessions .im-session__open');
  await waitForTexts(bob, threadTexts, ['Private hello']);

  // Ann types without sending: Bob sees it; sending clears it.
  await ann.fill('#im-input', 'Still typ');
  await bob.waitForSelector('#im-typing:not([hidden])');
  assert.match(await bob.textContent('#im-typing-text'), /^Test( Resident)? is typing\.\.\.$/);
  await ann.press('#im-input', 'Enter');
  await waitForTexts(bob, threadTexts, ['Private hello', 'Still typ']);
  await bob.waitForSelector('#im-typing', { state: 'hidden' });

  await bob.fill('#im-input', 'Got it, Ann');
  await bob.press('#im-input', 'Enter');
  for (const page of [ann, bob]) await waitForTexts(page, threadTexts, ['Private hello', 'Still typ', 'Got it, Ann']);

  // What the composers take (1,024 characters, in any script) reaches the other resident whole,
  // though a simulator keeps only the first 1,023 bytes of one message: the ASCII IM and the
  // 1,024 'ñ' of Ann's, and Bob's nearby line of Latin, Hebrew and Cyrillic.
  for (const text of [longText('The quick brown fox jumps over the lazy dog. ', 1024), 'ñ'.repeat(1024)]) {
    const from = (await threadTexts(bob)).length;
    await ann.fill('#im-input', text);
    assert.equal(await ann.inputValue('#im-input'), text);
    await ann.press('#im-input', 'Enter');
    await waitForJoined(bob, threadTexts, from, text);
  }
  const mixed = longText('Hello שלום привет ', 1024);
  await bob.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
  const heardBefore = (await nearbyTexts(ann)).length;
  await sayNearby(bob, mixed);
  assert.equal(await bob.inputValue('#gaming-chat-input'), '');
  await waitForJoined(ann, nearbyTexts, heardBefore, mixed);
  await screenshot(ann, 'chat-im-ann.png').catch(() => {});
  await ann.close();
  await bob.close();
});

test('a long message is never cut unseen: the composer counts down near its limit and says when a paste was cut', { timeout: 120000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = (await world.openResident(account('Test Resident'))).page;
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  await page.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
  const input = page.locator('#gaming-chat-input');
  const count = page.locator('#gaming-chat-input-count');
  await input.fill('x'.repeat(1000));
  await count.filter({ hasText: '24 characters left' }).waitFor({ state: 'visible' });
  // A paste far over the limit keeps what fits and says the rest was cut.
  await input.fill('');
  await page.evaluate((text) => navigator.clipboard.writeText(text), 'y'.repeat(10000));
  await input.focus();
  await page.keyboard.press('Control+V');
  await count.filter({ hasText: /^The pasted text was cut: a message holds at most 1,024 characters\.$/ }).waitFor({ state: 'visible' });
  assert.equal((await input.inputValue()).length, 1024);
  await screenshot(page, 'chat-long-text.png').catch(() => {});
  // Sent, the composer is empty and the note goes.
  await page.keyboard.press('Enter');
  await count.waitFor({ state: 'hidden' });
  await page.close();
});
