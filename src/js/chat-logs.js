// The chat-log writer. Writing logs comes with the chat-log feature; nothing is written yet.
const QuorChatLogs = (() => {
  'use strict';

  function init() {}

  return { init };
})();
