// The shell page's Compose card against the real console, with the fake
// docker first on its PATH: a project's services, ports and the clash with
// another project, the supervisor's view and its auto-start switch, the
// Compose operations with their output, Down with volumes asked first, a
// project without a Compose file, and a project user refused by the sandbox
// this platform lacks.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { ADMIN, startConsole, startGitDaemon } from './console.mjs';
import { launchBrowser, openPage, screenshot, signInByAPI, tabTo, VIEWPORTS } from './harness.mjs';

const DEVELOPER = { username: 'pat', password: 'pat password 1', email: 'pat@example.test' };
const SANDBOX_REFUSAL = 'Compose file could not be read: Project terminal requires an OS sandbox; this platform is unsupported';

// The normalised configuration Compose prints for each project's file.
const CONFIGS = {
  shop: {
    name: 'shop',
    services: {
      web: { image: 'nginx', ports: [{ mode: 'ingress', target: 80, published: '8080', protocol: 'tcp' }] },
      db: { image: 'postgres', ports: [{ mode: 'ingress', host_ip: '127.0.0.1', target: 5432, published: '5432', protocol: 'tcp' }] },
    },
  },
  blog: {
    name: 'blog',
    services: { app: { image: 'ghost', ports: [{ mode: 'ingress', target: 2368, published: '8080', protocol: 'tcp' }] } },
  },
  legacy: { name: 'legacy', services: { worker: { image: 'busybox' } } },
};
const YAML = {
  shop: 'services:\n  web:\n    image: nginx\n    ports: ["8080:80"]\n  db:\n    image: postgres\n    ports: ["127.0.0.1:5432:5432"]\n',
  blog: 'services:\n  app:\n    image: ghost\n    ports: ["8080:2368"]\n',
  legacy: 'services:\n  worker:\n    image: busybox\n',
};

function scenario() {
  return [
    ...Object.entries(CONFIGS).map(([name, config]) => ({
      program: 'docker', pattern: `/${name}/compose\\.yaml config --format json$`, stdout: `${JSON.stringify(config)}\n`,
    })),
    { program: 'docker', pattern: ' up -d', stdout: 'Container shop-web-1  Started\nContainer shop-db-1  Started\n' },
    { program: 'docker', pattern: ' down( -v)?$', stdout: 'Container shop-web-1  Removed\n' },
    { program: 'docker', pattern: ' ps$', stdout: 'NAME  STATUS\nshop-web-1  Up 1 minute\n' },
  ];
}

let remotes;
let konsole;
let browser;
let admin;
const projects = {};

async function addProject(name) {
  const created = await admin.request.post(`${konsole.url}/api/admin/projects`, {
    data: { git_repo: remotes.urlOf(name), default_branch: 'main', project_root_path: name, project_name: name },
  });
  const body = await created.json();
  assert.equal(body.success, true, JSON.stringify(body));
  projects[name] = body.data;
  if (YAML[name]) fs.writeFileSync(path.join(konsole.rootPath, name, 'compose.yaml'), YAML[name]);
}

before(async () => {
  remotes = await startGitDaemon(['shop', 'blog', 'notes', 'legacy']);
  konsole = await startConsole({
    name: 'compose',
    docker: scenario(),
    // A supervisor that gives up quickly: on this platform every repair is
    // refused by the missing sandbox, so an automatic project escalates.
    env: {
      TOLVANE_PROJECT_WATCH_INTERVAL: '1s',
      TOLVANE_PROJECT_FAILURE_THRESHOLD: '1',
      TOLVANE_PROJECT_RECOVERY_COOLDOWN: '1s',
      TOLVANE_PROJECT_RECOVERY_BACKOFF_MAX: '1s',
      TOLVANE_PROJECT_MAX_RECOVERIES_PER_WINDOW: '1',
      TOLVANE_PROJECT_STARTUP_GRACE_PERIOD: '1s',
    },
  });
  browser = await launchBrowser();
  admin = await browser.newContext();
  await signInByAPI(admin, konsole.url, ADMIN);
  for (const name of ['shop', 'blog', 'notes', 'legacy']) await addProject(name);
  const user = await admin.request.post(`${konsole.url}/api/admin/users`, {
    data: {
      username: DEVELOPER.username, email: DEVELOPER.email, password: DEVELOPER.password, role: 'developer', enabled: true,
      terminal_access: 'write', files_access: 'write',
      project_ids: [projects.shop.id],
      project_permissions: [{ project_id: projects.shop.id, global_access: 'write', file_access: 'write', git_access: 'write', docker_access: 'write' }],
    },
  });
  const body = await user.json();
  assert.equal(body.success, true, JSON.stringify(body));
});

