// Shell page: commands run in the chosen project and streamed into a
// terminal view (/ws/terminal), the project's presets, AI suggestions that
// only fill the command field, administrators' git quick operations, the
// interactive shell (/ws/shell), watchable sessions and the running
// operations list.
import { Terminal } from '/static/vendor/xterm/pkg/lib/xterm.mjs';
import { FitAddon } from '/static/vendor/xterm-addon-fit/lib/addon-fit.mjs';
import {
  initPage, api, el, replace, button, toast, withBusy, showError, clearError, emptyRow, createModal,
  liveSocket, liveIndicator, wsTicket, wsURL, isAdminRole, confirmDestructive, hasPermission,
} from './global.js';
import { mountProjectPicker } from './project_picker.js';
import { mountGitPanel } from './git_panel.js';
import { mountComposeCard } from './compose.js';
import { mountAutoPullCard, mountCachePurge } from './autopull.js';

const $ = (id) => document.getElementById(id);
const HISTORY_KEY = 'tolvane-shell-history';
const HISTORY_MAX = 100;
const ANSI = { reset: '\x1b[0m', red: '\x1b[31m', green: '\x1b[32m', dim: '\x1b[2m', bold: '\x1b[1m' };

const user = await initPage({ page: 'shell' });
// The running-operations list follows the console's administrator test (any
// letter case); git quick operations reach only the exact role "admin".
const admin = isAdminRole(user?.role);
const gitAdmin = String(user?.role ?? '') === 'admin';

// ---- terminal views ------------------------------------------------------------

// The colours of the terminal follow the page's own tokens, light or dark.
function terminalTheme() {
  const css = getComputedStyle(document.documentElement);
  const v = (name, fallback) => css.getPropertyValue(name).trim() || fallback;
  return {
    background: v('--color-surface-sunken', '#faf6f0'),
    foreground: v('--color-text', '#211d1a'),
    cursor: v('--color-accent', '#f97316'),
    selectionBackground: v('--color-accent-soft', '#fff1e5'),
    red: v('--color-danger', '#dc2626'),
    brightRed: v('--color-danger', '#dc2626'),
    green: v('--color-success', '#16a34a'),
    brightGreen: v('--color-success', '#16a34a'),
    black: v('--color-text', '#211d1a'),
    white: v('--color-muted', '#6f655b'),
  };
}

