// Daemons page: the registered daemons (GET /api/daemons) with each one's
// live status polled while the page is visible, the control actions, the
// register and edit form with its executable upload, deletion, each daemon's
// recent operations events, and for administrators and domain writers the
// Nginx card (service state and actions, site configuration requests).
import {
  initPage, api, request, replyErrorText, redirectToLogin, el, replace, append, icon, badge, button, showError,
  clearError, withBusy, hasPermission, isAdminRole, toast, createModal, confirmDestructive, emptyRow, formatDuration,
  confirmAction,
} from './global.js';

const $ = (id) => document.getElementById(id);
const DAEMON_COLUMNS = 7;
const EVENT_COLUMNS = 7;
const POLL_INTERVAL_MS = 5000;
const EVENT_PAGE = 20;
const ACTIONS = ['start', 'stop', 'restart', 'reload'];
const ACTION_LABELS = { start: 'Start', stop: 'Stop', restart: 'Restart', reload: 'Reload' };
const ACTION_ICONS = { start: 'play', stop: 'stop', restart: 'restart', reload: 'refresh' };

const state = {
  canWrite: false,
  canReadEvents: false,
  daemons: [],
  // Per daemon id: { row, cells, errorBox, status }.
  rows: new Map(),
  eventsFor: null,
  polling: false,
};

let idCounter = 0;
const nextId = () => `daemon-field-${++idCounter}`;

// ---- formatting ------------------------------------------------------------

