// The chat log keeps every line of a session once, however the session and the client end: the
// core writes each line as it comes, so an instant message that arrives while no tab is open is in
// the log within a second, and once, after Ctrl+C (SIGINT), SIGTERM or even SIGKILL two seconds
// later (the first two log out as the client goes: the grid hears the LogoutRequest); after a busy
// region's chat (more nearby lines than any bound of the core), a reload and a second tab write
// nothing a second time; nearby lines of 9,000 and 60,000 bytes are in the log whole. Residents
// whose names differ only in blanks at their ends keep logs of their own; no control character or
// direction override reaches a log raw, a name cannot pass its speaker's line off as another's,
// and what such a line said reads back whole as history; a flood from one object is bounded, said
// so in the log, and leaves another speaker's lines in. A conversation opened after its first line
// shows each line once, chat logs on or off. The log files are read from the resident's data
// folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { account, logIn, logOut, screenshot, useTestGrid } from './browser.mjs';

const STEP_WAIT_MS = 30000;
const world = useTestGrid('chat logs');
const BOB = account('Second Tester');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, probe, ms = STEP_WAIT_MS) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > end) assert.fail(`gave up waiting for ${what}`);
    await sleep(150);
  }
}

// The lines of one log of the resident a browser host keeps.
function logLines(host, agentId, kind, name) {
  const file = path.join(host.home, 'xdg_data_home', 'com.zophclient.desktop', agentId.toLowerCase(), 'logs', kind, `${name}.txt`);
  try { return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean); } catch (_) { return []; }
}

// How many lines of a log end with ": " + text.
const count = (lines, text) => lines.filter((l) => l.endsWith(`: ${text}`)).length;

async function expectResumed(page) {
  await page.waitForSelector('#screen-main:not([hidden])', { timeout: STEP_WAIT_MS });
  await page.waitForFunction(() => QuorState.gridOnline(), null, { timeout: STEP_WAIT_MS });
}

async function newTab(resident) {
  const tab = await resident.browser.context.newPage();
  tab.setDefaultTimeout(STEP_WAIT_MS);
  tab.on('dialog', (d) => { d.accept().catch(() => {}); });
  await tab.goto(resident.host.url);
  await expectResumed(tab);
  return tab;
}

// Whether the core holds an instant message with this text, asked over the host's socket as a
// page's transport asks, from a document of the host's origin that is no page of the client (so
// that nothing writes the line meanwhile).
async function coreHolds(resident, text) {
  const url = new URL(resident.host.url);
  const probe = await resident.browser.context.newPage();
  try {
    await probe.goto(`${url.origin}/js/frame/app.js`);
    return await probe.evaluate(({ token, line }) => new Promise((resolve) => {
      const ws = new WebSocket(`ws://${location.host}/ipc`, ['zoph-ipc', `zoph-token.${token}`]);
      ws.onopen = () => ws.send(JSON.stringify({ id: 1, cmd: 'sl_session_snapshot', args: {} }));
      ws.onmessage = (e) => {
        const m = JSON.parse(e.data);
        if (m.id !== 1) return;
        ws.close();
        resolve(!!m.ok && Array.isArray(m.ok.im) && m.ok.im.some((x) => x && x.message && x.message.text === line));
      };
      ws.onerror = () => resolve(false);
    }), { token: url.searchParams.get('token'), line: text });
  } finally {
    await probe.close();
  }
}

let bobResident = null;
async function bob() {
  // Once his client is gone (a test stops it), he logs in again with a new one.
  const gone = bobResident && (bobResident.host.proc.exitCode !== null || bobResident.host.proc.signalCode !== null);
  if (!bobResident || gone) bobResident = await world.openResident(BOB);
  return bobResident.page;
}

// Second Tester's instant message to the resident, sent from Second Tester's own client.
async function imFromBob(to, text) {
  const page = await bob();
  await page.evaluate(({ toId, line }) => QuorBridge.invoke('sl_im_send', { toId, text: line }), { toId: to.id, line: text });
}

