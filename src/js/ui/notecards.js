// The notecards view.
const QuorNotecards = (() => {
  'use strict';

  function init() {}
  function activate() {}

  return { init, activate };
})();
