// Task Scheduler page: the tasks (GET /api/scheduler/tasks) with their next
// runs, a form per target and schedule type, runs started by hand and
// followed until they end, and each task's run history with its output.
import {
  initPage, api, el, replace, append, badge, button, showError, clearError, withBusy, hasPermission,
  formatDuration, toast, createModal, confirmDestructive, lines, isAdminRole, emptyRow,
} from './global.js';

const $ = (id) => document.getElementById(id);
const TASK_COLUMNS = 7;
const RUN_COLUMNS = 8;
const RUN_PAGE = 20;
const FOLLOW_INTERVAL_MS = 1000;
const CHART_RUNS = 30;

const STATUS_TONES = { SUCCESS: 'success', FAILED: 'danger', TIMEOUT: 'danger', RUNNING: 'accent' };
const STATUS_ICONS = { SUCCESS: 'check', FAILED: 'cross', TIMEOUT: 'clock', RUNNING: 'play' };
const BROWSER_ZONE = Intl.DateTimeFormat().resolvedOptions().timeZone || 'UTC';

const state = {
  canWrite: false,
  tasks: [],
  lastRuns: new Map(),
  selected: null,
  runs: [],
  nextBeforeId: null,
  following: new Set(),
};

let idCounter = 0;
const nextId = () => `sched-field-${++idCounter}`;

// ---- formatting ----------------------------------------------------------

// A stored time ("2025-03-01 14:05:00", UTC) as a Date.
function parseStored(text) {
  if (!text) return null;
  const d = new Date(`${String(text).replace(' ', 'T')}Z`);
  return Number.isNaN(d.getTime()) ? null : d;
}

function formatIn(date, zone) {
  try {
    return new Intl.DateTimeFormat(undefined, {
      timeZone: zone, year: 'numeric', month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit',
    }).format(date);
  } catch {
    return date.toISOString();
  }
}

function parseJSON(raw) {
  if (raw === undefined || raw === null) return {};
  if (typeof raw === 'object') return raw;
  try {
    return JSON.parse(raw);
  } catch {
    return {};
  }
}

// The zone a task's times are read in: its own, else UTC.
function taskZone(task) {
  const zone = String(parseJSON(task.schedule_config).timezone ?? '').trim();
  return zone || 'UTC';
}

function scheduleWords(task) {
  const cfg = parseJSON(task.schedule_config);
  const zone = cfg.timezone ? ` (${String(cfg.timezone).trim() || 'UTC'})` : '';
  switch (task.schedule_type) {
    case 'cron':
      return `Cron “${cfg.expression ?? ''}”${zone}`;
    case 'once':
      return `Once at ${cfg.run_at ?? ''}${zone}`;
    case 'interval':
      switch (cfg.preset) {
        case 'second': return `Every second${zone}`;
        case 'minute': return `Every minute${zone}`;
        case 'daily': return cfg.at_time ? `Daily at ${cfg.at_time}${zone}` : `Every 24 hours${zone}`;
        case 'monthly':
          return cfg.at_time ? `Monthly on day ${cfg.day_of_month} at ${cfg.at_time}${zone}` : `Monthly${zone}`;
        default: return `Interval “${cfg.preset ?? ''}”`;
      }
    default:
      return task.schedule_type;
  }
}

function targetWords(task) {
  const cfg = parseJSON(task.target_config);
  switch (task.target_type) {
    case 'shell':
      if (cfg.source_type === 'existing' || cfg.source_type === 'upload') {
        return [cfg.path, ...(cfg.args ?? [])].join(' ');
      }
      return cfg.script ?? '';
    case 'binary':
      return [cfg.path, ...(cfg.args ?? [])].join(' ');
    case 'webhook':
      return `${String(cfg.method || 'POST').toUpperCase()} ${cfg.url ?? ''}`;
    default:
      return '';
  }
}

function statusBadge(status) {
  if (!status) return el('span', { class: 'hint', text: 'Never run' });
  return badge(status, STATUS_TONES[status] ?? '', STATUS_ICONS[status]);
}

// ---- tasks ----------------------------------------------------------------