// An RFC 3339 time as the browser's local time, with the UTC text kept for
// the title.
function timeNode(text, { hint = false } = {}) {
  if (!text) return el('span', { class: 'hint', text: '—' });
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return el('span', { class: 'mono', text });
  // Today's times without the date, to keep the table narrow.
  const today = date.toDateString() === new Date().toDateString();
  const local = new Intl.DateTimeFormat(undefined, today
    ? { hour: '2-digit', minute: '2-digit', second: '2-digit' }
    : { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit', second: '2-digit' }).format(date);
  return el('time', { datetime: date.toISOString(), title: `${text} (UTC)`, class: hint ? 'hint' : null, text: local });
}

function isExecutable(daemon) {
  return Boolean(daemon.executable_path);
}

function kindWords(daemon) {
  if (!isExecutable(daemon)) return 'unit';
  return daemon.target_kind === 'binary' ? 'binary' : 'script';
}

// The state badge: words and an icon, never colour alone.
function stateBadge(status) {
  const st = String(status.state ?? '');
  const sub = String(status.sub_state ?? '');
  if (st === 'active') return badge('active', 'success', 'check');
  if (st === 'activating') return badge(sub ? `activating (${sub})` : 'activating', 'warning', 'clock');
  if (st === 'failed' && sub === 'crash-loop') return badge('crash-loop', 'danger', 'warning');
  if (st === 'failed') return badge('failed', 'danger', 'cross');
  if (st === 'inactive') return badge('inactive', '', 'stop');
  return badge(st || 'unknown', '', 'info');
}

// ---- the table -------------------------------------------------------------

function dash() {
  return el('span', { class: 'hint', text: '—' });
}

function renderStatus(entry, status) {
  const { cells } = entry;
  entry.status = status;
  replace(cells.state,
    el('div', { class: 'state-line' }, stateBadge(status),
      status.force_killed ? badge('force-killed', 'danger', 'warning') : null),
    status.message ? el('div', { class: 'status-message', text: status.message }) : null,
    status.readiness_message && status.ready === false
      ? el('div', { class: 'hint', text: status.readiness_message }) : null);
  replace(cells.process,
    status.pid ? el('div', { class: 'mono pid', text: `pid ${status.pid}` }) : dash(),
    status.started_at ? el('div', { class: 'hint' }, 'since ', timeNode(status.started_at)) : null);
  replace(cells.restarts, el('span', { class: 'mono restart-count', text: String(status.restart_count ?? 0) }));
  const exited = status.last_exit_code !== undefined && status.last_exit_code !== null;
  replace(cells.exit,
    exited ? el('div', { class: 'last-exit' }, 'Exit code ', el('span', { class: 'mono', text: String(status.last_exit_code) }),
      status.last_exit_at ? el('span', { class: 'hint' }, ' at ', timeNode(status.last_exit_at)) : null) : null,
    status.next_restart_at
      ? el('div', { class: 'next-restart' }, 'Relaunch ', el('span', { class: 'hint' }, 'due ', timeNode(status.next_restart_at)))
      : null,
    !exited && !status.next_restart_at ? dash() : null);
}

// A status that could not be read (a unit daemon on a host without systemd):
// the console's text as a muted notice, the other cells left empty.
function renderStatusUnavailable(entry, text) {
  const { cells } = entry;
  entry.status = null;
  replace(cells.state, el('div', { class: 'notice row-notice', role: 'note' },
    icon('info'), el('span', { class: 'row-notice-text', text })));
  for (const cell of [cells.process, cells.restarts, cells.exit]) replace(cell, dash());
}

function daemonRow(daemon) {
  const cells = {
    state: el('td', { class: 'cell-state' }, el('span', { class: 'hint', text: 'Checking…' })),
    process: el('td', { class: 'nowrap' }),
    restarts: el('td'),
    exit: el('td', { class: 'cell-exit' }),
  };
  const errorBox = el('div', { class: 'form-error row-error', role: 'alert', hidden: true });
  const buttons = el('div', { class: 'row-actions' });
  if (state.canWrite) {
    for (const action of ACTIONS) {
      append(buttons, button(ACTION_LABELS[action], {
        small: true, iconName: ACTION_ICONS[action], 'aria-label': `${ACTION_LABELS[action]} ${daemon.name}`,
        on: { click: (e) => runAction(daemon, action, e.currentTarget) },
      }));
    }
    append(buttons,
      button('Edit', { small: true, iconName: 'edit', 'aria-label': `Edit ${daemon.name}`,
        on: { click: () => openDaemonForm(daemon) } }),
      button('Delete', { small: true, kind: 'danger', iconName: 'trash', 'aria-label': `Delete ${daemon.name}`,
        on: { click: (e) => deleteDaemon(daemon, e.currentTarget) } }));
  }
  if (state.canReadEvents) {
    append(buttons, button('Events', { small: true, iconName: 'clock', 'aria-label': `Events of ${daemon.name}`,
      on: { click: () => showEvents(daemon) } }));
  }
  const row = el('tr', { dataset: { daemonId: daemon.id } },
    el('td', { class: 'cell-daemon' },
      el('strong', { class: 'daemon-name', text: daemon.name }),
      el('div', { class: 'mono hint', text: daemon.unit_name }),
      daemon.description ? el('div', { class: 'hint', text: daemon.description }) : null,
      isExecutable(daemon) ? el('code', { class: 'daemon-command', text: commandWords(daemon) }) : null),
    el('td', {}, el('div', { class: 'kind-stack' }, badge(kindWords(daemon), '', isExecutable(daemon) ? 'terminal' : 'gear'),
      daemon.managed ? badge('managed', 'success', 'check') : badge('unmanaged', '', 'cross'))),
    cells.state, cells.process, cells.restarts, cells.exit,
    el('td', { class: 'cell-actions' }, buttons, errorBox));
  return { row, cells, errorBox, status: null };
}

function commandWords(daemon) {
  return [daemon.executable_path, ...(daemon.arguments ?? [])].join(' ');
}

async function refreshStatus(daemon) {
  const entry = state.rows.get(daemon.id);
  if (!entry) return;
  let reply;
  try {
    reply = await request(`/api/daemons/${daemon.id}/status`);
  } catch {
    return; // Unreachable for a moment: the next poll tries again.
  }
  if (reply.status === 401) {
    redirectToLogin();
    return;
  }
  if (state.rows.get(daemon.id) !== entry) return;
  if (reply.ok && reply.envelope?.success) renderStatus(entry, reply.envelope.data ?? {});
  else renderStatusUnavailable(entry, replyErrorText(reply));
}

async function loadDaemons() {
  const errorBox = $('daemons-error');
  clearError(errorBox);
  let daemons;
  try {
    daemons = await api('/api/daemons');
  } catch (err) {
    showError(errorBox, err.message);
    return;
  }
  state.daemons = Array.isArray(daemons) ? daemons : [];
  state.rows.clear();
  const body = $('daemons-rows');
  if (!state.daemons.length) {
    replace(body, emptyRow(DAEMON_COLUMNS,
      state.canWrite ? 'No daemons yet. Register one with “Register daemon”.' : 'No daemons yet.'));
  } else {
    replace(body, state.daemons.map((daemon) => {
      const entry = daemonRow(daemon);
      state.rows.set(daemon.id, entry);
      return entry.row;
    }));
  }
  if (state.eventsFor && !state.daemons.some((d) => d.id === state.eventsFor.id)) closeEvents();
  await Promise.all(state.daemons.map(refreshStatus));
}

// Every 5 s while the page is visible: each daemon's status and the open
// event list. A poll still running when the next is due is not doubled.
async function poll() {
  if (document.hidden || state.polling) return;
  state.polling = true;
  try {
    await Promise.all(state.daemons.map(refreshStatus));
    if (state.eventsFor) await loadEvents();
  } finally {
    state.polling = false;
  }
}

// ---- actions ---------------------------------------------------------------

async function runAction(daemon, action, btn) {
  const entry = state.rows.get(daemon.id);
  if (entry) clearError(entry.errorBox);
  await withBusy(btn, async () => {
    try {
      const envelope = await api(`/api/daemons/${daemon.id}/${action}`, { method: 'POST', full: true });
      toast(envelope.message || `${ACTION_LABELS[action]}: done`);
      const current = state.rows.get(daemon.id);
      if (current && envelope.data) renderStatus(current, envelope.data);
    } catch (err) {
      const current = state.rows.get(daemon.id);
      if (current) showError(current.errorBox, err.message);
      else toast(err.message, { kind: 'error' });
    }
  });
  await refreshStatus(daemon);
  if (state.eventsFor?.id === daemon.id) await loadEvents();
}

async function deleteDaemon(daemon, btn) {
  const executable = isExecutable(daemon);
  const ok = await confirmDestructive({
    title: `Delete “${daemon.name}”?`,
    message: executable
      ? `The process of “${daemon.name}” will be stopped, then the daemon is unregistered. The executable file stays on the server.`
      : `“${daemon.name}” is unregistered; its systemd unit ${daemon.unit_name} is left as it is.`,
    losses: executable
      ? [`The registration of “${daemon.name}” (${daemon.unit_name})`, 'Its running process, which is stopped']
      : [`The registration of “${daemon.name}” (${daemon.unit_name})`],
    confirmLabel: 'Delete daemon',
  });
  if (!ok) return;
  const entry = state.rows.get(daemon.id);
  if (entry) clearError(entry.errorBox);
  await withBusy(btn, async () => {
    try {
      const envelope = await api(`/api/daemons/${daemon.id}`, { method: 'DELETE', full: true });
      toast(envelope.message ? `“${daemon.name}”: ${envelope.message}` : `“${daemon.name}” deleted`);
      await loadDaemons();
    } catch (err) {
      if (entry?.row.isConnected) showError(entry.errorBox, err.message);
      else toast(err.message, { kind: 'error' });
    }
  });
}

// ---- events ----------------------------------------------------------------

const EVENT_TONES = { active: 'success', success: 'success', failed: 'danger', activating: 'warning' };

function eventRow(event) {
  const status = String(event.status ?? '');
  const tone = EVENT_TONES[status.toLowerCase()] ?? '';
  return el('tr', { dataset: { eventId: event.id } },
    el('td', { class: 'nowrap mono', text: event.occurred_at }),
    el('td', {}, el('span', { class: 'mono', text: event.event_type }),
      event.actor ? el('div', { class: 'hint', text: event.actor }) : null),
    el('td', {}, status ? badge(status, tone, tone === 'success' ? 'check' : tone === 'danger' ? 'cross' : undefined) : ''),
    el('td', { text: event.trigger_type ?? '' }),
    el('td', { class: 'mono', text: event.exit_code ?? '' }),
    el('td', { class: 'nowrap', text: event.duration_ms !== undefined ? formatDuration(event.duration_ms) : '' }),
    el('td', { class: 'cell-wide' },
      event.detail ? el('pre', { class: 'event-detail', text: event.detail }) : null,
      event.command ? el('code', { class: 'hint', text: event.command }) : null));
}

async function loadEvents() {
  const daemon = state.eventsFor;
  if (!daemon) return;
  const errorBox = $('events-error');
  try {
    const data = await api('/api/operations/events', {
      query: { resource_type: 'daemon', resource_id: daemon.id, limit: EVENT_PAGE },
    });
    if (state.eventsFor !== daemon) return;
    clearError(errorBox);
    const events = Array.isArray(data?.events) ? data.events : [];
    replace($('events-rows'), events.length ? events.map(eventRow) : emptyRow(EVENT_COLUMNS, 'No events recorded yet.'));
  } catch (err) {
    showError(errorBox, err.message);
  }
}

function showEvents(daemon) {
  state.eventsFor = daemon;
  $('events-title').textContent = `Recent events: ${daemon.name}`;
  replace($('events-rows'), emptyRow(EVENT_COLUMNS, 'Loading events…'));
  clearError($('events-error'));
  $('events-card').hidden = false;
  loadEvents();
}

function closeEvents() {
  state.eventsFor = null;
  $('events-card').hidden = true;
}

// ---- register and edit -----------------------------------------------------

function field(labelText, control, { hint, errorBox } = {}) {
  if (!control.id) control.id = nextId();
  return el('div', { class: 'field' },
    el('label', { for: control.id, text: labelText }), control,
    hint ? el('div', { class: 'hint', text: hint }) : null,
    errorBox ?? null);
}

function select(options, value) {
  const s = el('select', { id: nextId() });
  for (const [v, label] of options) s.append(el('option', { value: v, text: label }));
  if (value !== undefined && options.some(([v]) => v === value)) s.value = value;
  return s;
}

function textInput(value = '', props = {}) {
  return el('input', { type: 'text', id: nextId(), value: value ?? '', autocomplete: 'off', ...props });
}

function fieldError() {
  return el('div', { class: 'field-error', id: nextId(), hidden: true });
}

// Which field a refusal of the console belongs to, by its wording.
function errorField(message) {
  const m = String(message);
  if (/^name is required|^daemon name/.test(m)) return 'name';
  if (/^unit_name|record already exists/.test(m)) return 'unit';
  if (/^source_type/.test(m)) return 'source';
  if (/^target_kind/.test(m)) return 'kind';
  if (/^daemon accepts|^daemon argument/.test(m)) return 'args';
  if (/working directory/.test(m)) return 'cwd';
  if (/^daemon executable is not ready/.test(m)) return 'path';
  return '';
}

// Sends one executable to POST /api/daemons/uploads with its upload
// progress. Resolves to the stored file's readiness, rejects with the
// console's error text.
function uploadExecutable(file, kind, onProgress) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', '/api/daemons/uploads');
    xhr.responseType = 'json';
    xhr.upload.addEventListener('progress', (event) => {
      if (event.lengthComputable) onProgress(Math.round((event.loaded / event.total) * 100));
    });
    xhr.addEventListener('load', () => {
      const envelope = xhr.response && typeof xhr.response === 'object' ? xhr.response : null;
      if (xhr.status === 401) {
        redirectToLogin();
        reject(new Error(replyErrorText({ status: 401, envelope, text: '' })));
        return;
      }
      if (xhr.status >= 200 && xhr.status < 300 && envelope?.success) {
        resolve({ ...(envelope.data ?? {}), notice: envelope.message ?? '' });
        return;
      }
      reject(new Error(replyErrorText({ status: xhr.status, envelope, text: '' })));
    });
    xhr.addEventListener('error', () => reject(new Error('The upload could not reach the console.')));
    xhr.addEventListener('abort', () => reject(new Error('The upload was cancelled.')));
    const form = new FormData();
    form.append('kind', kind);
    form.append('file', file, file.name);
    xhr.send(form);
  });
}

