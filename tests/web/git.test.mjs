// The git panel of the shell page against the real console: a project cloned
// from the git daemon on loopback, its work tree changed from the test with
// real git (untracked files, conflicts, stashes, stale locks, a remote that
// moves on), and the panel showing and acting on it: state polled every 3 s,
// commit, conflict resolution, stashes, locks, branch switches, sync; a user
// without "shell:write" sees no write action; values stay text; everything
// is reachable by keyboard.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { ADMIN, startConsole, startGitDaemon } from './console.mjs';
import { launchBrowser, openPage, screenshot, signInByAPI, VIEWPORTS, watchProblems } from './harness.mjs';

const READER = { username: 'rita', password: 'rita password 1', email: 'rita@example.test' };
const XSS = '<img src=x onerror=window.__xss=1>';

const GIT_ENV = {
  PATH: '/usr/bin:/bin',
  HOME: '/nonexistent',
  GIT_CONFIG_NOSYSTEM: '1',
  GIT_CONFIG_GLOBAL: '/dev/null',
  GIT_AUTHOR_NAME: 'Fixture',
  GIT_AUTHOR_EMAIL: 'fixture@example.test',
  GIT_COMMITTER_NAME: 'Fixture',
  GIT_COMMITTER_EMAIL: 'fixture@example.test',
  GIT_TERMINAL_PROMPT: '0',
};

// Runs git in cwd; a failure throws unless allowFailure (a merge that stops
// on conflicts exits non-zero on purpose). The panel's state poll may hold
// the index lock for a moment, as it would for a user typing git beside the
// page: a command that meets it is tried again shortly, as that user would.
function git(cwd, args, { allowFailure = false } = {}) {
  let r;
  for (let attempt = 0; attempt < 50; attempt += 1) {
    r = spawnSync('git', args, { cwd, env: GIT_ENV, encoding: 'utf8' });
    if (r.status === 0 || !/index\.lock': File exists/.test(r.stderr || '')) break;
    Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 100);
  }
  if (r.status !== 0 && !allowFailure) throw new Error(`git ${args.join(' ')}: ${r.stderr || r.error?.message}`);
  return r.stdout.trim();
}

let remotes;
let konsole;
let browser;
let admin;
let work; // the project's work tree, as the console cloned it
let pusher; // a clone of our own that moves the remote on

before(async () => {
  remotes = await startGitDaemon(['app', 'other']);
  konsole = await startConsole({
    name: 'git',
    env: { TOLVANE_GIT_AUTHOR_NAME: 'Console', TOLVANE_GIT_AUTHOR_EMAIL: 'console@example.test' },
  });
  // The remote has a second branch before the console clones.
  pusher = path.join(konsole.dir, 'pusher');
  git(konsole.dir, ['clone', '-q', remotes.pathOf('app'), pusher]);
  // A project without a preset file gets a default one written by the shell
  // page's preset listing; the remote carries its own so the tree stays clean.
  fs.writeFileSync(path.join(pusher, 'commands.md'), '```bash\ngit status\n```\n');
  git(pusher, ['add', '-A']);
  git(pusher, ['commit', '-q', '-m', 'presets']);
  git(pusher, ['push', '-q', 'origin', 'main']);
  git(pusher, ['switch', '-q', '-c', 'feature']);
  fs.writeFileSync(path.join(pusher, 'feature.txt'), 'feature\n');
  git(pusher, ['add', '-A']);
  git(pusher, ['commit', '-q', '-m', 'feature work']);
  git(pusher, ['push', '-q', 'origin', 'feature']);
  git(pusher, ['switch', '-q', 'main']);

  browser = await launchBrowser();
  admin = await browser.newContext();
  await signInByAPI(admin, konsole.url, ADMIN);
  const created = await admin.request.post(`${konsole.url}/api/admin/projects`, {
    data: { git_repo: remotes.urlOf('app'), default_branch: 'main', project_root_path: 'app', project_name: 'app' },
  });
  const body = await created.json();
  assert.equal(body.success, true, JSON.stringify(body));
  work = path.join(konsole.rootPath, 'app');
});

