// Voice in the browser host's Chromium, with a fake microphone, against the test grid's voice
// server. Test Resident and Second Tester come into nearby voice by themselves and see each other
// there; Ann unmutes and Bob sees her speaking; Ann calls Bob from their conversation, Bob takes
// the call, Ann hangs up and both are back in nearby voice. Near the western border Ann is in the
// neighbour region's voice as well, and leaves it once out of earshot. In a region without voice
// the microphone button says so. In the desktop window, two calls leave its process with the UDP
// sockets it held before them and after one. The controls work from the keyboard and pass the
// accessibility audit.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, lacking, screenshot, useTestGrid, VOICE_FLAGS } from './browser.mjs';
import { assertOnLoopback, listenerOn, multicastGroups, socketsOf } from './sockets.mjs';
import { has, KEY, logInWindow, openWindow, until } from './window.mjs';

const STEP_WAIT_MS = 30000;

const visible = (page, selector) => page.waitForSelector(selector, { state: 'visible', timeout: STEP_WAIT_MS });

// Tabs (backwards from the chat line) to the element; answers false when it is never reached.
async function tabTo(page, id, key = 'Shift+Tab') {
  for (let i = 0; i < 60; i += 1) {
    if (await page.evaluate((want) => document.activeElement && document.activeElement.id === want, id)) return true;
    await page.keyboard.press(key);
  }
  return false;
}

// Presses Enter on the focused button until a toast with the text shows (an automatic connect
// still under way ignores the press, as a resident would find and press again).
async function pressUntilToast(page, text) {
  const toast = page.locator('#toast-container .toast', { hasText: text });
  for (let i = 0; i < 6; i += 1) {
    await page.keyboard.press('Enter');
    try {
      await toast.first().waitFor({ state: 'visible', timeout: 3000 });
      return toast.first();
    } catch (_) { /* not yet */ }
  }
  throw new Error(`no toast "${text}"`);
}

