// The buy-L$ flow.
const QuorCurrency = (() => {
  'use strict';

  function init() {}
  function open() {
    const s = QuorState.get();
    QuorUtils.showToast(s.buyNotice || 'Buying L$ is not available yet.', 'warning');
  }

  return { init, open };
})();
