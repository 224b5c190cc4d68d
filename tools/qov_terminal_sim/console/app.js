// The console's page: requests arrive on a live stream of events; answers and settings are
// POSTs carrying the token. Request data is only ever put in the page as text.
'use strict';

const token = new URLSearchParams(location.search).get('token') || '';
const headers = { 'Content-Type': 'application/json', 'X-Console-Token': token };
const takesData = new Set(['approve', 'decline', 'xml', 'plain', 'bad-hash', 'stall', 'reset',
  'trickle', 'late']);
const modifiers = ['delay', 'chunks', 'gap', 'hold', 'bytes', 'timeout', 'after'];
const items = new Map();
let waiting = null;  // { id, automaticAt } of the request waiting for an answer

function $(id) { return document.getElementById(id); }

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function pretty(data) {
  try {
    return JSON.stringify(JSON.parse(data), null, 2);
  } catch (e) {
    return data;
  }
}

function seconds(ms) { return (ms / 1000).toFixed(3) + ' s'; }

function timeline(record) {
  const t = record.timeline;
  const steps = [['request in', 0], ['answer chosen', t.chosen], ['first byte out', t.first_byte],
    ['last byte out', t.last_byte], ['exchange over', t.done]];
  const list = element('ul', 'timeline');
  for (const [name, at] of steps) {
    if (at === null || at === undefined) continue;
    const step = element('li', '', name + (at ? ' +' + seconds(at) : ' ' + record.arrived));
    list.appendChild(step);
  }
  if (t.done !== null) list.appendChild(element('li', 'took', 'took ' + seconds(t.done)));
  return list;
}

function show(record) {
  let item = items.get(record.id);
  if (!item) {
    item = element('li', 'exchange');
    item.dataset.id = String(record.id);
    items.set(record.id, item);
    $('exchanges').prepend(item);
  }
  item.replaceChildren();
  const head = element('div', 'head');
  head.appendChild(element('span', 'number', '#' + record.id));
  head.appendChild(element('span', 'time', record.arrived));
  if (record.sender) head.appendChild(element('span', 'sender', 'from ' + record.sender));
  head.appendChild(element('span', 'verdict ' + (record.valid ? 'valid' : 'invalid'),
    record.valid ? 'signature valid' : 'signature INVALID'));
  item.appendChild(head);
  item.appendChild(element('div', 'label', 'on the wire'));
  item.appendChild(element('pre', 'wire', record.request));
  if (record.data) {
    item.appendChild(element('div', 'label', 'data'));
    item.appendChild(element('pre', 'data', pretty(record.data)));
  }
  const answer = element('div', 'answer');
  if (record.waiting) {
    answer.textContent = 'waiting for an answer';
    answer.classList.add('waiting');
  } else if (record.line) {
    answer.textContent = 'answer: ' + record.line + ' (' +
      (record.by === 'tester' ? 'by the tester' : 'by the automatic rule') + ')';
  }
  item.appendChild(answer);
  if (record.error) item.appendChild(element('div', 'error', 'terminal: ' + record.error));
  item.appendChild(timeline(record));
  item.classList.toggle('pending', record.waiting);
  if (record.waiting) {
    const within = record.answer_within;
    waiting = { id: record.id, automaticAt: within === null ? null : Date.now() + within };
  } else if (waiting && waiting.id === record.id) {
    waiting = null;
  }
  note();
}

function note() {
  const text = $('waiting-note');
  if (!waiting) {
    text.textContent = 'No request is waiting.';
    text.classList.remove('waiting');
    return;
  }
  let line = 'Request #' + waiting.id + ' is waiting for your answer';
  if (waiting.automaticAt !== null) {
    const left = Math.max(0, waiting.automaticAt - Date.now());
    line += '; the automatic rule answers in ' + Math.ceil(left / 1000) + ' s';
  }
  text.textContent = line + '.';
  text.classList.add('waiting');
}

function settings(record) {
  $('automatic').checked = record.automatic;
  if (document.activeElement !== $('answer-within')) $('answer-within').value = record.answer_within;
}

function lineFor(mode) {
  const words = [];
  for (const name of modifiers) {
    const value = $(name).value.trim();
    if (value !== '') words.push(name + '=' + value);
  }
  words.push(mode);
  const data = $('data').value.trim();
  if (data !== '' && takesData.has(mode)) words.push(data);
  return words.join(' ');
}

async function post(path, body) {
  const response = await fetch(path, { method: 'POST', headers, body: JSON.stringify(body) });
  const text = await response.text();
  return { ok: response.ok, text: text.trim() };
}

async function answerWith(mode) {
  if (!waiting) {
    $('notice').textContent = 'No request is waiting.';
    return;
  }
  const line = lineFor(mode);
  const result = await post('/answer', { id: waiting.id, line });
  $('notice').textContent = result.ok ? 'answered #' + waiting.id + ' with: ' + line : result.text;
}

function connect() {
  const events = new EventSource('/events?token=' + encodeURIComponent(token));
  events.onopen = () => { $('status').textContent = 'live'; $('status').className = 'status live'; };
  events.onerror = () => { $('status').textContent = 'reconnecting'; $('status').className = 'status'; };
  events.onmessage = (message) => {
    const record = JSON.parse(message.data);
    if (record.type === 'exchange') show(record);
    if (record.type === 'settings') settings(record);
  };
}

document.addEventListener('DOMContentLoaded', async () => {
  for (const button of document.querySelectorAll('#modes button')) {
    button.addEventListener('click', () => answerWith(button.dataset.mode));
  }
  $('apply-settings').addEventListener('click', async () => {
    const result = await post('/settings', {
      automatic: $('automatic').checked,
      answer_within: Number($('answer-within').value) || 0,
    });
    $('notice').textContent = result.ok ? 'settings applied' : result.text;
  });
  $('download').href = '/script?token=' + encodeURIComponent(token);
  const state = await fetch('/state', { headers });
  if (state.ok) settings(await state.json());
  connect();
  setInterval(note, 250);
});