describe('a region with voice', () => {
  const groupsBefore = multicastGroups();
  const world = useTestGrid('voice', { gridArgs: ['--voice'], browserArgs: VOICE_FLAGS });
  const mic = '#gaming-nearby-mic-icon';
  const voiceFlag = (page, id, title) => page.locator(`.gaming-person[data-agent-id="${id}"] .gaming-person__flag[title="${title}"]`).first();
  const toastWith = (page, text) => page.locator('#toast-container .toast', { hasText: text }).first();
  // Waits until the microphone button's title is one of the titles.
  const micTitle = (page, ...titles) => page.waitForFunction(({ sel, want }) => {
    const b = document.querySelector(sel);
    return !!b && want.includes(b.title);
  }, { sel: mic, want: titles }, { timeout: STEP_WAIT_MS });

  test('nearby voice, speaking, and a call from the conversation', { timeout: 300000 }, async (t) => {
    if (world.skipped(t)) return;
    const annAccount = account('Test Resident');
    const bobAccount = account('Second Tester');
    const ann = await world.logIn(annAccount);
    const { page: bob, host: bobHost } = await world.openResident(bobAccount);

    // Voice comes up by itself after login, muted, and each sees the other in voice.
    for (const page of [ann, bob]) await micTitle(page, 'Unmute microphone');
    await voiceFlag(ann, bobAccount.id, 'In voice').waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
    await voiceFlag(bob, annAccount.id, 'In voice').waitFor({ state: 'visible', timeout: STEP_WAIT_MS });

    // Ann unmutes from the keyboard; the fake microphone's beep makes her speak for Bob.
    await ann.click('#gaming-chat-input');
    assert.ok(await tabTo(ann, 'gaming-nearby-mic-icon'));
    await ann.keyboard.press('Enter');
    await toastWith(ann, 'Microphone live.').waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
    await micTitle(ann, 'Mute microphone');
    assert.equal(await ann.getAttribute(mic, 'aria-pressed'), 'true');
    await voiceFlag(bob, annAccount.id, 'Speaking in voice').waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
    await screenshot(bob, 'voice-bob-hears-ann.png');
    await checkA11y(ann, { include: '#gaming-pane-nearby' });

    // Bob's resident menu holds his voice row: the volume slider beside the menu's items.
    await ann.locator('[data-zoph-social-tab="friends"]').click();
    await ann.locator('#gaming-friends .gaming-friend', { hasText: 'Second Tester' }).press('Shift+F10', { timeout: STEP_WAIT_MS });
    await ann.getByRole('slider', { name: /voice volume$/ }).waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
    await checkA11y(ann, { include: '#gaming-person-menu' });
    await ann.keyboard.press('Escape');
    await ann.locator('#gaming-person-menu').waitFor({ state: 'hidden' });

    // Ann calls Bob from their conversation; Bob takes the call.
    await ann.locator('[data-zoph-social-tab="friends"]').click();
    await ann.locator('#gaming-friends .gaming-friend', { hasText: 'Second Tester' }).press('Enter', { timeout: STEP_WAIT_MS });
    const call = ann.locator('#im-call');
    await call.waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
    assert.equal(await call.getAttribute('title'), 'Start voice call');
    await call.click();
    await toastWith(ann, /^Calling .+\.\.\.$/).waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
    const join = bob.getByRole('button', { name: 'Join call' });
    await join.waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
    await screenshot(bob, 'voice-bob-invited.png');
    await checkA11y(bob, { include: 'dialog[open]' });
    await join.click();
    await toastWith(ann, 'Call connected.').waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
    await toastWith(bob, 'Call connected.').waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
    assert.equal(await call.getAttribute('title'), 'Hang up');
    await screenshot(ann, 'voice-ann-in-call.png');
    // In the call, everything of the run keeps to loopback: the grid (its voice server's ICE
    // agents), both browser hosts and Chromium, each named so that it must be there. Ann's host
    // may be the one the runner started.
    const annHost = listenerOn(Number(new URL(world.pageUrl).port));
    assert.ok(annHost, 'the browser host of the page is found');
    assertOnLoopback({ roots: [process.pid, annHost, bobHost.proc.pid], strict: [world.grid.proc.pid], groupsBefore });
    await checkA11y(ann, { include: '#im-call' });

    // Ann hangs up: Bob's call ends with her, and both are back in nearby voice (Ann's shell
    // turns her microphone back on, as she left it).
    await call.click();
    await toastWith(bob, 'The call ended.').waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
    await micTitle(bob, 'Unmute microphone');
    await micTitle(ann, 'Unmute microphone', 'Mute microphone');
    await voiceFlag(ann, bobAccount.id, 'In voice').waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
    for (const page of [ann, bob]) await page.close();
  });

  // The grid's voice sessions, from its `voice sessions` control line.
  async function voiceSessions() {
    const before = world.grid.lines.length;
    world.grid.control('voice sessions');
    for (let i = 0; i < 50; i += 1) {
      const line = world.grid.lines.slice(before).find((l) => l.startsWith('voice-sessions '));
      if (line) return JSON.parse(line.slice('voice-sessions '.length));
      await new Promise((r) => setTimeout(r, 100));
    }
    throw new Error('the grid printed no voice sessions');
  }
  async function untilSessions(what, check) {
    for (let i = 0; i < 60; i += 1) {
      const sessions = await voiceSessions();
      if (check(sessions)) return sessions;
      await new Promise((r) => setTimeout(r, 500));
    }
    throw new Error(`the grid's voice sessions never showed ${what}`);
  }

  test('near the western border the resident is in the neighbour region\'s voice too', { timeout: 180000 }, async (t) => {
    if (world.skipped(t)) return;
    const annAccount = account('Test Resident');
    const id = annAccount.id.toLowerCase();
    world.grid.control(`place ${annAccount.id} 20 128 25`);
    const ann = await world.logIn(annAccount);
    // The parcel on that side of the region has no voice of its own; the grid lets it have some.
    world.grid.control('voice parcel 3 allow');
    // In nearby voice, with the microphone as she left it before.
    await micTitle(ann, 'Unmute microphone', 'Mute microphone');
    const title = await ann.getAttribute(mic, 'title');
    const west = (list) => list.filter((s) => s.agentId === id && s.channel === 'local:west');
    // The region tells of its neighbour to the west, whose voice server the resident 20 m from
    // the border joins beside the region's own.
    world.grid.control('voice neighbour west');
    const sessions = await untilSessions('a joined session in the west', (list) => west(list).some((s) => s.joined));
    assert.ok(sessions.some((s) => s.agentId === id && s.channel !== 'local:west' && s.joined), 'still in the region\'s own voice');
    assert.equal(await ann.getAttribute(mic, 'title'), title, 'the neighbour changes nothing of her own voice');
    await screenshot(ann, 'voice-neighbour.png');
    // Moved back to the middle of the region, out of earshot of the border: the link is left.
    world.grid.control(`place ${annAccount.id} 128 128 25`);
    await untilSessions('the west session left', (list) => west(list).length === 0);
    await ann.close();
  });

  test('in the desktop window, each call\'s sockets end with its hang-up', { timeout: 300000 }, async (t) => {
    if (world.skipped(t)) return;
    if ((await Promise.all(['Xvfb', 'WebKitWebDriver'].map(has))).includes(false)) {
      lacking(t, 'Xvfb or WebKitWebDriver is missing (scripts/install-deps installs them)');
      return;
    }
    const annAccount = account('Test Resident');
    const bobAccount = account('Second Tester');
    const id = annAccount.id.toLowerCase();
    const cleanups = [];
    try {
      const { w } = await openWindow(cleanups);
      await logInWindow(w, world.loginUrl, annAccount);
      const { page: bob } = await world.openResident(bobAccount);
      const windowPid = w.client().pid;
      const udp = () => socketsOf(windowPid).filter((s) => s.proto.startsWith('udp')).length;
      // In nearby voice and in no call at the grid's voice server, as after each call (a
      // session Ann's page in the browser host left there may still be ending).
      const inNearby = async () => {
        await w.waitFor('#gaming-nearby-mic-icon[title="Unmute microphone"]');
        await untilSessions('the window in nearby voice', (list) => {
          const mine = list.filter((s) => s.agentId === id);
          return mine.some((s) => s.channel.startsWith('local:') && s.joined && s.connection === 'connected')
            && mine.every((s) => s.channel.startsWith('local:'));
        });
      };
      // The call's agents close their sockets as they go.
      const settled = () => until('the window\'s sockets settled', async () => {
        const n = udp();
        await new Promise((r) => setTimeout(r, 1000));
        return udp() === n;
      });
      await inNearby();
      await settled();
      const counts = [udp()];
      for (let call = 0; call < 2; call += 1) {
        // Ann calls Bob from their conversation; Bob takes the call, then Ann hangs up.
        await w.click('[data-zoph-social-tab="friends"]');
        const friend = await w.waitFor('#gaming-friends .gaming-friend', { text: 'Second Tester' });
        await w.run((el) => el.focus(), friend);
        await w.keys(KEY.Enter);
        await w.click('#im-call');
        await bob.getByRole('button', { name: 'Join call' }).click({ timeout: STEP_WAIT_MS });
        await w.waitFor('#toast-container .toast', { text: 'Call connected.' });
        await w.click('#im-call');
        await bob.locator('#toast-container .toast', { hasText: 'The call ended.' }).first().waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
        await inNearby();
        await settled();
        counts.push(udp());
      }
      assert.deepEqual(counts, [counts[0], counts[0], counts[0]], `the window's UDP sockets before the calls and after each: ${counts.join(', ')}`);
      await bob.close();
    } finally {
      for (const c of cleanups.reverse()) await c().catch(() => {});
    }
  });
});

describe('a region without voice', () => {
  const world = useTestGrid('voice', {
    gridArgs: ['--without-cap', 'ProvisionVoiceAccountRequest', '--without-cap', 'VoiceSignalingRequest'],
    browserArgs: VOICE_FLAGS,
  });

  test('the microphone button says so, from the keyboard alone', { timeout: 120000 }, async (t) => {
  if (world.skipped(t)) return;
  const page = await world.logIn(account('Test Resident'));
  await visible(page, '#gaming-nearby-mic-icon');
  await page.click('#gaming-chat-input');
  assert.ok(await tabTo(page, 'gaming-nearby-mic-icon'), 'the microphone button is reachable with the keyboard');
  const toast = await pressUntilToast(page, 'This region has no voice');
  assert.ok(await toast.isVisible());
  assert.equal(await page.getAttribute('#gaming-nearby-mic-icon', 'title'), 'Join voice and turn microphone on');
  assert.equal(await page.getAttribute('#gaming-nearby-mic-icon', 'aria-pressed'), 'false');
  await screenshot(page, 'voice-no-voice.png');
  await checkA11y(page, { include: '#gaming-pane-nearby' });
  await page.close();
});
});
