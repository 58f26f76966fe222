/*
 * QuorGaming, the movement card: the avatar's walking keys and pad, postures, walk-to and the
 * movement lock.
 */
var QuorGamingParts = QuorGamingParts || {};
QuorGamingParts.movement = (shared) => {
  'use strict';

  const {
    m, $, isObj, glob, toast, invoke, storeState, connectedNow, el, errorText, applySideCards, scheduleRender, gridWords,
  } = shared;
  // From the other sections, bound once every section is loaded.
  let saveLoose, selectObject, onObjectProperties, resetObjects;
  shared.link(() => ({ saveLoose, selectObject, onObjectProperties, resetObjects } = shared));

  // ---- movement card (the avatar's controls) ------------------------------------------

  const MOVE_KEYS = ['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight'];
  const PAD = [['ArrowUp', 'Walk forward', '▲'], ['ArrowLeft', 'Walk left', '◀'], ['ArrowDown', 'Walk backward', '▼'], ['ArrowRight', 'Walk right', '▶']];
  const MOVELOCK_NUDGE_M = 0.75;
  const MOVELOCK_SPACING_MS = 700;

  const mv = {
    sitting: false,
    flying: false,
    held: new Set(),
    walking: false,
    lock: { enabled: false, regionName: '', anchor: null, restoring: false, lastRestoreAt: 0 },
  };

  // The animation overrider of the inventory workspace listens for these two window events.
  function aoStop() { if (typeof window !== 'undefined') window.dispatchEvent(new CustomEvent('zoph-ao-stop')); }
  function aoApply(delay) {
    setTimeout(() => { if (typeof window !== 'undefined') window.dispatchEvent(new CustomEvent('zoph-ao-apply', { detail: { forced: true } })); }, delay || 0);
  }

  const fixed1 = (n) => (Number.isFinite(Number(n)) ? Number(n).toFixed(1) : '');
  function storePosition() {
    const p = storeState().position;
    return isObj(p) && [p.x, p.y, p.z].every((v) => Number.isFinite(Number(v))) ? { x: Number(p.x), y: Number(p.y), z: Number(p.z) } : null;
  }
  const storeRegionName = () => { const r = storeState().region; return isObj(r) && typeof r.name === 'string' ? r.name : ''; };

  function buildMovementCard() {
    const card = $('gaming-movement-card');
    if (!card || $('gaming-side-movement-panel')) return;
    const pill = (id) => el('span', { id, className: 'gaming-state-pill' });
    const head = el('button', { type: 'button', id: 'gaming-side-movement-toggle', className: 'gaming-card__head', title: 'Movement', 'aria-expanded': 'true', 'aria-controls': 'gaming-side-movement-panel' }, [
      el('span', { className: 'gaming-card__title', text: 'Movement' }),
      pill('gaming-movelock-state'), pill('gaming-sit-state'),
      el('span', { id: 'gaming-movement-chevron', className: 'gaming-card__chevron', 'aria-hidden': 'true', text: '⌃' }),
    ]);
    const btn = (id, text, cls) => el('button', { type: 'button', id, className: cls || 'gaming-btn', text });
    const coord = (id, label, min, max) => el('label', { className: 'gaming-walk__field' }, [
      el('span', { text: label }),
      el('input', { id, type: 'number', step: '0.1', min, max, inputmode: 'decimal' }),
    ]);
    const body = el('div', { id: 'gaming-side-movement-panel', className: 'gaming-card__body gaming-movement' }, [
      el('div', { className: 'gaming-movement__row' }, [
        btn('gaming-movelock', 'MoveLock', 'gaming-btn gaming-btn--icon'), btn('gaming-fly', 'Fly', 'gaming-btn gaming-btn--icon'),
        btn('gaming-sit', 'Sit Here', 'gaming-btn gaming-btn--icon'), btn('gaming-stand', 'Stand'), btn('gaming-stop', 'Stop'),
      ]),
      movementPad('gaming-pad'),
      el('form', { id: 'gaming-walk-form', className: 'gaming-walk', 'aria-label': 'Walk to coordinates' }, [
        el('span', { className: 'gaming-walk__title', text: 'Walk to coordinates' }),
        coord('gaming-walk-x', 'X', '0', '256'), coord('gaming-walk-y', 'Y', '0', '256'), coord('gaming-walk-z', 'Z'),
        el('button', { type: 'submit', id: 'gaming-walk-submit', className: 'gaming-btn gaming-btn--primary', text: 'Walk To' }),
      ]),
    ]);
    card.replaceChildren(head, body);
    head.addEventListener('click', () => {
      m.loose.movementOpen = m.loose.movementOpen === '0' ? '1' : '0';
      saveLoose();
      applySideCards();
      renderMovement();
    });
    $('gaming-sit').addEventListener('click', () => posture('sl_sit_ground'));
    $('gaming-stand').addEventListener('click', () => posture('sl_stand_up'));
    $('gaming-stop').addEventListener('click', () => { releaseKeys(); invoke('sl_stop_movement').catch((e) => toast(errorText(e), 'error')); });
    $('gaming-fly').addEventListener('click', () => {
      const want = !mv.flying;
      invoke('sl_set_flying', { flying: want }).then(() => {
        mv.flying = want;
        scheduleRender();
        setTimeout(queryAvatarState, 220);
      }).catch((e) => toast(errorText(e), 'error'));
    });
    $('gaming-movelock').addEventListener('click', () => {
      if (mv.lock.enabled) releaseLock('MoveLock disabled.');
      else enableLock();
    });
    $('gaming-walk-form').addEventListener('submit', (ev) => {
      ev.preventDefault();
      const read = (id, dflt) => { const v = $(id).value.trim(); return v === '' && dflt !== undefined ? dflt : (v === '' ? NaN : Number(v)); };
      const x = read('gaming-walk-x'), y = read('gaming-walk-y'), z = read('gaming-walk-z', 0);
      if (![x, y, z].every(Number.isFinite)) { toast('Enter valid X, Y and Z coordinates.', 'warning'); return; }
      walkTo(x, y, z);
    });
  }

  function movementPad(cls) {
    const pad = el('div', { className: `gaming-pad ${cls}`, role: 'group', 'aria-label': 'Movement pad' },
      PAD.map(([key, title, glyph]) => el('button', { type: 'button', className: 'gaming-pad__key', 'data-move-key': key, title, 'aria-label': title, text: glyph })));
    const release = (b) => {
      const key = b.getAttribute('data-move-key');
      if (!mv.held.has(key)) return;
      mv.held.delete(key);
      b.classList.remove('gaming-pad--active');
      sendMovement();
    };
    for (const b of pad.querySelectorAll('[data-move-key]')) {
      b.addEventListener('pointerdown', (ev) => {
        ev.preventDefault();
        if (mv.lock.enabled) return;
        const key = b.getAttribute('data-move-key');
        if (mv.held.has(key)) return;
        mv.held.add(key);
        b.classList.add('gaming-pad--active');
        sendMovement();
      });
      for (const name of ['pointerup', 'pointercancel', 'pointerleave']) b.addEventListener(name, () => release(b));
    }
    return pad;
  }

  function padButtons(key) { return Array.from(document.querySelectorAll(`[data-move-key="${key}"]`)); }

  function sendMovement() {
    if (!connectedNow() || mv.lock.enabled) return;
    if (mv.held.size) aoStop();
    invoke('sl_move_control', {
      forward: mv.held.has('ArrowUp'), back: mv.held.has('ArrowDown'), left: mv.held.has('ArrowLeft'), right: mv.held.has('ArrowRight'),
    }).catch((e) => toast(errorText(e), 'error'));
    if (!mv.held.size) aoApply(220);
  }

  function releaseKeys() {
    mv.held.clear();
    for (const b of document.querySelectorAll('.gaming-pad--active')) b.classList.remove('gaming-pad--active');
  }

  function keyTargetIsText(target) {
    if (!target || !target.tagName) return false;
    if (['INPUT', 'SELECT', 'TEXTAREA'].includes(target.tagName.toUpperCase())) return true;
    return !!(target.closest && target.closest('[contenteditable="true"]'));
  }

  function onMoveKey(ev, down) {
    if (!MOVE_KEYS.includes(ev.key) || keyTargetIsText(ev.target) || (down && !connectedNow())) return;
    const panel = $('gaming-panel');
    if (panel && panel.hidden) return;
    if (mv.lock.enabled) { ev.preventDefault(); return; }
    if (down) {
      ev.preventDefault();
      if (mv.held.has(ev.key)) return;
      mv.held.add(ev.key);
      for (const b of padButtons(ev.key)) b.classList.add('gaming-pad--active');
      sendMovement();
    } else if (mv.held.has(ev.key)) {
      ev.preventDefault();
      mv.held.delete(ev.key);
      for (const b of padButtons(ev.key)) b.classList.remove('gaming-pad--active');
      sendMovement();
    }
  }

  function posture(cmd) {
    invoke(cmd).then(() => setTimeout(queryAvatarState, 250)).catch((e) => toast(errorText(e), 'error'));
  }

  function queryAvatarState() {
    invoke('sl_avatar_state').then((a) => {
      if (!isObj(a)) return;
      if (typeof a.sitting === 'boolean') mv.sitting = a.sitting;
      if (typeof a.flying === 'boolean') mv.flying = a.flying;
      scheduleRender();
    }).catch(() => {});
  }

  async function walkTo(x, y, z) {
    if (mv.lock.enabled) { toast('Disable MoveLock before walking.', 'warning'); return; }
    if (!connectedNow()) { toast(`Not connected to ${gridWords()}.`, 'warning'); return; }
    aoStop();
    mv.walking = true;
    toast(`Walking to ${fixed1(x)}, ${fixed1(y)}…`, 'info');
    try {
      const r = await invoke('sl_walk_to', { x, y, z });
      if (isObj(r) && r.arrived) toast('Arrived.', 'success');
      else if (isObj(r) && r.cancelled) toast('Walk cancelled.', 'warning');
    } catch (e) {
      toast(errorText(e), 'error');
    } finally {
      mv.walking = false;
      aoApply(180);
    }
  }

  function enableLock() {
    if (!connectedNow()) { toast(`Connect to ${gridWords()} before enabling MoveLock.`, 'warning'); return; }
    const pos = storePosition();
    const region = storeRegionName();
    if (!pos || !region) { toast('Current position is not available yet.', 'warning'); return; }
    releaseKeys();
    invoke('sl_stop_movement').catch(() => {});
    Object.assign(mv.lock, { enabled: true, regionName: region, anchor: pos, restoring: false });
    scheduleRender();
    toast(`MoveLock enabled at ${fixed1(pos.x)}, ${fixed1(pos.y)}.`, 'success');
  }

  function releaseLock(reason) {
    Object.assign(mv.lock, { enabled: false, regionName: '', anchor: null, restoring: false, lastRestoreAt: 0 });
    scheduleRender();
    if (reason) toast(reason, 'info');
  }

  // Holds the avatar on its anchor: a nudge of 0.75 m or more walks it back, at most every 700 ms.
  function holdLock(patch) {
    const L = mv.lock;
    if (!L.enabled || L.restoring || mv.sitting || !connectedNow() || !L.anchor) return;
    if (!isObj(patch) || !('position' in patch || 'region' in patch)) return;
    const region = storeRegionName();
    if (region && region !== L.regionName) { releaseLock('MoveLock released after region change.'); return; }
    const pos = storePosition();
    if (!pos) return;
    const now = Date.now();
    if (Math.hypot(pos.x - L.anchor.x, pos.y - L.anchor.y) < MOVELOCK_NUDGE_M || now - L.lastRestoreAt < MOVELOCK_SPACING_MS) return;
    L.restoring = true;
    L.lastRestoreAt = now;
    aoStop();
    invoke('sl_walk_to', { x: L.anchor.x, y: L.anchor.y, z: L.anchor.z }).catch(() => {}).then(() => {
      L.restoring = false;
      aoApply(0);
    });
  }

  function renderMovement() {
    const card = $('gaming-movement-card');
    if (!card || !$('gaming-side-movement-panel')) return;
    card.hidden = m.prefs.showMovement === false;
    const open = m.loose.movementOpen !== '0';
    $('gaming-side-movement-panel').hidden = !open;
    $('gaming-side-movement-toggle').setAttribute('aria-expanded', open ? 'true' : 'false');
    $('gaming-movement-chevron').textContent = open ? '⌃' : '⌄';
    const setPill = (id, on, onText, offText, onCls, offCls) => {
      const p = $(id);
      p.textContent = on ? onText : offText;
      p.classList.toggle(onCls, on);
      p.classList.toggle(offCls, !on);
    };
    setPill('gaming-movelock-state', mv.lock.enabled, 'MOVELOCK ON', 'MOVELOCK OFF', 'gaming-state-pill--locked', 'gaming-state-pill--unlocked');
    setPill('gaming-sit-state', mv.sitting, 'SITTING', 'STANDING', 'gaming-state-pill--sitting', 'gaming-state-pill--standing');
    $('gaming-sit').disabled = mv.sitting;
    $('gaming-stand').disabled = !mv.sitting;
    const toggleBtn = (id, on, onText, offText) => {
      const b = $(id);
      b.textContent = on ? onText : offText;
      b.title = on ? onText : offText;
      b.setAttribute('aria-pressed', on ? 'true' : 'false');
      b.classList.toggle('gaming-btn--live', on);
    };
    toggleBtn('gaming-fly', mv.flying, 'Stop Flying', 'Fly');
    toggleBtn('gaming-movelock', mv.lock.enabled, 'Disable MoveLock', 'Enable MoveLock');
    for (const b of document.querySelectorAll('.gaming-pad [data-move-key]')) b.disabled = mv.lock.enabled;
    $('gaming-walk-submit').disabled = mv.lock.enabled;
    const pos = storePosition();
    for (const [axis, id] of [['x', 'gaming-walk-x'], ['y', 'gaming-walk-y'], ['z', 'gaming-walk-z']]) {
      const input = $(id);
      input.placeholder = pos ? `Current ${axis.toUpperCase()} (${fixed1(pos[axis])})` : '';
    }
  }

  function resetMovement() {
    releaseKeys();
    mv.sitting = false;
    mv.flying = false;
    mv.walking = false;
    releaseLock('');
    resetObjects();
  }

  function wireMovement() {
    window.addEventListener('keydown', (ev) => onMoveKey(ev, true));
    window.addEventListener('keyup', (ev) => onMoveKey(ev, false));
    window.addEventListener('blur', () => {
      if (!mv.held.size) return;
      releaseKeys();
      invoke('sl_stop_movement').catch(() => {});
    });
    const t = glob('QuorTransport');
    if (t && typeof t.on === 'function') {
      t.on('teleport-finish', () => { queryAvatarState(); invoke('sl_object_scan', { enable: true }).catch(() => {}); });
      t.on('teleport-started', () => { aoStop(); if (mv.lock.enabled) releaseLock('MoveLock released for teleport.'); });
      t.on('region', (r) => {
        if (mv.lock.enabled && isObj(r) && typeof r.name === 'string' && r.name && r.name !== mv.lock.regionName) releaseLock('MoveLock released after region change.');
      });
      t.on('sit-state', (p) => {
        if (isObj(p) && typeof p.sitting === 'boolean') mv.sitting = p.sitting;
        if (isObj(p) && p.error) toast(String(p.error), 'warning');
        scheduleRender();
      });
      t.on('object-properties', onObjectProperties);
    }
    const s = glob('QuorState');
    if (s && typeof s.on === 'function') {
      s.on('change', (patch) => {
        holdLock(patch);
        if (isObj(patch) && patch.connected === true) queryAvatarState();
      });
      s.on('reset', resetMovement);
    }
    window.addEventListener('zoph-object-selected', (ev) => { if (isObj(ev.detail)) selectObject(ev.detail); });
    queryAvatarState();
  }

  return { mv, fixed1, buildMovementCard, movementPad, walkTo, renderMovement, wireMovement };
};
