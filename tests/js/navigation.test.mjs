import { test } from 'node:test';
import assert from 'node:assert/strict';
import { loadPage, settle, FakeShell } from './harness.mjs';

const FRAME = ['frame/utils', 'frame/state', 'frame/settings', 'map/sl-slurl', 'bridge/transport', 'bridge/bridge', 'people/sl-profiles',
  'frame/navigation', 'frame/panel-busy', 'frame/context-menu'];
const STUBS = ['QuorChat', 'QuorIm', 'QuorEvents', 'QuorBuddies', 'QuorSearch', 'QuorRadar', 'QuorMap', 'QuorLand',
  'QuorDestinations', 'QuorScripts', 'QuorNotecards', 'QuorInteract', 'QuorNews', 'QuorSettingsUI', 'QuorProfile'];

function nav(shell) {
  const p = loadPage({ only: FRAME, stubs: STUBS, ...(shell ? { shell } : {}) });
  p.get('QuorNavigation').init();
  p.get('QuorContextMenu').init();
  return { ...p, N: p.get('QuorNavigation'), S: p.get('QuorState'), M: p.get('QuorContextMenu') };
}

const badge = (doc, id) => {
  const el = doc.getElementById(id);
  return el.hidden ? null : el.textContent;
};

test('badges count unread items per tab and cap at 99+', () => {
  const { N, S, doc, stubLog } = nav();
  S.patch({ activeTab: 'map', unreadChat: 150, unreadIm: 3 });
  assert.equal(badge(doc, 'badge-chat'), '99+');
  assert.equal(badge(doc, 'badge-im'), '3');
  N.switchTab('chat');
  assert.equal(S.get().unreadChat, 0);
  assert.equal(badge(doc, 'badge-chat'), null);
  N.switchTab('im');
  assert.equal(badge(doc, 'badge-im'), null, 'the IM badge reads 0 on its own tab');
  assert.equal(S.get().unreadIm, 3, 'without clearing the count');
  assert.ok(doc.getElementById('panel-im').classList.contains('panel--active'));
  assert.equal(doc.getElementById('panel-chat').hidden, true);
  assert.ok(stubLog.includes('QuorIm.activate'));
  N.switchTab('nonsense');
  assert.equal(S.get().activeTab, 'im');
});

test('radar newcomers count once they come into range after the first list', () => {
  const { N, S, doc } = nav();
  S.patch({ activeTab: 'chat', radarRange: 96 });
  const list = (...ids) => ids.map(([id, range]) => ({ id, range }));
  N.noteRadarUpdate(list(['a', 10], ['b', 20]));
  assert.equal(S.get().unreadRadar, 0, 'the first list only fills the seen set');
  N.noteRadarUpdate(list(['a', 10], ['b', 20], ['c', 50], ['far', 200]));
  assert.equal(S.get().unreadRadar, 1);
  assert.equal(badge(doc, 'badge-radar'), '');
  N.noteRadarUpdate(list(['a', 10], ['b', 20]));
  N.noteRadarUpdate(list(['a', 10], ['b', 20], ['c', 50]));
  assert.equal(S.get().unreadRadar, 2, 'leaving and coming back counts again');
  N.resetRadarTracking();
  N.noteRadarUpdate(list(['a', 10], ['d', 5]));
  assert.equal(S.get().unreadRadar, 0, 'after a reset the next list is only seen');
  N.switchTab('radar');
  N.noteRadarUpdate(list(['a', 10], ['d', 5], ['e', 5]));
  assert.equal(S.get().unreadRadar, 0, 'nothing counts on the radar tab');
});

