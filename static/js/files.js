// Files page: the folder tree, a folder's entries with their actions, an
// editor with tabs, uploads with progress, and search. Everything comes from
// /api/files/*; the code editor is the vendored Monaco under
// /static/vendor/monaco-editor, loaded on first use.
import {
  initPage, api, request, replyErrorText, el, replace, append, icon, button, badge, showError, clearError,
  withBusy, toast, createModal, confirmDestructive, redirectToLogin,
} from './global.js';

const $ = (id) => document.getElementById(id);
const MONACO_BASE = '/static/vendor/monaco-editor/vs';

const state = {
  user: null,
  isAdmin: false,
  folder: '.',
  tree: null,
  expanded: new Set(['.']),
  tabs: [],       // { path, model, savedVersion, viewState, button }
  active: null,   // the active tab
};

// ---- paths ---------------------------------------------------------------

function joinPath(folder, name) {
  return !folder || folder === '.' ? name : `${folder}/${name}`;
}

function parentOf(path) {
  const i = path.lastIndexOf('/');
  return i < 0 ? '.' : path.slice(0, i);
}

function baseName(path) {
  const i = path.lastIndexOf('/');
  return i < 0 ? path : path.slice(i + 1);
}

function formatSize(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 * 1024 * 1024) return `${(n / 1024 / 1024).toFixed(1)} MB`;
  return `${(n / 1024 / 1024 / 1024).toFixed(2)} GB`;
}

// ---- the tree --------------------------------------------------------------

async function loadTree() {
  const box = $('tree-error');
  clearError(box);
  try {
    state.tree = await api('/api/files/tree');
    renderTree();
  } catch (err) {
    replace($('tree'));
    showError(box, err.message);
  }
}

function renderTree() {
  if (!state.tree) return;
  const list = el('ul', { class: 'files-tree-list', role: 'tree' });
  list.append(treeItem(state.tree, 1));
  replace($('tree'), list);
}

function treeItem(node, level) {
  const children = Array.isArray(node.children) ? node.children : [];
  const open = state.expanded.has(node.path);
  const label = node.path === '.' ? (node.name || 'Root') : node.name;
  const current = node.path === state.folder;
  const toggle = children.length
    ? el('button', {
      class: 'btn btn-ghost btn-icon files-toggle', type: 'button', 'aria-expanded': String(open),
      title: open ? `Collapse ${label}` : `Expand ${label}`,
      on: {
        click: () => {
          if (open) state.expanded.delete(node.path); else state.expanded.add(node.path);
          renderTree();
        },
      },
    }, icon('chevron-down'), el('span', { class: 'visually-hidden', text: open ? 'Collapse' : 'Expand' }))
    : el('span', { class: 'files-toggle-space', 'aria-hidden': 'true' });
  const link = el('button', {
    class: `files-tree-node${current ? ' current' : ''}`, type: 'button', 'aria-current': current ? 'true' : null,
    title: node.path, dataset: { path: node.path },
    on: { click: () => openFolder(node.path) },
  }, icon('folder'), el('span', { text: label }));
  const item = el('li', { role: 'treeitem', 'aria-level': level, 'aria-expanded': children.length ? String(open) : null },
    el('div', { class: 'files-tree-row' }, toggle, link));
  if (children.length && open) {
    item.append(el('ul', { role: 'group' }, children.map((child) => treeItem(child, level + 1))));
  }
  return item;
}

// ---- the folder ------------------------------------------------------------

async function openFolder(path) {
  state.folder = path || '.';
  for (let p = state.folder; p !== '.'; p = parentOf(p)) state.expanded.add(p);
  renderTree();
  await loadFolder();
}

async function loadFolder() {
  const folder = state.folder;
  const box = $('folder-error');
  clearError(box);
  $('folder-path').textContent = folder === '.' ? '/' : `/${folder}`;
  $('search-scope').textContent = `Searches ${folder === '.' ? 'every folder you can open' : `/${folder}`} and below.`;
  const atVirtualRoot = folder === '.' && !state.isAdmin;
  $('new-file').disabled = atVirtualRoot;
  $('new-folder').disabled = atVirtualRoot;
  $('folder-properties').disabled = atVirtualRoot;
  try {
    const data = await api('/api/files/folder', { query: { path: folder } });
    if (state.folder !== folder) return;
    renderEntries(Array.isArray(data?.entries) ? data.entries : []);
  } catch (err) {
    if (state.folder !== folder) return;
    replace($('entries'));
    showError(box, err.message);
  }
  loadTypes(folder);
}

