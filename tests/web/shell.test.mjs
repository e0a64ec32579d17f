// The shell page of the real console, on a project it cloned from a git
// daemon on loopback: commands and their exit codes in the terminal view,
// presets, Stop, the interactive shell that this build cannot start, a
// project member watching the administrator's session live, the running
// operations list, and AI suggestions from a loopback stand-in of the
// Messages API that only fill the command field.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import { ADMIN, startConsole, startGitDaemon } from './console.mjs';
import { launchBrowser, openPage, screenshot, signInByAPI, VIEWPORTS } from './harness.mjs';

const MEMBER = { username: 'mia', email: 'mia@example.test', password: 'mia member password' };

let konsole;
let remotes;
let browser;
let admin;
let member;
let shopRoot;

before(async () => {
  remotes = await startGitDaemon(['shop']);
  konsole = await startConsole({ name: 'shell', env: { ANTHROPIC_API_KEY: undefined } });
  browser = await launchBrowser();
  admin = await browser.newContext();
  await signInByAPI(admin, konsole.url, ADMIN);
  const made = await admin.request.post(`${konsole.url}/api/admin/projects`, {
    data: { git_repo: remotes.urlOf('shop'), default_branch: 'main', project_root_path: 'shop', project_name: 'shop' },
  });
  assert.equal(made.status(), 201, await made.text());
  const project = (await made.json()).data;
  shopRoot = `${konsole.rootPath}/shop`;
  const user = await admin.request.post(`${konsole.url}/api/admin/users`, {
    data: {
      ...MEMBER, role: 'developer', terminal_access: 'write', files_access: 'write',
      project_ids: [project.id],
      project_permissions: [{ project_id: project.id, global_access: 'write', file_access: 'write', git_access: 'read', docker_access: 'none' }],
    },
  });
  assert.equal(user.status(), 201, await user.text());
  member = await browser.newContext();
  await signInByAPI(member, konsole.url, MEMBER);
});

after(async () => {
  await browser?.close();
  await konsole?.stop();
  await remotes?.stop();
});

// The text the terminal view shows (xterm's DOM rows).
const termText = (page, id = 'term') => page.locator(`#${id} .xterm-rows`).innerText();
async function waitForTerm(page, pattern, id = 'term') {
  await page.waitForFunction(([sel, source]) => new RegExp(source).test(document.querySelector(sel)?.innerText || ''),
    [`#${id} .xterm-rows`, pattern.source], { timeout: 30000 });
}

async function openShell(context, options) {
  const opened = await openPage(context, `${konsole.url}/shell.html`, options);
  await opened.page.locator('#term-live').getByText('Live').waitFor();
  return opened;
}

async function pickShop(page) {
  await page.getByLabel('Project', { exact: true }).selectOption(shopRoot);
  await page.locator('#presets').getByRole('button', { name: 'git status' }).waitFor();
}

async function run(page, line) {
  await page.getByLabel('Command', { exact: true }).fill(line);
  await page.getByLabel('Command', { exact: true }).press('Enter');
}

