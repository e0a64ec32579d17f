// The roles card (administrators): the role table, read only.
import { api, el, replace, showError, emptyRow } from '../global.js';
import { $, state } from './shared.js';

export async function loadRoles() {
  const errorBox = $('roles-error');
  const body = $('roles-rows');
  try {
    const list = await api('/api/admin/roles');
    state.roles = Array.isArray(list) ? list : [];
    replace(body);
    if (!state.roles.length) body.append(emptyRow(3, 'No roles are configured.'));
    for (const r of state.roles) {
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
