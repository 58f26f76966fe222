// Logging in and out of the test grid through the browser host, as a person would click.
// Runs against the browser host that scripts/run-e2e starts (or build/zoph-client --serve
// --allow-private-hosts started here) and build/testgrid/zoph-testgrid; skips with the reason
// printed while either is missing or the grid's login service is not up.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { account, expectShell, logOut, submitLogin, useTestGrid } from './browser.mjs';

const world = useTestGrid('login flows');

describe('login and session against the test grid', () => {
  test('log in, see the shell after "connected", log out to the login screen', async (t) => {
    if (world.skipped(t)) return;
    const page = await world.openLogin();
    await submitLogin(page, account('Test Resident'));
    await expectShell(page);
    await logOut(page);
    await page.close();
  });

  test('each prompt round is answered in the page', async (t) => {
    if (world.skipped(t)) return;
    const rounds = [
      { user: 'Terms Tester', title: 'Terms of Service', answer: async (p) => p.click('#challenge-accept') },
      { user: 'Critical Tester', title: 'Important message', answer: async (p) => p.click('#challenge-accept') },
      {
        user: 'Mfa Tester',
        title: 'Two-factor authentication',
        answer: async (p) => { await p.fill('#challenge-mfa-token', '123456'); await p.click('#challenge-accept'); },
      },
    ];
    for (const r of rounds) {
      const page = await world.openLogin();
      await submitLogin(page, account(r.user));
      await page.waitForSelector('#login-challenge[open]');
      assert.equal((await page.textContent('#challenge-title')).trim(), r.title);
      await r.answer(page);
      await expectShell(page);
      await logOut(page);
      await page.close();
    }
  });

  test('a wrong password shows the grid\'s message', async (t) => {
    if (world.skipped(t)) return;
    const page = await world.openLogin();
    await submitLogin(page, { ...account('Test Resident'), password: 'wrong-password' });
    await page.waitForSelector('#login-error:not([hidden])');
    assert.match(await page.textContent('#login-error'), /couldn't log you in/i);
    assert.equal(await page.isDisabled('#login-submit'), false);
    await page.close();
  });

  test('a kicked session brings the session-lost marks, and the reconnect the shell', async (t) => {
    if (world.skipped(t)) return;
    const page = await world.openLogin();
    await submitLogin(page, account('Second Tester'));
    await expectShell(page);
    // The grid's "kick" control ends the agent's session from the simulator's side; a grid
    // without it answers "unknown command" on its error output.
    const refused = new Promise((resolve) => {
      world.grid.proc.stderr.on('data', (c) => { if (/unknown command: kick/.test(c.toString())) resolve(true); });
    });
    world.grid.control('kick');
    const lost = page.waitForSelector('#app.app--offline', { timeout: 60000 }).then(() => false);
    if (await Promise.race([refused, lost])) {
      const reason = 'the test grid has no "kick" control command';
      process.stdout.write(`e2e session-lost flow skipped: ${reason}\n`);
      t.skip(reason);
      await page.close();
      return;
    }
    // With automatic reconnection on, the page keeps the session marked lost and logs in again.
    await page.waitForFunction(() => !document.getElementById('app').classList.contains('app--offline'), null, { timeout: 90000 });
    await expectShell(page);
    await logOut(page);
    await page.close();
  });
});
