// The page global of the shell: window.__ZOPH__. The same script runs in the desktop window
// (injected before any page script) and in the browser host (loaded by the page as its first
// script); the page cannot tell the two apart.
//   invoke(cmd, args)      -> Promise of the JSON answer, rejected with the error text
//   listen(eventName, cb)  -> Promise of an unlisten function; cb receives the payload
//   opener.openUrl(url), process.exit(code), process.restart(), app.getName(), app.getVersion()
// Wire format: {"id", "cmd", "args"} out; {"id", "ok"} | {"id", "error"} and
// {"event", "payload"} in.
(function () {
  'use strict';
  if (window.__ZOPH__) return;

  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;

  function receive(text) {
    let msg;
    try {
      msg = JSON.parse(text);
    } catch (_) {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    if (typeof msg.event === 'string') {
      const set = listeners.get(msg.event);
      if (!set) return;
      for (const cb of Array.from(set)) {
        try {
          cb(msg.payload);
        } catch (err) {
          setTimeout(() => { throw err; });
        }
      }
      return;
    }
    const call = pending.get(msg.id);
    if (!call) return;
    pending.delete(msg.id);
    if (Object.prototype.hasOwnProperty.call(msg, 'error')) call.reject(String(msg.error));
    else call.resolve(msg.ok === undefined ? null : msg.ok);
  }

  function failAll(text) {
    for (const call of pending.values()) call.reject(text);
    pending.clear();
  }

  // Desktop window: the shell's relay listens on the document in its own script world.
  function desktopTransport() {
    document.addEventListener('zoph:answer', (e) => {
      if (typeof e.detail === 'string') receive(e.detail);
    });
    return (text) => document.dispatchEvent(new CustomEvent('zoph:call', { detail: text }));
  }

  // Browser host: the page was opened at the printed address, whose token opens the command
  // channel. The page keeps it for this tab (a reload finds it again) and takes it out of the
  // address bar and the history; no cookie holds it, so no other server on this host sees it.
  const TOKEN_KEY = 'zoph-ipc-token';
  function takeToken() {
    let token = '';
    try {
      const url = new URL(location.href);
      token = url.searchParams.get('token') || '';
      if (url.searchParams.has('token')) {
        url.searchParams.delete('token');
        history.replaceState(history.state, '', url.pathname + url.search + url.hash);
      }
    } catch (_) { /* no usable address: fall back to the kept token */ }
    try {
      if (token) sessionStorage.setItem(TOKEN_KEY, token);
      else token = sessionStorage.getItem(TOKEN_KEY) || '';
    } catch (_) { /* storage refused: the token lives only in this page */ }
    // Only a token the host could have printed can travel as a subprotocol.
    return /^[0-9A-Za-z]+$/.test(token) ? token : '';
  }

  // One WebSocket at /ipc of the page's own origin, reopened when it drops. The token goes as
  // one of the offered subprotocols; the host answers with its own name only.
  function socketTransport() {
    const token = takeToken();
    let socket = null;
    let queue = [];
    let retry = 500;
    keyMissing = !token;
    if (!token) {
      return (text) => {
        let id = null;
        try { id = JSON.parse(text).id; } catch (_) { /* our own text */ }
        receive(JSON.stringify({ id, error: 'this page was opened without its address: open the address the client printed' }));
      };
    }
    function open() {
      socket = new WebSocket((location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/ipc',
        ['zoph-ipc', 'zoph-token.' + token]);
      socket.addEventListener('open', () => {
        retry = 500;
        const waiting = queue;
        queue = [];
        for (const text of waiting) socket.send(text);
      });
      socket.addEventListener('message', (e) => {
        if (typeof e.data === 'string') receive(e.data);
      });
      socket.addEventListener('close', () => {
        socket = null;
        failAll('connection to the client was lost');
        setTimeout(open, retry);
        retry = Math.min(retry * 2, 8000);
      });
    }
    open();
    return (text) => {
      if (socket && socket.readyState === WebSocket.OPEN) socket.send(text);
      else queue.push(text);
    };
  }

  const desktop = location.protocol === 'zoph:';
  // True when this page was opened at the host's address without its token.
  let keyMissing = false;
  const send = desktop ? desktopTransport() : socketTransport();

  // The host refuses a page message above this size; the largest real command is far smaller.
  const MAX_MESSAGE_BYTES = 4 * 1024 * 1024;
  // The UTF-8 size of a message; counted only when the text could be over the limit.
  function messageBytes(text) {
    if (text.length * 3 <= MAX_MESSAGE_BYTES) return text.length;
    return new TextEncoder().encode(text).length;
  }

  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      if (typeof cmd !== 'string' || cmd === '') {
        reject('command name must be a non-empty text');
        return;
      }
      let text;
      const id = nextId++;
      try {
        text = JSON.stringify({ id, cmd, args: args === undefined || args === null ? {} : args });
      } catch (err) {
        reject('arguments of ' + cmd + ' cannot be sent: ' + (err && err.message ? err.message : err));
        return;
      }
      const size = messageBytes(text);
      if (size > MAX_MESSAGE_BYTES) {
        reject('arguments of ' + cmd + ' are too large to send (' + size + ' bytes, at most ' + MAX_MESSAGE_BYTES + ')');
        return;
      }
      pending.set(id, { resolve, reject });
      send(text);
    });
  }

  function listen(name, cb) {
    if (typeof name !== 'string' || typeof cb !== 'function') {
      return Promise.reject('listen needs an event name and a function');
    }
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = (payload) => cb(payload);
    set.add(entry);
    return Promise.resolve(() => {
      const s = listeners.get(name);
      if (!s) return;
      s.delete(entry);
      if (s.size === 0) listeners.delete(name);
    });
  }

  const api = Object.freeze({
    invoke,
    listen,
    keyMissing,
    opener: Object.freeze({ openUrl: (url) => invoke('plugin:opener|open_url', { url: String(url) }) }),
    process: Object.freeze({
      exit: (code) => invoke('plugin:process|exit', { code: Number(code) || 0 }),
      restart: () => invoke('plugin:process|restart', {}),
    }),
    app: Object.freeze({
      getName: () => invoke('plugin:app|name', {}),
      getVersion: () => invoke('plugin:app|version', {}),
    }),
  });
  Object.defineProperty(window, '__ZOPH__', { value: api, writable: false, configurable: false, enumerable: false });

  // In the desktop window a link meant for a new window (target "_blank", or Ctrl or Shift held)
  // or leading away from the page's own origin opens with the system's handler instead; the
  // window stays on its page. A browser does this itself.
  if (desktop) {
    window.addEventListener('click', (e) => {
      if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
      const link = e.target && e.target.closest ? e.target.closest('a[href]') : null;
      if (!link) return;
      let url;
      try {
        url = new URL(link.href, location.href);
      } catch (_) {
        return;
      }
      if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
      const away = url.protocol !== location.protocol || url.host !== location.host;
      if (link.target !== '_blank' && !e.ctrlKey && !e.shiftKey && !away) return;
      e.preventDefault();
      api.opener.openUrl(url.href).catch(() => {});
    });
  }
})();