after(async () => {
  await browser?.close();
  await konsole?.stop();
  await remotes?.stop();
});

// Opens the shell page. clock: a fake clock (see the polling test; it holds
// for the whole context) and a count of the page's state requests in
// window.__stateCalls, both installed before the page's scripts run.
async function openShell(context, { viewport = VIEWPORTS.desktop, clock = false } = {}) {
  const url = `${konsole.url}/shell.html`;
  if (!clock) return openPage(context, url, { viewport });
  const page = await context.newPage();
  const problems = watchProblems(page, { origin: konsole.url });
  await page.setViewportSize(viewport);
  await page.clock.install({ time: CLOCK_START });
  await page.addInitScript(() => {
    window.__stateCalls = 0;
    const real = window.fetch;
    window.fetch = function countingFetch(input, init) {
      if (String(input).startsWith('/api/git/state')) window.__stateCalls += 1;
      return real.call(this, input, init);
    };
  });
  await page.goto(url, { waitUntil: 'load' });
  return { page, problems };
}

const CLOCK_START = Date.parse('2030-01-01T08:00:00Z');

const region = (page, name) => page.getByRole('region', { name, exact: true });

// Waits for the state card to show text (the next poll brings it).
async function stateShows(page, text) {
  await region(page, 'Git state').getByText(text, { exact: true }).first().waitFor();
}

// The problems of a page minus the refusals a test provoked on purpose.
// (Chromium logs each refused request as a console error too.)
const unexpected = (problems, ...statuses) => problems.filter((p) => !statuses.some((s) =>
  p.startsWith(`HTTP ${s}:`) || p.includes(`the server responded with a status of ${s} `)));

