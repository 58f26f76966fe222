// Test Resident keeps chat logs: she answers "Keep logs" on her first connection, turns the
// nearby log on in Settings, talks with Second Tester nearby and by IM, logs out and in again and
// finds the IM's last lines as history. The About pane shows the version, the memory and the
// logs; the log manager lists and deletes them; Packages, README and the update check answer;
// a changed theme survives a reload. Each view passes the accessibility audit, and the settings
// tabs and a switch work from the keyboard alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, logIn, logOut, screenshot, useTestGrid } from './browser.mjs';

const STEP_WAIT_MS = 30000;
const world = useTestGrid('settings');

const visible = (page, selector) => page.waitForSelector(selector, { state: 'visible', timeout: STEP_WAIT_MS });
const textOf = (page, selector) => page.$eval(selector, (e) => e.textContent.trim());
const untilText = (page, selector, re) => page.waitForFunction(({ s, src }) => {
  const e = document.querySelector(s);
  return !!e && new RegExp(src).test(e.textContent);
}, { s: selector, src: re.source }, { timeout: STEP_WAIT_MS });

async function openSettings(page) {
  await page.click('#zoph-primary-more');
  await page.click('#zoph-more-menu [data-gaming-tab="settings"]');
  await visible(page, '#panel-settings');
}

async function home(page) {
  await page.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
  await visible(page, '#gaming-chat-input');
}

async function say(page, text) {
  await page.fill('#gaming-chat-input', text);
  await page.press('#gaming-chat-input', 'Enter');
}

async function imSecondTester(page) {
  await page.click('#zoph-people-search-open');
  await visible(page, '#zoph-people-dialog #search-input');
  await page.fill('#search-input', 'Second');
  await page.press('#search-input', 'Enter');
  const row = await visible(page, '#search-results .search-result:has-text("Second Tester")');
  await (await row.$('[data-action="im"]')).click();
  await visible(page, '#im-input');
}

