// One browser test on the test grid, for tests/e2e/harness.test.mjs to run with a grid that
// cannot start (not a test file of its own: node --test passes it by).
import { test } from 'node:test';
import { useTestGrid } from './browser.mjs';

const world = useTestGrid('cannot start');

test('the grid is there', (t) => {
  if (world.skipped(t)) return;
});
