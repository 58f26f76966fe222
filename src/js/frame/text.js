// QuorUtils, text: ids and the nil id, names, escaping and the text of an error.
var QuorUtilsParts = QuorUtilsParts || {};
QuorUtilsParts.text = (shared) => {
  'use strict';

  const NIL_UUID = '00000000-0000-0000-0000-000000000000';
  const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

  // ---- identifiers ----

  function uuid() {
    const c = globalThis.crypto;
    if (c && typeof c.randomUUID === 'function') return c.randomUUID();
    if (c && typeof c.getRandomValues === 'function') {
      const b = new Uint8Array(16);
      c.getRandomValues(b);
      b[6] = (b[6] & 0x0f) | 0x40;
      b[8] = (b[8] & 0x3f) | 0x80;
      const h = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
      return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
    }
    throw new Error('Secure random UUID generation is not available in this runtime.');
  }

  function isUuid(value) {
    return typeof value === 'string' && UUID_RE.test(value.trim());
  }

  function normUuid(value) {
    if (value === undefined || value === null) return '';
    return String(value).toLowerCase().replace(/[{}]/g, '').trim();
  }

  // The empty id and the all-zero id stand for "nobody" / "nothing".
  function isNilId(value) {
    const t = normUuid(value);
    return !t || t === NIL_UUID;
  }

  function xorSessionId(a, b) {
    const ha = String(a).replace(/-/g, '');
    const hb = String(b).replace(/-/g, '');
    if (!/^[0-9a-fA-F]{32}$/.test(ha) || !/^[0-9a-fA-F]{32}$/.test(hb)) {
      throw new Error('xorSessionId needs two UUID texts');
    }
    const x = (BigInt('0x' + ha) ^ BigInt('0x' + hb)).toString(16).padStart(32, '0');
    return `${x.slice(0, 8)}-${x.slice(8, 12)}-${x.slice(12, 16)}-${x.slice(16, 20)}-${x.slice(20)}`;
  }


  // ---- names and text ----

  function initials(name) {
    if (name === undefined || name === null || name === '') return '?';
    const words = String(name).trim().split(/\s+/).filter(Boolean);
    if (words.length === 0) return '';
    if (words.length === 1) return Array.from(words[0]).slice(0, 2).join('').toUpperCase();
    const first = Array.from(words[0])[0];
    const last = Array.from(words[words.length - 1])[0];
    return (first + last).toUpperCase();
  }

  // Trimmed lower case of a text (or number), the key form of ids, names and kinds; '' for
  // anything else.
  function lower(value) {
    if (typeof value === 'string') return value.trim().toLowerCase();
    if (typeof value === 'number') return String(value).toLowerCase();
    return '';
  }

  function nameField(v) {
    if (typeof v !== 'string') return '';
    const t = v.trim();
    return isUuid(t) ? '' : t;
  }

  function agentNameLines(record) {
    const r = record || {};
    const display = nameField(r.displayName);
    const user = nameField(r.userName) || nameField(r.legacyName);
    const name = nameField(r.name);
    const title = display || user || name || '?';
    const subtitle = display && user && display.toLowerCase() !== user.toLowerCase() ? user : '';
    return { title, subtitle };
  }

  // Every name a resident goes by, from records such as a friend entry and the name cache's entry
  // (display name, user name, legacy name, label): what a search by name compares. A user name
  // "first.last" also stands for its legacy form "first last", and a one-word user name for
  // "first resident". Ids and empty texts are left out; each name comes once.
  function agentNames(...records) {
    const out = new Set();
    for (const r of records) {
      if (!r || typeof r !== 'object') continue;
      for (const v of [r.displayName, r.label, r.legacyName, r.name, r.userName]) {
        const n = nameField(v);
        if (!n) continue;
        out.add(n);
        if (v === r.userName && !/\s/.test(n)) out.add(n.includes('.') ? n.replace('.', ' ') : `${n} Resident`);
      }
    }
    return [...out];
  }

  function escapeHtml(value) {
    if (value === undefined || value === null) return '';
    return String(value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  function errText(err) {
    if (err === undefined || err === null) return '';
    if (typeof err === 'string') return err;
    return typeof err.message === 'string' ? err.message : '';
  }

  const text = (v) => (v === undefined || v === null ? '' : String(v));

  return { NIL_UUID, uuid, isUuid, normUuid, isNilId, xorSessionId, text, initials, lower, agentNameLines, agentNames, escapeHtml, errText };
};
