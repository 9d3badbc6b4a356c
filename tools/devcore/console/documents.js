// documents.js - the documents page: the stand-in server's documents from
// /devcore/documents, filtered and paged; one document decoded in a read-only viewer
// with its hash checked; a fetch of its type through the plug-in; its deletion.
// Everything the server sends is put in as text.
import { PLATFORM_PATH, PREFERENCE_PATH, SESSION_PATH, element, getJson, request, resourceUrl } from './common.js';

// How long the Delete button waits for its confirming second click.
const kConfirmMs = 4000;

const filters = document.getElementById('filters');
const accountInput = document.getElementById('filter-account');
const typeInput = document.getElementById('filter-type');
const pageSize = document.getElementById('page-size');
const rows = document.querySelector('#documents tbody');
const totalBadge = document.getElementById('total');
const range = document.getElementById('range');
const previousButton = document.getElementById('previous');
const nextButton = document.getElementById('next');
const listError = document.getElementById('list-error');

/** What the table shows: the filters, the page, and the chosen document's address. */
const view = { account: '', type: '', limit: 50, offset: 0, chosen: null };

function showError(node, text) {
  node.textContent = text;
  node.hidden = !text;
}

function bytes(count) {
  return count === null || count === undefined ? '\u2014' : `${count.toLocaleString('en')} B`;
}

function savedAt(iso) {
  return iso ? new Date(iso).toLocaleString() : 'unknown';
}

// --- The list ------------------------------------------------------------------------

/** The page's own address keeps the filters, so a reload or a link shows the same list. */
function remember() {
  const query = new URLSearchParams();
  if (view.account) query.set('account', view.account);
  if (view.type) query.set('type', view.type);
  if (view.limit !== 50) query.set('limit', String(view.limit));
  if (view.offset) query.set('offset', String(view.offset));
  const search = query.toString();
  history.replaceState(null, '', search ? `?${search}` : location.pathname);
}

function recall() {
  const query = new URLSearchParams(location.search);
  view.account = query.get('account') ?? '';
  view.type = query.get('type') ?? '';
  const limit = Number(query.get('limit'));
  view.limit = [25, 50, 100, 200].includes(limit) ? limit : 50;
  const offset = Number(query.get('offset'));
  view.offset = Number.isSafeInteger(offset) && offset > 0 ? offset : 0;
  accountInput.value = view.account;
  typeInput.value = view.type;
  pageSize.value = String(view.limit);
}

function rowOf(summary) {
  const verified = summary.hashVerified === true;
  const hashCell = element('td', { className: `hash ${verified ? 'verified' : 'unverified'}`, title: summary.hash },
    element('span', { className: 'mark' }, verified ? '\u2713' : '\u2717'), ' ', summary.hash.slice(0, 12));
  const row = element('tr', {
    tabindex: '0',
    'data-path': summary.path,
    'data-type': summary.type,
    'data-verified': String(verified),
    className: summary.decodeError ? 'broken' : undefined,
    onclick: () => choose(summary.path),
    onkeydown: (event) => {
      if (event.key === 'Enter' || event.key === ' ') {
        event.preventDefault();
        choose(summary.path);
      }
    },
  },
  element('td', {}, summary.account),
  element('td', {}, summary.platform),
  element('td', { className: 'type' }, summary.type),
  element('td', {}, summary.version),
  element('td', { className: 'number' }, bytes(summary.storedBytes)),
  element('td', { className: 'number', title: summary.decodeError }, summary.decodeError ? 'does not decode' : bytes(summary.decodedBytes)),
  hashCell,
  element('td', { className: 'time' }, savedAt(summary.storedAt)));
  if (summary.path === view.chosen) row.classList.add('chosen');
  return row;
}