async function loadTypes(folder) {
  const box = $('folder-types');
  replace(box);
  if (folder === '.' && !state.isAdmin) return;
  try {
    const data = await api('/api/files/detect', { query: { path: folder } });
    if (state.folder !== folder) return;
    const types = Array.isArray(data?.types) ? data.types : [];
    replace(box, types.map((t) => badge(t, 'accent')));
    if (data?.compose_file) box.title = `Compose file: ${data.compose_file}`;
  } catch {
    // The badges are a convenience; the folder itself says what went wrong.
  }
}

function renderEntries(entries) {
  const body = $('entries');
  const rows = [];
  if (state.folder !== '.') {
    rows.push(el('tr', {},
      el('td', { colspan: 3 },
        el('button', { class: 'link-button files-entry', type: 'button', on: { click: () => openFolder(parentOf(state.folder)) } },
          icon('folder'), el('span', { text: '..' }), el('span', { class: 'visually-hidden', text: ' (parent folder)' })))));
  }
  const sorted = [...entries].sort((a, b) => {
    if ((a.type === 'directory') !== (b.type === 'directory')) return a.type === 'directory' ? -1 : 1;
    return String(a.name).localeCompare(String(b.name));
  });
  for (const entry of sorted) rows.push(entryRow(entry));
  if (!sorted.length) {
    rows.push(el('tr', {}, el('td', { colspan: 3, class: 'empty', text: 'This folder is empty.' })));
  }
  replace(body, rows);
}

function entryRow(entry) {
  const isDir = entry.type === 'directory';
  const open = el('button', {
    class: 'link-button files-entry', type: 'button', dataset: { path: entry.path },
    on: { click: () => (isDir ? openFolder(entry.path) : openFile(entry.path)) },
  }, icon(isDir ? 'folder' : 'file'), el('span', { text: entry.name }));
  const virtualRoot = state.folder === '.' && !state.isAdmin;
  const actions = virtualRoot ? [] : [
    button('Rename or move', { small: true, kind: 'ghost', iconName: 'edit', on: { click: () => renameDialog(entry) } }),
    button('Properties', { small: true, kind: 'ghost', iconName: 'info', on: { click: () => propertiesDialog(entry.path) } }),
    button('Delete', { small: true, kind: 'ghost', iconName: 'trash', on: { click: (e) => deleteEntry(entry, e.currentTarget) } }),
  ];
  for (const b of actions) b.setAttribute('aria-label', `${b.textContent} ${entry.name}`);
  return el('tr', {},
    el('td', {}, open),
    el('td', { class: 'nowrap', text: isDir ? '' : formatSize(entry.size) }),
    el('td', { class: 'actions' }, actions));
}

// After a change: the folder is read again at once; the tree follows (an
// administrator's tree is refreshed by the console every few seconds).
async function afterChange() {
  await Promise.all([loadFolder(), loadTree()]);
}

// ---- dialogs ---------------------------------------------------------------

// A one-field dialog. submit(value) returns nothing on success or throws.
function fieldDialog({ title, label, value = '', hint, confirmLabel, iconName, submit }) {
  const modal = createModal({ title, titleIcon: iconName });
  const id = `field-${Math.random().toString(36).slice(2)}`;
  const input = el('input', { id, type: 'text', value, autocomplete: 'off', spellcheck: 'false', class: 'mono' });
  append(modal.body, el('div', { class: 'field' }, el('label', { for: id, text: label }), input,
    hint ? el('p', { class: 'hint', text: hint }) : null));
  const cancel = button('Cancel', { on: { click: () => modal.close('cancel') } });
  const ok = button(confirmLabel, { kind: 'primary', type: 'submit' });
  modal.footer.append(cancel, ok);
  modal.form.addEventListener('submit', (event) => {
    event.preventDefault();
    clearError(modal.errorBox, input);
    withBusy(ok, async () => {
      try {
        await submit(input.value);
        modal.close('done');
      } catch (err) {
        showError(modal.errorBox, err.message, input);
      }
    });
  });
  modal.open();
  input.focus();
  input.select();
}

