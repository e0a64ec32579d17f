// Activity page: the operations event log (GET /api/operations/events) with
// its filters and keyset paging.
import {
  initPage, el, badge, withBusy, hasPermission, formatDuration, pagedTable,
} from './global.js';

const $ = (id) => document.getElementById(id);
const COLUMNS = 9;

const EVENT_TYPES = [
  'task.run.started', 'task.run.finished', 'task.notify', 'task.exec.repair',
  'daemon.start', 'daemon.stop', 'daemon.restart', 'daemon.reload', 'daemon.exit',
  'daemon.supervisor.restart', 'daemon.crashloop', 'daemon.exec.repair',
  'report.daily',
  'git.operation', 'git.lock.cleared', 'git.auth', 'git.autopull', 'git.autodeploy', 'git.autodeploy.notify',
];

// Status words as the writers spell them; the badge shows the word itself.
const STATUS_TONES = {
  success: 'success', enabled: 'success',
  failed: 'danger', timeout: 'danger', rejected: 'danger', conflict: 'danger',
  running: 'accent',
  skipped: '', inactive: '', disabled: '',
};

function statusBadge(status) {
  if (!status) return '';
  const tone = STATUS_TONES[String(status).toLowerCase()] ?? '';
  const iconName = tone === 'success' ? 'check' : tone === 'danger' ? 'cross' : undefined;
  return badge(status, tone, iconName);
}

function details(event) {
  return [
    event.command ? el('code', { text: event.command }) : null,
    event.detail ? el('div', { class: 'hint', text: event.detail }) : null,
    event.run_id !== undefined && event.run_id !== null ? el('div', { class: 'hint', text: `Run ${event.run_id}` }) : null,
  ];
}

function row(event) {
  const resource = `${event.resource_type} ${event.resource_id}`;
  return el('tr', {},
    el('td', { class: 'nowrap mono', text: event.occurred_at }),
    el('td', { class: 'mono nowrap', text: event.event_type }),
    el('td', {},
      el('strong', { class: 'nowrap', text: event.resource_name || resource }),
      event.resource_name ? el('div', { class: 'hint', text: resource }) : null),
    el('td', {}, statusBadge(event.status)),
    el('td', { text: event.trigger_type || '' }),
    el('td', { text: event.actor || '' }),
    el('td', { class: 'mono', text: event.exit_code ?? '' }),
    el('td', { class: 'nowrap', text: event.duration_ms !== undefined ? formatDuration(event.duration_ms) : '' }),
    el('td', { class: 'cell-wide' }, details(event)));
}

function readFilters(table) {
  table.setFilters({
    resource_type: $('events-resource').value,
    resource_id: $('events-resource-id').value.trim(),
    event_type: $('events-type').value,
    limit: Number($('events-limit').value) || 50,
  });
}

const user = await initPage({ page: 'reports' });

const typeSelect = $('events-type');
for (const type of EVENT_TYPES) typeSelect.append(el('option', { value: type, text: type }));

// The page opens with either of two permissions; the events need this one.
if (!hasPermission(user, 'operations:read')) {
  $('events-denied').hidden = false;
  $('events-body').hidden = true;
} else {
  const table = pagedTable({
    path: '/api/operations/events',
    listKey: 'events',
    parts: { body: $('events-rows'), count: $('events-count'), older: $('events-older'), errorBox: $('events-error') },
    columns: COLUMNS,
    row,
    key: (event) => event.id,
    nouns: ['event', 'events'],
    emptyText: 'No events match these filters.',
    failText: 'The activity log could not be loaded.',
    onPage: (data) => {
      $('events-host').textContent = data?.host ? `Recorded on ${data.host}` : '';
    },
  });
  table.loading();
  $('events-filters').addEventListener('submit', (event) => {
    event.preventDefault();
    readFilters(table);
    withBusy($('events-apply'), () => table.load());
  });
  $('events-clear').addEventListener('click', (event) => {
    $('events-resource').value = '';
    $('events-resource-id').value = '';
    $('events-type').value = '';
    $('events-limit').value = '50';
    readFilters(table);
    withBusy(event.currentTarget, () => table.load());
  });
  $('events-older').addEventListener('click', (event) =>
    withBusy(event.currentTarget, () => table.load({ older: true })));
  readFilters(table);
  await table.load();
}
