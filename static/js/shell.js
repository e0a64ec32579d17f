// Shell page: the project picker and the project's git panel. STUB(terminal):
// the terminals are not in this build yet; the page says so below the panel.
import { initPage, hasPermission } from './global.js';
import { mountProjectPicker } from './project_picker.js';
import { mountGitPanel } from './git_panel.js';

const user = await initPage({ page: 'shell' });
const panel = mountGitPanel(document.getElementById('git-panel'), { canWrite: hasPermission(user, 'shell:write') });
mountProjectPicker(document.getElementById('project-picker'), {
  onChange: (project) => panel.setProject(project?.project_root_path ?? ''),
});