function newEntryDialog(kind) {
  const isFile = kind === 'file';
  fieldDialog({
    title: isFile ? 'New file' : 'New folder',
    label: isFile ? 'File name' : 'Folder name',
    hint: `Created in ${state.folder === '.' ? '/' : `/${state.folder}`}. Use "/" to create folders on the way.`,
    confirmLabel: 'Create',
    iconName: isFile ? 'file' : 'folder',
    submit: async (name) => {
      const trimmed = name.trim();
      if (!trimmed) throw new Error('Enter a name.');
      const envelope = await api(isFile ? '/api/files/create' : '/api/files/mkdir',
        { method: 'POST', body: { path: joinPath(state.folder, trimmed) }, full: true });
      toast(envelope.message);
      await afterChange();
      if (isFile) await openFile(envelope.data?.path || joinPath(state.folder, trimmed));
    },
  });
}

function renameDialog(entry) {
  fieldDialog({
    title: `Rename or move ${entry.name}`,
    label: 'New path',
    value: entry.path,
    hint: 'Change the name to rename; change the folders to move it within the same project.',
    confirmLabel: 'Rename',
    iconName: 'edit',
    submit: async (value) => {
      const target = value.trim();
      if (!target) throw new Error('Enter the new path.');
      const envelope = await api('/api/files/rename', { method: 'POST', body: { path: entry.path, new_path: target }, full: true });
      toast(envelope.message);
      renameTabs(entry.path, envelope.data?.path || target);
      await afterChange();
    },
  });
}

async function deleteEntry(entry, btn) {
  const isDir = entry.type === 'directory';
  const ok = await confirmDestructive({
    title: `Delete ${entry.name}?`,
    message: `This removes /${entry.path} from the server. It cannot be undone.`,
    losses: isDir ? [`The folder ${entry.path} and every file and folder inside it`] : [`The file ${entry.path}`],
  });
  if (!ok) return;
  await withBusy(btn, async () => {
    try {
      const envelope = await api('/api/files/delete', { method: 'POST', body: { path: entry.path }, full: true });
      toast(envelope.message);
      closeTabsUnder(entry.path);
      await afterChange();
    } catch (err) {
      showError($('folder-error'), err.message);
    }
  });
}

async function propertiesDialog(path) {
  let data;
  try {
    data = await api('/api/files/properties', { query: { path } });
  } catch (err) {
    showError($('folder-error'), err.message);
    return;
  }
  const modal = createModal({ title: `Properties of ${data.name || path}`, titleIcon: 'info' });
  const rows = [
    ['Path', data.path === '.' ? '/' : `/${data.path}`],
    ['On the server', data.abs_path],
    ['Type', data.type === 'directory' ? 'Folder' : 'File'],
    ['Size', `${formatSize(data.size)} (${data.size} bytes)`],
    ['Modified', data.modified],
    ['Mode', data.mode],
  ];
  if (data.type === 'directory') rows.push(['Entries', String(data.item_count)]);
  append(modal.body, el('dl', { class: 'kv' }, rows.map(([k, v]) => [el('dt', { text: k }), el('dd', { class: 'mono', text: v })])));
  const close = button('Close', { on: { click: () => modal.close('done') } });
  modal.footer.append(close);
  modal.open();
  close.focus();
}

// ---- uploads ---------------------------------------------------------------

function uploadFiles(files) {
  for (const file of files) uploadOne(file);
}

