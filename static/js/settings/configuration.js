// The configuration card (administrators): the managed root.
import { api, showError } from '../global.js';
import { $, state } from './shared.js';

export async function loadConfig() {
  try {
    const data = await api('/api/admin/config');
    state.rootPath = data?.root_path || '';
    $('configuration-root').textContent = state.rootPath || 'Not set';
  } catch (err) {
    showError($('configuration-error'), err.message);
    $('configuration-root').textContent = '';
  }
}