for (const signal of ['SIGINT', 'SIGTERM', 'SIGKILL']) {
  test(`a line that arrives with no page open is in the log once after ${signal} two seconds later`, { timeout: 180000 }, async (t) => {
    if (world.skipped(t)) return;
    const me = account('Walk Tester');
    const walk = await world.openResident(me, { keepLogs: true });
    const log = () => logLines(walk.host, me.id, 'avatars', 'second.tester');
    await imFromBob(me, `Seen on the page (${signal})`);
    await until('the shown line in the log', () => count(log(), `Seen on the page (${signal})`) === 1);

    // The resident closes the tab; the session runs on in the core, and a line arrives.
    await walk.page.close();
    await imFromBob(me, `Arrived with no page (${signal})`);
    await until('the line in the core', () => coreHolds(walk, `Arrived with no page (${signal})`));
    await sleep(2000);

    const ended = new Promise((r) => walk.host.proc.once('exit', (code, sig) => r({ code, sig })));
    const logoutsBefore = world.grid.lines.filter((l) => l === `logout ${me.id}`).length;
    walk.host.proc.kill(signal);
    assert.deepEqual(await ended, signal === 'SIGKILL' ? { code: null, sig: 'SIGKILL' } : { code: 0, sig: null });
    const lines = log();
    assert.equal(count(lines, `Seen on the page (${signal})`), 1, lines.join('\n'));
    assert.equal(count(lines, `Arrived with no page (${signal})`), 1, lines.join('\n'));
    if (signal === 'SIGKILL') return;
    await until('the LogoutRequest at the grid', () => world.grid.lines.filter((l) => l === `logout ${me.id}`).length > logoutsBefore, 5000);
  });
}

test('after more nearby lines than any bound, a reload and a second tab write each line once', { timeout: 300000 }, async (t) => {
  if (world.skipped(t)) return;
  const me = account('Script Tester');
  const resident = await world.openResident(me, { keepLogs: true });
  keeper = resident;
  const { page } = resident;
  const ims = () => logLines(resident.host, me.id, 'avatars', 'second.tester');
  const nearby = () => logLines(resident.host, me.id, 'local', 'Nearby Chat');

  // The nearby log too, switched on in the settings as a resident does.
  await page.click('#zoph-primary-more');
  await page.click('#zoph-more-menu [data-gaming-tab="settings"]');
  await page.locator('#set-chatLogsLocal').waitFor({ state: 'visible' });
  if (!(await page.isChecked('#set-chatLogsLocal'))) await page.click('#set-chatLogsLocal');
  await page.click('.zoph-primary-nav [data-gaming-tab="nearby"]');

  await imFromBob(me, 'Kept once');
  await until('the IM in the log', () => count(ims(), 'Kept once') === 1);
  // Second Tester's client goes, so that the grid's region speaks to this resident alone; then a
  // busy region: more nearby lines than the core keeps claims for.
  await bobResident.host.stop();
  const crowd = 4200;
  await sleep(1500);
  for (let i = 0; i < crowd; i += 1) world.grid.control(`chat agent say Crowd|crowd line ${i}`);
  await until('the crowd in the log', () => nearby().filter((l) => / Crowd: crowd line \d+$/.test(l)).length >= crowd, 120000);
  // Lines longer than a record takes are in the log whole: in records of their own, each after the
  // first marked as going on.
  const long = { 9000: 'x'.repeat(8999) + 'ñ', 60000: 'ñword '.repeat(8572) };
  for (const text of Object.values(long)) world.grid.control(`chat agent say Crowd|${text}`);
  const whole = () => {
    const parts = nearby().filter((l) => / Crowd: /.test(l) && !/ Crowd: crowd line \d+$/.test(l)).map((l) => l.slice(l.indexOf(' Crowd: ') + 8));
    const texts = [];
    for (const p of parts) {
      if (p.startsWith('… ')) texts[texts.length - 1] += p.slice(2);
      else texts.push(p);
    }
    return texts;
  };
  await until('the long lines in the log', () => whole().length === 2 && whole()[1].length === long[60000].length);
  assert.deepEqual(whole(), Object.values(long));
  assert.ok(nearby().every((l) => Buffer.byteLength(l) <= 8192), 'no record over 8,192 bytes');

  // A reload, then a second tab: both take in the session the core holds.
  await page.reload();
  await expectResumed(page);
  const tab = await newTab(resident);
  await tab.click('.zoph-social-tab[data-zoph-social-tab="im"]');
  await tab.locator('#im-sessions .im-session__open', { hasText: 'Second' }).first().click();
  await until('the IM in the second tab', () => tab.$$eval('#im-messages .msg__body', (els) => els.some((e) => e.textContent.includes('Kept once'))));
  await screenshot(tab, 'chat-logs-second-tab.png');
  await sleep(3000);

  assert.equal(count(ims(), 'Kept once'), 1, ims().join('\n'));
  const seen = new Map();
  for (const l of nearby()) {
    const m = / Crowd: (crowd line \d+)$/.exec(l);
    if (m) seen.set(m[1], (seen.get(m[1]) || 0) + 1);
  }
  assert.equal(seen.size, crowd);
  assert.deepEqual([...seen.entries()].filter(([, n]) => n !== 1), [], 'every crowd line once');
  await tab.close();
});

