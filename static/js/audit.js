// Audit log page: pages of GET /api/audit with filters, and new entries live
// from the /ws/audit stream.
import {
  initPage, api, el, replace, badge, showError, clearError, withBusy, liveSocket, liveIndicator,
} from './global.js';

const $ = (id) => document.getElementById(id);
const COLUMNS = 7;

const state = {
  filters: { actor: '', resource_type: '', limit: 50 },
  nextBeforeId: null,
  ids: new Set(),
  newestId: 0,
  loading: false,
};

function statusBadge(code) {
  if (!code) return '';
  const tone = code >= 500 ? 'danger' : code >= 400 ? 'warning' : code >= 200 && code < 300 ? 'success' : '';
  return badge(String(code), tone);
}

function resourceText(entry) {
  const type = entry.resource_type || '';
  return entry.resource_id ? `${type} ${entry.resource_id}` : type;
}

function row(entry) {
  return el('tr', { dataset: { id: String(entry.id) } },
    el('td', { class: 'nowrap mono', text: entry.created_at }),
    el('td', {},
      el('strong', { text: entry.actor }),
      entry.actor_role ? el('div', { class: 'hint', text: entry.actor_role }) : null),
    el('td', { class: 'mono', text: entry.action }),
    el('td', {}, statusBadge(entry.status_code)),
    el('td', { text: resourceText(entry) }),
    el('td', { class: 'mono', text: entry.ip_address || '' }),
    el('td', { class: 'cell-wide', text: entry.detail || '' }));
}

function emptyRow(text) {
  return el('tr', { class: 'empty-row' }, el('td', { colspan: COLUMNS, class: 'empty', text }));
}

function updateCount() {
  const n = state.ids.size;
  $('audit-count').textContent = n === 1 ? 'Showing 1 entry' : `Showing ${n} entries`;
  $('audit-older').hidden = state.nextBeforeId === null || state.nextBeforeId === undefined;
}

function matchesFilters(entry) {
  const { actor, resource_type: type } = state.filters;
  return (!actor || entry.actor === actor) && (!type || entry.resource_type === type);
}

// Adds entries (newest first) below what is shown.
function appendEntries(entries) {
  const body = $('audit-rows');
  body.querySelector('.empty-row')?.remove();
  for (const entry of entries) {
    if (state.ids.has(entry.id)) continue;
    state.ids.add(entry.id);
    state.newestId = Math.max(state.newestId, entry.id);
    body.append(row(entry));
  }
  if (!state.ids.size) body.append(emptyRow('No entries match these filters.'));
  updateCount();
}

async function loadPage({ older = false } = {}) {
  const errorBox = $('audit-error');
  clearError(errorBox);
  const query = { ...state.filters };
  if (older) query.before_id = state.nextBeforeId;
  try {
    const data = await api('/api/audit', { query });
    if (!older) {
      replace($('audit-rows'));
      state.ids.clear();
      state.newestId = 0;
    }
    state.nextBeforeId = data?.next_before_id ?? null;
    appendEntries(Array.isArray(data?.entries) ? data.entries : []);
  } catch (err) {
    showError(errorBox, err.message);
    if (!older && !state.ids.size) replace($('audit-rows'), emptyRow('The audit log could not be loaded.'));
  }
}

// A live batch arrives oldest first; only entries newer than the newest shown
// are added, at the top, so paging and the stream never duplicate a row.
function onLiveBatch(entries) {
  if (!$('audit-follow').checked || !Array.isArray(entries)) return;
  const body = $('audit-rows');
  let added = false;
  for (const entry of entries) {
    if (!entry || state.ids.has(entry.id) || entry.id <= state.newestId) continue;
    state.newestId = entry.id;
    if (!matchesFilters(entry)) continue;
    state.ids.add(entry.id);
    if (!added) body.querySelector('.empty-row')?.remove();
    body.prepend(row(entry));
    added = true;
  }
  if (added) updateCount();
}

function readFilters() {
  state.filters = {
    actor: $('audit-actor').value.trim(),
    resource_type: $('audit-resource').value.trim(),
    limit: Number($('audit-limit').value) || 50,
  };
}

await initPage({ page: 'audit' });

replace($('audit-rows'), emptyRow('Loading…'));
$('audit-filters').addEventListener('submit', (event) => {
  event.preventDefault();
  readFilters();
  withBusy($('audit-apply'), () => loadPage());
});
$('audit-clear').addEventListener('click', (event) => {
  $('audit-actor').value = '';
  $('audit-resource').value = '';
  $('audit-limit').value = '50';
  readFilters();
  withBusy(event.currentTarget, () => loadPage());
});
$('audit-older').addEventListener('click', (event) => withBusy(event.currentTarget, () => loadPage({ older: true })));

await loadPage();

const showLive = liveIndicator($('audit-live'));
let stream = null;
const follow = () => {
  if ($('audit-follow').checked && !stream) {
    stream = liveSocket('/ws/audit', {
      onState: showLive,
      onMessage: (message) => {
        if (message?.type === 'audit_batch') onLiveBatch(message.data);
      },
    });
  } else if (!$('audit-follow').checked && stream) {
    stream.close();
    stream = null;
    showLive('paused');
  }
};
$('audit-follow').addEventListener('change', follow);
follow();
