// Links wherever a resident reads text, on the test grid: nearby chat, an instant message, the
// profile's about and first-life texts, a pick, a group notice in the profile and in the nearby
// pane, and a script dialog. In each place a web link and a location link are links: the
// right-click menu copies the address and opens it, a web link asks "Open external link?" before
// anything opens (Cancel opens nothing and says nothing), and a location link shows the map. At a
// desktop window's size and at a phone's.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, clickLine, coveredBy, screenshot, useTestGrid } from './browser.mjs';

const WAIT = 30000;
const world = useTestGrid('links');
const BOB = account('Second Tester');
const TESS = account('Test Resident');
const BUILDERS = '9a000000-0000-4000-8000-000000000001';
const FRIDAY_NOTICE = '9c000000-0000-4000-8000-000000000002';
const PLACE = 'Zoph Test Region (128, 64, 24)';
const SLURL = 'secondlife://Zoph%20Test%20Region/128/64/24';

async function ownProfileTab(page, tab) {
  if (!(await page.locator('#profile-dialog').isVisible())) {
    await page.click('#gaming-account');
    await page.click('[data-account-action="profile"]');
    await page.locator('#profile-title', { hasText: 'Second Tester' }).waitFor({ timeout: WAIT });
  }
  await page.click(`#profile-tab-${tab}`);
  return `#profile-panel-${tab}`;
}

