// The buy-L$ view: the payment-method check, the buy dialog with a quote while the amount is
// typed, the plain or password confirmation the quote asks for, and the purchase behind a
// progress dialog with a two-minute watchdog.
const QuorCurrency = (() => {
  'use strict';

  const QUOTE_DEBOUNCE_MS = 1200;
  const PURCHASE_WATCHDOG_MS = 120000;
  const PROFILE_WAIT_MS = 4000;
  // The grid operator's account site (the main grid's pages).
  const ACCOUNT_SITE = 'https://secondlife.com';
  const BUY_PAGE = `${ACCOUNT_SITE}/my/lindex/buy.php?associate_for_viewer=1`;
  const PAYMENT_METHOD_PAGE = `${ACCOUNT_SITE}/my/account/payment_method_management.php`;
  const HISTORY_PAGE = `${ACCOUNT_SITE}/my/account/currency.php`;
  const UNAVAILABLE = 'The billing service is unavailable right now.';
  const TIMED_OUT = 'The billing service did not answer in time. Check your transaction history before trying again.';

  let wired = false;
  let quote = null;
  let generation = 0;
  let buying = false;
  let watchdog = null;
  let approvedAgent = '';
  let quoteLater = null;

  const $ = (id) => document.getElementById(id);
  const state = () => QuorState.get() || {};
  const knownGrid = () => {
    const g = state().grid;
    return g === 'agni' || g === 'aditi';
  };

  function openExternal(url) {
    if (typeof QuorSlurl !== 'undefined' && QuorSlurl && typeof QuorSlurl.openExternalUrl === 'function') {
      QuorSlurl.openExternalUrl(url);
    }
  }

  function requestedAmount() {
    const field = $('buy-currency-amount');
    const n = parseInt(field ? field.value : '', 10);
    return Number.isFinite(n) && n > 0 ? n : 0;
  }

  function quoteValid() {
    const amount = requestedAmount();
    return !!quote && quote.amount === amount && amount > 0;
  }

  function dropQuote() {
    quote = null;
    generation += 1;
  }

  function buyDialogOpen() {
    const d = $('buy-currency-dialog');
    return !!d && d.open;
  }

  function closeBuyDialog() {
    dropQuote();
    QuorUtils.dismissDialog($('buy-currency-dialog'));
  }

  function setText(id, text) {
    const el = $(id);
    if (el) el.textContent = text;
  }

  function render() {
    const balance = typeof state().zavoraBalance === 'number' ? state().zavoraBalance : null;
    const amount = requestedAmount();
    const valid = quoteValid();
    setText('buy-currency-balance', QuorUtils.formatZavoraBalance(balance));
    let estimate = '-';
    if (amount && !valid) estimate = 'Estimating...';
    else if (amount && valid) estimate = quote.estimate || '-';
    setText('buy-currency-estimate', estimate);
    setText('buy-currency-total', QuorUtils.formatZavoraBalance(balance === null || !amount ? balance : balance + amount));
    const submit = $('buy-currency-submit');
    if (submit) submit.disabled = buying || !valid;
    const local = !!quote && typeof quote.localCost === 'string' && quote.localCost !== '';
    const note = $('buy-currency-note');
    if (note) note.hidden = !local;
    const links = $('buy-currency-links');
    if (links) links.hidden = !(local && knownGrid());
  }

  function fail(message) {
    closeBuyDialog();
    return QuorUtils.alert({ title: 'Unable to Buy', message: message || UNAVAILABLE });
  }

  async function requestQuote() {
    const amount = requestedAmount();
    if (!buyDialogOpen() || buying || !amount) return;
    const asked = generation;
    let answer;
    try {
      answer = await QuorBridge.invoke('sl_currency_quote', { amount });
    } catch (err) {
      if (asked !== generation) return;
      fail(QuorUtils.errText(err));
      return;
    }
    if (asked !== generation) return;
    if (!answer || answer.ok !== true) {
      fail(answer && typeof answer.error === 'string' ? answer.error : '');
      return;
    }
    quote = answer;
    if (answer.amount && answer.amount !== amount) {
      const field = $('buy-currency-amount');
      if (field) field.value = String(answer.amount);
    }
    render();
  }

  function endPurchase() {
    buying = false;
    if (watchdog !== null) clearTimeout(watchdog);
    watchdog = null;
    const progress = $('currency-progress-dialog');
    if (progress && progress.open) QuorUtils.dismissDialog(progress);
  }

  function askPassword(question) {
    const d = $('buy-currency-password-dialog');
    const form = $('buy-currency-password-form');
    const field = $('buy-currency-password');
    const cancel = $('buy-currency-password-cancel');
    if (!d || !form || !field || typeof d.showModal !== 'function') return Promise.resolve(null);
    setText('buy-currency-password-text', question);
    field.value = '';
    return new Promise((resolve) => {
      let done = false;
      const finish = (value) => {
        if (done) return;
        done = true;
        form.removeEventListener('submit', onSubmit);
        if (cancel) cancel.removeEventListener('click', onCancel);
        d.removeEventListener('cancel', onEscape);
        field.value = '';
        QuorUtils.dismissDialog(d);
        resolve(value);
      };
      const onSubmit = (ev) => {
        ev.preventDefault();
        if (!field.value) {
          field.focus();
          return;
        }
        finish(field.value);
      };
      const onCancel = () => finish(null);
      const onEscape = (ev) => {
        ev.preventDefault();
        finish(null);
      };
      form.addEventListener('submit', onSubmit);
      if (cancel) cancel.addEventListener('click', onCancel);
      d.addEventListener('cancel', onEscape);
      d.showModal();
      field.focus();
    });
  }

  async function purchase() {
    const amount = requestedAmount();
    if (buying || !amount || !quoteValid()) return;
    const held = quote;
    const asked = generation;
    const question = `Buy L$ ${amount.toLocaleString('en-US')}${held.estimate ? ` for approx. ${held.estimate}` : ''}?`;
    let password = null;
    if (held.confirm === 'password') {
      password = await askPassword(question);
      if (password === null) return;
    } else {
      const ok = await QuorUtils.confirm({ title: 'Confirm purchase', message: question, confirmLabel: 'Buy now' });
      if (!ok) return;
    }
    if (asked !== generation || !buyDialogOpen()) return;
    buying = true;
    closeBuyDialog();
    showProgress();
    let timedOut = false;
    watchdog = setTimeout(() => {
      timedOut = true;
      endPurchase();
      fail(TIMED_OUT);
    }, PURCHASE_WATCHDOG_MS);
    let answer = null;
    let rejection = '';
    try {
      answer = await QuorBridge.invoke('sl_currency_buy', {
        amount,
        confirm: typeof held.confirm === 'string' ? held.confirm : '',
        usdCents: typeof held.usdCents === 'number' ? held.usdCents : null,
        localCost: typeof held.localCost === 'string' && held.localCost ? held.localCost : null,
        password: password || null,
      });
    } catch (err) {
      rejection = QuorUtils.errText(err);
    }
    password = null;
    endPurchase();
    QuorBridge.invoke('sl_request_balance', {}).catch(() => {});
    if (answer && answer.ok === true) {
      QuorUtils.alert({
        title: 'Thank you for your payment!',
        message: 'Your L$ balance will be updated when processing completes. If processing takes more than 20 minutes, your transaction may be cancelled and the purchase amount credited back to your billing account.',
      });
    } else if (!timedOut) {
      fail(answer && typeof answer.error === 'string' ? answer.error : rejection);
    }
  }

  function showProgress() {
    const progress = $('currency-progress-dialog');
    if (!progress || progress.open || typeof progress.showModal !== 'function') return;
    progress.showModal();
  }

  function wire() {
    if (wired) return;
    wired = true;
    quoteLater = QuorUtils.debounce(requestQuote, QUOTE_DEBOUNCE_MS);
    const field = $('buy-currency-amount');
    if (field) {
      field.addEventListener('input', () => {
        dropQuote();
        render();
        quoteLater();
      });
    }
    const form = $('buy-currency-form');
    if (form) {
      form.addEventListener('submit', (ev) => {
        ev.preventDefault();
        purchase();
      });
    }
    const cancel = $('buy-currency-cancel');
    if (cancel) cancel.addEventListener('click', () => closeBuyDialog());
    const d = $('buy-currency-dialog');
    if (d) d.addEventListener('cancel', () => dropQuote());
    const progress = $('currency-progress-dialog');
    if (progress) progress.addEventListener('cancel', (ev) => ev.preventDefault());
    const payment = $('buy-currency-payment-link');
    if (payment) payment.addEventListener('click', () => openExternal(PAYMENT_METHOD_PAGE));
    const history = $('buy-currency-history-link');
    if (history) history.addEventListener('click', () => openExternal(HISTORY_PAGE));
    QuorState.on('change', (p) => {
      const patch = p || {};
      const lost = patch.connected === false || !!patch.sessionLost;
      if (lost) endPurchase();
      if (!buyDialogOpen()) return;
      if (Object.prototype.hasOwnProperty.call(patch, 'zavoraBalance')) render();
      if (lost) closeBuyDialog();
    });
  }

  function showBuyDialog() {
    wire();
    dropQuote();
    const status = $('buy-currency-status');
    if (status) {
      status.textContent = '';
      status.hidden = true;
    }
    const field = $('buy-currency-amount');
    if (field) field.value = '';
    render();
    const d = $('buy-currency-dialog');
    if (d && !d.open && typeof d.showModal === 'function') {
      d.showModal();
    }
    if (field) field.focus();
    QuorBridge.invoke('sl_request_balance', {}).catch(() => {});
  }

  async function hasPaymentMethod(agentId) {
    const P = typeof QuorProfiles !== 'undefined' ? QuorProfiles : null;
    let profile = P && typeof P.getAvatarProfile === 'function' ? P.getAvatarProfile(agentId) : null;
    if (!profile || !profile.flags) {
      const fetched = P && typeof P.fetchAvatarProfile === 'function'
        ? Promise.resolve().then(() => P.fetchAvatarProfile(agentId)).catch(() => null)
        : Promise.resolve(null);
      let timer = null;
      const late = new Promise((resolve) => { timer = setTimeout(() => resolve(null), PROFILE_WAIT_MS); });
      profile = await Promise.race([fetched, late]);
      clearTimeout(timer);
    }
    const flags = profile && typeof profile.flags === 'object' ? profile.flags : null;
    if (!flags) return true;
    return flags.transacted === true || flags.identified === true;
  }

  async function open() {
    const s = state();
    const agentId = s.agent && s.agent.id;
    if (s.connected !== true || s.sessionLost || !agentId) return;
    if (s.canBuyCurrency === false) {
      QuorUtils.alert({
        title: 'Buying L$ unavailable',
        message: s.buyNotice || 'Buying L$ is not available in this edition of Zoph Client.',
      });
      return;
    }
    if (buying) {
      wire();
      showProgress();
      return;
    }
    if (knownGrid() && agentId !== approvedAgent) {
      if (!(await hasPaymentMethod(agentId))) {
        const start = await QuorUtils.confirm({
          title: 'Buy L$',
          message: 'Add a payment method to buy L$ and enjoy more of Second Life.',
          confirmLabel: 'Get started',
          cancelLabel: 'Later',
        });
        if (start) openExternal(BUY_PAGE);
        return;
      }
      approvedAgent = agentId;
    }
    showBuyDialog();
  }

  function init() {}

  return { init, open, hasPaymentMethod, showBuyDialog, render, requestQuote, purchase, askPassword, fail, endPurchase, wire };
})();
QuorUtils.provide('QuorCurrency', QuorCurrency);
