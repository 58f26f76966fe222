// Voice in the desktop window, against the test grid's voice server: Test Resident logs in and
// nearby voice comes up by itself on the window's own media layer (GStreamer), muted. While she
// is in it, every process of the run keeps to loopback: the grid, the window and its web
// processes hold no socket on port 1900 or on a multicast address, join no multicast group and
// talk to no peer elsewhere; the window's ICE agent asks no router for a port mapping.
import { test, after } from 'node:test';
import { account, gridVoiceSessions, lacking, useTestGrid } from './browser.mjs';
import { assertOnLoopback, multicastGroups } from './sockets.mjs';
import { has, logInWindow, openWindow, until } from './window.mjs';

const groupsBefore = multicastGroups();
const world = useTestGrid('window voice', { gridArgs: ['--voice'] });
const TESS = account('Test Resident');
const cleanups = [];
after(async () => { for (const c of cleanups.reverse()) await c().catch(() => {}); });

test('in the desktop window nearby voice comes up and nothing leaves loopback', { timeout: 180000 }, async (t) => {
  if (world.skipped(t)) return;
  const tools = await Promise.all(['Xvfb', 'WebKitWebDriver'].map(has));
  if (tools.includes(false) && lacking(t, 'window voice: Xvfb or WebKitWebDriver is missing (scripts/install-deps installs them)')) return;
  const { w } = await openWindow(cleanups);
  await logInWindow(w, world.loginUrl, TESS);
  await w.waitFor('#gaming-nearby-mic-icon[title="Unmute microphone"]');
  await until('her nearby voice session joined on the grid', async () => (await gridVoiceSessions(world.grid))
    .some((s) => s.agentId === TESS.id && s.joined));
  assertOnLoopback({ roots: [process.pid], strict: [world.grid.proc.pid], groupsBefore });
});
