// The world map view.
const QuorMap = (() => {
  'use strict';

  function init() {}
  function onConnected() {}
  function activate() {}
  function renderTiles() {}
  function showLocation() {
    QuorUtils.showToast('The world map is not available yet.', 'warning');
  }

  return { init, onConnected, activate, renderTiles, showLocation };
})();
