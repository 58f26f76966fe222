// The LSL scripts view.
const QuorScripts = (() => {
  'use strict';

  function init() {}
  function activate() {}

  return { init, activate };
})();
