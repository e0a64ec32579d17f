// The overview's Docker cards and the dashboard's containers, images and
// Docker system against the real console, with the fake docker first on its
// PATH: counters and usage come from its scenario, actions land in its call
// log. A user without Docker access sees a quiet notice and no dashboard.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { ADMIN, startConsole, startGitDaemon } from './console.mjs';
import { launchBrowser, openPage, screenshot, signInByAPI, tabTo, VIEWPORTS } from './harness.mjs';

const NO_DOCKER = { username: 'nadia', password: 'nadia password 1', email: 'nadia@example.test' };
const NO_ACCESS = 'Docker access is not enabled for any assigned project';
const XSS = '<img src=x onerror=window.__xss=1>';

const lines = (n) => Array.from({ length: n }, (_, i) => `id${i}`).join('\n') + '\n';

const containerLine = (c) => JSON.stringify({ ID: c.id, Names: c.name, Image: c.image, Status: c.status, Ports: c.ports, State: c.state });
const CONTAINERS = [
  { id: 'a1', name: 'web', image: 'nginx:1.27', status: 'Up 2 hours', ports: '0.0.0.0:8080->80/tcp', state: 'running' },
  { id: 'b2', name: 'job', image: XSS, status: 'Exited (0) 3 hours ago', ports: '', state: 'exited' },
];
const IMAGES = [
  { ID: 'sha256:0123456789abcdef', Repository: 'nginx', Tag: '1.27', Digest: '', CreatedSince: '2 weeks ago', Size: '190MB' },
  { ID: 'sha256:fedcba9876543210', Repository: '<none>', Tag: '<none>', Digest: '', CreatedSince: '3 days ago', Size: '12MB' },
];
const INSPECT = JSON.stringify([{ Id: 'b2', Name: '/job', State: { Status: 'exited' } }], null, 2);

// The host as the scenario draws it; `counters` gives ps, ps -a, images and
// the disk total.
function scenario({ counters = [2, 3, 4, '2.5GB'] } = {}) {
  const [running, all, images, disk] = counters;
  return [
    { program: 'docker', exact: ['ps', '-q'], stdout: lines(running) },
    { program: 'docker', exact: ['ps', '-a', '-q'], stdout: lines(all) },
    { program: 'docker', exact: ['images', '-q'], stdout: lines(images) },
    { program: 'docker', prefix: ['system', 'df', '--format'], stdout: `TYPE TOTAL SIZE\nTotal 9 ${disk}\n` },
    { program: 'docker', pattern: '^compose -f \\S+ ps -q$', stdout: 'c1\nc2\n' },
    { program: 'docker', prefix: ['stats', '--no-stream'], stdout: '1.25%|64MiB / 1GiB\n2.50%|64MiB / 1GiB\n' },
    { program: 'docker', exact: ['container', 'ls', '--all', '--format', 'json'], stdout: `${CONTAINERS.map(containerLine).join('\n')}\n` },
    { program: 'docker', exact: ['image', 'ls', '--format', 'json'], stdout: `${IMAGES.map((i) => JSON.stringify(i)).join('\n')}\n` },
    { program: 'docker', exact: ['inspect', 'job'], stdout: `${INSPECT}\n` },
    { program: 'docker', exact: ['rm', 'job'], stdout: 'job\n' },
    { program: 'docker', prefix: ['pull'], stdout: 'latest: Pulling from library/alpine\nStatus: Downloaded newer image\n' },
    { program: 'docker', exact: ['version'], stdout: 'Client: Docker Engine - Fake\n Version: 27.0.0\n' },
    { program: 'docker', prefix: ['volume', 'prune'], stdout: 'Total reclaimed space: 0B\n' },
  ];
}

let remotes;
let konsole;
let browser;
let admin;

before(async () => {
  remotes = await startGitDaemon(['shop']);
  konsole = await startConsole({
    name: 'docker',
    docker: scenario(),
    // The usage cache follows the scenario quickly.
    env: { TOLVANE_OVERVIEW_INTERVAL: '1s' },
  });
  browser = await launchBrowser();
  admin = await browser.newContext();
  await signInByAPI(admin, konsole.url, ADMIN);
  const created = await admin.request.post(`${konsole.url}/api/admin/projects`, {
    data: { git_repo: remotes.urlOf('shop'), default_branch: 'main', project_root_path: 'shop', project_name: 'shop' },
  });
  const body = await created.json();
  assert.equal(body.success, true, JSON.stringify(body));
  fs.writeFileSync(path.join(konsole.rootPath, 'shop', 'compose.yaml'), 'services:\n  web:\n    image: nginx\n');
  const shop = body.data;
  const user = await admin.request.post(`${konsole.url}/api/admin/users`, {
    data: {
      username: NO_DOCKER.username, email: NO_DOCKER.email, password: NO_DOCKER.password, role: 'developer', enabled: true,
      terminal_access: 'read', files_access: 'read',
      project_ids: [shop.id],
      project_permissions: [{ project_id: shop.id, global_access: 'read', file_access: 'read', git_access: 'read', docker_access: 'none' }],
    },
  });
  const userBody = await user.json();
  assert.equal(userBody.success, true, JSON.stringify(userBody));
});

