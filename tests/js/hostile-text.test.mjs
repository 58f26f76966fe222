// Text from others (chat, IMs, profiles, notices, prompts) at its longest hostile forms: every
// scan over it finishes as the same text at a few dozen characters does. The limit is generous:
// only a scan that backtracks over the text's length many times over comes near it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, plain } from './session-harness.mjs';

const LONG = 64000;
const LIMIT_MS = 3000;
const fill = (prefix, unit, n, suffix = '') => prefix + unit.repeat(Math.ceil(Math.max(0, n - prefix.length - suffix.length) / unit.length)) + suffix;

function timed(fn) {
  const start = performance.now();
  const value = fn();
  return { value, ms: performance.now() - start };
}

// [prefix, repeated unit, suffix]: the forms that made the former patterns retry at every start.
const FORMS = [
  ['[https://a.b/', ' ', ''],
  ['[https://a.b/', ' ', 'x'],
  ['[https://a.b/', '\t \n', ''],
  ['', '[https://a.b/ ', ''],
  ['', '[https://a.b/', ''],
  ['[ ', ' ', 'secondlife://A/1/2'],
  ['[secondlife://A/1/2 ', '[', ''],
  ['', 'a.', ''],
  ['', 'a.', '@'],
  ['', '.a@', ''],
  ['', 'a@a.', ''],
  ['x@', 'a.', '1'],
  ['http://x.test/', ')', ''],
  ['http://x.test/(', ')', '.'],
  ['', 'secondlife://', ''],
  ['', 'http://a', ' '],
];

test('the link scanner: each hostile form at 64,000 characters finds what its short form finds', () => {
  const page = makePage({ scripts: ['frame/utils', 'frame/state', 'bridge/transport', 'map/sl-slurl'] });
  page.get('QuorTransport').use({ getCachedNameInfo: () => null, queueNameResolve: () => {} });
  const s = page.get('QuorSlurl');
  // The distinct links found (a run of the repeated unit read as one), and that the text
  // outside them is kept in order.
  const collapse = (x, unit) => { let v = String(x); while (v.includes(unit + unit)) v = v.replaceAll(unit + unit, unit); return v; };
  const found = (text, unit) => {
    const segs = s.scanLinks(text);
    const links = new Set(segs.filter((g) => g.type === 'link').map((g) => collapse(JSON.stringify([g.kind, g.url, g.label, g.bracketed]), unit)));
    return { links: [...links].sort(), startsText: segs[0].type === 'text' ? text.startsWith(segs[0].text) : true };
  };
  for (const [prefix, unit, suffix] of FORMS) {
    const name = JSON.stringify([prefix, unit, suffix]);
    const short = found(fill(prefix, unit, 100, suffix), unit);
    const { value, ms } = timed(() => found(fill(prefix, unit, LONG, suffix), unit));
    assert.deepEqual(value, short, name);
    assert.ok(ms < LIMIT_MS, `${name}: ${ms.toFixed(0)} ms`);
    const html = timed(() => s.linkify(fill(prefix, unit, LONG, suffix)));
    assert.ok(html.ms < LIMIT_MS, `${name} linkified: ${html.ms.toFixed(0)} ms`);
  }
  // What the forms find when the text closes them.
  const rows = [
    ['[https://a.b/   The  site   ]', [['http', 'https://a.b/', 'The  site', true]]],
    [`[https://a.b/${' '.repeat(LONG)}label]`, [['http', 'https://a.b/', 'label', true]]],
    [`[ \n HTTPS://a.b/x\tA [b]`, [['http', 'HTTPS://a.b/x', 'A [b', true]]],
    ['[https://a.b/]', [['http', 'https://a.b/', 'https://a.b/', false]]],
    ['mail a.b@c.d.example. or x@y', [['email', 'mailto:a.b@c.d.example', 'a.b@c.d.example', false]]],
    [`${'a.'.repeat(LONG / 2)}@host.example`, [['email', `mailto:${'a.'.repeat(LONG / 2)}@host.example`, `${'a.'.repeat(LONG / 2)}@host.example`, false]]],
    ['x@y.co1 x@y.c x@y.co_ _x@y.co', [['email', 'mailto:_x@y.co', '_x@y.co', false]]],
  ];
  for (const [text, want] of rows) {
    const { value, ms } = timed(() => plain(s.scanLinks(text)).filter((g) => g.type === 'link').map((g) => [g.kind, g.url, g.label, g.bracketed]));
    assert.deepEqual(value, want, text.slice(0, 60));
    assert.ok(ms < LIMIT_MS);
  }
});

test('locations, location links and region names from others at 64,000 characters', () => {
  const page = makePage({ scripts: ['frame/utils', 'frame/state', 'bridge/transport', 'map/sl-slurl'] });
  const s = page.get('QuorSlurl');
  const place = (r) => (r ? [r.type, r.x, r.y, r.z, r.gridX, r.gridY] : null);
  const rows = [
    [(n) => place(s.parse(fill('region 1', ' ', n, 'x')))],
    [(n) => place(s.parse(fill('region 1', ',', n, '2')))],
    [(n) => place(s.parse(fill('region 1', ' ', n, '. 2')))],
    [(n) => place(s.parse(fill('secondlife://', 'A/', n)))],
    [(n) => place(s.parse(fill('Mossbank/', '1', n, '/x')))],
    [(n) => place(s.parse(fill('https://maps.secondlife.com/secondlife/', 'B', n, '/1/2')))],
    [(n) => place(s.parse(fill('', 'a /', n, '1/2')))],
    [(n) => new Set(s.findSlurls(fill('', 'secondlife://a ', n))).size],
  ];
  for (const [run] of rows) {
    const { value, ms } = timed(() => run(LONG));
    assert.deepEqual(value, run(100), run.toString());
    assert.ok(ms < LIMIT_MS, `${run}: ${ms.toFixed(0)} ms`);
  }
});
