// Money against the test grid: a resident asks for the balance from the top bar with the
// keyboard and sees the grid's ledger answer; buys L$ through the grid's currency helper with
// the account password; pays a friend, and both balances change; reports the friend from his
// profile, through SendUserReport and, once the grid withdraws it, as UserReport. Skips with the
// reason printed while something it needs is missing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, logIn, logOut, screenshot, useTestGrid } from './browser.mjs';

const world = useTestGrid('money');

test('a resident refreshes the L$ balance from the top bar and sees it', { timeout: 120000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(account('Test Resident'));
  const chip = page.locator('#gaming-top-balance');
  await chip.waitFor({ state: 'visible' });
  await chip.focus();
  await page.keyboard.press('Enter');
  const value = page.locator('#gaming-balance-value');
  await page.waitForFunction(() => document.getElementById('gaming-balance-value').textContent.trim() === '1,000',
    null, { timeout: 30000 });
  assert.equal((await value.textContent()).trim(), '1,000');
  assert.ok(await value.isVisible());
  await screenshot(page, 'money-balance.png');
  await checkA11y(page, { include: '#gaming-top-balance' });
  await page.close();
});

const WAIT = 30000;

async function balanceIs(page, text) {
  await page.waitForFunction((want) => document.getElementById('gaming-balance-value').textContent.trim() === want,
    text, { timeout: WAIT });
}

async function openAccountMenuItem(page, label) {
  await page.click('#gaming-account');
  const item = page.locator('#gaming-account-menu [role="menuitem"]', { hasText: label });
  await item.waitFor({ state: 'visible' });
  await item.click();
}

async function friendMenu(page, name) {
  const tab = page.locator('[data-zoph-social-tab="friends"][aria-selected="false"]');
  if (await tab.count()) await tab.click();
  const row = page.locator(`#gaming-friends .gaming-friend:has-text("${name}")`);
  await row.waitFor({ state: 'visible', timeout: WAIT });
  await row.focus();
  await page.keyboard.press('Shift+F10');
  await page.locator('#gaming-person-menu').waitFor({ state: 'visible' });
}

test('a resident buys L$ with the account password and the balance grows by the amount', { timeout: 180000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(account('Test Resident'));
  const before = Number((await page.locator('#gaming-balance-value').textContent()).replace(/[^0-9]/g, '') || '0');
  await page.click('#gaming-top-balance');
  await page.waitForFunction(() => /\d/.test(document.getElementById('gaming-balance-value').textContent));
  const start = Number((await page.locator('#gaming-balance-value').textContent()).replace(/[^0-9]/g, ''));
  assert.ok(start >= before);

  await openAccountMenuItem(page, 'Buy L$...');
  const dialog = page.locator('#buy-currency-dialog');
  await dialog.waitFor({ state: 'visible' });
  // The amount field has the focus: type, and the quote follows.
  await page.keyboard.type('1000');
  await page.locator('#buy-currency-estimate', { hasText: 'US$ 10.00' }).waitFor({ state: 'visible', timeout: WAIT });
  assert.equal((await page.textContent('#buy-currency-total')).trim(), `L$ ${(start + 1000).toLocaleString('en-US')}`);
  await screenshot(page, 'money-buy-dialog.png');
  await checkA11y(page, { include: '#buy-currency-dialog' });

  // Keyboard only: Enter submits, the password dialog asks, the password confirms.
  world.grid.control('currency delay 1500');
  await page.keyboard.press('Enter');
  const password = page.locator('#buy-currency-password-dialog');
  await password.waitFor({ state: 'visible' });
  assert.equal(await page.textContent('#buy-currency-password-text'), 'Buy L$ 1,000 for approx. US$ 10.00?');
  await checkA11y(page, { include: '#buy-currency-password-dialog' });
  await page.keyboard.type('test-password');
  await page.keyboard.press('Enter');
  await page.locator('#currency-progress-dialog').waitFor({ state: 'visible' });
  await screenshot(page, 'money-buy-progress.png');
  await checkA11y(page, { include: '#currency-progress-dialog' });
  await page.locator('#confirm-title', { hasText: 'Thank you for your payment!' }).waitFor({ state: 'visible', timeout: WAIT });
  assert.equal(await page.locator('#currency-progress-dialog').isVisible(), false);
  await screenshot(page, 'money-buy-thanks.png');
  await page.keyboard.press('Enter');
  world.grid.control('currency ok');
  await balanceIs(page, (start + 1000).toLocaleString('en-US'));
  await page.close();
});