after(async () => {
  await browser?.close();
  await konsole?.stop();
  await remotes?.stop();
});

const card = (page, name) => page.getByRole('region', { name, exact: true });

describe('the overview', () => {
  test('shows the counters and usage, follows the next poll, in both themes and at phone width', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/index.html`);
    const docker = card(page, 'Docker');
    await docker.locator('#docker-disk').getByText('2.5GB').waitFor();
    assert.deepEqual(await page.locator('.docker-counters dd').allTextContents(), ['2', '3', '4', '2.5GB']);
    const shop = card(page, 'Project usage').locator('tr[data-project="shop"]');
    await shop.getByText('Running').waitFor({ timeout: 30000 });
    assert.deepEqual((await shop.locator('th, td').allInnerTexts()).map((t) => t.trim()),
      ['shop', 'Running', '2', '3.75%', '128.0 MB']);
    assert.equal(await shop.locator('.usage-bar span').first().evaluate((n) => n.style.width), '100%');
    await screenshot(page, 'docker-overview-light-desktop');

    konsole.docker.setRules(scenario({ counters: [5, 6, 7, '3.1GB'] }));
    // The console's cache moves on each second; the page's next poll shows it.
    await docker.locator('#docker-disk').getByText('3.1GB').waitFor({ timeout: 30000 });
    assert.deepEqual(await page.locator('.docker-counters dd').allTextContents(), ['5', '6', '7', '3.1GB']);
    assert.ok(Number(await page.locator('#usage-chart').getAttribute('data-points')) >= 2, 'the sparkline gains a point per poll');
    assert.deepEqual(problems, []);
    await page.close();

    for (const [theme, viewport, name] of [['dark', VIEWPORTS.desktop, 'docker-overview-dark-desktop'],
      ['light', VIEWPORTS.phone, 'docker-overview-light-phone'], ['dark', VIEWPORTS.phone, 'docker-overview-dark-phone']]) {
      const shot = await openPage(admin, `${konsole.url}/index.html`, { theme, viewport });
      await shot.page.locator('tr[data-project="shop"]').getByText('Running').waitFor();
      const overflow = await shot.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${name}: the page is ${overflow}px wider than the screen`);
      await screenshot(shot.page, name);
      assert.deepEqual(shot.problems, []);
      await shot.page.close();
    }
  });

  test('a user without Docker access sees a notice, no error, and no dashboard', async () => {
    const context = await browser.newContext();
    await signInByAPI(context, konsole.url, NO_DOCKER);
    const { page, problems } = await openPage(context, `${konsole.url}/index.html`);
    const notice = page.locator('#docker-notice');
    await notice.getByText(NO_ACCESS).waitFor();
    assert.equal(await page.locator('#docker-error').isHidden(), true);
    assert.equal(await page.locator('.docker-card').getAttribute('class'), 'card docker-card', 'not styled as failed');
    assert.equal(await page.locator('#docker-counters').isHidden(), true);
    await card(page, 'Project usage').getByText('No projects with Docker access').waitFor();
    await screenshot(page, 'docker-overview-no-access');
    // The console's refusal is expected; nothing else may go wrong.
    const others = problems.filter((p) => !/403/.test(p));
    assert.deepEqual(others, []);

    await page.goto(`${konsole.url}/dashboard.html`);
    await page.waitForLoadState('networkidle');
    assert.ok(!page.url().endsWith('/dashboard.html'), `the dashboard opened: ${page.url()}`);
    assert.equal(await page.getByRole('heading', { name: 'Containers' }).count(), 0);
    await context.close();
  });
});

