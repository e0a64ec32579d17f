// The project picker shared by the pages that work on one project at a time
// (the shell page's git panel and its terminals): a labelled list of the
// signed-in user's projects from GET /api/git/repositories.
//
// The choice lives in the page's URL query (?project=<root path>), so a
// reload or a shared link opens the same project; a user with exactly one
// project has it chosen without asking. A project named in the URL that the
// user no longer has is dropped rather than shown.
import { api, el, replace, showError, clearError } from './global.js';

const QUERY_KEY = 'project';
let pickerCount = 0;

// The project root path named in the page's URL, or "".
export function projectFromURL() {
  return new URLSearchParams(window.location.search).get(QUERY_KEY) ?? '';
}

function writeURL(rootPath) {
  const url = new URL(window.location.href);
  if (rootPath) url.searchParams.set(QUERY_KEY, rootPath);
  else url.searchParams.delete(QUERY_KEY);
  // replaceState: switching projects is not a step people expect Back to undo.
  window.history.replaceState(window.history.state, '', url.pathname + url.search + url.hash);
}

// Draws the picker into container and loads the projects.
//   onChange(project): called with the chosen repository record (as the API
//     lists it: project_name, project_root_path, git_repo, default_branch,
//     permissions) or null when nothing is chosen; called once after loading
//     with the initial choice.
//   label: the select's label ("Project" by default).
// Returns { ready, current(), reload() }: ready resolves after the first load
// (failed or not); current() is the chosen record or null.
export function mountProjectPicker(container, { onChange, label = 'Project' } = {}) {
  const id = `project-picker-${++pickerCount}`;
  const select = el('select', { id, name: 'project', disabled: true });
  const errorBox = el('div', { class: 'form-error', role: 'alert', hidden: true, id: `${id}-error` });
  const note = el('p', { class: 'hint', hidden: true });
  replace(container,
    el('div', { class: 'field project-picker' }, el('label', { for: id, text: label }), select),
    note, errorBox);

  let projects = [];
  let chosen = null;

  const choose = (rootPath, { notify = true } = {}) => {
    const next = projects.find((p) => p.project_root_path === rootPath) ?? null;
    const changed = next !== chosen;
    chosen = next;
    select.value = chosen ? chosen.project_root_path : '';
    writeURL(chosen ? chosen.project_root_path : '');
    if (notify && changed) onChange?.(chosen);
  };

  select.addEventListener('change', () => choose(select.value));

  async function load() {
    clearError(errorBox);
    note.hidden = true;
    select.disabled = true;
    replace(select, el('option', { value: '', text: 'Loading projects…' }));
    let list;
    try {
      list = await api('/api/git/repositories');
    } catch (err) {
      projects = [];
      replace(select, el('option', { value: '', text: 'No projects' }));
      showError(errorBox, err.message, select);
      chosen = null;
      onChange?.(null);
      return;
    }
    projects = (Array.isArray(list) ? list : []).filter((p) => p && p.project_root_path);
    const options = projects.map((p) => el('option', {
      value: p.project_root_path,
      text: p.project_name ? `${p.project_name} (${p.project_root_path})` : p.project_root_path,
    }));
    if (!projects.length) {
      replace(select, el('option', { value: '', text: 'No projects' }));
      note.textContent = 'No project is assigned to you. An administrator assigns projects in Settings.';
      note.hidden = false;
      chosen = null;
      writeURL('');
      onChange?.(null);
      return;
    }
    replace(select, projects.length > 1 ? el('option', { value: '', text: 'Choose a project…' }) : null, options);
    select.disabled = false;
    const wanted = projectFromURL();
    const initial = projects.some((p) => p.project_root_path === wanted) ? wanted
      : projects.length === 1 ? projects[0].project_root_path : '';
    chosen = null;
    choose(initial, { notify: false });
    onChange?.(chosen);
  }

  const ready = load();
  return {
    ready,
    current: () => chosen,
    reload: load,
  };
}
