// The shell page's Compose card: the chosen project's Compose file, the host
// ports its services publish and where they clash with the user's other
// projects, the supervisor's view of the stack, and the Compose operations
// with their output in place. Administrators switch the supervisor's
// automatic start/restart here.
import {
  api, request, replyErrorText, redirectToLogin, el, replace, append, button, badge, icon, showError, clearError,
  withBusy, toast, confirmDestructive, hasPermission, isAdminRole, visiblePoller,
} from './global.js';

const REFRESH_MS = 10000;
const SCAN_INCOMPLETE = 'Some of your projects could not be read; conflicts may be missing';

// State → [label, tone, icon]; the label keeps the state readable without
// its colour.
const STATES = {
  running: ['Running', 'success', 'check'],
  degraded: ['Degraded', 'warning', 'warning'],
  waiting: ['Waiting', 'warning', 'clock'],
  recovering: ['Recovering', 'warning', 'restart'],
  starting: ['Starting', 'warning', 'play'],
  stopped: ['Stopped', 'danger', 'stop'],
  unavailable: ['Unavailable', 'danger', 'warning'],
  manual_intervention_required: ['Manual intervention required', 'danger', 'warning'],
  checking: ['Checking', '', 'clock'],
  not_configured: ['Not configured', '', 'info'],
};

const OPERATIONS = [
  { operation: 'up', label: 'Up', iconName: 'play', primary: true },
  { operation: 'down', label: 'Down', iconName: 'stop' },
  { operation: 'logs', label: 'Logs', iconName: 'file' },
  { operation: 'status', label: 'Status', iconName: 'info' },
  { operation: 'validate', label: 'Validate', iconName: 'check' },
];

// A time of the API (RFC 3339) in local time, with UTC in its title.
function timeNode(value) {
  if (!value) return el('span', { class: 'muted', text: '–' });
  const at = new Date(String(value));
  if (Number.isNaN(at.getTime())) return el('span', { text: String(value) });
  return el('time', { datetime: String(value), title: `${at.toISOString().replace('.000Z', 'Z')} (UTC)`, text: at.toLocaleString() });
}

export function stateBadge(state) {
  const key = String(state || 'checking');
  const [label, tone, iconName] = STATES[key] || [key, '', 'info'];
  const node = badge(label, tone, iconName);
  node.dataset.state = key;
  return node;
}

function portText(p) {
  const published = p.published_port ? String(p.published_port) : '(any)';
  const target = p.target_port ? String(p.target_port) : '?';
  return `${published} → ${target}/${p.protocol || 'tcp'}`;
}

function conflictLine(conflict, currentFile, projectName) {
  const key = `${conflict.published_port}/${conflict.protocol || 'tcp'}`;
  const uses = (Array.isArray(conflict.uses) ? conflict.uses : []).map((u) => {
    const own = u.project_name === projectName && u.compose_file === currentFile;
    const where = own ? 'this project' : String(u.project_name ?? '');
    const service = `${u.service_name ?? ''}${u.host_ip ? ` on ${u.host_ip}` : ''}`;
    return `${where} (${service})`;
  });
  return el('li', { dataset: { port: key } },
    el('strong', { class: 'mono', text: key }), ' is published by ', uses.join(', '));
}

