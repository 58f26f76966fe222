// What a resident sees first, in every theme at a desk (1280x800) and on a phone (390x844):
// every view passes the accessibility audit, every button's text stands out from its own
// background (4.5:1 or more), every view keeps one inset from the window's sides and shows its
// controls and texts whole; the conversation's actions are all in reach at a desk, those that do
// not fit its head behind a "More" menu that works from the keyboard; a script dialog's owner is
// a button the keyboard reaches.
// Screenshots of every view, size and theme are kept as artifacts/looks-<view>-<size>-<theme>.png.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, axeAudit, axeSource, hitAsShown, screenshot, useTestGrid } from './browser.mjs';
import { WORKSPACES, openWorkspace, edgeFaults, lowContrastButtons } from './shell-checks.mjs';

const STEP_WAIT_MS = 30000;
const world = useTestGrid('looks');

const SIZES = [
  { name: 'desk', width: 1280, height: 800 },
  { name: 'phone', width: 390, height: 844 },
];
const THEMES = ['graphite', 'midnight', 'nebula', 'contrast', 'paper', 'daylight'];
const VIEWS = [
  ...WORKSPACES,
  { name: 'news', more: 'news', root: '#gaming-pane-news', ready: '#gaming-pane-news .settings-tab' },
  { name: 'destinations', more: 'destinations', root: '#gaming-pane-destinations', ready: '#dest-feedbar .settings-tab' },
];
// The inset every view keeps from the window's sides.
const INSET = 12;
const OBJECT = '0b000000-0000-4000-8000-0000000000d1';


async function audit(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource());
  return (await page.evaluate(axeAudit, {})).map((v) => `${v.id}: ${v.nodes.slice(0, 4).join(' | ')}`);
}

// Test Resident with a friend beside her who has written to her, and a script's dialog waiting
// in nearby chat: every list and prompt of Home has something in it.
let shared = null;
async function residents() {
  if (shared) return shared;
  const me = account('Test Resident');
  const friend = account('Second Tester');
  const page = await world.logIn(me);
  await page.setViewportSize({ width: 1280, height: 800 });
  const other = (await world.openResident(friend)).page;
  await other.evaluate((to) => QuorBridge.invoke('sl_im_send', { toId: to, text: 'Are you around?' }), me.id);
  await page.click('[data-zoph-social-tab="im"]');
  await page.locator('#im-sessions .im-session__open', { hasText: 'Second Tester' }).click();
  await page.locator('#im-messages .msg__body', { hasText: 'Are you around?' }).waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
  await page.locator('#gaming-people .gaming-person--friend').first().waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
  world.grid.control(`groups dialog ${me.id} ${JSON.stringify({
    objectId: OBJECT, objectName: 'Colour Picker', message: 'Choose a colour', channel: -1000,
    buttons: ['Red', 'Green'], first: 'Second', last: 'Tester', ownerId: friend.id,
  })}`);
  await page.locator('#gaming-chat-prompts .msg--script-dialog', { hasText: 'Choose a colour' }).waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
  shared = { page, other };
  return shared;
}

