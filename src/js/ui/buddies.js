// The friends and blocked lists.
const QuorBuddies = (() => {
  'use strict';

  const blocked = new Set();

  function init() {
    QuorTransport.on('mute-list', (p) => {
      blocked.clear();
      for (const m of (p && Array.isArray(p.people) ? p.people : [])) {
        if (m && m.id) blocked.add(QuorUtils.normUuid(m.id));
      }
    });
    QuorState.on('reset', () => blocked.clear());
  }

  function render() {}
  function isBlocked(id) { return blocked.has(QuorUtils.normUuid(id)); }
  function block() { return Promise.reject(new Error('Blocking is not available yet.')); }
  function unblock() { return Promise.reject(new Error('Blocking is not available yet.')); }

  return { init, render, isBlocked, block, unblock };
})();
