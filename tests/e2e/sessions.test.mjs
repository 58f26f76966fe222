// Conference chat between two residents on the test grid, each in a browser of its own: Test
// Resident starts a conference with Second Tester from the conference dialog, both write, both
// member lists show two, Second Tester leaves, and the grid closes the session. Then the Events
// tab: a prompt the grid sends raises the Offers badge and is answered there. Last, Test Resident
// offers a teleport from a conversation's header and Second Tester declines it. A reload brings back
// what the session showed (the balance, a script dialog and an offer still open, answered from the
// reloaded page), and IMs that arrive while the resident's tab is closed reach the chat log once each.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, hitAsShown, logIn, logOut, screenshot, useTestGrid } from './browser.mjs';

const STEP_WAIT_MS = 30000;
// The grid numbers its sessions; the first conference of a run has this id.
const FIRST_SESSION = 'c0f5e550-0000-4000-8000-000000000001';
const world = useTestGrid('chat sessions');

const threadTexts = (page) => page.$$eval('#im-messages .msg__body', (els) => els.map((e) => e.textContent));

async function waitFor(read, ok, what) {
  const deadline = Date.now() + STEP_WAIT_MS;
  let got;
  while (Date.now() < deadline) {
    got = await read();
    if (ok(got)) return got;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`${what}: last seen ${JSON.stringify(got)}`);
}

const rosterCount = (page) => page.locator('#im-roster-count').textContent();

async function openIm(page) {
  await page.click('.zoph-social-tab[data-zoph-social-tab="im"]');
  await page.locator('#im-sessions').waitFor({ state: 'visible' });
}

test('a conference: started from the dialog, answered, left and closed by the grid', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  const ann = (await world.openResident(account('Test Resident'))).page;
  const bob = (await world.openResident(account('Second Tester'))).page;

  // Test Resident opens the conference dialog, picks Second Tester from the keyboard and starts.
  await openIm(ann);
  await ann.click('#im-new-conference');
  const dialog = ann.locator('#conference-dialog');
  await dialog.waitFor({ state: 'visible' });
  assert.equal(await ann.textContent('#conference-dialog-title'), 'New conference chat');
  await checkA11y(ann, { include: '#conference-dialog' });
  await screenshot(ann, 'sessions-conference-dialog.png');
  // Nothing checked: refused, the dialog stays.
  await ann.click('#conference-submit');
  await ann.getByText('Select at least one participant.').waitFor();
  await ann.fill('#conference-title', 'second');
  await ann.keyboard.press('Tab');
  await ann.keyboard.press('Space');
  await ann.click('#conference-submit');
  await dialog.waitFor({ state: 'hidden' });
  await ann.locator('#im-input:not([disabled])').waitFor();
  await waitFor(() => rosterCount(ann), (n) => n === '1', 'the starter alone in the new session');
  await ann.fill('#im-input', 'Hello conference');
  await ann.press('#im-input', 'Enter');

  // Second Tester finds the session with that line among the group chats and answers.
  await openIm(bob);
  await bob.click('.im-subtab[data-im-sub="sessions"]');
  await bob.locator('#im-sessions .im-session__open').first().click();
  await waitFor(() => threadTexts(bob), (l) => l.includes('Hello conference'), 'the first line at Second Tester');
  await bob.fill('#im-input', 'Hi from Second');
  await bob.press('#im-input', 'Enter');
  await waitFor(() => threadTexts(ann), (l) => l.includes('Hi from Second'), 'the answer at Test Resident');
  for (const page of [ann, bob]) await waitFor(() => rosterCount(page), (n) => n === '2', 'two members');
  assert.equal(await bob.locator('#im-roster-list .im-roster__item').count(), 2);
  await screenshot(bob, 'sessions-conference-bob.png');
  await checkA11y(bob, { include: '#panel-im' });

  // Second Tester leaves: the session goes from the list, Test Resident's roster shrinks.
  assert.equal(await bob.getAttribute('#im-close', 'aria-label'), 'Leave session');
  await bob.click('#im-close');
  await waitFor(() => bob.locator('#im-sessions .im-session').count(), (n) => n === 0, 'the session gone at Second Tester');
  await waitFor(() => rosterCount(ann), (n) => n === '1', 'the roster after leaving');

  // The grid closes the session: Test Resident is told why and the session is gone.
  world.grid.control(`chatsession close ${FIRST_SESSION} The grid closed this chat`);
  await ann.getByText('The grid closed this chat (Conference)').waitFor({ timeout: STEP_WAIT_MS });
  await waitFor(() => ann.locator('#im-sessions .im-session').count(), (n) => n === 0, 'the session gone at Test Resident');
  await ann.close();
  await bob.close();
});