function makeTerminal(node, { input = false } = {}) {
  const term = new Terminal({
    convertEol: true,
    cursorBlink: input,
    disableStdin: !input,
    fontFamily: getComputedStyle(document.documentElement).getPropertyValue('--font-mono').trim() || 'monospace',
    fontSize: 13,
    scrollback: 5000,
    theme: terminalTheme(),
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(node);
  const refit = () => {
    if (node.offsetParent !== null) {
      try { fit.fit(); } catch { /* not laid out yet */ }
    }
  };
  refit();
  window.addEventListener('resize', refit);
  return { term, refit };
}

const main = makeTerminal($('term'));
const shellView = makeTerminal($('shell-term'), { input: true });
const watchView = makeTerminal($('watch-term'));
const refitAll = () => [main, shellView, watchView].forEach((v) => v.refit());
new MutationObserver(() => {
  const theme = terminalTheme();
  for (const v of [main, shellView, watchView]) v.term.options.theme = theme;
}).observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme', 'class'] });

// ---- tabs ----------------------------------------------------------------------

const tabs = [...document.querySelectorAll('[role="tab"]')];
function selectTab(tab) {
  for (const t of tabs) {
    const on = t === tab;
    t.setAttribute('aria-selected', String(on));
    t.tabIndex = on ? 0 : -1;
    $(t.getAttribute('aria-controls')).hidden = !on;
  }
  refitAll();
  if (tab.id === 'tab-sessions') loadSessions();
  if (tab.id === 'tab-operations') loadOperations();
}
for (const t of tabs) {
  t.addEventListener('click', () => selectTab(t));
  t.addEventListener('keydown', (event) => {
    const visible = tabs.filter((x) => !x.hidden);
    const i = visible.indexOf(t);
    let next = null;
    if (event.key === 'ArrowRight') next = visible[(i + 1) % visible.length];
    if (event.key === 'ArrowLeft') next = visible[(i - 1 + visible.length) % visible.length];
    if (next) {
      event.preventDefault();
      selectTab(next);
      next.focus();
    }
  });
}
if (admin) $('tab-operations').hidden = false;

// ---- project ----------------------------------------------------------------

let project = null;
let gitPanel = null; // mounted with the picker, below

// ---- the command terminal ----------------------------------------------------

const termState = $('term-state');
let running = null; // process id of the command in this terminal
const setRunning = (id) => {
  running = id;
  $('term-stop').disabled = !id;
  $('command-run').disabled = Boolean(id);
  termState.textContent = id ? 'Running…' : '';
};

function showSyncBlocked(message) {
  const box = $('sync-blocked');
  const s = message.git_status || {};
  const counts = [
    ['Changed files', s.changed_files], ['Staged', s.staged_files], ['Unstaged', s.unstaged_files],
    ['Untracked', s.untracked_files], ['Ahead', s.ahead], ['Behind', s.behind],
  ].filter(([, n]) => typeof n === 'number');
  replace(box,
    el('div', {},
      el('strong', { text: message.message || 'Git sync paused' }),
      counts.length ? el('ul', { class: 'sync-counts' }, counts.map(([k, n]) => el('li', { text: `${k}: ${n}` }))) : null));
  box.hidden = false;
  if (document.getElementById('git-quick').hidden) toast(message.message || 'Git sync paused', { kind: 'error' });
}

function onTerminalMessage(m) {
  const t = main.term;
  switch (m.type) {
    case 'connected':
      break;
    case 'start':
      if (m.command) t.write(`${ANSI.bold}$ ${m.command}${ANSI.reset}\r\n`);
      if (m.process_id) setRunning(m.process_id);
      break;
    case 'output':
      t.write(`${m.message ?? ''}\r\n`);
      break;
    case 'error':
      t.write(`${ANSI.red}${m.message ?? ''}${ANSI.reset}\r\n`);
      if (m.code === 'git_sync_blocked') {
        showSyncBlocked(m);
        gitPanel?.openSyncDialog({ intent: m.git_intent || 'pull', message: m.message, status: m.git_status });
      }
      if (!m.process_id) setRunning(null);
      break;
    case 'complete': {
      const code = Number(m.exit_code) || 0;
      const colour = code === 0 ? ANSI.green : ANSI.red;
      t.write(`${colour}[${m.message || 'Command completed'}: exit code ${code}]${ANSI.reset}\r\n`);
      if (!running || running === m.process_id) setRunning(null);
      break;
    }
    default:
      if (m.message) t.write(`${ANSI.dim}${m.message}${ANSI.reset}\r\n`);
  }
}

const showTermLive = liveIndicator($('term-live'));
const terminalSocket = liveSocket('/ws/terminal', {
  onState: (state) => {
    showTermLive(state);
    if (state !== 'live') setRunning(null);
  },
  onMessage: onTerminalMessage,
});

function runLine(line) {
  const text = line.trim();
  if (!text) return;
  if (!project) {
    toast('Choose a project first.', { kind: 'error' });
    return;
  }
  $('sync-blocked').hidden = true;
  const sent = terminalSocket.send({
    type: 'execute', command: '/bin/bash', args: ['-lc', text], workdir: project.root, source: 'shell-page',
  });
  if (!sent) main.term.write(`${ANSI.red}Not connected to the console; the command was not sent.${ANSI.reset}\r\n`);
}

// History: newest last, kept in this browser only.
let history = [];
try {
  history = JSON.parse(localStorage.getItem(HISTORY_KEY) || '[]').filter((x) => typeof x === 'string');
} catch {
  history = [];
}
let historyAt = history.length;
const input = $('command-input');
input.addEventListener('keydown', (event) => {
  if (event.key === 'ArrowUp' && historyAt > 0) {
    historyAt -= 1;
    input.value = history[historyAt];
    event.preventDefault();
  } else if (event.key === 'ArrowDown' && historyAt < history.length) {
    historyAt += 1;
    input.value = history[historyAt] ?? '';
    event.preventDefault();
  }
});
$('command-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const line = input.value.trim();
  if (!line) return;
  if (history[history.length - 1] !== line) history.push(line);
  history = history.slice(-HISTORY_MAX);
  historyAt = history.length;
  try { localStorage.setItem(HISTORY_KEY, JSON.stringify(history)); } catch { /* storage full or off */ }
  input.value = '';
  runLine(line);
});

$('term-stop').addEventListener('click', async () => {
  const id = running;
  if (!id) return;
  await withBusy($('term-stop'), async () => {
    try {
      await api(`/api/processes/${encodeURIComponent(id)}/kill`, { method: 'POST' });
      if (running === id) termState.textContent = 'Stopping…';
    } catch (err) {
      main.term.write(`${ANSI.red}${err.message}${ANSI.reset}\r\n`);
    }
  });
  // The command may have ended while the request was out.
  $('term-stop').disabled = !running;
});
$('term-clear').addEventListener('click', () => main.term.clear());

// ---- presets ---------------------------------------------------------------

let aiEnabled = false;

function askForInput(preset) {
  return new Promise((resolve) => {
    const modal = createModal({ title: preset.label });
    const id = `preset-input-${Math.random().toString(36).slice(2, 8)}`;
    const field = el('input', { id, type: 'text', class: 'mono', autocomplete: 'off', placeholder: preset.input_placeholder || '' });
    modal.body.append(el('div', { class: 'field' }, el('label', { for: id, text: preset.input_label || 'Command value' }), field));
    const cancel = button('Cancel', { on: { click: () => modal.close('cancel') } });
    modal.footer.append(cancel, button('Run', { kind: 'primary', type: 'submit' }));
    modal.form.addEventListener('submit', (event) => {
      event.preventDefault();
      if (!field.value.trim()) {
        showError(modal.errorBox, 'A value is required', field);
        return;
      }
      modal.close('run');
    });
    modal.dialog.addEventListener('close', () => resolve(modal.dialog.returnValue === 'run' ? field.value.trim() : null));
    modal.open();
    field.focus();
  });
}

async function runPreset(preset) {
  let command = preset.command;
  if (preset.requires_input) {
    const value = await askForInput(preset);
    if (value === null) return;
    command = command.split('{{input}}').join(value);
  }
  runLine(command);
}

async function loadPresets() {
  const box = $('presets');
  $('presets-source').textContent = '';
  try {
    const data = await api('/api/shell/presets', { query: { project_root_path: project ? project.root : '' } });
    aiEnabled = Boolean(data.ai_enabled);
    updateSuggest();
    const presets = Array.isArray(data.button_presets) ? data.button_presets : [];
    if (!project) {
      replace(box, el('p', { class: 'hint', text: 'Choose a project to see its presets.' }));
      return;
    }
    if (!presets.length) {
      replace(box, el('p', { class: 'hint', text: 'This project has no presets.' }));
      return;
    }
    $('presets-source').textContent = data.presets_source ? `From ${data.presets_source}` : '';
    const groups = new Map();
    for (const p of presets) {
      const g = p.group || 'Commands';
      if (!groups.has(g)) groups.set(g, []);
      groups.get(g).push(p);
    }
    replace(box, [...groups].map(([group, list]) => el('div', { class: 'preset-group' },
      el('h3', { text: group }),
      el('div', { class: 'preset-buttons' }, list.map((p) => button(p.label, {
        small: true, title: p.purpose || p.command,
        'aria-description': p.purpose || null,
        on: { click: () => runPreset(p) },
      }))))));
  } catch (err) {
    replace(box, el('p', { class: 'field-error', text: err.message }));
  }
}

// ---- suggestions -------------------------------------------------------------

function updateSuggest() {
  const btn = $('suggest-run');
  btn.disabled = !aiEnabled;
  btn.title = aiEnabled ? 'Ask for a command; it is put into the command field, not run'
    : 'AI suggestions are not configured on this console';
}
$('suggest-form').addEventListener('submit', (event) => {
  event.preventDefault();
  const prompt = $('suggest-prompt').value.trim();
  const status = $('suggest-status');
  status.classList.remove('field-error');
  if (!prompt) {
    status.textContent = 'Describe what the command should do.';
    return;
  }
  withBusy($('suggest-run'), async () => {
    try {
      const data = await api('/api/shell/ai-suggest', {
        method: 'POST', body: { prompt, project_root_path: project ? project.root : '' },
      });
      const command = String(data?.command || '').trim();
      if (!command || command.startsWith('#')) {
        status.textContent = 'No suggestion';
        return;
      }
      input.value = command;
      input.focus();
      status.textContent = 'Suggestion put into the command field. Review it before you run it.';
    } catch (err) {
      status.textContent = err.message;
      status.classList.add('field-error');
    }
  });
});

// ---- git quick operations (administrators) -------------------------------------

if (gitAdmin) {
  $('git-quick').hidden = false;
  const ops = [['status', 'Status'], ['log', 'Log'], ['branches', 'Branches'], ['fetch', 'Fetch'], ['pull', 'Pull'], ['push', 'Push']];
  const gitOperation = (operation, command = '') => {
    if (!project) {
      toast('Choose a project first.', { kind: 'error' });
      return;
    }
    $('sync-blocked').hidden = true;
    if (!terminalSocket.send({ type: 'git_operation', operation, directory: project.root, command, url: '' })) {
      main.term.write(`${ANSI.red}Not connected to the console; the git operation was not sent.${ANSI.reset}\r\n`);
    }
  };
  replace($('git-quick-buttons'), ops.map(([op, label]) => button(label, {
    small: true, iconName: 'branch', on: { click: () => gitOperation(op) },
  })));
  $('checkout-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const branch = $('checkout-branch').value.trim();
    if (!branch) {
      $('checkout-branch').focus();
      return;
    }
    gitOperation('checkout', branch);
  });
}

