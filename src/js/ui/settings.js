// The settings tab and the chat-log manager.
const QuorSettingsUI = (() => {
  'use strict';

  function init() {}
  function activate() {}

  return { init, activate };
})();