// Each place: how the resident gets there (answers the part of the page to look in) and the
// links it shows, as [text, address] (the address is the text when it is left out).
const PLACES = [
  ['nearby chat', async ({ bob }) => {
    await bob.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
    await bob.fill('#gaming-chat-input', `see https://example.com/page and ${SLURL}`);
    await bob.press('#gaming-chat-input', 'Enter');
    return '#gaming-chat-messages';
  }, [['https://example.com/page'], [PLACE, SLURL]]],
  ['an instant message', async ({ bob, tess }) => {
    await tess.evaluate(([to, text]) => QuorBridge.invoke('sl_im_send', { toId: to, text }), [BOB.id, `shop at https://example.com/shop or ${SLURL}`]);
    await bob.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
    await bob.click('[data-zoph-social-tab="im"]');
    await bob.locator('.im-subtab[data-im-sub="residents"]').click();
    await bob.locator('#im-sessions .im-session__open', { hasText: 'Test Resident' }).click();
    return '#im-messages';
  }, [['https://example.com/shop'], [PLACE, SLURL]]],
  ['the profile text', ({ bob }) => ownProfileTab(bob, 'resident'), [['questions', 'https://example.org/about']]],
  ['the first-life text', ({ bob }) => ownProfileTab(bob, 'more'), [['https://example.net/notes']]],
  ['a pick', ({ bob }) => ownProfileTab(bob, 'places'), [[PLACE, SLURL]]],
  ['a group notice in the profile', async ({ bob }) => {
    await ownProfileTab(bob, 'resident');
    await bob.locator('#profile-panel-resident .profile-groups-list__item', { hasText: 'Zoph Builders' }).click();
    await bob.locator('#profile-title', { hasText: 'Zoph Builders' }).waitFor({ timeout: WAIT });
    await bob.click('#profile-tab-notices');
    await bob.locator('#profile-panel-notices .group-notices__item', { hasText: 'Meeting on Friday' }).click({ timeout: WAIT });
    return '#profile-panel-notices .group-notices__text';
  }, [[PLACE, SLURL]]],
  ['a group notice in the nearby pane', async ({ bob }) => {
    world.grid.control(`groups notice ${BUILDERS} ${FRIDAY_NOTICE}`);
    await bob.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
    return '#gaming-chat-prompts .msg--group-notice';
  }, [[PLACE, SLURL]]],
  ['a script dialog', async ({ bob }) => {
    world.grid.control(`groups dialog ${BOB.id} ${JSON.stringify({
      objectId: '0b000000-0000-4000-8000-0000000000ac', objectName: 'Shop Sign', channel: -7, buttons: ['OK'],
      message: `Prices at https://example.com/prices\nor visit ${SLURL}`,
    })}`);
    await bob.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
    return '#gaming-chat-prompts .msg--script-dialog';
  }, [['https://example.com/prices'], [PLACE, SLURL]]],
];

// At a desktop window's size and at a phone's: the walk is made once at each.
const SIZES = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];

test('web and location links are links wherever text is read, ask before leaving and show the map', { timeout: 420000 }, async (t) => {
  if (world.skipped(t)) return;
  const bob = await world.logIn(BOB);
  await bob.context().grantPermissions(['clipboard-read', 'clipboard-write']);
  const dialogs = [];
  bob.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss().catch(() => {}); });
  const tessResident = await world.openResident(TESS);
  const tess = tessResident.page;
  const menu = bob.locator('#edit-context-menu');

  for (const size of SIZES) {
    const at = `${size.width}x${size.height}`;
    await bob.setViewportSize(size);
    for (const [place, open, links] of PLACES) {
      for (const [text, address = text] of links) {
        const web = !address.startsWith('secondlife:');
        const where = `${place} at ${at}`;
        const root = await open({ bob, tess });
        const link = bob.locator(root).locator('a.slurl-link, a.chat-link').filter({ hasText: text }).last();
        await link.waitFor({ state: 'visible', timeout: WAIT });
        assert.equal(await coveredBy(link), '', `the link ${text} in ${where} is on top`);

        await clickLine(link, { button: 'right' });
        const openItem = menu.getByRole('menuitem', { name: web ? 'Open link in browser' : 'Open link', exact: true });
        await openItem.waitFor({ state: 'visible' });
        assert.equal(await coveredBy(openItem), '', `the link menu in ${where} is on top`);
        await menu.getByRole('menuitem', { name: 'Copy link address' }).click();
        assert.equal(await bob.evaluate(() => navigator.clipboard.readText()), address, `the address copied in ${where}`);

        const toastsBefore = await bob.locator('.toast').allTextContents();
        // The map's place box is emptied first, so that the place it shows next is the link's.
        if (!web) await bob.$eval('#map-location-input', (e) => { e.value = ''; });
        await clickLine(link);
        if (web) {
          const ask = bob.locator('#confirm-dialog[open]', { hasText: 'Open external link?' });
          await ask.waitFor({ state: 'visible' });
          assert.ok((await bob.textContent('#confirm-message')).includes(address), `the question names ${address}`);
          assert.equal(await coveredBy(bob.locator('#confirm-cancel')), '', `Cancel in ${where} is on top`);
          await bob.click('#confirm-cancel');
          await ask.waitFor({ state: 'hidden' });
          await bob.waitForTimeout(300);
          const told = (await bob.locator('.toast').allTextContents()).filter((x) => !toastsBefore.includes(x));
          assert.deepEqual(told, [], `Cancel in ${where} says nothing`);
          // The menu's way out asks the same question.
          await clickLine(link, { button: 'right' });
          await openItem.click();
          await ask.waitFor({ state: 'visible' });
          assert.ok((await bob.textContent('#confirm-message')).includes(address), `the menu's question names ${address}`);
          await bob.click('#confirm-cancel');
          await ask.waitFor({ state: 'hidden' });
        } else {
          await bob.locator('#panel-map').waitFor({ state: 'visible' });
          assert.equal(await coveredBy(bob.locator('#map-canvas')), '', `the map is on screen after the link in ${where}`);
          await bob.waitForFunction(() => /Zoph%20Test%20Region\/128\/64/.test(document.getElementById('map-location-input')?.value || ''), null, { timeout: 15000 });
        }
      }
    }
    await screenshot(bob, `links-last-map-${at}.png`);
  }
  await bob.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
  await checkA11y(bob, { include: '#gaming-chat-prompts' });
  await checkA11y(bob, { include: '#gaming-chat-messages' });
  assert.deepEqual(await bob.evaluate(() => QuorUtils.moduleFaults()), []);
  assert.deepEqual(dialogs, []);
  await tess.close();
  // Her client would go on talking to the region: the grid's scripted lines go to the one heard last.
  await tessResident.host.stop();
  await bob.close();
});