function nextRunCell(task) {
  const next = parseStored(task.next_run_at);
  if (!next) return el('td', {}, el('span', { class: 'hint', text: task.enabled ? 'Not scheduled' : 'Disabled' }));
  const zone = taskZone(task);
  return el('td', { class: 'nowrap' },
    el('time', { datetime: next.toISOString(), class: 'next-run', text: `${formatIn(next, zone)} ${zone}` }),
    zone !== BROWSER_ZONE ? el('div', { class: 'hint', text: `${formatIn(next, BROWSER_ZONE)} your time` }) : null);
}

function enabledCell(task) {
  if (!state.canWrite) {
    return el('td', {}, task.enabled ? badge('Enabled', 'success', 'check') : badge('Disabled', '', 'cross'));
  }
  const input = el('input', {
    type: 'checkbox', role: 'switch', id: nextId(), checked: Boolean(task.enabled),
    'aria-label': `Enabled: ${task.name}`,
  });
  input.addEventListener('change', async () => {
    input.disabled = true;
    try {
      await api(`/api/scheduler/tasks/${task.id}`, { method: 'PUT', body: requestOf(task, { enabled: input.checked }) });
      toast(input.checked ? `“${task.name}” enabled` : `“${task.name}” disabled`);
      await loadTasks();
    } catch (err) {
      input.checked = !input.checked;
      toast(err.message, { kind: 'error' });
    } finally {
      input.disabled = false;
    }
  });
  return el('td', {}, el('label', { class: 'check switch' }, input, el('span', { text: task.enabled ? 'On' : 'Off' })));
}

// The stored task as a request body, with changes.
function requestOf(task, changes = {}) {
  const body = {
    name: task.name,
    description: task.description ?? '',
    target_type: task.target_type,
    target_config: parseJSON(task.target_config),
    schedule_type: task.schedule_type,
    schedule_config: parseJSON(task.schedule_config),
    timeout_seconds: task.timeout_seconds,
    enabled: task.enabled,
    ...changes,
  };
  if (task.notification_config !== undefined) body.notification_config = parseJSON(task.notification_config);
  return body;
}

function taskRow(task) {
  const last = state.lastRuns.get(task.id);
  const actions = el('td', { class: 'nowrap row-actions' },
    button('History', { small: true, iconName: 'clock', on: { click: () => selectTask(task) },
      'aria-label': `Run history of ${task.name}` }));
  if (state.canWrite) {
    append(actions,
      button('Run now', { small: true, iconName: 'play', on: { click: (e) => runNow(task, e.currentTarget) },
        'aria-label': `Run ${task.name} now` }),
      button('Edit', { small: true, iconName: 'edit', on: { click: () => openTaskForm(task) },
        'aria-label': `Edit ${task.name}` }),
      button('Delete', { small: true, kind: 'danger', iconName: 'trash', on: { click: (e) => deleteTask(task, e.currentTarget) },
        'aria-label': `Delete ${task.name}` }));
  }
  return el('tr', { dataset: { taskId: task.id } },
    el('td', {},
      el('strong', { text: task.name }),
      task.description ? el('div', { class: 'hint', text: task.description }) : null),
    el('td', { class: 'cell-wide' },
      el('div', { class: 'hint', text: task.target_type }),
      el('code', { class: 'target-text', text: targetWords(task) })),
    el('td', { text: scheduleWords(task) }),
    nextRunCell(task),
    el('td', { class: 'last-status' }, statusBadge(last?.status),
      last?.finished_at ? el('div', { class: 'hint', text: `${last.finished_at} UTC` }) : null),
    enabledCell(task),
    actions);
}

async function loadTasks() {
  const errorBox = $('tasks-error');
  clearError(errorBox);
  try {
    const tasks = await api('/api/scheduler/tasks');
    state.tasks = Array.isArray(tasks) ? tasks : [];
    // The newest run of each task gives its last status.
    await Promise.all(state.tasks.map(async (task) => {
      try {
        const page = await api(`/api/scheduler/tasks/${task.id}/runs`, { query: { limit: 1 } });
        state.lastRuns.set(task.id, page?.runs?.[0] ?? null);
      } catch {
        state.lastRuns.set(task.id, null);
      }
    }));
    const body = $('tasks-rows');
    if (!state.tasks.length) {
      replace(body, emptyRow(TASK_COLUMNS, state.canWrite ? 'No tasks yet. Create one with “New task”.' : 'No tasks yet.'));
    } else {
      replace(body, state.tasks.map(taskRow));
    }
    if (state.selected && !state.tasks.some((t) => t.id === state.selected.id)) {
      state.selected = null;
      $('runs-card').hidden = true;
    }
  } catch (err) {
    showError(errorBox, err.message);
  }
}

