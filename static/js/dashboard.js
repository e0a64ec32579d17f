// Dashboard page: the server's live figures from /ws/dashboard, small charts
// of CPU and memory use, and the four privileged server actions with their
// output beside them.
import {
  initPage, el, replace, button, liveSocket, liveIndicator, confirmDestructive, hasPermission,
} from './global.js';

const $ = (id) => document.getElementById(id);
const SVG_NS = 'http://www.w3.org/2000/svg';
// Two minutes of samples at one every two seconds.
const CHART_POINTS = 60;
const CHART_W = 300;
const CHART_H = 80;

const ACTIONS = [
  { type: 'apt_update', label: 'Refresh package lists', icon: 'refresh', command: 'sudo apt update' },
  { type: 'apt_upgrade', label: 'Upgrade packages', icon: 'download', command: 'sudo apt upgrade -y' },
  {
    type: 'reboot', label: 'Reboot', icon: 'restart', command: 'sudo reboot', danger: true,
    confirm: {
      title: 'Reboot the server?',
      message: 'The server restarts now. The console and every service on it are unreachable until it is back.',
      losses: ['Running commands, shells and unsaved work on the server'],
      confirmLabel: 'Reboot',
    },
  },
  {
    type: 'shutdown', label: 'Shut down', icon: 'stop', command: 'sudo shutdown -h now', danger: true,
    confirm: {
      title: 'Shut the server down?',
      message: 'The server powers off. It stays unreachable until someone starts it again.',
      losses: ['Every service on the server until it is started again'],
      confirmLabel: 'Shut down',
    },
  },
];

function svg(tag, attrs = {}) {
  const node = document.createElementNS(SVG_NS, tag);
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, String(v));
  return node;
}

// A line chart of percentages that the page owns: points are added as they
// arrive and the oldest drop off.
function sparkChart(node, label) {
  const values = [];
  const draw = () => {
    const children = [];
    for (const level of [0, 50, 100]) {
      const y = CHART_H - (level / 100) * CHART_H;
      children.push(svg('line', { class: 'spark-grid', x1: 0, x2: CHART_W, y1: y, y2: y }));
    }
    if (values.length > 0) {
      const step = CHART_W / (CHART_POINTS - 1);
      const offset = CHART_W - (values.length - 1) * step;
      const pts = values.map((v, i) => {
        const x = offset + i * step;
        const y = CHART_H - (Math.max(0, Math.min(100, v)) / 100) * CHART_H;
        return `${x.toFixed(1)},${y.toFixed(1)}`;
      });
      const first = pts[0].split(',')[0];
      children.push(svg('polygon', {
        class: 'spark-area', points: `${first},${CHART_H} ${pts.join(' ')} ${CHART_W},${CHART_H}`,
      }));
      children.push(svg('polyline', { class: 'spark-line', points: pts.join(' ') }));
      const last = pts[pts.length - 1].split(',');
      children.push(svg('circle', { class: 'spark-dot', cx: last[0], cy: last[1], r: 3 }));
    }
    node.replaceChildren(...children);
    node.dataset.points = String(values.length);
    const latest = values.length ? `${values[values.length - 1].toFixed(1)} %` : 'no data yet';
    node.setAttribute('aria-label', `${label}: ${values.length} samples, latest ${latest}`);
  };
  draw();
  return (value) => {
    values.push(Number(value) || 0);
    if (values.length > CHART_POINTS) values.shift();
    draw();
  };
}

function setText(id, text) {
  $(id).textContent = text === undefined || text === null || text === '' ? '–' : String(text);
}

function setMeter(id, percent) {
  const p = Math.max(0, Math.min(100, Number(percent) || 0));
  const bar = $(id);
  bar.style.width = `${p}%`;
  bar.parentElement.classList.toggle('meter-high', p >= 90);
}

const percentText = (v) => `${(Number(v) || 0).toFixed(1)} %`;

const addCPU = sparkChart($('cpu-chart'), 'CPU use');
const addMem = sparkChart($('mem-chart'), 'Memory use');

