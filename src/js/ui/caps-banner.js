// The banner that tells when region features are missing.
const QuorCapsBanner = (() => {
  'use strict';

  const $ = (id) => document.getElementById(id);
  let dismissed = false;
  let started = false;

  function init() {
    if (started) return;
    started = true;
    const relog = $('caps-banner-relog');
    const dismiss = $('caps-banner-dismiss');
    if (relog) relog.addEventListener('click', () => { globalThis.QuorApp.logout({ skipConfirm: true }); });
    if (dismiss) {
      dismiss.addEventListener('click', () => {
        dismissed = true;
        const banner = $('caps-banner');
        if (banner) banner.hidden = true;
      });
    }
    QuorTransport.on('disconnected', () => { dismissed = false; });
  }

  function update(payload) {
    const banner = $('caps-banner');
    if (!banner) return;
    const p = payload || {};
    if (p.ok) {
      banner.hidden = true;
      return;
    }
    if (dismissed) return;
    const title = $('caps-banner-title');
    const detail = $('caps-banner-detail');
    if (title) title.textContent = p.title || 'Some region features unavailable';
    if (detail) detail.textContent = p.detail === undefined || p.detail === null ? '' : String(p.detail);
    banner.hidden = false;
  }

  return { init, update };
})();