// ---- running by hand -----------------------------------------------------

async function runNow(task, btn) {
  await withBusy(btn, async () => {
    try {
      const started = await api(`/api/scheduler/tasks/${task.id}/trigger`, { method: 'POST' });
      toast(`“${task.name}” started (run ${started.run_id})`, { kind: 'info' });
      selectTask(task);
      await followRun(task, started.run_id);
    } catch (err) {
      toast(err.message, { kind: 'error' });
    }
  });
}

const sleep = (ms) => new Promise((resolve) => { window.setTimeout(resolve, ms); });

// Polls a run until it leaves RUNNING, keeping the history and the task's
// last status current.
async function followRun(task, runId) {
  state.following.add(runId);
  const live = $('runs-live');
  try {
    for (;;) {
      let run;
      try {
        run = await api(`/api/scheduler/runs/${runId}`);
      } catch (err) {
        live.textContent = `Lost track of run ${runId}: ${err.message}`;
        return;
      }
      if (state.selected?.id === task.id) {
        live.textContent = run.status === 'RUNNING' ? `Run ${runId} is running…` : '';
        upsertRun(run);
      }
      if (run.status !== 'RUNNING') {
        state.lastRuns.set(task.id, run);
        const kind = run.status === 'SUCCESS' ? 'success' : 'error';
        toast(`“${task.name}” finished: ${run.status}${run.exit_code !== undefined ? ` (exit code ${run.exit_code})` : ''}`, { kind });
        await loadTasks();
        return;
      }
      await sleep(FOLLOW_INTERVAL_MS);
    }
  } finally {
    state.following.delete(runId);
  }
}

// ---- run history ---------------------------------------------------------

function runRow(run) {
  return el('tr', { dataset: { runId: run.id } },
    el('td', { class: 'mono', text: run.id }),
    el('td', { class: 'nowrap mono', text: run.started_at }),
    el('td', {}, statusBadge(run.status), run.truncated ? el('div', { class: 'hint', text: 'Output truncated' }) : null),
    el('td', {}, el('span', { text: run.triggered_by }),
      run.triggered_by_user ? el('div', { class: 'hint', text: run.triggered_by_user }) : null),
    el('td', { class: 'mono', text: run.exit_code ?? '' }),
    el('td', { class: 'nowrap', text: run.execution_time_ms !== undefined ? formatDuration(run.execution_time_ms) : '' }),
    el('td', { class: 'cell-wide' }, el('code', { text: run.command ?? '' })),
    el('td', {}, button('Output', { small: true, iconName: 'eye', on: { click: () => openRun(run.id) },
      'aria-label': `Output of run ${run.id}` })));
}

function renderRuns() {
  const body = $('runs-rows');
  if (!state.runs.length) replace(body, emptyRow(RUN_COLUMNS, 'No runs yet.'));
  else replace(body, state.runs.map(runRow));
  $('runs-older').hidden = state.nextBeforeId === null || state.nextBeforeId === undefined;
  drawChart();
}

function upsertRun(run) {
  const i = state.runs.findIndex((r) => r.id === run.id);
  if (i >= 0) state.runs[i] = run;
  else state.runs.unshift(run);
  renderRuns();
}

async function loadRuns({ older = false } = {}) {
  const task = state.selected;
  if (!task) return;
  const errorBox = $('runs-error');
  clearError(errorBox);
  const query = { limit: RUN_PAGE };
  if (older) query.before_id = state.nextBeforeId;
  try {
    const page = await api(`/api/scheduler/tasks/${task.id}/runs`, { query });
    const runs = Array.isArray(page?.runs) ? page.runs : [];
    state.runs = older ? [...state.runs, ...runs] : runs;
    state.nextBeforeId = page?.next_before_id ?? null;
    renderRuns();
  } catch (err) {
    showError(errorBox, err.message);
  }
}

function selectTask(task) {
  state.selected = task;
  state.runs = [];
  state.nextBeforeId = null;
  $('runs-title').textContent = `Run history: ${task.name}`;
  $('runs-live').textContent = '';
  $('runs-card').hidden = false;
  loadRuns();
}