async function loadList() {
  const query = new URLSearchParams();
  if (view.account) query.set('account', view.account);
  if (view.type) query.set('type', view.type);
  query.set('limit', String(view.limit));
  query.set('offset', String(view.offset));
  remember();
  const answer = await request('GET', `../documents?${query}`);
  if (!answer.ok) {
    showError(listError, `The list: ${answer.status} ${answer.body?.message ?? ''}`.trim());
    return;
  }
  showError(listError, '');
  const page = answer.body;
  // A page emptied by deletions steps back to the last one that has documents.
  if (page.documents.length === 0 && page.offset > 0 && page.total > 0) {
    view.offset = Math.max(0, Math.floor((page.total - 1) / view.limit) * view.limit);
    return loadList();
  }
  rows.replaceChildren(...page.documents.map(rowOf));
  if (page.documents.length === 0) {
    rows.append(element('tr', { className: 'empty' },
      element('td', { colspan: '8' }, view.account || view.type ? 'No document matches.' : 'No documents yet: save a preference.')));
  }
  totalBadge.textContent = String(page.total);
  range.textContent = page.documents.length
    ? `${page.offset + 1}\u2013${page.offset + page.documents.length} of ${page.total}`
    : `none of ${page.total}`;
  previousButton.disabled = page.offset === 0;
  nextButton.disabled = !page.more;
}

filters.addEventListener('submit', (event) => {
  event.preventDefault();
  view.account = accountInput.value.trim();
  view.type = typeInput.value;
  view.limit = Number(pageSize.value);
  view.offset = 0;
  loadList();
});
pageSize.addEventListener('change', () => filters.requestSubmit());
document.getElementById('filter-clear').addEventListener('click', () => {
  accountInput.value = '';
  typeInput.value = '';
  filters.requestSubmit();
});
document.getElementById('refresh').addEventListener('click', () => loadList());
previousButton.addEventListener('click', () => {
  view.offset = Math.max(0, view.offset - view.limit);
  loadList();
});
nextButton.addEventListener('click', () => {
  view.offset += view.limit;
  loadList();
});

// --- One document ----------------------------------------------------------------------

const detail = document.getElementById('detail');
const detailHint = document.getElementById('detail-hint');
const detailTitle = document.getElementById('detail-title');
const detailMeta = document.getElementById('detail-meta');
const detailError = document.getElementById('detail-error');
const hashBadge = document.getElementById('hash-badge');
const viewer = document.getElementById('viewer');
const fetchButton = document.getElementById('fetch');
const deleteButton = document.getElementById('delete');
const actionNote = document.getElementById('action-note');
const fetchResult = document.getElementById('fetch-result');

/** The chosen document as the core last answered it. */
let shown = null;

function showHash(summary) {
  const verified = summary.hashVerified === true;
  hashBadge.hidden = false;
  hashBadge.textContent = verified ? 'hash verified' : 'hash not verified';
  hashBadge.className = `badge ${verified}`;
  hashBadge.dataset.verified = String(verified);
}

function showMeta(summary, decodedHash) {
  const entries = [
    ['Account', summary.account],
    ['Platform', summary.platform],
    ['Type', summary.type],
    ['Version', summary.version],
    ['Saved', savedAt(summary.storedAt)],
    ['Stored', bytes(summary.storedBytes)],
    ['Decoded', summary.decodeError ?? bytes(summary.decodedBytes)],
    ['Stored hash', summary.hash],
    ['Hash of the data', decodedHash ?? '\u2014'],
  ];
  detailMeta.replaceChildren(...entries.flatMap(([name, value]) => [
    element('dt', {}, name), element('dd', { 'data-name': name }, value)]));
}

/** The data for reading: JSON pretty-printed when it parses, else the text as it is. */
function showData(document_) {
  if (document_.data === null || document_.data === undefined) {
    viewer.dataset.format = 'base64';
    viewer.textContent = document_.dataBase64 !== undefined
      ? `Bytes that are not UTF-8 text (${bytes(document_.decodedBytes)}), in base64:\n${document_.dataBase64}`
      : '';
    return;
  }
  try {
    viewer.textContent = JSON.stringify(JSON.parse(document_.data), null, 2);
    viewer.dataset.format = 'json';
  } catch {
    viewer.textContent = document_.data;
    viewer.dataset.format = 'text';
  }
}

function markChosen() {
  for (const row of rows.querySelectorAll('tr[data-path]')) row.classList.toggle('chosen', row.dataset.path === view.chosen);
}