// One XMLHttpRequest per file, for its upload progress events.
function uploadOne(file) {
  const folder = state.folder;
  const bar = el('progress', { max: 100, value: 0, 'aria-label': `Upload of ${file.name}` });
  const status = el('span', { class: 'hint', text: 'Starting…' });
  const xhr = new XMLHttpRequest();
  const cancel = button('Cancel', { small: true, kind: 'ghost', iconName: 'cross', on: { click: () => xhr.abort() } });
  cancel.setAttribute('aria-label', `Cancel the upload of ${file.name}`);
  const item = el('li', { class: 'files-upload' }, el('span', { class: 'mono files-upload-name', text: file.name }), bar, status, cancel);
  $('uploads').append(item);
  const finish = (text, kind) => {
    cancel.remove();
    status.textContent = text;
    item.classList.add(kind === 'error' ? 'failed' : 'done');
    if (kind !== 'error') window.setTimeout(() => item.remove(), 4000);
  };

  // At a user's root of projects the console asks for a project folder.
  const query = folder === '.' && !state.isAdmin ? '' : `?path=${encodeURIComponent(folder)}`;
  xhr.open('POST', `/api/files/upload${query}`);
  xhr.responseType = 'json';
  xhr.upload.addEventListener('progress', (event) => {
    if (!event.lengthComputable) return;
    const percent = Math.round((event.loaded / event.total) * 100);
    bar.value = percent;
    status.textContent = `${percent}%`;
  });
  xhr.addEventListener('load', async () => {
    const envelope = xhr.response && typeof xhr.response === 'object' ? xhr.response : null;
    if (xhr.status === 401) {
      redirectToLogin();
      return;
    }
    if (xhr.status >= 200 && xhr.status < 300 && envelope?.success) {
      bar.value = 100;
      finish(envelope.message || 'Uploaded', 'success');
      if (state.folder === folder) await afterChange();
      return;
    }
    finish(replyErrorText({ status: xhr.status, envelope, text: '' }), 'error');
  });
  xhr.addEventListener('error', () => finish('The upload could not reach the console.', 'error'));
  xhr.addEventListener('abort', () => finish('Cancelled', 'error'));
  const form = new FormData();
  form.append('file', file, file.name);
  xhr.send(form);
}

function setUpDropZone() {
  const zone = $('drop-zone');
  const hasFiles = (event) => Array.from(event.dataTransfer?.types || []).includes('Files');
  zone.addEventListener('dragover', (event) => {
    if (!hasFiles(event)) return;
    event.preventDefault();
    zone.classList.add('dragging');
  });
  zone.addEventListener('dragleave', () => zone.classList.remove('dragging'));
  zone.addEventListener('drop', (event) => {
    if (!hasFiles(event)) return;
    event.preventDefault();
    zone.classList.remove('dragging');
    uploadFiles(Array.from(event.dataTransfer.files));
  });
  $('upload-input').addEventListener('change', (event) => {
    uploadFiles(Array.from(event.target.files || []));
    event.target.value = '';
  });
}

// ---- the editor --------------------------------------------------------------

let monacoPromise = null;
let editor = null;

function loadMonaco() {
  if (monacoPromise) return monacoPromise;
  monacoPromise = new Promise((resolve, reject) => {
    const script = el('script', { src: `${MONACO_BASE}/loader.js` });
    script.addEventListener('error', () => reject(new Error('The code editor could not be loaded.')));
    script.addEventListener('load', () => {
      // Absolute: the editor's workers resolve their own scripts from it.
      window.require.config({ paths: { vs: new URL(MONACO_BASE, window.location.href).href } });
      window.require(['vs/editor/editor.main'], () => resolve(window.monaco), (err) => reject(err));
    });
    document.head.append(script);
  });
  monacoPromise.catch(() => { monacoPromise = null; });
  return monacoPromise;
}

function editorTheme() {
  return document.documentElement.getAttribute('data-theme') === 'dark' ? 'vs-dark' : 'vs';
}

async function ensureEditor() {
  const monaco = await loadMonaco();
  if (!editor) {
    const host = $('editor');
    host.hidden = false;
    $('editor-empty').hidden = true;
    editor = monaco.editor.create(host, {
      automaticLayout: true,
      theme: editorTheme(),
      minimap: { enabled: false },
      fontSize: 13,
      scrollBeyondLastLine: false,
    });
    editor.addCommand(monaco.KeyMod.CtrlCmd | monaco.KeyCode.KeyS, () => saveActive());
    // The page's theme button switches the editor too.
    new MutationObserver(() => monaco.editor.setTheme(editorTheme()))
      .observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
  }
  return monaco;
}

// The editor language of a file name, from what Monaco knows of extensions
// and file names ("Dockerfile", ".yml", ...).
function languageOf(monaco, path) {
  const name = baseName(path);
  const lower = name.toLowerCase();
  for (const lang of monaco.languages.getLanguages()) {
    if ((lang.filenames || []).some((f) => f.toLowerCase() === lower)) return lang.id;
  }
  const dot = lower.lastIndexOf('.');
  if (dot >= 0) {
    const ext = lower.slice(dot);
    for (const lang of monaco.languages.getLanguages()) {
      if ((lang.extensions || []).some((e) => e.toLowerCase() === ext)) return lang.id;
    }
  }
  return 'plaintext';
}