// Durations of the recent runs as bars, coloured and patterned by status
// (the title of each bar says it in words).
function drawChart() {
  const svg = $('runs-chart');
  const ns = 'http://www.w3.org/2000/svg';
  svg.replaceChildren();
  const runs = state.runs.filter((r) => r.execution_time_ms !== undefined).slice(0, CHART_RUNS).reverse();
  if (!runs.length) {
    const t = document.createElementNS(ns, 'text');
    t.setAttribute('x', '300');
    t.setAttribute('y', '64');
    t.setAttribute('text-anchor', 'middle');
    t.setAttribute('class', 'chart-empty');
    t.textContent = 'No finished runs yet';
    svg.append(t);
    return;
  }
  const max = Math.max(...runs.map((r) => r.execution_time_ms), 1);
  const slot = 600 / CHART_RUNS;
  runs.forEach((run, i) => {
    const h = Math.max(2, Math.round((run.execution_time_ms / max) * 110));
    const rect = document.createElementNS(ns, 'rect');
    rect.setAttribute('x', String(i * slot + 2));
    rect.setAttribute('y', String(118 - h));
    rect.setAttribute('width', String(slot - 4));
    rect.setAttribute('height', String(h));
    rect.setAttribute('class', `bar bar-${String(run.status).toLowerCase()}`);
    const title = document.createElementNS(ns, 'title');
    title.textContent = `Run ${run.id}: ${run.status} in ${formatDuration(run.execution_time_ms)}`;
    rect.append(title);
    svg.append(rect);
  });
}

async function openRun(runId) {
  const modal = createModal({ title: `Run ${runId}`, wide: true, titleIcon: 'terminal' });
  const body = el('div', { class: 'run-detail' }, el('p', { class: 'hint', text: 'Loading…' }));
  modal.body.append(body);
  modal.footer.append(button('Close', { on: { click: () => modal.close() } }));
  modal.open();
  try {
    const run = await api(`/api/scheduler/runs/${runId}`);
    const output = (label, text) => el('section', { class: 'run-output' },
      el('h3', { text: label }),
      text ? el('pre', { class: 'output', tabindex: '0', text }) : el('p', { class: 'hint', text: 'Empty' }));
    replace(body,
      el('dl', { class: 'kv' },
        el('dt', { text: 'Status' }), el('dd', {}, statusBadge(run.status)),
        el('dt', { text: 'Exit code' }), el('dd', { class: 'mono', text: run.exit_code ?? '—' }),
        el('dt', { text: 'Started' }), el('dd', { class: 'mono', text: `${run.started_at} UTC` }),
        el('dt', { text: 'Finished' }), el('dd', { class: 'mono', text: run.finished_at ? `${run.finished_at} UTC` : 'Still running' }),
        el('dt', { text: 'Duration' }), el('dd', { text: run.execution_time_ms !== undefined ? formatDuration(run.execution_time_ms) : '—' }),
        el('dt', { text: 'Trigger' }), el('dd', { text: run.triggered_by_user ? `${run.triggered_by} by ${run.triggered_by_user}` : run.triggered_by }),
        el('dt', { text: 'Command' }), el('dd', {}, el('code', { text: run.command ?? '' })),
        el('dt', { text: 'Host' }), el('dd', { text: run.host ?? '' })),
      run.truncated
        ? el('div', { class: 'notice truncated-notice', role: 'note' },
          el('p', { text: 'The output was longer than 1 MiB and was cut; only its beginning is kept.' }))
        : null,
      output('Standard output', run.stdout),
      output('Standard error', run.stderr));
  } catch (err) {
    showError(modal.errorBox, err.message);
    replace(body);
  }
}

// ---- deleting ------------------------------------------------------------

async function deleteTask(task, btn) {
  let runCount = '';
  try {
    const page = await api(`/api/scheduler/tasks/${task.id}/runs`, { query: { limit: 200 } });
    const n = page?.runs?.length ?? 0;
    if (page?.next_before_id) runCount = `More than ${n} recorded runs with their output`;
    else runCount = n === 1 ? '1 recorded run with its output' : `${n} recorded runs with their output`;
  } catch {
    runCount = 'Every recorded run with its output';
  }
  const ok = await confirmDestructive({
    title: `Delete “${task.name}”?`,
    message: 'The task stops running and cannot be restored.',
    losses: [`The task “${task.name}” and its schedule`, runCount],
    confirmLabel: 'Delete task',
  });
  if (!ok) return;
  await withBusy(btn, async () => {
    try {
      await api(`/api/scheduler/tasks/${task.id}`, { method: 'DELETE' });
      toast(`“${task.name}” deleted`);
      if (state.selected?.id === task.id) {
        state.selected = null;
        $('runs-card').hidden = true;
      }
      await loadTasks();
    } catch (err) {
      toast(err.message, { kind: 'error' });
    }
  });
}

