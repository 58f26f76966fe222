// The teleport progress dialog.
const QuorTeleportProgress = (() => {
  'use strict';

  function init() {}

  return { init };
})();
