// The profile cache: the agent's active group and change notices for the views.
const QuorProfiles = (() => {
  'use strict';

  let activeGroup = null;
  const listeners = new Set();

  const isZero = (id) => QuorUtils.isNilId(id);

  function getActiveGroupInfo() {
    return activeGroup && !isZero(activeGroup.id) ? Object.assign({}, activeGroup) : null;
  }

  function setActiveGroup(info) {
    activeGroup = info && typeof info === 'object' ? { id: info.id, name: info.name || '', title: info.title || '' } : null;
    for (const fn of Array.from(listeners)) {
      try { fn({ kind: 'active-group', id: activeGroup ? activeGroup.id : '' }); } catch (_) { /* isolated */ }
    }
  }

  function onChange(listener) {
    if (typeof listener !== 'function') return () => {};
    listeners.add(listener);
    return () => listeners.delete(listener);
  }

  QuorState.on('reset', () => { if (activeGroup) setActiveGroup(null); });

  return { isZero, getActiveGroupInfo, setActiveGroup, onChange };
})();
