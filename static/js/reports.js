// Activity page: the operations event log (GET /api/operations/events) with
// its filters and keyset paging.
import {
  initPage, api, el, replace, badge, showError, clearError, withBusy, hasPermission, formatDuration,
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

const state = { filters: {}, nextBeforeId: null, count: 0 };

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

function emptyRow(text) {
  return el('tr', { class: 'empty-row' }, el('td', { colspan: COLUMNS, class: 'empty', text }));
}

function readFilters() {
  state.filters = {
    resource_type: $('events-resource').value,
    resource_id: $('events-resource-id').value.trim(),
    event_type: $('events-type').value,
    limit: Number($('events-limit').value) || 50,
  };
}

async function loadPage({ older = false } = {}) {
  const errorBox = $('events-error');
  clearError(errorBox);
  const query = { ...state.filters };
  if (older) query.before_id = state.nextBeforeId;
  try {
    const data = await api('/api/operations/events', { query });
    const events = Array.isArray(data?.events) ? data.events : [];
    const body = $('events-rows');
    if (!older) {
      replace(body);
      state.count = 0;
    }
    body.querySelector('.empty-row')?.remove();
    for (const event of events) body.append(row(event));
    state.count += events.length;
    if (!state.count) body.append(emptyRow('No events match these filters.'));
    state.nextBeforeId = data?.next_before_id ?? null;
    $('events-older').hidden = state.nextBeforeId === null;
    $('events-count').textContent = state.count === 1 ? 'Showing 1 event' : `Showing ${state.count} events`;
    $('events-host').textContent = data?.host ? `Recorded on ${data.host}` : '';
  } catch (err) {
    showError(errorBox, err.message);
    if (!older && !state.count) replace($('events-rows'), emptyRow('The activity log could not be loaded.'));
  }
}

const user = await initPage({ page: 'reports' });

const typeSelect = $('events-type');
for (const type of EVENT_TYPES) typeSelect.append(el('option', { value: type, text: type }));

// The page opens with either of two permissions; the events need this one.
if (!hasPermission(user, 'operations:read')) {
  $('events-denied').hidden = false;
  $('events-body').hidden = true;
} else {
  replace($('events-rows'), emptyRow('Loading…'));
  $('events-filters').addEventListener('submit', (event) => {
    event.preventDefault();
    readFilters();
    withBusy($('events-apply'), () => loadPage());
  });
  $('events-clear').addEventListener('click', (event) => {
    $('events-resource').value = '';
    $('events-resource-id').value = '';
    $('events-type').value = '';
    $('events-limit').value = '50';
    readFilters();
    withBusy(event.currentTarget, () => loadPage());
  });
  $('events-older').addEventListener('click', (event) =>
    withBusy(event.currentTarget, () => loadPage({ older: true })));
  readFilters();
  await loadPage();
}
