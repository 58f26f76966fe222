// The profile dialogs of residents and groups.
const QuorProfile = (() => {
  'use strict';

  function init() {}
  function openAvatar() {
    QuorUtils.showToast('Profiles are not available yet.', 'warning');
  }
  function openGroup() {
    QuorUtils.showToast('Group profiles are not available yet.', 'warning');
  }

  return { init, openAvatar, openGroup };
})();