test('a payment to Second Tester changes both balances, and a report about him reaches the grid both ways', { timeout: 240000 }, async (t) => {
  if (world.skipped(t)) return;
  const tess = (await world.openResident(account('Test Resident'))).page;
  const bob = (await world.openResident(account('Second Tester'))).page;
  const figure = async (page) => {
    await page.click('#gaming-top-balance');
    await page.waitForFunction(() => /\d/.test(document.getElementById('gaming-balance-value').textContent));
    return Number((await page.textContent('#gaming-balance-value')).replace(/[^0-9]/g, ''));
  };
  const tessStart = await figure(tess);
  const bobStart = await figure(bob);

  await friendMenu(tess, 'Second Tester');
  await tess.click('#gaming-person-menu [role="menuitem"]:has-text("Pay L$")');
  await tess.locator('#confirm-dialog').waitFor({ state: 'visible' });
  await tess.fill('#confirm-input', '25');
  await tess.click('#confirm-ok');
  await tess.locator('#confirm-title', { hasText: 'Send L$ 25?' }).waitFor({ state: 'visible' });
  await tess.click('#confirm-ok');
  await balanceIs(tess, (tessStart - 25).toLocaleString('en-US'));
  await balanceIs(bob, (bobStart + 25).toLocaleString('en-US'));

  // The report: from the friend's profile, filed through SendUserReport.
  const reported = (kind) => world.grid.lines.some((l) => l.startsWith(`currency: ${kind} category 45 about ${account('Second Tester').id}`));
  const report = async () => {
    await friendMenu(tess, 'Second Tester');
    await tess.click('#gaming-person-menu [role="menuitem"]:has-text("View profile")');
    await tess.locator('#profile-dialog').waitFor({ state: 'visible' });
    await tess.locator('#profile-dialog button', { hasText: 'Report abuse' }).click();
    await tess.locator('#report-abuse-dialog').waitFor({ state: 'visible' });
    await tess.waitForFunction(() => document.getElementById('report-abuse-category').options.length > 1);
    await tess.selectOption('#report-abuse-category', '45');
    await tess.fill('#report-abuse-summary', 'Repeats the same line');
    await tess.fill('#report-abuse-details', 'Every few seconds in nearby chat.');
    await checkA11y(tess, { include: '#report-abuse-dialog' });
    await tess.click('#report-abuse-submit');
    await tess.locator('.toast', { hasText: 'Abuse report sent to the moderation team.' }).first().waitFor({ state: 'visible', timeout: WAIT });
    await tess.keyboard.press('Escape');
  };
  await report();
  assert.ok(reported('SendUserReport'), world.grid.lines.slice(-20).join('\n'));
  assert.equal(reported('UserReport'), false);
  await screenshot(tess, 'money-report.png');

  // Without the capability (a region that does not grant it), the same report goes over UDP.
  world.grid.control('currency report withdraw');
  await logOut(tess);
  await logIn(tess, account('Test Resident'), world.loginUrl);
  await report();
  for (let i = 0; i < 50 && !reported('UserReport'); i += 1) await new Promise((r) => setTimeout(r, 100));
  assert.ok(reported('UserReport'), world.grid.lines.slice(-20).join('\n'));
  world.grid.control('currency report grant');
  await tess.close();
  await bob.close();
});
