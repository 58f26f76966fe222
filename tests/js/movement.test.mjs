import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeClock, makeShell } from './session-harness.mjs';

function setup() {
  const clock = makeClock();
  const ok = () => ({ ok: true });
  const shell = makeShell({
    sl_request_mute_list: ok, sl_object_scan: ok, sl_stop_movement: ok, sl_move_control: ok,
    sl_walk_to: () => ({ ok: true, arrived: true, cancelled: false }),
    sl_avatar_state: () => ({ ok: true, sitting: false, flying: false }),
  });
  const page = makePage({ scripts: ['frame/utils', 'frame/state', 'map/sl-slurl', 'bridge/transport', 'bridge/bridge', 'frame/gaming'], shell, clock });
  page.get('QuorGaming').init();
  // Logged in: the shell is shown in place of the login screen.
  page.document.getElementById('screen-main').hidden = false;
  const S = page.get('QuorState');
  S.patch({ connected: true, region: { name: 'Zoph Test Region' }, position: { x: 100, y: 100, z: 25 } });
  const $ = (id) => page.document.getElementById(id);
  const key = (type, k, target) => (target || page.window).dispatchEvent(new page.window.KeyboardEvent(type, { key: k, bubbles: true, cancelable: true }));
  return { page, clock, shell, S, $, key };
}

describe('movement card', () => {
  test('MoveLock holds the avatar: 0.5 m does nothing, 0.8 m walks back at most every 700 ms, a region change releases', async () => {
    const { $, S, shell, clock } = setup();
    $('gaming-movelock').click();
    await clock.tick(20);
    assert.equal($('gaming-movelock-state').textContent, 'MOVELOCK ON');
    assert.equal(shell.named('sl_stop_movement').length, 1);
    const walks = () => shell.named('sl_walk_to');

    S.patch({ position: { x: 100.5, y: 100, z: 25 } });
    await clock.tick(20);
    assert.equal(walks().length, 0);
    S.patch({ position: { x: 100.8, y: 100, z: 25 } });
    await clock.tick(20);
    assert.deepEqual(walks().map((c) => c.args), [{ x: 100, y: 100, z: 25 }]);
    S.patch({ position: { x: 100.9, y: 100, z: 25 } });
    await clock.tick(600);
    assert.equal(walks().length, 1, 'a second nudge within 700 ms waits');
    await clock.tick(100);
    S.patch({ position: { x: 101, y: 100, z: 25 } });
    await clock.tick(20);
    assert.equal(walks().length, 2);

    S.patch({ region: { name: 'Elsewhere' } });
    await clock.tick(20);
    assert.equal($('gaming-movelock-state').textContent, 'MOVELOCK OFF');
    S.patch({ position: { x: 120, y: 100, z: 25 } });
    await clock.tick(800);
    assert.equal(walks().length, 2);
  });

  test('arrow keys move the avatar, but not while typing in a field', async () => {
    const { $, shell, clock, key, page } = setup();
    const moves = () => shell.named('sl_move_control').map((c) => c.args);
    const input = $('chat-input');
    key('keydown', 'ArrowUp', input);
    await clock.tick(10);
    assert.equal(moves().length, 0);
    key('keydown', 'ArrowUp');
    key('keydown', 'ArrowUp');  // auto-repeat sends nothing more
    key('keydown', 'ArrowLeft');
    key('keyup', 'ArrowUp');
    await clock.tick(10);
    assert.deepEqual(moves(), [
      { forward: true, back: false, left: false, right: false },
      { forward: true, back: false, left: true, right: false },
      { forward: false, back: false, left: true, right: false },
    ]);
    const pad = page.document.querySelector('#gaming-movement-card [data-move-key="ArrowLeft"]');
    assert.ok(pad.classList.contains('gaming-pad--active'));
    key('keyup', 'ArrowLeft');
    await clock.tick(10);
    assert.deepEqual(moves().at(-1), { forward: false, back: false, left: false, right: false });
    assert.ok(!pad.classList.contains('gaming-pad--active'));
  });
});
