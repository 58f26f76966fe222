// The browser tests' own harness: a run whose test grid cannot start tests nothing, and fails
// saying why instead of passing with every test skipped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { ROOT } from './browser.mjs';

const FIXTURE = path.join(ROOT, 'tests', 'e2e', 'cannot-start.fixture.mjs');

// Runs the fixture's one grid test with `env` over this process's: {code, out}.
function runFixture(env) {
  return new Promise((resolve) => {
    // A run of its own, not a part of this one (node --test tells its children by NODE_TEST_CONTEXT).
    const { NODE_TEST_CONTEXT, ...outer } = process.env;
    const proc = spawn(process.execPath, ['--test', '--test-reporter=tap', FIXTURE], { cwd: ROOT, env: { ...outer, ...env } });
    let out = '';
    proc.stdout.on('data', (c) => { out += c; });
    proc.stderr.on('data', (c) => { out += c; });
    proc.on('exit', (code) => resolve({ code, out }));
  });
}

test('a test grid that cannot start fails the run and says why: it ends at once, or its login port is taken', { timeout: 120000 }, async () => {
  const taken = net.createServer();
  await new Promise((resolve) => taken.listen(0, '127.0.0.1', resolve));
  try {
    for (const env of [{ ZOPH_TESTGRID: '/bin/false' }, { ZOPH_TESTGRID_ARGS: `--login-port ${taken.address().port}` }]) {
      const { code, out } = await runFixture(env);
      const what = JSON.stringify(env);
      assert.notEqual(code, 0, `${what}: the run fails\n${out}`);
      assert.match(out, /# fail 1/, what);
      assert.match(out, /# skipped 0/, what);
      assert.match(out, /the test grid could not start: /, what);
    }
  } finally {
    taken.close();
  }
});
