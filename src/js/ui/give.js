// The dialog that sends an inventory item to a resident.
const QuorGive = (() => {
  'use strict';

  function init() {}
  function open() {
    QuorUtils.showToast('Giving items is not available yet.', 'warning');
  }

  return { init, open };
})();