function openDaemonForm(daemon = null) {
  const editing = Boolean(daemon);
  const modal = createModal({ title: editing ? `Edit “${daemon.name}”` : 'Register daemon', wide: true });
  const errors = {
    name: fieldError(), unit: fieldError(), source: fieldError(), kind: fieldError(),
    path: fieldError(), args: fieldError(), cwd: fieldError(),
  };

  const name = textInput(daemon?.name, { required: true, maxlength: 255 });
  const description = textInput(daemon?.description);
  const unit = textInput(daemon?.unit_name, { class: 'mono', spellcheck: 'false', placeholder: 'my-worker.service' });
  const kind = select([['executable', 'Executable the console runs'], ['unit', 'Systemd unit']],
    editing && !isExecutable(daemon) ? 'unit' : 'executable');
  const source = select([['upload', 'Upload a file'], ['existing', 'A file already on the server']],
    daemon?.source_type === 'existing' ? 'existing' : 'upload');
  const targetKind = select([['script', 'Script (run with /bin/bash)'], ['binary', 'Binary']],
    daemon?.target_kind === 'binary' ? 'binary' : 'script');
  const existingPath = textInput(daemon?.source_type === 'existing' ? daemon.executable_path : '',
    { class: 'mono', spellcheck: 'false', placeholder: '/opt/worker/run.sh' });
  const fileInput = el('input', { type: 'file', id: nextId() });
  const progress = el('progress', { max: 100, value: 0, hidden: true, 'aria-label': 'Upload progress' });
  const uploadResult = el('div', { class: 'upload-result', 'aria-live': 'polite' });
  const args = el('textarea', { id: nextId(), rows: 3, class: 'mono', spellcheck: 'false' });
  args.value = (daemon?.arguments ?? []).join('\n');
  const cwd = textInput(daemon?.working_directory, { class: 'mono', spellcheck: 'false', placeholder: 'Optional' });
  const managed = el('input', { type: 'checkbox', id: nextId(), checked: daemon ? Boolean(daemon.managed) : true });

  // The uploaded file's stored path; an edit keeps the stored one until a
  // new file is uploaded.
  let uploadedPath = daemon?.source_type === 'upload' ? daemon.executable_path : '';
  let uploading = null;
  if (uploadedPath) {
    replace(uploadResult, el('p', { class: 'hint' }, 'Current file: ', el('code', { text: uploadedPath })));
  }

  const upload = () => {
    const file = fileInput.files?.[0];
    if (!file) return;
    clearError(errors.path, fileInput);
    progress.hidden = false;
    progress.value = 0;
    replace(uploadResult, el('p', { class: 'hint', text: `Uploading ${file.name}…` }));
    uploadedPath = '';
    const current = uploadExecutable(file, targetKind.value, (percent) => { progress.value = percent; })
      .then((stored) => {
        if (uploading !== current) return;
        progress.value = 100;
        uploadedPath = stored.path ?? '';
        replace(uploadResult,
          el('p', { class: 'form-success' }, icon('check'), el('span', { text: stored.message || stored.notice || 'Uploaded' })),
          el('dl', { class: 'kv upload-kv' },
            el('dt', { text: 'Stored as' }), el('dd', {}, el('code', { text: stored.path ?? '' })),
            el('dt', { text: 'Mode' }), el('dd', { class: 'mono', text: stored.mode ?? '' }),
            el('dt', { text: 'Permission repaired' }), el('dd', { text: stored.repaired ? 'yes' : 'no' })));
      })
      .catch((err) => {
        if (uploading !== current) return;
        progress.hidden = true;
        replace(uploadResult);
        showError(errors.path, err.message, fileInput);
      })
      .finally(() => {
        if (uploading === current) uploading = null;
      });
    uploading = current;
  };
  fileInput.addEventListener('change', upload);
  // The readiness check depends on the kind: a changed kind checks the
  // chosen file again.
  targetKind.addEventListener('change', () => {
    if (source.value === 'upload' && fileInput.files?.length) upload();
  });

  const fileField = field('File', fileInput, { hint: 'Stored under the managed root and made executable.' });
  const uploadFields = el('div', { class: 'stack-sm' }, fileField, progress, uploadResult);
  const existingFields = field('Path', existingPath, { hint: 'Absolute path of the file on the server.' });
  const sourceBox = el('div', { class: 'stack-sm' });
  const executableBox = el('fieldset', { class: 'form-section' }, el('legend', { text: 'Executable' }),
    el('div', { class: 'form-grid' },
      field('Source', source, { errorBox: errors.source }),
      field('Target kind', targetKind, { errorBox: errors.kind })),
    sourceBox,
    el('div', { class: 'form-grid' },
      field('Arguments', args, { hint: 'One per line.', errorBox: errors.args }),
      field('Working directory', cwd, { errorBox: errors.cwd })));
  const showKind = () => {
    executableBox.hidden = kind.value !== 'executable';
    // The file's refusal shows under whichever control names it.
    if (source.value === 'upload') {
      fileField.append(errors.path);
      replace(sourceBox, uploadFields);
    } else {
      existingFields.append(errors.path);
      replace(sourceBox, existingFields);
    }
  };
  kind.addEventListener('change', showKind);
  source.addEventListener('change', showKind);

  append(modal.body,
    el('div', { class: 'form-grid' },
      field('Name', name, { errorBox: errors.name }),
      field('Description', description),
      field('Unit name', unit, { hint: 'A systemd unit name ending in “.service”; unique.', errorBox: errors.unit }),
      field('Kind', kind)),
    executableBox,
    el('div', { class: 'field' }, el('label', { class: 'check', for: managed.id }, managed,
      'Managed: started with the console and relaunched after an unplanned exit')));
  showKind();

  const cancel = button('Cancel', { on: { click: () => modal.close() } });
  const save = button(editing ? 'Save daemon' : 'Register daemon', { kind: 'primary', iconName: 'save', type: 'submit' });
  modal.footer.append(cancel, save);

  const controls = { name, unit, source, kind: targetKind, path: fileInput, args, cwd };
  const clearAll = () => {
    clearError(modal.errorBox);
    for (const [key, box] of Object.entries(errors)) clearError(box, controls[key], existingPath);
  };

  modal.form.addEventListener('submit', async (event) => {
    event.preventDefault();
    clearAll();
    await withBusy(save, async () => {
      if (uploading) {
        try {
          await uploading;
        } catch {
          // Shown under the file already.
        }
      }
      const body = {
        name: name.value,
        description: description.value,
        unit_name: unit.value,
        managed: managed.checked,
      };
      if (kind.value === 'executable') {
        body.source_type = source.value;
        body.target_kind = targetKind.value;
        body.executable_path = source.value === 'upload' ? uploadedPath : existingPath.value;
        const list = args.value.split('\n').filter((a) => a !== '');
        if (list.length) body.arguments = list;
        if (cwd.value.trim()) body.working_directory = cwd.value;
      }
      try {
        const saved = await api(editing ? `/api/daemons/${daemon.id}` : '/api/daemons',
          { method: editing ? 'PUT' : 'POST', body });
        modal.close();
        toast(editing ? `“${saved.name}” saved` : `“${saved.name}” registered`);
        await loadDaemons();
      } catch (err) {
        const key = errorField(err.message);
        if (key && errors[key] && (key !== 'path' || kind.value === 'executable')) {
          const control = key === 'path' && source.value === 'existing' ? existingPath : controls[key];
          showError(errors[key], err.message, control);
          control.focus();
        } else {
          showError(modal.errorBox, err.message);
        }
      }
    });
  });
  modal.open();
  name.focus();
}

