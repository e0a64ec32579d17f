// The shell page's Auto-Pull card and Cloudflare cache purge against the real
// console: a project cloned from the git daemon on loopback, whose runs fail
// in this build on the missing project sandbox; the settings form with its
// refusals and the confirmation of disruptive commands; Run now; a reader
// who sees the runtime only; the purge reaching a fake Cloudflare API
// through a CONNECT proxy on loopback.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { ADMIN, startConsole, startGitDaemon } from './console.mjs';
import { launchBrowser, openPage, screenshot, screenshotDir, signInByAPI, VIEWPORTS } from './harness.mjs';
import { CLOUDFLARE_HOST, startCloudFakes } from './tools/cloud_fakes.mjs';

// A developer whose role reads projects and shells but holds neither
// "autopull:manage" nor "shell:write".
const READER = { username: 'rita', password: 'rita password 1', email: 'rita@example.test' };
const READER_ROLE = { developer: { name: 'Developer', permissions: ['index:read', 'shell:read', 'file:read'] } };

let remotes;
let fakes;
let konsole;
let browser;
let admin;

before(async () => {
  remotes = await startGitDaemon(['app']);
  fakes = await startCloudFakes();
  konsole = await startConsole({
    name: 'autopull',
    env: {
      ...fakes.env(),
      TOLVANE_CLOUDFLARE_API_TOKEN: 'cf-test-token',
      TOLVANE_CLOUDFLARE_ZONE_ID: 'zone0123',
      TOLVANE_CLOUDFLARE_RECORD_NAME: 'app.example.test',
      TOLVANE_ROLES_JSON: JSON.stringify(READER_ROLE),
    },
  });
  browser = await launchBrowser();
  admin = await browser.newContext();
  await signInByAPI(admin, konsole.url, ADMIN);
  const created = await admin.request.post(`${konsole.url}/api/admin/projects`, {
    data: { git_repo: remotes.urlOf('app'), default_branch: 'main', project_root_path: 'app', project_name: 'app' },
  });
  const body = await created.json();
  assert.equal(body.success, true, JSON.stringify(body));
});

after(async () => {
  await browser?.close();
  await konsole?.stop();
  await fakes?.stop();
  await remotes?.stop();
});

const card = (page) => page.locator('#autopull-card');

// The problems of a page minus the refusals a test provoked on purpose.
// (Chromium logs each refused request as a console error too.)
const unexpected = (problems, ...statuses) => problems.filter((p) => !statuses.some((s) =>
  p.startsWith(`HTTP ${s}:`) || p.includes(`the server responded with a status of ${s} `)));

// A picture of one card in both themes at desktop and phone width.
async function cardShots(context, selector, name) {
  for (const theme of ['light', 'dark']) {
    for (const [size, viewport] of Object.entries(VIEWPORTS)) {
      const { page } = await openPage(context, `${konsole.url}/shell.html`, { theme, viewport });
      const node = page.locator(selector);
      await node.waitFor();
      // Cut from the whole page: the sticky header stays at the top
      // instead of covering a card scrolled under it.
      const box = await node.boundingBox();
      await page.screenshot({ path: path.join(screenshotDir(), `${name}-${theme}-${size}.png`), fullPage: true, clip: box });
      await page.close();
    }
  }
}

