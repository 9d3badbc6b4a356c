// state.js - the state page: resources to edit, readiness, the live event stream
// (/devcore/events), the chart of the server exchanges, and the telemetry and log
// endpoints polled.
import { READY_PATH, brief, element, getJson, request, resourceUrl, showReady } from './common.js';
import { LatencyChart } from './latency.js';

const kMaxEvents = 500;
const kPollMs = 2000;

const readyBadge = document.getElementById('ready');
const readySince = document.getElementById('ready-since');

function setReady(value, when) {
  showReady(readyBadge, value);
  readySince.textContent = when ? `since ${when}` : '';
}

// --- Resources ---------------------------------------------------------------------

/** path -> {root, editor, note, text (as on the core), dirty} */
const resources = new Map();
const resourceList = document.getElementById('resources');

function pretty(value) {
  return JSON.stringify(value, null, 2);
}

function noteOn(entry, text, isError = false) {
  entry.note.textContent = text;
  entry.note.className = 'note' + (isError ? ' error' : '');
}

/** The editor's text as JSON, or undefined (and the editor marked) when it does not parse. */
function parsedText(editor) {
  try {
    JSON.parse(editor.value);
    editor.classList.remove('invalid');
    return editor.value;
  } catch (error) {
    editor.classList.add('invalid');
    return undefined;
  }
}

async function save(path, editor, report) {
  const text = parsedText(editor);
  if (text === undefined) return report('Not JSON: nothing sent', true);
  const answer = await request('PUT', resourceUrl(path), text);
  if (!answer.ok) return report(`PUT answered ${answer.status} ${answer.body?.message ?? ''}`, true);
  report(`Saved (PUT ${answer.status})`);
  return true;
}

function makeEntry(path) {
  const editor = element('textarea', { rows: 2, spellcheck: 'false', 'aria-label': `value of ${path}` });
  const note = element('span', { className: 'note' });
  const entry = { root: null, editor, note, text: '', dirty: false };
  const saveButton = element('button', {
    type: 'button',
    className: 'primary',
    'data-action': 'save',
    onclick: async () => {
      if (await save(path, editor, (text, isError) => noteOn(entry, text, isError))) entry.dirty = false;
    },
  }, 'Save');
  const deleteButton = element('button', {
    type: 'button',
    className: 'danger',
    'data-action': 'delete',
    onclick: async () => {
      const answer = await request('DELETE', resourceUrl(path));
      if (!answer.ok) noteOn(entry, `DELETE answered ${answer.status} ${answer.body?.message ?? ''}`, true);
    },
  }, 'Delete');
  editor.addEventListener('input', () => {
    entry.dirty = editor.value !== entry.text;
    parsedText(editor);
    noteOn(entry, entry.dirty ? 'Edited, not saved' : '');
  });
  entry.root = element('div', { className: 'resource', 'data-path': path },
    element('div', { className: 'path' }, path),
    editor,
    element('div', { className: 'actions' }, saveButton, deleteButton, note));
  return entry;
}

/** Shows the core's value of a resource; an editor with unsaved changes keeps them. */
function showResource(path, value, flash) {
  let entry = resources.get(path);
  if (!entry) {
    entry = makeEntry(path);
    resources.set(path, entry);
    const after = [...resources.keys()].sort().find((other) => other > path);
    resourceList.insertBefore(entry.root, after ? resources.get(after).root : null);
  }
  entry.text = pretty(value);
  if (entry.dirty) {
    noteOn(entry, 'Changed on the core since you began editing: save to overwrite', true);
  } else {
    entry.editor.value = entry.text;
    entry.editor.rows = Math.min(12, entry.text.split('\n').length);
    entry.editor.classList.remove('invalid');
  }
  if (flash) {
    entry.root.classList.remove('flash');
    void entry.root.offsetWidth;  // restarts the animation
    entry.root.classList.add('flash');
  }
}

function removeResource(path) {
  const entry = resources.get(path);
  if (!entry) return;
  entry.root.remove();
  resources.delete(path);
}

async function loadResources() {
  const all = await getJson('../resources');
  for (const path of Object.keys(all).sort()) showResource(path, all[path], false);
}

const newPath = document.getElementById('new-path');
const newValue = document.getElementById('new-value');
const newNote = document.getElementById('new-note');
document.getElementById('new-save').addEventListener('click', async () => {
  const path = newPath.value.trim();
  if (!path.startsWith('/')) {
    newNote.textContent = 'A resource path starts with "/"';
    newNote.className = 'note error';
    return;
  }
  const saved = await save(path, newValue, (text, isError) => {
    newNote.textContent = text;
    newNote.className = 'note' + (isError ? ' error' : '');
  });
  if (saved) {
    newPath.value = '';
    newValue.value = '';
  }
});

// --- Events ------------------------------------------------------------------------

const eventList = document.getElementById('events');
const eventCount = document.getElementById('event-count');
const eventFilter = document.getElementById('event-filter');
let received = 0;

function matchesFilter(item) {
  const needle = eventFilter.value.trim().toLowerCase();
  return !needle || item.textContent.toLowerCase().includes(needle);
}

