// Teleport offers and requests between residents.
const QuorTeleportUI = (() => {
  'use strict';

  function init() {}
  function offerTo() {
    QuorUtils.showToast('Teleport offers are not available yet.', 'warning');
  }
  function requestFrom() {
    QuorUtils.showToast('Teleport requests are not available yet.', 'warning');
  }

  return { init, offerTo, requestFrom };
})();
