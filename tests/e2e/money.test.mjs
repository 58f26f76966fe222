// The L$ balance against the test grid: a resident logs in, asks for the balance from the top
// bar with the keyboard, and sees the grid's ledger answer. Skips with the reason printed while
// something it needs is missing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, screenshot, useTestGrid } from './browser.mjs';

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
