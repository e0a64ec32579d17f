// The git panel of one project: its repository state, polled every 3 s while
// the tab is visible, and, for users who hold "shell:write", the structured
// git actions (commit, merge and rebase, stash, continue or abort, conflict
// resolution, stale locks, branches, pull and push synchronisation).
//
// Mounted by the shell page in full and, in compact form (the state line and
// the conflict resolver), by pages that show one project's files. Every value
// from the API (branch names, stash messages, paths, git output) enters the
// page as text.
import {
  api, request, replyErrorText, redirectToLogin, el, replace, append, badge, button, icon,
  showError, clearError, withBusy, createModal, confirmDestructive, formatDuration, toast,
} from './global.js';

export const POLL_INTERVAL_MS = 3000;

const CONFLICT_KINDS = {
  'both-modified': 'Both sides changed the file',
  'both-added': 'Both sides added the file',
  'both-deleted': 'Both sides deleted the file',
  'added-by-us': 'Added on this branch only',
  'added-by-them': 'Added on the other side only',
  'deleted-by-us': 'Deleted on this branch, changed on the other side',
  'deleted-by-them': 'Deleted on the other side, changed on this branch',
  unmerged: 'Unmerged',
};

// What to do about the codes that mean "not now" rather than "wrong".
const CODE_ADVICE = {
  GIT_BUSY: 'Another git operation is running for this project: wait and retry.',
  GIT_OPERATION_IN_PROGRESS: 'Finish the unfinished operation first: Continue or Abort.',
  GIT_MERGE_CONFLICT: 'Resolve the conflicted files below, then Continue or Abort.',
};

let panelCount = 0;

const timeOfDay = (date) => date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
const count = (value) => (Number.isFinite(Number(value)) ? Number(value) : 0);

// A labelled control: the label names it for assistive technology and tests.
function field(labelText, control, { hint } = {}) {
  const hintNode = hint ? el('span', { class: 'hint', id: `${control.id}-hint`, text: hint }) : null;
  if (hintNode) control.setAttribute('aria-describedby', hintNode.id);
  return el('div', { class: 'field' }, el('label', { for: control.id, text: labelText }), control, hintNode);
}

function checkbox(id, labelText, checked) {
  const input = el('input', { type: 'checkbox', id, checked: Boolean(checked) });
  return { input, node: el('label', { class: 'check', for: id }, input, el('span', { text: labelText })) };
}

// The recorded git steps of a reply as a collapsible list of commands and
// their output, open when the action failed so the reason is in view.
function stepsView(steps, { open = false, title = 'Git steps' } = {}) {
  if (!Array.isArray(steps) || !steps.length) return null;
  return el('details', { class: 'git-steps', open },
    el('summary', { text: `${title} (${steps.length})` }),
    el('ol', {}, steps.map((step) => el('li', {},
      el('code', { class: 'git-step-command', text: step?.command ?? '' }),
      step?.output ? el('pre', { class: 'git-step-output', text: step.output }) : null))));
}

// One outcome area per card: the brief success line or the error with what
// to do, then the steps.
function outcomeArea(id) {
  const node = el('div', { class: 'git-outcome', id, 'aria-live': 'polite' });
  return {
    node,
    clear() { replace(node); },
    success(message, steps) {
      replace(node,
        message ? el('div', { class: 'form-success', role: 'status' }, icon('check'), el('span', { text: message })) : null,
        stepsView(steps));
    },
    failure(message, { advice = [], steps } = {}) {
      const box = el('div', { class: 'form-error', role: 'alert' });
      showError(box, message);
      for (const line of advice) box.append(el('span', { class: 'git-advice', text: line }));
      replace(node, box, stepsView(steps, { open: true }));
    },
  };
}

// A card of the panel with a heading and a body; hidden until filled when
// `hidden` is set.
function card(idBase, title, { hidden = false, iconName } = {}) {
  const headingId = `${idBase}-title`;
  const heading = el('h2', { id: headingId, tabindex: '-1' }, iconName ? icon(iconName) : null, title);
  const actions = el('div', { class: 'card-actions' });
  const body = el('div', { class: 'git-card-body' });
  const node = el('section', { class: 'card git-card', id: idBase, 'aria-labelledby': headingId, hidden },
    el('div', { class: 'card-head' }, heading, actions), body);
  return { node, heading, actions, body };
}

// Keeps a list's DOM until its data changes, so polling never pulls the
// focus or an open row from under the user.
function keyed() {
  let last;
  return (value) => {
    const next = JSON.stringify(value ?? null);
    if (next === last) return false;
    last = next;
    return true;
  };
}