function showEvent(event) {
  const payload = event.payload ?? {};
  const isResource = typeof payload === 'object' && typeof payload.uri === 'string';
  const detail = isResource
    ? [element('span', { className: `type ${payload.eventType}` }, payload.eventType ?? ''), ' ', payload.uri,
       payload.eventType === 'Delete' ? '' : ` = ${brief(payload.data)}`]
    : [brief(payload)];
  const item = element('li', {
    className: isResource && payload.uri === READY_PATH ? 'ready' : undefined,
    'data-sequence': event.sequence,
    'data-name': event.name,
    'data-uri': isResource ? payload.uri : undefined,
    'data-type': isResource ? payload.eventType : undefined,
    'data-data': isResource ? JSON.stringify(payload.data ?? null) : undefined,
  },
  element('span', { className: 'time' }, event.time ?? ''),
  element('span', { className: 'name' }, event.name ?? ''),
  element('span', { className: 'detail' }, detail));
  item.hidden = !matchesFilter(item);
  eventList.prepend(item);
  while (eventList.children.length > kMaxEvents) eventList.lastElementChild.remove();
  eventCount.textContent = String(++received);
}

eventFilter.addEventListener('input', () => {
  for (const item of eventList.children) item.hidden = !matchesFilter(item);
});
document.getElementById('event-clear').addEventListener('click', () => {
  eventList.replaceChildren();
});

/** What an event changes on the page besides its line in the list. */
function apply(event) {
  const payload = event.payload;
  if (!payload || typeof payload !== 'object' || typeof payload.uri !== 'string') return;
  // Each resource change arrives under its own name and as the generic OnJsonApiEvent:
  // either one is enough to follow the value.
  if (payload.eventType === 'Delete') {
    removeResource(payload.uri);
    if (payload.uri === READY_PATH) setReady(undefined, event.time);
    return;
  }
  showResource(payload.uri, payload.data, true);
  if (payload.uri === READY_PATH) setReady(payload.data, event.time);
}

const streamBadge = document.getElementById('stream');
function followEvents() {
  // The core replays its recent history to a new listener, then sends what happens.
  const source = new EventSource('../events');
  source.onopen = () => {
    streamBadge.textContent = 'live';
    streamBadge.className = 'badge true';
  };
  source.onerror = () => {
    // EventSource reconnects by itself, resuming after the last id it saw.
    streamBadge.textContent = 'reconnecting';
    streamBadge.className = 'badge false';
  };
  source.onmessage = (message) => {
    let event;
    try {
      event = JSON.parse(message.data);
    } catch {
      return;
    }
    showEvent(event);
    apply(event);
    if (event.name === 'telemetry') chart?.add(event.payload);
  };
}

// --- The exchanges' chart ------------------------------------------------------------

let chart = null;

/** The chart with every record the core keeps; the event stream brings the later ones. */
async function startChart() {
  let uPlot = null;
  try {
    // Served from the build tree's npm packages; a core without them still shows the counts.
    uPlot = (await import('./uplot/uPlot.esm.js')).default;
  } catch {
    document.getElementById('chart-missing').hidden = false;
  }
  chart = new LatencyChart(uPlot, document.getElementById('latency-chart'), document.getElementById('status-counts'),
    document.getElementById('exchange-count'));
  const { events: records } = await getJson('../telemetry');
  for (const record of records) chart.add(record);
}

// --- Telemetry and log -------------------------------------------------------------

const telemetryList = document.getElementById('telemetry');
const telemetryCount = document.getElementById('telemetry-count');
let telemetryShown = 0;  // events received when the list was last brought up to date

async function pollTelemetry() {
  // The core keeps the latest `capacity` events and counts the ones it received.
  const { capacity, received, dropped, events: records } = await getJson('../telemetry');
  if (received < telemetryShown) {  // a core started afresh
    telemetryList.replaceChildren();
    telemetryShown = 0;
  }
  const fresh = Math.min(received - telemetryShown, records.length);
  for (const record of records.slice(records.length - fresh)) {
    const fields = Object.entries(record.fields ?? {}).map(([key, value]) => `${key}=${value}`).join('  ');
    telemetryList.prepend(element('li', {},
      element('span', { className: 'time' }, record.time ?? ''),
      element('span', { className: 'name' }, record.name ?? ''),
      element('span', { className: 'detail' }, fields)));
  }
  // The page keeps no more than the core does.
  while (telemetryList.children.length > capacity) telemetryList.lastElementChild.remove();
  telemetryShown = received;
  telemetryCount.textContent = dropped ? `${records.length} of ${received}` : String(received);
  const empty = telemetryList.querySelector('.empty');
  if (records.length) empty?.remove();
  else if (!empty) telemetryList.append(element('li', { className: 'empty' }, '', 'None yet: save or fetch a preference.'));
}

const log = document.getElementById('log');
const logScroll = document.getElementById('log-scroll');
let lastLog = '';

async function pollLog() {
  const lines = await getJson('../log');
  const text = lines.join('\n');
  if (text === lastLog) return;
  lastLog = text;
  const atBottom = logScroll.scrollTop + logScroll.clientHeight >= logScroll.scrollHeight - 8;
  log.replaceChildren(...lines.slice(-200).map((line) => {
    const level = /\[plugin (WARN|ERROR)\]/.exec(line)?.[1];
    return element('div', { className: level }, line);
  }));
  if (atBottom) logScroll.scrollTop = logScroll.scrollHeight;
}

function poll(task) {
  const run = () => task().catch((error) => console.warn(error.message)).finally(() => setTimeout(run, kPollMs));
  run();
}

// --- Start -------------------------------------------------------------------------

async function start() {
  try {
    setReady(await getJson(READY_PATH), '');
  } catch {
    setReady(undefined, '');
  }
  await loadResources().catch((error) => {
    resourceList.append(element('p', { className: 'note error' }, `Resources: ${error.message}`));
  });
  // Before the stream: what it replays is then recognised by number, not counted twice.
  await startChart().catch((error) => console.warn(`chart: ${error.message}`));
  followEvents();
  poll(pollTelemetry);
  poll(pollLog);
}

start();