describe('the git panel as the administrator', () => {
  test('chooses the only project, shows a clean main and polls every 3 s', async () => {
    // The fake clock holds for a whole browser context: this one is its own.
    const timed = await browser.newContext();
    await signInByAPI(timed, konsole.url, ADMIN);
    const { page, problems } = await openShell(timed, { clock: true });
    await stateShows(page, 'main');
    assert.equal(new URL(page.url()).searchParams.get('project'), work);
    assert.equal(await page.getByLabel('Project').inputValue(), work);
    await stateShows(page, 'Clean');
    await stateShows(page, 'origin/main');
    await stateShows(page, '0 untracked');
    assert.ok(await page.getByRole('textbox', { name: 'Command', exact: true }).isVisible(), 'the terminal sits beside the panel');
    await screenshot(page, 'git-clean-desktop');

    // Stop the clock, then wait for the poll that answers at the stopped
    // time: the next one is due exactly one period later.
    await page.clock.pauseAt(CLOCK_START + 3_600_000);
    await page.waitForFunction(() => document.querySelector('.git-freshness')?.textContent ===
      `Updated ${new Date().toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' })}`);
    const calls = () => page.evaluate(() => window.__stateCalls);
    const first = await calls();
    fs.writeFileSync(path.join(work, 'notes.txt'), 'notes\n');
    await page.clock.runFor(2900);
    assert.equal(await calls(), first, 'no poll before the period has passed');
    await page.clock.runFor(100);
    assert.equal(await calls(), first + 1, 'one poll when the period has passed');
    await stateShows(page, '1 untracked');
    await stateShows(page, '1 changed');
    await stateShows(page, 'Uncommitted changes');

    // Hidden, the tab stops polling; back, it asks at once.
    const setHidden = (hidden) => page.evaluate((value) => {
      Object.defineProperty(document, 'hidden', { configurable: true, get: () => value });
      document.dispatchEvent(new Event('visibilitychange'));
    }, hidden);
    await setHidden(true);
    await page.clock.runFor(10_000);
    assert.equal(await calls(), first + 1, 'no poll while the tab is hidden');
    await setHidden(false);
    assert.equal(await calls(), first + 2, 'a poll at once on return');
    assert.deepEqual(problems, []);
    await timed.close();
  });

  test('"Stash & sync" on a dirty tree behind its remote shows the four steps', async () => {
    fs.writeFileSync(path.join(pusher, 'remote.txt'), 'from elsewhere\n');
    git(pusher, ['add', '-A']);
    git(pusher, ['commit', '-q', '-m', 'remote work']);
    git(pusher, ['push', '-q', 'origin', 'main']);

    const { page, problems } = await openShell(admin);
    const sync = region(page, 'Sync with the remote');
    await sync.getByRole('button', { name: 'Check remote' }).click();
    await sync.getByText('1 behind', { exact: true }).waitFor();
    await sync.getByText('1 local change', { exact: true }).waitFor();
    await sync.getByRole('button', { name: 'Stash & sync' }).click();
    await sync.getByText('The latest remote commits were integrated and your stashed work was restored successfully.').waitFor();
    const steps = sync.locator('.git-steps li code');
    assert.deepEqual(await steps.allTextContents(), [
      'git stash push -u -m "before git sync"', 'git fetch --prune origin', 'git pull --ff-only', 'git stash pop',
    ]);
    await sync.getByText('Git steps (4)').click();
    await screenshot(page, 'git-stash-sync-desktop');
    assert.equal(fs.readFileSync(path.join(work, 'remote.txt'), 'utf8'), 'from elsewhere\n');
    assert.equal(fs.readFileSync(path.join(work, 'notes.txt'), 'utf8'), 'notes\n');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('commits with a message and shows the console\'s text for an empty one', async () => {
    const { page, problems } = await openShell(admin);
    const commit = region(page, 'Commit');
    await stateShows(page, 'Uncommitted changes');
    await commit.getByRole('button', { name: 'Commit', exact: true }).click();
    await commit.getByRole('alert').getByText('a commit message of at most 4096 characters is required').waitFor();
    assert.equal(await commit.getByLabel('Commit message').getAttribute('aria-invalid'), 'true');
    await screenshot(page, 'git-commit-refused-desktop');

    assert.equal(await commit.getByLabel('All changes').isChecked(), true);
    await commit.getByLabel('Commit message').fill('Add the notes');
    await commit.getByRole('button', { name: 'Commit', exact: true }).click();
    await commit.getByText('Changes committed', { exact: true }).waitFor();
    assert.equal(git(work, ['log', '-1', '--format=%s']), 'Add the notes');
    await stateShows(page, 'Clean');
    await stateShows(page, '1 ahead, 0 behind');
    assert.deepEqual(unexpected(problems, 400), []);
    await page.close();
  });

  test('resolves a conflict made in the work tree and opens the resolver on a conflicted merge', async () => {
    git(work, ['switch', '-q', '-c', 'topic']);
    fs.writeFileSync(path.join(work, 'README.md'), '# app\ntopic side\n');
    git(work, ['commit', '-q', '-am', 'topic change']);
    git(work, ['switch', '-q', 'main']);
    fs.writeFileSync(path.join(work, 'README.md'), '# app\nmain side\n');
    git(work, ['commit', '-q', '-am', 'main change']);
    git(work, ['merge', 'topic'], { allowFailure: true });

    const { page, problems } = await openShell(admin);
    const conflicts = region(page, 'Conflicts');
    const row = conflicts.getByRole('listitem').filter({ hasText: 'README.md' });
    await row.getByText('both-modified', { exact: true }).waitFor();
    await stateShows(page, 'merge in progress');
    await screenshot(page, 'git-conflict-desktop');
    await screenshot(await phoneCopy(page), 'git-conflict-phone');

    await row.getByRole('button', { name: 'Use ours' }).click();
    await conflicts.getByText('Resolved README.md (ours)', { exact: true }).waitFor();
    await conflicts.getByText('No conflicted files left.').waitFor();
    const op = region(page, 'Unfinished operation');
    await op.getByRole('button', { name: 'Continue' }).click();
    await page.locator('.toast').getByText('The merge was completed', { exact: true }).waitFor();
    await op.waitFor({ state: 'hidden' });
    await conflicts.waitFor({ state: 'hidden' });
    assert.equal(fs.readFileSync(path.join(work, 'README.md'), 'utf8'), '# app\nmain side\n');
    assert.equal(git(work, ['status', '--porcelain']), '');

    // A merge started here that stops on conflicts opens the resolver from
    // the 409 reply.
    git(work, ['switch', '-q', '-c', 'topic2', 'HEAD~2']);
    fs.writeFileSync(path.join(work, 'README.md'), '# app\nsecond topic\n');
    git(work, ['commit', '-q', '-am', 'second topic']);
    git(work, ['switch', '-q', 'main']);
    const merge = region(page, 'Merge or rebase');
    await merge.getByLabel('Branch', { exact: true }).fill('topic2');
    await merge.getByRole('button', { name: 'Merge', exact: true }).click();
    await merge.getByRole('alert').getByText('git merge stopped with 1 conflicted file(s); resolve them, then continue or abort').waitFor();
    await conflicts.getByRole('listitem').filter({ hasText: 'README.md' }).getByText('both-modified').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Conflicts', 'the resolver takes the focus');
    await merge.locator('.git-steps').getByText('git merge --no-edit -- topic2').waitFor({ state: 'attached' });

    // Edit content writes the merged text and stages it.
    await conflicts.getByRole('button', { name: 'Edit content' }).click();
    const editor = page.getByRole('dialog', { name: 'Edit README.md' });
    const area = editor.getByLabel('Merged content');
    await page.waitForFunction(() => document.querySelector('textarea.git-merged')?.value.includes('<<<<<<<'));
    await screenshot(page, 'git-edit-content-desktop', { fullPage: false });
    await area.fill('# app\nboth sides\n');
    await editor.getByRole('button', { name: 'Save merged content' }).click();
    await editor.waitFor({ state: 'detached' });
    await conflicts.getByText('Resolved README.md (content)', { exact: true }).waitFor();
    assert.equal(fs.readFileSync(path.join(work, 'README.md'), 'utf8'), '# app\nboth sides\n');

    // Abort asks first; Escape keeps the merge and gives the focus back.
    const abort = op.getByRole('button', { name: 'Abort' });
    await abort.click();
    const ask = page.getByRole('dialog', { name: 'Abort the merge?' });
    await ask.waitFor();
    await screenshot(page, 'git-abort-confirm-desktop', { fullPage: false });
    await page.keyboard.press('Escape');
    await ask.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Abort');
    await abort.click();
    await page.getByRole('dialog', { name: 'Abort the merge?' }).getByRole('button', { name: 'Abort merge' }).click();
    await page.locator('.toast').getByText('The merge was aborted and the working tree restored', { exact: true }).waitFor();
    await op.waitFor({ state: 'hidden' });
    assert.equal(fs.readFileSync(path.join(work, 'README.md'), 'utf8'), '# app\nmain side\n');
    assert.deepEqual(unexpected(problems, 409), []);
    await page.close();
  });

  test('a stash message is shown as the text it is, and dropping asks first naming it', async () => {
    fs.writeFileSync(path.join(work, 'notes.txt'), 'notes\nmore\n');
    const { page, problems } = await openShell(admin);
    const stash = region(page, 'Stashes');
    await stateShows(page, 'Uncommitted changes');
    await stash.getByLabel('Stash message').fill(XSS);
    await stash.getByLabel('Include untracked').check();
    await stash.getByRole('button', { name: 'Stash changes' }).click();
    await stash.getByText('Local changes stashed', { exact: true }).waitFor();
    const entry = stash.getByRole('listitem').filter({ hasText: 'stash@{0}' });
    await entry.getByText(`On main: ${XSS}`, { exact: true }).waitFor();
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.equal(await page.locator('main img').count(), 0);
    await stateShows(page, 'Clean');
    await screenshot(page, 'git-stash-desktop');

    await entry.getByRole('button', { name: 'Drop' }).click();
    const ask = page.getByRole('dialog', { name: 'Drop stash@{0}?' });
    await ask.getByText(`stash@{0}: On main: ${XSS}`, { exact: true }).waitFor();
    await ask.getByRole('button', { name: 'Drop stash' }).click();
    await stash.getByText('Stash stash@{0} dropped', { exact: true }).waitFor();
    await stash.getByText('No stashed changes.').waitFor();
    assert.equal(git(work, ['stash', 'list']), '');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a stale index.lock shows as stale and "Clear stale locks" removes it', async () => {
    const lock = path.join(work, '.git', 'index.lock');
    fs.writeFileSync(lock, 'left behind');
    const old = new Date(Date.now() - 11 * 60 * 1000);
    fs.utimesSync(lock, old, old);
    const { page, problems } = await openShell(admin);
    const locks = region(page, 'Lock files');
    const row = locks.getByRole('listitem').filter({ hasText: 'index.lock' });
    await row.getByText('stale', { exact: true }).waitFor();
    await screenshot(page, 'git-stale-lock-desktop');
    await locks.getByRole('button', { name: 'Clear stale locks' }).click();
    await locks.getByText('Removed 1 stale lock file(s)', { exact: true }).waitFor();
    // The console's own status reads may hold a fresh index.lock for a
    // moment; the stale one is gone.
    assert.ok(!fs.existsSync(lock) || fs.readFileSync(lock, 'utf8') !== 'left behind', 'the stale lock was removed');
    await locks.getByText('No lock files.').waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('"Switch" follows a remote branch; on a dirty tree the console\'s text and counts show', async () => {
    const { page, problems } = await openShell(admin);
    const branches = region(page, 'Branches');
    // The clone tracks its default branch only; fetching all brings the rest.
    await branches.getByRole('button', { name: 'Fetch all branches' }).click();
    await branches.getByText('All remote branches are now tracked and fetched', { exact: true }).waitFor();
    const remoteFeature = branches.getByRole('listitem').filter({ has: page.getByText('origin/feature', { exact: true }) });
    await remoteFeature.getByRole('button', { name: 'Switch' }).click();
    await branches.getByText('Git branch switched', { exact: true }).waitFor();
    await stateShows(page, 'feature');
    assert.equal(git(work, ['branch', '--show-current']), 'feature');
    await screenshot(page, 'git-branches-desktop');

    fs.writeFileSync(path.join(work, 'feature.txt'), 'changed\n');
    await stateShows(page, 'Uncommitted changes');
    const localMain = branches.getByRole('listitem').filter({ has: page.getByText('main', { exact: true }) }).first();
    await localMain.getByRole('button', { name: 'Switch' }).click();
    const alert = branches.getByRole('alert');
    await alert.getByText('The active project has local changes. Commit, discard, or resolve them before switching branches.').waitFor();
    await alert.getByText('1 modified file, 0 untracked files.').waitFor();
    await screenshot(page, 'git-switch-refused-desktop');
    assert.equal(git(work, ['branch', '--show-current']), 'feature');
    await stateShows(page, 'feature');

    git(work, ['checkout', '--', 'feature.txt']);
    await stateShows(page, 'Clean');
    await localMain.getByRole('button', { name: 'Switch' }).click();
    await stateShows(page, 'main');
    assert.equal(git(work, ['branch', '--show-current']), 'main');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('every action is reachable by Tab with a visible focus, and the phone layout stays on screen', async () => {
    const { page, problems } = await openShell(admin);
    await stateShows(page, 'main');
    await region(page, 'Branches').getByText('origin/feature').waitFor();
    const reached = new Set();
    const unmarked = [];
    for (let i = 0; i < 120; i += 1) {
      await page.keyboard.press('Tab');
      const focus = await page.evaluate(() => {
        const node = document.activeElement;
        if (!node || node === document.body) return null;
        const style = getComputedStyle(node);
        return {
          name: (node.getAttribute('aria-label') || node.textContent || '').trim(),
          tag: node.tagName,
          visible: node.matches(':focus-visible') && style.outlineStyle !== 'none' && style.outlineWidth !== '0px',
        };
      });
      if (!focus) continue;
      if (focus.tag === 'BUTTON') reached.add(focus.name);
      if (!focus.visible) unmarked.push(`${focus.tag} ${focus.name}`);
    }
    for (const name of ['Commit', 'Merge', 'Rebase', 'Stash changes', 'Switch', 'Fetch all branches',
      'Check remote', 'Commit & sync', 'Stash & sync', 'Clear stale locks']) {
      assert.ok(reached.has(name), `${name} is reachable by Tab (reached: ${[...reached].join(', ')})`);
    }
    assert.deepEqual(unmarked, [], 'every focused control shows its focus');

    for (const theme of ['light', 'dark']) {
      const phone = await openPage(admin, `${konsole.url}/shell.html`, { viewport: VIEWPORTS.phone, theme });
      await stateShows(phone.page, 'main');
      const overflow = await phone.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${theme}: the page is ${overflow}px wider than the screen`);
      await screenshot(phone.page, `git-${theme}-phone`);
      assert.deepEqual(phone.problems, []);
      await phone.page.close();
    }
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('a user without "shell:write"', () => {
  test('sees the sandbox text in the state card and no write action', async () => {
    const projects = await (await admin.request.get(`${konsole.url}/api/admin/projects`)).json();
    const app = projects.data.find((p) => p.project_name === 'app');
    const created = await admin.request.post(`${konsole.url}/api/admin/users`, {
      data: {
        username: READER.username, email: READER.email, password: READER.password, role: 'developer', enabled: true,
        terminal_access: 'read', files_access: 'read',
        project_ids: [app.id],
        project_permissions: [{ project_id: app.id, global_access: 'read', file_access: 'read', git_access: 'read', docker_access: 'none' }],
      },
    });
    const body = await created.json();
    assert.equal(body.success, true, JSON.stringify(body));
    const context = await browser.newContext();
    const user = await signInByAPI(context, konsole.url, READER);
    assert.ok(!user.permissions?.includes('shell:write'));

    const { page, problems } = await openShell(context);
    await region(page, 'Git state').getByRole('alert')
      .getByText('Project terminal requires an OS sandbox; this platform is unsupported').waitFor();
    for (const name of ['Commit', 'Merge', 'Rebase', 'Stash changes', 'Switch', 'Fetch all branches', 'Check remote',
      'Commit & sync', 'Stash & sync', 'Clear stale locks', 'Continue', 'Abort', 'Use ours', 'Drop']) {
      assert.equal(await page.getByRole('button', { name, exact: true }).count(), 0, `${name} is not offered`);
    }
    assert.equal(await region(page, 'Stashes').count(), 0, 'no empty lists beside a refused state');
    await screenshot(page, 'git-reader-desktop');
    assert.deepEqual(problems, []);
    await context.close();
  });
});

describe('the choice of project', () => {
  test('is kept in the URL when there are several', async () => {
    const created = await admin.request.post(`${konsole.url}/api/admin/projects`, {
      data: { git_repo: remotes.urlOf('other'), default_branch: 'main', project_root_path: 'other', project_name: 'other' },
    });
    assert.equal((await created.json()).success, true);
    const other = path.join(konsole.rootPath, 'other');

    const { page, problems } = await openShell(admin);
    await page.getByText('Choose a project to see its git state.').waitFor();
    assert.equal(await page.getByLabel('Project').inputValue(), '');
    await page.getByLabel('Project').selectOption(other);
    await stateShows(page, 'main');
    assert.equal(new URL(page.url()).searchParams.get('project'), other);
    await page.reload();
    await stateShows(page, 'main');
    assert.equal(await page.getByLabel('Project').inputValue(), other);
    assert.deepEqual(problems.filter((p) => !p.includes('ERR_ABORTED')), []);
    await page.close();
  });
});

// The same page at phone width, in a tab of its own.
async function phoneCopy(page) {
  const copy = await openPage(page.context(), page.url(), { viewport: VIEWPORTS.phone });
  await copy.page.getByText('both-modified').first().waitFor();
  page.once('close', () => copy.page.close().catch(() => {}));
  return copy.page;
}