// ---- Nginx -----------------------------------------------------------------

// Asks once before an action that takes the sites behind Nginx away.
function confirmNginx({ title, message, confirmLabel, iconName }) {
  return confirmAction({ title, body: [el('p', { text: message })], confirmLabel, iconName });
}

async function loadNginxStatus() {
  const box = $('nginx-status');
  try {
    const status = await api('/api/admin/nginx/service');
    replace(box, el('dl', { class: 'kv nginx-kv' },
      el('dt', { text: 'State' }), el('dd', {}, status.active
        ? badge(status.state || 'active', 'success', 'check')
        : badge(status.state || 'inactive', status.state === 'failed' ? 'danger' : '', 'stop')),
      el('dt', { text: 'Sub-state' }), el('dd', { class: 'mono', text: status.sub_state || '—' }),
      el('dt', { text: 'Start at boot' }), el('dd', { text: status.enabled ? 'enabled' : (status.unit_file_state || 'disabled') }),
      el('dt', { text: 'Summary' }), el('dd', { text: status.message ?? '' }),
      el('dt', { text: 'Checked' }), el('dd', {}, timeNode(status.checked_at))));
  } catch (err) {
    replace(box, el('div', { class: 'notice nginx-notice', role: 'note' },
      icon('info'), el('span', { class: 'notice-text', text: err.message })));
  }
}

