// The chat-log writer: turns nearby chat and instant messages into log lines (each kind behind
// its own switch), reads a conversation's last lines back as history when its session opens,
// and asks once, on the first connection, whether logs should be kept.
const QuorChatLogs = (() => {
  'use strict';

  const HISTORY_LINES = 10;
  const LINE_NAME_WAIT_MS = 30000;
  const HISTORY_NAME_WAIT_MS = 10000;
  const SKIPPED_CHAT_KINDS = new Set(['script-dialog', 'script-permission', 'interactive-prompt', 'payment', 'motd', 'group-notice']);
  const UUID_RE = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

  // agent id -> {participant, account, lines, timer}: person-to-person lines waiting for a name.
  // The account is the agent that was logged in when the first line was queued: the batch is
  // written under it even when the connection has ended since.
  const pendingLines = new Map();
  const historyRequested = new Set();
  // agent id -> {session, account, timer}
  const pendingHistory = new Map();
  let started = false;

  const text = (v) => (v === undefined || v === null ? '' : String(v));
  const isUuid = (v) => UUID_RE.test(text(v));
  const setting = (key) => typeof QuorSettings !== 'undefined' && !!QuorSettings.get(key);
  const pad = (n) => String(n).padStart(2, '0');

  function currentAccount() {
    const st = QuorState.get();
    return st && st.agent && st.agent.id ? text(st.agent.id).toLowerCase() : '';
  }

  function stamp(ms) {
    const d = new Date(Number(ms) > 0 ? Number(ms) : Date.now());
    return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
  }

  function formatRecord(message) {
    const speaker = text(message.fromName) || (message.outgoing ? 'Me' : 'Unknown');
    return `[${stamp(message.timestamp)}] ${speaker}: ${text(message.text)}`;
  }

  function normaliseUserName(name) {
    return text(name).trim().toLowerCase().replace(/\s+/g, '.').replace(/\.resident$/, '');
  }

  function avatarLogName(participant) {
    if (!participant) return '';
    const info = participant.id ? QuorTransport.getCachedNameInfo(participant.id) : null;
    const cachedUser = info && text(info.userName).trim();
    if (cachedUser && !isUuid(cachedUser)) return normaliseUserName(cachedUser);
    const own = text(participant.userName || participant.legacyName).trim();
    const display = info ? text(info.displayName).trim() : '';
    if (own && !isUuid(own) && !(display && own.toLowerCase() === display.toLowerCase())) return normaliseUserName(own);
    return '';
  }

  function groupTitle(session) {
    const title = text(session.title).trim();
    if (title && title !== 'Group chat' && title !== 'Conference' && !isUuid(title)) return title;
    const cached = session.id ? text(QuorTransport.getGroupName(session.id)) : '';
    if (cached) return cached;
    return session.id ? text(session.id) : 'Group chat';
  }

  // A group or conference log is named by the session's id, so that no title (an invitation
  // titled like one of the resident's groups, or two titles that a file name cannot tell apart)
  // writes into another conversation's log. The title goes inside, as a heading line written
  // when the log is first written to in a connection and whenever the title changes.
  const TITLE_MARK = '# ';
  const titlesWritten = new Map(); // account + log name -> title last written
  const groupLogName = (session) => text(session.id).toLowerCase();

  // Records go to the core in batches, in the order they were made: while one batch is on its
  // way the next one gathers, so a burst costs a round trip a batch, not a line. The core writes
  // each line once, whichever page asks first (a second tab, or a page back after a reload that
  // writes what arrived while it was away), and itself writes what no page wrote, when a line
  // leaves its journal and when the session or the process ends. So the queue may drop its
  // oldest records when the core stops answering: they are not lost.
  const WRITE_BATCH = 200;
  const QUEUE_CAP = 5000;
  const queue = []; // {account, record: {id, at, heading?, kind, name, line}}
  let pumping = false;

  async function pump() {
    if (pumping) return;
    pumping = true;
    try {
      while (queue.length) {
        const { account } = queue[0];
        const batch = [];
        while (queue.length && batch.length < WRITE_BATCH && queue[0].account === account) batch.push(queue.shift().record);
        try {
          await QuorTransport.chatLogWrite(batch, account);
        } catch (_) { /* failures are swallowed: the core still holds the lines */ }
      }
    } finally {
      pumping = false;
    }
  }

  function write(account, records) {
    for (const record of records) queue.push({ account, record });
    if (queue.length > QUEUE_CAP) queue.splice(0, queue.length - QUEUE_CAP);
    Promise.resolve().then(pump);
  }

  // A record of a message: {id, at, kind, name, line}.
  const recordOf = (message) => ({ id: text(message.id).slice(0, 128), at: Math.max(0, Number(message.timestamp) || 0), line: formatRecord(message) });
  const append = (kind, name, record, account) => write(account, [Object.assign({ kind, name }, record)]);
  const appendBatch = (name, records, account) => write(account, records.map((r) => Object.assign({ kind: 'avatars', name }, r)));

  function flushAvatarLines(id, force) {
    const batch = pendingLines.get(id);
    if (!batch) return;
    let name = avatarLogName(batch.participant);
    if (!name) {
      if (!force) return;
      name = id;
    }
    clearTimeout(batch.timer);
    pendingLines.delete(id);
    appendBatch(name, batch.lines, batch.account);
  }

  function queueAvatarLine(participant, record) {
    if (!participant) return;
    const name = avatarLogName(participant);
    const account = currentAccount();
    if (name) {
      appendBatch(name, [record], account);
      return;
    }
    const id = text(participant.id).toLowerCase();
    if (!isUuid(id)) return;
    let batch = pendingLines.get(id);
    if (!batch) {
      batch = { participant, account, lines: [], timer: setTimeout(() => flushAvatarLines(id, true), LINE_NAME_WAIT_MS) };
      pendingLines.set(id, batch);
      QuorTransport.queueNameResolve([id]);
    }
    batch.lines.push(record);
  }

  function appendImLine(payload) {
    const message = payload && payload.message;
    if (!message || !text(message.text).trim()) return;
    const st = QuorState.get();
    const session = st && st.imSessions ? st.imSessions[payload.sessionId] : null;
    if (!session) return;
    const group = session.type === 'group' || session.type === 'conference';
    if (!setting(group ? 'chatLogsGroups' : 'chatLogsAvatars')) return;
    const record = recordOf(message);
    if (!group) {
      queueAvatarLine(session.participant, record);
      return;
    }
    const name = groupLogName(session);
    const account = currentAccount();
    const title = groupTitle(session);
    const written = `${account} ${name}`;
    if (titlesWritten.get(written) === title) {
      append('groups', name, record, account);
      return;
    }
    titlesWritten.set(written, title);
    append('groups', name, { heading: true, line: TITLE_MARK + title }, account);
    append('groups', name, record, account);
  }

  function appendLocalLine(message) {
    if (!setting('chatLogsLocal')) return;
    if (!message || message.type === 'system' || message.source === 'system' || SKIPPED_CHAT_KINDS.has(message.kind)) return;
    if (!text(message.text).trim()) return;
    append('local', 'Nearby Chat', recordOf(message), currentAccount());
  }

  // What the core kept of the session when this page attached: the lines that arrived while no
  // page was open (or that the page before a reload had not written yet) are written now, in order.
  function sessionRestored(restored) {
    if (!restored) return;
    for (const line of Array.isArray(restored.chat) ? restored.chat : []) appendLocalLine(line);
    for (const entry of Array.isArray(restored.im) ? restored.im : []) appendImLine(entry);
  }

  async function tailLines(kind, name) {
    try {
      const answer = await QuorTransport.chatLogTail(kind, name, HISTORY_LINES);
      return (answer && Array.isArray(answer.lines) ? answer.lines : []).filter((line) => !text(line).startsWith(TITLE_MARK));
    } catch (_) {
      return [];
    }
  }

  // legacyName: where an older version kept the log (a group's own name), read while the log
  // under the session's id is still empty.
  async function tailIntoHistory(session, kind, name, legacyName) {
    let lines = await tailLines(kind, name);
    if (!lines.length && legacyName && legacyName !== name) lines = await tailLines(kind, legacyName);
    if (!lines.length) return;
    const items = lines.map((line, i) => ({ id: `history:${session.id}:${i}`, text: text(line), history: true }));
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
    for (const id of Array.from(pendingLines.keys())) flushAvatarLines(id, true);
    for (const entry of pendingHistory.values()) clearTimeout(entry.timer);
    pendingHistory.clear();
    historyRequested.clear();
    titlesWritten.clear();
  }

  function namesUpdated() {
    for (const id of Array.from(pendingLines.keys())) flushAvatarLines(id, false);
    for (const id of Array.from(pendingHistory.keys())) resolvePendingHistory(id, false);
  }

  function init() {
    if (started) return;
    started = true;
    QuorState.on('im', appendImLine);
    QuorState.on('chat', appendLocalLine);
    QuorState.on('session-restored', sessionRestored);
    QuorState.on('im-session-new', loadImHistory);
    QuorState.on('change', askChatLogsOnce);
    QuorState.on('reset', connectionEnded);
    QuorTransport.on('names-updated', namesUpdated);
    QuorTransport.on('disconnected', connectionEnded);
  }

  return { init };
})();
QuorUtils.provide('QuorChatLogs', QuorChatLogs);