// Mounts the panel into container.
//   canWrite: the session holds "shell:write"; without it no write action
//     is drawn (the console would refuse them anyway).
//   compact: only the state line, the unfinished operation and the conflict
//     resolver.
// Returns { setProject(rootPath), refresh(), openSyncDialog(options),
// destroy() }. Nothing is requested until setProject names a project.
export function mountGitPanel(container, { canWrite = false, compact = false } = {}) {
  const uid = `git-${++panelCount}`;
  const ids = (name) => `${uid}-${name}`;
  let project = '';
  let generation = 0; // bumped per project, so late replies of the last one are dropped
  let timer = 0;
  let polling = null; // the poll in flight, if any
  let pollAgain = false;
  let acting = 0; // write actions in flight: polls wait for them
  let destroyed = false;
  let lastState = null;
  let branches = [];

  // ---- state ----------------------------------------------------------------

  const stateCard = card(ids('state'), 'Git state', { iconName: 'branch' });
  const freshness = el('span', { class: 'live git-freshness', 'data-state': 'connecting', text: 'Not loaded yet' });
  stateCard.actions.append(freshness);
  const stateError = el('div', { class: 'form-error', role: 'alert', hidden: true, id: ids('state-error') });
  const stateList = el('dl', { class: 'kv git-state' });
  append(stateCard.body, stateError, stateList);

  function renderState(s) {
    const row = (term, ...value) => [el('dt', { text: term }), el('dd', {}, ...value)];
    const branchValue = s.detached
      ? badge('detached', 'warning', 'warning')
      : el('code', { class: 'git-branch-name', text: s.branch || '(unknown)' });
    const tree = s.dirty ? badge('Uncommitted changes', 'warning', 'edit') : badge('Clean', 'success', 'check');
    const counts = el('span', { class: 'git-counts' },
      ['changed', 'staged', 'unstaged', 'untracked'].map((k) => el('span', {
        class: 'git-count', dataset: { count: k }, text: `${count(s[`${k}_files`])} ${k}`,
      })));
    const rows = [
      row('Branch', branchValue),
      row('Upstream', s.upstream ? el('code', { text: s.upstream }) : el('span', { class: 'hint', text: 'none' })),
      row('Ahead / behind', el('span', { class: 'git-ahead-behind', text: `${count(s.ahead)} ahead, ${count(s.behind)} behind` })),
      row('Working tree', tree, ' ', counts),
    ];
    const op = s.operation;
    if (op?.in_progress) {
      const parts = [badge(`${op.type || 'operation'} in progress`, 'accent', 'clock')];
      if (op.head) parts.push(' ', el('span', { class: 'hint', text: 'head ' }), el('code', { text: op.head }));
      if (op.onto) parts.push(' ', el('span', { class: 'hint', text: 'onto ' }), el('code', { text: op.onto }));
      if (op.total) parts.push(' ', el('span', { class: 'git-op-step', text: `step ${count(op.step)} of ${count(op.total)}` }));
      rows.push(row('Operation', el('span', { class: 'git-operation' }, parts)));
    }
    if (!compact) {
      const conflicts = Array.isArray(s.conflicts) ? s.conflicts.length : 0;
      if (conflicts) rows.push(row('Conflicts', badge(plural(conflicts, 'conflicted file', 'conflicted files'), 'danger', 'warning')));
      rows.push(row('Stashes', el('span', { text: String(count(s.stash_count)) })));
      const locks = Array.isArray(s.locks) ? s.locks : [];
      if (locks.length) {
        const stale = locks.filter((l) => l.stale).length;
        rows.push(row('Lock files', badge(`${locks.length} (${stale} stale)`, 'warning', 'lock')));
      }
      rows.push(row('Remote', remoteView(s.remote)));
    }
    replace(stateList, rows);
  }

  function remoteView(remote) {
    if (!remote || !remote.name) return el('span', { class: 'hint', text: 'No remote' });
    const parts = [el('code', { text: remote.name })];
    if (remote.scheme) parts.push(' ', el('span', { class: 'git-remote-scheme', text: remote.scheme }));
    if (remote.host) parts.push(' ', el('span', { class: 'git-remote-host', text: remote.host }));
    const auth = remote.auth ?? {};
    const verdict = auth.code
      ? el('div', { class: 'git-verdict' }, badge(auth.code, 'warning', 'warning'),
        auth.message ? el('span', { class: 'git-verdict-message', text: auth.message }) : null)
      : el('div', { class: 'git-verdict hint', text:
        `Credentials: ${auth.configured ? 'configured' : 'not configured'}; host ${auth.host_matches ? 'matches' : 'does not match'}` +
        `${auth.via ? `; sent ${auth.via}` : ''}` });
    return el('div', {}, el('div', {}, parts), verdict);
  }

  // ---- unfinished operation ------------------------------------------------

  const opCard = card(ids('operation'), 'Unfinished operation', { hidden: true, iconName: 'clock' });
  const opText = el('p', { class: 'git-op-text' });
  const opOutcome = outcomeArea(ids('operation-outcome'));
  const continueButton = button('Continue', { kind: 'primary', iconName: 'play' });
  const abortButton = button('Abort', { kind: 'danger', iconName: 'cross' });
  append(opCard.body, opText, canWrite ? el('div', { class: 'form-actions' }, continueButton, abortButton) : null, opOutcome.node);
  continueButton.addEventListener('click', () => run(continueButton, opOutcome, '/api/git/operation', { action: 'continue' }));
  abortButton.addEventListener('click', async () => {
    const type = lastState?.operation?.type || 'operation';
    const ok = await askFirst(abortButton, {
      title: `Abort the ${type}?`,
      message: `The ${type} stops and the working tree returns to where it was before it started.`,
      losses: [`The ${type} in progress and every conflict resolved for it so far`],
      confirmLabel: `Abort ${type}`,
    });
    if (ok) await run(abortButton, opOutcome, '/api/git/operation', { action: 'abort' });
  });
  const opKey = keyed();
  function renderOperation(s) {
    const op = s?.operation;
    opCard.node.hidden = !op?.in_progress;
    if (!opKey(op)) return;
    if (!op?.in_progress) return;
    const step = op.total ? `, step ${count(op.step)} of ${count(op.total)}` : '';
    opText.textContent = `A ${op.type || 'git operation'} is in progress${step}. ` +
      (canWrite ? 'Resolve any conflicts, then continue it or abort it.' : 'A user with shell write access can continue or abort it.');
  }

  // ---- conflicts -------------------------------------------------------------

  const conflictCard = card(ids('conflicts'), 'Conflicts', { hidden: true, iconName: 'warning' });
  const conflictList = el('ul', { class: 'git-list git-conflicts' });
  const conflictOutcome = outcomeArea(ids('conflicts-outcome'));
  append(conflictCard.body, conflictList, conflictOutcome.node);
  const conflictKey = keyed();

  // The card stays while it tells how the last resolution went, so
  // resolving the last file does not make the answer vanish.
  function renderConflicts(conflicts) {
    const list = Array.isArray(conflicts) ? conflicts : [];
    conflictCard.node.hidden = !list.length && !conflictOutcome.node.hasChildNodes();
    if (!conflictKey(list)) return;
    if (!list.length) {
      replace(conflictList, el('li', { class: 'empty git-empty', text: 'No conflicted files left.' }));
      return;
    }
    replace(conflictList, list.map((file) => {
      const actions = canWrite ? el('div', { class: 'git-row-actions' },
        button('Use ours', { small: true, on: { click: (e) => resolve(e.currentTarget, file, 'ours') } }),
        button('Use theirs', { small: true, on: { click: (e) => resolve(e.currentTarget, file, 'theirs') } }),
        button('Edit content', { small: true, iconName: 'edit', on: { click: (e) => editContent(e.currentTarget, file) } }))
        : null;
      return el('li', { class: 'git-row', dataset: { path: file.path } },
        el('div', { class: 'git-row-main' },
          el('code', { class: 'git-path', text: file.path }),
          el('span', { class: 'badge badge-danger git-kind', title: CONFLICT_KINDS[file.kind] ?? '', text: file.kind })),
        actions);
    }));
  }

  function showConflicts(conflicts) {
    renderConflicts(conflicts);
    if (!conflictCard.node.hidden) {
      conflictCard.node.scrollIntoView({ block: 'nearest' });
      conflictCard.heading.focus({ preventScroll: true });
    }
  }

  function resolve(btn, file, strategy, content) {
    const body = { path: file.path, strategy };
    if (strategy === 'content') body.content = content;
    return run(btn, conflictOutcome, '/api/git/conflicts/resolve', body);
  }

  // The merged text is written by hand; the file as it stands (with git's
  // markers) is offered as the start when the user may read it.
  async function editContent(opener, file) {
    const modal = createModal({ title: `Edit ${file.path}`, wide: true, titleIcon: 'edit' });
    const area = el('textarea', { id: ids('merged'), class: 'mono git-merged', rows: 18, spellcheck: 'false' });
    const hint = el('span', { class: 'hint', id: `${area.id}-hint`, text: 'Loading the file…' });
    area.setAttribute('aria-describedby', hint.id);
    append(modal.body, el('div', { class: 'field' }, el('label', { for: area.id, text: 'Merged content' }), area, hint));
    const save = button('Save merged content', { kind: 'primary', iconName: 'save', type: 'submit' });
    modal.footer.append(button('Cancel', { on: { click: () => modal.close() } }), save);
    modal.form.addEventListener('submit', async (event) => {
      event.preventDefault();
      clearError(modal.errorBox);
      const env = await resolve(save, file, 'content', area.value);
      if (env?.success) modal.close('saved');
      else showError(modal.errorBox, env?.error || 'The merged content was not saved.');
    });
    modal.dialog.addEventListener('close', () => { if (opener.isConnected) opener.focus(); });
    modal.open();
    area.focus();
    try {
      const folder = project.split('/').filter(Boolean).pop() ?? '';
      const data = await api('/api/files/load', { query: { path: `${folder}/${file.path}` }, redirectOn401: true });
      if (area.value === '') area.value = String(data?.content ?? '');
      hint.textContent = 'The whole file as it will be saved and staged; remove the conflict markers.';
    } catch {
      hint.textContent = 'The file could not be loaded here: write the whole merged content.';
    }
  }

  // ---- commit ----------------------------------------------------------------

  const commitCard = card(ids('commit'), 'Commit', { iconName: 'commit' });
  const commitMessage = el('textarea', { id: ids('commit-message'), rows: 2, spellcheck: 'true' });
  const commitAll = checkbox(ids('commit-all'), 'All changes', true);
  const commitPaths = el('textarea', { id: ids('commit-paths'), class: 'mono', rows: 3, spellcheck: 'false' });
  const pathsField = field('Paths to commit', commitPaths, { hint: 'One path per line, relative to the project.' });
  const commitButton = button('Commit', { kind: 'primary', iconName: 'commit', type: 'submit' });
  const commitOutcome = outcomeArea(ids('commit-outcome'));
  const commitForm = el('form', { class: 'form', novalidate: true },
    field('Commit message', commitMessage), commitAll.node, pathsField,
    el('div', { class: 'form-actions' }, commitButton), commitOutcome.node);
  commitCard.body.append(commitForm);
  const syncPaths = () => { pathsField.hidden = commitAll.input.checked; };
  commitAll.input.addEventListener('change', syncPaths);
  syncPaths();
  commitForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    commitMessage.removeAttribute('aria-invalid');
    const paths = commitPaths.value.split('\n').map((p) => p.trim()).filter(Boolean);
    const env = await run(commitButton, commitOutcome, '/api/git/commit', {
      message: commitMessage.value,
      all: commitAll.input.checked,
      ...(commitAll.input.checked ? {} : { paths }),
    });
    if (env?.success) {
      commitMessage.value = '';
      commitPaths.value = '';
    } else if (env?.code === 'GIT_INVALID_REQUEST' && /message/.test(env.error ?? '')) {
      commitMessage.setAttribute('aria-invalid', 'true');
      commitMessage.focus();
    }
  });

  // ---- merge and rebase ------------------------------------------------------

  const mergeCard = card(ids('merge'), 'Merge or rebase', { iconName: 'branch' });
  const branchOptions = el('datalist', { id: ids('branch-options') });
  const mergeBranch = el('input', {
    id: ids('merge-branch'), type: 'text', class: 'mono', list: branchOptions.id, autocomplete: 'off', spellcheck: 'false',
  });
  const noFF = checkbox(ids('no-ff'), 'No fast-forward', false);
  const mergeButton = button('Merge', { kind: 'primary', iconName: 'branch' });
  const rebaseButton = button('Rebase', { iconName: 'refresh' });
  const mergeOutcome = outcomeArea(ids('merge-outcome'));
  append(mergeCard.body, el('div', { class: 'form' },
    field('Branch', mergeBranch, { hint: 'The branch or commit to merge into the current branch, or to rebase onto.' }),
    branchOptions, noFF.node,
    el('div', { class: 'form-actions' }, mergeButton, rebaseButton), mergeOutcome.node));
  mergeButton.addEventListener('click', () =>
    run(mergeButton, mergeOutcome, '/api/git/merge', { branch: mergeBranch.value, no_ff: noFF.input.checked }));
  rebaseButton.addEventListener('click', () =>
    run(rebaseButton, mergeOutcome, '/api/git/rebase', { onto: mergeBranch.value }));

  // ---- stash -----------------------------------------------------------------

  const stashCard = card(ids('stash'), 'Stashes', { iconName: 'download' });
  const stashList = el('ul', { class: 'git-list git-stashes' });
  const stashMessage = el('input', { id: ids('stash-message'), type: 'text', autocomplete: 'off' });
  const stashUntracked = checkbox(ids('stash-untracked'), 'Include untracked', false);
  const stashButton = button('Stash changes', { kind: 'primary', iconName: 'download', type: 'submit' });
  const stashOutcome = outcomeArea(ids('stash-outcome'));
  const stashForm = el('form', { class: 'form git-stash-form', novalidate: true },
    field('Stash message', stashMessage, { hint: 'Optional.' }), stashUntracked.node,
    el('div', { class: 'form-actions' }, stashButton));
  append(stashCard.body, stashList, canWrite ? stashForm : null, stashOutcome.node);
  stashForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const env = await run(stashButton, stashOutcome, '/api/git/stash', {
      action: 'push', message: stashMessage.value, include_untracked: stashUntracked.input.checked,
    });
    if (env?.success) stashMessage.value = '';
  });
  const stashKey = keyed();

  function renderStashes(stashes) {
    const list = Array.isArray(stashes) ? stashes : [];
    if (!stashKey(list)) return;
    if (!list.length) {
      replace(stashList, el('li', { class: 'empty git-empty', text: 'No stashed changes.' }));
      return;
    }
    replace(stashList, list.map((entry) => {
      const ref = `stash@{${count(entry.index)}}`;
      const act = (action) => (e) => run(e.currentTarget, stashOutcome, '/api/git/stash', { action, index: count(entry.index) });
      const drop = async (e) => {
        const btn = e.currentTarget;
        const ok = await askFirst(btn, {
          title: `Drop ${ref}?`,
          message: 'The stashed changes are deleted from the repository.',
          losses: [`${ref}: ${entry.message ?? ''}`],
          confirmLabel: 'Drop stash',
        });
        if (ok) await run(btn, stashOutcome, '/api/git/stash', { action: 'drop', index: count(entry.index) });
      };
      return el('li', { class: 'git-row', dataset: { index: String(count(entry.index)) } },
        el('div', { class: 'git-row-main' },
          el('code', { class: 'git-stash-ref', text: ref }),
          el('span', { class: 'git-stash-message', text: entry.message ?? '' })),
        canWrite ? el('div', { class: 'git-row-actions' },
          button('Apply', { small: true, on: { click: act('apply') } }),
          button('Pop', { small: true, on: { click: act('pop') } }),
          button('Drop', { small: true, kind: 'danger', iconName: 'trash', on: { click: drop } })) : null);
    }));
  }

  // ---- branches --------------------------------------------------------------

  const branchCard = card(ids('branches'), 'Branches', { iconName: 'branch' });
  const branchError = el('div', { class: 'form-error', role: 'alert', hidden: true });
  const localList = el('ul', { class: 'git-list git-branches', 'aria-labelledby': ids('local-title') });
  const remoteList = el('ul', { class: 'git-list git-branches', 'aria-labelledby': ids('remote-title') });
  const fetchButton = button('Fetch all branches', { iconName: 'refresh', small: true });
  const branchOutcome = outcomeArea(ids('branches-outcome'));
  if (canWrite) branchCard.actions.append(fetchButton);
  append(branchCard.body, branchError,
    el('div', { class: 'git-branch-columns' },
      el('div', {}, el('h3', { id: ids('local-title'), text: 'Local' }), localList),
      el('div', {}, el('h3', { id: ids('remote-title'), text: 'Remote' }), remoteList)),
    branchOutcome.node);
  fetchButton.addEventListener('click', () => run(fetchButton, branchOutcome, '/api/git/fetch-all-branches', {}));
  const branchKey = keyed();

  function renderBranches() {
    const current = lastState && !lastState.detached ? lastState.branch : '';
    if (!branchKey([branches, current])) return;
    replace(branchOptions, branches.map((b) => el('option', { value: b.name })));
    const item = (b) => {
      const isCurrent = !b.remote && b.name === current;
      return el('li', { class: 'git-row', dataset: { branch: b.name, remote: String(Boolean(b.remote)) } },
        el('div', { class: 'git-row-main' },
          el('code', { class: 'git-branch-name', text: b.name }),
          isCurrent ? badge('current', 'success', 'check') : null),
        canWrite && !isCurrent ? el('div', { class: 'git-row-actions' },
          button('Switch', { small: true, on: { click: (e) => run(e.currentTarget, branchOutcome, '/api/git/checkout-branch',
            { name: b.name, remote: Boolean(b.remote) }) } })) : null);
    };
    const local = branches.filter((b) => !b.remote);
    const remote = branches.filter((b) => b.remote);
    replace(localList, local.length ? local.map(item) : el('li', { class: 'empty git-empty', text: 'No local branches.' }));
    replace(remoteList, remote.length ? remote.map(item) : el('li', { class: 'empty git-empty', text: 'No remote branches.' }));
  }

  async function loadBranches() {
    if (compact || !project) return;
    const mine = generation;
    try {
      const data = await api('/api/git/branches', { query: { project_root_path: project } });
      if (mine !== generation) return;
      branches = Array.isArray(data?.branches) ? data.branches : [];
      clearError(branchError);
    } catch (err) {
      if (mine !== generation) return;
      branches = [];
      showError(branchError, err.message);
    }
    renderBranches();
  }

  // ---- sync ------------------------------------------------------------------

  const syncCard = card(ids('sync'), 'Sync with the remote', { iconName: 'refresh' });
  const sync = syncResolver(ids('sync-card'));
  syncCard.body.append(sync.node);

  // The pull and push check with its two resolutions, drawn in the sync card
  // and in the dialog that a blocked pull or push elsewhere opens.
  function syncResolver(prefix, { intent: fixedIntent, blocked } = {}) {
    const intent = el('select', { id: `${prefix}-intent` },
      el('option', { value: 'pull', text: 'Pull' }), el('option', { value: 'push', text: 'Push' }));
    if (fixedIntent) intent.value = fixedIntent;
    const checkButton = button('Check remote', { iconName: 'search' });
    const statusView = el('div', { class: 'git-sync-status', 'aria-live': 'polite' });
    const commitSync = button('Commit & sync', { kind: 'primary', iconName: 'commit' });
    const stashSync = button('Stash & sync', { iconName: 'download' });
    const outcome = outcomeArea(`${prefix}-outcome`);
    const showStatus = (s) => {
      replace(statusView, el('span', { class: 'git-counts' },
        el('span', { class: 'git-count', dataset: { count: 'ahead' }, text: `${count(s.ahead)} ahead` }),
        el('span', { class: 'git-count', dataset: { count: 'behind' }, text: `${count(s.behind)} behind` }),
        el('span', { class: 'git-count', dataset: { count: 'changes' }, text: plural(count(s.changed_files), 'local change', 'local changes') }),
        s.has_upstream ? null : el('span', { class: 'git-count', text: 'no upstream' })),
      s.remote ? el('span', { class: 'hint', text: ` (checked against ${s.remote})` }) : null);
    };
    if (blocked) showStatus(blocked);
    checkButton.addEventListener('click', () => withBusy(checkButton, async () => {
      outcome.clear();
      replace(statusView);
      try {
        const data = await api('/api/git/sync-preflight', { method: 'POST', body: { project_root_path: project, intent: intent.value } });
        showStatus(data ?? {});
      } catch (err) {
        outcome.failure(err.message, { advice: adviceFor(err.code, err.envelope?.details) });
      }
    }));
    const resolveWith = (btn, mode) => run(btn, outcome, '/api/git/resolve-pull', { mode, intent: intent.value });
    commitSync.addEventListener('click', () => resolveWith(commitSync, 'commit'));
    stashSync.addEventListener('click', () => resolveWith(stashSync, 'stash'));
    const node = el('div', { class: 'form' },
      el('p', { class: 'hint', text: 'Commit & sync commits every local change, then fetches, pulls and pushes. ' +
        'Stash & sync puts local changes aside, synchronises, and restores them.' }),
      el('div', { class: 'git-sync-row' }, field('Intent', intent), el('div', { class: 'form-actions' }, checkButton)),
      statusView,
      el('div', { class: 'form-actions' }, commitSync, stashSync),
      outcome.node);
    return { node, outcome };
  }

  // ---- locks -----------------------------------------------------------------

  const lockCard = card(ids('locks'), 'Lock files', { iconName: 'lock' });
  const lockList = el('ul', { class: 'git-list git-locks' });
  const clearLocksButton = button('Clear stale locks', { iconName: 'trash', small: true });
  const lockOutcome = outcomeArea(ids('locks-outcome'));
  if (canWrite) lockCard.actions.append(clearLocksButton);
  append(lockCard.body, lockList, lockOutcome.node);
  clearLocksButton.addEventListener('click', () => run(clearLocksButton, lockOutcome, '/api/git/locks/clear', {}));
  const lockKey = keyed();

  function renderLocks(locks) {
    const list = Array.isArray(locks) ? locks : [];
    // The rows hold no controls, so the ages ticking on every poll may
    // redraw them freely.
    const ages = list.map((l) => formatDuration(count(l.age_seconds) * 1000));
    if (!lockKey([list.map((l) => [l.path, l.stale]), ages])) return;
    if (!list.length) {
      replace(lockList, el('li', { class: 'empty git-empty', text: 'No lock files.' }));
      return;
    }
    replace(lockList, list.map((lock, i) => el('li', { class: 'git-row', dataset: { path: lock.path } },
      el('div', { class: 'git-row-main' },
        el('code', { class: 'git-path', text: lock.path }),
        el('span', { class: 'hint', text: `${ages[i]} old` }),
        lock.stale ? badge('stale', 'warning', 'clock') : badge('live', 'accent', 'lock')))));
  }

  // ---- layout ----------------------------------------------------------------

  const writeCards = canWrite ? [commitCard.node, mergeCard.node] : [];
  const syncCards = canWrite ? [syncCard.node] : [];
  // The action cards wait for a first state: where the console refuses to
  // inspect the repository, empty lists would only mislead.
  const grid = el('div', { class: 'git-grid', hidden: true },
    writeCards, stashCard.node, branchCard.node, syncCards, lockCard.node);
  const root = compact
    ? el('div', { class: 'git-panel git-panel-compact' }, stateCard.node, opCard.node, conflictCard.node)
    : el('div', { class: 'git-panel' }, stateCard.node, opCard.node, conflictCard.node, grid);
  const placeholder = el('p', { class: 'empty git-placeholder', text: 'Choose a project to see its git state.' });
  replace(container, placeholder, root);
  root.hidden = true;

  // ---- replies and actions -------------------------------------------------

  function adviceFor(code, details) {
    const advice = [];
    if (CODE_ADVICE[code]) advice.push(CODE_ADVICE[code]);
    if (code === 'GIT_INDEX_LOCKED') {
      advice.push(details?.stale ? 'Use “Clear stale locks” in the Lock files card, then retry.'
        : 'A git process holds the lock: wait and retry. If none is running, use “Clear stale locks” once they turn stale.');
    }
    if (code === 'GIT_WORKTREE_NOT_CLEAN' && details) {
      advice.push(`${plural(count(details.modified_files_count), 'modified file', 'modified files')}, ` +
        `${plural(count(details.untracked_files_count), 'untracked file', 'untracked files')}.`);
    }
    if (Array.isArray(details?.conflicts) && details.conflicts.length) {
      advice.push(`Conflicted: ${details.conflicts.map((c) => c.path).join(', ')}`);
    }
    return advice;
  }

  // Asks before a destructive action and gives the focus back to the button
  // (or the card, when a refresh redrew the button meanwhile).
  async function askFirst(btn, options) {
    const ok = await confirmDestructive(options);
    if (!ok && btn.isConnected) btn.focus();
    return ok;
  }

  // Sends one write action for the current project and shows its outcome in
  // the card: the message or the error with what to do, the recorded steps,
  // and, for conflicts, the resolver. Resolves to the reply's envelope (null
  // when the console could not be reached).
  async function run(btn, outcome, path, body) {
    const target = project;
    if (!target) return null;
    return withBusy(btn, async () => {
      outcome.clear();
      // git's status read may hold index.lock for a moment: an action sent
      // while this page's own poll runs could trip over it.
      acting += 1;
      let reply;
      try {
        await polling;
        reply = await request(path, { method: 'POST', body: { project_root_path: target, ...body } });
      } catch (err) {
        outcome.failure(err.message);
        return null;
      } finally {
        acting -= 1;
      }
      if (reply.status === 401) {
        redirectToLogin();
        return null;
      }
      if (target !== project) return reply.envelope;
      const env = reply.envelope ?? {};
      const data = env.data;
      let steps = Array.isArray(data?.steps) ? data.steps : undefined;
      // The branch fetch answers with git's output as text.
      if (typeof data === 'string' && data.trim()) steps = [{ command: 'git fetch --prune', output: data.trim() }];
      if (reply.ok && env.success === true) {
        const message = env.message || data?.message || 'Done';
        outcome.success(message, steps);
        // The card may go once the state moves on (a finished merge): the
        // toast confirms it wherever the focus is.
        toast(message);
      } else {
        outcome.failure(replyErrorText(reply), { advice: adviceFor(env.code, env.details), steps });
      }
      if (data?.state && typeof data.state === 'object') applyState(data.state);
      if (env.code === 'GIT_MERGE_CONFLICT') {
        showConflicts(env.details?.conflicts ?? data?.state?.conflicts);
      } else if (env.code === 'git_sync_blocked' && path !== '/api/git/resolve-pull') {
        openSyncDialog({ intent: body.intent, message: env.error, status: env.details?.status ?? env.details });
      }
      refreshNow();
      loadBranches();
      return { ...env, status: reply.status };
    });
  }

  // The sync resolution as a dialog, for a pull or push that was refused
  // elsewhere (a terminal, a git command) with git_sync_blocked.
  function openSyncDialog({ intent = 'pull', message, status } = {}) {
    if (!project || !canWrite) return;
    const opener = document.activeElement;
    const modal = createModal({ title: `Git ${intent} paused`, titleIcon: 'warning' });
    const resolver = syncResolver(ids(`sync-dialog-${Date.now()}`), { intent, blocked: status && typeof status === 'object' ? status : null });
    append(modal.body, message ? el('p', { text: message }) : null, resolver.node);
    modal.footer.append(button('Close', { on: { click: () => modal.close() } }));
    modal.form.addEventListener('submit', (event) => event.preventDefault());
    modal.dialog.addEventListener('close', () => { if (opener?.isConnected) opener.focus(); });
    modal.open();
  }

  // ---- polling ---------------------------------------------------------------

  function applyState(s) {
    lastState = s;
    // Once nothing is unfinished the last resolution's answer is history.
    if (!s.operation?.in_progress && !(s.conflicts?.length)) {
      conflictOutcome.clear();
      opOutcome.clear();
    }
    clearError(stateError);
    renderState(s);
    renderOperation(s);
    renderConflicts(s.conflicts);
    if (!compact) {
      renderStashes(s.stashes);
      renderLocks(s.locks);
      renderBranches();
    }
  }

  function markFresh(ok, text) {
    freshness.dataset.state = ok ? 'live' : 'lost';
    freshness.textContent = text;
  }

  function schedule() {
    window.clearTimeout(timer);
    timer = 0;
    if (destroyed || !project || document.hidden) return;
    timer = window.setTimeout(poll, POLL_INTERVAL_MS);
  }

  async function poll() {
    window.clearTimeout(timer);
    timer = 0;
    if (destroyed || !project) return;
    if (polling) {
      pollAgain = true;
      return;
    }
    // An action in flight refreshes the state itself when it is answered.
    if (acting) {
      schedule();
      return;
    }
    let done;
    polling = new Promise((resolve) => { done = resolve; });
    const mine = generation;
    try {
      const data = await api('/api/git/state', { query: { project_root_path: project } });
      if (mine === generation) {
        applyState(data ?? {});
        markFresh(true, `Updated ${timeOfDay(new Date())}`);
        if (grid.hidden) {
          grid.hidden = false;
          loadBranches();
        }
      }
    } catch (err) {
      if (mine === generation) {
        showError(stateError, err.message);
        if (!lastState) replace(stateList);
        markFresh(false, `Update failed at ${timeOfDay(new Date())}; retrying`);
      }
    } finally {
      polling = null;
      done();
    }
    if (pollAgain) {
      pollAgain = false;
      poll();
      return;
    }
    schedule();
  }

  function refreshNow() {
    poll();
  }

  const onVisibility = () => {
    if (document.hidden) {
      window.clearTimeout(timer);
      timer = 0;
      if (project) freshness.textContent = `${freshness.textContent.replace(/ \(paused\)$/, '')} (paused)`;
    } else {
      refreshNow();
    }
  };
  document.addEventListener('visibilitychange', onVisibility);

  function setProject(rootPath) {
    const next = rootPath || '';
    if (next === project) return;
    project = next;
    generation += 1;
    lastState = null;
    branches = [];
    window.clearTimeout(timer);
    timer = 0;
    for (const outcome of [opOutcome, conflictOutcome, commitOutcome, mergeOutcome, stashOutcome, branchOutcome, lockOutcome, sync.outcome]) {
      outcome.clear();
    }
    clearError(stateError);
    replace(stateList);
    for (const key of [opKey, conflictKey, stashKey, branchKey, lockKey]) key(Symbol('reset'));
    opCard.node.hidden = true;
    conflictCard.node.hidden = true;
    markFresh(false, project ? 'Loading…' : 'Not loaded yet');
    freshness.dataset.state = 'connecting';
    root.hidden = !project;
    grid.hidden = true;
    placeholder.hidden = Boolean(project);
    if (!project) return;
    refreshNow();
  }

  return {
    setProject,
    refresh: refreshNow,
    openSyncDialog,
    destroy() {
      destroyed = true;
      window.clearTimeout(timer);
      document.removeEventListener('visibilitychange', onVisibility);
      container.replaceChildren();
    },
  };
}
