// Settings page: the user's own account and projects; for administrators
// also users, roles, projects, the configuration view and updates. Each card lives in
// its own module under settings/.
import { initPage, replace, isAdminRole, emptyRow } from './global.js';
import { $, state } from './settings/shared.js';
import { loadAccount, setupAccountForm } from './settings/account.js';
import { loadMyProjects, setupMyProjects } from './settings/my-projects.js';
import { loadUsers, openUserDialog } from './settings/users.js';
import { loadRoles } from './settings/roles.js';
import { loadProjects, openProjectDialog } from './settings/projects.js';
import { loadConfig } from './settings/configuration.js';
import { loadUpdates, setupUpdates } from './settings/updates.js';

state.signedInUser = await initPage({ page: 'settings' });
replace($('my-projects-rows'), emptyRow(5, 'Loading…'));
setupAccountForm();
setupMyProjects();
loadAccount();
loadMyProjects();

if (isAdminRole(state.signedInUser.role)) {
  for (const node of document.querySelectorAll('[data-admin]')) node.hidden = false;
  replace($('users-rows'), emptyRow(6, 'Loading…'));
  replace($('projects-rows'), emptyRow(6, 'Loading…'));
  replace($('roles-rows'), emptyRow(3, 'Loading…'));
  $('users-add').addEventListener('click', () => openUserDialog(null));
  $('projects-add').addEventListener('click', () => openProjectDialog(null));
  setupUpdates();
  loadUpdates();
  // Roles and projects feed the user form, so they load first.
  await Promise.all([loadRoles(), loadProjects(), loadConfig()]);
  await loadUsers();
}
