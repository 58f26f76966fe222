// Two residents on the test grid, each in a browser of its own: Ann reads a notecard that comes in
// several packets, edits and saves it and reads the new text back; her unsaved edits survive a
// reload; she creates, renames and sends a notecard to Bob from her friends; Bob accepts it in
// chat and reads it in his notecards, and declines a second one, which the grid holds in his
// Trash. Skips with the reason printed while something it needs is missing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, editorText, screenshot, useTestGrid } from './browser.mjs';

const STEP_WAIT_MS = 30000;
const world = useTestGrid('inventory');

const listed = (page, name) => page.locator('#notecards-items button', { hasText: new RegExp(`^${name}$`) });

async function openNotecards(page) {
  await page.click('.zoph-primary-nav [data-gaming-tab="inventory"]');
  await page.locator('#panel-notecards').waitFor({ state: 'visible' });
  await page.locator('#notecards-items button').first().waitFor({ state: 'visible' });
}

async function openNotecard(page, name) {
  await listed(page, name).click();
  await page.locator('#notecard-name', { hasText: name }).waitFor();
  await page.locator('#notecard-input[contenteditable="true"]').waitFor();
}

async function prompt(page, value) {
  await page.locator('#confirm-dialog[open] #confirm-input').waitFor({ state: 'visible' });
  await page.fill('#confirm-input', value);
  await page.click('#confirm-ok');
}

async function toast(page, text) {
  await page.locator('#toast-container .toast', { hasText: text }).first().waitFor({ state: 'visible' });
}

// Waits for the grid's answer to "inventory locate": the folder holding the item.
async function folderOf(grid, agentId, name) {
  const deadline = Date.now() + STEP_WAIT_MS;
  const marker = `inventory: '${name}' is in '`;
  let last = '';
  while (Date.now() < deadline) {
    const before = grid.lines.length;
    grid.control(`inventory locate ${agentId} ${name}`);
    await new Promise((r) => setTimeout(r, 200));
    const line = grid.lines.slice(before).find((l) => l.startsWith(marker));
    last = line ? line.slice(marker.length, -1) : last;
    if (last === 'Trash') return last;
    await new Promise((r) => setTimeout(r, 300));
  }
  return last;
}

test('notecards: read, edit, save, drafts, create, rename, give, accept and decline', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  const annAccount = account('Test Resident');
  const bobAccount = account('Second Tester');
  const annSide = await world.openResident(annAccount);
  const ann = annSide.page;
  const bob = (await world.openResident(bobAccount)).page;

  // A notecard of several packets opens whole; an edit is saved and read back.
  await openNotecards(ann);
  await checkA11y(ann, { include: '#panel-notecards' });
  await openNotecard(ann, 'Long notes');
  const original = await editorText(ann, 'notecard-input');
  assert.equal(original.split('\n').filter(Boolean).length, 60);
  await ann.click('#notecard-input');
  await ann.keyboard.press('Control+End');
  await ann.keyboard.type('Added by Ann.');
  await ann.locator('#notecard-state', { hasText: 'Modified' }).waitFor();
  await ann.keyboard.press('Control+s');
  await toast(ann, 'Notecard saved.');
  await openNotecard(ann, 'Welcome');
  await openNotecard(ann, 'Long notes');
  assert.equal(await editorText(ann, 'notecard-input'), `${original}Added by Ann.`);

  // Unsaved edits come back after a reload.
  await ann.click('#notecard-input');
  await ann.keyboard.press('Control+End');
  await ann.keyboard.type(' Not saved yet.');
  // The reload comes back to the running session, no new login.
  await ann.reload();
  await ann.waitForSelector('#screen-main:not([hidden])');
  await ann.waitForFunction(() => QuorState.gridOnline());
  await openNotecards(ann);
  await listed(ann, 'Long notes').click();
  await toast(ann, 'Restored unsaved changes');
  assert.match(await editorText(ann, 'notecard-input'), /Not saved yet\.$/);
  await ann.locator('#notecard-state', { hasText: 'Modified' }).waitFor();
  await ann.click('#notecard-save');
  await toast(ann, 'Notecard saved.');

  // A new notecard, renamed, sent to Bob from the friends list, keyboard only in the dialog.
  await ann.click('#notecards-new');
  await prompt(ann, 'Party plan');
  await toast(ann, 'Notecard created.');
  await ann.locator('#notecard-name', { hasText: 'Party plan' }).waitFor();
  await ann.click('#notecard-rename');
  await prompt(ann, 'Party plan v2');
  await toast(ann, 'Notecard renamed.');
  await listed(ann, 'Party plan v2').waitFor();
  await ann.click('#notecard-input');
  await ann.keyboard.type('Bring snacks.');
  await ann.click('#notecard-save');
  await toast(ann, 'Notecard saved.');
  await ann.click('#notecard-send');
  await ann.locator('#give-dialog[open]').waitFor();
  await ann.locator('#give-picker .conference-picker__row').first().waitFor({ state: 'visible' });
  await checkA11y(ann, { include: '#give-dialog' });
  await screenshot(ann, 'inventory-give.png');
  // From the filter field, Tab reaches the recipients; Space picks one, Enter sends.
  await ann.keyboard.press('Tab');
  await ann.keyboard.press('Space');
  assert.equal(await ann.locator('#give-submit').isDisabled(), false);
  await ann.keyboard.press('Enter');
  await toast(ann, 'Offered "Party plan v2"');

  // Bob accepts in chat and reads it in his notecards.
  const offer = bob.locator('#gaming-chat-offers .msg--interactive-prompt', { hasText: 'Party plan v2' }).last();
  await offer.waitFor({ state: 'visible' });
  await checkA11y(bob, { include: '#gaming-chat-offers' });
  await offer.getByRole('button', { name: 'Accept' }).click();
  await bob.locator('#gaming-chat-offers', { hasText: 'You chose: Accepted' }).waitFor();
  await openNotecards(bob);
  await bob.click('#notecards-refresh');
  await openNotecard(bob, 'Party plan v2');
  assert.equal(await editorText(bob, 'notecard-input'), 'Bring snacks.');
  await screenshot(bob, 'inventory-bob-notecard.png');

  // A second offer, declined: the grid holds it in Bob's Trash.
  await openNotecard(ann, 'Welcome');
  await ann.click('#notecard-send');
  await ann.locator('#give-picker .conference-picker__row').first().click();
  await ann.click('#give-submit');
  await toast(ann, 'Offered "Welcome"');
  await bob.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
  const second = bob.locator('#gaming-chat-offers .msg--interactive-prompt', { hasText: 'Welcome' }).last();
  await second.waitFor({ state: 'visible' });
  await second.getByRole('button', { name: 'Decline' }).click();
  await bob.locator('#gaming-chat-offers', { hasText: 'You chose: Declined' }).waitFor();
  assert.equal(await folderOf(world.grid, bobAccount.id, 'Welcome'), 'Trash');
  await screenshot(ann, 'inventory-ann.png');
  await ann.close();
  await bob.close();
});