// ---- the form ------------------------------------------------------------

function field(labelText, control, hint) {
  if (!control.id) control.id = nextId();
  return el('div', { class: 'field' },
    el('label', { for: control.id, text: labelText }), control,
    hint ? el('div', { class: 'hint', text: hint }) : null);
}

function select(options, value) {
  const s = el('select', { id: nextId() });
  for (const [v, label] of options) s.append(el('option', { value: v, text: label }));
  if (value !== undefined && options.some(([v]) => v === value)) s.value = value;
  return s;
}

function zoneSelect(value) {
  let zones = [];
  try {
    zones = Intl.supportedValuesOf('timeZone');
  } catch {
    zones = [];
  }
  if (!zones.includes('UTC')) zones = ['UTC', ...zones];
  const options = [['', 'The console’s own zone'], ...zones.map((z) => [z, z])];
  if (value && !zones.includes(value)) options.splice(1, 0, [value, value]);
  return select(options, value ?? '');
}

function textInput(value = '', props = {}) {
  return el('input', { type: 'text', id: nextId(), value: value ?? '', autocomplete: 'off', ...props });
}

function openTaskForm(task = null) {
  const editing = Boolean(task);
  const target = parseJSON(task?.target_config);
  const schedule = parseJSON(task?.schedule_config);
  const notify = parseJSON(task?.notification_config);
  const modal = createModal({ title: editing ? `Edit “${task.name}”` : 'New task', wide: true });

  const name = textInput(task?.name, { required: true, maxlength: 255 });
  const description = textInput(task?.description);
  const targetType = select([['shell', 'Shell command or script'], ['binary', 'Binary'], ['webhook', 'Webhook']],
    task?.target_type ?? 'shell');

  // Target fields.
  const shellSource = select([['command', 'Command'], ['existing', 'Script file on the server']],
    target.source_type === 'existing' || target.source_type === 'upload' ? 'existing' : 'command');
  const script = el('textarea', { id: nextId(), rows: 4, class: 'mono', spellcheck: 'false', text: target.script ?? '' });
  script.value = target.script ?? '';
  const filePath = textInput(target.path, { class: 'mono', placeholder: '/path/to/file' });
  const fileArgs = el('textarea', { id: nextId(), rows: 2, class: 'mono', spellcheck: 'false' });
  fileArgs.value = (target.args ?? []).join('\n');
  const fileCwd = textInput(target.cwd, { class: 'mono', placeholder: 'Optional' });
  const url = textInput(target.url, { class: 'mono', placeholder: 'https://example.com/hook', inputmode: 'url' });
  const method = select(['POST', 'GET', 'PUT', 'PATCH', 'DELETE'].map((m) => [m, m]), String(target.method || 'POST').toUpperCase());
  const headers = el('textarea', { id: nextId(), rows: 2, class: 'mono', spellcheck: 'false', placeholder: 'Name: value' });
  headers.value = Object.entries(target.headers ?? {}).map(([k, v]) => `${k}: ${v}`).join('\n');
  const hookBody = el('textarea', { id: nextId(), rows: 3, class: 'mono', spellcheck: 'false' });
  hookBody.value = target.body ?? '';

  const shellCommandFields = el('div', { class: 'form-grid' }, field('Command', script, 'Run with /bin/bash -lc.'));
  const fileFields = el('div', { class: 'form-grid' },
    field('File', filePath), field('Arguments', fileArgs, 'One per line.'), field('Working directory', fileCwd));
  const shellFields = el('div', { class: 'stack-sm' }, field('Source', shellSource), shellCommandFields);
  const webhookFields = el('div', { class: 'form-grid' },
    field('URL', url), field('Method', method), field('Headers', headers, 'One “Name: value” per line.'),
    field('Body', hookBody));
  const targetBox = el('div', { class: 'stack-sm' });

  const showTarget = () => {
    const type = targetType.value;
    if (type === 'shell') {
      replace(shellFields, field('Source', shellSource), shellSource.value === 'command' ? shellCommandFields : fileFields);
      replace(targetBox, shellFields);
    } else if (type === 'binary') {
      replace(targetBox, fileFields);
    } else {
      replace(targetBox, webhookFields);
    }
  };
  targetType.addEventListener('change', showTarget);
  shellSource.addEventListener('change', showTarget);

  // Schedule fields.
  const scheduleType = select([['cron', 'Cron expression'], ['once', 'Once'], ['interval', 'Interval']],
    task?.schedule_type ?? 'cron');
  const expression = textInput(schedule.expression ?? '', { class: 'mono', placeholder: '0 9 * * 1-5' });
  const runAt = el('input', { type: 'datetime-local', id: nextId() });
  if (schedule.run_at && /^\d{4}-\d{2}-\d{2}T\d{1,2}:\d{2}$/.test(schedule.run_at)) runAt.value = schedule.run_at;
  const preset = select([['minute', 'Every minute'], ['second', 'Every second'], ['daily', 'Daily'], ['monthly', 'Monthly']],
    schedule.preset ?? 'daily');
  const atTime = el('input', { type: 'time', id: nextId(), value: schedule.at_time ?? '' });
  const dayOfMonth = el('input', { type: 'number', id: nextId(), min: 1, max: 31, step: 1, value: schedule.day_of_month || '' });
  const zone = zoneSelect(schedule.timezone ?? (editing ? '' : BROWSER_ZONE));
  const scheduleBox = el('div', { class: 'form-grid' });
  const showSchedule = () => {
    const type = scheduleType.value;
    if (type === 'cron') {
      replace(scheduleBox, field('Expression', expression, 'Minute, hour, day of month, month, day of week; or @daily, @every 90s.'), field('Time zone', zone));
    } else if (type === 'once') {
      replace(scheduleBox, field('Run at', runAt), field('Time zone', zone));
    } else {
      const p = preset.value;
      replace(scheduleBox, field('Repeat', preset),
        p === 'daily' || p === 'monthly' ? field('At', atTime) : null,
        p === 'monthly' ? field('Day of month', dayOfMonth, 'Clamped to the month’s last day.') : null,
        field('Time zone', zone));
    }
  };
  scheduleType.addEventListener('change', showSchedule);
  preset.addEventListener('change', showSchedule);

  const timeout = el('input', { type: 'number', id: nextId(), min: 1, max: 86400, step: 1, value: task?.timeout_seconds ?? '' , placeholder: '300 (30 for webhooks)' });
  const emails = el('textarea', { id: nextId(), rows: 2, spellcheck: 'false' });
  emails.value = (notify.emails ?? []).join('\n');
  const sms = el('textarea', { id: nextId(), rows: 2, spellcheck: 'false' });
  sms.value = (notify.sms ?? []).join('\n');
  const statusChecks = ['SUCCESS', 'FAILED', 'TIMEOUT'].map((s) => {
    const input = el('input', { type: 'checkbox', id: nextId(), value: s, checked: (notify.on_statuses ?? []).includes(s) });
    return { input, node: el('label', { class: 'check', for: input.id }, input, s) };
  });
  const enabled = el('input', { type: 'checkbox', id: nextId(), checked: task ? Boolean(task.enabled) : true });

  append(modal.body,
    el('div', { class: 'form-grid' }, field('Name', name), field('Description', description)),
    el('fieldset', { class: 'form-section' }, el('legend', { text: 'What to run' }), field('Target', targetType), targetBox),
    el('fieldset', { class: 'form-section' }, el('legend', { text: 'When' }), field('Schedule', scheduleType), scheduleBox),
    el('fieldset', { class: 'form-section' }, el('legend', { text: 'Notifications' }),
      el('div', { class: 'form-grid' },
        field('E-mail addresses', emails, 'One per line.'), field('SMS numbers', sms, 'One per line, with country code.')),
      el('div', { class: 'field' }, el('span', { class: 'field-label', text: 'Only for these outcomes (none ticked: every outcome)' }),
        el('div', { class: 'check-row' }, statusChecks.map((c) => c.node)))),
    el('div', { class: 'form-grid' },
      field('Time limit (seconds)', timeout, 'Empty: 300 seconds, 30 for webhooks. At most 86400.'),
      el('div', { class: 'field' }, el('label', { class: 'check', for: enabled.id }, enabled, 'Enabled'))));
  showTarget();
  showSchedule();

  const cancel = button('Cancel', { on: { click: () => modal.close() } });
  const save = button(editing ? 'Save task' : 'Create task', { kind: 'primary', iconName: 'save', type: 'submit' });
  modal.footer.append(cancel, save);

  const buildTarget = () => {
    const type = targetType.value;
    if (type === 'webhook') {
      const hdrs = {};
      for (const line of lines(headers.value)) {
        const i = line.indexOf(':');
        if (i > 0) hdrs[line.slice(0, i).trim()] = line.slice(i + 1).trim();
        else hdrs[line] = '';
      }
      const cfg = { url: url.value.trim(), method: method.value };
      if (Object.keys(hdrs).length) cfg.headers = hdrs;
      if (hookBody.value) cfg.body = hookBody.value;
      return cfg;
    }
    if (type === 'shell' && shellSource.value === 'command') return { script: script.value };
    const cfg = { path: filePath.value.trim() };
    if (type === 'shell') cfg.source_type = 'existing';
    const args = fileArgs.value.split('\n').filter((a) => a !== '');
    if (args.length) cfg.args = args;
    if (fileCwd.value.trim()) cfg.cwd = fileCwd.value.trim();
    return cfg;
  };
  const buildSchedule = () => {
    const cfg = {};
    const type = scheduleType.value;
    if (type === 'cron') cfg.expression = expression.value;
    else if (type === 'once') {
      // Without a zone the console wants an instant: the browser's reading
      // of the wall-clock time, in UTC.
      const at = runAt.value && !zone.value ? new Date(runAt.value) : null;
      cfg.run_at = at && !Number.isNaN(at.getTime()) ? at.toISOString().replace(/\.\d{3}Z$/, 'Z') : runAt.value;
    }
    else {
      cfg.preset = preset.value;
      if ((preset.value === 'daily' || preset.value === 'monthly') && atTime.value) cfg.at_time = atTime.value;
      if (preset.value === 'monthly' && dayOfMonth.value) cfg.day_of_month = Number(dayOfMonth.value);
    }
    if (zone.value) cfg.timezone = zone.value;
    return cfg;
  };

  modal.form.addEventListener('submit', async (event) => {
    event.preventDefault();
    clearError(modal.errorBox);
    const notification = {};
    const emailList = lines(emails.value);
    const smsList = lines(sms.value);
    const statuses = statusChecks.filter((c) => c.input.checked).map((c) => c.input.value);
    if (emailList.length) notification.emails = emailList;
    if (smsList.length) notification.sms = smsList;
    if (statuses.length) notification.on_statuses = statuses;
    const body = {
      name: name.value,
      description: description.value,
      target_type: targetType.value,
      target_config: buildTarget(),
      schedule_type: scheduleType.value,
      schedule_config: buildSchedule(),
      timeout_seconds: timeout.value === '' ? 0 : Number(timeout.value),
      enabled: enabled.checked,
    };
    if (Object.keys(notification).length) body.notification_config = notification;
    await withBusy(save, async () => {
      try {
        const saved = await api(editing ? `/api/scheduler/tasks/${task.id}` : '/api/scheduler/tasks',
          { method: editing ? 'PUT' : 'POST', body });
        modal.close();
        toast(editing ? `“${saved.name}” saved` : `“${saved.name}” created`);
        await loadTasks();
      } catch (err) {
        showError(modal.errorBox, err.message);
      }
    });
  });
  modal.open();
  name.focus();
}

// ---- start ---------------------------------------------------------------

const user = await initPage({ page: 'scheduler' });
state.canWrite = isAdminRole(user.role) || hasPermission(user, 'scheduler:write');
$('tasks-zone').textContent = `Times in each task’s zone (UTC when it has none); your browser: ${BROWSER_ZONE}`;
if (state.canWrite) {
  const newButton = $('task-new');
  newButton.hidden = false;
  newButton.addEventListener('click', () => openTaskForm());
}
$('runs-older').addEventListener('click', (e) => withBusy(e.currentTarget, () => loadRuns({ older: true })));
await loadTasks();