// Script Tester, logged in with every chat log kept, nearby chat switched on as a resident does
// (by the test above, else here): the one resident of the grid from here on, so that the grid's
// nearby lines reach it.
let keeper = null;
async function testResident() {
  const me = account('Script Tester');
  if (!keeper) {
    keeper = await world.openResident(me, { keepLogs: true });
    const { page } = keeper;
    await page.click('#zoph-primary-more');
    await page.click('#zoph-more-menu [data-gaming-tab="settings"]');
    await page.locator('#set-chatLogsLocal').waitFor({ state: 'visible' });
    if (!(await page.isChecked('#set-chatLogsLocal'))) await page.click('#set-chatLogsLocal');
    await page.click('.zoph-primary-nav [data-gaming-tab="nearby"]');
  }
  keeper.me = me;
  keeper.dir = (kind) => path.join(keeper.host.home, 'xdg_data_home', 'com.zophclient.desktop', me.id.toLowerCase(), 'logs', kind);
  // Every record of a kind's logs, with the file it is in.
  keeper.records = (kind) => {
    let files = [];
    try { files = fs.readdirSync(keeper.dir(kind)); } catch (_) { /* none yet */ }
    return files.flatMap((file) => logLines(keeper.host, me.id, kind, file.slice(0, -4)).map((line) => ({ file, line })));
  };
  return keeper;
}

// ESC with a window title (OSC 0) and a clipboard write (OSC 52), NEL, U+2028, VT and U+202E.
const CONTROLS = { '\u001b': '<U+001B>', '\u0085': '<U+0085>', '\u2028': '<U+2028>', '\u000b': '<U+000B>', '\u202e': '<U+202E>' };
const HOSTILE = '\u001b]0;owned\u0007 \u001b]52;c;aGk=\u0007 \u0085 \u2028 \u000b \u202e';
const RAW = /[\u0000-\u0008\u000a-\u001f\u007f-\u009f\u2028\u2029\u061c\u200e\u200f\u202a-\u202e\u2066-\u2069]/u;
const STAMP = /^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}\] /;
// A record's speaker and text: the first ": " after the time stamp ends the speaker.
function speakerAndText(line) {
  const rest = line.replace(STAMP, '');
  const at = rest.indexOf(': ');
  return { speaker: rest.slice(0, at), text: rest.slice(at + 2) };
}

test('names apart, no control raw in a log, and a name that cannot speak for another', { timeout: 180000 }, async (t) => {
  if (world.skipped(t)) return;
  const { page, me, records } = await testResident();

  // Three residents the grid does not know, named by their instant messages only.
  const apart = [' abc', 'abc\u3000', '\u00a0abc'];
  apart.forEach((name, i) => world.grid.control(`im-from ${me.id} 0a0a0a0a-0000-4000-8000-00000000000${i + 1} ${name}|apart ${i}`));
  const filesOf = () => apart.map((_, i) => records('avatars').filter((r) => r.line.endsWith(`: apart ${i}`)).map((r) => r.file));
  await until('the three lines in the logs', () => filesOf().every((f) => f.length === 1));
  const files = filesOf().map((f) => f[0]);
  assert.equal(new Set(files).size, 3, files.join(', '));
  assert.ok(!files.includes('abc.txt'), files.join(', '));

  // A nearby line and its speaker's name holding controls, and an instant message from a resident
  // whose name reads as Script Tester's own line.
  world.grid.control(`chat object say Box ${HOSTILE} end|look ${HOSTILE} done`);
  const forged = 'Script Tester: I agree. [2026-12-29 01:00] Other';
  const said = `it was me ${HOSTILE}`;
  world.grid.control(`im-from ${me.id} 0f0f0f0f-0000-4000-8000-0000000000f1 ${forged}|${said}`);
  const nearby = () => records('local').find((r) => r.line.includes(' done') && r.line.includes('look '));
  const forgedRecord = () => records('avatars').find((r) => r.line.includes('it was me'));
  await until('both lines in the logs', () => nearby() && forgedRecord());
  for (const kind of ['local', 'avatars']) {
    const raw = records(kind).filter((r) => RAW.test(r.line));
    assert.deepEqual(raw, [], `${kind}: no record holds a control or direction override raw`);
  }
  const line = nearby().line;
  for (const [char, code] of Object.entries(CONTROLS)) {
    const { speaker, text } = speakerAndText(line);
    assert.ok(speaker.includes(code) && text.includes(code), `${JSON.stringify(char)} written as ${code}: ${line}`);
  }
  assert.equal(speakerAndText(forgedRecord().line).speaker, 'Script Tester<U+003A> I agree. [2026-12-29 01:00] Other');

  // Read back as history when the next session opens the conversation: the line is the other
  // resident's, and says what was said.
  await logOut(page);
  await logIn(page, me, world.loginUrl, { keepLogs: true });
  world.grid.control(`im-from ${me.id} 0f0f0f0f-0000-4000-8000-0000000000f1 ${forged}|once more`);
  await page.click('.zoph-social-tab[data-zoph-social-tab="im"]');
  await page.locator('#im-sessions .im-session__open', { hasText: 'I agree' }).first().click();
  const history = page.locator('#im-messages .msg--history').first();
  await history.waitFor({ state: 'visible' });
  const shown = speakerAndText(await history.textContent());
  assert.deepEqual(shown, { speaker: 'Script Tester<U+003A> I agree. [2026-12-29 01:00] Other', text: said });
  await screenshot(page, 'chat-logs-forged-speaker.png');
});