test('the location line names the parcel with the rounded position', () => {
  const { S, doc } = nav();
  const line = () => doc.getElementById('parcel-line').textContent;
  const rows = [
    [{ name: 'Parcel' }, 'Land (128, 65, 22)'],
    [{ name: '  Beach House ' }, 'Beach House (128, 65, 22)'],
    [{ parcelName: 'Current parcel' }, 'Land (128, 65, 22)'],
    [null, 'Land (128, 65, 22)'],
  ];
  for (const [parcel, want] of rows) {
    S.patch({ connected: true, parcel, position: { x: 128.4, y: 64.6, z: 22 } });
    assert.equal(line(), want);
  }
  S.patch({ sessionLost: true });
  assert.equal(line(), '\u2014');
  assert.equal(doc.getElementById('region-name').textContent, 'Disconnected');
});

test('the top bar reflects the connection and the balance', () => {
  const { S, doc } = nav();
  const dot = doc.getElementById('status-dot');
  S.patch({ connecting: true });
  assert.deepEqual([dot.className, dot.title], ['status-dot status-dot--connecting', 'Connecting']);
  S.patch({ connecting: false, connected: true, agent: { id: '11111111-1111-1111-1111-111111111111', displayName: 'Jane' }, zavoraBalance: 1234 });
  assert.deepEqual([dot.className, dot.title], ['status-dot status-dot--online', 'Connected']);
  assert.equal(doc.getElementById('agent-name').textContent, 'Jane');
  assert.equal(doc.getElementById('agent-name').disabled, false);
  assert.equal(doc.getElementById('balance-badge').textContent, 'L$ 1,234');
  assert.equal(doc.getElementById('balance-badge').title, 'L$ balance - click to buy L$ or refresh');
  assert.equal(doc.getElementById('top-bar-stats').hidden, false);
});

function rightClick(win, el) {
  el.dispatchEvent(new win.MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: 10, clientY: 10 }));
  return Array.from(win.document.querySelectorAll('#edit-context-menu [role="menuitem"]'), (b) => (b.disabled ? `(${b.textContent})` : b.textContent));
}

test('the right-click menu: fields, registered entries and links', () => {
  const { win, doc, M } = nav();
  const host = doc.createElement('div');
  host.innerHTML = `
    <input id="pw" type="password" value="secret">
    <input id="name" type="text" value="hello">
    <label><input id="check" type="checkbox"> Remember me</label>
    <div class="reg-a reg-b"><span id="inner">x</span></div>
    <p class="line">see <a id="link" href="https://example.org/">this</a> at <a id="place" href="#" class="slurl-link" data-slurl="secondlife://Mossbank/1/2/3">Mossbank</a></p>
    <div data-agent-id="22222222-2222-2222-2222-222222222222" data-label="Bob"><span id="person">Bob</span></div>`;
  doc.body.appendChild(host);

  assert.deepEqual(rightClick(win, doc.getElementById('pw')), ['Paste', 'Select all'], 'no cut or copy of a password');
  doc.getElementById('name').setSelectionRange(0, 5);
  assert.deepEqual(rightClick(win, doc.getElementById('name')), ['Cut', 'Copy', 'Paste', 'Select all']);

  M.register('.reg-a', () => [{ label: 'First', action() {} }, { label: 'Shared', action() {} }]);
  M.register('.reg-b', () => [{ label: 'Shared', disabled: true, action() {} }, { label: 'Second', disabled: true, action() {} }]);
  M.register('.reg-a', () => { throw new Error('broken provider'); });
  M.register('::not-a-selector(', () => [{ label: 'Never' }]);
  assert.deepEqual(rightClick(win, doc.getElementById('inner')), ['First', 'Shared', '(Second)']);

  assert.deepEqual(rightClick(win, doc.getElementById('link')), ['Copy link address', 'Open link in browser']);
  // A location link opens in the application, not the browser.
  assert.deepEqual(rightClick(win, doc.getElementById('place')), ['Copy link address', 'Open link']);
  // A check box has nothing to copy: no menu at all, rather than one greyed "Copy".
  assert.deepEqual(rightClick(win, doc.getElementById('check')), []);
  assert.equal(doc.getElementById('edit-context-menu').hidden, true);
  assert.deepEqual(rightClick(win, doc.getElementById('person')), ['View profile', 'Copy name', 'Copy UUID']);

  // A right-click that another handler took over is left alone.
  const taken = doc.getElementById('inner');
  taken.addEventListener('contextmenu', (ev) => ev.preventDefault());
  const menu = doc.getElementById('edit-context-menu');
  M.hide();
  taken.dispatchEvent(new win.MouseEvent('contextmenu', { bubbles: true, cancelable: true }));
  assert.equal(menu.hidden, true);
  assert.equal(menu.children.length, 0);
});

