// The users card (administrators): the accounts, and the dialog that
// creates or changes one with its levels and project rights.
import {
  api, el, replace, append, badge, button, icon, toast, showError, clearError, withBusy, createModal, confirmDestructive,
  isAdminRole, lines, emptyRow,
} from '../global.js';
import { $, state, nextId, field, textInput, selectInput, checkbox, LEVELS } from './shared.js';

function userProjectsText(user) {
  if (isAdminRole(user.role)) return 'All projects';
  const names = (user.projects || []).map((p) => p.project_name);
  return names.length ? names.join(', ') : 'None';
}

export async function loadUsers() {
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
  for (const project of state.projects) {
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
  if (!state.projects.length) body.append(emptyRow(5, 'No projects are registered yet.'));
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

export function openUserDialog(user) {
  const creating = !user;
  const u = user ?? { role: state.roles.some((r) => r.key === 'viewer') ? 'viewer' : state.roles[0]?.key || '', enabled: true };
  const modal = createModal({ title: creating ? 'Add user' : `Edit user ${u.username}`, wide: true });

  const username = textInput(u.username, { autocapitalize: 'none', required: true });
  const email = textInput(u.email, { type: 'email', required: true });
  const password = textInput('', { type: 'password', autocomplete: 'new-password', required: creating });
  const role = selectInput(state.roles.map((r) => [r.key, r.name && r.name !== r.key ? `${r.name} (${r.key})` : r.key]), u.role);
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
