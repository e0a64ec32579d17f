// The project picker shared by the shell page and its git panel: a labelled
// list of the signed-in user's projects (GET /api/git/repositories), whose
// choice is kept in the page address (?project=<root>) so that a reload or a
// shared link opens the same project.
import { api, el, replace, showError, clearError } from './global.js';

// Mounts the picker into container. onChange(project) runs with the chosen
// project ({ name, root, permissions }) or null, first once the list has
// loaded and then on every change. Returns { current(), select(root) }.
export async function mountProjectPicker(container, { onChange, param = 'project', label = 'Project' } = {}) {
  const id = `project-picker-${Math.random().toString(36).slice(2, 8)}`;
  const select = el('select', { id, class: 'project-picker-select' });
  const errorBox = el('div', { class: 'form-error', role: 'alert', hidden: true, id: `${id}-error` });
  replace(container,
    el('div', { class: 'field project-picker' }, el('label', { for: id, text: label }), select),
    errorBox);

  let projects = [];
  try {
    const list = await api('/api/git/repositories');
    projects = (Array.isArray(list) ? list : []).map((r) => ({
      name: r.project_name || r.project_root_path,
      root: r.project_root_path,
      permissions: r.permissions || {},
    })).filter((p) => p.root);
    clearError(errorBox, select);
  } catch (err) {
    showError(errorBox, err.message, select);
  }

  replace(select,
    el('option', { value: '', text: projects.length ? 'Choose a project' : 'No projects assigned' }),
    projects.map((p) => el('option', { value: p.root, text: `${p.name} (${p.root})` })));
  select.disabled = projects.length === 0;

  const find = (root) => projects.find((p) => p.root === root) || null;
  const remember = (root) => {
    const url = new URL(window.location.href);
    if (root) url.searchParams.set(param, root);
    else url.searchParams.delete(param);
    window.history.replaceState(null, '', url);
  };

  const wanted = new URL(window.location.href).searchParams.get(param) || '';
  let current = find(wanted) || (projects.length === 1 ? projects[0] : null);
  select.value = current ? current.root : '';
  if (current) remember(current.root);

  select.addEventListener('change', () => {
    current = find(select.value);
    remember(current ? current.root : '');
    onChange?.(current);
  });
  onChange?.(current);

  return {
    current: () => current,
    select(root) {
      current = find(root);
      select.value = current ? current.root : '';
      remember(current ? current.root : '');
      onChange?.(current);
    },
  };
}
