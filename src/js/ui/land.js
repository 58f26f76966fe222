// The land view.
const QuorLand = (() => {
  'use strict';

  function init() {}
  function activate() {}

  return { init, activate };
})();
