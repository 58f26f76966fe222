// QuorUtils, numbers: the locale's clock and balance formats, bounds, distances and a debounce.
var QuorUtilsParts = QuorUtilsParts || {};
QuorUtilsParts.numbers = (shared) => {
  'use strict';

  // ---- time and money ----

  function toDate(value) {
    return value instanceof Date ? value : new Date(value === undefined ? Date.now() : value);
  }

  // Formatters are costly to make and chat formats a time per line: one of each is kept.
  const timeFormats = new Map();
  function timeFormat(hour12) {
    const key = hour12 === undefined ? 'locale' : String(hour12);
    if (!timeFormats.has(key)) {
      const opts = { hour: '2-digit', minute: '2-digit' };
      if (hour12 !== undefined) opts.hour12 = hour12;
      timeFormats.set(key, new Intl.DateTimeFormat([], opts));
    }
    return timeFormats.get(key);
  }

  // Hour and minute in the resident's locale; `hour12` true or false forces the clock.
  function formatTime(value, hour12) {
    const d = toDate(value);
    return Number.isNaN(d.getTime()) ? 'Invalid Date' : timeFormat(hour12).format(d);
  }

  // The grid's clock and the balance are drawn at every change of the store: their formatters
  // are made once.
  let sltFormat = null;
  function formatSltTime(value) {
    if (!sltFormat) {
      sltFormat = new Intl.DateTimeFormat('en-GB', {
        timeZone: 'America/Los_Angeles', hour: '2-digit', minute: '2-digit', hour12: false,
      });
    }
    return `${sltFormat.format(toDate(value))} SLT`;
  }

  function formatRelative(value) {
    const t = toDate(value).getTime();
    const age = Date.now() - t;
    if (!(age >= 60000)) return 'now';
    if (age < 3600000) return `${Math.floor(age / 60000)}m`;
    if (age < 86400000) return `${Math.floor(age / 3600000)}h`;
    return formatTime(t);
  }

  let balanceFormat = null;
  // Making the first of them loads the locale's data: done while the page waits for the
  // resident, so a login does not pay for it.
  if (typeof requestIdleCallback === 'function') {
    requestIdleCallback(() => { formatSltTime(Date.now()); formatZavoraBalance(0); });
  }
  function formatZavoraBalance(value) {
    if (value === undefined || value === null) return 'L$ -';
    const n = Number(value);
    if (Number.isNaN(n)) return 'L$ -';
    const whole = Math.trunc(n);
    const sign = whole < 0 ? '-' : '';
    if (!balanceFormat) balanceFormat = new Intl.NumberFormat('en-US');
    return `L$ ${sign}${balanceFormat.format(Math.abs(whole))}`;
  }

  function clamp(value, low, high) {
    return Math.min(high, Math.max(low, value));
  }

  function distance3d(a, b) {
    const dx = (a.x || 0) - (b.x || 0);
    const dy = (a.y || 0) - (b.y || 0);
    const dz = (a.z || 0) - (b.z || 0);
    return Math.sqrt(dx * dx + dy * dy + dz * dz);
  }

  function debounce(fn, delay) {
    let timer = null;
    return function debounced(...args) {
      const self = this;
      if (timer !== null) clearTimeout(timer);
      timer = setTimeout(() => {
        timer = null;
        fn.apply(self, args);
      }, delay);
    };
  }

  return { formatTime, formatSltTime, formatRelative, formatZavoraBalance, clamp, distance3d, debounce };
};
