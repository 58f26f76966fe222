import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage } from './session-harness.mjs';

function progressPage() {
  const page = makePage({ scripts: ['utils', 'state', 'core/transport', 'ui/teleport-progress'] });
  const progress = page.get('QuorTeleportProgress');
  const transport = page.get('QuorTransport');
  progress.init();
  const $ = (id) => page.document.getElementById(id);
  const shown = () => ({ open: $('teleport-progress-dialog').open, text: $('teleport-progress-label').textContent, width: $('teleport-progress-bar').style.width });
  return { page, progress, transport, shown, clock: page.clock };
}

describe('teleport progress dialog', () => {
  test('stage texts and percentages', () => {
    const { progress } = progressPage();
    const rows = [
      ['Requesting', 'Requesting teleport...', 8],
      ['Arriving', 'Arriving...', 92],
      ['TELEPORTING', 'TELEPORTING...', 55],
      ['resolving', 'Resolving...', 55],
      ['', 'Requesting teleport...', 55],
      [undefined, 'Requesting teleport...', 55],
      ['starting', 'Starting teleport...', 25],
    ];
    for (const [stage, text, percent] of rows) {
      assert.equal(progress.statusOf(stage), text, String(stage));
      assert.equal(progress.percentOf(stage), percent, String(stage));
    }
  });

  test('opens on start, completes on finish and closes 450 ms later unless news comes', async () => {
    const { transport, shown, clock, page } = progressPage();
    transport.emit('teleport-finish', {});
    assert.equal(shown().open, false, 'a finish alone opens nothing');
    transport.emit('teleport-started', { flags: 16 });
    assert.deepEqual(shown(), { open: true, text: 'Starting teleport...', width: '25%' });
    page.document.getElementById('teleport-progress-dialog').dispatchEvent(new page.window.Event('cancel', { cancelable: true }));
    assert.equal(shown().open, true, 'Escape does not close it');
    transport.emit('teleport-progress', { message: 'sending_dest' });
    assert.deepEqual(shown(), { open: true, text: 'Sending_dest...', width: '55%' });
    transport.emit('teleport-finish', {});
    assert.deepEqual(shown(), { open: true, text: 'Arriving...', width: '100%' });
    await clock.tick(300);
    transport.emit('teleport-progress', { message: 'Arriving' });
    await clock.tick(300);
    assert.equal(shown().open, true, 'news after the finish keeps it open');
    transport.emit('teleport-finish', {});
    await clock.tick(449);
    assert.equal(shown().open, true);
    await clock.tick(1);
    assert.equal(shown().open, false);
  });

  test('failures, cancels and lost sessions close at once; silence closes after 120 s', async () => {
    for (const name of ['teleport-failed', 'teleport-cancelled', 'session-lost', 'disconnected']) {
      const { transport, shown } = progressPage();
      transport.emit('teleport-started', {});
      transport.emit(name, {});
      assert.equal(shown().open, false, name);
    }
    const { transport, shown, clock } = progressPage();
    transport.emit('teleport-started', {});
    await clock.tick(119999);
    assert.equal(shown().open, true);
    await clock.tick(1);
    assert.equal(shown().open, false);
  });
});