test('a link to a resident or a group whose name the page does not know yet reads its name', { timeout: 120000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(account('Test Resident'));
  const bulk = account('Bulk Tester');
  const explorers = '9a000000-0000-4000-8000-000000000002';
  await page.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
  await page.fill('#gaming-chat-input', `ask secondlife:///app/agent/${bulk.id}/about or secondlife:///app/group/${explorers}/about`);
  await page.press('#gaming-chat-input', 'Enter');
  const line = page.locator('#gaming-chat-messages .gaming-chat-text', { hasText: /^ask / }).last();
  await line.locator('a', { hasText: /^(Bulk Tester|bulk\.tester)$/ }).waitFor({ timeout: WAIT });
  await line.locator('a', { hasText: 'Zoph Explorers' }).waitFor({ timeout: WAIT });
  assert.equal(await line.locator('a', { hasText: /Resident profile|Group profile/ }).count(), 0);
  await page.close();
});

// The page still draws: the frames drawn in one second (a frozen page draws none).
const framesInASecond = (page) => page.evaluate(() => new Promise((resolve) => {
  let frames = 0;
  const start = performance.now();
  const tick = () => { frames += 1; if (performance.now() - start < 1000) requestAnimationFrame(tick); else resolve(frames); };
  requestAnimationFrame(tick);
}));

// A click on a control answers (the account menu opens and closes), and frames are drawn.
async function stillAnswers(page, where) {
  await page.click('#gaming-account', { timeout: 10000 });
  await page.locator('[data-account-action="profile"]').waitFor({ state: 'visible', timeout: 10000 });
  await page.keyboard.press('Escape');
  assert.ok(await framesInASecond(page) >= 5, `the page draws after ${where}`);
}

test('a 4,000-character hostile line in nearby chat, an IM and a profile leaves the page answering', { timeout: 180000 }, async (t) => {
  if (world.skipped(t)) return;
  const OTHER = account('Large Tester');
  const page = await world.logIn(account('Walk Tester'));
  // An unclosed bracketed link followed by spaces: the form that once took minutes to scan.
  const hostile = `[https://a.b/${' '.repeat(3980)}x`;

  world.grid.control(`chat agent say Mallory|${hostile}`);
  await page.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
  await page.locator('#gaming-chat-messages a.gaming-link', { hasText: 'https://a.b/' }).waitFor({ timeout: WAIT });
  await stillAnswers(page, 'the nearby line');

  // The grid's scripted lines go to the resident heard last: the other logs in after the line.
  const other = (await world.openResident(OTHER)).page;
  await other.evaluate(([to, text]) => QuorBridge.invoke('sl_im_send', { toId: to, text }), [account('Walk Tester').id, hostile]);
  await page.click('[data-zoph-social-tab="im"]');
  await page.locator('#im-sessions .im-session__open', { hasText: 'Large Tester' }).click({ timeout: WAIT });
  await page.locator('#im-messages a', { hasText: 'https://a.b/' }).waitFor({ timeout: WAIT });
  await stillAnswers(page, 'the IM');

  // The profile's texts are of the same kind (see the grid's profiles).
  await page.click('#im-thread-name');
  await page.locator('#profile-title', { hasText: 'Large Tester' }).waitFor({ timeout: WAIT });
  await page.locator('#profile-dialog a', { hasText: 'https://a.b/' }).first().waitFor({ timeout: WAIT });
  assert.ok(await framesInASecond(page) >= 5, 'the page draws with the profile open');
  await screenshot(page, 'links-hostile-profile.png');
  await page.keyboard.press('Escape');
  await page.locator('#profile-dialog').waitFor({ state: 'hidden', timeout: 10000 });
  await stillAnswers(page, 'the profile');
  await other.close();
  await page.close();
});