test('a prompt from the grid raises the Offers badge of the Events tab and is answered there', { timeout: 120000 }, async (t) => {
  if (world.skipped(t)) return;
  const who = account('Bulk Tester');
  const page = await world.logIn(who);
  const events = page.locator('.zoph-primary-nav [data-gaming-tab="events"]');
  // The resident looks at the Scripts sub-tab, then goes back Home.
  await events.click();
  await page.locator('#panel-events').waitFor({ state: 'visible' });
  await page.getByText('Script dialogs, payment notices, and other prompts appear here.').waitFor();
  await page.locator('.events-subtab[data-events-sub="scripts"]').click();
  await page.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
  world.grid.control(`im-offer ${who.id} Welcome notes`);
  // Back on the Events tab the Scripts badge was cleared, the Offers badge counts the offer.
  await waitFor(async () => {
    await events.click();
    return page.locator('.events-subtab[data-events-sub="offers"] .events-subtab__badge').isVisible();
  }, (shown) => shown, 'the Offers badge');
  assert.equal(await page.textContent('.events-subtab[data-events-sub="offers"] .events-subtab__badge'), '1');
  await screenshot(page, 'sessions-events-badge.png');
  // From the keyboard: the Offers sub-tab, then the offer's Decline button.
  await page.locator('.events-subtab[data-events-sub="offers"]').focus();
  await page.keyboard.press('Enter');
  const offer = page.locator('#event-messages .msg').filter({ hasText: 'Welcome notes' });
  await offer.waitFor({ state: 'visible' });
  assert.equal(await page.locator('.events-subtab[data-events-sub="offers"] .events-subtab__badge').isVisible(), false);
  await checkA11y(page, { include: '#panel-events' });
  await offer.getByRole('button', { name: 'Decline' }).focus();
  await page.keyboard.press('Enter');
  await offer.getByText('Declined').waitFor();
  await screenshot(page, 'sessions-events-answered.png');
  await logOut(page);
  await page.close();
});

test('a teleport offer from the IM header: the other resident reads it and declines', { timeout: 180000 }, async (t) => {
  if (world.skipped(t)) return;
  const ann = (await world.openResident(account('Test Resident'))).page;
  const bob = (await world.openResident(account('Second Tester'))).page;
  // Second Tester writes first; Test Resident opens the conversation from her list.
  await bob.evaluate((to) => QuorBridge.invoke('sl_im_send', { toId: to, text: 'Are you at the sandbox?' }), account('Test Resident').id);
  await openIm(ann);
  await ann.locator('#im-sessions .im-session__open', { hasText: 'Second Tester' }).first().click();
  await waitFor(() => threadTexts(ann), (l) => l.includes('Are you at the sandbox?'), 'the line at Test Resident');

  // The header's teleport button (on its row, or behind its "More") asks for a message and sends
  // the offer.
  if (await ann.locator('#im-more-menu #im-tp-offer').count()) await ann.click('#im-more');
  await ann.locator('#im-tp-offer:not([disabled])').click();
  await ann.locator('#confirm-title', { hasText: 'Offer teleport' }).waitFor({ state: 'visible' });
  await ann.fill('#confirm-input', 'Come to the sandbox');
  await ann.click('#confirm-ok');
  await ann.locator('.toast', { hasText: 'Teleport offer sent to Second Tester' }).waitFor();

  // Second Tester's prompt shows who offers and the message; Escape declines it.
  const prompt = bob.locator('#teleport-prompt');
  await prompt.waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
  assert.equal(await bob.textContent('#teleport-title'), 'Teleport offer');
  assert.equal(await bob.textContent('#teleport-body'), 'Test Resident: Come to the sandbox');
  await screenshot(bob, 'sessions-teleport-offer.png');
  await checkA11y(bob, { include: '#teleport-prompt' });
  await bob.keyboard.press('Escape');
  await prompt.waitFor({ state: 'hidden' });
  await ann.locator('.toast', { hasText: 'Second Tester declined your teleport' }).waitFor({ timeout: STEP_WAIT_MS });
  await screenshot(ann, 'sessions-teleport-declined.png');
  await ann.close();
  await bob.close();
});

// The first grid line after `from` that starts with `prefix`.
async function gridLine(from, prefix) {
  return waitFor(() => world.grid.lines.slice(from).find((l) => l.startsWith(prefix)), Boolean, `the grid line "${prefix}..."`);
}

// Back after a page load without a login: the shell, online.
async function expectResumed(page) {
  await page.waitForSelector('#screen-main:not([hidden])', { timeout: STEP_WAIT_MS });
  await page.waitForFunction(() => QuorState.gridOnline(), null, { timeout: STEP_WAIT_MS });
}

const nearbyTexts = (page) => page.$$eval('#gaming-chat-messages', (els) => els.map((e) => e.textContent).join('\n'));

