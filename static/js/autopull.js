// The shell page's Auto-Pull card and its Cloudflare cache purge.
//
// The card follows the project picker: the chosen project's Auto-Pull
// runtime (GET /api/git/auto-pull, polled while the page is visible), and for
// users with "autopull:manage" the settings form (GET .../config, PUT) and
// "Run now" (POST .../run). Turning Auto-Pull on makes the signed-in user the
// project's enabling account, so the console checks the commands against
// that user's own rights; the card only shows what it answers.
import {
  api, request, replyErrorText, redirectToLogin, el, replace, append, button, badge, icon, showError, clearError,
  withBusy, toast, confirmDestructive, hasPermission, lines, confirmAction, visiblePoller,
} from './global.js';

const REFRESH_MS = 10000;
// The console's refusal when disruptive custom commands were not confirmed;
// the card answers it with a confirmation dialog instead of an error line.
const CONFIRM_NEEDED = 'confirm the disruptive custom commands before saving';
const MODES = [['auto', 'Automatic (Compose or detected build)'], ['compose', 'Compose rebuild'], ['custom', 'Custom commands']];

// Run and deployment statuses → [label, tone, icon]; the words carry the
// state without its colour.
const STATUSES = {
  SUCCESS: ['Success', 'success', 'check'],
  SKIPPED: ['Skipped', 'warning', 'info'],
  FAILED: ['Failed', 'danger', 'warning'],
};

export function statusBadge(status) {
  const key = String(status || '');
  const [label, tone, iconName] = STATUSES[key] || [key || 'Unknown', '', 'info'];
  const node = badge(label, tone, iconName);
  node.dataset.status = key;
  return node;
}

// A time of the API (RFC 3339) in local time, with UTC in its title.
function timeNode(value) {
  if (!value) return el('span', { class: 'muted', text: '–' });
  const at = new Date(String(value));
  if (Number.isNaN(at.getTime())) return el('span', { text: String(value) });
  return el('time', { datetime: String(value), title: `${at.toISOString().replace('.000Z', 'Z')} (UTC)`, text: at.toLocaleString() });
}

const shortCommit = (hash) => String(hash ?? '').slice(0, 7);
const list = (value) => (Array.isArray(value) ? value.map((v) => String(v ?? '')) : []);

// One recorded step (git or deployment) with its output in monospace.
function stepNode(step) {
  const head = el('div', { class: 'autopull-step-head' },
    step.status ? statusBadge(step.status) : null,
    step.name ? el('strong', { text: step.name }) : null,
    step.command ? el('code', { text: step.command }) : null,
    step.duration_ms ? el('span', { class: 'hint', text: `${Number(step.duration_ms)} ms` }) : null);
  return el('li', { class: 'autopull-step' }, head,
    step.output ? el('pre', { class: 'autopull-output', tabindex: '0', text: step.output }) : null);
}