function showMetrics(data) {
  if (!data) return;
  const { cpu = {}, memory = {}, disk = {}, gpu = {} } = data;
  setText('cpu-percent', percentText(cpu.usage_percent));
  setMeter('cpu-meter', cpu.usage_percent);
  setText('cpu-cores', cpu.cores);
  setText('cpu-load', Array.isArray(cpu.load_average) && cpu.load_average.length
    ? cpu.load_average.map((v) => Number(v).toFixed(2)).join('  ') : 'unavailable');
  addCPU(cpu.usage_percent);

  setText('mem-percent', memory.total_bytes ? percentText(memory.usage_percent) : 'unavailable');
  setMeter('mem-meter', memory.usage_percent);
  setText('mem-used', memory.used);
  setText('mem-available', memory.available);
  setText('mem-total', memory.total);
  addMem(memory.usage_percent);

  $('disk-path').textContent = disk.path || '';
  setText('disk-percent', disk.total_bytes ? percentText(disk.usage_percent) : 'unavailable');
  setMeter('disk-meter', disk.usage_percent);
  setText('disk-used', disk.used);
  setText('disk-free', disk.free);
  setText('disk-total', disk.total);

  if (gpu.available) {
    $('gpu-reason').hidden = true;
    $('gpu-facts').hidden = false;
    setText('gpu-percent', percentText(gpu.usage_percent));
    setText('gpu-name', gpu.name);
    setText('gpu-mem', gpu.memory_total ? `${gpu.memory_used || '0 B'} of ${gpu.memory_total}` : '');
  } else {
    setText('gpu-percent', 'none');
    $('gpu-facts').hidden = true;
    $('gpu-reason').hidden = false;
    $('gpu-reason').textContent = gpu.unavailable_reason || 'No GPU reported';
  }
  setText('dash-updated', data.timestamp ? new Date(data.timestamp).toLocaleTimeString() : '');
}

// ---- actions ----------------------------------------------------------------

const user = await initPage({ page: 'dashboard' });
const mayRun = hasPermission(user, 'system:write');
const rows = new Map();
let lastAsked = null;
const byProcess = new Map();

function actionRow(action) {
  const btn = button(action.label, {
    kind: action.danger ? 'danger' : '', iconName: action.icon,
    on: { click: () => run(action) },
  });
  if (!mayRun) {
    btn.disabled = true;
    btn.title = 'System write access is required to run dashboard commands';
  }
  const status = el('p', { class: 'action-status', role: 'status' });
  const output = el('pre', { class: 'action-output', hidden: true, tabindex: '0' });
  const row = el('div', { class: 'action-row', dataset: { action: action.type } },
    el('div', { class: 'action-main' }, btn, el('code', { class: 'action-command', text: action.command })),
    status, output);
  rows.set(action.type, { row, btn, status, output });
  return row;
}

function setStatus(entry, text, tone) {
  entry.status.textContent = text;
  entry.status.className = `action-status${tone ? ` action-${tone}` : ''}`;
}

let socket = null;

async function run(action) {
  const entry = rows.get(action.type);
  if (action.confirm && !(await confirmDestructive(action.confirm))) return;
  lastAsked = action.type;
  replace(entry.output);
  entry.output.hidden = true;
  if (!socket?.send({ type: action.type })) {
    setStatus(entry, 'Not connected to the server; try again once the stream is live.', 'error');
    return;
  }
  setStatus(entry, 'Asking the server…', '');
}

function entryFor(message) {
  if (message.process_id && byProcess.has(message.process_id)) return rows.get(byProcess.get(message.process_id));
  return lastAsked ? rows.get(lastAsked) : null;
}

function onActionMessage(message) {
  if (message.type === 'start') {
    const action = ACTIONS.find((a) => a.command === message.command)?.type || lastAsked;
    if (message.process_id && action) byProcess.set(message.process_id, action);
  }
  const entry = entryFor(message);
  if (!entry) return;
  if (message.type === 'start') {
    setStatus(entry, `${message.message || 'Command started'}: ${message.command || ''}`, '');
    entry.output.hidden = false;
  } else if (message.type === 'output' || (message.type === 'error' && message.process_id)) {
    entry.output.hidden = false;
    entry.output.append(el('span', { class: message.is_error ? 'out-error' : '', text: `${message.message ?? ''}\n` }));
    entry.output.scrollTop = entry.output.scrollHeight;
  } else if (message.type === 'complete') {
    setStatus(entry, message.message || `Exit code ${message.exit_code}`, message.is_error ? 'error' : 'success');
  } else if (message.type === 'error') {
    setStatus(entry, message.message || 'The server refused the command', 'error');
  }
}

replace($('dash-actions'), ACTIONS.map(actionRow));

// ---- stream -------------------------------------------------------------------

const showLive = liveIndicator($('dash-live'));
socket = liveSocket('/ws/dashboard', {
  onState: showLive,
  onMessage: (message) => {
    switch (message?.type) {
      case 'metrics':
        showMetrics(message.data);
        break;
      case 'notice':
        $('dash-notice-text').textContent = message.message || '';
        $('dash-notice').hidden = !message.message;
        break;
      case 'connected':
        break;
      default:
        onActionMessage(message);
    }
  },
});
