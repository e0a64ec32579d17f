// Activity page: the operations event log (GET /api/operations/events) with
// its filters and keyset paging, and the daily reports card (today's live
// report, the stored days with their chart, one day in full, and generation
// on demand).
import {
  initPage, api, el, replace, badge, showError, clearError, withBusy, hasPermission, formatDuration, pagedTable,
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

// ---- daily reports -----------------------------------------------------------

const SVG_NS = 'http://www.w3.org/2000/svg';
const DONE_NOTICE_MS = 6000;

const daily = { days: 14, today: null, list: [], todayStored: false, openDate: null, doneTimer: 0 };

function svg(tag, attrs = {}, ...children) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [key, value] of Object.entries(attrs)) {
    if (key === 'text') node.textContent = String(value);
    else node.setAttribute(key, String(value));
  }
  for (const child of children) if (child) node.append(child);
  return node;
}

function percent(rate) {
  const value = Number(rate);
  return `${(Number.isFinite(value) ? value * 100 : 0).toFixed(1)}%`;
}

function count(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

function plural(n, one, many) {
  return `${n} ${n === 1 ? one : many}`;
}

// The five headline figures of a report.
function figures(report) {
  const tasks = report?.tasks || {};
  const critical = count(report?.critical_count);
  const item = (label, value, cls) => el('div', {}, el('dt', { text: label }), el('dd', { class: cls, text: value }));
  return [
    item('Runs', String(count(tasks.total_runs))),
    item('Success', percent(tasks.success_rate)),
    item('Failure', percent(tasks.failure_rate)),
    item('Avg runtime', formatDuration(count(tasks.avg_runtime_ms))),
    item('Critical', String(critical), critical > 0 ? 'is-critical' : 'is-clear'),
  ];
}

function whereText(report) {
  const parts = [report?.timezone, report?.host].filter(Boolean);
  if (report?.generated_at) parts.push(`generated ${report.generated_at} UTC`);
  return parts.join(' · ');
}

function liveBadge() {
  return badge('Live', 'accent');
}

function scheduleText(schedule) {
  if (!schedule) return '';
  const emails = count(schedule.email_recipients);
  const sms = count(schedule.sms_recipients);
  return `Yesterday's report is generated daily at ${schedule.time || '00:05'} (${schedule.timezone || 'Local'}) ` +
    `for ${plural(emails, 'e-mail recipient', 'e-mail recipients')} and ${plural(sms, 'SMS recipient', 'SMS recipients')}; ` +
    `SMS is ${schedule.sms_configured ? 'configured' : 'not configured'}.`;
}

// Today (live) and the stored days, newest first; a stored report of today
// gives way to the live one.
function listedDays(data) {
  const out = [];
  if (data?.today) out.push(data.today);
  for (const report of Array.isArray(data?.reports) ? data.reports : []) {
    if (report?.date && report.date !== data?.today?.date) out.push(report);
  }
  return out;
}

// ---- the chart: stacked runs per day, drawn here as inline SVG --------------

const SERIES = [
  { key: 'success', label: 'Succeeded', cls: 'bar-success' },
  { key: 'failed', label: 'Failed', cls: 'bar-failed' },
  { key: 'timeout', label: 'Timed out', cls: 'bar-timeout' },
];

// Failures are hatched and time-outs dotted, so the series differ without colour.
function chartPatterns() {
  return svg('defs', {},
    svg('pattern', { id: 'daily-hatch', width: 6, height: 6, patternUnits: 'userSpaceOnUse', patternTransform: 'rotate(45)' },
      svg('rect', { class: 'hatch-bg', width: 6, height: 6 }),
      svg('line', { class: 'hatch-line', x1: 0, y1: 0, x2: 0, y2: 6 })),
    svg('pattern', { id: 'daily-dots', width: 5, height: 5, patternUnits: 'userSpaceOnUse' },
      svg('rect', { class: 'dots-bg', width: 5, height: 5 }),
      svg('circle', { class: 'dots-dot', cx: 2.5, cy: 2.5, r: 1.3 })));
}

function drawChart(days) {
  const oldestFirst = [...days].reverse();
  const slot = 26;
  const barWidth = 16;
  const left = 34;
  const top = 10;
  const plotHeight = 150;
  const width = Math.max(left + oldestFirst.length * slot + 8, 320);
  const height = top + plotHeight + 28;
  const max = Math.max(1, ...oldestFirst.map((d) => count(d?.tasks?.total_runs)));
  const scale = plotHeight / max;
  const base = top + plotHeight;

  const chart = svg('svg', {
    role: 'img', 'aria-label': 'Runs per day', viewBox: `0 0 ${width} ${height}`,
    preserveAspectRatio: 'xMinYMin meet', class: 'daily-runs-chart',
  }, chartPatterns());
  chart.append(
    svg('line', { class: 'axis', x1: left - 4, y1: base, x2: width - 4, y2: base }),
    svg('text', { x: left - 8, y: top + 8, 'text-anchor': 'end', text: String(max) }),
    svg('text', { x: left - 8, y: base, 'text-anchor': 'end', text: '0' }));

  const labelEvery = oldestFirst.length > 31 ? 7 : 1;
  oldestFirst.forEach((day, i) => {
    const tasks = day?.tasks || {};
    const x = left + i * slot + (slot - barWidth) / 2;
    const group = svg('g', { class: 'bar', 'data-date': day.date });
    group.append(svg('title', {
      text: `${day.date}${day.live ? ' (live)' : ''}: ${count(tasks.success)} succeeded, ` +
        `${count(tasks.failed)} failed, ${count(tasks.timeout)} timed out`,
    }));
    let y = base;
    for (const series of SERIES) {
      const h = count(tasks[series.key]) * scale;
      if (h <= 0) continue;
      y -= h;
      group.append(svg('rect', { class: series.cls, x, y, width: barWidth, height: h }));
    }
    chart.append(group);
    if (i % labelEvery === 0 || i === oldestFirst.length - 1) {
      chart.append(svg('text', {
        x: x + barWidth / 2, y: base + 14, 'text-anchor': 'middle', text: String(day.date).slice(8),
      }));
    }
  });

  // The swatches fill with the chart's own patterns.
  const legend = el('ul', { class: 'daily-legend', 'aria-hidden': 'true' },
    SERIES.map((series) => el('li', {},
      svg('svg', { viewBox: '0 0 14 14' }, svg('rect', { class: series.cls, width: 14, height: 14 })),
      series.label)));
  return [chart, legend];
}

function chartTable(days) {
  return el('table', { class: 'data' },
    el('caption', { class: 'visually-hidden', text: 'Runs per day' }),
    el('thead', {}, el('tr', {},
      ['Date', 'Runs', 'Succeeded', 'Failed', 'Timed out'].map((h) => el('th', { scope: 'col', text: h })))),
    el('tbody', {}, days.map((day) => el('tr', {},
      el('th', { scope: 'row', class: 'mono', text: day.date }),
      el('td', { text: count(day?.tasks?.total_runs) }),
      el('td', { text: count(day?.tasks?.success) }),
      el('td', { text: count(day?.tasks?.failed) }),
      el('td', { text: count(day?.tasks?.timeout) })))));
}

// ---- the day list and one day ------------------------------------------------

function dayRow(report) {
  const critical = count(report.critical_count);
  const open = el('button', {
    class: 'link-button mono', type: 'button', text: report.date,
    on: { click: (event) => withBusy(event.currentTarget, () => openDay(report.date, { live: Boolean(report.live) })) },
  });
  return el('tr', {},
    el('td', { class: 'nowrap' }, open, report.live ? [' ', liveBadge()] : null,
      report.live && daily.todayStored ? el('span', { class: 'hint', text: ' also stored' }) : null),
    el('td', { text: count(report?.tasks?.total_runs) }),
    el('td', { text: percent(report?.tasks?.success_rate) }),
    el('td', {}, critical > 0 ? badge(String(critical), 'danger', 'warning') : badge('0', 'success', 'check')));
}

function table(headers, rows) {
  return el('div', { class: 'table-wrap' }, el('table', { class: 'data' },
    el('thead', {}, el('tr', {}, headers.map((h) => el('th', { scope: 'col', text: h })))),
    el('tbody', {}, rows)));
}

function taskSection(tasks) {
  const rows = Array.isArray(tasks?.per_task) ? tasks.per_task : [];
  if (!rows.length) return el('p', { class: 'hint', text: 'No task runs in this window.' });
  return table(['Task', 'Runs', 'OK', 'Failed', 'Timeout', 'Avg runtime', 'Max runtime', 'Last status'],
    rows.map((t) => el('tr', {},
      el('td', {}, el('strong', { text: t.task_name }), el('div', { class: 'hint', text: `Task ${t.task_id}` })),
      el('td', { text: count(t.runs) }),
      el('td', { text: count(t.success) }),
      el('td', { text: count(t.failed) }),
      el('td', { text: count(t.timeout) }),
      el('td', { class: 'nowrap', text: formatDuration(count(t.avg_runtime_ms)) }),
      el('td', { class: 'nowrap', text: formatDuration(count(t.max_runtime_ms)) }),
      el('td', {}, statusBadge(t.last_status)))));
}

function daemonSection(daemons) {
  const rows = Array.isArray(daemons?.per_daemon) ? daemons.per_daemon : [];
  if (!rows.length) return el('p', { class: 'hint', text: 'No daemon activity in this window.' });
  return table(['Daemon', 'Starts', 'Stops', 'Restarts', 'Reloads', 'Exits', 'Auto-restarts', 'Crash loops',
    'Failures', 'Last state'],
  rows.map((d) => el('tr', {},
    el('td', {}, el('strong', { text: d.name || `Daemon ${d.daemon_id}` })),
    ['starts', 'stops', 'restarts', 'reloads', 'unexpected_exits', 'supervisor_restarts', 'crash_loops', 'failures']
      .map((key) => el('td', { text: count(d[key]) })),
    el('td', { text: d.last_state || '' }))));
}

function criticalItem(c) {
  const what = c.resource_type === 'daemon' ? c.event_type : c.status;
  return el('li', {},
    el('span', { class: 'mono hint', text: c.occurred_at }), ' ',
    badge(c.resource_type === 'daemon' ? 'daemon' : 'task'), ' ',
    el('strong', { text: c.name }), ' ',
    what ? badge(what, 'danger', 'cross') : null,
    c.reason ? ` — ${c.reason}` : '',
    c.error_tail ? el('pre', { class: 'mono', text: c.error_tail }) : null);
}

function criticalSection(report) {
  const all = [
    ...(Array.isArray(report?.tasks?.critical_failures) ? report.tasks.critical_failures : []),
    ...(Array.isArray(report?.daemons?.critical_failures) ? report.daemons.critical_failures : []),
  ];
  if (!all.length) return el('p', { class: 'hint', text: 'No critical failures.' });
  return el('ul', { class: 'daily-criticals' }, all.map(criticalItem));
}

function showDay(report) {
  $('daily-detail-title').textContent = `Report of ${report.date}`;
  replace($('daily-detail-where'), report.live ? [liveBadge(), ' '] : null, whereText(report));
  const n = report?.notifications || {};
  replace($('daily-detail-body'),
    el('dl', { class: 'daily-figures' }, figures(report)),
    el('h4', { text: 'Tasks' }), taskSection(report.tasks),
    el('h4', { text: 'Daemons' }), daemonSection(report.daemons),
    el('h4', { text: `Critical failures (${count(report.critical_count)})` }), criticalSection(report),
    el('h4', { text: 'Notifications' }),
    el('p', { text: `${count(n.sent)} sent · ${count(n.failed)} failed · ${count(n.skipped)} skipped` }));
}

async function openDay(date, { live = false } = {}) {
  const section = $('daily-detail');
  const errorBox = $('daily-detail-error');
  clearError(errorBox);
  daily.openDate = date;
  $('daily-detail-live').checked = live;
  section.hidden = false;
  try {
    const report = await api(`/api/operations/reports/daily/${encodeURIComponent(date)}`,
      { query: { live: live ? 'true' : undefined } });
    if (daily.openDate !== date) return;
    showDay(report);
  } catch (err) {
    $('daily-detail-title').textContent = `Report of ${date}`;
    replace($('daily-detail-body'));
    showError(errorBox, err.message);
  }
  section.scrollIntoView({ block: 'nearest' });
}

async function loadDaily() {
  const errorBox = $('daily-error');
  clearError(errorBox);
  try {
    const data = await api('/api/operations/reports/daily', { query: { days: daily.days } });
    daily.today = data?.today || null;
    daily.list = listedDays(data);
    daily.todayStored = Boolean(daily.today) &&
      (Array.isArray(data?.reports) ? data.reports : []).some((r) => r?.date === daily.today.date);

    replace($('daily-today-live'), daily.today ? liveBadge() : null);
    $('daily-today-where').textContent = [data?.timezone, data?.host].filter(Boolean).join(' · ');
    replace($('daily-figures'), figures(daily.today));
    $('daily-schedule').textContent = scheduleText(data?.schedule);

    replace($('daily-chart'), drawChart(daily.list));
    replace($('daily-chart-table'), chartTable(daily.list));
    replace($('daily-rows'), daily.list.length
      ? daily.list.map(dayRow)
      : el('tr', {}, el('td', { colspan: 4, class: 'empty', text: 'No daily reports yet.' })));

    const dateInput = $('daily-generate-date');
    if (daily.today?.date) {
      dateInput.max = daily.today.date;
      if (!dateInput.value) dateInput.value = daily.today.date;
    }
  } catch (err) {
    showError(errorBox, err.message);
  }
}

async function generate() {
  const errorBox = $('daily-generate-error');
  const done = $('daily-generate-done');
  const dateInput = $('daily-generate-date');
  clearError(errorBox, dateInput);
  done.hidden = true;
  const date = dateInput.value.trim();
  if (!date) {
    showError(errorBox, 'Choose the day to generate.', dateInput);
    return;
  }
  try {
    const reply = await api(`/api/operations/reports/daily/${encodeURIComponent(date)}/generate`, {
      method: 'POST', full: true, query: { deliver: $('daily-generate-deliver').checked ? 'true' : undefined },
    });
    replace(done, reply.message || 'Daily report generated');
    done.hidden = false;
    window.clearTimeout(daily.doneTimer);
    daily.doneTimer = window.setTimeout(() => { done.hidden = true; }, DONE_NOTICE_MS);
    await loadDaily();
  } catch (err) {
    showError(errorBox, err.message, dateInput);
  }
}

function startDailyReports() {
  $('daily-days').addEventListener('change', (event) => {
    daily.days = Number(event.currentTarget.value) || 14;
    loadDaily();
  });
  $('daily-chart-toggle').addEventListener('click', (event) => {
    const toggle = event.currentTarget;
    const show = toggle.getAttribute('aria-expanded') !== 'true';
    toggle.setAttribute('aria-expanded', String(show));
    toggle.querySelector('.btn-label').textContent = show ? 'Hide table' : 'Show as table';
    $('daily-chart-table').hidden = !show;
  });
  $('daily-detail-live').addEventListener('change', (event) => {
    if (daily.openDate) openDay(daily.openDate, { live: event.currentTarget.checked });
  });
  $('daily-generate').addEventListener('submit', (event) => {
    event.preventDefault();
    withBusy($('daily-generate-button'), generate);
  });
  replace($('daily-rows'), el('tr', {}, el('td', { colspan: 4, class: 'empty', text: 'Loading…' })));
  return loadDaily();
}

const user = await initPage({ page: 'reports' });

const typeSelect = $('events-type');
for (const type of EVENT_TYPES) typeSelect.append(el('option', { value: type, text: type }));

// The page opens with either of two permissions; the daily reports need
// this one.
if (!hasPermission(user, 'reports:read')) {
  $('daily-denied').hidden = false;
  $('daily-body').hidden = true;
  $('daily-actions').hidden = true;
} else {
  // Not awaited: the two cards load side by side.
  startDailyReports();
}

// The events need this one.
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
