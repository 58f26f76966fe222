// The settings tab: the preferences form over the settings schema, the about pane (with live
// memory figures, the chat-log usage and the update check), the package list, four documents,
// and the chat-log manager dialog.
const QuorSettingsUI = (() => {
  'use strict';

  const PANES = {
    prefs: 'settings-pane-prefs',
    about: 'settings-pane-about',
    packages: 'settings-pane-packages',
    help: 'settings-pane-help',
    privacy: 'settings-pane-privacy',
    readme: 'settings-pane-readme',
    license: 'settings-pane-license',
  };
  const DOCS = {
    help: ['app_help', 'settings-help'],
    privacy: ['app_privacy', 'settings-privacy'],
    readme: ['app_readme', 'settings-readme'],
    license: ['app_license', 'settings-license'],
  };
  // Documents shown formatted; the others are shown as they are written.
  const FORMATTED = new Set(['help', 'readme', 'privacy']);
  const KINDS = [['local', 'Nearby chat'], ['avatars', 'IM logs (people)'], ['groups', 'Group and conference logs']];
  const NATIVE_HEADING = 'Native core libraries';
  const MEMORY_PERIOD_MS = 5000;
  const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;
  const GIB = 1073741824;
  const MIB = 1048576;

  const choice = (...pairs) => pairs.map(([value, label]) => ({ value, label }));
  const SECTIONS = [
    ['Appearance', [['theme', 'Light or dark (the theme itself is chosen in Preferences)', 'choice',
      choice(['dark', 'Dark'], ['light', 'Light'], ['system', 'System (follow device)'])]]],
    ['Connection', [
      ['autoReconnect', 'Auto-reconnect after disconnect', 'switch'],
      ['dataSaver', 'Data saver (objects within 48 m only, slower object stream)', 'switch'],
    ]],
    ['Notifications', [
      ['imSound', 'Sound for new IMs (silent while that conversation is on screen)', 'switch'],
      ['imSoundGroups', 'Sound for group chats too', 'switch'],
    ]],
    ['Nearby chat', [['chatRadarPanel', 'Show nearby people beside the chat (wide screens)', 'switch']]],
    ['Avatar', [['autoSitAfterLogin', 'Sit on the ground after logging in', 'switch']]],
    ['Radar', [['radarRange', 'Range', 'slider', 'm'], ['radarAlerts', 'Proximity alerts', 'switch']]],
    ['Buddies', [['buddiesOnlineOnly', 'Show online friends only', 'switch']]],
    ['Search', [['maturity', 'Content to show (search results and the Destination Guide)', 'choice',
      choice(['general', 'General'], ['moderate', 'General and Moderate'], ['adult', 'General, Moderate and Adult'])]]],
    ['Destination guide', [['destFeed', 'Default feed', 'choice',
      choice(['mobile', 'Mobile'], ['popular', 'Popular'], ['new', 'New'], ['editor', 'Editor'], ['events', 'Events'])]]],
    ['Voice', [
      ['voiceEnabled', 'Voice chat (experimental)', 'switch'],
      ['voiceVolume', 'Volume', 'slider', '%'],
      ['voiceMicVolume', 'Microphone volume', 'slider', '%'],
      ['voiceMicDevice', 'Microphone', 'device', 'audioinput', 'Saved microphone (unavailable)'],
      ['voiceOutputDevice', 'Output device', 'device', 'audiooutput', 'Saved output (unavailable)'],
    ]],
    ['Chat logs', [
      ['chatLogsAvatars', 'Keep IM logs (people)', 'switch'],
      ['chatLogsGroups', 'Keep IM logs (groups and conferences)', 'switch'],
      ['chatLogsLocal', 'Keep nearby chat log', 'switch'],
    ]],
    ['Parcel music', [['parcelMusicEnabled', 'Auto-play stream', 'switch'], ['parcelMusicVolume', 'Volume', 'slider', '%']]],
    ['Interact', [
      ['objectsRange', 'Nearby objects range', 'choice', [16, 32, 48, 64, 96, 128, 256, 384].map((n) => ({ value: n, label: `${n} m` }))],
      ['objectsIncludeAttachments', 'Include attachments', 'switch'],
      ['objectsIncludePhysical', 'Include physical', 'switch'],
    ]],
  ];

  let current = 'prefs';
  const loaded = {};
  const controls = new Map();
  let aboutRecord = null;
  let memoryTimer = null;
  let packageCache = null;
  let started = false;

  const $ = (id) => document.getElementById(id);
  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const mod = (name) => QuorUtils.module(name);
  const fn = (modName, op) => {
    const m = mod(modName);
    return m && typeof m[op] === 'function' ? m[op].bind(m) : null;
  };

  function el(tag, props = {}, children = []) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(props)) {
      if (v === undefined || v === null) continue;
      if (k === 'className') node.className = v;
      else if (k === 'text') node.textContent = v;
      else if (k === 'on') for (const [ev, h] of Object.entries(v)) node.addEventListener(ev, h);
      else node.setAttribute(k, v);
    }
    for (const c of [].concat(children)) if (c) node.appendChild(typeof c === 'string' ? document.createTextNode(c) : c);
    return node;
  }

  function callNative(cmd, args) {
    const invoke = fn('QuorBridge', 'invoke');
    if (!invoke) return Promise.reject(new Error('Native bridge unavailable'));
    return Promise.resolve().then(() => invoke(cmd, args || {}));
  }

  // ---- formats ----

  function byteLabel(n) {
    const v = Number(n);
    if (!Number.isFinite(v) || v <= 0) return '-';
    if (v >= GIB) return `${(v / GIB).toFixed(1)} GB`;
    return `${Math.round(v / MIB)} MB`;
  }

  function sizeLabel(n) {
    const v = Number(n) || 0;
    if (v >= MIB) return `${(v / MIB).toFixed(1)} MB`;
    return `${Math.max(1, Math.round(v / 1024))} KB`;
  }

  const memoryLine = (used, total) => `${byteLabel(used)} / ${byteLabel(total)} used`;

  function buildLabel(b) {
    let s = text(b.profile) || 'unknown';
    if (b.debugAssertions === true) s += ' (debug)';
    if (text(b.optLevel)) s += ` · opt ${b.optLevel}`;
    return s;
  }

  function buildTime(b) {
    const secs = Number(b.buildEpoch);
    return Number.isFinite(secs) && secs > 0 ? new Date(secs * 1000).toLocaleString() : '';
  }

  function usageText(answer) {
    const files = Number.isFinite(Number(answer.files)) ? Number(answer.files) : 0;
    if (files === 0) return 'No log files';
    return `${sizeLabel(answer.bytes)} in ${files} ${files === 1 ? 'file' : 'files'}`;
  }

  // ---- preferences form ----

  function valueLabel(value, unit) {
    if (unit === '%') return `${value}%`;
    return unit ? `${value} ${unit}` : String(value);
  }

  function fillSelect(select, options, stored, unavailableLabel) {
    select.textContent = '';
    for (const o of options) select.appendChild(el('option', { value: text(o.value), text: text(o.label) }));
    if (stored !== undefined && stored !== null && !options.some((o) => text(o.value) === text(stored))) {
      select.appendChild(el('option', { value: text(stored), text: unavailableLabel || 'Saved choice (unavailable)' }));
    }
    select.value = text(stored);
  }

  function buildControl(key, label, kind, extra, unavailable) {
    const S = mod('QuorSettings');
    const id = `set-${key}`;
    const value = S.get(key);
    const block = el('div', { className: 'settings-control' });
    const lab = el('label', { className: 'settings-control__label', for: id, text: label });
    const entry = { kind, unit: extra };
    if (kind === 'switch') {
      const input = el('input', { type: 'checkbox', id, className: 'settings-control__toggle' });
      input.checked = !!value;
      input.addEventListener('change', () => S.set(key, input.checked));
      block.append(lab, input);
      entry.input = input;
    } else if (kind === 'slider') {
      const spec = S.SCHEMA[key] || {};
      const input = el('input', { type: 'range', id, className: 'settings-control__range' });
      for (const k of ['min', 'max', 'step']) if (spec[k] !== undefined) input[k] = String(spec[k]);
      input.value = text(value);
      const out = el('span', { className: 'settings-control__value', text: valueLabel(value, extra) });
      input.addEventListener('input', () => {
        out.textContent = valueLabel(input.value, extra);
        S.set(key, Number(input.value));
      });
      block.classList.add('settings-control--stacked');
      block.append(el('div', { className: 'settings-control__head' }, [lab, out]), input);
      entry.input = input;
      entry.out = out;
    } else {
      const select = el('select', { id, className: 'settings-control__select' });
      select.addEventListener('change', () => {
        const spec = S.SCHEMA[key] || {};
        S.set(key, spec.type === 'number' ? Number(select.value) : select.value);
      });
      if (kind === 'choice') {
        fillSelect(select, extra, value);
      } else {
        fillSelect(select, [{ value: '', label: 'Loading...' }], value, unavailable);
        const list = fn('QuorVoice', 'listDevices');
        const fallback = () => fillSelect(select, [{ value: '', label: 'System default' }], S.get(key), unavailable);
        if (!list) fallback();
        else {
          Promise.resolve().then(() => list(extra)).then((devices) => {
            const opts = (Array.isArray(devices) ? devices : []).map((d) => ({ value: d.value, label: d.label }));
            fillSelect(select, opts, S.get(key), unavailable);
          }).catch(fallback);
        }
      }
      block.append(lab, select);
      entry.input = select;
    }
    controls.set(key, entry);
    return block;
  }

  function buildForm() {
    const box = $('settings-controls');
    if (!box || !mod('QuorSettings')) return;
    box.textContent = '';
    controls.clear();
    for (const [title, items] of SECTIONS) {
      const section = el('section', { className: 'settings-group', 'aria-label': title },
        [el('h3', { className: 'settings-group__title', text: title })]);
      for (const [key, label, kind, extra, unavailable] of items) section.appendChild(buildControl(key, label, kind, extra, unavailable));
      box.appendChild(section);
    }
  }

  function settingChanged(key, value) {
    const c = controls.get(key);
    if (!c) return;
    if (c.input.type === 'checkbox') {
      if (c.input.checked !== !!value) c.input.checked = !!value;
    } else if (c.input.value !== text(value)) {
      c.input.value = text(value);
    }
    if (c.out) c.out.textContent = valueLabel(value, c.unit);
  }

  // ---- panes ----

  function showPane(name) {
    current = Object.prototype.hasOwnProperty.call(PANES, name) ? name : 'prefs';
    for (const tab of document.querySelectorAll('.settings-tab[data-settings-tab]')) {
      const on = tab.getAttribute('data-settings-tab') === current;
      tab.classList.toggle('settings-tab--active', on);
      tab.setAttribute('aria-selected', on ? 'true' : 'false');
      tab.tabIndex = on ? 0 : -1;
    }
    for (const [pane, id] of Object.entries(PANES)) {
      const node = $(id);
      if (node) node.hidden = pane !== current;
    }
    stopMemoryTimer();
    if (current === 'about') {
      loadAbout();
      startMemoryTimer();
      refreshUsage();
    } else if (current === 'packages') {
      fillPackages();
    } else if (DOCS[current]) {
      loadDocument(current);
    }
  }

  function openExternal(url) {
    const u = text(url).trim();
    if (!u) return;
    const slurl = fn('QuorSlurl', 'openExternalUrl');
    if (slurl) return void slurl(u);
    const open = fn('QuorBridge', 'openUrl');
    if (open) return void Promise.resolve().then(() => open(u)).catch(() => {});
    window.open(u, '_blank', 'noopener,noreferrer');
  }

  function link(label, onClick, title) {
    return el('a', { href: '#', className: 'settings-link', title, text: label,
      on: { click: (e) => { e.preventDefault(); onClick(); } } });
  }

  const externalLink = (label, url) => link(label, () => openExternal(url));

  function definitionRows(list, rows) {
    list.textContent = '';
    for (const [term, value, id] of rows) {
      if (!id && (value === undefined || value === null || value === '')) continue;
      list.append(el('dt', { text: term }), el('dd', { id, text: text(value) }));
    }
  }

  async function loadAbout() {
    if (loaded.about) return;
    loaded.about = true;
    try {
      aboutRecord = (await callNative('app_about')) || {};
    } catch (_) {
      loaded.about = false;
      const c = $('about-catchphrase');
      if (c) c.textContent = 'Could not load application info.';
      return;
    }
    const r = aboutRecord;
    const name = $('about-name');
    if (name) {
      name.textContent = text(r.name) || 'Zoph Client';
      if (text(r.edition)) name.appendChild(el('span', { className: 'about-name__edition', text: r.edition }));
    }
    for (const [id, key] of [['about-catchphrase', 'catchphrase'], ['about-version', 'displayVersion'],
      ['about-disclaimer', 'disclaimer'], ['about-dedication', 'dedication']]) {
      const node = $(id);
      if (node) node.textContent = text(r[key]);
    }
    const contact = $('about-contact');
    if (contact) {
      contact.textContent = '';
      const c = r.contact || {};
      if (text(c.agentId)) {
        contact.appendChild(link(text(c.label) || text(c.agentId), () => {
          const open = fn('QuorProfile', 'openAvatar');
          if (open) open(c.agentId);
        }, 'Open in-world profile'));
      } else contact.textContent = '-';
    }
    const support = $('about-support');
    if (support) {
      support.textContent = '';
      const s = r.support || {};
      if (text(s.issues)) support.appendChild(externalLink('GitHub Issues', s.issues));
      else support.textContent = '-';
      if (text(s.discussions)) {
        if (support.textContent) support.appendChild(document.createTextNode(' · '));
        support.appendChild(externalLink('Discussions', s.discussions));
      }
    }
    const privacy = $('about-privacy');
    if (privacy) {
      privacy.textContent = '';
      privacy.appendChild(link('Privacy policy', () => showPane('privacy')));
    }
    const source = $('about-source');
    if (source) {
      source.textContent = '';
      const url = text(r.sourceUrl) || text(r.homepage);
      if (url) source.appendChild(externalLink('Source code', url));
      else source.textContent = '-';
    }
    const avail = fn('QuorUpdater', 'available');
    if (avail) {
      Promise.resolve().then(avail).then((yes) => {
        const btn = $('about-check-update');
        if (btn) btn.hidden = !yes;
      }).catch(() => {});
    }
    const b = r.build && typeof r.build === 'object' ? r.build : {};
    const buildList = $('about-build');
    if (buildList) {
      definitionRows(buildList, [
        ['Build', buildLabel(b)],
        ['LTO', b.lto === undefined ? '' : (b.lto ? 'Enabled' : 'Disabled')],
        ['Built', buildTime(b)],
        ['Compiler', text(b.compiler)],
        ['Target', text(b.target)],
        ['Build host', text(b.host) && b.host !== b.target ? text(b.host) : ''],
      ]);
    }
    const sys = r.system && typeof r.system === 'object' ? r.system : {};
    const sysList = $('about-system');
    if (sysList) {
      definitionRows(sysList, [
        ['OS', text(sys.osVersion) || text(sys.os)],
        ['Architecture', text(sys.arch)],
        ['Logical CPUs', Number(sys.cpus) ? String(sys.cpus) : ''],
        ['Memory', memoryLine(sys.memUsed, sys.memTotal), 'about-mem'],
        ['Zoph Client memory', byteLabel(sys.memProcess), 'about-mem-proc'],
      ]);
    }
  }

  function startMemoryTimer() {
    if (memoryTimer) return;
    memoryTimer = setInterval(async () => {
      if (!QuorUtils.isShown('settings')) {
        stopMemoryTimer();
        return;
      }
      try {
        const m = await callNative('app_memory');
        const mem = $('about-mem');
        const proc = $('about-mem-proc');
        if (mem) mem.textContent = memoryLine(m.used, m.total);
        if (proc) proc.textContent = byteLabel(m.process);
      } catch (_) { /* the last figures stay */ }
    }, MEMORY_PERIOD_MS);
  }

  function stopMemoryTimer() {
    if (memoryTimer) clearInterval(memoryTimer);
    memoryTimer = null;
  }

  async function refreshUsage() {
    const box = $('about-chatlogs');
    if (!box) return;
    const usage = fn('QuorTransport', 'chatLogUsage');
    if (!usage) {
      box.textContent = '-';
      return;
    }
    box.textContent = 'Checking...';
    let answer = null;
    try {
      answer = await usage();
    } catch (_) {
      answer = null;
    }
    if (!answer || answer.ok !== true) {
      box.textContent = '-';
      return;
    }
    box.textContent = '';
    box.appendChild(link(usageText(answer), openLogManager, 'Manage and delete log files'));
    if (text(answer.path)) box.appendChild(el('div', { className: 'about-chatlogs__path', text: answer.path }));
  }

  // ---- chat-log manager ----

  const dialogOpen = () => { const d = $('log-manager-dialog'); return !!(d && d.open); };

  function openLogManager() {
    const d = $('log-manager-dialog');
    if (!d || typeof d.showModal !== 'function') return;
    renderLogList();
    if (!d.open) d.showModal();
  }

  function cachedName(id) {
    const info = fn('QuorTransport', 'getCachedNameInfo');
    return info ? info(id) : null;
  }

  function online() {
    const st = mod('QuorState');
    return !!(st && typeof st.gridOnline === 'function' && st.gridOnline());
  }

  function resolveLater(op, id) {
    const ask = fn('QuorTransport', op);
    if (ask && online()) ask([id]);
  }

  function myAccount() {
    const st = mod('QuorState');
    const s = st ? st.get() : null;
    return s && s.agent && s.agent.id ? text(s.agent.id).toLowerCase() : '';
  }

  function accountLabel(agent) {
    if (!agent) return 'Older shared logs';
    const info = cachedName(agent);
    const name = info ? text(info.displayName) || text(info.label) || text(info.userName) : '';
    if (!name) resolveLater('queueNameResolve', agent);
    if (agent.toLowerCase() === myAccount()) return name ? `${name} (this account)` : 'This account';
    return name || agent;
  }

  function entryName(entry) {
    const name = text(entry.name);
    if (!UUID_RE.test(name)) return name;
    if (entry.kind === 'avatars') {
      const info = cachedName(name);
      const label = info ? text(info.userName) || text(info.label) || text(info.displayName) : '';
      if (label) return label;
      resolveLater('queueNameResolve', name);
    } else if (entry.kind === 'groups') {
      const group = fn('QuorTransport', 'getGroupName');
      const label = group ? text(group(name)) : '';
      if (label) return label;
      resolveLater('queueGroupNameResolve', name);
    }
    return name;
  }

  async function deleteLogs(agent, kind, name, description) {
    const confirm = fn('QuorUtils', 'confirm');
    if (!confirm) return;
    const yes = await confirm({
      title: 'Delete log files?',
      message: `Delete ${description}? The text files are removed from this device permanently.`,
      confirmLabel: 'Delete',
      danger: true,
    });
    if (!yes) return;
    const toast = fn('QuorUtils', 'showToast') || (() => {});
    try {
      await callNative('chat_log_delete', { agent: agent || '', kind, name: name === undefined ? null : name });
      toast('Deleted.', 'success');
    } catch (err) {
      toast((err && err.message) || text(err) || 'Could not delete the log.', 'error');
    }
    renderLogList();
    refreshUsage();
  }

  async function renderLogList() {
    const list = $('log-manager-list');
    if (!list) return;
    const message = (t) => {
      list.textContent = '';
      list.appendChild(el('div', { className: 'log-manager__empty', text: t }));
    };
    message('Loading...');
    let entries;
    try {
      const answer = await callNative('chat_log_list', {});
      entries = answer && Array.isArray(answer.logs) ? answer.logs : null;
      if (!entries) throw new Error('no list');
    } catch (_) {
      message('The log list is unavailable.');
      return;
    }
    if (!entries.length) {
      message('No log files on this device.');
      return;
    }
    list.textContent = '';
    const me = myAccount();
    const rank = (a) => (!a ? 2 : (a.toLowerCase() === me ? 0 : 1));
    const accounts = Array.from(new Set(entries.map((e) => text(e.agent))))
      .sort((a, b) => rank(a) - rank(b) || a.localeCompare(b));
    for (const agent of accounts) {
      if (accounts.length > 1) list.appendChild(el('div', { className: 'log-manager__account', text: accountLabel(agent) }));
      for (const [kind, kindLabel] of KINDS) {
        const rows = entries.filter((e) => text(e.agent) === agent && e.kind === kind);
        if (!rows.length) continue;
        list.appendChild(el('div', { className: 'log-manager__head' }, [
          el('span', { className: 'log-manager__kind', text: `${kindLabel} (${rows.length})` }),
          el('button', { type: 'button', className: 'btn btn--small btn--ghost', text: 'Delete all',
            'aria-label': `Delete all ${kindLabel.toLowerCase()}`,
            on: { click: () => deleteLogs(agent, kind, null, `ALL ${kindLabel.toLowerCase()} files in this section`) } }),
        ]));
        for (const entry of rows) {
          const file = text(entry.name);
          list.appendChild(el('div', { className: 'log-manager__row' }, [
            el('span', { className: 'log-manager__name', title: file, text: entryName(entry) }),
            el('span', { className: 'log-manager__size', text: sizeLabel(Number.isFinite(Number(entry.bytes)) ? entry.bytes : 0) }),
            el('button', { type: 'button', className: 'btn btn--small btn--ghost', text: 'Delete', 'aria-label': `Delete the log for "${file}"`,
              on: { click: () => deleteLogs(agent, kind, file, `the log for "${file}"`) } }),
          ]));
        }
      }
    }
  }

  // ---- packages and documents ----

  async function loadPackages() {
    if (packageCache) return packageCache;
    const answer = await callNative('app_packages');
    if (!answer || answer.ok !== true) throw new Error('The package list is unavailable.');
    packageCache = {
      native: Array.isArray(answer.native) ? answer.native : [],
      web: Array.isArray(answer.web) ? answer.web : [],
      templateVersion: text(answer.templateVersion),
    };
    return packageCache;
  }

  function templateNote() {
    if (!packageCache) return '';
    const v = packageCache.templateVersion;
    return `Grid messages are read and written with the grid's message template${v ? ` (version ${v})` : ''}, bundled verbatim.`;
  }

  async function fillPackages() {
    const box = $('settings-packages');
    if (!box || box.dataset.ready === '1') return;
    try {
      await loadPackages();
    } catch (_) {
      box.textContent = 'The package list is unavailable.';
      return;
    }
    box.dataset.ready = '1';
    const note = $('settings-packages-note');
    if (note) note.textContent = `${templateNote()} Everything below went into compiling this build of the viewer.`;
    box.textContent = '';
    for (const [heading, list] of [[NATIVE_HEADING, packageCache.native], ['Build tools', packageCache.web]]) {
      box.appendChild(el('h3', { className: 'packages-list__head', text: `${heading} (${list.length})` }));
      const ul = el('ul', { className: 'packages-list__rows' });
      for (const p of list) {
        ul.appendChild(el('li', { className: 'packages-list__row' }, [
          el('span', { className: 'packages-list__name', text: text(p.name) }),
          el('span', { className: 'packages-list__version', text: text(p.version) }),
        ]));
      }
      box.appendChild(ul);
    }
  }

  // Inline marks of a formatted document: **strong**, *emphasis* or _emphasis_, `code`. Built as
  // nodes, so the text stays text.
  // Inline marks of a Markdown line: strong, emphasis, code and links. Text stays text; a link
  // to a web page opens outside through the checked opener, any other link target is not a link.
  function inline(parent, line) {
    const re = /\*\*([^*]+)\*\*|\*([^*\s][^*]*)\*|_([^_\s][^_]*)_|`([^`]+)`|\[([^\]]+)\]\(([^)\s]+)\)/g;
    let at = 0;
    for (let m = re.exec(line); m; m = re.exec(line)) {
      if (m.index > at) parent.appendChild(document.createTextNode(line.slice(at, m.index)));
      if (m[5] !== undefined) {
        parent.appendChild(docLink(m[5], m[6]));
      } else {
        const tag = m[1] !== undefined ? 'strong' : m[4] !== undefined ? 'code' : 'em';
        const el = document.createElement(tag);
        el.textContent = m[1] ?? m[2] ?? m[3] ?? m[4];
        parent.appendChild(el);
      }
      at = re.lastIndex;
    }
    if (at < line.length) parent.appendChild(document.createTextNode(line.slice(at)));
  }

  function docLink(label, target) {
    if (!/^https?:\/\//i.test(target)) return document.createTextNode(label);
    const a = document.createElement('a');
    a.className = 'settings-doc__link';
    a.href = target;
    a.textContent = label;
    a.addEventListener('click', (ev) => { ev.preventDefault(); openExternal(target); });
    return a;
  }

  function codeBlock(lines) {
    const pre = document.createElement('pre');
    pre.className = 'settings-doc__code';
    const code = document.createElement('code');
    code.textContent = lines.join('\n');
    pre.appendChild(code);
    return pre;
  }

  const tableCells = (line) => line.trim().replace(/^\|/, '').replace(/\|$/, '').split('|').map((c) => c.trim());

  function docTable(head, body) {
    const wrap = document.createElement('div');
    wrap.className = 'settings-doc__table';
    const table = document.createElement('table');
    const row = (cells, tag) => {
      const tr = document.createElement('tr');
      for (const c of cells) { const td = document.createElement(tag); inline(td, c); tr.appendChild(td); }
      return tr;
    };
    const thead = document.createElement('thead');
    thead.appendChild(row(head, 'th'));
    const tbody = document.createElement('tbody');
    for (const cells of body) tbody.appendChild(row(cells, 'td'));
    table.append(thead, tbody);
    wrap.appendChild(table);
    return wrap;
  }

  const INDENTED = /^( {4}|\t)/;

  // A document written in Markdown, shown formatted: headings, paragraphs, lists, code blocks
  // (fenced or indented), tables and inline marks. Everything is built as elements and text;
  // markup written in the document (comments aside, which are dropped) shows as the text it is.
  function formatted(node, source) {
    node.textContent = '';
    let para = null;
    let list = null;
    const close = () => { para = null; list = null; };
    const lines = String(source).replace(/<!--[\s\S]*?-->/g, '').split(/\r?\n/);
    for (let i = 0; i < lines.length; i += 1) {
      const raw = lines[i];
      const line = raw.trim();
      if (line.startsWith('```')) {
        close();
        const body = [];
        for (i += 1; i < lines.length && !lines[i].trim().startsWith('```'); i += 1) body.push(lines[i]);
        node.appendChild(codeBlock(body));
        continue;
      }
      if (!line) { close(); continue; }
      if (!para && !list && INDENTED.test(raw)) {
        const body = [];
        // Blank lines inside the block belong to it; those after it do not.
        for (; i < lines.length && (INDENTED.test(lines[i]) || !lines[i].trim()); i += 1) body.push(lines[i].replace(INDENTED, ''));
        while (body.length && !body[body.length - 1].trim()) body.pop();
        i -= 1;
        node.appendChild(codeBlock(body));
        continue;
      }
      if (line.startsWith('|') && i + 1 < lines.length && /^\|?\s*:?-{3,}/.test(lines[i + 1].trim())) {
        close();
        const head = tableCells(line);
        const body = [];
        for (i += 2; i < lines.length && lines[i].trim().startsWith('|'); i += 1) body.push(tableCells(lines[i]));
        i -= 1;
        node.appendChild(docTable(head, body));
        continue;
      }
      const heading = /^(#{1,6})\s+(.*)$/.exec(line);
      const bullet = /^(?:[-*+]|\d+[.)])\s+(.*)$/.exec(line);
      if (heading) {
        close();
        const h = document.createElement(`h${Math.min(6, heading[1].length + 1)}`);
        h.className = 'settings-doc__heading';
        inline(h, heading[2]);
        node.appendChild(h);
      } else if (bullet) {
        para = null;
        if (!list) { list = document.createElement('ul'); node.appendChild(list); }
        const li = document.createElement('li');
        inline(li, bullet[1]);
        list.appendChild(li);
      } else if (list && /^\s/.test(raw)) {
        inline(list.lastChild, ` ${line}`);
      } else {
        list = null;
        if (!para) { para = document.createElement('p'); node.appendChild(para); } else para.appendChild(document.createTextNode(' '));
        inline(para, line);
      }
    }
  }

  async function loadDocument(pane) {
    if (loaded[pane]) return;
    loaded[pane] = true;
    const [cmd, id] = DOCS[pane];
    const node = $(id);
    if (node) node.textContent = 'Loading...';
    try {
      const answer = await callNative(cmd);
      const body = answer && typeof answer.text === 'string' && answer.text ? answer.text : '';
      if (node && body && FORMATTED.has(pane)) formatted(node, body);
      else if (node) node.textContent = body || 'No content.';
    } catch (_) {
      loaded[pane] = false;
      if (node) node.textContent = `Could not load ${pane}.`;
    }
  }

  // ---- copy all ----

  function aboutText() {
    const r = aboutRecord || {};
    const b = r.build && typeof r.build === 'object' ? r.build : {};
    const sys = r.system && typeof r.system === 'object' ? r.system : {};
    const support = r.support && typeof r.support === 'object' ? r.support : {};
    let head = text(r.name) || 'Zoph Client';
    if (text(r.displayVersion)) head += ` ${r.displayVersion}`;
    if (text(r.edition)) head += ` (${r.edition})`;
    const first = [
      head,
      text(r.channel) ? `Channel: ${r.channel}` : '',
      text(r.disclaimer), text(r.catchphrase), text(r.dedication),
      `Author: ${text(r.author)}`,
      text(r.homepage) ? `Homepage: ${r.homepage}` : '',
      text(support.issues) ? `Support: ${support.issues}` : '',
      'Privacy: bundled (Settings and About -> Privacy)',
    ];
    const second = [
      `Build: ${buildLabel(b)}`,
      `LTO: ${b.lto ? 'Enabled' : 'Disabled'}`,
      `Built: ${buildTime(b)}`,
      text(b.compiler) ? `Compiler: ${b.compiler}` : '',
      text(b.target) ? `Target: ${b.target}` : '',
      text(b.host) && b.host !== b.target ? `Build host: ${b.host}` : '',
    ];
    const third = [
      `OS: ${text(sys.osVersion) || text(sys.os)} (${text(sys.arch)})`,
      Number(sys.cpus) ? `Logical CPUs: ${sys.cpus}` : '',
      Number(sys.memTotal) ? `Memory: ${memoryLine(sys.memUsed, sys.memTotal)}` : '',
      Number(sys.memProcess) ? `Zoph Client memory: ${byteLabel(sys.memProcess)}` : '',
    ];
    const group = (lines) => lines.filter((l) => l !== '').join('\n');
    let out = [group(first), group(second), group(third)].join('\n\n');
    if (packageCache) {
      const pkg = (p) => `  ${text(p.name)} ${text(p.version)}`;
      out += `\n\n${['Packages:', templateNote(), '', `${NATIVE_HEADING} (${packageCache.native.length}):`,
        ...packageCache.native.map(pkg), '', `Build tools (${packageCache.web.length}):`, ...packageCache.web.map(pkg)].join('\n')}`;
    }
    return out;
  }

  function copyFallback(value) {
    const area = el('textarea', { 'aria-hidden': 'true', tabindex: '-1' });
    area.value = value;
    area.style.position = 'fixed';
    area.style.opacity = '0';
    area.style.left = '-9999px';
    document.body.appendChild(area);
    area.select();
    let ok = false;
    try {
      ok = !!document.execCommand('copy');
    } catch (_) {
      ok = false;
    }
    area.remove();
    return ok;
  }

  async function copyAll() {
    try { await loadPackages(); } catch (_) { /* copied without packages */ }
    const value = aboutText();
    let ok = false;
    try {
      if (navigator.clipboard && typeof navigator.clipboard.writeText === 'function') {
        await navigator.clipboard.writeText(value);
        ok = true;
      }
    } catch (_) {
      ok = false;
    }
    if (!ok) ok = copyFallback(value);
    const status = $('about-copy-status');
    if (status) {
      status.textContent = ok ? 'Copied!' : 'Copy failed';
      setTimeout(() => { status.textContent = ''; }, 2500);
    }
  }

  // ---- wiring ----

  function onTabKey(e) {
    const tabs = Array.from(document.querySelectorAll('.settings-tab[data-settings-tab]'));
    const i = tabs.indexOf(e.currentTarget);
    let next = -1;
    if (e.key === 'ArrowRight') next = (i + 1) % tabs.length;
    else if (e.key === 'ArrowLeft') next = (i - 1 + tabs.length) % tabs.length;
    else if (e.key === 'Home') next = 0;
    else if (e.key === 'End') next = tabs.length - 1;
    if (next < 0) return;
    e.preventDefault();
    tabs[next].focus();
    showPane(tabs[next].getAttribute('data-settings-tab'));
  }

  function init() {
    if (started) return;
    started = true;
    for (const tab of document.querySelectorAll('.settings-tab[data-settings-tab]')) {
      tab.addEventListener('click', () => showPane(tab.getAttribute('data-settings-tab')));
      tab.addEventListener('keydown', onTabKey);
    }
    const copy = $('about-copy');
    if (copy) copy.addEventListener('click', copyAll);
    const close = $('log-manager-close');
    if (close) {
      close.addEventListener('click', () => {
        const dismiss = fn('QuorUtils', 'dismissDialog');
        const d = $('log-manager-dialog');
        if (d && d.open && dismiss) dismiss(d);
      });
    }
    const check = $('about-check-update');
    if (check) {
      check.addEventListener('click', () => {
        const run = fn('QuorUpdater', 'checkManual');
        if (run) run($('about-update-status'));
      });
    }
    const on = fn('QuorTransport', 'on');
    if (on) {
      for (const ev of ['names-updated', 'group-names']) on(ev, () => { if (dialogOpen()) renderLogList(); });
    }
    buildForm();
    const onChange = fn('QuorSettings', 'onChange');
    if (onChange) onChange(settingChanged);
  }

  function activate() {
    buildForm();
    showPane(current);
  }

  return { init, activate };
})();
QuorUtils.provide('QuorSettingsUI', QuorSettingsUI);
