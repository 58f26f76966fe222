// The classic instant-message view. The conversation views come with the chat feature; until
// then the panel explains that instant messages are not available.
const QuorIm = (() => {
  'use strict';

  function init() {}
  function activate() {}
  function startImWith(record) {
    const id = QuorState.ensureImSession(record || {});
    if (!id) QuorUtils.showToast('Instant messages are not available yet.', 'warning');
    return id;
  }

  return { init, activate, startImWith };
})();