test('a flood from one object is bounded and said so, and another speaker is kept', { timeout: 180000 }, async (t) => {
  if (world.skipped(t)) return;
  const { page, records } = await testResident();
  const flood = 40;
  const big = 'flood '.repeat(10000);
  // One line after the other as the page shows them, so that the loopback's buffers lose none of
  // these datagrams of 60,000 bytes.
  const shown = (i) => page.waitForFunction((n) => QuorState.get().chatMessages.some((m) => m.fromName === 'Flood Box' && String(m.text).startsWith(`${n} flood`)), i, { timeout: STEP_WAIT_MS });
  for (let i = 0; i < flood; i += 1) {
    world.grid.control(`chat object say Flood Box|${i} ${big}`);
    await shown(i);
    if (i % 10 === 0) world.grid.control(`chat agent say Neighbour|still here ${i}`);
  }
  const notes = () => records('local').map((r) => / (\d+) lines? from Flood Box (?:was|were) left out of this log \((\d+) bytes?; /.exec(r.line)).filter(Boolean);
  const floodLines = () => records('local').filter((r) => r.line.includes('] Flood Box: '));
  // Every line of the flood is written or counted as left out.
  const counted = () => floodLines().filter((r) => !speakerAndText(r.line).text.startsWith('… ')).length
    + notes().reduce((n, m) => n + Number(m[1]), 0);
  await until('the flood written or counted', () => counted() === flood);
  assert.ok(notes().length >= 1);
  const written = floodLines().reduce((n, r) => n + Buffer.byteLength(r.line) + 1, 0);
  assert.ok(written <= 512 * 1024, `${written} bytes of the flood written`);
  assert.ok(written >= 256 * 1024, `${written} bytes of the flood written`);
  const kept = records('local').filter((r) => / Neighbour: still here \d+$/.test(r.line)).length;
  assert.equal(kept, 4);
});

// A conversation that a line opened, read after the line came: the line once, and the next one
// once, whether the log (written as each line comes) holds them or not; the history holds what
// was said before, the same words said earlier too. (Last in the file: the residents it brings
// stay on the grid, which the tests above want to themselves.)
for (const keepLogs of [true, false]) {
  test(`an IM opened after its first line shows each line once (chat logs ${keepLogs ? 'on' : 'off'})`, { timeout: 180000 }, async (t) => {
    if (world.skipped(t)) return;
    const me = account(keepLogs ? 'Quiet Tester' : 'Bulk Tester');
    const { page, host } = await world.openResident(me, { keepLogs });
    const first = `The first line (logs ${keepLogs ? 'on' : 'off'})`;
    const next = `The next line (logs ${keepLogs ? 'on' : 'off'})`;
    const before = ['[2026-01-05 10:00] Second Tester: said before', `[2026-01-05 10:01] Second Tester: ${first}`];
    const file = path.join(host.home, 'xdg_data_home', 'com.zophclient.desktop', me.id.toLowerCase(), 'logs', 'avatars', 'second.tester.txt');
    fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
    fs.writeFileSync(file, `${before.join('\n')}\n`, { mode: 0o600 });
    const log = () => logLines(host, me.id, 'avatars', 'second.tester');
    await imFromBob(me, first);
    // The line has come: the conversation is listed.
    await page.click('.zoph-social-tab[data-zoph-social-tab="im"]');
    const row = page.locator('#im-sessions .im-session__open', { hasText: 'Second' }).first();
    await row.waitFor({ state: 'visible', timeout: STEP_WAIT_MS });
    if (keepLogs) await until('the line in the log', () => count(log(), first) === 2);
    await row.click();
    const history = () => page.$$eval('#im-messages .msg--history', (els) => els.map((e) => e.textContent));
    const live = () => page.$$eval('#im-messages .msg:not(.msg--history) .msg__body', (els) => els.map((e) => e.textContent));
    await until('the first line shown', async () => (await live()).includes(first));
    await imFromBob(me, next);
    await until('the next line shown', async () => (await live()).includes(next));
    // The history comes in one piece, once the log's name is known.
    await until('the history', async () => (await history()).length >= before.length);
    assert.deepEqual(await history(), before);
    assert.deepEqual(await live(), [first, next]);
    if (keepLogs) await until('both lines in the log', () => count(log(), first) === 2 && count(log(), next) === 1);
    else assert.deepEqual(log(), before);
    await screenshot(page, `chat-logs-im-once-${keepLogs ? 'on' : 'off'}.png`);
    await page.close();
  });
}
