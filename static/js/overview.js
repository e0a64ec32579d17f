// Overview page: the console's health, polled every few seconds, and the
// host's Docker counters with each project's usage, polled while the tab is
// visible.
import { initPage, request, replyErrorText, replace, badge, showError, clearError, el, emptyRow,
  redirectToLogin } from './global.js';

const POLL_MS = 5000;
const DOCKER_POLL_MS = 10000;
// The total CPU sparkline keeps the last half hour of polls.
const SPARK_POINTS = 180;
const SPARK_W = 160;
const SPARK_H = 36;
const SVG_NS = 'http://www.w3.org/2000/svg';

const $ = (id) => document.getElementById(id);

// Keys of the health data that the console sends only when it recorded them.
const OPTIONAL_TEXT = 'Not reported';

function setValue(id, value) {
  const node = $(id);
  const present = value !== undefined && value !== null && value !== '';
  node.textContent = present ? String(value) : OPTIONAL_TEXT;
  node.classList.toggle('not-reported', !present);
}

function render(data, ready) {
  replace($('health-status'), ready
    ? badge('Running', 'success', 'check')
    : badge('Starting', 'warning', 'clock'));
  setValue('health-version', data.version);
  setValue('health-database', data.database);
  setValue('health-bootstrap', data.bootstrap);
  setValue('health-docker', data.docker);
  setValue('health-privileges', data.dashboard_privileges);
  const hasSandbox = typeof data.project_sandbox === 'string' && data.project_sandbox !== '';
  $('health-sandbox-label').hidden = !hasSandbox;
  $('health-sandbox').hidden = !hasSandbox;
  if (hasSandbox) $('health-sandbox').textContent = data.project_sandbox;
}

