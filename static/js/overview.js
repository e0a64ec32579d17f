// Overview page: the console's health, polled every few seconds.
import { initPage, request, replyErrorText, replace, badge, showError, clearError } from './global.js';

const POLL_MS = 5000;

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

await initPage({ page: 'overview' });
poll();
