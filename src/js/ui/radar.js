// The radar view.
const QuorRadar = (() => {
  'use strict';

  function init() {}
  function render() {}

  return { init, render };
})();
