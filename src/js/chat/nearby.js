/*
 * QuorGaming, the nearby chat pane: drawing chat lines with links and previews, emoji, pings,
 * sending, and the offers and prompts shown above it.
 */
var QuorGamingParts = QuorGamingParts || {};
QuorGamingParts.nearby = (shared) => {
  'use strict';

  const { m, $, isObj, glob, utils, toast, nextFrame, clampNum, el, gridWords, openExternal, storeState } = shared;
  // From the other sections, bound once every section is loaded.
  let saveLoose, playUiSound, isBlockedId, accountNames;
  shared.link(() => ({ saveLoose, playUiSound, isBlockedId, accountNames } = shared));
  // Counts what is left of the composer's limit again, after the input is emptied or refilled.
  let countNearby = () => {};

  // ---- nearby chat pane ---------------------------------------------------------------

  const EMOJI = ('😀 😃 😄 😁 😆 😅 😂 🤣 😊 🙂 🙃 😉 😍 🥰 😘 😎 🤩 🥳 😭 🥺 😢 😡 🤬 😱 😴 🤔 🫡 🫠 💀 👀 🙄 😇 🤭 🤫 😈 ❤️ 🩷 🧡 💛 💚 '
    + '💙 🩵 💜 🖤 🤍 🤎 💔 💕 💞 💓 💗 💖 💘 👍 👎 👏 🙌 🫶 🤝 🙏 💪 ✌️ 🤞 👌 🤌 👋 🤟 🤘 🖕 💅 🔥 ✨ ⭐ 🌟 💫 ⚡ 💥 💯 ✅ ❌ ❗ ❓ 🎉 🎊 🎵 🎶 🌈 🍌').split(' ');
  const EMOJI_ONLY_MAX = 27;
  const NEAR_BOTTOM_PX = 55;

  function isObjectChat(msg) {
    const src = String(msg.source !== undefined ? msg.source : (msg.sourceType !== undefined ? msg.sourceType : (msg.source_type !== undefined ? msg.source_type : ''))).toLowerCase();
    if (src === 'object' || src === '1' || src === '2') return true;
    if (msg.objectId || msg.object_id) return true;
    return !!(msg.fromId && msg.ownerId && String(msg.fromId).toLowerCase() !== String(msg.ownerId).toLowerCase());
  }

  function isBlockedMessage(msg) {
    if (m.prefs.hideBlockedMessages === false) return false;
    return isBlockedId(msg.fromId || msg.agentId);
  }

  // The filtered history is kept between draws: lines are added at the end of the store and
  // dropped from its front, so a draw filters only the lines added since the last one.
  const chatView = { all: null, key: '', shown: [], last: null, seq: new WeakMap(), next: 0 };

  function visibleChat() {
    const s = glob('QuorState');
    const all = s ? (s.get().chatMessages || []) : [];
    const limit = clampNum(m.prefs.chatHistoryLimit, 500, 10000, 2000);
    const keep = (msg) => isObj(msg) && (m.prefs.showObjectChat !== false || !isObjectChat(msg)) && !isBlockedMessage(msg);
    const v = chatView;
    const key = `${m.prefs.showObjectChat !== false}:${m.prefs.hideBlockedMessages !== false}`;
    let from = -1;
    if (v.all === all && v.key === key && (!all.length || isObj(all[0]))) {
      // After the last line seen; when that is gone, or the front is unknown, start over.
      from = v.last === null ? 0 : all.lastIndexOf(v.last) + 1;
      if ((from === 0 && v.last !== null) || (from > 0 && !v.seq.has(all[0]))) from = -1;
    }
    if (from < 0) {
      v.all = all;
      v.key = key;
      v.shown = [];
      from = 0;
    }
    // Lines no longer in the store leave the front of the view.
    const firstSeq = all.length && v.seq.has(all[0]) ? v.seq.get(all[0]) : Infinity;
    let drop = 0;
    while (drop < v.shown.length && v.seq.get(v.shown[drop]) < firstSeq) drop += 1;
    if (drop) v.shown = v.shown.slice(drop);
    for (let i = from; i < all.length; i += 1) {
      const msg = all[i];
      if (isObj(msg) && !v.seq.has(msg)) v.seq.set(msg, v.next++);
      if (keep(msg)) v.shown.push(msg);
    }
    v.last = all.length ? all[all.length - 1] : null;
    return { all, shown: v.shown.length > limit ? v.shown.slice(-limit) : v.shown.slice() };
  }

  // The hue of a resident's name: FNV-1a over the UTF-16 code units, spread by the golden angle.
  function nameHue(text) {
    let h = 2166136261;
    for (let i = 0; i < text.length; i += 1) {
      h ^= text.charCodeAt(i);
      h = Math.imul(h, 16777619);
    }
    return Math.round(((h >>> 0) * 137.508) % 360) % 360;
  }

  const PICTO = /\p{Extended_Pictographic}/u;
  const REGIONAL = /\p{Regional_Indicator}/u;
  const EMOJI_PART = /^(?:\p{Extended_Pictographic}|\p{Regional_Indicator}|\p{Emoji_Modifier}|\u200D|\uFE0E|\uFE0F|\u20E3|[#*0-9]|[\u{E0020}-\u{E007F}])+$/u;

  // Only emoji parts and spaces; a space before a joiner, a variation selector, a keycap mark,
  // a skin tone or a tag makes one character with it, which is no emoji.
  const EMOJI_OR_SPACE = /^[\p{Extended_Pictographic}\p{Regional_Indicator}\p{Emoji_Modifier}\u200D\uFE0E\uFE0F\u20E3#*0-9\u{E0020}-\u{E007F}\s]+$/u;
  const SPACE_JOINED = /\s[\p{Emoji_Modifier}\u200D\uFE0E\uFE0F\u20E3\u{E0020}-\u{E007F}]/u;

  // The number of emoji when a text is emoji alone (counted up to one past `most`), else 0. The
  // browser's grapheme splitter costs in proportion to the whole text at every step, so it is
  // given the text's space-separated words one by one, and no more than `most` + 1 emoji in all.
  function emojiOnlyCount(text, most = EMOJI_ONLY_MAX) {
    const t = String(text || '').trim();
    if (!t || !EMOJI_OR_SPACE.test(t) || SPACE_JOINED.test(t)) return 0;
    if (m.segmenter === undefined) {
      try {
        m.segmenter = typeof Intl !== 'undefined' && Intl.Segmenter ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;
      } catch (_) { m.segmenter = null; }
    }
    let count = 0;
    for (const word of t.split(/\s+/)) {
      const clusters = m.segmenter ? m.segmenter.segment(word) : Array.from(word, (segment) => ({ segment }));
      for (const { segment: c } of clusters) {
        if (!(PICTO.test(c) || REGIONAL.test(c) || c.includes('\u20E3')) || !EMOJI_PART.test(c)) return 0;
        count += 1;
        if (count > most) return count;
      }
    }
    return count;
  }

  // Web and location links become links, found as everywhere else (QuorSlurl); a location link
  // shows the place, a web link opens through the shell's own opener (which asks first when the
  // preference says so). Answers the first web link, for its preview. Every link needs "://" or
  // "@", so a line without either is plain text (most lines). In the pane's list (`inList`) the
  // list's one click handler opens the links (onChatActivate); elsewhere each link has its own.
  function appendChatText(parent, text, inList = false, slurl = glob('QuorSlurl')) {
    if (!slurl || (!text.includes('://') && !text.includes('@'))) { parent.appendChild(document.createTextNode(text)); return ''; }
    let first = '';
    for (const seg of slurl.scanLinks(text)) {
      if (seg.type !== 'link') { parent.appendChild(document.createTextNode(seg.text)); continue; }
      const a = slurl.anchorFor(seg);
      a.classList.add('gaming-link');
      const web = seg.kind === 'http';
      if (inList) {
        a.setAttribute('data-chat-open', web ? 'web' : 'place');
        a.setAttribute('data-chat-url', seg.url);
      } else {
        a.addEventListener('click', (ev) => { ev.preventDefault(); openChatLink(web ? 'web' : 'place', seg.url, slurl); });
      }
      parent.appendChild(a);
      if (web && !first) first = seg.url;
    }
    return first;
  }

  function openChatLink(kind, url, slurl = glob('QuorSlurl')) {
    if (kind === 'web') openExternal(url);
    else if (slurl) slurl.openLink(url);
  }

  // The pane's lines are opened by the list's handlers: a name opens the profile, a link or a
  // preview card its address (click, or Enter or Space on a card).
  function onChatActivate(ev) {
    const t = ev.target && ev.target.closest ? ev.target.closest('[data-chat-open], [data-profile-id]') : null;
    if (!t) return;
    if (ev.type === 'keydown') {
      if (!t.classList.contains('gaming-link-preview') || (ev.key !== 'Enter' && ev.key !== ' ')) return;
    }
    if (t.hasAttribute('data-profile-id')) {
      const profile = glob('QuorProfile');
      if (profile && typeof profile.openAvatar === 'function') profile.openAvatar(t.getAttribute('data-profile-id'));
      return;
    }
    ev.preventDefault();
    openChatLink(t.getAttribute('data-chat-open'), t.getAttribute('data-chat-url'));
  }

  function youTubeId(u) {
    const host = u.hostname.toLowerCase();
    const seg = u.pathname.split('/').filter(Boolean);
    if (host === 'youtu.be') return seg[0] || '';
    if (host === 'youtube.com' || host.endsWith('.youtube.com')) {
      if (u.pathname === '/watch') return u.searchParams.get('v') || '';
      if ((seg[0] === 'shorts' || seg[0] === 'embed') && seg[1]) return seg[1];
    }
    return '';
  }

  function linkPreview(address) {
    let u;
    try { u = new URL(address); } catch (_) { return null; }
    const id = youTubeId(u);
    const host = u.hostname.replace(/^www\./i, '');
    const card = el('div', { className: 'gaming-link-preview', role: 'button', tabindex: '0', title: id ? 'Open YouTube video' : `Open ${host}` });
    if (id) {
      const thumb = el('img', { className: 'gaming-link-preview__thumb', alt: 'YouTube preview' });
      QuorPictures.show(thumb, `https://i.ytimg.com/vi/${encodeURIComponent(id)}/hqdefault.jpg`);
      card.appendChild(thumb);
      card.appendChild(el('span', { className: 'gaming-link-preview__kind', text: 'YouTube' }));
    } else {
      // A numeric address has no name to take two letters from; one on this machine says so.
      const numeric = /^\[.*\]$|^[\d.]+$/.test(host);
      const loopback = (numeric && host.startsWith('127.')) || host === '[::1]' || host.toLowerCase() === 'localhost';
      const kind = loopback ? 'This computer' : host.includes('spotify') ? 'Spotify' : 'Web link';
      card.appendChild(el('span', { className: 'gaming-link-preview__stub', text: numeric ? 'IP' : host.slice(0, 2).toUpperCase() }));
      card.appendChild(el('span', { className: 'gaming-link-preview__kind', text: kind }));
    }
    card.appendChild(el('span', { className: 'gaming-link-preview__url', text: address }));
    card.setAttribute('data-chat-open', 'web');
    card.setAttribute('data-chat-url', address);
    return card;
  }

  // The hour and minute of a line, formatted once per minute shown (the formatter is slow and a
  // burst of lines shares its minute); the same for the hue of a name.
  const timeTexts = new Map();
  const nameHues = new Map();
  const CACHE_MAX = 1000;
  function remembered(cache, key, make) {
    let v = cache.get(key);
    if (v === undefined) {
      if (cache.size >= CACHE_MAX) cache.clear();
      v = make();
      cache.set(key, v);
    }
    return v;
  }

  function chatTime(ts) {
    const hour12 = m.prefs.clockFormat === '12' ? true : (m.prefs.clockFormat === '24' ? false : undefined);
    const at = ts || Date.now();
    return remembered(timeTexts, `${Math.floor(at / 60000)}:${hour12}`, () => {
      const u = utils();
      if (u && typeof u.formatTime === 'function') return u.formatTime(at, hour12);
      return new Date(at).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', hour12 });
    });
  }

  // The modules a line uses, looked up once per draw.
  // The resident's own lines carry the name the account button shows, the same all session: the
  // name the grid sends with each line changes once display names arrive.
  const lineContext = () => ({
    names: glob('QuorTransport'), profile: glob('QuorProfile'), slurl: glob('QuorSlurl'),
    self: accountNames(storeState().agent).display,
  });

  function chatLine(msg, ctx = lineContext()) {
    const system = !msg || msg.type === 'system' || msg.source === 'system' || ['motd', 'region-message', 'radar'].includes(msg.kind);
    const rec = msg || {};
    let text = String(rec.text === undefined || rec.text === null ? '' : rec.text);
    const emote = !system && rec.emote && text.startsWith('/me');
    const row = el('div', { className: `gaming-chat-line${system ? ' gaming-chat-line--system' : ''}${rec.outgoing ? ' gaming-chat-line--outgoing' : ''}${emote ? ' gaming-chat-line--emote' : ''}` });
    // A radar line names its resident: from the name cache when the line came without one.
    const names = ctx.names;
    const cached = rec.kind === 'radar' && !rec.fromName && rec.fromId && names && typeof names.getCachedName === 'function' ? names.getCachedName(rec.fromId) : '';
    const own = !system && rec.outgoing === true && ctx.self;
    const lineName = (own ? ctx.self : rec.fromName) || cached || (rec.kind === 'radar' && rec.fromId ? 'Loading...' : '');
    if (!system || lineName) {
      const name = lineName || (system ? gridWords().replace(/^t/, 'T') : 'Resident');
      const btn = el('button', { type: 'button', className: 'gaming-chat-name gaming-chat-name--button', text: name, title: name });
      if (!system) {
        const who = String(rec.fromId || rec.fromName || '');
        btn.style.setProperty('--name-h', remembered(nameHues, who, () => String(nameHue(who))));
      }
      const profile = ctx.profile;
      if (rec.fromId && rec.source !== 'object' && profile && typeof profile.openAvatar === 'function') {
        btn.setAttribute('data-profile-id', String(rec.fromId));
      } else {
        btn.disabled = true;
      }
      const meta = el('span', { className: 'gaming-chat-meta' }, [btn]);
      if (!system && (rec.type === 'whisper' || rec.type === 'shout')) {
        meta.appendChild(el('span', { className: `gaming-chat-tag gaming-chat-tag--${rec.type}`, text: rec.type === 'whisper' ? 'whispers' : 'shouts' }));
      }
      if (m.prefs.messageTimestamps !== false) meta.appendChild(el('span', { className: 'gaming-chat-time', text: chatTime(rec.timestamp) }));
      row.appendChild(meta);
    } else if (m.prefs.messageTimestamps !== false && rec.timestamp) {
      row.appendChild(el('span', { className: 'gaming-chat-meta' }, [el('span', { className: 'gaming-chat-time', text: chatTime(rec.timestamp) })]));
    }
    // An emote reads "<name> <action>": the name is the line's name, so the text keeps the action.
    if (emote) text = text.slice(3).trimStart();
    const textEl = el('span', { className: 'gaming-chat-text' });
    const emoji = emojiOnlyCount(text);
    if (emoji > 0 && emoji <= EMOJI_ONLY_MAX) {
      textEl.classList.add('gaming-chat-text--emoji-only');
      textEl.setAttribute('data-emoji-count', String(emoji));
    }
    const first = appendChatText(textEl, text, true, ctx.slurl);
    row.appendChild(textEl);
    if (first) { const card = linkPreview(first); if (card) row.appendChild(card); }
    // The log is one Tab stop: its lines and their controls are reached with the arrow keys.
    row.tabIndex = -1;
    for (const c of lineControls(row)) c.tabIndex = -1;
    if (msg) { chatKeys.lines.set(msg, row); chatKeys.msgs.set(row, msg); }
    return row;
  }

  // ---- the log from the keyboard: one Tab stop, arrow keys inside ----

  // The line that holds the Tab stop is the one last focused while it is drawn, else the newest.
  // Up and Down (Home, End, Page Up, Page Down) move between lines; Right goes into a line's
  // name, links and preview and on through them, Left back to the line.
  const chatKeys = { lines: new WeakMap(), msgs: new WeakMap(), stopMsg: null, stop: null };
  const PAGE_LINES = 10;

  function lineControls(row) {
    return Array.from(row.querySelectorAll('a[href], button:not(:disabled), [role="button"]'));
  }

  function setChatStop(line) {
    if (chatKeys.stop === line) return;
    if (chatKeys.stop) chatKeys.stop.tabIndex = -1;
    chatKeys.stop = line;
    if (line) line.tabIndex = 0;
  }

  function placeChatStop(list, refocus) {
    const kept = chatKeys.stopMsg && chatKeys.lines.get(chatKeys.stopMsg);
    const line = kept && kept.parentNode === list ? kept : list.querySelector('.gaming-chat-line:last-child');
    if (!line) { chatKeys.stop = null; return; }
    setChatStop(line);
    if (refocus) line.focus({ preventScroll: true });
  }

  function focusChatLine(line) {
    if (!line) return;
    setChatStop(line);
    line.focus();
  }

  function onChatKey(ev) {
    const list = ev.currentTarget;
    const line = ev.target.closest && ev.target.closest('.gaming-chat-line');
    if (!line || line.parentNode !== list || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    const lines = () => Array.from(list.children).filter((e) => e.classList.contains('gaming-chat-line'));
    const step = (n) => {
      const all = lines();
      const i = all.indexOf(line);
      return all[Math.max(0, Math.min(all.length - 1, i + n))];
    };
    let next = null;
    switch (ev.key) {
      case 'ArrowUp': next = step(-1); break;
      case 'ArrowDown': next = step(1); break;
      case 'PageUp': next = step(-PAGE_LINES); break;
      case 'PageDown': next = step(PAGE_LINES); break;
      case 'Home': next = lines()[0]; break;
      case 'End': next = lines().pop(); break;
      case 'ArrowRight':
      case 'ArrowLeft': {
        const controls = lineControls(line);
        const at = controls.indexOf(ev.target);
        const to = ev.key === 'ArrowRight' ? controls[at + 1] : (at > 0 ? controls[at - 1] : (at === 0 ? line : null));
        if (to) { ev.preventDefault(); to.focus(); }
        return;
      }
      default: return;
    }
    ev.preventDefault();
    focusChatLine(next);
  }

  function wireChatKeys(list) {
    list.addEventListener('keydown', onChatKey);
    list.addEventListener('focusin', (ev) => {
      const line = ev.target.closest && ev.target.closest('.gaming-chat-line');
      if (!line || line.parentNode !== list) return;
      setChatStop(line);
      chatKeys.stopMsg = chatKeys.msgs.get(line) || null;
    });
  }

  // How many of the drawn lines lead the shown ones when the shown ones are the drawn ones
  // with lines dropped at the front and new lines added at the end (a burst of new chat);
  // -1 when the list changed in any other way.
  function droppedInFront(drawn, shown) {
    if (!drawn.length || !shown.length) return -1;
    const front = drawn.indexOf(shown[0]);
    if (front < 0) return -1;
    const kept = drawn.length - front;
    if (kept > shown.length) return -1;
    for (let i = 0; i < kept; i += 1) if (drawn[front + i] !== shown[i]) return -1;
    return front;
  }

  function drawChat(force) {
    const list = $('gaming-chat-messages');
    if (!list) return;
    const { all, shown } = visibleChat();
    const last = shown[shown.length - 1];
    const store = glob('QuorState');
    const online = !!(store && store.get().connected);
    const sig = last ? `${all.length}:${last.id}:${String(last.text || '').length}` : `${all.length}::${online ? 'on' : ''}`;
    if (!force && sig === m.chatSig) return;
    m.chatSig = sig;
    const hadFocus = typeof document !== 'undefined' && list.contains(document.activeElement);
    if (!shown.length) {
      m.chatDrawn = [];
      chatKeys.stop = null;
      const empty = online ? 'Nothing has been said nearby yet.' : 'Nearby chat will appear here after you log in.';
      list.replaceChildren(el('p', { className: 'gaming-chat-empty', text: empty }));
      followChat(list);
      return;
    }
    // New lines only: the burst is appended and the oldest lines removed, in one DOM pass,
    // instead of redrawing every line of the history.
    const front = m.chatStale ? -1 : droppedInFront(m.chatDrawn, shown);
    m.chatStale = false;
    const frag = document.createDocumentFragment();
    const ctx = lineContext();
    if (front >= 0 && list.childElementCount === m.chatDrawn.length) {
      for (let i = m.chatDrawn.length - front; i < shown.length; i += 1) frag.appendChild(chatLine(shown[i], ctx));
      for (let i = 0; i < front; i += 1) list.firstElementChild.remove();
      list.appendChild(frag);
    } else {
      for (const msg of shown) frag.appendChild(chatLine(msg, ctx));
      list.replaceChildren(frag);
    }
    m.chatDrawn = shown;
    placeChatStop(list, hadFocus && !list.contains(document.activeElement));
    followChat(list);
  }

  // ---- following the newest line ----
  // The log follows the newest line until the resident scrolls up to read: every draw, a line
  // that grows after it is drawn (lines out of view are laid out only once they come into view,
  // and a preview's picture arrives later) and the log coming into view or changing size (a
  // reload, a narrower window) bring it back to its foot. Scrolled up, it stays where the
  // resident reads and a sign under it says that newer lines are below; scrolling back down,
  // the sign, or a line the resident says follows again.
  const FOLLOW_FRAMES = 4;
  const chatNear = (list) => list.scrollHeight - list.scrollTop - list.clientHeight <= NEAR_BOTTOM_PX;

  function followChat(list, frames = FOLLOW_FRAMES) {
    if (m.chatFollow !== false && list.clientHeight > 0) {
      list.scrollTop = list.scrollHeight;
      // Lines that come into view take their real height in the frames that follow.
      if (frames > 0) nextFrame(() => { if (list.scrollHeight - list.scrollTop - list.clientHeight > 1) followChat(list, frames - 1); });
    }
    showNewerSign(list);
  }

  function showNewerSign(list) {
    const sign = $('gaming-chat-newer');
    if (sign) sign.hidden = list.clientHeight === 0 || chatNear(list);
  }

  function followNewest() {
    m.chatFollow = true;
    const list = $('gaming-chat-messages');
    if (list) followChat(list);
  }

  function wireChatFollow(list) {
    // Only a move up (the resident's wheel, keys or scroll bar) stops the following; lines
    // growing under the log leave it where it was, and it goes on to the foot.
    let lastTop = 0;
    list.addEventListener('scroll', () => {
      // A log out of view (a hidden workspace) has no scroll position of its own to read.
      if (list.clientHeight === 0) return;
      if (chatNear(list)) m.chatFollow = true;
      else if (list.scrollTop < lastTop - 1) m.chatFollow = false;
      else if (m.chatFollow !== false) list.scrollTop = list.scrollHeight;
      lastTop = list.scrollTop;
      showNewerSign(list);
    }, { passive: true });
    list.addEventListener('load', () => followChat(list), true);
    if (typeof ResizeObserver === 'function') new ResizeObserver(() => followChat(list)).observe(list);
  }

  // The drawn lines no longer show what they should (a line changed, the look or the block
  // list changed): the next draw redraws every line.
  function chatStale() {
    m.chatStale = true;
    m.chatSig = '';
    chatView.all = null;
  }

  // Forced draws of a burst of lines are done once, on the next frame.
  function forceChatDraw() {
    if (m.chatDrawPending) return;
    m.chatDrawPending = true;
    nextFrame(() => { m.chatDrawPending = false; drawChat(true); });
  }

  function chatPings(msg) {
    if (!isObj(msg) || m.loose.pingsMuted === '1') return;
    const vol = clampNum(m.prefs.nearbyChatVolume, 0, 100, 100);
    if (vol <= 0 || msg.outgoing || !String(msg.text || '').trim()) return;
    if ((m.prefs.showObjectChat === false && isObjectChat(msg)) || isBlockedMessage(msg)) return;
    if (String(msg.fromName || '').toLowerCase() === 'system' || msg.kind === 'radar' || msg.kind === 'status') return;
    const keep = m.loose.uiVolume;
    m.loose.uiVolume = String(clampNum(keep, 0, 100, 50) * (vol / 100));
    try { playUiSound('receive', 90); } finally { m.loose.uiVolume = keep; }
  }

  function insertEmoji(emoji) {
    const input = $('gaming-chat-input');
    if (!input) return;
    const start = typeof input.selectionStart === 'number' ? input.selectionStart : input.value.length;
    const end = typeof input.selectionEnd === 'number' ? input.selectionEnd : start;
    input.value = input.value.slice(0, start) + emoji + input.value.slice(end);
    const caret = start + emoji.length;
    input.focus();
    try { input.setSelectionRange(caret, caret); } catch (_) { /* not a text field */ }
    input.dispatchEvent(new Event('input', { bubbles: true }));
  }

  function setEmojiPicker(open) {
    const picker = $('gaming-emoji-picker');
    const btn = $('gaming-chat-emoji');
    if (!picker || !btn) return;
    if (open && !picker.querySelector('.gaming-emoji-option')) {
      const grid = el('div', { className: 'gaming-emoji-grid', role: 'listbox' });
      for (const e of EMOJI) {
        const b = el('button', { type: 'button', className: 'gaming-emoji-option', role: 'option', 'aria-label': `Insert ${e}`, text: e });
        b.addEventListener('click', () => insertEmoji(e));
        grid.appendChild(b);
      }
      picker.appendChild(grid);
    }
    picker.hidden = !open;
    btn.setAttribute('aria-expanded', open ? 'true' : 'false');
    btn.classList.toggle('gaming-chat-emoji-btn--active', !!open);
  }

  function sendNearby(ev) {
    if (ev) ev.preventDefault();
    setEmojiPicker(false);
    const input = $('gaming-chat-input');
    const text = input ? input.value.trim() : '';
    if (!text) return;
    const s = glob('QuorState');
    if (!s || !s.gridOnline()) { toast(`Not connected to ${gridWords()}.`, 'warning'); return; }
    try {
      const volume = ($('gaming-chat-volume') && $('gaming-chat-volume').value) || 'normal';
      const sent = QuorTransport.sendChat(text, { type: volume });
      followNewest();
      playUiSound('sent', 40);
      input.value = '';
      countNearby();
      input.focus();
      Promise.resolve(sent).catch((err) => {
        // Not said: the line returns to the input unless something new was typed.
        if (!input.value) { input.value = text; countNearby(); }
        toast(`Not sent: ${(err && err.message) || String(err || 'the line could not be sent.')}`, 'warning');
      });
    } catch (err) {
      toast((err && err.message) || String(err), 'error');
    }
  }

  function buildNearbyPane() {
    const pane = $('gaming-pane-nearby');
    if (!pane || $('gaming-chat-messages')) return;
    const ping = el('input', { type: 'checkbox', id: 'gaming-nearby-ping-toggle' });
    ping.checked = m.loose.pingsMuted !== '1';
    ping.addEventListener('change', () => { m.loose.pingsMuted = ping.checked ? '0' : '1'; saveLoose(); });
    const head = el('header', { className: 'gaming-pane__head' }, [
      el('h2', { className: 'gaming-pane__title', text: 'Nearby Chat' }),
      el('button', { type: 'button', id: 'gaming-nearby-mic-icon', className: 'icon-btn', title: 'Nearby voice microphone', text: '🎙' }),
      el('button', { type: 'button', id: 'gaming-nearby-deafen', className: 'icon-btn', title: 'Deafen nearby voice', text: '🔇' }),
      el('label', { className: 'gaming-nearby-ping' }, [ping, document.createTextNode(' Nearby chat pings')]),
    ]);
    const list = el('div', {
      id: 'gaming-chat-messages', className: 'gaming-chat-list', role: 'log', 'aria-live': 'polite',
      'aria-label': 'Nearby chat lines: arrow keys move between lines, right arrow to a line\'s links',
    });
    wireChatKeys(list);
    wireChatFollow(list);
    list.addEventListener('click', onChatActivate);
    list.addEventListener('keydown', onChatActivate);
    const volume = el('select', { id: 'gaming-chat-volume', 'aria-label': 'Chat volume' }, [
      el('option', { value: 'normal', text: 'Say' }), el('option', { value: 'whisper', text: 'Whisper' }), el('option', { value: 'shout', text: 'Shout' }),
    ]);
    const input = el('input', { type: 'text', id: 'gaming-chat-input', maxlength: '1024', placeholder: 'Type nearby chat…', 'aria-label': 'Nearby chat message', autocomplete: 'off' });
    const emojiBtn = el('button', { type: 'button', id: 'gaming-chat-emoji', className: 'gaming-chat-emoji-btn', 'aria-expanded': 'false', 'aria-controls': 'gaming-emoji-picker', title: 'Emoji', text: '☺' });
    const form = el('form', { id: 'gaming-chat-form', className: 'gaming-chat-form', autocomplete: 'off' }, [
      volume, input, emojiBtn, el('button', { type: 'submit', className: 'btn btn--primary', text: 'Send' }),
    ]);
    const closePicker = el('button', { type: 'button', className: 'gaming-emoji-close', 'aria-label': 'Close emoji picker', text: '×' });
    const picker = el('div', { id: 'gaming-emoji-picker', className: 'gaming-emoji-picker', hidden: true }, [closePicker]);
    const tip = el('p', { className: 'gaming-chat-tip', text: 'Enter sends. Emoji-only messages are enlarged when short. Web links are clickable; YouTube links get a visual preview.' });
    // Items other residents offer: the chat view's prompt rows, answered here (Accept / Decline).
    const offers = el('div', { id: 'gaming-chat-offers', className: 'gaming-chat-offers', role: 'region', 'aria-label': 'Inventory offers', hidden: true });
    // Script prompts, invitations and notices, answered in the pane the same way.
    const prompts = el('div', { id: 'gaming-chat-prompts', className: 'gaming-chat-offers', role: 'region', 'aria-label': 'Prompts and notices', tabindex: '0', hidden: true });
    // The radar's nearby people, beside the lines when the preference asks for them.
    const people = $('chat-radar');
    const body = people ? el('div', { className: 'gaming-chat-body' }, [list, people]) : list;
    const newer = el('button', { type: 'button', id: 'gaming-chat-newer', className: 'gaming-chat-newer', hidden: true, text: 'Newer lines below ↓' });
    newer.addEventListener('click', () => { followNewest(); input.focus(); });
    pane.append(head, offers, prompts, body, newer, form, picker, tip);
    countNearby = utils().watchLength(input);
    form.addEventListener('submit', sendNearby);
    emojiBtn.addEventListener('click', () => setEmojiPicker(picker.hidden));
    closePicker.addEventListener('click', () => { setEmojiPicker(false); input.focus(); });
    QuorUtils.trackLayer(picker, () => { setEmojiPicker(false); input.focus(); });
    drawChat(true);
  }

  // The latest inventory offers, drawn by the chat view (QuorChat.renderMessage) so that its
  // buttons answer them; an answered offer keeps its row until newer ones push it out.
  const OFFERS_SHOWN = 3;
  function drawOffers() {
    const box = $('gaming-chat-offers');
    const chat = glob('QuorChat');
    const s = glob('QuorState');
    if (!box || !chat || typeof chat.renderMessage !== 'function' || !s) return;
    const offers = (s.get().eventMessages || [])
      .filter((e) => isObj(e) && e.kind === 'interactive-prompt' && isObj(e.prompt) && e.prompt.type === 'inventory-offer')
      .slice(-OFFERS_SHOWN);
    box.replaceChildren(...offers.map((e) => chat.renderMessage(e)));
    box.hidden = offers.length === 0;
  }

  // The latest script dialogs, permission requests, script and friendship prompts, group
  // invitations and group notices; answered ones keep their row until newer ones push them out.
  const PROMPTS_SHOWN = 4;
  const PROMPT_KINDS = ['script-dialog', 'script-permission', 'group-notice'];
  function isPanePrompt(e) {
    if (!isObj(e)) return false;
    if (PROMPT_KINDS.includes(e.kind)) return true;
    return e.kind === 'interactive-prompt' && isObj(e.prompt) && e.prompt.type !== 'inventory-offer';
  }
  function drawPrompts() {
    const box = $('gaming-chat-prompts');
    const chat = glob('QuorChat');
    const s = glob('QuorState');
    if (!box || !chat || typeof chat.renderMessage !== 'function' || !s) return;
    const prompts = (s.get().eventMessages || []).filter(isPanePrompt).slice(-PROMPTS_SHOWN);
    box.replaceChildren(...prompts.map((e) => chat.renderMessage(e)));
    box.hidden = prompts.length === 0;
    box.scrollTop = box.scrollHeight;
  }

  // The store's events the pane follows: lines, a history taken in, lines drawn stale (another
  // room changed how they look), and the session's end, which empties the pane.
  function wireNearbyEvents() {
    const s = glob('QuorState');
    if (!s || typeof s.on !== 'function') return;
    s.on('reset', () => { chatStale(); m.chatFollow = true; drawChat(true); });
    s.on('chat', (msg) => { forceChatDraw(); chatPings(msg); });
    s.on('chat-updated', () => { chatStale(); forceChatDraw(); });
    s.on('chat-stale', chatStale);
    s.on('event', drawOffers);
    s.on('reset', drawOffers);
    s.on('event', drawPrompts);
    s.on('reset', drawPrompts);
  }

  return { isBlockedMessage, appendChatText, drawChat, buildNearbyPane, wireNearbyEvents };
};