test('the menu\'s "Open link in browser" asks first, as a click does, and a mail link keeps only address, subject and body', async () => {
  const shell = new FakeShell({ bridge_classify_url: ({ url }) => ({ allowed: true, trusted: false, normalized: url }) });
  const { win, doc } = nav(shell);
  const opened = [];
  win.open = (url) => { opened.push(url); return {}; };
  const host = doc.createElement('p');
  host.innerHTML = `<a id="web" href="https://example.org/page">a page</a>
    <a id="mail" href="mailto:ann@example.org?subject=Hi&amp;attach=/home/ann/.ssh/id_rsa&amp;cc=eve@example.org&amp;body=See%20you#x">mail</a>`;
  doc.body.appendChild(host);
  const choose = (label) => Array.from(doc.querySelectorAll('#edit-context-menu [role="menuitem"]')).find((b) => b.textContent === label).click();
  const question = () => (doc.getElementById('confirm-dialog').open ? doc.getElementById('confirm-title').textContent : '');

  rightClick(win, doc.getElementById('web'));
  choose('Open link in browser');
  await settle();
  assert.equal(question(), 'Open external link?');
  assert.match(doc.getElementById('confirm-message').textContent, /https:\/\/example\.org\/page/);
  assert.deepEqual(opened, [], 'nothing opens before the answer');
  doc.getElementById('confirm-cancel').click();
  await settle();
  assert.deepEqual(opened, [], 'a cancelled question opens nothing');

  for (const id of ['web', 'mail']) {
    rightClick(win, doc.getElementById(id));
    choose('Open link in browser');
    await settle();
    assert.equal(question(), 'Open external link?');
    doc.getElementById('confirm-ok').click();
    await settle();
  }
  assert.deepEqual(opened, ['https://example.org/page', 'mailto:ann@example.org?subject=Hi&body=See%20you']);
});

test('the busy overlay hides also when the task fails', async () => {
  const { get, doc } = nav();
  const B = get('QuorPanelBusy');
  const host = doc.getElementById('panel-land');
  const seen = [];
  const run = B.run('panel-land', 'Saving...', async () => {
    seen.push(host.querySelector('.panel-busy').hidden);
    throw new Error('refused');
  });
  assert.equal(host.querySelector('.panel-busy__text').textContent, 'Saving...');
  await assert.rejects(run, /refused/);
  assert.deepEqual(seen, [false]);
  assert.equal(host.querySelector('.panel-busy').hidden, true);
  assert.ok(host.classList.contains('panel--busy-host'));
  B.show('no-such-panel');
  await settle();
});

test('the top bar shows the active group title when the grid changes it', async () => {
  const { S, doc, shell } = nav();
  await settle();
  S.patch({ connected: true });
  const title = doc.getElementById('agent-group-title');
  const fire = (payload) => { for (const cb of shell.listeners.get('corvale-viewer://active-group') || []) cb(payload); };
  fire({ id: '33333333-3333-4333-8333-333333333333', name: 'Builders', title: 'Foreman' });
  await settle();
  assert.equal(title.textContent, 'Foreman');
  fire({ id: '00000000-0000-0000-0000-000000000000', name: '', title: '' });
  await settle();
  assert.equal(title.textContent, 'No active group title');
});

