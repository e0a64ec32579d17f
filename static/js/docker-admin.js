// Dashboard's Docker cards (the page is for administrators): the host's
// containers with their actions, the images with pull, build and remove, and
// the Docker system's information and prunes. Every change to the host goes
// by POST and every destructive one asks first, naming what goes.
import {
  api, el, replace, button, badge, emptyRow, showError, clearError, withBusy, toast, createModal,
  confirmDestructive, currentUser, hasPermission,
} from './global.js';

const $ = (id) => document.getElementById(id);

// ---- output ----------------------------------------------------------------

// Shows a command's output in a dialog; closing it (Escape included) gives
// focus back to the button that opened it.
function showOutputDialog(title, text, opener) {
  const modal = createModal({ title, wide: true });
  const pre = el('pre', { class: 'docker-output', tabindex: '0', text: text || '(no output)' });
  modal.body.append(pre);
  const close = button('Close', { kind: 'primary', on: { click: () => modal.close() } });
  modal.footer.append(close);
  modal.form.addEventListener('submit', (event) => event.preventDefault());
  modal.dialog.addEventListener('close', () => {
    if (opener?.isConnected) opener.focus();
  });
  modal.open();
  close.focus();
}

// Fills an output box (a <pre>) with text.
function showOutput(box, text) {
  box.textContent = text || '(no output)';
  box.hidden = false;
}

// ---- containers ----------------------------------------------------------------

const STATE_TONES = {
  running: ['success', 'play'],
  stopped: ['danger', 'stop'],
  paused: ['warning', 'clock'],
  restarting: ['warning', 'restart'],
  removing: ['warning', 'trash'],
};

function containerState(state) {
  const text = String(state || 'unknown');
  const [tone, iconName] = STATE_TONES[text] || ['', 'info'];
  return badge(text, tone, iconName);
}

async function containerAction(name, operation, btn) {
  const errorBox = $('containers-error');
  clearError(errorBox);
  const path = `/api/docker/containers/${encodeURIComponent(name)}/${operation}`;
  let reply;
  try {
    reply = await withBusy(btn, () => api(path, { method: 'POST', full: true }));
  } catch (err) {
    showError(errorBox, err.message);
    return;
  }
  if (operation === 'logs' || operation === 'inspect') {
    const title = operation === 'logs' ? `Logs of ${name}` : `Inspect ${name}`;
    showOutputDialog(title, String(reply.data ?? ''), btn);
    return;
  }
  toast(reply.message || `Container ${name} ${operation}`);
  await loadContainers();
}

async function removeContainer(name, btn) {
  const ok = await confirmDestructive({
    title: `Remove container ${name}?`,
    message: `The container "${name}" is deleted. Its image and named volumes stay.`,
    losses: [`The container ${name} and the data written inside it`],
    confirmLabel: 'Remove',
  });
  if (!ok) {
    btn.focus();
    return;
  }
  await containerAction(name, 'remove', btn);
}

function containerRow(c) {
  const name = String(c.name ?? '');
  const actions = el('td', { class: 'actions' });
  const add = (label, operation, opts = {}) => {
    const b = button(label, { small: true, 'aria-label': `${label} ${name}`, ...opts });
    b.addEventListener('click', () => (operation === 'remove' ? removeContainer(name, b) : containerAction(name, operation, b)));
    actions.append(b);
  };
  add('Logs', 'logs', { iconName: 'file' });
  add('Start', 'start', { iconName: 'play' });
  add('Stop', 'stop', { iconName: 'stop' });
  add('Restart', 'restart', { iconName: 'restart' });
  add('Inspect', 'inspect', { iconName: 'search' });
  add('Remove', 'remove', { kind: 'danger', iconName: 'trash' });
  return el('tr', { dataset: { container: name } },
    el('th', { scope: 'row', class: 'mono', text: name }),
    el('td', { class: 'mono', text: c.image ?? '' }),
    el('td', {}, containerState(c.state)),
    el('td', { text: c.status ?? '' }),
    el('td', { class: 'mono', text: c.ports ?? '' }),
    actions);
}