async function nginxAction(action, btn) {
  const resultBox = $('nginx-action-result');
  const errorBox = $('nginx-action-error');
  if (action === 'stop' || action === 'restart') {
    const ok = await confirmNginx(action === 'stop'
      ? {
        title: 'Stop Nginx?',
        message: 'Every site behind Nginx, this console too when it is reached through Nginx, will be unreachable until Nginx is started again.',
        confirmLabel: 'Stop Nginx',
        iconName: 'stop',
      }
      : {
        title: 'Restart Nginx?',
        message: 'Every site behind Nginx, this console too when it is reached through Nginx, will be unreachable while Nginx restarts.',
        confirmLabel: 'Restart Nginx',
        iconName: 'restart',
      });
    if (!ok) return;
  }
  clearError(errorBox);
  resultBox.hidden = true;
  await withBusy(btn, async () => {
    try {
      const reply = await request('/api/admin/nginx/service', { method: 'POST', body: { action } });
      if (reply.status === 401) {
        redirectToLogin();
        return;
      }
      if (!reply.ok || reply.envelope?.success !== true) {
        showError(errorBox, replyErrorText(reply));
        return;
      }
      const message = reply.envelope.message || `Nginx ${action}: done`;
      replace(resultBox, reply.status === 202 ? badge('accepted', 'accent', 'clock') : icon('check'),
        el('span', { text: message }));
      resultBox.hidden = false;
      if (reply.status !== 202) await loadNginxStatus();
    } catch (err) {
      showError(errorBox, err.message);
    }
  });
}

