// Settings page: the user's own account and projects; for administrators
// also users, roles, projects and the configuration view.
import {
  initPage, api, el, replace, append, badge, button, icon, toast, showError, clearError, withBusy,
  createModal, confirmDestructive, isAdminRole, setHeaderUser, lines,
} from './global.js';

const $ = (id) => document.getElementById(id);

let signedInUser = null;
let roles = [];
let projects = [];
let rootPath = '';

// ---- form builders ---------------------------------------------------------

let fieldCount = 0;
const nextId = () => `settings-field-${++fieldCount}`;

function field(labelText, control, { hint } = {}) {
  const hintNode = hint ? el('span', { class: 'hint', id: `${control.id}-hint`, text: hint }) : null;
  if (hintNode) control.setAttribute('aria-describedby', hintNode.id);
  return el('div', { class: 'field' }, el('label', { for: control.id, text: labelText }), control, hintNode);
}

function textInput(value, props = {}) {
  return el('input', {
    id: nextId(), type: 'text', value: value ?? '', spellcheck: 'false', autocomplete: 'off', ...props,
  });
}

// A select of [value, label] pairs. A current value outside the choices is
// kept as an extra choice, so that opening and saving a record never changes
// a level silently; the console then says whether it accepts it.
function selectInput(options, value, props = {}) {
  const select = el('select', { id: nextId(), ...props });
  const choices = [...options];
  if (value && !choices.some(([v]) => v === value)) choices.unshift([value, `${value} (current)`]);
  for (const [v, labelText] of choices) select.append(el('option', { value: v, text: labelText }));
  if (choices.length) select.value = value && choices.some(([v]) => v === value) ? value : choices[0][0];
  return select;
}

function checkbox(labelText, checked) {
  const input = el('input', { type: 'checkbox', id: nextId(), checked: Boolean(checked) });
  return { input, node: el('label', { class: 'check', for: input.id }, input, labelText) };
}

const LEVELS = {
  terminal: [['read', 'Read'], ['write', 'Write'], ['full', 'Full']],
  files: [['read', 'Read'], ['write', 'Write']],
  capability: [['none', 'None'], ['read', 'Read'], ['write', 'Write']],
  readOnly: [['none', 'None'], ['read', 'Read']],
  autopull: [['none', 'None'], ['enabled', 'Enabled']],
  volume: [['none', 'None'], ['remove', 'May remove volumes']],
  domainMode: [['none', 'No domains'], ['all', 'All domains'], ['assigned', 'Assigned domains']],
  domainLevel: [['read', 'Read'], ['write', 'Write']],
  projectGlobal: [['read', 'Read'], ['write', 'Write']],
  projectArea: [['none', 'None'], ['read', 'Read'], ['write', 'Write']],
};

function emptyRow(columns, text) {
  return el('tr', { class: 'empty-row' }, el('td', { colspan: columns, class: 'empty', text }));
}

// ---- own account -----------------------------------------------------------

async function loadAccount() {
  const errorBox = $('account-error');
  try {
    const data = await api('/api/account/settings');
    $('account-username').value = data.username ?? '';
    $('account-email').value = data.email ?? '';
    replace($('account-role'), data.role ? badge(`Role: ${data.role}`, 'accent') : '');
  } catch (err) {
    showError(errorBox, err.message);
  }
}

function setupAccountForm() {
  const form = $('account-form');
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const errorBox = $('account-error');
    const current = $('account-current');
    clearError(errorBox, current, $('account-username'), $('account-email'));
    withBusy($('account-save'), async () => {
      try {
        const env = await api('/api/account/settings', {
          method: 'PUT',
          full: true,
          body: {
            username: $('account-username').value,
            email: $('account-email').value,
            password: $('account-password').value,
            current_password: current.value,
          },
        });
        const data = env.data ?? {};
        $('account-username').value = data.username ?? $('account-username').value;
        $('account-email').value = data.email ?? $('account-email').value;
        $('account-password').value = '';
        current.value = '';
        signedInUser = { ...signedInUser, username: data.username ?? signedInUser.username };
        setHeaderUser(signedInUser);
        toast(env.message || 'Account settings updated');
      } catch (err) {
        showError(errorBox, err.message, err.status === 403 ? current : null);
      }
    });
  });
}