async function loadContainers() {
  const body = $('containers-body');
  clearError($('containers-error'));
  try {
    const list = await api('/api/docker/containers');
    const rows = Array.isArray(list) ? list : [];
    replace(body, rows.length ? rows.map(containerRow) : emptyRow(6, 'No containers'));
    $('containers-count').textContent = rows.length === 1 ? '1 container' : `${rows.length} containers`;
  } catch (err) {
    showError($('containers-error'), err.message);
    if (!body.querySelector('tr')) replace(body, emptyRow(6, 'Containers could not be listed'));
    $('containers-count').textContent = 'Not listed';
  }
}

// ---- images --------------------------------------------------------------------

// The name an image is removed by: repository:tag, or its ID when untagged.
function imageRef(img) {
  const repo = String(img.repository ?? '');
  const tag = String(img.tag ?? '');
  if (!repo || repo === '<none>') return String(img.id ?? '');
  return tag && tag !== '<none>' ? `${repo}:${tag}` : repo;
}

async function imageAction(operation, query, btn) {
  const errorBox = $('images-error');
  clearError(errorBox);
  try {
    const reply = await withBusy(btn, () => api(`/api/docker/images/${operation}`, { method: 'POST', query, full: true }));
    showOutput($('images-output'), String(reply.data ?? ''));
    toast(reply.message || `Image ${operation} completed`);
    await loadImages();
    return true;
  } catch (err) {
    showError(errorBox, err.message);
    const output = err.envelope?.data;
    if (typeof output === 'string' && output) showOutput($('images-output'), output);
    return false;
  }
}

async function removeImage(ref, btn) {
  const ok = await confirmDestructive({
    title: `Remove image ${ref}?`,
    message: `The image "${ref}" is deleted from this host. Containers that use it must be removed first.`,
    losses: [`The image ${ref}; pulling or building it again brings it back`],
    confirmLabel: 'Remove',
  });
  if (!ok) {
    btn.focus();
    return;
  }
  await imageAction('remove', { name: ref }, btn);
}

function imageRow(img) {
  const ref = imageRef(img);
  const remove = button('Remove', { small: true, kind: 'danger', iconName: 'trash', 'aria-label': `Remove ${ref}` });
  remove.addEventListener('click', () => removeImage(ref, remove));
  return el('tr', { dataset: { image: ref } },
    el('th', { scope: 'row', class: 'mono', text: img.repository ?? '' }),
    el('td', { class: 'mono', text: img.tag ?? '' }),
    el('td', { class: 'mono', text: String(img.id ?? '').replace(/^sha256:/, '').slice(0, 12) }),
    el('td', { text: img.created_since ?? '' }),
    el('td', { text: img.size ?? '' }),
    el('td', { class: 'actions' }, remove));
}

async function loadImages() {
  const body = $('images-body');
  try {
    const list = await api('/api/docker/images/list');
    const rows = Array.isArray(list) ? list : [];
    replace(body, rows.length ? rows.map(imageRow) : emptyRow(6, 'No images'));
    $('images-count').textContent = rows.length === 1 ? '1 image' : `${rows.length} images`;
  } catch (err) {
    showError($('images-error'), err.message);
    if (!body.querySelector('tr')) replace(body, emptyRow(6, 'Images could not be listed'));
    $('images-count').textContent = 'Not listed';
  }
}

async function loadBuildProjects() {
  const select = $('build-project');
  try {
    const list = await api('/api/git/repositories');
    const projects = (Array.isArray(list) ? list : []).filter((p) => p && p.project_root_path);
    replace(select, projects.length
      ? projects.map((p) => el('option', {
        value: p.project_root_path,
        text: p.project_name ? `${p.project_name} (${p.project_root_path})` : p.project_root_path,
      }))
      : el('option', { value: '', text: 'No projects' }));
    select.disabled = !projects.length;
  } catch (err) {
    replace(select, el('option', { value: '', text: 'No projects' }));
    select.disabled = true;
    showError($('images-error'), err.message);
  }
}