test('chat logs, the about pane, packages, documents, updates and the theme', { timeout: 300000 }, async (t) => {
  if (world.skipped(t)) return;
  const annAccount = account('Test Resident');
  const bobAccount = account('Second Tester');
  const ann = (await world.openResident(annAccount, { keepLogs: true })).page;

  // "Keep logs" turned both IM switches on; the nearby log is turned on here by a click.
  await openSettings(ann);
  await visible(ann, '#set-chatLogsLocal');
  assert.equal(await ann.isChecked('#set-chatLogsAvatars'), true);
  assert.equal(await ann.isChecked('#set-chatLogsGroups'), true);
  assert.equal(await ann.isChecked('#set-chatLogsLocal'), false);
  await ann.click('#set-chatLogsLocal');
  assert.equal(await ann.isChecked('#set-chatLogsLocal'), true);
  await screenshot(ann, 'settings-prefs.png');
  await checkA11y(ann, { include: '#panel-settings' });

  // Nearby chat both ways, and an IM to Second Tester.
  const bob = (await world.openResident(bobAccount)).page;
  await home(ann);
  await say(ann, 'Hello nearby, Second');
  await home(bob);
  await say(bob, 'Hello back, Test');
  await ann.waitForFunction(() => Array.from(document.querySelectorAll('#gaming-chat-messages .gaming-chat-text'))
    .some((e) => e.textContent.includes('Hello back, Test')), null, { timeout: STEP_WAIT_MS });
  await imSecondTester(ann);
  await ann.fill('#im-input', 'A private line for the log');
  await ann.press('#im-input', 'Enter');
  await untilText(ann, '#im-messages', /A private line for the log/);

  // Out and in again: reopening the conversation shows its last lines from the log.
  await logOut(ann);
  await logIn(ann, annAccount, world.loginUrl);
  await imSecondTester(ann);
  await visible(ann, '#im-messages .im-history-divider');
  await untilText(ann, '#im-messages .msg--history', /^\[\d{4}-\d\d-\d\d \d\d:\d\d\] Test Resident: A private line for the log$/);
  await screenshot(ann, 'settings-im-history.png');

  // About: version, memory figures and the two log files.
  await openSettings(ann);
  await ann.click('#settings-tab-about');
  await visible(ann, '#settings-pane-about');
  await untilText(ann, '#about-version', /^0\.12\.0 \(0\) /);
  await untilText(ann, '#about-mem', / MB| GB/);
  await untilText(ann, '#about-chatlogs', / in 2 files/);
  await visible(ann, '#about-check-update');
  await screenshot(ann, 'settings-about.png');
  await checkA11y(ann, { include: '#panel-settings' });

  // The log manager lists both logs; deleting one is confirmed and the usage follows.
  await ann.click('#about-chatlogs a');
  await visible(ann, '#log-manager-dialog');
  await untilText(ann, '#log-manager-list', /Nearby Chat/);
  assert.equal(await ann.$$eval('#log-manager-list .log-manager__row', (rows) => rows.length), 2);
  assert.match(await textOf(ann, '#log-manager-list'), /Nearby chat \(1\)/);
  assert.match(await textOf(ann, '#log-manager-list'), /IM logs \(people\) \(1\)/);
  await screenshot(ann, 'settings-log-manager.png');
  await checkA11y(ann, { include: '#log-manager-dialog' });
  const nearbyRow = ann.locator('#log-manager-list .log-manager__row', { hasText: 'Nearby Chat' });
  await nearbyRow.getByRole('button', { name: /Delete/ }).click();
  await untilText(ann, '#confirm-title', /Delete log files\?/);
  await ann.click('#confirm-ok');
  await ann.waitForFunction(() => document.querySelectorAll('#log-manager-list .log-manager__row').length === 1, null, { timeout: STEP_WAIT_MS });
  await untilText(ann, '#about-chatlogs', / in 1 file(?!s)/);
  await ann.click('#log-manager-close');
  await ann.waitForSelector('#log-manager-dialog', { state: 'hidden' });

  // The update check of a build without an update service.
  await ann.click('#about-check-update');
  await untilText(ann, '#about-update-status', /^Updates are not available in this build\.$/);

  // Packages: both groups. README: served without its markers.
  await ann.click('#settings-tab-packages');
  await visible(ann, '#settings-packages .packages-list__head');
  const heads = await ann.$$eval('#settings-packages .packages-list__head', (els) => els.map((e) => e.textContent));
  assert.equal(heads.length, 2);
  assert.match(heads[0], /^Native core libraries \(\d+\)$/);
  assert.match(heads[1], /^Build tools \(\d+\)$/);
  assert.match(await textOf(ann, '#settings-packages-note'), /message template \(version 2\.0\)/);
  await checkA11y(ann, { include: '#panel-settings' });
  await ann.click('#settings-tab-readme');
  // README and Privacy read as formatted text: headings, code blocks, tables, no marks left.
  await ann.locator('#settings-readme h2', { hasText: 'Zoph Client' }).waitFor({ state: 'visible' });
  assert.doesNotMatch(await textOf(ann, '#settings-readme'), /play:skip|^#|\*\*/m);
  assert.ok(await ann.locator('#settings-readme pre', { hasText: 'make run' }).count() > 0);
  assert.ok(await ann.locator('#settings-readme table th').count() > 0);
  await checkA11y(ann, { include: '#settings-pane-readme' });
  await screenshot(ann, 'settings-readme.png');
  await ann.click('#settings-tab-privacy');
  await ann.locator('#settings-privacy h3', { hasText: 'What is kept on this device' }).waitFor({ state: 'visible' });
  assert.doesNotMatch(await textOf(ann, '#settings-privacy'), /^#|`/m);
  await checkA11y(ann, { include: '#settings-pane-privacy' });

  // From the keyboard alone: arrows move between the tabs, Space flips a switch.
  await ann.focus('#settings-tab-readme');
  await ann.keyboard.press('Home');
  await visible(ann, '#settings-pane-prefs');
  assert.equal(await ann.evaluate(() => document.activeElement.id), 'settings-tab-prefs');
  await ann.keyboard.press('ArrowRight');
  await visible(ann, '#settings-pane-about');
  await ann.keyboard.press('ArrowLeft');
  await visible(ann, '#settings-pane-prefs');
  await ann.focus('#set-radarAlerts');
  const before = await ann.isChecked('#set-radarAlerts');
  await ann.keyboard.press('Space');
  assert.equal(await ann.isChecked('#set-radarAlerts'), !before);

  // A changed theme survives a reload.
  await ann.selectOption('#set-theme', 'light');
  assert.equal(await ann.getAttribute('html', 'data-theme'), 'light');
  // The storage writes changed keys shortly after a change; wait for that write, not a time.
  await ann.evaluate(() => QuorUtils.storageFlush());
  await ann.reload();
  // The reload comes back to the running session.
  await ann.waitForSelector('#screen-main:not([hidden])');
  assert.equal(await ann.getAttribute('html', 'data-theme'), 'light');
  await screenshot(ann, 'settings-theme-light.png');
});

// On a phone every Preferences section is in sight in the strip above the settings, none cut
// at the screen's edge, and each one is where the pointer finds it.
test('at 390 px the Preferences sections are all in sight', { timeout: 120000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(account('Test Resident'));
  await page.setViewportSize({ width: 390, height: 844 });
  await page.click('#gaming-account');
  await page.click('#gaming-account-menu [data-account-action="preferences"]');
  await page.locator('.zoph-pref-nav__item').first().waitFor({ state: 'visible' });
  const cut = await page.$$eval('.zoph-pref-nav__item', (items) => items.filter((b) => {
    const r = b.getBoundingClientRect();
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return r.left < 0 || r.right > innerWidth || b.scrollWidth > b.clientWidth + 1 || !(hit === b || b.contains(hit));
  }).map((b) => b.textContent));
  assert.deepEqual(cut, []);
  await page.locator('.zoph-pref-nav__item', { hasText: 'Advanced & Developer' }).click();
  await page.locator('[data-pref-panel="advanced"]').waitFor({ state: 'visible' });
  await checkA11y(page, { include: '.zoph-pref-box' });
  await screenshot(page, 'settings-preferences-phone.png');
  await page.keyboard.press('Escape');
  await page.close();
});