describe('the shell page', () => {
  test('runs commands and presets in the picked project, with exit codes and Stop', async () => {
    const { page, problems } = await openShell(admin);
    await pickShop(page);
    assert.equal(new URL(page.url()).searchParams.get('project'), shopRoot, 'the choice is kept in the address');

    await run(page, 'echo hello-from-the-shell-page');
    await waitForTerm(page, /hello-from-the-shell-page/);
    await waitForTerm(page, /exit code 0/);
    await run(page, 'echo failing >&2; exit 3');
    await waitForTerm(page, /exit code 3/);

    // The "git status" preset of the default commands.md written on this visit.
    await page.locator('#presets').getByRole('button', { name: 'git status' }).click();
    await waitForTerm(page, /On branch main/);
    assert.equal(await page.locator('#presets').getByRole('button', { name: 'git status' }).getAttribute('title'),
      'Show the working tree status');
    assert.ok(await page.getByText('From commands.md').isVisible());

    // History: the arrow key brings back the last command.
    await page.getByLabel('Command', { exact: true }).press('ArrowUp');
    assert.equal(await page.getByLabel('Command', { exact: true }).inputValue(), 'echo failing >&2; exit 3');

    await run(page, 'sleep 30');
    const stop = page.getByRole('button', { name: 'Stop' });
    await page.waitForFunction(() => !document.getElementById('term-stop').disabled);
    await stop.click();
    await waitForTerm(page, /exit code -1/);
    await screenshot(page, 'shell-terminal-light-desktop');

    // Reloading the address opens the same project.
    await page.reload();
    await page.locator('#presets').getByRole('button', { name: 'git status' }).waitFor();
    assert.equal(await page.getByLabel('Project', { exact: true }).inputValue(), shopRoot);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('offers no suggestions without a key, and its shell tab fails once without retrying', async () => {
    const { page, problems } = await openShell(admin, { theme: 'dark' });
    await pickShop(page);
    const suggest = page.getByRole('button', { name: 'Suggest' });
    assert.ok(await suggest.isDisabled());
    await screenshot(page, 'shell-dark-desktop');

    const shells = [];
    page.on('websocket', (ws) => { if (ws.url().includes('/ws/shell')) shells.push(ws.url()); });
    await page.getByRole('tab', { name: 'Interactive shell' }).click();
    await page.getByRole('button', { name: 'Start shell' }).click();
    await page.locator('#shell-error').getByText('Failed to start shell: unsupported').waitFor();
    await page.locator('#shell-state').getByText('Closed').waitFor();
    await page.waitForTimeout(3000);
    assert.equal(shells.length, 1, 'one attempt, no reconnect loop');
    await screenshot(page, 'shell-interactive-refused');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a project member watches the administrator\'s session live', async () => {
    const { page: adminPage } = await openShell(admin);
    await pickShop(adminPage);
    await run(adminPage, 'echo first-line');
    await waitForTerm(adminPage, /first-line/);

    const { page, problems } = await openShell(member, { viewport: VIEWPORTS.phone });
    await page.getByRole('tab', { name: 'Sessions' }).click();
    assert.ok(await page.getByRole('tab', { name: 'Running operations' }).isHidden());
    const row = page.locator('#sessions-body tr').filter({ hasText: ADMIN.username });
    await row.first().waitFor();
    await row.first().getByRole('button', { name: /^Watch/ }).click();
    await waitForTerm(page, /first-line/, 'watch-term');
    await run(adminPage, 'echo watched-live-line');
    await waitForTerm(page, /watched-live-line/, 'watch-term');
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow}px wider than the screen`);
    await screenshot(page, 'shell-watch-phone');
    assert.deepEqual(problems, []);
    await page.close();
    await adminPage.close();
  });

  test('the administrator kills a running operation after naming it once', async () => {
    const { page, problems } = await openShell(admin);
    await pickShop(page);
    await run(page, 'sleep 45');
    await page.waitForFunction(() => !document.getElementById('term-stop').disabled);
    await page.getByRole('tab', { name: 'Running operations' }).click();
    const row = page.locator('#operations-body tr').filter({ hasText: 'sleep 45' });
    await row.waitFor();
    assert.ok(await page.locator('#operations-body tr').filter({ hasText: 'Tolvane Manager service' }).isVisible());
    await row.getByRole('button', { name: /^Kill/ }).click();
    const dialog = page.getByRole('dialog', { name: 'Kill this command?' });
    await dialog.getByText('sleep 45', { exact: false }).waitFor();
    await screenshot(page, 'shell-confirm-kill', { fullPage: false });
    await dialog.getByRole('button', { name: 'Kill' }).click();
    await page.locator('.toast').getByText(/^Process proc_\d+ killed$/).waitFor();
    await page.getByRole('tab', { name: 'Terminal' }).click();
    await waitForTerm(page, /exit code -1/);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('AI suggestions', () => {
  let fake;
  let withKey;
  let context;
  const asked = [];
  let answer = 'docker ps -a';

  before(async () => {
    fake = http.createServer((req, res) => {
      let body = '';
      req.on('data', (chunk) => { body += chunk; });
      req.on('end', () => {
        asked.push({ url: req.url, key: req.headers['x-api-key'], body: JSON.parse(body) });
        res.setHeader('Content-Type', 'application/json');
        res.end(JSON.stringify({ content: [{ type: 'text', text: `\`\`\`bash\n${answer}\n\`\`\`` }] }));
      });
    });
    await new Promise((resolve) => fake.listen(0, '127.0.0.1', resolve));
    withKey = await startConsole({
      name: 'shell-suggest',
      env: { ANTHROPIC_API_KEY: 'sk-web-test', ANTHROPIC_BASE_URL: `http://127.0.0.1:${fake.address().port}` },
    });
    context = await browser.newContext();
    await signInByAPI(context, withKey.url, ADMIN);
  });

  after(async () => {
    await withKey?.stop();
    await new Promise((resolve) => fake?.close(resolve));
  });

  test('fills the command field and runs nothing', async () => {
    const { page, problems } = await openPage(context, `${withKey.url}/shell.html`);
    await page.locator('#term-live').getByText('Live').waitFor();
    const suggest = page.getByRole('button', { name: 'Suggest' });
    await page.waitForFunction(() => !document.getElementById('suggest-run').disabled);
    await page.getByLabel('Describe a task').fill('list every container');
    await suggest.click();
    await page.waitForFunction(() => document.getElementById('command-input').value === 'docker ps -a');
    assert.equal(asked.length, 1);
    assert.equal(asked[0].url, '/v1/messages');
    assert.equal(asked[0].key, 'sk-web-test');
    assert.equal(asked[0].body.messages[0].content[0].text, 'list every container');
    assert.doesNotMatch(await termText(page), /docker ps/, 'nothing ran');
    await screenshot(page, 'shell-suggestion');

    answer = '# unable to convert request';
    await page.getByLabel('Command', { exact: true }).fill('');
    await page.getByLabel('Describe a task').fill('make coffee');
    await suggest.click();
    await page.locator('#suggest-status').getByText('No suggestion', { exact: true }).waitFor();
    assert.equal(await page.getByLabel('Command', { exact: true }).inputValue(), '');
    assert.deepEqual(problems, []);
    await page.close();
  });
});