$('pull-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const input = $('pull-name');
  const name = input.value.trim();
  if (!name) {
    showError($('images-error'), 'Name the image to pull, e.g. nginx:latest.', input);
    input.focus();
    return;
  }
  input.removeAttribute('aria-invalid');
  if (await imageAction('pull', { name }, $('pull-button'))) input.value = '';
});

$('build-form').addEventListener('submit', async (event) => {
  event.preventDefault();
  const input = $('build-name');
  const name = input.value.trim();
  const path = $('build-project').value;
  if (!name) {
    showError($('images-error'), 'Name the tag to build, e.g. myapp:latest.', input);
    input.focus();
    return;
  }
  if (!path) {
    showError($('images-error'), 'Choose the project to build from.', $('build-project'));
    return;
  }
  input.removeAttribute('aria-invalid');
  await imageAction('build', { name, path }, $('build-button'));
});

// ---- Docker system ------------------------------------------------------------------

const SYSTEM_READS = [
  { operation: 'df', label: 'Disk usage', iconName: 'folder' },
  { operation: 'info', label: 'Info', iconName: 'info' },
  { operation: 'version', label: 'Version', iconName: 'container' },
];

const PRUNES = [
  { operation: 'prune-containers', label: 'Prune containers', what: 'all stopped containers' },
  { operation: 'prune-images', label: 'Prune images', what: 'all dangling images' },
  { operation: 'prune-networks', label: 'Prune networks', what: 'all unused networks' },
  { operation: 'prune-volumes', label: 'Prune volumes', what: 'all unused volumes and their data' },
  {
    operation: 'prune', label: 'Prune everything',
    what: 'all stopped containers, unused networks, all images without a container and the build cache',
  },
];

async function systemAction(operation, btn) {
  const errorBox = $('system-error');
  clearError(errorBox);
  try {
    const reply = await withBusy(btn, () => api(`/api/docker/system/${operation}`, { method: 'POST', full: true }));
    showOutput($('system-output'), String(reply.data ?? ''));
    if (operation.startsWith('prune')) {
      toast(reply.message || 'Prune completed');
      await Promise.all([loadContainers(), loadImages()]);
    }
  } catch (err) {
    showError(errorBox, err.message);
    const output = err.envelope?.data;
    if (typeof output === 'string' && output) showOutput($('system-output'), output);
  }
}

function mountSystem(user) {
  const reads = $('system-reads');
  for (const r of SYSTEM_READS) {
    const b = button(r.label, { iconName: r.iconName, dataset: { operation: r.operation } });
    b.addEventListener('click', () => systemAction(r.operation, b));
    reads.append(b);
  }
  if (!hasPermission(user, 'system:write')) return;
  const prunes = $('system-prunes');
  for (const p of PRUNES) {
    const b = button(p.label, { kind: 'danger', iconName: 'trash', dataset: { operation: p.operation } });
    b.addEventListener('click', async () => {
      const ok = await confirmDestructive({
        title: `${p.label}?`,
        message: `Docker deletes ${p.what} on this host.`,
        losses: [p.what.charAt(0).toUpperCase() + p.what.slice(1)],
        confirmLabel: p.label,
      });
      if (!ok) {
        b.focus();
        return;
      }
      await systemAction(p.operation, b);
    });
    prunes.append(b);
  }
  prunes.hidden = false;
}

// ---- start ---------------------------------------------------------------------------

const user = await currentUser();
if (user) {
  $('containers-refresh').addEventListener('click', () => withBusy($('containers-refresh'), loadContainers));
  $('images-refresh').addEventListener('click', () => withBusy($('images-refresh'), loadImages));
  mountSystem(user);
  await Promise.all([loadContainers(), loadImages(), loadBuildProjects()]);
}
