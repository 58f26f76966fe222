// The voice module. Voice is not part of this build yet: it stays off and answers no
// participants.
const QuorVoice = (() => {
  'use strict';

  function init() {}
  function participantInfo() { return null; }
  function setUserMute() { return false; }
  function setUserVolume() { return false; }
  function join() { return Promise.reject(new Error('Voice is not available yet.')); }
  function toggleMute() { return false; }
  async function listDevices() { return [['', 'System default']]; }

  return { init, participantInfo, setUserMute, setUserVolume, join, toggleMute, listDevices };
})();