// ---- interactive shell ----------------------------------------------------------

let shellSocket = null;
const shellState = $('shell-state');
shellView.term.onData((data) => {
  if (!shellSocket || shellSocket.readyState !== WebSocket.OPEN) return;
  if (data === '\x03') shellSocket.send(JSON.stringify({ signal: 'SIGINT' }));
  else shellSocket.send(JSON.stringify({ input: data }));
});
$('shell-interrupt').addEventListener('click', () => {
  shellSocket?.readyState === WebSocket.OPEN && shellSocket.send(JSON.stringify({ signal: 'SIGINT' }));
});

// One attempt per press: a shell that fails or ends is not reopened.
$('shell-start').addEventListener('click', () => withBusy($('shell-start'), async () => {
  clearError($('shell-error'));
  if (shellSocket) shellSocket.close(1000);
  let ticket;
  try {
    ticket = await wsTicket();
  } catch (err) {
    showError($('shell-error'), err.message);
    return;
  }
  const url = new URL(wsURL('/ws/shell', ticket));
  if (project) url.searchParams.set('project_root_path', project.root);
  shellState.textContent = 'Connecting…';
  const socket = new WebSocket(url);
  shellSocket = socket;
  let lastError = '';
  socket.addEventListener('open', () => {
    shellState.textContent = 'Starting…';
  });
  socket.addEventListener('message', (event) => {
    let m;
    try { m = JSON.parse(event.data); } catch { return; }
    if (m.type === 'output') shellView.term.write(m.message ?? '');
    else if (m.type === 'connected') {
      shellState.textContent = 'Live';
      $('shell-interrupt').disabled = false;
      shellView.term.focus();
    } else if (m.type === 'error') {
      lastError = m.message || 'The shell could not start';
      showError($('shell-error'), lastError);
    } else if (m.type === 'disconnected') {
      shellState.textContent = m.message || 'Shell session ended';
    } else if (m.type === 'signal') {
      shellState.textContent = m.message;
    }
  });
  socket.addEventListener('close', () => {
    if (shellSocket === socket) shellSocket = null;
    $('shell-interrupt').disabled = true;
    shellState.textContent = lastError ? 'Closed' : 'Shell closed. Press Start shell to open a new one.';
  });
}));