function timeNow() {
  return new Date().toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

async function poll() {
  const card = document.querySelector('.health-card');
  const errorBox = $('health-error');
  try {
    const reply = await request('/api/health');
    const data = reply.envelope?.data;
    // A console still starting answers 503 with the same data.
    if (data && typeof data === 'object' && (reply.ok || reply.status === 503)) {
      render(data, reply.ok && data.status === 'ready');
      clearError(errorBox);
      card.classList.remove('stale');
      $('health-checked').textContent = `Last checked at ${timeNow()}`;
    } else {
      throw new Error(replyErrorText(reply));
    }
  } catch (err) {
    replace($('health-status'), badge('Unreachable', 'danger', 'warning'));
    showError(errorBox, err.message);
    card.classList.add('stale');
    $('health-checked').textContent = `Check failed at ${timeNow()}; retrying`;
  } finally {
    window.setTimeout(poll, POLL_MS);
  }
}

// ---- Docker ------------------------------------------------------------------

// A reply the page shows as a quiet notice: the user simply has no Docker
// access, which is no failure.
function forbidden(reply) {
  return reply.status === 403;
}

async function fetchData(path) {
  const reply = await request(path);
  if (reply.status === 401) redirectToLogin();
  if (forbidden(reply)) return { reply, data: null };
  if (!reply.ok || !reply.envelope || reply.envelope.success !== true) throw new Error(replyErrorText(reply));
  return { reply, data: reply.envelope.data };
}

function showNotice(prefix, text) {
  $(`${prefix}-notice-text`).textContent = text;
  $(`${prefix}-notice`).hidden = !text;
}

function renderCounters(data) {
  const count = (v) => (Number.isFinite(Number(v)) ? String(Number(v)) : '–');
  $('docker-running').textContent = count(data.running_containers);
  $('docker-total').textContent = count(data.total_containers);
  $('docker-images').textContent = count(data.total_images);
  $('docker-disk').textContent = data.disk_usage ? String(data.disk_usage) : 'Not reported';
}

async function pollCounters() {
  const card = document.querySelector('.docker-card');
  try {
    const { reply, data } = await fetchData('/api/docker/overview');
    clearError($('docker-error'));
    card.classList.remove('stale');
    if (forbidden(reply)) {
      showNotice('docker', replyErrorText(reply));
      $('docker-counters').hidden = true;
      $('docker-checked').textContent = 'Not available to you';
      return;
    }
    showNotice('docker', '');
    $('docker-counters').hidden = false;
    renderCounters(data || {});
    $('docker-checked').textContent = `Last checked at ${timeNow()}`;
  } catch (err) {
    showError($('docker-error'), err.message);
    card.classList.add('stale');
    $('docker-checked').textContent = `Check failed at ${timeNow()}; retrying`;
  }
}

const STATUS_TONES = {
  Running: ['success', 'check'],
  'No running containers': ['', 'stop'],
  'Compose unavailable': ['warning', 'warning'],
  'Stats unavailable': ['warning', 'warning'],
};

function bar(fraction, label) {
  const pct = Math.max(0, Math.min(1, fraction)) * 100;
  const fill = el('span');
  fill.style.width = `${pct.toFixed(1)}%`;
  return el('span', { class: 'usage-bar', role: 'presentation', title: label }, fill);
}

function usageRow(entry, maxCPU, maxMemory) {
  const status = String(entry.status || 'No running containers');
  const [tone, iconName] = STATUS_TONES[status] || ['', 'info'];
  const cpu = Number(entry.cpu_percent) || 0;
  const memory = Number(entry.memory_bytes) || 0;
  return el('tr', { dataset: { project: String(entry.project_name ?? '') } },
    el('th', { scope: 'row', text: entry.project_name ?? '' }),
    el('td', {}, badge(status, tone, iconName)),
    el('td', { class: 'num', text: String(Number(entry.container_count) || 0) }),
    el('td', { class: 'usage-cell' }, el('span', { class: 'num', text: entry.cpu_usage ?? '' }),
      bar(maxCPU > 0 ? cpu / maxCPU : 0, 'Share of the busiest project')),
    el('td', { class: 'usage-cell' }, el('span', { class: 'num', text: entry.memory_usage ?? '' }),
      bar(maxMemory > 0 ? memory / maxMemory : 0, 'Share of the largest project')));
}

// The total CPU of the user's projects over the page's polls.
const sparkValues = [];
function drawSpark() {
  const chart = $('usage-chart');
  const children = [];
  if (sparkValues.length > 0) {
    const top = Math.max(1, ...sparkValues);
    const step = SPARK_W / (SPARK_POINTS - 1);
    const offset = SPARK_W - (sparkValues.length - 1) * step;
    const pts = sparkValues.map((v, i) => `${(offset + i * step).toFixed(1)},${(SPARK_H - 2 - (v / top) * (SPARK_H - 4)).toFixed(1)}`);
    if (pts.length === 1) pts.unshift(`${(offset - step).toFixed(1)},${pts[0].split(',')[1]}`);
    const line = document.createElementNS(SVG_NS, 'polyline');
    line.setAttribute('class', 'usage-spark-line');
    line.setAttribute('points', pts.join(' '));
    children.push(line);
  }
  chart.replaceChildren(...children);
  chart.dataset.points = String(sparkValues.length);
  const latest = sparkValues.length ? `${sparkValues[sparkValues.length - 1].toFixed(2)}%` : 'no data yet';
  chart.setAttribute('aria-label', `Total CPU over ${sparkValues.length} checks, latest ${latest}`);
}

async function pollUsage() {
  const body = $('usage-body');
  try {
    const { reply, data } = await fetchData('/api/docker/project-usage');
    clearError($('usage-error'));
    if (forbidden(reply)) {
      showNotice('usage', replyErrorText(reply));
      replace(body, emptyRow(5, 'Not available to you'));
      return;
    }
    showNotice('usage', '');
    const list = Array.isArray(data) ? data : [];
    if (!list.length) {
      replace(body, emptyRow(5, 'No projects with Docker access'));
    } else {
      const maxCPU = Math.max(...list.map((e) => Number(e.cpu_percent) || 0));
      const maxMemory = Math.max(...list.map((e) => Number(e.memory_bytes) || 0));
      replace(body, list.map((e) => usageRow(e, maxCPU, maxMemory)));
    }
    sparkValues.push(list.reduce((sum, e) => sum + (Number(e.cpu_percent) || 0), 0));
    if (sparkValues.length > SPARK_POINTS) sparkValues.shift();
    drawSpark();
  } catch (err) {
    showError($('usage-error'), err.message);
  }
}

// Both Docker cards poll together; a hidden tab stops the polls and a tab
// shown again polls at once.
let dockerTimer = null;
let dockerRunning = false;
async function pollDocker() {
  window.clearTimeout(dockerTimer);
  dockerTimer = null;
  if (dockerRunning) return;
  dockerRunning = true;
  try {
    await Promise.all([pollCounters(), pollUsage()]);
  } finally {
    dockerRunning = false;
    if (!document.hidden) dockerTimer = window.setTimeout(pollDocker, DOCKER_POLL_MS);
  }
}

document.addEventListener('visibilitychange', () => {
  if (document.hidden) {
    window.clearTimeout(dockerTimer);
    dockerTimer = null;
  } else if (!dockerTimer) {
    pollDocker();
  }
});

await initPage({ page: 'overview' });
poll();
drawSpark();
pollDocker();
