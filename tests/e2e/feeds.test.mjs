// News and the Destination Guide against the test grid's web pages: a resident logs in, reads
// the news, opens an item, meets a failing feed that works again on the next showing, looks at
// the calendar frame, and browses the guide's grouped cards, switching feeds from the cache. A
// grid's events calendar that refuses to answer is said so in words, and shows once it answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  account, checkA11y, expectShell, launchBrowser, openLogin, screenshot, startHost, submitLogin, useTestGrid,
} from './browser.mjs';

const world = useTestGrid('feeds');
const requests = (path) => world.grid.lines.filter((l) => l.startsWith(`feeds request ${path}`));

async function openMore(page, key) {
  await page.click('#zoph-primary-more');
  await page.click(`#zoph-more-menu [data-gaming-tab="${key}"]`);
}

test('a resident reads the news and browses the destination guide', { timeout: 180000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(account('Test Resident'));

  // News, from the keyboard: More opens with its first item focused; the arrow keys reach News.
  await page.focus('#zoph-primary-more');
  await page.keyboard.press('Enter');
  await page.locator('#zoph-more-menu [data-gaming-tab="news"]').focus();
  await page.keyboard.press('Enter');
  const first = page.locator('#news-list-zavora .news-item').first();
  await first.waitFor({ state: 'visible' });
  assert.equal(await page.locator('#news-list-zavora .news-item').count(), 2);
  await page.locator('#news-list-zavora .news-item__thumb').first().waitFor({ state: 'visible' });
  assert.match(await first.locator('.news-item__title').textContent(), /Server release notes - week 51/);
  assert.match(await first.locator('.news-item__meta').textContent(), /Grid Team \u00B7 Releases, Simulators, Scripting$/);
  assert.ok(requests('/rss/1-blog-rss.xml')[0].includes('accept=application/rss+xml, application/atom+xml'));

  // Opening an item shows its paragraphs and the link button.
  await first.locator('.news-item__head').focus();
  await page.keyboard.press('Enter');
  await first.locator('.news-item__para').first().waitFor({ state: 'visible' });
  assert.deepEqual(await first.locator('.news-item__para').allTextContents(),
    ["The simulators got a new release 'this week'.", 'Regions restart on Tuesday & Wednesday.']);
  await first.getByRole('button', { name: 'Read on the web' }).waitFor({ state: 'visible' });
  assert.equal(await first.getAttribute('data-url'), 'https://example.com/news/release-51');
  await screenshot(page, 'feeds-news.png');
  await checkA11y(page, { include: '#panel-news' });

  // A grid without the feed gives its status; the next showing tries again.
  world.grid.control('feeds status 404');
  await page.click('[data-news-tab="status"]');
  await page.locator('#news-list-status', { hasText: 'feed fetch failed: HTTP 404' }).waitFor({ state: 'visible' });
  await page.click('[data-news-tab="blogs"]');
  await page.locator('#news-list-blogs .news-item__title', { hasText: 'A walk through the new mainland' }).waitFor({ state: 'visible' });
  await page.click('[data-news-tab="status"]');
  await page.locator('#news-list-status .news-item__title', { hasText: 'Scheduled maintenance' }).waitFor({ state: 'visible' });
  assert.equal(requests('/history.rss').length, 2);

  // The events calendar is the main grid's: on the test grid it says so, and loads no frame.
  await page.click('[data-news-tab="calendar"]');
  await page.locator('#news-frame-calendar .news-frame__note', { hasText: 'publishes none here' }).waitFor({ state: 'visible' });
  assert.equal(await page.locator('#news-frame-calendar iframe').count(), 0);
  assert.equal(await page.locator('#news-pane-calendar [data-news-open]').isVisible(), false, 'no browser button for a calendar there is none of');

  // The Destination Guide: grouped cards, the adult card hidden with the note.
  await openMore(page, 'destinations');
  await page.locator('#dest-content .dest-card').first().waitFor({ state: 'visible' });
  assert.deepEqual(await page.locator('#dest-content .dest-group__title').allTextContents(),
    ['Live Music (1)', 'Nature (1)', 'Other (1)']);
  assert.equal(await page.locator('#dest-status').textContent(), 'Adult-rated destinations are hidden (Preferences › General).');
  assert.equal(await page.locator('#dest-content .dest-card', { hasText: 'After Dark Club' }).count(), 0);
  const stage = page.locator('#dest-content .dest-card', { hasText: 'Moonlight Stage' });
  assert.equal(await stage.getAttribute('data-slurl'), 'secondlife://Zoph%20Test%20Region/100/90/25');
  const welcome = page.locator('#dest-content .dest-card', { hasText: 'Welcome Point' });
  assert.equal(await welcome.getAttribute('data-slurl'), 'secondlife://Zoph%20Test%20Region/128/128/22');
  assert.equal(await page.locator('#dest-content .dest-card__pop').first().textContent(), '3 here');
  await screenshot(page, 'feeds-destinations.png');
  await checkA11y(page, { include: '#panel-destinations' });
  // On a phone the note wraps, within its own lines, above the cards.
  await page.setViewportSize({ width: 390, height: 844 });
  assert.ok(await page.$eval('#dest-status', (e) => e.scrollHeight <= e.clientHeight + 1
    && e.getBoundingClientRect().bottom <= document.querySelector('#dest-content .dest-group__title').getBoundingClientRect().top), 'the note keeps its lines');
  await screenshot(page, 'feeds-destinations-390x844.png');
  await page.setViewportSize({ width: 1280, height: 800 });

  // Popular and back: the second showing of Mobile comes from the cache.
  await page.click('[data-dest-feed="popular"]');
  await page.locator('#dest-content .dest-card', { hasText: 'Popular Plaza' }).waitFor({ state: 'visible' });
  await page.click('[data-dest-feed="mobile"]');
  await page.locator('#dest-content .dest-card', { hasText: 'Test Region Gardens' }).waitFor({ state: 'visible' });
  assert.equal(requests('/v2/destinations/mobile/').length, 1);
  assert.equal(requests('/v2/destinations/popular/').length, 1);

  // Teleport: the buttons show the request's progress and read "Teleport" again at its end.
  const buttons = page.locator('#dest-content [data-dest-teleport]');
  await stage.getByRole('button', { name: 'Teleport' }).click();
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#dest-content [data-dest-teleport]'))
    .every((b) => b.textContent === 'Teleport' && !b.disabled), null, { timeout: 30000 });
  assert.equal(await buttons.first().isEnabled(), true);

  // A grid without the guide's feed says so as a plain notice: no error, nothing to retry.
  world.grid.control('feeds status 404');
  await page.click('[data-dest-feed="new"]');
  await page.locator('#dest-content .dest-notice', { hasText: 'This grid offers no Destination Guide.' }).waitFor({ state: 'visible' });
  assert.equal(await page.locator('#dest-content .dest-error, #dest-retry').count(), 0);
  await checkA11y(page, { include: '#panel-destinations' });
  await page.close();
});