async function choose(path) {
  view.chosen = path;
  markChosen();
  disarmDelete();
  actionNote.textContent = '';
  actionNote.className = 'note';
  fetchResult.hidden = true;
  showError(detailError, '');
  const answer = await request('GET', `../documents/${path}`);
  if (view.chosen !== path) return;  // another row was chosen meanwhile
  detailHint.hidden = true;
  detail.hidden = false;
  if (answer.status === 404) {
    shown = null;
    detailTitle.textContent = 'No longer stored';
    hashBadge.hidden = true;
    detail.hidden = true;
    detailHint.hidden = false;
    detailHint.textContent = answer.body?.message ?? 'Nothing is stored under this key any more.';
    loadList();
    return;
  }
  // 422: the document is there but its data does not decode; it can still be deleted.
  const summary = answer.status === 422 ? answer.body?.document : answer.ok ? answer.body : null;
  if (!summary) {
    shown = null;
    detail.hidden = true;
    detailHint.hidden = false;
    detailHint.textContent = `The document: ${answer.status} ${answer.body?.message ?? ''}`.trim();
    return;
  }
  shown = summary;
  detailTitle.textContent = summary.type || '(empty type)';
  showHash(summary);
  showMeta(summary, answer.ok ? summary.decodedHash : undefined);
  if (answer.ok) {
    showData(summary);
  } else {
    viewer.textContent = '';
    viewer.dataset.format = 'none';
    showError(detailError, answer.body?.message ?? `${answer.status}`);
  }
}

// The plug-in fetches its type for the signed-in account and platform id, with the
// stored hash: 304 says its copy is the one stored, 200 brings another.
fetchButton.addEventListener('click', async () => {
  if (!shown) return;
  const typeSegment = shown.path.split('/')[2];  // exactly the stored type, still encoded
  const url = `${PREFERENCE_PATH}/${typeSegment}?hash=${encodeURIComponent(shown.hash)}`;
  fetchResult.hidden = false;
  fetchResult.className = 'fetch-result';
  fetchResult.textContent = `GET ${url} \u2026`;
  const [answer, who] = await Promise.all([request('GET', url), signedIn()]);
  fetchResult.dataset.status = String(answer.status);
  const lines = [];
  if (answer.status === 304) {
    lines.push(`304 Not Modified: the plug-in's copy with hash ${shown.hash} is the one stored.`);
  } else if (answer.status === 200) {
    lines.push(`200: the server sent version ${answer.body?.version ?? '?'} with hash ${answer.body?.hash ?? '?'}.`);
  } else {
    lines.push(`${answer.status}: ${answer.body?.message ?? 'no message'}`);
  }
  if (who && (String(who.account) !== shown.account || who.platform !== shown.platform)) {
    lines.push(`The plug-in fetches for account ${who.account} on ${who.platform}, not this document's account ` +
      `${shown.account} on ${shown.platform}.`);
  }
  fetchResult.className = `fetch-result ${answer.status === 304 || answer.status === 200 ? 'good' : 'bad'}`;
  fetchResult.replaceChildren(element('strong', {}, `GET ${url}`), element('br'), lines.join(' '));
});

/** The account and platform id the plug-in works for, from the core's resources. */
async function signedIn() {
  try {
    const [session, platform] = await Promise.all([getJson(resourceUrl(SESSION_PATH)), getJson(resourceUrl(PLATFORM_PATH))]);
    return { account: session?.accountId, platform };
  } catch {
    return null;
  }
}

// Delete asks for a second click before it sends anything.
let armedTimer = 0;
function disarmDelete() {
  clearTimeout(armedTimer);
  deleteButton.textContent = 'Delete';
  deleteButton.classList.remove('armed');
  delete deleteButton.dataset.armed;
}
deleteButton.addEventListener('click', async () => {
  if (!shown) return;
  if (!deleteButton.dataset.armed) {
    deleteButton.dataset.armed = 'true';
    deleteButton.classList.add('armed');
    deleteButton.textContent = 'Click again to delete';
    armedTimer = setTimeout(disarmDelete, kConfirmMs);
    return;
  }
  disarmDelete();
  const path = shown.path;
  const answer = await request('DELETE', `../documents/${path}`);
  if (answer.status !== 204) {
    actionNote.textContent = `DELETE answered ${answer.status} ${answer.body?.message ?? ''}`.trim();
    actionNote.className = 'note error';
    return;
  }
  shown = null;
  view.chosen = null;
  detail.hidden = true;
  hashBadge.hidden = true;
  detailTitle.textContent = 'Deleted';
  detailHint.hidden = false;
  detailHint.textContent = 'The document was deleted from the stand-in server.';
  await loadList();
});

// --- Start -------------------------------------------------------------------------

recall();
loadList().catch((error) => showError(listError, `The list: ${error.message}`));
