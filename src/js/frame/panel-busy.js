// A "please wait" overlay laid over a region while a task runs.
const QuorPanelBusy = (() => {
  'use strict';

  function resolve(target) {
    if (!target) return null;
    if (typeof target === 'string') return document.getElementById(target);
    return target.nodeType === 1 ? target : null;
  }

  function overlayOf(host) {
    let overlay = host.querySelector('.panel-busy');
    if (!overlay) {
      overlay = document.createElement('div');
      overlay.className = 'panel-busy';
      overlay.hidden = true;
      overlay.setAttribute('aria-live', 'polite');
      const card = document.createElement('div');
      card.className = 'panel-busy__card';
      const text = document.createElement('p');
      text.className = 'panel-busy__text';
      card.appendChild(text);
      overlay.appendChild(card);
      host.appendChild(overlay);
    }
    return overlay;
  }

  function show(target, text) {
    const host = resolve(target);
    if (!host) return;
    host.classList.add('panel--busy-host');
    const overlay = overlayOf(host);
    const p = overlay.querySelector('.panel-busy__text');
    if (p) p.textContent = text || 'Loading, please wait...';
    overlay.hidden = false;
  }

  function hide(target) {
    const host = resolve(target);
    if (!host) return;
    const overlay = host.querySelector('.panel-busy');
    if (overlay) overlay.hidden = true;
  }

  function run(target, text, task) {
    show(target, text);
    return Promise.resolve()
      .then(() => (typeof task === 'function' ? task() : task))
      .finally(() => hide(target));
  }

  return { show, hide, run };
})();
QuorUtils.provide('QuorPanelBusy', QuorPanelBusy);
