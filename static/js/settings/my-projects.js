// The own-projects card: the projects assigned to the signed-in user.
import { api, el, replace, toast, showError, clearError, withBusy, isAdminRole, emptyRow } from '../global.js';
import { $, state } from './shared.js';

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
    body.append(emptyRow(5, isAdminRole(state.signedInUser?.role)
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

export async function loadMyProjects() {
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

export function setupMyProjects() {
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
