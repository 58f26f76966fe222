// The destination guide.
const QuorDestinations = (() => {
  'use strict';

  function init() {}
  function loadFeed() { return Promise.resolve(); }

  return { init, loadFeed };
})();
