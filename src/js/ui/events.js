// The classic events view.
const QuorEvents = (() => {
  'use strict';

  function init() {}
  function activate() {}

  return { init, activate };
})();