test('a view is shown in its tab, in a workspace that borrowed its panel or in an open dialog alike', () => {
  const { N, S, doc } = nav();
  doc.getElementById('screen-main').hidden = false;
  N.switchTab('buddies');
  assert.equal(N.isShown('buddies'), true);
  N.switchTab('chat');
  assert.equal(N.isShown('buddies'), false, 'another tab took the page');
  // The shell shows the panel in a dialog and never makes its tab the current one.
  const panel = doc.getElementById('panel-buddies');
  const host = doc.createElement('div');
  const dialog = doc.createElement('dialog');
  doc.body.appendChild(host);
  host.appendChild(dialog);
  dialog.appendChild(panel);
  panel.hidden = false;
  assert.equal(N.isShown('buddies'), false, 'a closed dialog shows nothing');
  dialog.setAttribute('open', '');
  assert.equal(S.get().activeTab, 'chat');
  assert.equal(N.isShown('buddies'), true);
  host.hidden = true;
  assert.equal(N.isShown('buddies'), false, 'a hidden workspace hides what it holds');
  host.hidden = false;
  panel.style.visibility = 'hidden';
  assert.equal(N.isShown('buddies'), false, 'laid out but invisible');
  assert.equal(N.isShown('no-such-view'), false);
});

test('Escape closes the top of the stack of open dialogs, one at a time', async () => {
  const { win, doc, get } = nav();
  const U = get('QuorUtils');
  const escape = () => {
    const ev = new win.KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    (doc.activeElement || doc.body).dispatchEvent(ev);
    return ev.defaultPrevented;
  };
  const dialog = (id) => { const d = doc.createElement('dialog'); d.id = id; doc.body.appendChild(d); return d; };
  const shown = () => Array.from(U.openLayers(), (e) => e.id);
  const friends = dialog('friends');
  const profile = dialog('profile');
  const closed = [];
  // A dialog closes as its cancel event says: this one by its own road.
  friends.addEventListener('cancel', (ev) => { ev.preventDefault(); closed.push('friends'); friends.removeAttribute('open'); });
  friends.setAttribute('open', '');
  profile.setAttribute('open', '');
  assert.deepEqual(shown(), ['friends', 'profile']);
  assert.equal(escape(), true);
  assert.deepEqual(shown(), ['friends'], 'the profile on top closes, the friends dialog stays');
  assert.equal(escape(), true);
  assert.deepEqual(closed, ['friends']);
  assert.equal(escape(), false, 'with nothing open Escape is left to the page');

  // A layer drawn without a dialog element closes by its closer; a dialog that refuses stays, and
  // nothing under it closes; a menu that closed itself on the key was the top.
  const legal = doc.getElementById('zoph-legal-dialog');
  U.trackLayer(legal, () => { legal.hidden = true; closed.push('legal'); });
  legal.hidden = false;
  const busy = dialog('busy');
  busy.addEventListener('cancel', (ev) => ev.preventDefault());
  busy.setAttribute('open', '');
  escape();
  assert.deepEqual(shown(), ['zoph-legal-dialog', 'busy']);
  busy.removeAttribute('open');
  const menu = doc.getElementById('context-menu');
  menu.hidden = false;
  const own = (ev) => { if (ev.key === 'Escape') menu.hidden = true; };
  doc.addEventListener('keydown', own);
  escape();
  doc.removeEventListener('keydown', own);
  assert.equal(legal.hidden, false, 'the menu took the key');
  escape();
  assert.deepEqual(closed, ['friends', 'legal']);
  assert.deepEqual(shown(), []);
});

test('a toast given a key takes the place of the one still shown with that key; others stack', () => {
  const { doc, get } = loadPage({ only: FRAME, stubs: STUBS });
  const U = get('QuorUtils');
  for (const v of [110, 120, 130]) U.showToast(`Interface scale ${v}%`, 'info', undefined, { key: 'interface-scale' });
  U.showToast('Saved.', 'success');
  U.showToast('Saved.', 'success');
  const shown = [...doc.querySelectorAll('#toast-container .toast')].map((e) => [e.textContent, e.className]);
  assert.deepEqual(shown, [['Interface scale 130%', 'toast toast--info'], ['Saved.', 'toast toast--success'], ['Saved.', 'toast toast--success']]);
});