test('the conversation\'s actions are all in reach at a desk, the rest behind a keyboard menu', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  const { page } = await residents();
  await page.setViewportSize({ width: 1280, height: 800 });
  await openWorkspace(page, WORKSPACES.find((w) => w.name === 'home'));
  await page.click('[data-zoph-social-tab="im"]');
  await page.locator('#im-thread-name', { hasText: 'Second Tester' }).waitFor();
  await screenshot(page, 'looks-im-head-desk.png');

  // Nothing scrolls sideways in the head; what is not on its row is in the menu.
  const bar = page.locator('#im-thread-actions');
  assert.ok(await bar.evaluate((b) => b.scrollWidth <= b.clientWidth + 1), 'the head\'s row holds its actions');
  const actions = await page.evaluate(() => [...document.querySelectorAll('#im-thread-actions .im-action-btn, #im-more-menu .im-action-btn')]
    .filter((b) => !b.hidden && b.id !== 'im-more').map((b) => ({ id: b.id, inMenu: !!b.closest('#im-more-menu') })));
  const ids = actions.map((a) => a.id);
  for (const id of ['im-profile', 'im-pay', 'im-friend', 'im-tp-offer', 'im-tp-request', 'im-block', 'im-close']) assert.ok(ids.includes(id), `${id} is offered`);
  const more = page.locator('#im-more');
  const found = [];
  for (const a of actions.filter((x) => !x.inMenu)) if (!(await hitAsShown(page.locator(`#${a.id}`)))) found.push(`${a.id} is not where it is shown`);
  const inMenu = actions.filter((x) => x.inMenu).map((x) => x.id);
  assert.ok(inMenu.length > 0 && await more.isVisible(), 'at a desk the head shows "More"');
  await more.click();
  await page.locator('#im-more-menu').waitFor({ state: 'visible' });
  await screenshot(page, 'looks-im-more-desk.png');
  for (const id of inMenu) if (!(await hitAsShown(page.locator(`#${id}`)))) found.push(`${id} is covered in the menu`);
  assert.deepEqual(found, []);
  await page.keyboard.press('Escape');
  await page.locator('#im-more-menu').waitFor({ state: 'hidden' });

  // From the keyboard: Enter opens the menu on its first item, the arrows walk it, Escape comes
  // back to "More", and Enter on an item runs it.
  await more.focus();
  await page.keyboard.press('Enter');
  const focused = () => page.evaluate(() => document.activeElement.id);
  const enabled = await page.evaluate(() => [...document.querySelectorAll('#im-more-menu .im-action-btn')].filter((b) => !b.hidden && !b.disabled).map((b) => b.id));
  assert.equal(await focused(), enabled[0]);
  await page.keyboard.press('End');
  assert.equal(await focused(), enabled[enabled.length - 1]);
  await page.keyboard.press('ArrowDown');
  assert.equal(await focused(), enabled[0]);
  await page.keyboard.press('Escape');
  assert.equal(await focused(), 'im-more');
  assert.equal(await more.getAttribute('aria-expanded'), 'false');
  assert.ok(enabled.includes('im-tp-request'), 'Request teleport is in the menu at a desk');
  await page.keyboard.press('ArrowDown');
  while (await focused() !== 'im-tp-request') await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await page.locator('#confirm-dialog[open]', { hasText: /Request teleport/i }).waitFor({ timeout: STEP_WAIT_MS });
  await page.click('#confirm-cancel');
  await page.locator('#confirm-dialog').waitFor({ state: 'hidden' });

  // A script dialog's owner is a button: the keyboard reaches it and Enter opens the profile.
  const owner = page.locator('#gaming-chat-prompts .msg--script-dialog').getByRole('button', { name: 'Colour Picker' });
  await owner.focus();
  assert.equal(await owner.evaluate((b) => document.activeElement === b && b.tabIndex >= 0), true);
  await page.keyboard.press('Enter');
  await page.locator('#profile-dialog').waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
  await page.locator('#profile-title', { hasText: 'Second Tester' }).waitFor({ timeout: STEP_WAIT_MS });
  await page.keyboard.press('Escape');
  await page.locator('#profile-dialog').waitFor({ state: 'hidden' });
});

test('every view in every theme, at a desk and on a phone: audited, readable, inset and whole', { timeout: 1200000 }, async (t) => {
  if (world.skipped(t)) return;
  const { page } = await residents();
  const found = [];
  const contrast = [];
  const check = async (label, extra) => {
    for (const v of await audit(page)) found.push(`${label}: ${v}`);
    for (const b of await page.evaluate(lowContrastButtons, 4.5)) contrast.push(`${label}: ${b.name} ${b.ratio}:1 (${b.fg} on ${b.bg})`);
    if (extra) await extra();
  };
  for (const theme of THEMES) {
    // The theme is chosen in Preferences, which is audited while it shows it.
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.click('#gaming-account');
    await page.click('#gaming-account-menu [data-account-action="preferences"]');
    await page.click('#gaming-preferences-dialog [data-pref-category="appearance"]');
    await page.click(`#gaming-preferences-dialog .zoph-pref-choice--theme[data-choice="${theme}"]`);
    await page.waitForFunction((th) => document.documentElement.getAttribute('data-zoph-theme') === th, theme);
    await screenshot(page, `looks-preferences-desk-${theme}.png`);
    await check(`preferences desk ${theme}`);
    await page.click('#gaming-preferences-ok');
    await page.locator('#gaming-preferences-dialog').waitFor({ state: 'hidden' });
    for (const size of SIZES) {
      await page.setViewportSize({ width: size.width, height: size.height });
      for (const ws of VIEWS) {
        const label = `${ws.name} ${size.name} ${theme}`;
        await openWorkspace(page, ws);
        if (ws.name === 'home') await page.click('[data-zoph-social-tab="im"]');
        await screenshot(page, `looks-${ws.name}-${size.name}-${theme}.png`);
        await check(label, async () => {
          // The overrider's choices are checked at a desk too, where its column is narrowest.
          const edges = await page.evaluate(edgeFaults, { root: ws.root });
          for (const f of edges.faults) found.push(`${label}: ${f}`);
          if (edges.left < INSET - 1 || edges.left > INSET + 1) found.push(`${label}: content starts ${edges.left}px from the left side`);
          if (edges.right < INSET - 1) found.push(`${label}: content ends ${edges.right}px from the right side`);
        });
      }
      // A friend's profile, opened from the conversation's head.
      await openWorkspace(page, WORKSPACES.find((w) => w.name === 'home'));
      await page.click('[data-zoph-social-tab="im"]');
      await page.click('#im-thread-name');
      await page.locator('#profile-actions .profile-dialog__action').first().waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
      await screenshot(page, `looks-profile-${size.name}-${theme}.png`);
      await check(`profile ${size.name} ${theme}`);
      await page.keyboard.press('Escape');
      await page.locator('#profile-dialog').waitFor({ state: 'hidden' });
    }
  }
  assert.deepEqual(contrast, [], 'every button reads 4.5:1 or more against its own background');
  assert.deepEqual(found, []);
});
