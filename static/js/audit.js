// Audit log page: pages of GET /api/audit with filters, and new entries live
// from the /ws/audit stream.
import {
  initPage, el, badge, withBusy, liveSocket, liveIndicator, pagedTable,
} from './global.js';

const $ = (id) => document.getElementById(id);
const COLUMNS = 7;

// The newest entry id seen, shown or not: the live stream adds only newer ones.
let newestId = 0;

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

function matchesFilters(entry) {
  const { actor, resource_type: type } = table.filters();
  return (!actor || entry.actor === actor) && (!type || entry.resource_type === type);
}

// A live batch arrives oldest first; only entries newer than the newest shown
// are added, at the top, so paging and the stream never duplicate a row.
function onLiveBatch(entries) {
  if (!$('audit-follow').checked || !Array.isArray(entries)) return;
  for (const entry of entries) {
    if (!entry || table.has(entry) || entry.id <= newestId) continue;
    newestId = entry.id;
    if (matchesFilters(entry)) table.prepend(entry);
  }
}

function readFilters() {
  table.setFilters({
    actor: $('audit-actor').value.trim(),
    resource_type: $('audit-resource').value.trim(),
    limit: Number($('audit-limit').value) || 50,
  });
}

await initPage({ page: 'audit' });

const table = pagedTable({
  path: '/api/audit',
  listKey: 'entries',
  parts: { body: $('audit-rows'), count: $('audit-count'), older: $('audit-older'), errorBox: $('audit-error') },
  columns: COLUMNS,
  row,
  key: (entry) => entry.id,
  nouns: ['entry', 'entries'],
  emptyText: 'No entries match these filters.',
  failText: 'The audit log could not be loaded.',
  onPage: (data, { older }) => {
    if (!older) newestId = 0;
    for (const entry of Array.isArray(data?.entries) ? data.entries : []) newestId = Math.max(newestId, entry.id);
  },
});
table.setFilters({ actor: '', resource_type: '', limit: 50 });

table.loading();
$('audit-filters').addEventListener('submit', (event) => {
  event.preventDefault();
  readFilters();
  withBusy($('audit-apply'), () => table.load());
});
$('audit-clear').addEventListener('click', (event) => {
  $('audit-actor').value = '';
  $('audit-resource').value = '';
  $('audit-limit').value = '50';
  readFilters();
  withBusy(event.currentTarget, () => table.load());
});
$('audit-older').addEventListener('click', (event) => withBusy(event.currentTarget, () => table.load({ older: true })));

await table.load();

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
