// The landmark list of the world view: the resident's landmarks (Landmarks and Favorites
// folders), each with a teleport.
const QuorLandmarks = (() => {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const T = () => (typeof QuorTransport !== 'undefined' ? QuorTransport : null);

  function note(text) {
    const line = $('landmarks-status');
    if (line) line.textContent = text || '';
  }

  // The destination a landmark names, when it names its square; none for a region id alone.
  async function targetOf(row) {
    try {
      const info = await T().landmarkInfo(row.assetId);
      if (info && Number.isInteger(info.gridX) && Number.isInteger(info.gridY)) {
        return { gridX: info.gridX, gridY: info.gridY, x: info.x, y: info.y, z: info.z, regionName: '' };
      }
    } catch (_) { /* the teleport still goes, without a known destination */ }
    return null;
  }

  async function teleport(row) {
    note('');
    try {
      await T().teleportToLandmark(row.assetId, await targetOf(row));
    } catch (err) {
      note(err && err.message ? err.message : 'The teleport could not be started.');
    }
  }

  async function refresh() {
    const list = $('landmarks-list');
    if (!list) return;
    let rows = [];
    try {
      rows = await T().listLandmarks();
    } catch (err) {
      note(err && err.message ? err.message : 'Landmarks could not be read.');
    }
    list.textContent = '';
    if (!rows.length) {
      const li = document.createElement('li');
      li.className = 'empty-state';
      li.textContent = 'No landmarks.';
      list.appendChild(li);
      return;
    }
    for (const row of rows) {
      const li = document.createElement('li');
      li.className = 'map-tracked__row';
      const name = document.createElement('span');
      name.textContent = row.name || 'Landmark';
      const go = document.createElement('button');
      go.type = 'button';
      go.className = 'btn';
      go.textContent = 'Teleport';
      go.setAttribute('aria-label', `Teleport to ${row.name || 'landmark'}`);
      go.addEventListener('click', () => teleport(row));
      li.append(name, go);
      list.appendChild(li);
    }
  }

  // Puts the list into a container of the world view.
  function mount(container) {
    if (!container || $('landmarks-list')) return;
    container.innerHTML = `
      <h3 class="map-tracked__title">Landmarks</h3>
      <p id="landmarks-status" class="map-status" role="status" aria-live="polite"></p>
      <ul id="landmarks-list" class="map-tracked" aria-label="Landmarks"></ul>`;
    refresh();
  }

  function init() {}

  return { init, mount, refresh };
})();