function isDirty(tab) {
  return tab.model.getAlternativeVersionId() !== tab.savedVersion;
}

function renderTabs() {
  const bar = $('tabs');
  replace(bar, state.tabs.map((tab) => {
    const active = tab === state.active;
    const dirty = isDirty(tab);
    const select = el('button', {
      class: 'files-tab-label', type: 'button', role: 'tab', 'aria-selected': String(active),
      title: `/${tab.path}`, dataset: { path: tab.path },
      on: { click: () => activate(tab) },
    }, el('span', { text: baseName(tab.path) }),
    dirty ? el('span', { class: 'files-dirty', title: 'Unsaved changes', text: '●' }) : null,
    dirty ? el('span', { class: 'visually-hidden', text: ' (unsaved changes)' }) : null);
    const close = el('button', {
      class: 'btn btn-ghost btn-icon files-tab-close', type: 'button', title: `Close ${baseName(tab.path)}`,
      on: { click: () => closeTab(tab) },
    }, icon('cross'), el('span', { class: 'visually-hidden', text: `Close ${baseName(tab.path)}` }));
    return el('div', { class: `files-tab${active ? ' active' : ''}${dirty ? ' dirty' : ''}` }, select, close);
  }));
  const dirty = state.active ? isDirty(state.active) : false;
  $('editor-save').disabled = !state.active;
  $('editor-status').textContent = state.active ? (dirty ? 'Unsaved changes' : 'Saved') : '';
}

function activate(tab) {
  if (state.active && editor) state.active.viewState = editor.saveViewState();
  state.active = tab;
  if (tab && editor) {
    editor.setModel(tab.model);
    if (tab.viewState) editor.restoreViewState(tab.viewState);
    editor.focus();
  }
  $('editor').hidden = !tab;
  $('editor-empty').hidden = Boolean(tab);
  renderTabs();
}

async function closeTab(tab) {
  if (isDirty(tab)) {
    const ok = await confirmDestructive({
      title: `Close ${baseName(tab.path)}?`,
      message: 'The file has changes that were not saved.',
      losses: [`Your unsaved changes to ${tab.path}`],
      confirmLabel: 'Close without saving',
    });
    if (!ok) return;
  }
  const index = state.tabs.indexOf(tab);
  state.tabs.splice(index, 1);
  tab.model.dispose();
  if (state.active === tab) activate(state.tabs[Math.min(index, state.tabs.length - 1)] || null);
  else renderTabs();
}

function closeTabsUnder(path) {
  for (const tab of [...state.tabs]) {
    if (tab.path === path || tab.path.startsWith(`${path}/`)) {
      state.tabs.splice(state.tabs.indexOf(tab), 1);
      tab.model.dispose();
      if (state.active === tab) state.active = null;
    }
  }
  activate(state.active || state.tabs[0] || null);
}

function renameTabs(from, to) {
  for (const tab of state.tabs) {
    if (tab.path === from) tab.path = to;
    else if (tab.path.startsWith(`${from}/`)) tab.path = to + tab.path.slice(from.length);
  }
  renderTabs();
}

// Opens a file in a tab (or switches to it) and, given a line, puts the
// cursor there. A file that cannot be opened says why in place.
async function openFile(path, line) {
  const box = $('editor-error');
  clearError(box);
  let tab = state.tabs.find((t) => t.path === path);
  if (!tab) {
    let data;
    try {
      data = await api('/api/files/load', { query: { path } });
    } catch (err) {
      showError(box, `${baseName(path)}: ${err.message}`);
      $('editor-title').scrollIntoView({ block: 'nearest' });
      return;
    }
    let monaco;
    try {
      monaco = await ensureEditor();
    } catch (err) {
      showError(box, err.message || 'The code editor could not be loaded.');
      return;
    }
    const model = monaco.editor.createModel(String(data?.content ?? ''), languageOf(monaco, path));
    tab = { path, model, savedVersion: model.getAlternativeVersionId(), viewState: null };
    model.onDidChangeContent(() => renderTabs());
    state.tabs.push(tab);
  }
  activate(tab);
  if (line && editor) {
    editor.revealLineInCenter(line);
    editor.setPosition({ lineNumber: line, column: 1 });
    editor.focus();
  }
  $('editor-title').scrollIntoView({ block: 'nearest' });
}