test('a reload keeps the balance, an open script dialog and an offer, and the dialog is answered after it', { timeout: 180000 }, async (t) => {
  if (world.skipped(t)) return;
  const me = account('Script Tester');
  const { page } = await world.openResident(me);
  const balance = page.locator('#gaming-top-balance');
  const shown = await waitFor(async () => (await balance.textContent()).trim(), (s) => /\d/.test(s), 'the balance');
  world.grid.control(`groups dialog ${me.id} ${JSON.stringify({
    objectId: '0b000000-0000-4000-8000-0000000000ab', objectName: 'Colour Picker', message: 'Choose a colour', channel: -1000,
    buttons: ['Red', 'Green', 'Blue'],
  })}`);
  world.grid.control(`im-offer ${me.id} Reload notes`);
  const dialog = page.locator('#gaming-chat-prompts .msg--script-dialog', { hasText: 'Choose a colour' });
  const offer = page.locator('#gaming-chat-offers .msg', { hasText: 'Reload notes' });
  await dialog.waitFor({ state: 'visible' });
  await offer.waitFor({ state: 'visible' });

  // The reload: the page asks before it leaves a connected session; the resident agrees.
  page.on('dialog', (d) => { d.accept().catch(() => {}); });
  await page.reload();
  await expectResumed(page);
  assert.equal((await balance.textContent()).trim(), shown);
  await dialog.waitFor({ state: 'visible' });
  await offer.waitFor({ state: 'visible' });
  // The grid's welcome line is back; an empty pane would not ask to log in.
  assert.match(await nearbyTexts(page), /Welcome to the test grid\./);
  assert.doesNotMatch(await nearbyTexts(page), /after you log in/);
  await screenshot(page, 'sessions-reloaded-prompts.png');
  await checkA11y(page, { include: '#gaming-chat-prompts' });

  // Answered from the reloaded page: the script hears it.
  const mark = world.grid.lines.length;
  const green = dialog.getByRole('button', { name: 'Green' });
  assert.ok(await hitAsShown(green));
  await green.click();
  await dialog.getByText('You chose: Green').waitFor();
  assert.equal(await gridLine(mark, 'groups: ScriptDialogReply'), 'groups: ScriptDialogReply channel=-1000 index=1 label=Green');
  await offer.getByRole('button', { name: 'Decline' }).focus();
  await page.keyboard.press('Enter');
  await offer.getByText('Declined').waitFor();

  // Another reload shows both answered, with nothing left to ask.
  await page.reload();
  await expectResumed(page);
  await dialog.getByText('You chose: Green').waitFor();
  await offer.getByText('Declined').waitFor();
  assert.equal(await dialog.getByRole('button', { name: 'Green' }).count(), 0);
  await page.close();
});

test('IMs that arrive while the tab is closed reach the chat log, once each', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  const me = account('Walk Tester');
  const walk = await world.openResident(me, { keepLogs: true });
  const bob = (await world.openResident(account('Second Tester'))).page;
  const say = (text) => bob.evaluate(({ to, line }) => QuorBridge.invoke('sl_im_send', { toId: to, text: line }), { to: me.id, line: text });
  const conversation = async (page) => {
    await openIm(page);
    await page.locator('#im-sessions .im-session__open', { hasText: 'Second' }).first().click();
  };

  await say('Before closing');
  await conversation(walk.page);
  await waitFor(() => threadTexts(walk.page), (l) => l.includes('Before closing'), 'the first line');
  // The tab is closed; the session keeps running in the core, and two more lines arrive.
  await walk.page.close();
  await say('While away one');
  await say('While away two');

  // A new tab comes back to the session with the lines; a reload of it writes nothing again.
  const tab = await walk.browser.context.newPage();
  tab.setDefaultTimeout(STEP_WAIT_MS);
  tab.on('dialog', (d) => { d.accept().catch(() => {}); });
  await tab.goto(walk.host.url);
  await expectResumed(tab);
  await conversation(tab);
  await waitFor(() => threadTexts(tab), (l) => l.includes('While away two'), 'the lines that came while away');
  await tab.reload();
  await expectResumed(tab);
  await conversation(tab);
  await waitFor(() => threadTexts(tab), (l) => l.includes('While away two'), 'the lines after the reload');

  // Out and in again: the conversation's history from the log holds each line once, in order.
  await logOut(tab);
  await logIn(tab, me, world.loginUrl);
  await tab.click('#zoph-people-search-open');
  await tab.fill('#zoph-people-dialog #search-input', 'Second');
  await tab.press('#zoph-people-dialog #search-input', 'Enter');
  await tab.locator('#search-results .search-result', { hasText: 'Second Tester' }).locator('[data-action="im"]').click();
  const history = await waitFor(
    () => tab.$$eval('#im-messages .msg--history', (els) => els.map((e) => e.textContent)),
    (l) => l.some((x) => x.includes('While away two')), 'the history from the log');
  const lines = history.filter((x) => /: (Before closing|While away one|While away two)$/.test(x)).map((x) => x.replace(/^.*: /, ''));
  assert.deepEqual(lines, ['Before closing', 'While away one', 'While away two']);
  await screenshot(tab, 'sessions-im-log-while-away.png');
  await logOut(tab);
  await tab.close();
  await bob.close();
});