describe('the Auto-Pull card as the administrator', () => {
  test('is off, refuses shell operators, confirms disruptive commands, then shows the failed run', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/shell.html`);
    await card(page).getByRole('heading', { name: 'Auto-Pull', exact: true }).waitFor();
    await card(page).getByText('Auto-Pull is off for this project', { exact: true }).waitFor();
    assert.equal(await card(page).locator('[data-autopull]').getAttribute('data-autopull'), 'off');
    await card(page).getByText(`Incident mail goes to ${ADMIN.email}`).waitFor();
    await cardShots(admin, '#autopull-card', 'autopull-off');

    await page.getByRole('switch', { name: 'Auto-Pull' }).check();
    await page.getByRole('switch', { name: 'Auto-deploy' }).check();
    await page.getByLabel('Deployment mode').selectOption('custom');
    const commands = page.getByLabel('Commands', { exact: true });
    await commands.fill('npm ci; npm run build');
    await card(page).getByRole('button', { name: 'Save', exact: true }).click();
    await page.locator('#autopull-form-error').getByText('custom command 1 uses an unsupported shell operator').waitFor();
    assert.equal(await commands.getAttribute('aria-invalid'), 'true');

    // A disruptive command asks first; Escape keeps everything as it was
    // and gives the focus back to Save.
    await commands.fill('rm -rf build');
    const save = card(page).getByRole('button', { name: 'Save', exact: true });
    await save.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Save disruptive commands?' });
    await dialog.waitFor();
    assert.ok(await dialog.getByText('rm -rf build', { exact: true }).isVisible());
    await screenshot(page, 'autopull-confirm', { fullPage: false });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    await page.waitForFunction(() => document.activeElement?.textContent?.trim() === 'Save');
    const still = await (await admin.request.get(`${konsole.url}/api/git/auto-pull`, {
      params: { project_root_path: path.join(konsole.rootPath, 'app') },
    })).json();
    assert.equal(still.data.enabled, false, 'cancelling saves nothing');

    await save.click();
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Save commands' }).click();
    await page.locator('.toast').getByText('Auto-Pull enabled for app').waitFor();
    assert.equal(await card(page).locator('[data-autopull]').getAttribute('data-autopull'), 'on');

    // The engine runs the project at once; in this build the run fails on
    // the missing sandbox and the card's next poll shows it with a next run.
    await card(page).locator('.autopull-message').filter({ hasText: /sandbox/ }).waitFor({ timeout: 60_000 });
    await card(page).locator('[data-status="FAILED"]').first().waitFor();
    const next = card(page).locator('xpath=.//dt[normalize-space()="Next run"]/following-sibling::dd[1]//time');
    await next.waitFor();
    assert.match(await next.getAttribute('title'), /Z \(UTC\)$/);
    assert.equal(await card(page).locator('xpath=.//dt[normalize-space()="Mode"]/following-sibling::dd[1]').textContent(), 'custom (1 custom command)');

    await card(page).getByRole('button', { name: 'Run now' }).click();
    const outcome = card(page).locator('.autopull-run-outcome');
    await outcome.waitFor();
    assert.equal(await outcome.locator('code').first().textContent(), 'error');
    assert.match(await card(page).locator('.autopull-run-message').textContent(), /sandbox/);
    await screenshot(page, 'autopull-run-now');
    await cardShots(admin, '#autopull-card', 'autopull-failed');
    // The two refusals of the form are the ones this test asks for.
    assert.deepEqual(unexpected(problems, 400), []);
    await page.close();
  });
});

describe('the cache purge', () => {
  test('asks once, opens and closes from the keyboard, then reaches Cloudflare', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/shell.html`);
    const purge = page.getByRole('button', { name: 'Purge Cloudflare cache' });
    await purge.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Purge the Cloudflare cache?' });
    await dialog.waitFor();
    assert.ok(await dialog.getByText(/whole zone's cache is emptied/).isVisible());
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Purge Cloudflare cache');
    assert.equal(fakes.requests(CLOUDFLARE_HOST).length, 0, 'cancelling sends nothing');

    await page.keyboard.press('Enter');
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Purge cache' }).click();
    await page.locator('#purge-card').getByText('Cloudflare cache purged successfully', { exact: true }).waitFor();
    const calls = fakes.requests(CLOUDFLARE_HOST);
    assert.equal(calls.length, 1);
    assert.equal(calls[0].method, 'POST');
    assert.equal(calls[0].url, '/client/v4/zones/zone0123/purge_cache');
    assert.equal(calls[0].headers.authorization, 'Bearer cf-test-token');
    assert.deepEqual(JSON.parse(calls[0].body), { purge_everything: true });
    assert.deepEqual(fakes.proxyTargets(), [`${CLOUDFLARE_HOST}:443`]);
    await cardShots(admin, '#purge-card', 'purge');
    assert.deepEqual(unexpected(problems), []);
    await page.close();
  });
});

describe('a reader without "autopull:manage"', () => {
  test('sees the runtime, and neither the form nor the purge', async () => {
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
    assert.ok(!user.permissions.includes('autopull:manage') && !user.permissions.includes('shell:write'));

    const { page, problems } = await openPage(context, `${konsole.url}/shell.html`);
    await card(page).locator('.autopull-message').filter({ hasText: /sandbox/ }).waitFor();
    assert.equal(await card(page).locator('[data-autopull]').getAttribute('data-autopull'), 'on');
    assert.equal(await card(page).getByText(`Enabled by`).count() > 0, true);
    for (const name of ['Save', 'Run now', 'Purge Cloudflare cache']) {
      assert.equal(await page.getByRole('button', { name, exact: true }).count(), 0, `${name} is not offered`);
    }
    assert.equal(await page.getByRole('switch', { name: 'Auto-Pull' }).count(), 0);
    assert.ok(await page.locator('#purge-card').isHidden());
    await screenshot(page, 'autopull-reader');
    // Other cards of the page meet refusals of their own for this role.
    assert.deepEqual(unexpected(problems, 403), []);
    await context.close();
  });
});