// ---- sessions and watching ----------------------------------------------------------

let watchSocket = null;
function stopWatching() {
  if (watchSocket) watchSocket.close(1000);
  watchSocket = null;
  $('watch-card').hidden = true;
}
$('watch-close').addEventListener('click', stopWatching);

async function watch(session) {
  stopWatching();
  $('watch-card').hidden = false;
  // The terminal draws nothing while it is out of sight, and on a narrow
  // screen the card opens below the session list.
  $('watch-card').scrollIntoView({ block: 'nearest' });
  $('watch-title').textContent = `Watching ${session.owner}: ${session.id}`;
  watchView.term.reset();
  watchView.refit();
  const state = $('watch-state');
  state.textContent = 'Connecting…';
  let ticket;
  try {
    ticket = await wsTicket();
  } catch (err) {
    state.textContent = err.message;
    return;
  }
  const socket = new WebSocket(wsURL(`/ws/terminal/watch/${encodeURIComponent(session.id)}`, ticket));
  watchSocket = socket;
  socket.addEventListener('message', (event) => {
    let m;
    try { m = JSON.parse(event.data); } catch { return; }
    // A shell's output is a raw byte stream; a command terminal's comes a
    // line at a time.
    if (m.type === 'output') {
      const text = String(m.message ?? '');
      watchView.term.write(session.kind === 'shell' ? text : `${text.replace(/\r?\n$/, '')}\r\n`);
    }
    else if (m.type === 'connected') state.textContent = 'Live (read-only)';
    else if (m.type === 'disconnected' || m.type === 'error') state.textContent = m.message || 'Session ended';
  });
  socket.addEventListener('close', () => {
    if (state.textContent.startsWith('Live')) state.textContent = 'Stopped';
  });
}

