// Administration through the settings page of the real console, and what it
// changes for others: the administrator registers a project (a repository
// served by git daemon on loopback, cloned by the console) and creates a user
// with a role and rights in that project; the user signs in in a browser of
// their own and is offered, and let into, only the pages their role allows;
// the audit page shows the creation and follows another browser's change
// live; deleting asks first; values from the API stay text.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ADMIN, startConsole, startGitDaemon } from './console.mjs';
import { launchBrowser, openPage, screenshot, signInByAPI, signInThroughForm, VIEWPORTS } from './harness.mjs';

const DEVELOPER = { username: 'dana', password: 'dana password 1', email: 'dana@example.test' };

// The nine pages, in navigation order, and their titles.
const PAGES = [
  ['/index.html', 'Overview'], ['/dashboard.html', 'Dashboard'], ['/shell.html', 'Shell'],
  ['/files.html', 'Files'], ['/scheduler.html', 'Task Scheduler'], ['/daemons.html', 'Daemons'],
  ['/audit.html', 'Audit Log'], ['/reports.html', 'Activity & Reports'], ['/settings.html', 'Settings'],
];

let konsole;
let remotes;
let browser;
let admin; // the administrator's browser

before(async () => {
  remotes = await startGitDaemon(['shop']);
  konsole = await startConsole({ name: 'administration' });
  browser = await launchBrowser();
  admin = await browser.newContext();
  await signInByAPI(admin, konsole.url, ADMIN);
});

after(async () => {
  await browser?.close();
  await konsole?.stop();
  await remotes?.stop();
});

// The row of a table body that holds text.
const rowWith = (page, body, text) => page.locator(`${body} tr`).filter({ hasText: text });