async function saveActive() {
  const tab = state.active;
  if (!tab) return;
  const box = $('editor-error');
  clearError(box);
  const version = tab.model.getAlternativeVersionId();
  await withBusy($('editor-save'), async () => {
    const reply = await request('/api/files/save', {
      method: 'POST',
      body: { path: tab.path, content: tab.model.getValue(), filename: baseName(tab.path) },
    }).catch((err) => ({ status: 0, envelope: null, text: err.message }));
    if (reply.status === 401) {
      redirectToLogin();
      return;
    }
    if (reply.ok && reply.envelope?.success) {
      tab.savedVersion = version;
      renderTabs();
      toast(reply.envelope.message);
      if (parentOf(tab.path) === state.folder) loadFolder();
      return;
    }
    showError(box, `${baseName(tab.path)}: ${replyErrorText(reply)}`);
  });
}

// ---- search ----------------------------------------------------------------

async function runSearch(event) {
  event.preventDefault();
  const box = $('search-error');
  const input = $('search-query');
  clearError(box, input);
  const q = input.value;
  if (!q.trim()) {
    showError(box, 'Enter the text to find.', input);
    return;
  }
  const folder = state.folder;
  await withBusy($('search-run'), async () => {
    try {
      const data = await api('/api/files/search', {
        query: { q, path: folder, case: $('search-case').checked ? '1' : '' },
      });
      renderResults(folder, data);
    } catch (err) {
      replace($('search-results'));
      showError(box, err.message);
    }
  });
}

function renderResults(folder, data) {
  const results = Array.isArray(data?.results) ? data.results : [];
  const byFile = new Map();
  for (const hit of results) {
    if (!byFile.has(hit.path)) byFile.set(hit.path, []);
    byFile.get(hit.path).push(hit);
  }
  const summary = results.length
    ? `${results.length} ${results.length === 1 ? 'match' : 'matches'} in ${byFile.size} ${byFile.size === 1 ? 'file' : 'files'} (${data.files_scanned} files searched).`
    : `No matches (${data?.files_scanned ?? 0} files searched).`;
  const groups = [...byFile.entries()].map(([file, hits]) => {
    const full = file === '.' ? folder : joinPath(folder, file);
    return el('section', { class: 'files-result' },
      el('h3', { class: 'mono', text: `/${full}` }),
      el('ul', {}, hits.map((hit) => el('li', {},
        el('button', {
          class: 'link-button files-hit', type: 'button',
          on: { click: () => openFile(full, hit.line) },
        }, el('span', { class: 'files-hit-line', text: `Line ${hit.line}` }), el('code', { text: hit.text }))))));
  });
  replace($('search-results'),
    el('p', { class: 'hint', text: summary }),
    data?.truncated ? el('div', { class: 'notice', role: 'status' }, icon('info'),
      el('p', { text: 'Only the first matches are shown: the result limit was reached. Search a narrower folder or a longer text.' })) : null,
    groups);
}

// ---- start -----------------------------------------------------------------

function setUpKeys() {
  // Ctrl+S anywhere on the page saves the open file instead of the page.
  document.addEventListener('keydown', (event) => {
    if ((event.ctrlKey || event.metaKey) && !event.altKey && event.key.toLowerCase() === 's') {
      event.preventDefault();
      if (state.active) saveActive();
    }
  });
  window.addEventListener('beforeunload', (event) => {
    if (state.tabs.some(isDirty)) event.preventDefault();
  });
}

async function start() {
  const user = await initPage({ page: 'files' });
  state.user = user;
  state.isAdmin = user?.role === 'admin';
  if (!state.isAdmin) {
    $('files-scope').textContent = 'Browse, edit and upload the files of the projects assigned to you.';
  }
  $('tree-refresh').addEventListener('click', (e) => withBusy(e.currentTarget, loadTree));
  $('new-file').addEventListener('click', () => newEntryDialog('file'));
  $('new-folder').addEventListener('click', () => newEntryDialog('folder'));
  $('folder-properties').addEventListener('click', () => propertiesDialog(state.folder));
  $('editor-save').addEventListener('click', () => saveActive());
  $('search-form').addEventListener('submit', runSearch);
  setUpDropZone();
  setUpKeys();
  await Promise.all([loadTree(), loadFolder()]);
}

start();
