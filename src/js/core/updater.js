// The update flow. Checking and installing updates is not part of this build yet, so the
// module offers no update and never dispatches "zoph-client:update-available".
const QuorUpdater = (() => {
  'use strict';

  function init() {}
  function check() { return Promise.reject(new Error('Updates are not available in this build.')); }

  return { init, check };
})();