async function loadSessions() {
  const body = $('sessions-body');
  try {
    const list = await api('/api/terminal/sessions');
    clearError($('sessions-error'));
    const sessions = Array.isArray(list) ? list : [];
    if (!sessions.length) {
      replace(body, emptyRow(5, 'No terminal sessions are open.'));
      return;
    }
    replace(body, sessions.map((s) => el('tr', {},
      el('td', { class: 'mono', text: s.id }),
      el('td', { text: s.owner }),
      el('td', { text: s.kind }),
      el('td', { text: s.started_at ? new Date(s.started_at).toLocaleString() : '' }),
      el('td', { class: 'actions' }, button('Watch', {
        small: true, iconName: 'eye', 'aria-label': `Watch session ${s.id}`, on: { click: () => watch(s) },
      })))));
  } catch (err) {
    showError($('sessions-error'), err.message);
  }
}
$('sessions-refresh').addEventListener('click', () => withBusy($('sessions-refresh'), loadSessions));

// ---- running operations (administrators) --------------------------------------------

async function loadOperations() {
  if (!admin) return;
  const body = $('operations-body');
  try {
    const list = await api('/api/processes');
    clearError($('operations-error'));
    replace(body, (Array.isArray(list) ? list : []).map((p) => el('tr', {},
      el('td', { class: 'mono', text: p.id }),
      el('td', { class: 'mono', text: p.command }),
      el('td', { text: p.pid > 0 ? String(p.pid) : 'not started' }),
      el('td', { class: 'actions' }, p.kind === 'service' ? el('span', { class: 'hint', text: 'This console' })
        : button('Kill', {
          small: true, kind: 'danger', iconName: 'stop', 'aria-label': `Kill ${p.id}`,
          on: { click: (event) => kill(p, event.currentTarget) },
        })))));
  } catch (err) {
    showError($('operations-error'), err.message);
  }
}

async function kill(p, btn) {
  const ok = await confirmDestructive({
    title: 'Kill this command?',
    message: `The command "${p.command}" (${p.id}) is stopped at once.`,
    losses: ['Whatever the command has not finished'],
    confirmLabel: 'Kill',
  });
  if (!ok) return;
  await withBusy(btn, async () => {
    try {
      const reply = await api(`/api/processes/${encodeURIComponent(p.id)}/kill`, { method: 'POST', full: true });
      toast(reply.message || `Process ${p.id} killed`);
    } catch (err) {
      showError($('operations-error'), err.message);
    }
  });
  await loadOperations();
}
$('operations-refresh').addEventListener('click', () => withBusy($('operations-refresh'), loadOperations));

// The picker goes last: its first choice loads the presets and the git
// panel, which need everything above in place.
gitPanel = mountGitPanel($('git-panel'), { canWrite: hasPermission(user, 'shell:write') });
const composeCard = mountComposeCard($('compose-card'), { user });
const autoPullCard = mountAutoPullCard($('autopull-card'), { user });
mountCachePurge($('purge-card'), { user });
await mountProjectPicker($('project-picker'), {
  onChange: (p) => {
    project = p ? { name: p.project_name || p.project_root_path, root: p.project_root_path, permissions: p.permissions || {} } : null;
    gitPanel.setProject(project ? project.root : '');
    composeCard.setProject(project);
    autoPullCard.setProject(project);
    loadPresets();
  },
}).ready;
