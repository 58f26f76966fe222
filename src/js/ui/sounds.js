// The instant-message chime.
const QuorSounds = (() => {
  'use strict';

  function init() {}

  return { init };
})();