// Mounts the card in container (a <section>, hidden until a project is
// chosen). Returns { setProject(project) } with project the shell page's
// choice ({ name, root, permissions } or null).
export function mountAutoPullCard(container, { user }) {
  const manage = hasPermission(user, 'autopull:manage');
  let project = null;
  let generation = 0;

  const title = el('h2', { id: 'autopull-title', text: 'Auto-Pull' });
  const stateSlot = el('div', { class: 'card-actions', 'aria-live': 'polite' });
  const errorBox = el('div', { class: 'form-error', role: 'alert', hidden: true, id: 'autopull-error' });
  const paused = el('div', { class: 'notice autopull-paused', role: 'status', hidden: true },
    icon('info'), el('p', { id: 'autopull-paused-text' }));
  const runFacts = el('dl', { class: 'kv autopull-facts', 'aria-label': 'Last run' });
  const deployFacts = el('dl', { class: 'kv autopull-facts', 'aria-label': 'Deployment' });
  const runtimeBox = el('div', { class: 'autopull-columns' },
    el('div', {}, el('h3', { text: 'Runs' }), runFacts),
    el('div', {}, el('h3', { text: 'Deployment' }), deployFacts));

  // ---- the settings form (autopull:manage) ----
  const enabled = el('input', { type: 'checkbox', id: 'autopull-enabled', role: 'switch' });
  const deploy = el('input', { type: 'checkbox', id: 'autopull-deploy', role: 'switch' });
  const mode = el('select', { id: 'autopull-mode' },
    MODES.map(([value, text]) => el('option', { value, text })));
  const commands = el('textarea', {
    id: 'autopull-commands', class: 'mono', rows: 4, spellcheck: 'false', autocomplete: 'off',
    'aria-describedby': 'autopull-commands-hint',
  });
  const commandsField = el('div', { class: 'field' },
    el('label', { for: 'autopull-commands', text: 'Commands' }), commands,
    el('span', { class: 'hint', id: 'autopull-commands-hint',
      text: 'One command per line, run in the project sandbox as you. "&&" joins steps; other shell operators are refused.' }));
  const stackLine = el('p', { class: 'hint', id: 'autopull-stack' });
  const mailLine = el('p', { class: 'hint', id: 'autopull-mail' });
  const formError = el('div', { class: 'form-error', role: 'alert', hidden: true, id: 'autopull-form-error' });
  const save = button('Save', { kind: 'primary', iconName: 'save', type: 'submit' });
  const runNow = button('Run now', { iconName: 'play' });
  const form = el('form', { class: 'form autopull-form', novalidate: true, 'aria-labelledby': 'autopull-settings-title' },
    el('h3', { id: 'autopull-settings-title', text: 'Settings' }),
    el('div', { class: 'autopull-switches' },
      el('label', { class: 'autopull-switch', for: 'autopull-enabled' }, enabled, el('span', { text: 'Auto-Pull' })),
      el('label', { class: 'autopull-switch', for: 'autopull-deploy' }, deploy, el('span', { text: 'Auto-deploy' }))),
    el('div', { class: 'field' }, el('label', { for: 'autopull-mode', text: 'Deployment mode' }), mode),
    commandsField, stackLine, mailLine, formError,
    el('div', { class: 'card-actions' }, save, runNow));
  const runResult = el('div', { class: 'autopull-result', hidden: true, 'aria-live': 'polite' });

  const syncForm = () => {
    mode.disabled = !deploy.checked;
    commandsField.hidden = !(deploy.checked && mode.value === 'custom');
  };
  deploy.addEventListener('change', syncForm);
  mode.addEventListener('change', syncForm);

  replace(container,
    el('div', { class: 'card-head' },
      el('div', {}, title, el('p', { text: 'Keeps the project in step with its remote branch and deploys new commits.' })),
      stateSlot),
    errorBox, paused, runtimeBox,
    manage ? form : null, manage ? runResult : null);
  container.setAttribute('aria-labelledby', 'autopull-title');

  function fact(dl, label, ...value) {
    append(dl, el('dt', { text: label }), el('dd', {}, ...value));
  }

  function renderRuntime(r) {
    replace(stateSlot,
      r.enabled ? badge('On', 'success', 'check') : badge('Off', '', 'cross'),
      r.running ? badge('Running', 'accent', 'clock') : null,
      r.enabled && r.eligible ? badge('Eligible', 'success', 'check') : null);
    stateSlot.querySelector('.badge').dataset.autopull = r.enabled ? 'on' : 'off';
    const reason = r.paused_reason ? String(r.paused_reason) : '';
    paused.hidden = !reason;
    paused.querySelector('p').textContent = reason;

    replace(runFacts);
    if (r.enabled_by) fact(runFacts, 'Enabled by', String(r.enabled_by));
    if (r.last_run_at || r.last_outcome) {
      fact(runFacts, 'Last run', timeNode(r.last_run_at));
      fact(runFacts, 'Outcome', el('span', { class: 'autopull-outcome' },
        r.last_status ? statusBadge(r.last_status) : null, ' ', el('code', { text: r.last_outcome ?? '' })));
      if (r.last_message) fact(runFacts, 'Message', el('span', { class: 'autopull-message', text: r.last_message }));
      if (r.last_code) fact(runFacts, 'Code', el('code', { text: r.last_code }));
      if (r.last_branch || r.last_before || r.last_after) {
        const moved = r.last_before && r.last_after && r.last_before !== r.last_after;
        fact(runFacts, 'Branch', el('code', { text: r.last_branch ?? '' }),
          r.last_before ? ' ' : null,
          r.last_before ? el('code', { title: r.last_before, text: shortCommit(r.last_before) }) : null,
          moved ? ' → ' : null,
          moved ? el('code', { title: r.last_after, text: shortCommit(r.last_after) }) : null);
      }
    } else {
      fact(runFacts, 'Last run', 'No run since the console started');
    }
    fact(runFacts, 'Consecutive failures', String(Number(r.consecutive_failures) || 0));
    fact(runFacts, 'Next run', r.next_run_at ? timeNode(r.next_run_at) : el('span', { class: 'muted', text: '–' }));

    const d = r.auto_deploy || {};
    replace(deployFacts);
    fact(deployFacts, 'Auto-deploy', d.enabled ? 'On' : 'Off');
    fact(deployFacts, 'Mode', String(d.mode || 'auto'),
      d.custom_command_count ? ` (${Number(d.custom_command_count)} custom ${Number(d.custom_command_count) === 1 ? 'command' : 'commands'})` : '');
    if (d.detected_stack) fact(deployFacts, 'Detected stack', String(d.detected_stack));
    if (d.last_status || d.last_run_at) {
      fact(deployFacts, 'Last deployment', d.last_status ? statusBadge(d.last_status) : null, ' ', timeNode(d.last_run_at));
    }
    if (d.last_message) fact(deployFacts, 'Message', String(d.last_message));
    if (d.pending_commit) fact(deployFacts, 'Pending commit', el('code', { title: d.pending_commit, text: shortCommit(d.pending_commit) }));
    if (d.last_deployed_commit) {
      fact(deployFacts, 'Last deployed', el('code', { title: d.last_deployed_commit, text: shortCommit(d.last_deployed_commit) }));
    }
    const files = list(d.changed_files);
    const groups = list(d.dependency_changes);
    if (files.length || groups.length) {
      fact(deployFacts, 'Changes', el('details', { class: 'autopull-changes' },
        el('summary', { text: `${files.length} changed ${files.length === 1 ? 'file' : 'files'}` +
          (groups.length ? `, dependencies: ${groups.join(', ')}` : '') }),
        el('ul', { class: 'mono' }, files.map((f) => el('li', { text: f })))));
    }
    if (d.repair_attempted) fact(deployFacts, 'Repair', 'A repair of the containers was attempted');
    if (d.alert) fact(deployFacts, 'Alert', badge('Open alert', 'danger', 'warning'));
    fact(deployFacts, 'Incident mail recipients', String(Number(d.notification_recipients) || 0));
  }

  function fillForm(config) {
    enabled.checked = config.enabled === true;
    deploy.checked = config.auto_deploy === true;
    mode.value = MODES.some(([v]) => v === config.auto_deploy_mode) ? config.auto_deploy_mode : 'auto';
    commands.value = list(config.auto_deploy_commands).join('\n');
    stackLine.textContent = config.detected_stack ? `Detected stack: ${config.detected_stack}` : 'No build stack detected in the project.';
    const cc = list(config.notification_cc).filter(Boolean);
    if (config.notification_to) {
      mailLine.textContent = `Incident mail goes to ${config.notification_to}` + (cc.length ? `, copy to ${cc.join(', ')}` : '');
    } else {
      mailLine.textContent = 'Your account has no e-mail address for incident mail: add one in Settings before turning Auto-Pull on.';
    }
    syncForm();
  }

  async function loadRuntime() {
    if (!project) return;
    const mine = generation;
    let reply;
    try {
      reply = await request('/api/git/auto-pull', { query: { project_root_path: project.root } });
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
      clearError(errorBox);
      runtimeBox.hidden = false;
      renderRuntime(reply.envelope.data);
      return;
    }
    runtimeBox.hidden = true;
    replace(stateSlot);
    paused.hidden = true;
    showError(errorBox, replyErrorText(reply));
  }

  async function loadConfig() {
    if (!project || !manage) return;
    const mine = generation;
    clearError(formError);
    try {
      const config = await api('/api/git/auto-pull/config', { query: { project_root_path: project.root } });
      if (mine !== generation) return;
      form.hidden = false;
      fillForm(config || {});
    } catch (err) {
      if (mine !== generation) return;
      // No pull right on this project: the runtime stays, the form goes.
      form.hidden = true;
      showError(errorBox, err.message);
    }
  }

  const poller = visiblePoller(loadRuntime, REFRESH_MS, () => Boolean(project));

  // Asks before saving commands the console calls disruptive; true to go on.
  function confirmDisruptive(lineList) {
    return confirmAction({
      title: 'Save disruptive commands?',
      body: [
        el('p', { text: 'These commands remove files or stop containers. They run after every new commit Auto-Pull brings in:' }),
        el('ul', { class: 'autopull-confirm-list mono' }, lineList.map((line) => el('li', { text: line }))),
      ],
      confirmLabel: 'Save commands',
      iconName: 'save',
    });
  }


  async function put(body) {
    const reply = await request('/api/git/auto-pull', { method: 'PUT', body });
    if (reply.status === 401) {
      redirectToLogin();
      return null;
    }
    return reply;
  }

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (!project) return;
    clearError(formError, commands);
    const custom = deploy.checked && mode.value === 'custom';
    const body = {
      project_root_path: project.root,
      enabled: enabled.checked,
      auto_deploy: deploy.checked,
      auto_deploy_mode: mode.value,
      auto_deploy_commands: custom ? lines(commands.value) : [],
    };
    withBusy(save, async () => {
      let reply;
      try {
        reply = await put(body);
        if (reply && !reply.envelope?.success && String(reply.envelope?.error ?? '').includes(CONFIRM_NEEDED)) {
          if (!(await confirmDisruptive(body.auto_deploy_commands))) {
            save.focus();
            return;
          }
          reply = await put({ ...body, confirm_disruptive_run: true });
        }
      } catch (err) {
        showError(formError, err.message);
        return;
      }
      if (!reply) return;
      if (reply.ok && reply.envelope?.success === true) {
        toast(reply.envelope.message || 'Auto-Pull saved');
        if (reply.envelope.data) renderRuntime(reply.envelope.data);
        await loadConfig();
        return;
      }
      showError(formError, replyErrorText(reply), custom ? commands : null);
    });
  });

  function showRun(envelope, failed) {
    const data = envelope?.data || {};
    const run = data.run || {};
    const gitSteps = Array.isArray(run.steps) ? run.steps : [];
    const deployment = run.deployment || null;
    const deploySteps = Array.isArray(deployment?.steps) ? deployment.steps : [];
    replace(runResult,
      el('h3', { text: 'Run now' }),
      el('p', { class: 'autopull-run-outcome' },
        run.status ? statusBadge(run.status) : badge(failed ? 'Failed' : 'Done', failed ? 'danger' : ''),
        ' ', el('code', { text: run.outcome ?? '' }),
        run.code || envelope?.code ? el('code', { class: 'autopull-code', text: run.code || envelope.code }) : null),
      el('p', { class: failed ? 'autopull-run-message failed' : 'autopull-run-message',
        text: run.message || envelope?.message || envelope?.error || '' }),
      gitSteps.length ? el('h4', { text: 'Git steps' }) : null,
      gitSteps.length ? el('ol', { class: 'autopull-steps' }, gitSteps.map(stepNode)) : null,
      deployment ? el('h4', {}, 'Deployment ', deployment.status ? statusBadge(deployment.status) : null) : null,
      deployment?.message ? el('p', { text: deployment.message }) : null,
      deploySteps.length ? el('ol', { class: 'autopull-steps' }, deploySteps.map(stepNode)) : null);
    runResult.hidden = false;
    if (data.runtime) renderRuntime(data.runtime);
  }

  runNow.addEventListener('click', () => {
    if (!project) return;
    clearError(formError);
    withBusy(runNow, async () => {
      let reply;
      try {
        reply = await request('/api/git/auto-pull/run', { method: 'POST', body: { project_root_path: project.root } });
      } catch (err) {
        showError(formError, err.message);
        return;
      }
      if (reply.status === 401) {
        redirectToLogin();
        return;
      }
      if (reply.envelope?.data?.run) {
        showRun(reply.envelope, reply.envelope.success !== true);
        return;
      }
      showError(formError, replyErrorText(reply));
    });
  });

  return {
    setProject(next) {
      generation += 1;
      project = next;
      poller.stop();
      clearError(errorBox);
      clearError(formError);
      runResult.hidden = true;
      container.hidden = !project;
      if (!project) return;
      form.hidden = true;
      loadRuntime().then(poller.schedule);
      loadConfig();
    },
  };
}

