// The buy-L$ view on virtual time: quotes while typing, the confirmations, the purchase and its
// watchdog, and the payment-method question on the main grid.
import { test, describe } from 'node:test';
import assert from 'node:assert/strict';
import { makePage, makeShell, makeClock, flush } from './session-harness.mjs';

const ME = 'ffffffff-0000-4000-8000-000000000001';

// A deferred answer a test settles when it chooses.
function later() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

function setup({ grid = 'other', profile = undefined, state = {} } = {}) {
  const quotes = [];
  const buys = [];
  const shell = makeShell({
    sl_currency_quote: (args) => { const d = later(); quotes.push({ args, ...d }); return d.promise; },
    sl_currency_buy: (args) => { const d = later(); buys.push({ args, ...d }); return d.promise; },
    sl_request_balance: () => ({ ok: true }),
  });
  const clock = makeClock();
  const opened = [];
  const page = makePage({
    scripts: ['frame/utils', 'frame/state', 'bridge/bridge', 'currency/currency'],
    shell,
    clock,
    before: (win) => {
      win.QuorSlurl = { openExternalUrl: (url) => opened.push(url) };
      if (profile !== undefined) win.QuorProfiles = profile;
    },
  });
  const S = page.get('QuorState');
  S.patch({ connected: true, sessionLost: false, agent: { id: ME }, grid, zavoraBalance: 500, ...state });
  const C = page.get('QuorCurrency');
  const $ = (id) => page.document.getElementById(id);
  const type = (text) => {
    $('buy-currency-amount').value = text;
    $('buy-currency-amount').dispatchEvent(new page.window.Event('input'));
  };
  const escape = (id) => {
    const d = $(id);
    const ev = new page.window.Event('cancel', { cancelable: true });
    d.dispatchEvent(ev);
    if (!ev.defaultPrevented) d.close();
  };
  const confirmText = () => $('confirm-dialog').open ? `${$('confirm-title').textContent}: ${$('confirm-message').textContent}` : '';
  const submit = (id) => $(id).dispatchEvent(new page.window.Event('submit', { cancelable: true }));
  return { page, shell, clock, S, C, $, type, escape, confirmText, submit, quotes, buys, opened };
}

const QUOTE = { ok: true, amount: 1000, estimate: 'US$ 10.00', usdCents: 1000, localCost: null, confirm: 'password' };

// Opens the dialog and holds a valid quote for 1000.
async function quoted(t, answer = QUOTE) {
  await t.C.open();
  t.type('1000');
  await t.clock.tick(1200);
  t.quotes.at(-1).resolve(answer);
  await flush();
}

