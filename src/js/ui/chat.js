// The classic nearby-chat view: draws the chat lines of the store as text.
const QuorChat = (() => {
  'use strict';

  const $ = (id) => document.getElementById(id);
  let started = false;

  function lineOf(m) {
    const row = document.createElement('div');
    row.className = m.type === 'system' || m.source === 'system' ? 'msg msg--system' : 'msg';
    if (m.outgoing) row.classList.add('msg--outgoing');
    const time = document.createElement('span');
    time.className = 'msg__time';
    time.textContent = QuorUtils.formatTime(m.timestamp || Date.now());
    const name = document.createElement('span');
    name.className = 'msg__name';
    name.textContent = m.fromName || '';
    const text = document.createElement('span');
    text.className = 'msg__text';
    text.textContent = m.text === undefined || m.text === null ? '' : String(m.text);
    row.append(time, name, text);
    return row;
  }

  function renderAll() {
    const list = $('chat-messages');
    if (!list) return;
    list.replaceChildren(...QuorState.get().chatMessages.slice(-500).map(lineOf));
    list.scrollTop = list.scrollHeight;
  }

  function init() {
    if (started) return;
    started = true;
    QuorState.on('chat', (m) => {
      const list = $('chat-messages');
      if (!list) return;
      list.appendChild(lineOf(m));
      while (list.childElementCount > 500) list.firstElementChild.remove();
    });
    QuorState.on('reset', renderAll);
    const form = $('chat-form');
    const input = $('chat-input');
    if (form && input) {
      form.addEventListener('submit', (ev) => {
        ev.preventDefault();
        const text = input.value.trim();
        if (!text || !QuorState.gridOnline()) return;
        QuorTransport.sendChat(text, {});
        input.value = '';
      });
    }
  }

  return { init, renderAll };
})();
