// The landmark list and its teleport dialog.
const QuorLandmarks = (() => {
  'use strict';

  function init() {}

  return { init };
})();