// ---- own projects ------------------------------------------------------------

function rightsText(permissions) {
  const p = permissions || {};
  return [
    `Overall ${p.global_access || 'read'}`,
    `Files ${p.file_access || 'read'}`,
    `Git ${p.git_access || 'none'}`,
    `Docker ${p.docker_access || 'none'}`,
  ].join(' · ');
}

function renderMyProjects(list) {
  const body = $('my-projects-rows');
  replace(body);
  if (!list.length) {
    body.append(emptyRow(5, isAdminRole(signedInUser?.role)
      ? 'None assigned: as an administrator you reach every project.'
      : 'No projects are assigned to your account.'));
    return;
  }
  for (const repo of list) {
    body.append(el('tr', {},
      el('td', {}, el('strong', { text: repo.project_name })),
      el('td', { class: 'mono', text: repo.git_repo }),
      el('td', { class: 'mono', text: repo.default_branch }),
      el('td', { class: 'mono', text: repo.project_root_path }),
      el('td', { class: 'hint', text: rightsText(repo.permissions) })));
  }
}

async function loadMyProjects() {
  const errorBox = $('my-projects-error');
  clearError(errorBox);
  try {
    const list = await api('/api/account/repositories');
    renderMyProjects(Array.isArray(list) ? list : []);
  } catch (err) {
    showError(errorBox, err.message);
    replace($('my-projects-rows'), emptyRow(5, 'Your projects could not be loaded.'));
  }
}

function setupMyProjects() {
  $('my-projects-reload').addEventListener('click', (event) => {
    const errorBox = $('my-projects-error');
    clearError(errorBox);
    withBusy(event.currentTarget, async () => {
      try {
        const env = await api('/api/account/reload', { method: 'POST', full: true });
        const list = env.data?.repositories;
        renderMyProjects(Array.isArray(list) ? list : []);
        toast(env.message || 'Projects reloaded');
      } catch (err) {
        showError(errorBox, err.message);
      }
    });
  });
}

// ---- users (administrators) ------------------------------------------------

function userProjectsText(user) {
  if (isAdminRole(user.role)) return 'All projects';
  const names = (user.projects || []).map((p) => p.project_name);
  return names.length ? names.join(', ') : 'None';
}

async function loadUsers() {
  const errorBox = $('users-error');
  clearError(errorBox);
  const body = $('users-rows');
  try {
    const users = await api('/api/admin/users');
    replace(body);
    if (!Array.isArray(users) || !users.length) {
      body.append(emptyRow(6, 'No accounts yet.'));
      return;
    }
    for (const user of users) {
      const edit = button('Edit', { small: true, iconName: 'edit' });
      edit.setAttribute('aria-label', `Edit user ${user.username}`);
      edit.addEventListener('click', () => openUserDialog(user));
      const remove = button('Delete', { small: true, kind: 'ghost', iconName: 'trash' });
      remove.setAttribute('aria-label', `Delete user ${user.username}`);
      remove.addEventListener('click', () => deleteUser(user, remove));
      body.append(el('tr', {},
        el('td', {}, el('strong', { text: user.username })),
        el('td', { text: user.email }),
        el('td', { text: user.role }),
        el('td', {}, user.enabled ? badge('Enabled', 'success', 'check') : badge('Disabled', '', 'lock')),
        el('td', { text: userProjectsText(user) }),
        el('td', { class: 'actions' }, edit, ' ', remove)));
    }
  } catch (err) {
    showError(errorBox, err.message);
    replace(body, emptyRow(6, 'The accounts could not be loaded.'));
  }
}

async function deleteUser(user, trigger) {
  const assigned = (user.projects || []).length;
  const losses = [`The account "${user.username}" (${user.email}) and its settings`];
  if (assigned) losses.push(assigned === 1 ? 'Its assignment to 1 project' : `Its assignments to ${assigned} projects`);
  losses.push('Every open session and API token of the account');
  const confirmed = await confirmDestructive({
    title: `Delete user ${user.username}?`,
    message: 'The account is removed at once and cannot sign in again.',
    losses,
    confirmLabel: 'Delete user',
  });
  if (!confirmed) return;
  const errorBox = $('users-error');
  clearError(errorBox);
  await withBusy(trigger, async () => {
    try {
      const env = await api(`/api/admin/users/${encodeURIComponent(user.id)}`, { method: 'DELETE', full: true });
      toast(env.message || 'User deleted');
      await loadUsers();
    } catch (err) {
      showError(errorBox, err.message);
    }
  });
}