// Mounts the card in container (a <section>, hidden until a project is
// chosen). Returns { setProject(project) } with project the shell page's
// choice ({ name, root, permissions } or null).
export function mountComposeCard(container, { user }) {
  const admin = isAdminRole(user?.role);
  const mayRemoveVolumes = hasPermission(user, 'volume:destroy');
  let project = null;
  let data = null;
  let generation = 0;

  const title = el('h2', { id: 'compose-title', text: 'Compose' });
  const fileLine = el('p', { id: 'compose-file' });
  const stateSlot = el('div', { class: 'compose-state', 'aria-live': 'polite' });
  const errorBox = el('div', { class: 'form-error', role: 'alert', hidden: true, id: 'compose-error' });
  const notice = el('div', { class: 'notice', role: 'status', hidden: true },
    icon('info'), el('p', { id: 'compose-notice-text' }));
  const escalated = el('div', { class: 'notice compose-escalated', role: 'alert', hidden: true },
    icon('warning'),
    el('p', {}, el('strong', { text: 'Automatic repair is paused for this project. ' }),
      'Repair the project, then switch automatic start/restart off and on again to resume it.'));

  // Automatic start/restart: administrators only.
  const autoStart = el('input', { type: 'checkbox', id: 'compose-auto-start', role: 'switch' });
  const autoStartField = admin
    ? el('label', { class: 'switch compose-switch', for: 'compose-auto-start' }, autoStart,
      el('span', { text: 'Automatic start/restart' }))
    : null;

  const servicesBody = el('tbody');
  const servicesTable = el('div', { class: 'table-wrap', tabindex: '0', 'aria-label': 'Published ports' },
    el('table', { class: 'data compose-services' },
      el('thead', {}, el('tr', {},
        el('th', { scope: 'col', text: 'Service' }),
        el('th', { scope: 'col', text: 'Published → target' }),
        el('th', { scope: 'col', text: 'Host address' }))),
      servicesBody));
  const conflictsList = el('ul', { class: 'compose-conflicts', 'aria-label': 'Port conflicts' });
  const scanNotice = el('p', { class: 'hint compose-scan', hidden: true, text: SCAN_INCOMPLETE });

  const runtimeFacts = el('dl', { class: 'kv compose-runtime' });
  const issuesBody = el('tbody');
  const issuesTable = el('div', { class: 'table-wrap', tabindex: '0', 'aria-label': 'Failing services', hidden: true },
    el('table', { class: 'data compose-issues' },
      el('thead', {}, el('tr', {},
        el('th', { scope: 'col', text: 'Service' }),
        el('th', { scope: 'col', text: 'State' }),
        el('th', { scope: 'col', text: 'Reason' }),
        el('th', { scope: 'col', text: 'Collateral' }))),
      issuesBody));

  // Operations.
  const rebuild = el('input', { type: 'checkbox', id: 'compose-rebuild' });
  const removeVolumes = mayRemoveVolumes ? el('input', { type: 'checkbox', id: 'compose-remove-volumes' }) : null;
  const opButtons = {};
  const opsRow = el('div', { class: 'card-actions compose-ops' });
  for (const op of OPERATIONS) {
    const b = button(op.label, { iconName: op.iconName, kind: op.primary ? 'primary' : '', dataset: { operation: op.operation } });
    b.addEventListener('click', () => run(op.operation, b));
    opButtons[op.operation] = b;
    opsRow.append(b);
    if (op.operation === 'up') {
      opsRow.append(el('label', { class: 'check', for: 'compose-rebuild' }, rebuild, el('span', { text: 'Rebuild images' })));
    }
    if (op.operation === 'down' && removeVolumes) {
      opsRow.append(el('label', { class: 'check', for: 'compose-remove-volumes' }, removeVolumes,
        el('span', { text: 'Remove volumes' })));
    }
  }
  const opError = el('div', { class: 'form-error', role: 'alert', hidden: true, id: 'compose-op-error' });
  const output = el('pre', { class: 'compose-output', tabindex: '0', 'aria-label': 'Compose output' });
  const copy = button('Copy', { small: true, iconName: 'copy', 'aria-label': 'Copy the output' });
  const outputBox = el('div', { class: 'compose-output-box', hidden: true },
    el('div', { class: 'compose-output-head' }, el('span', { class: 'hint', id: 'compose-output-title' }), copy), output);
  copy.addEventListener('click', async () => {
    try {
      await navigator.clipboard.writeText(output.textContent);
      toast('Output copied');
    } catch {
      toast('The browser did not allow copying; select the text instead.', { kind: 'error' });
    }
  });

  const details = el('div', { class: 'compose-details' },
    el('div', { class: 'compose-columns' },
      el('div', {}, el('h3', { text: 'Services and ports' }), servicesTable, conflictsList, scanNotice),
      el('div', {}, el('h3', { text: 'Supervisor' }), runtimeFacts)),
    issuesTable);

  replace(container,
    el('div', { class: 'card-head' },
      el('div', {}, title, fileLine),
      el('div', { class: 'card-actions' }, stateSlot, autoStartField)),
    notice, escalated, errorBox, details,
    el('h3', { text: 'Operations' }), opsRow, opError, outputBox);
  container.setAttribute('aria-labelledby', 'compose-title');

  function composePath() {
    if (!project || !data?.compose_file) return '';
    return `${project.root.replace(/\/+$/, '')}/${data.compose_file}`;
  }

  function setOpsEnabled(enabled) {
    for (const b of Object.values(opButtons)) {
      if (b.getAttribute('aria-busy') !== 'true') b.disabled = !enabled;
    }
    rebuild.disabled = !enabled;
    if (removeVolumes) removeVolumes.disabled = !enabled;
  }

  function fact(label, value) {
    append(runtimeFacts, el('dt', { text: label }), el('dd', {}, value));
  }

  function renderRuntime(runtime) {
    const r = runtime || {};
    replace(stateSlot, stateBadge(r.state));
    escalated.hidden = r.state !== 'manual_intervention_required';
    if (autoStartField) autoStart.checked = r.auto_start === true;
    replace(runtimeFacts);
    fact('Last checked', timeNode(r.last_checked_at));
    fact('Last healthy', timeNode(r.last_healthy_at));
    fact('Last failure', timeNode(r.last_failure_at));
    fact('Services running', `${Number(r.running_services) || 0} of ${Number(r.service_count) || 0}`);
    if (r.error) fact('Hint', el('span', { class: 'compose-hint', text: r.error }));
    if (r.next_recovery_at) fact('Next repair', timeNode(r.next_recovery_at));
    fact('Repair level', `${Number(r.recovery_level) || 0} (${Number(r.recovery_attempts) || 0} attempts)`);
    if (r.last_action) {
      fact('Last action', el('span', {}, String(r.last_action), r.last_action_at ? ' at ' : '',
        r.last_action_at ? timeNode(r.last_action_at) : null));
    }
    if (r.last_recovery_result) fact('Last result', String(r.last_recovery_result));
    const issues = Array.isArray(r.issues) ? r.issues : [];
    issuesTable.hidden = !issues.length;
    replace(issuesBody, issues.map((i) => el('tr', {},
      el('th', { scope: 'row', class: 'mono', text: i.service ?? '' }),
      el('td', { text: i.state ?? '' }),
      el('td', { text: i.reason ?? '' }),
      el('td', { text: i.collateral ? 'collateral' : '' }))));
  }

  function render() {
    clearError(errorBox);
    notice.hidden = true;
    details.hidden = false;
    const file = data.compose_file ? String(data.compose_file) : '';
    if (file) {
      replace(fileLine, 'Compose file ', el('code', { text: file }));
    } else {
      replace(fileLine, 'This project has no Compose file (docker-compose.yml, compose.yaml, …).');
    }
    const services = Array.isArray(data.services) ? data.services : [];
    replace(servicesBody, services.length
      ? services.map((s) => el('tr', {},
        el('th', { scope: 'row', class: 'mono', text: s.service_name ?? '' }),
        el('td', { class: 'mono', text: portText(s) }),
        el('td', { class: 'mono', text: s.host_ip || 'all addresses' })))
      : el('tr', { class: 'empty-row' }, el('td', { colspan: 3, class: 'empty', text: file ? 'No published ports' : 'No Compose file' })));
    const conflicts = Array.isArray(data.port_conflicts) ? data.port_conflicts : [];
    replace(conflictsList, conflicts.map((c) => conflictLine(c, file, project?.name)));
    conflictsList.hidden = !conflicts.length;
    scanNotice.hidden = data.conflict_scan_complete !== false;
    renderRuntime(data.runtime);
    setOpsEnabled(Boolean(file));
  }

  function showRefusal(text, { quiet }) {
    data = null;
    details.hidden = true;
    escalated.hidden = true;
    replace(stateSlot);
    replace(fileLine);
    setOpsEnabled(false);
    if (quiet) {
      notice.querySelector('p').textContent = text;
      notice.hidden = false;
      clearError(errorBox);
    } else {
      showError(errorBox, text);
    }
  }

  async function load() {
    if (!project) return;
    const mine = generation;
    let reply;
    try {
      reply = await request('/api/docker/project-services', { query: { project_root_path: project.root } });
    } catch (err) {
      if (mine === generation) showError(errorBox, err.message);
      return;
    }
    if (mine !== generation) return;
    if (reply.status === 401) {
      redirectToLogin();
      return;
    }
    if (reply.ok && reply.envelope?.success === true && reply.envelope.data) {
      data = reply.envelope.data;
      render();
      return;
    }
    // A project without Docker access is no failure of the page.
    showRefusal(replyErrorText(reply), { quiet: reply.status === 403 });
  }

  const poller = visiblePoller(load, REFRESH_MS, () => Boolean(project));

  async function run(operation, btn) {
    const path = composePath();
    if (!path) return;
    clearError(opError);
    const body = { path };
    if (operation === 'up') body.rebuild = rebuild.checked;
    if (operation === 'down' && removeVolumes?.checked) {
      body.remove_volumes = true;
      const ok = await confirmDestructive({
        title: `Remove the volumes of ${project.name}?`,
        message: `Compose stops ${project.name} and deletes its volumes. The data in them cannot be brought back.`,
        losses: [`All volume data of ${project.name}`],
        confirmLabel: 'Down and remove volumes',
      });
      if (!ok) {
        btn.focus();
        return;
      }
    }
    const label = OPERATIONS.find((o) => o.operation === operation).label;
    try {
      const reply = await withBusy(btn, () => api(`/api/docker/compose/${operation}`, { method: 'POST', body, full: true }));
      document.getElementById('compose-output-title').textContent = `${label}: ${reply.message || 'done'}`;
      output.textContent = String(reply.data ?? '') || '(no output)';
      outputBox.hidden = false;
    } catch (err) {
      showError(opError, err.message);
      const text = err.envelope?.data;
      if (typeof text === 'string' && text) {
        document.getElementById('compose-output-title').textContent = `${label}: failed`;
        output.textContent = text;
        outputBox.hidden = false;
      }
    }
    if (operation === 'up' || operation === 'down') await load();
  }

  if (autoStartField) {
    autoStart.addEventListener('change', async () => {
      if (!project) return;
      const wanted = autoStart.checked;
      autoStart.disabled = true;
      clearError(errorBox);
      try {
        const reply = await api('/api/docker/project-auto-start', {
          method: 'PUT', body: { project_root_path: project.root, enabled: wanted }, full: true,
        });
        toast(reply.message || `Automatic Compose start/restart ${wanted ? 'enabled' : 'disabled'}`);
        if (data && reply.data) {
          data.runtime = reply.data;
          renderRuntime(reply.data);
        }
      } catch (err) {
        autoStart.checked = !wanted;
        showError(errorBox, err.message, autoStart);
      } finally {
        autoStart.disabled = false;
      }
    });
  }

  return {
    setProject(next) {
      generation += 1;
      poller.stop();
      project = next;
      data = null;
      container.hidden = !project;
      clearError(opError);
      outputBox.hidden = true;
      output.textContent = '';
      if (!project) return;
      // The assignment already says when Docker is off for this project:
      // no need to ask the console to refuse.
      if (String(project.permissions?.docker_access ?? '').toLowerCase() === 'none') {
        showRefusal('Docker access is not enabled for this project', { quiet: true });
        return;
      }
      replace(fileLine, 'Loading…');
      setOpsEnabled(false);
      load().then(poller.schedule);
    },
  };
}