// Which site field a refusal of the console belongs to, by its wording.
function siteErrorField(status, message) {
  if (status !== 400) return '';
  const m = String(message);
  if (/^invalid request body|^operation /.test(m)) return '';
  if (/domain/.test(m)) return 'domain';
  if (/^-?email/.test(m)) return 'email';
  if (/^-?upload/.test(m)) return 'upload';
  return 'upstream';
}

function setUpSiteForm(user, admin) {
  const form = $('nginx-site-form');
  const operation = $('site-operation');
  if (admin) operation.append(el('option', { value: 'delete', text: 'Delete (remove the configuration)' }));
  const names = Array.isArray(user.domain_names) ? user.domain_names : [];
  replace($('site-domains'), names.map((n) => el('option', { value: n })));
  const controls = {
    domain: $('site-domain'), upstream: $('site-upstream'), email: $('site-email'), upload: $('site-upload'),
  };
  const submit = $('site-submit');
  const showOperation = () => {
    const apply = operation.value === 'apply';
    for (const node of form.querySelectorAll('.site-apply-only')) node.hidden = !apply;
    submit.querySelector('.btn-label').textContent = apply ? 'Apply configuration' : 'Remove configuration';
    submit.classList.toggle('btn-primary', apply);
    submit.classList.toggle('btn-danger', !apply);
  };
  operation.addEventListener('change', showOperation);
  showOperation();
  form.hidden = false;

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const resultBox = $('site-result');
    resultBox.hidden = true;
    clearError($('site-error'));
    for (const [key, control] of Object.entries(controls)) clearError($(`site-${key}-error`), control);
    const apply = operation.value === 'apply';
    const domain = controls.domain.value.trim();
    if (!apply) {
      const ok = await confirmDestructive({
        title: `Remove the site “${domain || '(no domain)'}”?`,
        message: 'Nginx stops serving this domain.',
        losses: [`The Nginx configuration of “${domain || '(no domain)'}”`],
        confirmLabel: 'Remove configuration',
      });
      if (!ok) return;
    }
    const body = { operation: operation.value, domain };
    if (apply) {
      body.upstream = controls.upstream.value.trim();
      if (controls.email.value.trim()) body.email = controls.email.value.trim();
      if (controls.upload.value.trim()) body.upload = controls.upload.value.trim();
    }
    await withBusy(submit, async () => {
      let reply;
      try {
        reply = await request('/api/admin/nginx', { method: 'POST', body });
      } catch (err) {
        showError($('site-error'), err.message);
        return;
      }
      if (reply.status === 401) {
        redirectToLogin();
        return;
      }
      if (!reply.ok || reply.envelope?.success !== true) {
        const text = replyErrorText(reply);
        const key = siteErrorField(reply.status, text);
        if (key && (apply || key === 'domain')) showError($(`site-${key}-error`), text, controls[key]);
        else showError($('site-error'), text);
        return;
      }
      replace(resultBox, icon('check'), el('span', { text: reply.envelope.message || 'Done' }));
      resultBox.hidden = false;
    });
  });
}

