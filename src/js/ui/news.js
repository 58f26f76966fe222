// The news view.
const QuorNews = (() => {
  'use strict';

  function init() {}
  function activate() {}

  return { init, activate };
})();
