// The parcel music player. Streams are not played in this build yet.
const QuorParcelMusic = (() => {
  'use strict';

  function init() {}
  function setVolume() {}

  return { init, setVolume };
})();