// Residents coming and going nearby redraw the Give dialog's Nearby list about once a second: the
// recipient the keyboard is on keeps the focus, and the row is the same row all along.
test('the Give dialog keeps its focus while residents move nearby', { timeout: 180000 }, async (t) => {
  if (world.skipped(t)) return;
  const ann = (await world.openResident(account('Test Resident'))).page;
  const bob = (await world.openResident(account('Second Tester'))).page;
  world.grid.control('avatars 3');
  await openNotecards(ann);
  await openNotecard(ann, 'Welcome');
  await ann.click('#notecard-send');
  await ann.locator('#give-dialog[open]').waitFor();
  await ann.getByRole('tab', { name: 'Nearby' }).click();
  const picker = ann.locator('#give-picker .conference-picker__row');
  await picker.filter({ hasText: 'Second Tester' }).waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
  // From the filter field, Tab reaches the recipients.
  await ann.click('#give-filter');
  await ann.keyboard.press('Tab');
  const focusedRadio = () => ann.evaluate(() => {
    const e = document.activeElement;
    return e && e.name === 'give-recipient' ? e.value : '';
  });
  const first = await focusedRadio();
  assert.ok(first, 'Tab reaches a recipient');
  await ann.evaluate(() => {
    window.giveFocus = document.activeElement;
    window.giveBlurs = 0;
    window.giveFocus.addEventListener('blur', () => { window.giveBlurs += 1; });
    window.giveRadarPatches = 0;
    QuorState.on('change', (patch) => { if (patch && 'radar' in patch) window.giveRadarPatches += 1; });
  });
  // For five seconds Bob walks: the radar changes four times a second.
  await bob.evaluate(() => QuorBridge.invoke('sl_move_control', { forward: true, back: false, left: false, right: false }));
  await ann.waitForTimeout(5000);
  await bob.evaluate(() => QuorBridge.invoke('sl_move_control', { forward: false, back: false, left: false, right: false }));
  const patches = await ann.evaluate(() => window.giveRadarPatches);
  assert.ok(patches >= 5, `the radar changed all along (${patches} changes)`);
  assert.ok(await picker.count() >= 4, 'Bob and the three others are listed');
  assert.equal(await ann.evaluate(() => document.activeElement === window.giveFocus && window.giveBlurs === 0), true, 'the same radio kept the focus');
  assert.equal(await focusedRadio(), first);
  // The keys still work on it: Space picks that recipient.
  await ann.keyboard.press('Space');
  assert.equal(await ann.locator('#give-submit').isDisabled(), false);
  await checkA11y(ann, { include: '#give-dialog' });
  await screenshot(ann, 'inventory-give-nearby.png');
  world.grid.control('avatars 0');
  await bob.close();
  await ann.close();
});