describe('the dashboard\'s Docker cards', () => {
  test('containers: state, inspect dialog with Escape, remove asks first', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/dashboard.html`);
    const containers = card(page, 'Containers');
    const job = containers.locator('tr[data-container="job"]');
    await job.waitFor();
    assert.equal((await job.locator('td').nth(1).innerText()).trim(), 'stopped');
    assert.equal(await job.locator('td').first().textContent(), XSS, 'values stay text');
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    // Inspect by keyboard: the dialog shows the JSON, Escape gives focus back.
    const inspect = job.getByRole('button', { name: 'Inspect job' });
    await inspect.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Inspect job' });
    await dialog.waitFor();
    assert.match(await dialog.locator('pre').textContent(), /"Name": "\/job"/);
    await screenshot(page, 'docker-inspect-dialog', { fullPage: false });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await inspect.evaluate((n) => n === document.activeElement), true, 'focus is back on Inspect');

    const before = konsole.docker.callsMatching(/^rm /).length;
    await job.getByRole('button', { name: 'Remove job' }).click();
    const ask = page.getByRole('dialog', { name: 'Remove container job?' });
    await ask.waitFor();
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached' });
    assert.equal(konsole.docker.callsMatching(/^rm /).length, before, 'Cancel runs nothing');
    await job.getByRole('button', { name: 'Remove job' }).click();
    await page.getByRole('dialog', { name: 'Remove container job?' }).getByRole('button', { name: 'Remove' }).click();
    await page.getByText('Container job remove').waitFor();
    assert.deepEqual(konsole.docker.callsMatching(/^rm /).map((c) => c.argv), [['rm', 'job']]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('images: pull posts, remove asks; system: version and a prune that asks first', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/dashboard.html`);
    const methods = [];
    page.on('request', (req) => { if (req.url().includes('/api/docker/images/')) methods.push(`${req.method()} ${new URL(req.url()).pathname}`); });
    const images = card(page, 'Images');
    await images.locator('tr[data-image="nginx:1.27"]').waitFor();
    assert.equal(await images.locator('tr[data-image="sha256:fedcba9876543210"]').count(), 1, 'an untagged image goes by its ID');
    await images.getByLabel('Image to pull').fill('alpine:3');
    await images.getByRole('button', { name: 'Pull', exact: true }).click();
    await images.locator('#images-output').getByText('Downloaded newer image').waitFor();
    assert.deepEqual(konsole.docker.callsMatching(/^pull /).map((c) => c.argv), [['pull', 'alpine:3']]);
    assert.ok(methods.includes('POST /api/docker/images/pull'), methods.join(', '));
    assert.ok(!methods.some((m) => /^GET .*\/(pull|build|remove)$/.test(m)), methods.join(', '));

    await images.getByRole('button', { name: 'Remove nginx:1.27' }).click();
    const askImage = page.getByRole('dialog', { name: 'Remove image nginx:1.27?' });
    await askImage.waitFor();
    await page.keyboard.press('Escape');
    await askImage.waitFor({ state: 'detached' });
    assert.equal(konsole.docker.callsMatching(/^rmi /).length, 0);

    const system = card(page, 'Docker system');
    await system.getByRole('button', { name: 'Version' }).click();
    await system.locator('#system-output').getByText('Docker Engine - Fake').waitFor();
    await system.getByRole('button', { name: 'Prune volumes' }).click();
    const ask = page.getByRole('dialog', { name: 'Prune volumes?' });
    await ask.getByText('all unused volumes and their data', { exact: false }).first().waitFor();
    await screenshot(page, 'docker-prune-confirm', { fullPage: false });
    await ask.getByRole('button', { name: 'Cancel' }).click();
    assert.equal(konsole.docker.callsMatching(/^volume prune/).length, 0);
    await system.getByRole('button', { name: 'Prune volumes' }).click();
    await page.getByRole('dialog', { name: 'Prune volumes?' }).getByRole('button', { name: 'Prune volumes' }).click();
    await system.locator('#system-output').getByText('Total reclaimed space').waitFor();
    assert.deepEqual(konsole.docker.callsMatching(/^volume prune/).map((c) => c.argv), [['volume', 'prune', '-f']]);

    // Keyboard alone reaches every card's controls, with visible focus.
    await page.locator('.skip-link').focus();
    for (const selector of ['#containers-refresh', 'button[aria-label="Remove web"]', '#pull-name', '#build-button',
      'button[aria-label="Remove nginx:1.27"]', 'button[data-operation="version"]', 'button[data-operation="prune"]']) {
      assert.equal(await tabTo(page, selector), true, `${selector} is reached by Tab with visible focus`);
    }
    await screenshot(page, 'docker-dashboard-light-desktop');
    assert.deepEqual(problems, []);
    await page.close();

    for (const [theme, viewport, name] of [['dark', VIEWPORTS.desktop, 'docker-dashboard-dark-desktop'],
      ['light', VIEWPORTS.phone, 'docker-dashboard-light-phone'], ['dark', VIEWPORTS.phone, 'docker-dashboard-dark-phone']]) {
      const shot = await openPage(admin, `${konsole.url}/dashboard.html`, { theme, viewport });
      await shot.page.locator('tr[data-container="web"]').waitFor();
      const overflow = await shot.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${name}: the page is ${overflow}px wider than the screen`);
      await screenshot(shot.page, name);
      assert.deepEqual(shot.problems, []);
      await shot.page.close();
    }
  });
});
