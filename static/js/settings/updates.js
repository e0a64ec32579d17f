// The updates card (administrators): what the update checker last found on
// the release channel, a check on demand and the request to apply a newer
// release. After an apply is accepted the console replaces itself, so the
// card polls the status until the running version changes or a new apply
// outcome appears, riding out the restart in between.
import { api, el, replace, append, badge, icon, showError, clearError, withBusy, toast, confirmAction } from '../global.js';
import { $ } from './shared.js';

const CHECK_BUSY = 'A check is already in progress';
const APPLY_POLL_MS = 5000;

// Apply outcomes → [label, tone, icon]; anything unknown is a failed update.
const APPLY_STATES = {
  success: ['Updated', 'success', 'check'],
  rolled_back: ['Rolled back', 'warning', 'restart'],
  applying: ['Applying', 'accent', 'clock'],
};

let last = null; // the status last shown
let polling = null;

function timeNode(value) {
  if (!value) return el('span', { class: 'muted', text: '–' });
  const at = new Date(String(value));
  if (Number.isNaN(at.getTime())) return el('span', { text: String(value) });
  return el('time', { datetime: String(value), title: `${at.toISOString().replace('.000Z', 'Z')} (UTC)`, text: at.toLocaleString() });
}

function fact(dl, label, ...value) {
  append(dl, el('dt', { text: label }), el('dd', {}, ...value));
}

function applyBadge(outcome) {
  const [label, tone, iconName] = APPLY_STATES[outcome.status] || ['Update failed', 'danger', 'warning'];
  const node = badge(label, tone, iconName);
  node.dataset.applyStatus = String(outcome.status ?? '');
  return node;
}

function render(status) {
  last = status || {};
  const m = last.manager || {};
  const available = m.update_available === true;
  replace($('updates-badge'),
    available ? badge('Update available', 'accent', 'download')
      : m.update_available === false ? badge('Up to date', 'success', 'check') : null);
  $('updates-apply').hidden = !available;

  const facts = $('updates-facts');
  replace(facts);
  fact(facts, 'Running version', el('span', { class: 'mono', id: 'updates-running', text: m.running_version || '–' }));
  fact(facts, 'Latest version', el('span', { class: 'mono', id: 'updates-latest', text: m.latest_version || '–' }));
  if (m.release_date) fact(facts, 'Release date', el('span', { id: 'updates-date', text: m.release_date }));
  fact(facts, 'Last checked', last.last_checked_at ? timeNode(last.last_checked_at) : 'Not checked since the console started');
  if (m.check_error) {
    fact(facts, 'Check failed', el('span', { class: 'updates-check-error', id: 'updates-check-error' },
      icon('warning'), ' ', String(m.check_error)));
  }
  fact(facts, 'Channel', el('span', { class: 'mono', text: last.channel || '' }));
  fact(facts, 'Release address', el('span', { class: 'mono', text: last.release_base_url || 'Not set' }));
  if (last.last_apply) {
    const a = last.last_apply;
    fact(facts, 'Last update', el('span', { id: 'updates-last-apply' },
      applyBadge(a), ' ',
      a.from_version || a.to_version ? `${a.from_version || '?'} → ${a.to_version || '?'} ` : '',
      a.message ? String(a.message) : '',
      a.timestamp ? ' (' : '', a.timestamp ? timeNode(a.timestamp) : null, a.timestamp ? ')' : ''));
  }

  const notes = Array.isArray(m.notes) ? m.notes : [];
  replace($('updates-notes-list'), notes.map((n) => el('li', { text: String(n ?? '') })));
  $('updates-notes').hidden = !notes.length;
}

function showNotice(text) {
  const box = $('updates-notice');
  replace(box, icon('info'), el('p', { text }));
  box.hidden = false;
}

export async function loadUpdates() {
  clearError($('updates-error'));
  try {
    render(await api('/api/updates/status'));
    return last;
  } catch (err) {
    showError($('updates-error'), err.message);
    return null;
  }
}

async function checkNow() {
  clearError($('updates-error'));
  $('updates-notice').hidden = true;
  try {
    const reply = await api('/api/updates/check', { method: 'POST', full: true });
    if (reply.message === CHECK_BUSY) showNotice(CHECK_BUSY);
    render(reply.data);
  } catch (err) {
    showError($('updates-error'), err.message);
  }
}

// Asks once before applying: says what will happen to the running console.
function confirmApply(version) {
  return confirmAction({
    title: `Update to ${version}?`,
    titleIcon: 'download',
    danger: false,
    body: [
    el('p', { text: 'The console will:' }),
    el('ol', {},
      el('li', { text: 'download the release and check its digest,' }),
      el('li', { text: 'back up the installed executable,' }),
      el('li', { text: 'install the new one and restart the service (pages are unreachable for a moment),' }),
      el('li', { text: 'roll back automatically when the new version does not come up healthy.' })),
    ],
    confirmLabel: 'Apply update',
    iconName: 'download',
  });
}

// Polls the status until the running version differs from `from` or an
// apply outcome newer than `since` shows up.
function followApply(from, since) {
  window.clearTimeout(polling);
  const poll = async () => {
    let status = null;
    try {
      status = await api('/api/updates/status', { redirectOn401: false });
    } catch {
      // Restarting: the console is briefly unreachable.
    }
    if (status) {
      render(status);
      const running = status.manager?.running_version || '';
      const stamp = status.last_apply?.timestamp || '';
      const settled = status.last_apply?.status && status.last_apply.status !== 'applying';
      if ((running && running !== from) || (stamp && stamp !== since && settled)) {
        polling = null;
        showNotice(running !== from ? `The console now runs ${running}.` : 'The update has finished; see the last update below.');
        return;
      }
    }
    polling = window.setTimeout(poll, APPLY_POLL_MS);
  };
  polling = window.setTimeout(poll, APPLY_POLL_MS);
}

async function applyNow() {
  const btn = $('updates-apply');
  const version = last?.manager?.latest_version || 'the latest release';
  if (!(await confirmApply(version))) {
    btn.focus();
    return;
  }
  clearError($('updates-error'));
  $('updates-notice').hidden = true;
  const from = last?.manager?.running_version || '';
  const since = last?.last_apply?.timestamp || '';
  await withBusy(btn, async () => {
    try {
      const reply = await api('/api/updates/apply', { method: 'POST', full: true });
      showNotice(reply.message || 'Update started.');
      toast(reply.message || 'Update started.');
      if (reply.data?.to_version) followApply(from, since);
    } catch (err) {
      showError($('updates-error'), err.message);
    }
  });
}

export function setupUpdates() {
  $('updates-check').addEventListener('click', () => withBusy($('updates-check'), checkNow));
  $('updates-apply').addEventListener('click', applyNow);
}