test('on a grid given by its login URL the page asks no host but its own; a picture that does not load says so', { timeout: 120000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.openLogin();
  const own = new URL(page.url()).origin;
  const asked = [];
  page.on('request', (r) => asked.push(r.url()));
  await submitLogin(page, account('Test Resident'));
  await expectShell(page);

  // The Land view: the parcel has a snapshot, but this grid names no picture service.
  await openMore(page, 'land');
  await page.locator('#land-summary', { hasText: 'Standing on' }).waitFor({ timeout: 20000 });
  await page.getByRole('tab', { name: 'Options', exact: true }).click();
  await page.locator('#land-pane-options').waitFor({ state: 'visible' });
  await page.locator('#land-landing').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#land-snapshot').isHidden(), true, 'no picture is asked for');

  // The Destination Guide: the pictures on the grid's host come through the core; the one that
  // is gone is drawn as a placeholder that says so, not as an empty box.
  await openMore(page, 'destinations');
  const gardens = page.locator('#dest-content .dest-card', { hasText: 'Test Region Gardens' }).locator('.dest-card__pic');
  const welcome = page.locator('#dest-content .dest-card', { hasText: 'Welcome Point' }).locator('.dest-card__pic');
  await gardens.waitFor({ state: 'visible' });
  await page.waitForFunction(() => {
    const img = Array.from(document.querySelectorAll('#dest-content .dest-card'))
      .find((c) => c.textContent.includes('Test Region Gardens')).querySelector('.dest-card__pic');
    return img.complete && img.naturalWidth === 16;
  });
  assert.match(await gardens.getAttribute('src'), /^blob:/);
  await page.locator('#dest-content .dest-card', { hasText: 'Welcome Point' }).locator('.dest-card__pic.picture--missing').waitFor();
  assert.equal(await welcome.getAttribute('title'), 'Picture unavailable');
  assert.ok(await welcome.evaluate((img) => img.complete && img.naturalWidth > 0), 'the placeholder is drawn');
  await welcome.scrollIntoViewIfNeeded();
  await screenshot(page, 'feeds-picture-placeholder.png');
  await checkA11y(page, { include: '#panel-destinations' });

  const outside = asked.filter((u) => !/^(data|blob):/.test(u) && new URL(u).origin !== own);
  assert.deepEqual(outside, [], 'every request of the page is to its own origin');
  await page.close();
});

test('an events calendar that does not answer says so; once it answers it shows', { timeout: 120000 }, async (t) => {
  if (world.skipped(t)) return;
  const calendar = `${new URL(world.loginUrl).origin}/calendar/embed`;
  const host = await startHost(['--events-calendar', calendar]);
  const browser = await launchBrowser();
  try {
    const page = await openLogin(browser.context, host.url, world.loginUrl);
    await submitLogin(page, account('Second Tester'));
    await expectShell(page);
    await openMore(page, 'news');
    await page.locator('#news-list-zavora .news-item').first().waitFor({ state: 'visible' });

    // The calendar's server refuses: the words say so, no broken frame is shown.
    world.grid.control('feeds status 503');
    await page.click('[data-news-tab="calendar"]');
    const note = page.locator('#news-frame-calendar .news-frame__note');
    await note.filter({ hasText: 'cannot be loaded' }).waitFor({ state: 'visible' });
    assert.equal(await note.textContent(),
      'The events calendar cannot be loaded: its server answered HTTP 503. Use "Open in browser" above, or try again later.');
    assert.equal(await page.locator('#news-frame-calendar iframe').count(), 0);
    assert.equal(await page.getAttribute('#news-pane-calendar [data-news-open]', 'data-news-open'), calendar);
    await screenshot(page, 'feeds-calendar-refused.png');
    await checkA11y(page, { include: '#panel-news' });

    // Shown again, it is asked for again, and the page it answers fills the frame.
    await page.click('[data-news-tab="status"]');
    await page.click('[data-news-tab="calendar"]');
    await page.frameLocator('#news-frame-calendar iframe').getByRole('heading', { name: 'Events this week' }).waitFor();
    await note.waitFor({ state: 'hidden' });
    // The core asked twice (the frame's own request comes on top).
    assert.equal(requests('/calendar/embed').filter((l) => l.endsWith('accept=text/html')).length, 2);
    await screenshot(page, 'feeds-calendar.png');
    await page.close();
  } finally {
    await browser.close();
    await host.stop();
  }
});
