// Shared helpers of the front end (QuorUtils), put together from the files beside this one, each
// of one concern: ids and text, time and numbers, the page's modules, dialogs and the top layer,
// storage and drafts, the views of one kind of inventory item, and the windows of long lists.
const QuorUtils = (() => {
  'use strict';

  // Each part (loaded just before this file) registers a function on QuorUtilsParts that takes
  // what the earlier parts share and answers what it shares itself.
  const SECTIONS = ['text', 'numbers', 'modules', 'dialogs', 'storage', 'item-views', 'list-window'];
  const shared = {};
  const registered = typeof QuorUtilsParts !== 'undefined' ? QuorUtilsParts : {};
  for (const name of SECTIONS) {
    if (typeof registered[name] !== 'function') throw new Error(`QuorUtils: the part ${name} is not loaded`);
    Object.assign(shared, registered[name](shared));
  }
  // The public members; what the parts share only among themselves stays inside.
  const PUBLIC = [
    'NIL_UUID', 'uuid', 'isUuid', 'normUuid', 'isNilId', 'xorSessionId',
    'formatTime', 'formatSltTime', 'formatRelative', 'formatZavoraBalance',
    'initials', 'agentNameLines', 'agentNames', 'lower', 'escapeHtml', 'errText', 'clamp', 'distance3d', 'debounce',
    'bindAutoGrowTextarea', 'watchLength', 'shouldPreserveDraft', 'showToast',
    'confirm', 'prompt', 'choose', 'alert', 'dismissDialog',
    'confirmThen',
    'storageInit', 'storageGet', 'storageSet', 'storageRemove', 'storageKeys', 'storageFlush',
    'creationWaiter', 'createNamedItem', 'renameItem', 'downloadWaiters', 'draftStore', 'itemList', 'itemEditor',
    'ownedMenu', 'moduleCalls', 'provide', 'module', 'callModule', 'moduleFaults', 'raiseToTop',
    'isShown', 'placeChildren', 'setText', 'openLayers', 'closeTopLayer', 'trackLayer', 'windowRange', 'fillWindow',
    'placePopup', 'viewportRect', 'ownRect',
  ];
  return Object.fromEntries(PUBLIC.map((name) => [name, shared[name]]));
})();
QuorUtils.provide('QuorUtils', QuorUtils);