function projectRightsTable(user) {
  const current = new Map();
  for (const p of user?.project_permissions || []) current.set(p.project_id, p);
  const rows = [];
  const body = el('tbody');
  for (const project of projects) {
    const held = current.get(project.id);
    const pick = el('input', { type: 'checkbox', id: nextId(), checked: Boolean(held) });
    const name = project.project_name;
    const global = selectInput(LEVELS.projectGlobal, held?.global_access || 'read', { 'aria-label': `Overall access to ${name}` });
    const files = selectInput(LEVELS.projectArea, held?.file_access || 'read', { 'aria-label': `File access to ${name}` });
    const git = selectInput(LEVELS.projectArea, held?.git_access || 'none', { 'aria-label': `Git access to ${name}` });
    const docker = selectInput(LEVELS.projectArea, held?.docker_access || 'none', { 'aria-label': `Docker access to ${name}` });
    const selects = [global, files, git, docker];
    const sync = () => { for (const s of selects) s.disabled = !pick.checked; };
    pick.addEventListener('change', sync);
    sync();
    rows.push({ project, pick, global, files, git, docker });
    body.append(el('tr', {},
      el('td', {}, el('label', { class: 'check', for: pick.id }, pick, name)),
      el('td', {}, global), el('td', {}, files), el('td', {}, git), el('td', {}, docker)));
  }
  if (!projects.length) body.append(emptyRow(5, 'No projects are registered yet.'));
  const table = el('div', { class: 'table-wrap' },
    el('table', { class: 'data compact' },
      el('thead', {}, el('tr', {},
        el('th', { scope: 'col', text: 'Project' }),
        el('th', { scope: 'col', text: 'Overall' }),
        el('th', { scope: 'col', text: 'Files' }),
        el('th', { scope: 'col', text: 'Git' }),
        el('th', { scope: 'col', text: 'Docker' }))),
      body));
  return {
    node: table,
    read() {
      const picked = rows.filter((r) => r.pick.checked);
      return {
        project_ids: picked.map((r) => r.project.id),
        project_permissions: picked.map((r) => ({
          project_id: r.project.id,
          global_access: r.global.value,
          file_access: r.files.value,
          git_access: r.git.value,
          docker_access: r.docker.value,
        })),
      };
    },
  };
}

