import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { SRC, SECTION_OWNERS, modulePaths, ownerOf, sectionsOf, loadPage } from './harness.mjs';

const ORDER = [
  ['frame/utils', 'QuorUtils'], ['frame/codemirror', 'QuorCodeMirror'], ['frame/code-editor', 'QuorCodeEditor'], ['frame/version', 'CorvaleVersion'], ['frame/state', 'QuorState'], ['frame/settings', 'QuorSettings'],
  ['map/sl-slurl', 'QuorSlurl'], ['bridge/transport', 'QuorTransport'], ['bridge/bridge', 'QuorBridge'], ['frame/pictures', 'QuorPictures'],
  ['settings/updater', 'QuorUpdater'], ['frame/diaglog', 'QuorDiag'], ['people/sl-profiles', 'QuorProfiles'],
  ['bridge/sl-bridge', 'QuorSLBridge'], ['frame/errors', 'QuorErrors'], ['frame/navigation', 'QuorNavigation'],
  ['frame/panel-busy', 'QuorPanelBusy'], ['session/login', 'QuorLogin'], ['chat/chat', 'QuorChat'], ['chat/im', 'QuorIm'],
  ['chat/events', 'QuorEvents'], ['people/buddies', 'QuorBuddies'], ['people/search', 'QuorSearch'], ['people/radar', 'QuorRadar'],
  ['map/map', 'QuorMap'], ['map/landmarks', 'QuorLandmarks'], ['land/land', 'QuorLand'], ['scripts/scripts', 'QuorScripts'],
  ['inventory/notecards', 'QuorNotecards'], ['inventory/give', 'QuorGive'], ['chat/chat-logs', 'QuorChatLogs'], ['voice/media', 'QuorVoiceMedia'], ['voice/media-shell', 'QuorVoiceShellMedia'], ['voice/voice', 'QuorVoice'],
  ['frame/gaming', 'QuorGaming'], ['feeds/destinations', 'QuorDestinations'], ['map/teleport', 'QuorTeleportUI'],
  ['map/teleport-progress', 'QuorTeleportProgress'], ['people/avatar-thumb', 'QuorAvatarThumb'], ['people/profile', 'QuorProfile'],
  ['settings/settings', 'QuorSettingsUI'], ['currency/currency', 'QuorCurrency'], ['feeds/news', 'QuorNews'], ['objects/interact', 'QuorInteract'],
  ['frame/context-menu', 'QuorContextMenu'], ['session/session-lost', 'QuorSessionLost'], ['frame/caps-banner', 'QuorCapsBanner'],
  ['chat/sounds', 'QuorSounds'], ['land/parcel-music', 'QuorParcelMusic'], ['bridge/android-bridge', 'QuorAndroidBridge'],
  ['frame/app', 'QuorApp'],
];

test('the page loads the shell global first, then every module in its order', () => {
  const page = readFileSync(path.join(SRC, 'index.html'), 'utf8');
  const scripts = Array.from(page.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g));
  assert.equal(scripts[0][1].trim(), 'src="/__zoph/bridge.js"');
  assert.ok(scripts.every((m) => /src="/.test(m[1]) && m[2].trim() === ''), 'no inline scripts');
  assert.doesNotMatch(page, /\son[a-z]+\s*=|<template\b/i, 'no inline handlers or templates');
  assert.deepEqual(modulePaths().filter((p) => ownerOf(p) === p), ORDER.map(([p]) => p));
  for (const [mod, name] of ORDER) {
    const file = path.join(SRC, 'js', `${mod}.js`);
    assert.ok(existsSync(file), `${mod}.js exists`);
    const defs = Array.from(readFileSync(file, 'utf8').matchAll(/^const (\w+) = \(\(\) => \{\n\s+'use strict';/gm), (m) => m[1]);
    assert.deepEqual(defs, [name], `${mod}.js defines ${name} alone`);
  }
  for (const asset of ['assets/zoph-client-logo.png', 'assets/login-hero-panel.png', 'assets/sounds/receive.mp3',
    'assets/sounds/sent.wav', 'assets/sounds/startup.wav', 'assets/sounds/update.wav', 'app.css']) {
    assert.ok(existsSync(path.join(SRC, asset)), asset);
  }
});

test('the section files of the helpers, the shell and the profile dialog sit just before their module, each registering one part', () => {
  const mods = modulePaths();
  const base = (p) => p.slice(p.lastIndexOf('/') + 1);
  for (const [owner, registry] of SECTION_OWNERS) {
    const sections = sectionsOf(owner);
    const at = mods.indexOf(owner);
    assert.ok(sections.length > 0, owner);
    assert.deepEqual(mods.slice(at - sections.length, at), sections, `the sections of ${owner} just before it`);
    const frame = readFileSync(path.join(SRC, 'js', `${owner}.js`), 'utf8');
    const listed = Array.from(frame.match(/const SECTIONS = \[([^\]]*)\]/)[1].matchAll(/'([\w-]+)'/g), (m) => m[1]);
    assert.deepEqual(listed, sections.map(base), `${owner}.js loads its sections in the page's order`);
    for (const mod of sections) {
      const code = readFileSync(path.join(SRC, 'js', `${mod}.js`), 'utf8');
      assert.doesNotMatch(code, /^(?:const|let|function|class) /m, `${mod}.js defines no global of its own`);
      const parts = Array.from(code.matchAll(new RegExp(`^${registry}(?:\\.([\\w]+)|\\['([\\w-]+)'\\]) = \\(shared\\) => \\{\n\\s+'use strict';`, 'gm')), (m) => m[1] || m[2]);
      assert.deepEqual(parts, [base(mod)], `${mod}.js registers its part on ${registry}`);
    }
  }
});

test('at load the login screen is shown and the chat tab selected', () => {
  const { doc } = loadPage({ only: [] });
  assert.ok(doc.getElementById('screen-login').classList.contains('screen--active'));
  assert.equal(doc.getElementById('screen-main').hidden, true);
  const tabs = Array.from(doc.querySelectorAll('.bottom-nav__item'), (b) => b.dataset.tab);
  assert.deepEqual(tabs, ['chat', 'im', 'interact', 'events', 'buddies', 'search', 'radar', 'map', 'land',
    'destinations', 'scripts', 'notecards', 'news', 'settings']);
  for (const t of tabs) assert.equal(doc.getElementById(`panel-${t}`).dataset.panel, t);
  assert.deepEqual(Array.from(doc.querySelectorAll('.panel--active'), (p) => p.id), ['panel-chat']);
  const dialogs = Array.from(doc.querySelectorAll('#app > dialog'));
  assert.equal(dialogs.length, 17);
  assert.ok(dialogs.every((d) => !d.open));
});
