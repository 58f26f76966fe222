// Voice in the browser host's Chromium, with a fake microphone. In a region without voice the
// microphone button says so. The controls work from the keyboard and pass the accessibility audit.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { account, checkA11y, screenshot, useTestGrid } from './browser.mjs';

const STEP_WAIT_MS = 30000;
// A fake capture device that answers without asking, and host candidates shown as addresses (not
// mDNS names) so the grid's voice server on this machine can reach them.
const VOICE_FLAGS = [
  '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream',
  '--disable-features=WebRtcHideLocalIpsWithMdns', '--allow-loopback-in-peer-connection',
];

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