function openUserDialog(user) {
  const creating = !user;
  const u = user ?? { role: roles.some((r) => r.key === 'viewer') ? 'viewer' : roles[0]?.key || '', enabled: true };
  const modal = createModal({ title: creating ? 'Add user' : `Edit user ${u.username}`, wide: true });

  const username = textInput(u.username, { autocapitalize: 'none', required: true });
  const email = textInput(u.email, { type: 'email', required: true });
  const password = textInput('', { type: 'password', autocomplete: 'new-password', required: creating });
  const role = selectInput(roles.map((r) => [r.key, r.name && r.name !== r.key ? `${r.name} (${r.key})` : r.key]), u.role);
  const enabled = checkbox('Account enabled', u.enabled !== false);
  const aws = checkbox('May add their own address to the RDS allow-list', u.aws_whitelist_enabled);

  const terminal = selectInput(LEVELS.terminal, u.terminal_access || 'read');
  const files = selectInput(LEVELS.files, u.files_access || 'read');
  const scheduler = selectInput(LEVELS.capability, u.scheduler_access || 'none');
  const daemons = selectInput(LEVELS.capability, u.daemon_access || 'none');
  const operations = selectInput(LEVELS.readOnly, u.operations_access || 'none');
  const reports = selectInput(LEVELS.readOnly, u.reports_access || 'none');
  const autopull = selectInput(LEVELS.autopull, u.autopull_access || 'none');
  const volumes = selectInput(LEVELS.volume, u.volume_access || 'none');
  const domainMode = selectInput(LEVELS.domainMode, u.domain_access_mode || 'none');
  const domainLevel = selectInput(LEVELS.domainLevel, u.domain_access_level || 'read');
  const domainNames = el('textarea', { id: nextId(), class: 'mono', rows: 3, spellcheck: 'false' });
  domainNames.value = (u.domain_names || []).join('\n');
  const domainNamesField = field('Domains', domainNames, { hint: 'One domain per line; each also admits the names below it.' });

  const personalRules = checkbox('Use personal command rules instead of the global ones',
    Array.isArray(u.terminal_cmd_allow) || Array.isArray(u.terminal_cmd_deny));
  const allow = el('textarea', { id: nextId(), class: 'mono', rows: 4, spellcheck: 'false' });
  allow.value = (u.terminal_cmd_allow || []).join('\n');
  const deny = el('textarea', { id: nextId(), class: 'mono', rows: 4, spellcheck: 'false' });
  deny.value = (u.terminal_cmd_deny || []).join('\n');
  const rulesFields = el('div', { class: 'form-grid' },
    field('Allowed commands', allow, { hint: 'One rule per line.' }),
    field('Denied commands', deny, { hint: 'One rule per line.' }));

  const rights = projectRightsTable(user);
  const adminNote = el('div', { class: 'notice' }, icon('info'),
    el('p', { text: 'Administrators hold every right and reach every project; the levels and projects below do not apply to them.' }));

  const accessSet = el('fieldset', {}, el('legend', { text: 'Access' }),
    el('div', { class: 'form-grid' },
      field('Terminal', terminal),
      field('Files', files),
      field('Task scheduler', scheduler),
      field('Daemons', daemons),
      field('Activity log', operations),
      field('Daily reports', reports),
      field('Auto-pull', autopull),
      field('Docker volumes', volumes),
      field('Domain access', domainMode),
      field('Domain level', domainLevel)),
    domainNamesField);
  const projectsSet = el('fieldset', {}, el('legend', { text: 'Projects' }), rights.node);

  append(modal.body, el('div', { class: 'form' },
    el('fieldset', {}, el('legend', { text: 'Account' }),
      el('div', { class: 'form-grid' },
        field('User name', username),
        field('Email address', email),
        field(creating ? 'Password' : 'New password', password,
          { hint: creating ? 'At least 8 characters.' : 'Leave empty to keep the password. A new one ends the user\'s sessions.' }),
        field('Role', role)),
      el('div', { class: 'check-row' }, enabled.node, aws.node)),
    adminNote,
    accessSet,
    el('fieldset', {}, el('legend', { text: 'Command rules' }), personalRules.node, rulesFields),
    projectsSet));

  const sync = () => {
    const admin = isAdminRole(role.value);
    adminNote.hidden = !admin;
    accessSet.hidden = admin;
    projectsSet.hidden = admin;
    domainNamesField.hidden = domainMode.value !== 'assigned';
    rulesFields.hidden = !personalRules.input.checked;
  };
  role.addEventListener('change', sync);
  domainMode.addEventListener('change', sync);
  personalRules.input.addEventListener('change', sync);
  sync();

  const submit = button(creating ? 'Create user' : 'Save user', { kind: 'primary', iconName: 'save', type: 'submit' });
  modal.footer.append(button('Cancel', { on: { click: () => modal.close() } }), submit);

  modal.form.addEventListener('submit', (event) => {
    event.preventDefault();
    clearError(modal.errorBox);
    const admin = isAdminRole(role.value);
    const body = {
      username: username.value,
      email: email.value,
      role: role.value,
      enabled: enabled.input.checked,
      aws_whitelist_enabled: aws.input.checked,
      domain_access_mode: domainMode.value,
      domain_names: domainMode.value === 'assigned' ? lines(domainNames.value) : [],
      domain_access_level: domainLevel.value,
      scheduler_access: scheduler.value,
      daemon_access: daemons.value,
      operations_access: operations.value,
      reports_access: reports.value,
      terminal_access: terminal.value,
      files_access: files.value,
      autopull_access: autopull.value,
      volume_access: volumes.value,
      ...(admin ? { project_ids: [], project_permissions: [] } : rights.read()),
    };
    if (password.value !== '') body.password = password.value;
    if (personalRules.input.checked) {
      body.terminal_cmd_allow = lines(allow.value);
      body.terminal_cmd_deny = lines(deny.value);
    }
    withBusy(submit, async () => {
      try {
        const env = creating
          ? await api('/api/admin/users', { method: 'POST', body, full: true })
          : await api(`/api/admin/users/${encodeURIComponent(u.id)}`, { method: 'PUT', body, full: true });
        modal.close();
        toast(env.message || (creating ? 'User created' : 'User updated'));
        await loadUsers();
      } catch (err) {
        showError(modal.errorBox, err.message);
      }
    });
  });

  modal.open();
  username.focus();
}