function setUpNginx(user) {
  const admin = isAdminRole(user.role);
  const domainWriter = admin ||
    (String(user.domain_access_level ?? '') === 'write' && String(user.domain_access_mode ?? 'none') !== 'none');
  if (!admin && !domainWriter) return;
  $('nginx-card').hidden = false;
  if (admin) {
    $('nginx-service').hidden = false;
    $('nginx-refresh').addEventListener('click', (e) => withBusy(e.currentTarget, loadNginxStatus));
    for (const action of ['start', 'stop', 'restart']) {
      $(`nginx-${action}`).addEventListener('click', (e) => nginxAction(action, e.currentTarget));
    }
    loadNginxStatus();
  }
  if (domainWriter) setUpSiteForm(user, admin);
}

// ---- start -----------------------------------------------------------------

const user = await initPage({ page: 'daemons' });
const admin = isAdminRole(user.role);
state.canWrite = admin || hasPermission(user, 'daemon:write');
state.canReadEvents = admin || hasPermission(user, 'operations:read');
if (state.canWrite) {
  const newButton = $('daemon-new');
  newButton.hidden = false;
  newButton.addEventListener('click', () => openDaemonForm());
}
$('events-close').addEventListener('click', closeEvents);
$('events-refresh').addEventListener('click', (e) => withBusy(e.currentTarget, loadEvents));
$('daemons-live').textContent = 'Status refreshed every 5 seconds';
setUpNginx(user);
await loadDaemons();
window.setInterval(poll, POLL_INTERVAL_MS);
document.addEventListener('visibilitychange', () => {
  if (!document.hidden) poll();
});
