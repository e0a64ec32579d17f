// The projects card (administrators): the registered projects, and the
// dialog that clones a new one or changes one.
import {
  api, el, replace, append, button, icon, toast, showError, clearError, withBusy, createModal, confirmDestructive,
  emptyRow,
} from '../global.js';
import { $, state, nextId, field, textInput, selectInput, checkbox } from './shared.js';
import { loadUsers } from './users.js';

function automationText(project) {
  const parts = [project.auto_pull ? 'Auto-pull on' : 'Auto-pull off'];
  parts.push(project.auto_deploy ? `Deploy: ${project.auto_deploy_mode || 'auto'}` : 'Deploy off');
  if (project.compose_auto_start) parts.push('Compose auto-start');
  return parts.join(' · ');
}

export async function loadProjects() {
  const errorBox = $('projects-error');
  clearError(errorBox);
  const body = $('projects-rows');
  try {
    const list = await api('/api/admin/projects');
    state.projects = Array.isArray(list) ? list : [];
    replace(body);
    if (!state.projects.length) body.append(emptyRow(6, 'No projects yet. Add one to clone its repository.'));
    for (const project of state.projects) {
      const edit = button('Edit', { small: true, iconName: 'edit' });
      edit.setAttribute('aria-label', `Edit project ${project.project_name}`);
      edit.addEventListener('click', () => openProjectDialog(project));
      const remove = button('Delete', { small: true, kind: 'ghost', iconName: 'trash' });
      remove.setAttribute('aria-label', `Delete project ${project.project_name}`);
      remove.addEventListener('click', () => deleteProject(project, remove));
      const branch = project.active_branch && project.active_branch !== project.default_branch
        ? `${project.default_branch} (on ${project.active_branch})`
        : project.default_branch;
      body.append(el('tr', {},
        el('td', {}, el('strong', { text: project.project_name })),
        el('td', { class: 'mono', text: project.git_repo }),
        el('td', { class: 'mono', text: branch }),
        el('td', { class: 'mono', text: project.project_root_path }),
        el('td', { class: 'hint', text: automationText(project) }),
        el('td', { class: 'actions' }, edit, ' ', remove)));
    }
  } catch (err) {
    showError(errorBox, err.message);
    replace(body, emptyRow(6, 'The projects could not be loaded.'));
  }
}

async function deleteProject(project, trigger) {
  const confirmed = await confirmDestructive({
    title: `Delete project ${project.project_name}?`,
    message: `The working copy in ${project.project_root_path} stays on disk.`,
    losses: [
      `The project record "${project.project_name}" with its auto-pull and deployment settings`,
      'Every user\'s assignment to this project',
    ],
    confirmLabel: 'Delete project',
  });
  if (!confirmed) return;
  const errorBox = $('projects-error');
  clearError(errorBox);
  await withBusy(trigger, async () => {
    try {
      const env = await api(`/api/admin/projects/${encodeURIComponent(project.id)}`, { method: 'DELETE', full: true });
      toast(env.message || 'Project deleted');
      await Promise.all([loadProjects(), loadUsers()]);
    } catch (err) {
      showError(errorBox, err.message);
    }
  });
}

export function openProjectDialog(project) {
  const creating = !project;
  const p = project ?? {};
  const modal = createModal({ title: creating ? 'Add project' : `Edit project ${p.project_name}`, wide: true });

  const name = textInput(p.project_name, { required: true });
  const repo = textInput(p.git_repo, { class: 'mono', required: true, placeholder: 'https://host/owner/repo.git' });
  const branch = textInput(p.default_branch, { class: 'mono', placeholder: 'main' });
  const folder = textInput(p.project_root_path, { class: 'mono', required: true });
  const folderHint = state.rootPath
    ? `A folder inside ${state.rootPath}; a relative path is taken inside it.`
    : 'A folder inside the managed folder; a relative path is taken inside it.';

  const deploy = checkbox('Deploy new commits automatically after a pull', p.auto_deploy);
  const mode = selectInput([['auto', 'Detect from the project'], ['compose', 'Docker Compose'], ['custom', 'Custom commands']],
    p.auto_deploy_mode === 'script' ? 'custom' : p.auto_deploy_mode || 'auto');
  const script = el('textarea', { id: nextId(), class: 'mono', rows: 5, spellcheck: 'false' });
  script.value = p.auto_deploy_script || '';
  const scriptField = field('Commands', script, { hint: 'One command per line, run in the project folder.' });
  const initialDeploy = { on: deploy.input.checked, mode: mode.value, script: script.value };

  const notifyNote = !creating && (p.auto_deploy_notify_emails || []).length
    ? el('p', { class: 'hint', text: 'Saving a change to these settings clears the project\'s deployment notification addresses.' })
    : null;

  const modeField = field('Deploy with', mode);

  append(modal.body, el('div', { class: 'form' },
    el('div', { class: 'form-grid' },
      field('Project name', name),
      field('Repository URL', repo, { hint: 'https://, ssh://, git:// or git@host:path. Credentials belong in the server\'s .env, not in the URL.' }),
      field('Default branch', branch, { hint: 'Empty means main.' }),
      field('Folder', folder, { hint: folderHint })),
    el('fieldset', {}, el('legend', { text: 'Deployment' }),
      el('div', { class: 'form' }, deploy.node, modeField, scriptField, notifyNote)),
    creating ? el('div', { class: 'notice' }, icon('clock'),
      el('p', { text: 'Creating a project clones its repository first; this can take a few minutes.' })) : null));

  const sync = () => {
    modeField.hidden = !deploy.input.checked;
    scriptField.hidden = !deploy.input.checked || mode.value !== 'custom';
  };
  mode.addEventListener('change', sync);
  deploy.input.addEventListener('change', sync);
  sync();

  const submit = button(creating ? 'Clone and create' : 'Save project', { kind: 'primary', iconName: 'save', type: 'submit' });
  modal.footer.append(button('Cancel', { on: { click: () => modal.close() } }), submit);

  modal.form.addEventListener('submit', (event) => {
    event.preventDefault();
    clearError(modal.errorBox);
    const body = {
      git_repo: repo.value,
      default_branch: branch.value,
      project_root_path: folder.value,
      project_name: name.value,
    };
    // The deployment policy is sent only when it is set or changed here:
    // writing it also resets settings this form does not show.
    const changed = deploy.input.checked !== initialDeploy.on || mode.value !== initialDeploy.mode ||
      script.value !== initialDeploy.script;
    if (creating ? deploy.input.checked : changed) {
      body.auto_deploy = deploy.input.checked;
      body.auto_deploy_mode = mode.value;
      body.auto_deploy_script = mode.value === 'custom' ? script.value : '';
    }
    withBusy(submit, async () => {
      try {
        const env = creating
          ? await api('/api/admin/projects', { method: 'POST', body, full: true })
          : await api(`/api/admin/projects/${encodeURIComponent(p.id)}`, { method: 'PUT', body, full: true });
        modal.close();
        toast(env.message || (creating ? 'Project created' : 'Project updated'));
        await loadProjects();
      } catch (err) {
        showError(modal.errorBox, err.message);
      }
    });
  });

  modal.open();
  name.focus();
}
