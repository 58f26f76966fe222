// The search view.
const QuorSearch = (() => {
  'use strict';

  function init() {}
  function activate() {}

  return { init, activate };
})();
