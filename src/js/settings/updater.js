// The update flow: whether this build offers updates (asked once), the check the resident starts
// from the about pane with its status line, the offer dialog and the install. Every offer is
// announced on the window as "zoph-client:update-available" before its dialog opens.
const QuorUpdater = (() => {
  'use strict';

  let availableCache = null;
  let startupChecked = false;

  const NOT_AVAILABLE = 'Updates are not available in this build.';
  const CHECK_FAILED = 'Could not check for updates.';
  const text = (v) => (v === undefined || v === null ? '' : String(v));

  function callNative(cmd) {
    if (typeof QuorBridge === 'undefined' || !QuorBridge || typeof QuorBridge.invoke !== 'function') {
      return Promise.reject(new Error('Native bridge unavailable'));
    }
    return Promise.resolve().then(() => QuorBridge.invoke(cmd, {}));
  }

  async function available() {
    if (availableCache !== null) return availableCache;
    try {
      availableCache = !!(await callNative('app_updater_available'));
    } catch (_) {
      availableCache = false;
    }
    return availableCache;
  }

  function utils(op) {
    return typeof QuorUtils !== 'undefined' && QuorUtils && typeof QuorUtils[op] === 'function' ? QuorUtils[op] : null;
  }

  async function confirmInstall(result) {
    const confirm = utils('confirm');
    if (!result || !confirm) return false;
    const version = text(result.version) || 'a new version';
    const notes = text(result.notes).trim();
    const running = text(result.current_display_version);
    let message = running ? `You have ${running}.\n\n` : '';
    message += notes
      ? `Update ${version} is available.\n\n${notes}\n\nInstall now?`
      : `Update ${version} is available. Install now?`;
    try {
      return !!(await confirm({ title: 'Update available', message, confirmLabel: 'Install', cancelLabel: 'Later' }));
    } catch (_) {
      return false;
    }
  }

  async function offerUpdate(result) {
    if (!result) return false;
    try {
      window.dispatchEvent(new CustomEvent('zoph-client:update-available', { detail: result }));
    } catch (_) { /* a failed announcement changes nothing */ }
    if (!(await confirmInstall(result))) return false;
    const toast = utils('showToast');
    if (toast) toast('Downloading update...', 'info', 4000);
    try {
      // Settings changed in the last moments are written before the program is replaced.
      const flush = utils('storageFlush');
      if (flush) await flush();
      await callNative('app_install_update');
      return true;
    } catch (err) {
      const why = (err && err.message) || text(err) || 'Update failed';
      if (toast) toast(`Update failed: ${why}`, 'warning', 6000);
      return false;
    }
  }

  async function checkStartup() {
    if (startupChecked) return;
    if (!(await available())) return;
    if (startupChecked) return;
    startupChecked = true;
    try {
      const result = await callNative('app_check_update');
      if (result && result.status === 'available') await offerUpdate(result);
    } catch (_) { /* silent */ }
  }

  async function checkManual(statusEl) {
    const setStatus = (value) => { if (statusEl) statusEl.textContent = text(value); };
    const clearStatusAfter = (ms) => setTimeout(() => setStatus(''), ms);
    try {
      if (!(await available())) {
        setStatus(NOT_AVAILABLE);
        return;
      }
      setStatus('Checking...');
      let result;
      try {
        result = await callNative('app_check_update');
      } catch (_) {
        setStatus(CHECK_FAILED);
        clearStatusAfter(5000);
        return;
      }
      const status = result && result.status;
      if (status === 'error') {
        setStatus(text(result.message) || CHECK_FAILED);
        clearStatusAfter(5000);
      } else if (status === 'up_to_date') {
        const current = text(result.current_display_version);
        setStatus(current ? `You are up to date (${current}).` : 'You are up to date.');
        clearStatusAfter(4500);
      } else if (status === 'available') {
        setStatus(`Update ${text(result.version)} found.`);
        const installed = await offerUpdate(result);
        if (!installed) setStatus('Update postponed.');
        clearStatusAfter(3500);
      } else if (status === 'unavailable') {
        setStatus(NOT_AVAILABLE);
        clearStatusAfter(4500);
      } else {
        setStatus(CHECK_FAILED);
        clearStatusAfter(4500);
      }
    } catch (_) { /* never rejects */ }
  }

  function init() {}

  return { init, available, checkManual, checkStartup };
})();
QuorUtils.provide('QuorUpdater', QuorUpdater);
