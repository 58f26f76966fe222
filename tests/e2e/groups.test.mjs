// Script prompts, group invitations and group notices, answered in the nearby pane by a resident
// on the test grid, with a second resident who invites the first into a group. The grid prints a
// line for each answer it receives; the test reads those lines. Skips with the reason printed
// while something it needs is missing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, screenshot, useTestGrid } from './browser.mjs';

const STEP_WAIT_MS = 30000;
const BUILDERS = '9a000000-0000-4000-8000-000000000001';
const KIT_NOTICE = '9c000000-0000-4000-8000-000000000001';
const OBJECT = '0b000000-0000-4000-8000-0000000000aa';
const world = useTestGrid('groups');

// The first grid line after `from` that starts with `prefix`.
async function gridLine(grid, from, prefix) {
  const deadline = Date.now() + STEP_WAIT_MS;
  while (Date.now() < deadline) {
    const line = grid.lines.slice(from).find((l) => l.startsWith(prefix));
    if (line) return line;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`no grid line "${prefix}..." among ${JSON.stringify(grid.lines.slice(from))}`);
}

const prompts = (page) => page.locator('#gaming-chat-prompts');

test('a resident answers script prompts, joins a group it is invited to and reads its notice', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  const grid = world.grid;
  const me = account('Test Resident');
  const inviter = account('Second Tester');
  const page = await world.logIn(me);

  // A three-button dialog on channel -1000: the second button is what the script hears.
  let mark = grid.lines.length;
  grid.control(`groups dialog ${me.id} ${JSON.stringify({
    objectId: OBJECT, objectName: 'Colour Picker', message: 'Choose a colour', channel: -1000,
    buttons: ['Red', 'Green', 'Blue'], first: 'Second', last: 'Tester', ownerId: inviter.id,
  })}`);
  const dialog = prompts(page).locator('.msg--script-dialog', { hasText: 'Choose a colour' });
  await dialog.waitFor({ state: 'visible' });
  await checkA11y(page, { include: '#gaming-chat-prompts' });
  await screenshot(page, 'groups-dialog.png');
  await dialog.getByRole('button', { name: 'Green' }).click();
  await dialog.getByText('You chose: Green').waitFor();
  assert.equal(await gridLine(grid, mark, 'groups: ScriptDialogReply'), 'groups: ScriptDialogReply channel=-1000 index=1 label=Green');

  // A text box submitted empty, from the keyboard alone.
  mark = grid.lines.length;
  grid.control(`groups dialog ${me.id} ${JSON.stringify({
    objectId: OBJECT, objectName: 'Guest Book', message: 'Leave a note', channel: 7, buttons: ['!!llTextBox!!'],
  })}`);
  const box = prompts(page).locator('.msg--script-dialog', { hasText: 'Leave a note' });
  await box.waitFor({ state: 'visible' });
  await box.locator('textarea').focus();
  await page.keyboard.press('Enter');
  assert.equal(await gridLine(grid, mark, 'groups: ScriptDialogReply'), 'groups: ScriptDialogReply channel=7 index=0 label=(empty)');

  // A permission request, denied: the script is granted nothing.
  mark = grid.lines.length;
  grid.control(`groups question ${me.id} ${JSON.stringify({
    taskId: OBJECT, itemId: '0c000000-0000-4000-8000-0000000000bb', objectName: 'Dance Ball', objectOwner: 'Second Tester', questions: 0x410,
  })}`);
  const permission = prompts(page).locator('.msg--script-permission', { hasText: 'Dance Ball' });
  await permission.waitFor({ state: 'visible' });
  await permission.getByText('Animate your avatar').waitFor();
  await permission.getByRole('button', { name: 'Deny' }).click();
  assert.equal(await gridLine(grid, mark, 'groups: ScriptAnswerYes'), 'groups: ScriptAnswerYes questions=0');
  await checkA11y(page, { include: '#gaming-chat-prompts' });

  // Second Tester invites Test Resident into the open group from her profile, opened from the
  // conversation she starts.
  const second = (await world.openResident(inviter)).page;
  // Her memberships came at login, on the event queue.
  await second.waitForFunction((id) => typeof QuorProfiles !== 'undefined' && QuorProfiles.isAgentInGroup(id), BUILDERS, { timeout: STEP_WAIT_MS });
  await page.evaluate((to) => QuorBridge.invoke('sl_im_send', { toId: to, text: 'Could you invite me?' }), inviter.id);
  await second.click('[data-zoph-social-tab="im"]');
  await second.locator('#im-sessions .im-session__open').first().click();
  await second.locator('#im-messages .msg__body', { hasText: 'Could you invite me?' }).waitFor({ state: 'visible' });
  await second.click('#im-thread-name');
  await second.locator('#profile-dialog').waitFor({ state: 'visible' });
  await second.getByRole('button', { name: 'Invite to group' }).click();
  await second.locator('#group-invite-dialog').waitFor({ state: 'visible' });
  await second.selectOption('#group-invite-select', { label: 'Zoph Builders' });
  await checkA11y(second, { include: '#group-invite-dialog' });
  await second.click('#group-invite-submit');
  await second.locator('#group-invite-dialog').waitFor({ state: 'hidden' });
  const invitation = prompts(page).locator('.msg--interactive-prompt', { hasText: 'Zoph Builders' });
  await invitation.waitFor({ state: 'visible' });
  await screenshot(page, 'groups-invitation.png');
  await checkA11y(page, { include: '#gaming-chat-prompts' });
  mark = grid.lines.length;
  await invitation.getByRole('button', { name: 'Join' }).click();
  await invitation.getByText('You chose: Joined').waitFor();
  assert.match(await gridLine(grid, mark, 'groups: invitation'), /^groups: invitation dialog=35 group=9a000000-0000-4000-8000-000000000001 id=\S+ name=name message=message$/);

  // The membership reaches the page: the group's notice is pushed to its members, and the
  // notice names the group from the resident's own group list.
  await page.waitForFunction((id) => typeof QuorProfiles !== 'undefined' && QuorProfiles.isAgentInGroup(id), BUILDERS, { timeout: STEP_WAIT_MS });
  grid.control(`groups notice ${BUILDERS} ${KIT_NOTICE}`);
  const notice = prompts(page).locator('.msg--group-notice', { hasText: 'Welcome kit' });
  await notice.waitFor({ state: 'visible' });
  await notice.getByText('Zoph Builders').waitFor();
  await notice.getByText("Builder's Kit").waitFor();
  await screenshot(page, 'groups-notice.png');
  await checkA11y(page, { include: '#gaming-chat-prompts' });
  // The group's name is a link with the role of a button: Enter and Space open its profile too.
  const groupLink = notice.getByRole('button', { name: 'Zoph Builders' });
  for (const key of ['Enter', 'Space']) {
    await groupLink.focus();
    await page.keyboard.press(key);
    await page.locator('#profile-title', { hasText: 'Zoph Builders' }).waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
    await page.keyboard.press('Escape');
    await page.locator('#profile-dialog').waitFor({ state: 'hidden' });
  }
  await second.close();
  await page.close();
});