// ---- roles (administrators) ------------------------------------------------

async function loadRoles() {
  const errorBox = $('roles-error');
  const body = $('roles-rows');
  try {
    const list = await api('/api/admin/roles');
    roles = Array.isArray(list) ? list : [];
    replace(body);
    if (!roles.length) body.append(emptyRow(3, 'No roles are configured.'));
    for (const r of roles) {
      body.append(el('tr', {},
        el('td', { class: 'mono', text: r.key }),
        el('td', { text: r.name }),
        el('td', {}, el('div', { class: 'permission-list' },
          (r.permissions || []).map((p) => el('code', { text: p }))))));
    }
  } catch (err) {
    showError(errorBox, err.message);
    replace(body, emptyRow(3, 'The roles could not be loaded.'));
  }
}

// ---- projects (administrators) ---------------------------------------------

function automationText(project) {
  const parts = [project.auto_pull ? 'Auto-pull on' : 'Auto-pull off'];
  parts.push(project.auto_deploy ? `Deploy: ${project.auto_deploy_mode || 'auto'}` : 'Deploy off');
  if (project.compose_auto_start) parts.push('Compose auto-start');
  return parts.join(' · ');
}

async function loadProjects() {
  const errorBox = $('projects-error');
  clearError(errorBox);
  const body = $('projects-rows');
  try {
    const list = await api('/api/admin/projects');
    projects = Array.isArray(list) ? list : [];
    replace(body);
    if (!projects.length) body.append(emptyRow(6, 'No projects yet. Add one to clone its repository.'));
    for (const project of projects) {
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

function openProjectDialog(project) {
  const creating = !project;
  const p = project ?? {};
  const modal = createModal({ title: creating ? 'Add project' : `Edit project ${p.project_name}`, wide: true });

  const name = textInput(p.project_name, { required: true });
  const repo = textInput(p.git_repo, { class: 'mono', required: true, placeholder: 'https://host/owner/repo.git' });
  const branch = textInput(p.default_branch, { class: 'mono', placeholder: 'main' });
  const folder = textInput(p.project_root_path, { class: 'mono', required: true });
  const folderHint = rootPath
    ? `A folder inside ${rootPath}; a relative path is taken inside it.`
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

// ---- configuration (administrators) ----------------------------------------

async function loadConfig() {
  try {
    const data = await api('/api/admin/config');
    rootPath = data?.root_path || '';
    $('configuration-root').textContent = rootPath || 'Not set';
  } catch (err) {
    showError($('configuration-error'), err.message);
    $('configuration-root').textContent = '';
  }
}

// ---- start -----------------------------------------------------------------

signedInUser = await initPage({ page: 'settings' });
replace($('my-projects-rows'), emptyRow(5, 'Loading…'));
setupAccountForm();
setupMyProjects();
loadAccount();
loadMyProjects();

if (isAdminRole(signedInUser.role)) {
  for (const node of document.querySelectorAll('[data-admin]')) node.hidden = false;
  replace($('users-rows'), emptyRow(6, 'Loading…'));
  replace($('projects-rows'), emptyRow(6, 'Loading…'));
  replace($('roles-rows'), emptyRow(3, 'Loading…'));
  $('users-add').addEventListener('click', () => openUserDialog(null));
  $('projects-add').addEventListener('click', () => openProjectDialog(null));
  // Roles and projects feed the user form, so they load first.
  await Promise.all([loadRoles(), loadProjects(), loadConfig()]);
  await loadUsers();
}