after(async () => {
  await browser?.close();
  await konsole?.stop();
  await remotes?.stop();
});

const root = (name) => path.join(konsole.rootPath, name);

async function openCompose(context, name, options) {
  const opened = await openPage(context, `${konsole.url}/shell.html?project=${encodeURIComponent(root(name))}`, options);
  const card = opened.page.getByRole('region', { name: 'Compose', exact: true });
  return { ...opened, card };
}

describe('the Compose card, administrator', () => {
  test('services, ports, the clash with blog, auto-start and Up', async () => {
    const { page, problems, card } = await openCompose(admin, 'shop');
    await card.locator('#compose-file').getByText('compose.yaml').waitFor();
    const rows = await card.locator('.compose-services tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.children].map((c) => c.textContent)));
    assert.deepEqual(rows, [['db', '5432 → 5432/tcp', '127.0.0.1'], ['web', '8080 → 80/tcp', 'all addresses']]);
    const clash = card.locator('.compose-conflicts li[data-port="8080/tcp"]');
    assert.match(await clash.textContent(), /blog \(app\)/);
    assert.match(await clash.textContent(), /this project \(web\)/);
    assert.equal(await card.locator('.compose-scan').isHidden(), true, 'every project was read');
    await card.locator('.compose-state .badge').waitFor();

    // Keyboard: the switch is reachable and toggles with Space.
    const autoStart = card.getByRole('switch', { name: 'Automatic start/restart' });
    assert.equal(await autoStart.isChecked(), false);
    await autoStart.focus();
    await page.keyboard.press('Space');
    await page.getByText('Automatic Compose start/restart enabled for shop').waitFor();
    assert.equal(await autoStart.isChecked(), true);
    const state = await card.locator('.compose-state .badge').getAttribute('data-state');
    const runtime = await (await admin.request.get(`${konsole.url}/api/docker/project-services`,
      { params: { project_root_path: root('shop') } })).json();
    assert.equal(runtime.data.runtime.auto_start, true);
    assert.ok(state, 'the badge names a state');

    await card.getByRole('button', { name: 'Up', exact: true }).click();
    await card.locator('.compose-output').getByText('Container shop-db-1  Started').waitFor();
    assert.ok(konsole.docker.callsMatching(/ up -d$/).length >= 1);
    await page.locator('.skip-link').focus();
    for (const selector of ['#compose-auto-start', 'button[data-operation="up"]', '#compose-rebuild',
      '#compose-remove-volumes', 'button[data-operation="validate"]', 'button[aria-label="Copy the output"]']) {
      assert.equal(await tabTo(page, selector), true, `${selector} is reached by Tab with visible focus`);
    }
    await screenshot(page, 'compose-admin-light-desktop');
    assert.deepEqual(problems, []);
    await page.close();

    for (const [theme, viewport, name] of [['dark', VIEWPORTS.desktop, 'compose-admin-dark-desktop'],
      ['light', VIEWPORTS.phone, 'compose-admin-light-phone'], ['dark', VIEWPORTS.phone, 'compose-admin-dark-phone']]) {
      const shot = await openCompose(admin, 'shop', { theme, viewport });
      await shot.card.locator('.compose-conflicts li').first().waitFor();
      const overflow = await shot.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${name}: the page is ${overflow}px wider than the screen`);
      await screenshot(shot.page, name);
      assert.deepEqual(shot.problems, []);
      await shot.page.close();
    }
  });

  test('Down with "Remove volumes" asks first naming shop; Cancel runs nothing', async () => {
    const { page, problems, card } = await openCompose(admin, 'shop');
    await card.locator('#compose-file').getByText('compose.yaml').waitFor();
    await card.getByLabel('Remove volumes').check();
    const before = konsole.docker.callsMatching(/ down/).length;
    await card.getByRole('button', { name: 'Down', exact: true }).click();
    const ask = page.getByRole('dialog', { name: 'Remove the volumes of shop?' });
    await ask.waitFor();
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached' });
    assert.equal(konsole.docker.callsMatching(/ down/).length, before, 'Cancel runs nothing');
    await card.getByRole('button', { name: 'Down', exact: true }).click();
    await page.getByRole('dialog', { name: 'Remove the volumes of shop?' })
      .getByRole('button', { name: 'Down and remove volumes' }).click();
    await card.locator('.compose-output').getByText('Removed').waitFor();
    const downs = konsole.docker.callsMatching(/ down/);
    assert.equal(downs.length, before + 1);
    assert.deepEqual(downs.at(-1).argv.slice(-2), ['down', '-v']);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a project without a Compose file says so, its operations disabled', async () => {
    const { page, problems, card } = await openCompose(admin, 'notes');
    await card.getByText('This project has no Compose file').waitFor();
    for (const name of ['Up', 'Down', 'Logs', 'Status', 'Validate']) {
      assert.equal(await card.getByRole('button', { name, exact: true }).isDisabled(), true, `${name} is disabled`);
    }
    assert.equal(await card.locator('.compose-state .badge').getAttribute('data-state'), 'not_configured');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a project the supervisor escalated shows the banner', async () => {
    const on = await admin.request.put(`${konsole.url}/api/docker/project-auto-start`,
      { data: { project_root_path: root('legacy'), enabled: true } });
    assert.equal((await on.json()).success, true);
    // Waits for the supervisor's checks and failed repairs (bounded, for a
    // supervisor that never escalates).
    const limit = Date.now() + 120_000;
    for (;;) {
      assert.ok(Date.now() < limit, 'the supervisor did not escalate legacy');
      const reply = await (await admin.request.get(`${konsole.url}/api/docker/project-services`,
        { params: { project_root_path: root('legacy') } })).json();
      if (reply.data?.runtime?.state === 'manual_intervention_required') break;
      await new Promise((resolve) => { setTimeout(resolve, 200); });
    }
    const { page, problems, card } = await openCompose(admin, 'legacy');
    await card.getByRole('alert').getByText('Automatic repair is paused for this project.').waitFor();
    assert.match(await card.locator('.compose-escalated').textContent(), /switch automatic start\/restart off and on/);
    assert.equal(await card.locator('.compose-state .badge').getAttribute('data-state'), 'manual_intervention_required');
    await screenshot(page, 'compose-escalated');
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('the Compose card, project user', () => {
  test('Up shows the sandbox refusal; no auto-start switch and no "Remove volumes"', async () => {
    const context = await browser.newContext();
    const user = await signInByAPI(context, konsole.url, DEVELOPER);
    assert.ok(!user.permissions?.includes('volume:destroy'));
    const { page, problems, card } = await openCompose(context, 'shop');
    await card.locator('#compose-file').getByText('compose.yaml').waitFor();
    assert.equal(await card.getByRole('switch').count(), 0);
    assert.equal(await card.getByLabel('Remove volumes').count(), 0);
    await card.getByRole('button', { name: 'Up', exact: true }).click();
    await card.locator('#compose-op-error').getByText(SANDBOX_REFUSAL).waitFor();
    await screenshot(page, 'compose-developer-refused');
    // The refusal of Up is the one failed request.
    assert.deepEqual(problems.filter((p) => !/\/api\/docker\/compose\/up/.test(p) && !/status of 403/.test(p)), []);
    await context.close();
  });
});
