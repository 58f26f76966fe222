// The chat logs as the page sees them: a conversation's last lines read back as history when its
// session opens, and the question, asked once on the first connection, whether logs should be
// kept. The core writes every line itself, as it comes (whether a page is open or not), under the
// same log names as those read here.
const QuorChatLogs = (() => {
  'use strict';

  const HISTORY_LINES = 10;
  const HISTORY_NAME_WAIT_MS = 10000;
  const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

  const historyRequested = new Set();
  // agent id -> {session, timer}: history requests waiting for a log name.
  const pendingHistory = new Map();
  let started = false;

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const isUuid = (v) => UUID_RE.test(text(v));

  // The core's log names, which this must match: a user name in lower case, the single plain
  // spaces between its words (words of no blank and no dot) as ".", no final ".resident"; a name
  // of another form as it came but for the letter case (the core's file name tells it apart).
  const BLANKS = '\\t-\\r \\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
  const GRID_FORM_RE = new RegExp(`^[^${BLANKS}.]+( [^${BLANKS}.]+)*$`);
  const BLANK_ENDS_RE = new RegExp(`^[${BLANKS}]+|[${BLANKS}]+$`, 'g');
  function normaliseUserName(name) {
    const lower = text(name).toLowerCase();
    return (GRID_FORM_RE.test(lower) ? lower.replace(/ /g, '.') : lower).replace(/\.resident$/, '');
  }

  // A name as it came, or '' when it is blank or id text.
  function usableName(v) {
    const bare = text(v).replace(BLANK_ENDS_RE, '');
    return bare && !isUuid(bare) ? text(v) : '';
  }

  function avatarLogName(participant) {
    if (!participant) return '';
    const info = participant.id ? QuorTransport.getCachedNameInfo(participant.id) : null;
    const cachedUser = info ? usableName(info.userName) || usableName(info.name) : '';
    if (cachedUser) return normaliseUserName(cachedUser);
    const own = usableName(participant.userName) || usableName(participant.legacyName);
    const display = info ? text(info.displayName).replace(BLANK_ENDS_RE, '') : '';
    if (own && !(display && own.replace(BLANK_ENDS_RE, '').toLowerCase() === display.toLowerCase())) return normaliseUserName(own);
    return '';
  }

  // A record's text as it was said: the core writes the controls and direction marks of a
  // message as "<U+XXXX>" (CR and LF as U+00A6, which stay). Only the text after the speaker is
  // turned back; the speaker's name stays as written, so that it cannot reorder or hide the line.
  const RECORD_HEAD_RE = /^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}\] /;
  const CODE_RE = /<U\+([0-9A-F]{4})>/g;
  const escaped = (cp) => (cp < 0x20 && cp !== 0x09 && cp !== 0x0a && cp !== 0x0d) || (cp >= 0x7f && cp <= 0x9f)
    || cp === 0x2028 || cp === 0x2029 || cp === 0x061c || cp === 0x200e || cp === 0x200f
    || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069);
  function recordAsSaid(line) {
    const head = RECORD_HEAD_RE.exec(line);
    const at = head ? line.indexOf(': ', head[0].length) : -1;
    if (at < 0) return line;
    const said = line.slice(at + 2).replace(CODE_RE, (code, hex) => {
      const cp = parseInt(hex, 16);
      return escaped(cp) ? String.fromCharCode(cp) : code;
    });
    return line.slice(0, at + 2) + said;
  }

  function groupTitle(session) {
    const title = text(session.title).trim();
    if (title && title !== 'Group chat' && title !== 'Conference' && !isUuid(title)) return title;
    const cached = session.id ? text(QuorTransport.getGroupName(session.id)) : '';
    if (cached) return cached;
    return session.id ? text(session.id) : 'Group chat';
  }

  // A group or conference log is named by the session's id (the title is a heading line inside,
  // left out of the history).
  const TITLE_MARK = '# ';
  const groupLogName = (session) => text(session.id).toLowerCase();

  async function tailLines(kind, name) {
    try {
      const answer = await QuorTransport.chatLogTail(kind, name, HISTORY_LINES);
      return (answer && Array.isArray(answer.lines) ? answer.lines : []).filter((line) => !text(line).startsWith(TITLE_MARK));
    } catch (_) {
      return [];
    }
  }

  // The core logs each line as it comes, so the log of a conversation that opened with a line
  // may already end with that line (and with those after it): such a line is shown once, as it
  // came, not in the history too. A log line as said ("[YYYY-MM-DD HH:MM] Speaker: text", its
  // codes turned back) stands for a message when its minute, speaker and text are the message's;
  // the comparison leaves out blanks, control characters and the mark the log writes for a line
  // break, and a line it cannot tell stays in the history.
  const LOG_LINE_RE = /^\[([^\]]*)\]\s*([\s\S]*)$/;
  const squash = (v) => text(v).replace(/[\s\p{C}\u00a6]+/gu, '');
  const two = (n) => String(n).padStart(2, '0');
  function minuteOf(ms) {
    const d = new Date(Number(ms) || 0);
    if (!(d.getTime() > 0)) return '';
    return `${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}${two(d.getHours())}${two(d.getMinutes())}`;
  }
  function lineKey(line) {
    const m = LOG_LINE_RE.exec(text(line));
    return m ? `${m[1].replace(/\D/g, '')}|${squash(m[2])}` : '';
  }
  function messageKey(msg) {
    const speaker = text(msg.fromName) || (msg.outgoing ? 'Me' : 'Unknown');
    return `${minuteOf(msg.timestamp)}|${squash(`${speaker}: ${msg.text}`)}`;
  }
  function withoutShown(sessionId, lines) {
    const s = QuorState.get().imSessions[sessionId];
    const shown = new Map();
    for (const msg of s && Array.isArray(s.messages) ? s.messages : []) {
      if (!msg || msg.history || typeof msg.text !== 'string' || !msg.text.trim()) continue;
      const key = messageKey(msg);
      shown.set(key, (shown.get(key) || 0) + 1);
    }
    if (!shown.size) return lines;
    return lines.filter((line) => {
      const key = lineKey(line);
      const n = shown.get(key) || 0;
      if (n) shown.set(key, n - 1);
      return !n;
    });
  }

  // legacyName: where an older version kept the log (a group's own name), read while the log
  // under the session's id is still empty.
  async function tailIntoHistory(session, kind, name, legacyName) {
    let lines = await tailLines(kind, name);
    if (!lines.length && legacyName && legacyName !== name) lines = await tailLines(kind, legacyName);
    lines = withoutShown(session.id, lines.map((line) => recordAsSaid(text(line))));
    if (!lines.length) return;
    const items = lines.map((line, i) => ({ id: `history:${session.id}:${i}`, text: line, history: true }));
    QuorState.addImHistory(session.id, items);
  }

  function resolvePendingHistory(id, force) {
    const entry = pendingHistory.get(id);
    if (!entry) return;
    let name = avatarLogName(entry.session.participant);
    if (!name) {
      if (!force) return;
      name = id;
    }
    clearTimeout(entry.timer);
    pendingHistory.delete(id);
    tailIntoHistory(entry.session, 'avatars', name);
  }

  function loadImHistory(session) {
    if (!session || !session.id || session.historyLoaded || historyRequested.has(session.id)) return;
    const group = session.type === 'group' || session.type === 'conference';
    if (group) {
      historyRequested.add(session.id);
      // Only a group's title is the grid's own; a conference's is whatever its starter chose.
      tailIntoHistory(session, 'groups', groupLogName(session), session.type === 'group' ? groupTitle(session) : '');
      return;
    }
    const participant = session.participant;
    if (!participant || participant.isSession) return;
    const name = avatarLogName(participant);
    if (name) {
      historyRequested.add(session.id);
      tailIntoHistory(session, 'avatars', name);
      return;
    }
    const id = text(participant.id).toLowerCase();
    if (!isUuid(id) || pendingHistory.has(id)) return;
    historyRequested.add(session.id);
    pendingHistory.set(id, { session, timer: setTimeout(() => resolvePendingHistory(id, true), HISTORY_NAME_WAIT_MS) });
    QuorTransport.queueNameResolve([id]);
  }

  async function askChatLogsOnce(changes) {
    if (!changes || changes.connected !== true || typeof QuorSettings === 'undefined') return;
    if (QuorSettings.get('chatLogsAsked')) return;
    QuorSettings.set('chatLogsAsked', true);
    if (typeof QuorUtils === 'undefined' || typeof QuorUtils.confirm !== 'function') return;
    let keep = false;
    try {
      keep = !!(await QuorUtils.confirm({
        title: 'Keep chat logs?',
        message: 'Zoph Client can keep your IM conversations as plain text files on this device (one file per person or group). '
          + 'It costs a little disk space and speed. People and groups have separate switches in More › Settings and About › Chat logs, any time.',
        confirmLabel: 'Keep logs',
        cancelLabel: 'No, thanks',
      }));
    } catch (_) {
      keep = false;
    }
    QuorSettings.set('chatLogsAvatars', keep);
    QuorSettings.set('chatLogsGroups', keep);
  }

  function connectionEnded() {
    for (const entry of pendingHistory.values()) clearTimeout(entry.timer);
    pendingHistory.clear();
    historyRequested.clear();
  }

  function namesUpdated() {
    for (const id of Array.from(pendingHistory.keys())) resolvePendingHistory(id, false);
  }

  // The core reads the switches from the settings file as each line comes: a switch goes there
  // at once, not with the next batch of settings, so that the lines right after it follow it.
  const SWITCHES = new Set(['chatLogsAvatars', 'chatLogsGroups', 'chatLogsLocal']);
  function switchChanged(key) {
    if (SWITCHES.has(key) && typeof QuorUtils.storageFlush === 'function') QuorUtils.storageFlush();
  }

  function init() {
    if (started) return;
    started = true;
    if (typeof QuorSettings !== 'undefined') QuorSettings.onChange(switchChanged);
    QuorState.on('im-session-new', loadImHistory);
    QuorState.on('change', askChatLogsOnce);
    QuorState.on('reset', connectionEnded);
    QuorTransport.on('names-updated', namesUpdated);
    QuorTransport.on('disconnected', connectionEnded);
  }

  return { init };
})();
QuorUtils.provide('QuorChatLogs', QuorChatLogs);
