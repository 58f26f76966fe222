// The classic nearby-objects view.
const QuorInteract = (() => {
  'use strict';

  function init() {}
  function activate() {}
  function refreshState() {}

  return { init, activate, refreshState };
})();