describe('the administrator', () => {
  test('registers a project: the console clones it and the projects table lists it', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/settings.html`);
    await page.getByRole('button', { name: 'Add project' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add project' });
    await dialog.getByLabel('Project name').fill('shop');
    await dialog.getByLabel('Repository URL').fill(remotes.urlOf('shop'));
    await dialog.getByLabel('Folder').fill('shop');
    await screenshot(page, 'settings-add-project', { fullPage: false });
    await dialog.getByRole('button', { name: 'Clone and create' }).click();
    await page.locator('.toast').getByText('Project cloned and created').waitFor();
    await dialog.waitFor({ state: 'detached' });
    const row = rowWith(page, '#projects-rows', 'shop');
    await row.getByText(remotes.urlOf('shop')).waitFor();
    assert.ok(await row.getByText(`${konsole.rootPath}/shop`, { exact: true }).isVisible());
    assert.ok(await row.getByText('main', { exact: true }).isVisible());

    // A second project in the same folder is refused with the console's reason, in the dialog.
    await page.getByRole('button', { name: 'Add project' }).click();
    const again = page.getByRole('dialog', { name: 'Add project' });
    await again.getByLabel('Project name').fill('shop-copy');
    await again.getByLabel('Repository URL').fill(remotes.urlOf('shop'));
    await again.getByLabel('Folder').fill('shop');
    await again.getByRole('button', { name: 'Clone and create' }).click();
    await again.getByRole('alert').getByText('clone destination is already used by project "shop"', { exact: false }).waitFor();
    await screenshot(page, 'settings-add-project-refused', { fullPage: false });
    await again.getByRole('button', { name: 'Cancel' }).click();
    assert.deepEqual(problems.filter((p) => !/\b409\b/.test(p)), []);
    await page.close();
  });

  test('creates a user with a role and rights in the project', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/settings.html`);
    await page.getByRole('button', { name: 'Add user' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add user' });
    await dialog.getByLabel('User name').fill(DEVELOPER.username);
    await dialog.getByLabel('Email address').fill(DEVELOPER.email);
    await dialog.getByLabel('Password', { exact: true }).fill(DEVELOPER.password);
    await dialog.getByLabel('Role').selectOption('developer');
    await dialog.getByLabel('Activity log').selectOption('read');
    await dialog.getByLabel('shop', { exact: true }).check();
    await dialog.getByLabel('File access to shop').selectOption('write');
    await dialog.getByLabel('Git access to shop').selectOption('read');
    await screenshot(page, 'settings-add-user', { fullPage: false });
    await dialog.getByRole('button', { name: 'Create user' }).click();
    await page.locator('.toast').getByText('User created').waitFor();
    const row = rowWith(page, '#users-rows', DEVELOPER.email);
    await row.waitFor();
    assert.ok(await row.getByText('developer', { exact: true }).isVisible());
    assert.ok(await row.getByText('shop', { exact: true }).isVisible());
    assert.ok(await row.getByText('Enabled').isVisible());

    // Opening the account again shows what the console stored.
    await page.getByRole('button', { name: `Edit user ${DEVELOPER.username}` }).click();
    const edit = page.getByRole('dialog', { name: `Edit user ${DEVELOPER.username}` });
    assert.equal(await edit.getByLabel('Role').inputValue(), 'developer');
    assert.equal(await edit.getByLabel('Activity log').inputValue(), 'read');
    assert.equal(await edit.getByLabel('shop', { exact: true }).isChecked(), true);
    assert.equal(await edit.getByLabel('File access to shop').inputValue(), 'write');
    assert.equal(await edit.getByLabel('Git access to shop').inputValue(), 'read');
    assert.equal(await edit.getByLabel('Docker access to shop').inputValue(), 'none');
    await edit.getByRole('button', { name: 'Cancel' }).click();
    await screenshot(page, 'settings-users');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('sees the console refuse a user it cannot store, with the reason in the dialog', async () => {
    const { page } = await openPage(admin, `${konsole.url}/settings.html`);
    const cases = [
      { username: 'eve', email: 'eve@example.test', password: 'short', error: 'password must be at least 8 characters' },
      { username: 'two words', email: 'eve@example.test', password: 'long enough', error: 'username cannot contain spaces' },
      { username: 'eve', email: DEVELOPER.email, password: 'long enough',
        error: 'record already exists: username, email, or project name is already in use' },
    ];
    await page.getByRole('button', { name: 'Add user' }).click();
    const dialog = page.getByRole('dialog', { name: 'Add user' });
    for (const c of cases) {
      await dialog.getByLabel('User name').fill(c.username);
      await dialog.getByLabel('Email address').fill(c.email);
      await dialog.getByLabel('Password', { exact: true }).fill(c.password);
      await dialog.getByRole('button', { name: 'Create user' }).click();
      await dialog.getByRole('alert').getByText(c.error, { exact: true }).waitFor();
    }
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await page.close();
  });
});

describe('the new user', () => {
  let dana;
  before(async () => {
    dana = await browser.newContext();
  });

  test('signs in in a browser of their own and is offered and let into only the pages the role allows', async () => {
    const page = await signInThroughForm(dana, konsole.url, DEVELOPER);
    assert.equal(new URL(page.url()).pathname, '/index.html');
    const nav = page.getByRole('navigation', { name: 'Main' });
    await nav.getByRole('link').first().waitFor();
    const offered = await nav.getByRole('link').allTextContents();
    // A developer: overview, shell, files and settings; operations access adds the activity page.
    assert.deepEqual(offered, ['Overview', 'Shell', 'Files', 'Reports', 'Settings']);
    await screenshot(page, 'overview-developer');

    const hrefs = await nav.getByRole('link').evaluateAll((links) => links.map((a) => a.getAttribute('href')));
    for (const [path, name] of PAGES) {
      await page.goto(`${konsole.url}${path}`);
      const allowed = hrefs.includes(path);
      assert.equal(new URL(page.url()).pathname, allowed ? path : '/index.html', path);
      assert.equal(await page.title(), `Tolvane Manager | ${allowed ? name : 'Overview'}`, path);
    }
    await page.close();
  });

  test('sees their project and rights in the settings, and none of the administration', async () => {
    const { page, problems } = await openPage(dana, `${konsole.url}/settings.html`);
    const row = rowWith(page, '#my-projects-rows', 'shop');
    await row.waitFor();
    assert.ok(await row.getByText('Overall read · Files write · Git read · Docker none').isVisible());
    assert.ok(await row.getByText(remotes.urlOf('shop')).isVisible());
    for (const section of ['Users', 'Roles', 'Projects', 'Configuration']) {
      assert.equal(await page.getByRole('heading', { name: section, exact: true }).isVisible(), false, section);
    }
    await screenshot(page, 'settings-developer');
    const phone = await openPage(dana, `${konsole.url}/settings.html`, { viewport: VIEWPORTS.phone, theme: 'dark' });
    await rowWith(phone.page, '#my-projects-rows', 'shop').waitFor();
    await screenshot(phone.page, 'settings-developer-dark-phone');
    await phone.page.close();

    const reports = await openPage(dana, `${konsole.url}/reports.html`);
    // The start-up's daily report is the one event of a new console.
    await reports.page.locator('#events-rows tr').filter({ hasText: 'report.daily' }).first().waitFor();
    assert.deepEqual([...problems, ...reports.problems], []);
    await reports.page.close();
    await page.close();
  });
});

describe('the audit page', () => {
  test('shows the user creation, and a change made in another browser appears without a reload', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/audit.html`);
    await page.locator('#audit-live').getByText('Live').waitFor();
    // The creation answered 201; the refused tries after it are there too.
    const created = rowWith(page, '#audit-rows', 'post /api/admin/users')
      .filter({ has: page.getByText('201', { exact: true }) });
    await created.first().waitFor();
    assert.equal(await created.first().locator('strong').textContent(), ADMIN.username);
    for (const refused of ['400', '409']) {
      assert.ok(await rowWith(page, '#audit-rows', 'post /api/admin/users')
        .filter({ has: page.getByText(refused, { exact: true }) }).count() > 0, refused);
    }
    await screenshot(page, 'audit-light-desktop');
    await page.evaluate(() => { window.auditPageMark = 'not reloaded'; });

    const dana = await browser.newContext();
    await signInByAPI(dana, konsole.url, DEVELOPER);
    const other = await openPage(dana, `${konsole.url}/settings.html`);
    await rowWith(other.page, '#my-projects-rows', 'shop').waitFor();
    await other.page.getByRole('button', { name: 'Reload from server' }).click();
    await other.page.locator('.toast').getByText('Reloaded 1 project(s) from the server').waitFor();

    const live = rowWith(page, '#audit-rows', 'post /api/account/reload');
    await live.waitFor();
    assert.equal(await live.locator('strong').textContent(), DEVELOPER.username);
    // Newest first: the live entry is at the top.
    assert.match(await page.locator('#audit-rows tr').first().textContent(), /post \/api\/account\/reload/);
    assert.equal(await page.evaluate(() => window.auditPageMark), 'not reloaded');
    await screenshot(page, 'audit-live');
    assert.deepEqual([...problems, ...other.problems], []);
    await dana.close();
    await page.close();
  });
});

describe('the keyboard', () => {
  test('opens and closes the dialogs, starting in the first field or on the safe choice, and gets the focus back', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/settings.html`);
    const focused = () => page.evaluate(() => {
      const e = document.activeElement;
      return e?.labels?.[0]?.textContent.trim() || e?.getAttribute('aria-label') || e?.textContent.trim();
    });
    const deletes = [];
    page.on('request', (req) => { if (req.method() === 'DELETE') deletes.push(req.url()); });
    const cases = [
      { opener: page.getByRole('button', { name: 'Add user' }), dialog: 'Add user', first: 'User name' },
      { opener: page.getByRole('button', { name: 'Add project' }), dialog: 'Add project', first: 'Project name' },
      { opener: page.getByRole('button', { name: `Edit user ${DEVELOPER.username}` }),
        dialog: `Edit user ${DEVELOPER.username}`, first: 'User name' },
      { opener: page.getByRole('button', { name: `Delete user ${DEVELOPER.username}` }),
        dialog: `Delete user ${DEVELOPER.username}?`, first: 'Cancel' },
    ];
    for (const c of cases) {
      await c.opener.focus();
      await page.keyboard.press('Enter');
      const dialog = page.getByRole('dialog', { name: c.dialog });
      await dialog.waitFor();
      assert.equal(await focused(), c.first, c.dialog);
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      assert.equal(await c.opener.evaluate((e) => e === document.activeElement), true, c.dialog);
    }
    assert.deepEqual(deletes, []);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('deleting', () => {
  test('asks once naming the account; cancel sends nothing, the own account is refused, confirming deletes', async () => {
    const scratch = { username: 'scratch', email: 'scratch@example.test', password: 'scratch password' };
    const made = await admin.request.post(`${konsole.url}/api/admin/users`, {
      data: { ...scratch, role: 'viewer' },
    });
    assert.equal(made.status(), 201);

    const { page } = await openPage(admin, `${konsole.url}/settings.html`);
    const deletes = [];
    page.on('request', (req) => { if (req.method() === 'DELETE') deletes.push(new URL(req.url()).pathname); });
    await page.getByRole('button', { name: `Delete user ${scratch.username}` }).click();
    const dialog = page.getByRole('dialog', { name: `Delete user ${scratch.username}?` });
    await dialog.waitFor();
    assert.ok(await dialog.getByText(`The account "${scratch.username}" (${scratch.email}) and its settings`).isVisible());
    await screenshot(page, 'settings-confirm-delete', { fullPage: false });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(deletes, []);

    await page.getByRole('button', { name: `Delete user ${ADMIN.username}` }).click();
    await page.getByRole('dialog', { name: `Delete user ${ADMIN.username}?` }).getByRole('button', { name: 'Delete user' }).click();
    await page.locator('#users-error').getByText('You cannot delete your own active account').waitFor();

    await page.getByRole('button', { name: `Delete user ${scratch.username}` }).click();
    await page.getByRole('dialog', { name: `Delete user ${scratch.username}?` }).getByRole('button', { name: 'Delete user' }).click();
    await page.locator('.toast').getByText('User deleted').waitFor();
    await rowWith(page, '#users-rows', scratch.email).waitFor({ state: 'detached' });
    assert.equal(deletes.length, 2);
    await page.close();
  });
});

describe('values from the API', () => {
  test('enter every page as text, never as markup', async () => {
    // User names may hold anything but blanks, so a name can be markup.
    const hostile = { username: '<img/src=x/onerror=window.injected=1><b>eve</b>', email: 'eve@example.test', password: 'eve password 1' };
    const made = await admin.request.post(`${konsole.url}/api/admin/users`, { data: { ...hostile, role: 'viewer' } });
    assert.equal(made.status(), 201);

    const eve = await browser.newContext();
    await signInByAPI(eve, konsole.url, hostile);
    const own = await openPage(eve, `${konsole.url}/settings.html`);
    await own.page.locator('.user-name strong').getByText(hostile.username, { exact: true }).waitFor();
    assert.equal(await own.page.getByLabel('User name', { exact: true }).inputValue(), hostile.username);
    // An audited action of hers puts the name into the audit log.
    await own.page.getByRole('button', { name: 'Reload from server' }).click();
    await own.page.locator('.toast').waitFor();

    const users = await openPage(admin, `${konsole.url}/settings.html`);
    await rowWith(users.page, '#users-rows', hostile.email).getByText(hostile.username, { exact: true }).waitFor();
    const audit = await openPage(admin, `${konsole.url}/audit.html`);
    await audit.page.locator('#audit-rows').getByText(hostile.username, { exact: true }).first().waitFor();
    for (const { page, problems } of [own, users, audit]) {
      assert.equal(await page.locator('img[src="x"], main b, header b').count(), 0);
      assert.equal(await page.evaluate(() => window.injected), undefined);
      assert.deepEqual(problems, []);
    }
    await eve.close();
  });
});
