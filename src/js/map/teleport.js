// Teleport offers and requests between residents: incoming ones are asked one modal prompt at a
// time and answered; the resident offers or requests a teleport with a short message; notices
// when an offer is answered or a teleport ends; progress texts as a label with a percentage.
const QuorTeleportUI = (() => {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const m = {
    started: false,
    queue: [],
    current: null,
  };

  const EXACT = { requesting: [15, 'Requesting'], starting: [25, 'Starting'], teleporting: [50, 'Teleporting'] };
  const FRAGMENTS = [
    ['pending', 12, 'Pending'], ['request', 15, 'Requesting'], ['resolv', 35, 'Resolving'],
    ['redirect', 45, 'Redirecting'], ['relay', 50, 'Relaying'], ['send', 55, 'Sending'],
    ['complet', 70, 'Completing'], ['contact', 80, 'Contacting'], ['arriv', 92, 'Arriving'],
  ];

  function formatProgressLabel(status, percent, fallback) {
    const s = QuorUtils.lower(status);
    let pct = 50;
    let short = fallback || 'Teleporting';
    if (EXACT[s]) {
      [pct, short] = EXACT[s];
    } else if (s) {
      const hit = FRAGMENTS.find(([frag]) => s.includes(frag));
      if (hit) [, pct, short] = hit;
    }
    if (typeof percent === 'number' && Number.isFinite(percent)) pct = Math.max(percent, pct);
    return { text: `${short} ${pct}%`, pct, short };
  }

  const str = (v) => (typeof v === 'string' ? v : (v === undefined || v === null ? '' : String(v)));

  function locationLine(location) {
    if (!location || typeof location !== 'object') return '';
    const pos = location.position || {};
    // Halves round upwards, as Math.round does.
    let line = `Region grid ${location.gridX},${location.gridY} at ${Math.round(Number(pos.x) || 0)},${Math.round(Number(pos.y) || 0)}`;
    if (str(location.regionAccess)) line += ` (${location.regionAccess})`;
    return line;
  }

  function closeDialog() {
    const dialog = $('teleport-prompt');
    if (!dialog) return;
    QuorUtils.dismissDialog(dialog);
    dialog.removeAttribute('open');
  }

  function showNext() {
    if (m.current || !m.queue.length) return;
    m.current = m.queue.shift();
    const { kind, payload } = m.current;
    const p = payload || {};
    const name = str(p.fromName) || 'Someone';
    const offer = kind === 'offer';
    $('teleport-title').textContent = offer ? 'Teleport offer' : 'Teleport request';
    $('teleport-accept').textContent = offer ? 'Teleport' : 'Offer teleport';
    $('teleport-reply-wrap').hidden = offer;
    if (!offer) $('teleport-reply').value = 'Come on over.';
    const note = $('teleport-note');
    const line = offer && p.location ? locationLine(p.location) : '';
    note.textContent = line;
    note.hidden = !line;
    $('teleport-body').textContent = str(p.message) ? `${name}: ${p.message}` : `${name} wants you to teleport.`;
    const dialog = $('teleport-prompt');
    if (!dialog.open) {
      try { dialog.showModal(); } catch (_) { dialog.setAttribute('open', ''); }
    }
    if (!offer) { try { $('teleport-reply').focus(); } catch (_) { /* focus is a nicety */ } }
  }

  function answer(choice) {
    const cur = m.current;
    if (!cur) return;
    m.current = null;
    closeDialog();
    cur.resolve(choice);
    if (m.queue.length) setTimeout(showNext, 0);
  }

  function ask(kind, payload) {
    return new Promise((resolve) => {
      m.queue.push({ kind, payload, resolve });
      if (!m.current) showNext();
    });
  }

  async function onOffer(payload) {
    const choice = await ask('offer', payload);
    try {
      if (choice === 'accept') {
        await QuorTransport.acceptTeleportOffer(payload);
        QuorUtils.showToast('Teleporting...', 'success');
      } else {
        await QuorTransport.declineTeleportOffer(payload);
      }
    } catch (_) { /* the command failed: no success toast */ }
  }

  async function onRequest(payload) {
    const choice = await ask('request', payload);
    const reply = $('teleport-reply') ? $('teleport-reply').value.trim() : '';
    try {
      if (choice === 'accept') {
        await QuorTransport.acceptTeleportRequest(payload, reply);
        QuorUtils.showToast('Teleport offer sent', 'success');
      } else {
        await QuorTransport.declineTeleportRequest(payload);
      }
    } catch (_) { /* the command failed: no success toast */ }
  }

  // Offers a teleport to a resident, or asks one of them, with a short message.
  async function reachOut(kind, id, name, hint) {
    const offer = kind === 'offer';
    if (QuorTransport.isAgentOnline(id, hint) === false) {
      QuorUtils.showToast(`${name || 'That resident'} is offline.`, 'warning');
      return;
    }
    const text = await QuorUtils.prompt({
      title: offer ? 'Offer teleport' : 'Request teleport', message: `Message to ${name || 'resident'}:`, confirmLabel: 'Send',
      value: offer ? 'Join me!' : 'Can I teleport to you?',
    });
    if (text === null || text === undefined) return;
    const typed = String(text).trim();
    if (offer) await QuorTransport.sendTeleportOffer(id, typed || 'Join me!');
    else await QuorTransport.sendTeleportRequest(id, typed);
    QuorUtils.showToast(`Teleport ${offer ? 'offer' : 'request'} sent to ${name || 'resident'}`, 'success');
  }

  const offerTo = (id, name, hint) => reachOut('offer', id, name, hint);
  const requestFrom = (id, name, hint) => reachOut('request', id, name, hint);

  function reset() {
    const pending = m.current ? [m.current, ...m.queue] : m.queue.slice();
    m.queue = [];
    m.current = null;
    closeDialog();
    for (const p of pending) p.resolve('decline');
  }

  function init() {
    if (m.started) return;
    const form = $('teleport-prompt-form');
    if (!form) return;
    m.started = true;
    form.addEventListener('submit', (ev) => { ev.preventDefault(); answer('accept'); });
    $('teleport-decline').addEventListener('click', () => answer('decline'));
    $('teleport-prompt').addEventListener('cancel', (ev) => { ev.preventDefault(); answer('decline'); });
    QuorTransport.on('teleport-offer', onOffer);
    QuorTransport.on('teleport-request', onRequest);
    QuorTransport.on('teleport-accepted', (p) => QuorUtils.showToast(`${(p && p.fromName) || 'Resident'} accepted your teleport offer`, 'success'));
    QuorTransport.on('teleport-declined', (p) => QuorUtils.showToast(`${(p && p.fromName) || 'Resident'} declined your teleport`, 'warning'));
    QuorTransport.on('teleport-failed', (p) => QuorUtils.showToast((p && p.reason) || 'Teleport failed', 'error', 5000));
    QuorTransport.on('teleport-cancelled', () => QuorUtils.showToast('Teleport cancelled', 'warning'));
    QuorTransport.on('teleport-finish', () => QuorUtils.showToast('Arrived in region', 'success'));
    QuorState.on('reset', reset);
    QuorState.on('change', (c) => { if (c && c.sessionLost === true) reset(); });
  }

  return { init, offerTo, requestFrom, formatProgressLabel, reset };
})();
QuorUtils.provide('QuorTeleportUI', QuorTeleportUI);