describe('buy L$ view', () => {
  test('typing 2, 25, 250 asks once, for 250, 1.2 s after the last key; older answers are ignored', async () => {
    const t = setup();
    await t.C.open();
    assert.equal(t.$('buy-currency-dialog').open, true);
    assert.equal(t.page.document.activeElement, t.$('buy-currency-amount'));
    assert.equal(t.$('buy-currency-balance').textContent, 'L$ 500');
    assert.equal(t.$('buy-currency-estimate').textContent, '-');
    for (const text of ['2', '25', '250']) {
      t.type(text);
      await t.clock.tick(300);
    }
    assert.equal(t.quotes.length, 0);
    assert.equal(t.$('buy-currency-estimate').textContent, 'Estimating...');
    assert.equal(t.$('buy-currency-total').textContent, 'L$ 750');
    await t.clock.tick(900);
    assert.deepEqual(t.quotes.map((q) => q.args), [{ amount: 250 }]);
    // A newer amount is typed before the answer: the answer for 250 is dropped.
    t.type('300');
    t.quotes[0].resolve({ ...QUOTE, amount: 250, estimate: 'US$ 2.50' });
    await flush();
    assert.equal(t.$('buy-currency-estimate').textContent, 'Estimating...');
    assert.equal(t.$('buy-currency-submit').disabled, true);
    await t.clock.tick(1200);
    t.quotes[1].resolve({ ...QUOTE, amount: 300, estimate: 'US$ 3.00' });
    await flush();
    assert.equal(t.$('buy-currency-estimate').textContent, 'US$ 3.00');
    assert.equal(t.$('buy-currency-submit').disabled, false);
    // A balance event re-renders at once.
    t.S.patch({ zavoraBalance: 100 });
    assert.equal(t.$('buy-currency-total').textContent, 'L$ 400');
    t.S.patch({ zavoraBalance: null });
    assert.equal(t.$('buy-currency-balance').textContent, 'L$ -');
    assert.equal(t.$('buy-currency-total').textContent, 'L$ -');
  });

  test('12.7 asks for 12; 0, negative and letters give "-" and no request; a different quoted amount replaces the field', async () => {
    const t = setup();
    await t.C.open();
    for (const text of ['0', '-5', 'abc']) {
      t.type(text);
      await t.clock.tick(1200);
      assert.equal(t.$('buy-currency-estimate').textContent, '-');
    }
    assert.equal(t.quotes.length, 0);
    t.type('12.7');
    await t.clock.tick(1200);
    assert.deepEqual(t.quotes[0].args, { amount: 12 });
    t.quotes[0].resolve({ ...QUOTE, amount: 20, estimate: 'US$ 0.20', confirm: '' });
    await flush();
    assert.equal(t.$('buy-currency-amount').value, '20');
    assert.equal(t.$('buy-currency-estimate').textContent, 'US$ 0.20');
    // The plain confirmation, and the purchase with the replaced figure.
    t.submit('buy-currency-form');
    await flush();
    assert.equal(t.confirmText(), 'Confirm purchase: Buy L$ 20 for approx. US$ 0.20?');
    t.$('confirm-ok').click();
    await flush();
    assert.deepEqual(t.buys[0].args, { amount: 20, confirm: '', usdCents: 1000, localCost: null, password: null });
  });

  test('the password dialog: empty keeps it open, Escape cancels, a password buys; progress ignores Escape; thanks', async () => {
    const t = setup();
    await quoted(t, { ...QUOTE, estimate: '' });
    t.submit('buy-currency-form');
    await flush();
    assert.equal(t.$('buy-currency-password-dialog').open, true);
    assert.equal(t.$('buy-currency-password-text').textContent, 'Buy L$ 1,000?');
    t.submit('buy-currency-password-form');
    await flush();
    assert.equal(t.$('buy-currency-password-dialog').open, true);
    assert.equal(t.page.document.activeElement, t.$('buy-currency-password'));
    t.escape('buy-currency-password-dialog');
    await flush();
    assert.equal(t.$('buy-currency-password-dialog').open, false);
    assert.equal(t.$('buy-currency-dialog').open, true);
    assert.equal(t.buys.length, 0);

    t.submit('buy-currency-form');
    await flush();
    t.$('buy-currency-password').value = 'se&cret';
    t.submit('buy-currency-password-form');
    await flush();
    assert.equal(t.$('buy-currency-password').value, '');
    assert.equal(t.$('buy-currency-dialog').open, false);
    assert.equal(t.$('currency-progress-dialog').open, true);
    assert.deepEqual(t.buys[0].args, { amount: 1000, confirm: 'password', usdCents: 1000, localCost: null, password: 'se&cret' });
    t.escape('currency-progress-dialog');
    assert.equal(t.$('currency-progress-dialog').open, true);
    // Opening again while buying shows the progress dialog only.
    await t.C.open();
    assert.equal(t.$('buy-currency-dialog').open, false);
    t.buys[0].resolve({ ok: true });
    await flush();
    assert.equal(t.$('currency-progress-dialog').open, false);
    assert.equal(t.confirmText().split(':')[0], 'Thank you for your payment!');
    assert.ok(t.shell.named('sl_request_balance').length >= 2);
  });

  test('Escape on the buy dialog closes it and drops the quote', async () => {
    const t = setup();
    await quoted(t);
    t.escape('buy-currency-dialog');
    assert.equal(t.$('buy-currency-dialog').open, false);
    await t.C.open();
    assert.equal(t.$('buy-currency-amount').value, '');
    assert.equal(t.$('buy-currency-submit').disabled, true);
  });

  test('the watchdog closes the progress after 120 s; a late success still thanks, a late failure says nothing', async () => {
    for (const lateAnswer of [{ ok: true }, { ok: false, error: 'Card declined' }]) {
      const t = setup();
      await quoted(t, { ...QUOTE, confirm: 'plain' });
      t.submit('buy-currency-form');
      await flush();
      t.$('confirm-ok').click();
      await flush();
      assert.equal(t.$('currency-progress-dialog').open, true);
      await t.clock.tick(120000);
      assert.equal(t.$('currency-progress-dialog').open, false);
      assert.equal(t.confirmText(),
        'Unable to Buy: The billing service did not answer in time. Check your transaction history before trying again.');
      t.$('confirm-ok').click();
      await flush();
      t.buys[0].resolve(lateAnswer);
      await flush();
      assert.equal(t.confirmText(), lateAnswer.ok
        ? 'Thank you for your payment!: Your L$ balance will be updated when processing completes. If processing takes more than 20 minutes, your transaction may be cancelled and the purchase amount credited back to your billing account.'
        : '');
    }
  });

  test('failures close the dialog with "Unable to Buy"; a lost session ends the purchase', async () => {
    const t = setup();
    await t.C.open();
    t.type('5');
    await t.clock.tick(1200);
    t.quotes[0].reject('No currency session');
    await flush();
    assert.equal(t.$('buy-currency-dialog').open, false);
    assert.equal(t.confirmText(), 'Unable to Buy: No currency session');
    t.$('confirm-ok').click();
    await flush();
    await t.C.open();
    t.type('5');
    await t.clock.tick(1200);
    t.quotes[1].resolve({ ok: false, unsupported: true });
    await flush();
    assert.equal(t.confirmText(), 'Unable to Buy: The billing service is unavailable right now.');
    t.$('confirm-ok').click();
    await flush();

    await quoted(t, { ...QUOTE, confirm: 'plain' });
    t.submit('buy-currency-form');
    await flush();
    t.$('confirm-ok').click();
    await flush();
    t.S.patch({ connected: false });
    assert.equal(t.$('currency-progress-dialog').open, false);
    t.buys[0].resolve({ ok: false, error: 'Session ended' });
    await flush();
    assert.equal(t.confirmText(), 'Unable to Buy: Session ended');
  });

  test('opening needs a session; an edition without buying says so', async () => {
    for (const state of [{ connected: false }, { sessionLost: true }, { agent: { id: '' } }]) {
      const t = setup({ state });
      await t.C.open();
      assert.equal(t.$('buy-currency-dialog').open, false);
      assert.equal(t.confirmText(), '');
    }
    const t = setup({ state: { canBuyCurrency: false, buyNotice: '' } });
    await t.C.open();
    assert.equal(t.confirmText(), 'Buying L$ unavailable: Buying L$ is not available in this edition of Zoph Client.');
    assert.equal(t.$('buy-currency-dialog').open, false);
  });

  test('on agni: no payment method asks "Get started" each time; no profile in 4 s opens the dialog; local costs show the links', async () => {
    const noMethod = { getAvatarProfile: () => ({ flags: { transacted: false, identified: false } }), fetchAvatarProfile: () => null };
    const t = setup({ grid: 'agni', profile: noMethod });
    for (let i = 0; i < 2; i += 1) {
      const opening = t.C.open();
      await flush();
      assert.equal(t.confirmText(), 'Buy L$: Add a payment method to buy L$ and enjoy more of Second Life.');
      assert.equal(t.$('confirm-ok').textContent, 'Get started');
      assert.equal(t.$('confirm-cancel').textContent, 'Later');
      t.$(i === 0 ? 'confirm-ok' : 'confirm-cancel').click();
      await opening;
      assert.equal(t.$('buy-currency-dialog').open, false);
    }
    assert.deepEqual(t.opened, ['https://secondlife.com/my/lindex/buy.php?associate_for_viewer=1']);

    const silent = { getAvatarProfile: () => null, fetchAvatarProfile: () => new Promise(() => {}) };
    const u = setup({ grid: 'agni', profile: silent });
    const opening = u.C.open();
    await u.clock.tick(3999);
    assert.equal(u.$('buy-currency-dialog').open, false);
    await u.clock.tick(1);
    await opening;
    assert.equal(u.$('buy-currency-dialog').open, true);
    u.type('1000');
    await u.clock.tick(1200);
    u.quotes[0].resolve({ ...QUOTE, estimate: 'EUR 9.20', localCost: 'EUR 9.20' });
    await flush();
    assert.equal(u.$('buy-currency-note').hidden, false);
    assert.equal(u.$('buy-currency-links').hidden, false);
    u.$('buy-currency-history-link').click();
    assert.deepEqual(u.opened, ['https://secondlife.com/my/account/currency.php']);

    // Elsewhere the links never show.
    const w = setup();
    await quoted(w, { ...QUOTE, localCost: 'EUR 9.20' });
    assert.equal(w.$('buy-currency-note').hidden, false);
    assert.equal(w.$('buy-currency-links').hidden, true);
  });
});
