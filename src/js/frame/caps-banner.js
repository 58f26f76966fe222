// The warning banner shown when the region's features did not all come up ("caps-status").
const QuorCapsBanner = (() => {
  'use strict';

  const DEFAULT_TITLE = 'Some region features unavailable';
  const $ = (id) => document.getElementById(id);
  let dismissed = false;
  let started = false;

  function hide() {
    const banner = $('caps-banner');
    if (banner) banner.hidden = true;
  }

  function init() {
    if (started) return;
    started = true;
    const dismiss = $('caps-banner-dismiss');
    if (dismiss) {
      dismiss.addEventListener('click', () => {
        dismissed = true;
        hide();
      });
    }
    const relog = $('caps-banner-relog');
    if (relog) relog.addEventListener('click', () => { QuorUtils.callModule('QuorApp', 'logout', { skipConfirm: true }); });
    QuorState.on('reset', () => {
      dismissed = false;
      hide();
    });
  }

  function update(payload) {
    const banner = $('caps-banner');
    if (!banner || !payload) return;
    if (payload.ok === true) {
      dismissed = false;
      hide();
      return;
    }
    if (dismissed) return;
    const title = $('caps-banner-title');
    const detail = $('caps-banner-detail');
    if (title) title.textContent = typeof payload.title === 'string' && payload.title ? payload.title : DEFAULT_TITLE;
    if (detail) detail.textContent = typeof payload.detail === 'string' ? payload.detail : '';
    banner.hidden = false;
  }

  return { init, update, hide };
})();
QuorUtils.provide('QuorCapsBanner', QuorCapsBanner);