// Mounts the Cloudflare cache purge in container (a <section>, shown to users
// with "shell:write" only).
export function mountCachePurge(container, { user }) {
  if (!hasPermission(user, 'shell:write')) {
    container.hidden = true;
    return;
  }
  const result = el('div', { class: 'autopull-purge-result', role: 'status' });
  const errorBox = el('div', { class: 'form-error', role: 'alert', hidden: true, id: 'purge-error' });
  const purge = button('Purge Cloudflare cache', { kind: 'danger', iconName: 'trash' });
  replace(container,
    el('div', { class: 'card-head' },
      el('div', {}, el('h2', { id: 'purge-title', text: 'Cloudflare cache' }),
        el('p', { text: 'Empties the cache of the zone configured for this server.' })),
      el('div', { class: 'card-actions' }, purge)),
    result, errorBox);
  container.setAttribute('aria-labelledby', 'purge-title');
  container.hidden = false;

  purge.addEventListener('click', async () => {
    const ok = await confirmDestructive({
      title: 'Purge the Cloudflare cache?',
      message: 'The whole zone\'s cache is emptied: visitors are served from this server until Cloudflare has cached the pages again.',
      losses: ['Every cached page and file of the zone'],
      confirmLabel: 'Purge cache',
    });
    if (!ok) {
      purge.focus();
      return;
    }
    clearError(errorBox);
    result.textContent = '';
    await withBusy(purge, async () => {
      try {
        const reply = await api('/api/cloudflare/purge', { method: 'POST', full: true });
        result.textContent = reply.message || 'Cloudflare cache purged';
        toast(result.textContent);
      } catch (err) {
        showError(errorBox, err.message);
      }
    });
  });
}
