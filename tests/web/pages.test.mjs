// Every page of the real console as the administrator sees it: each loads
// without errors and without reaching outside the console, carries its title
// and the shared header, draws at phone width and in the dark theme, and the
// shared page code turns the console's replies into the texts people read.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ADMIN, startConsole } from './console.mjs';
import { launchBrowser, openPage, screenshot, signInByAPI, VIEWPORTS } from './harness.mjs';

// Every page the console serves, with the title it must carry; pending marks
// the pages that say a feature of theirs is not in this version yet, and
// refusals the error replies a page meets on this build by design.
const PAGES = [
  { path: '/index.html', title: 'Tolvane Manager | Overview', shot: 'overview' },
  { path: '/dashboard.html', title: 'Tolvane Manager | Dashboard', shot: 'dashboard' },
  { path: '/shell.html', title: 'Tolvane Manager | Shell', shot: 'shell' },
  { path: '/files.html', title: 'Tolvane Manager | Files', shot: 'files' },
  { path: '/scheduler.html', title: 'Tolvane Manager | Task Scheduler', shot: 'scheduler' },
  {
    path: '/daemons.html', title: 'Tolvane Manager | Daemons', shot: 'daemons',
    // The Nginx service status needs systemd, which this build does not drive.
    refusals: [/^HTTP 500: GET .*\/api\/admin\/nginx\/service$/, /^console error: .*status of 500/],
  },
  { path: '/audit.html', title: 'Tolvane Manager | Audit Log', shot: 'audit' },
  { path: '/reports.html', title: 'Tolvane Manager | Activity & Reports', shot: 'reports' },
  { path: '/settings.html', title: 'Tolvane Manager | Settings', shot: 'settings' },
];

let konsole;
let browser;
let context;

before(async () => {
  konsole = await startConsole({ name: 'pages' });
  browser = await launchBrowser();
  context = await browser.newContext();
  await signInByAPI(context, konsole.url, ADMIN);
});

after(async () => {
  await browser?.close();
  await konsole?.stop();
});

describe('pages as the administrator', () => {
  test('every page loads cleanly with its title, the whole navigation and its own entry marked', async () => {
    for (const { path, title, shot, pending, refusals = [] } of PAGES) {
      const { page, problems } = await openPage(context, `${konsole.url}${path}`);
      assert.equal(await page.title(), title, path);
      const nav = page.getByRole('navigation', { name: 'Main' });
      await nav.getByRole('link').first().waitFor();
      assert.equal(await nav.getByRole('link').count(), PAGES.length, `${path}: an administrator sees every page`);
      assert.equal(await nav.locator('[aria-current="page"]').count(), 1, path);
      assert.ok(await page.locator('.user-name').getByText(ADMIN.username, { exact: true }).isVisible(), path);
      assert.equal(await page.getByRole('heading', { name: 'Not available yet' }).isVisible(), Boolean(pending), path);
      await screenshot(page, `${shot}-light-desktop`);
      assert.deepEqual(problems.filter((p) => !refusals.some((re) => re.test(p))), [], path);
      await page.close();
    }
    const guide = await openPage(context, `${konsole.url}/static/command-guide.html`);
    assert.equal(await guide.page.title(), 'Tolvane Manager | Command Guide');
    assert.ok(await guide.page.getByRole('button', { name: 'Copy git status' }).isVisible());
    await screenshot(guide.page, 'command-guide-light-desktop');
    assert.deepEqual(guide.problems, []);
    await guide.page.close();
  });

  test('the pages with tables draw at phone width and in the dark theme without widening the screen', async () => {
    for (const name of ['settings', 'audit', 'reports', 'files', 'scheduler']) {
      for (const theme of ['light', 'dark']) {
        const { page, problems } = await openPage(context, `${konsole.url}/${name}.html`,
          { theme, viewport: VIEWPORTS.phone });
        await page.locator('main tbody tr').first().waitFor();
        // Wide tables scroll inside their frame instead.
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${name} ${theme}: the page is ${overflow}px wider than the screen`);
        await screenshot(page, `${name}-${theme}-phone`);
        if (theme === 'dark') {
          const desktop = await openPage(context, `${konsole.url}/${name}.html`, { theme });
          await desktop.page.locator('main tbody tr').first().waitFor();
          await screenshot(desktop.page, `${name}-dark-desktop`);
          await desktop.page.close();
        }
        assert.deepEqual(problems, [], `${name} ${theme}`);
        await page.close();
      }
    }
  });

  test('the theme switch is remembered on the next page', async () => {
    const { page } = await openPage(context, `${konsole.url}/index.html`, { theme: 'light' });
    await page.getByRole('button', { name: 'Switch to dark theme' }).click();
    assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark');
    await page.close();
    // A fresh page, without the harness's theme preset.
    const next = await context.newPage();
    await next.goto(`${konsole.url}/settings.html`);
    assert.equal(await next.locator('html').getAttribute('data-theme'), 'dark');
    await next.getByRole('button', { name: 'Switch to light theme' }).click();
    await next.close();
  });

  test('a waiting action shows it is busy, ignores a second press and confirms the console\'s answer briefly', async () => {
    const { page, problems } = await openPage(context, `${konsole.url}/settings.html`);
    await page.getByLabel('Email address').waitFor();
    await page.waitForFunction(() => document.getElementById('account-email').value !== '');
    // The request is held on its way to the console until the busy state has
    // been looked at; the console then answers it as usual.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let puts = 0;
    await page.route('**/api/account/settings', async (route) => {
      if (route.request().method() !== 'PUT') return route.fallback();
      puts += 1;
      await held;
      return route.continue();
    });
    const save = page.getByRole('button', { name: 'Save changes' });
    await save.click();
    await page.waitForFunction(() => document.getElementById('account-save').getAttribute('aria-busy') === 'true');
    assert.equal(await save.isDisabled(), true);
    assert.equal(await save.locator('.spinner').count(), 1);
    await save.dispatchEvent('click');
    release();
    await page.locator('.toast').getByText('Account settings updated').waitFor();
    assert.equal(await save.isDisabled(), false);
    assert.equal(await save.locator('.spinner').count(), 0);
    assert.equal(puts, 1);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('the account form shows the console\'s refusal next to it and marks the field it concerns', async () => {
    const { page } = await openPage(context, `${konsole.url}/settings.html`);
    await page.waitForFunction(() => document.getElementById('account-email').value !== '');
    const cases = [
      { email: 'not an address', current: '', error: 'email address is invalid', invalid: null },
      { email: 'admin2@example.test', current: 'wrong password', error: 'Current password is incorrect', invalid: 'Current password' },
    ];
    for (const c of cases) {
      await page.getByLabel('Email address').fill(c.email);
      await page.getByLabel('Current password').fill(c.current);
      await page.getByRole('button', { name: 'Save changes' }).click();
      await page.locator('#account-error').getByText(c.error, { exact: true }).waitFor();
      if (c.invalid) assert.equal(await page.getByLabel(c.invalid).getAttribute('aria-invalid'), 'true', c.error);
    }
    await screenshot(page, 'settings-account-error');
    await page.close();
  });

  test('the audit log and the activity log page back through older rows and say when a filter matches nothing', async () => {
    // 30 audited requests of the administrator: more than one page of 25.
    for (let i = 0; i < 30; i++) {
      const reply = await context.request.post(`${konsole.url}/api/account/reload`);
      assert.equal(reply.status(), 200);
    }
    // Audit rows may be written after the reply: wait until they are there.
    for (;;) {
      const listed = await (await context.request.get(`${konsole.url}/api/audit?limit=200`)).json();
      if ((listed.data?.entries ?? []).length >= 30) break;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const { page, problems } = await openPage(context, `${konsole.url}/audit.html`);
    await page.locator('#audit-rows tr').first().waitFor();
    await page.getByLabel('Entries per page').selectOption('25');
    await page.getByRole('button', { name: 'Apply' }).click();
    await page.locator('#audit-count').getByText('Showing 25 entries', { exact: true }).waitFor();
    const older = page.locator('#audit-older');
    assert.ok(await older.isVisible());
    await older.click();
    await page.waitForFunction(() => document.getElementById('audit-older').hidden);
    const shown = await page.locator('#audit-rows tr').count();
    assert.ok(shown >= 30, `${shown} rows after the older page`);
    assert.equal(await page.locator('#audit-count').textContent(), `Showing ${shown} entries`);
    const ids = await page.locator('#audit-rows tr').evaluateAll((rows) => rows.map((r) => r.dataset.id));
    assert.equal(new Set(ids).size, ids.length, 'no entry is shown twice');

    await page.getByLabel('Actor').fill('nobody-at-all');
    await page.getByRole('button', { name: 'Apply' }).click();
    await page.locator('#audit-rows').getByText('No entries match these filters.', { exact: true }).waitFor();
    assert.equal(await page.locator('#audit-count').textContent(), 'Showing 0 entries');
    assert.ok(await older.isHidden());
    assert.deepEqual(problems, []);
    await page.close();

    const activity = await openPage(context, `${konsole.url}/reports.html`);
    await activity.page.locator('#events-rows tr').first().waitFor();
    await activity.page.getByLabel('Resource id', { exact: true }).fill('999999');
    await activity.page.getByRole('button', { name: 'Apply' }).click();
    await activity.page.locator('#events-rows').getByText('No events match these filters.', { exact: true }).waitFor();
    assert.equal(await activity.page.locator('#events-count').textContent(), 'Showing 0 events');
    assert.deepEqual(activity.problems, []);
    await activity.page.close();
  });
});

describe('shared page code', () => {
  let page;
  before(async () => {
    page = await context.newPage();
    await page.goto(`${konsole.url}/static/command-guide.html`);
  });

  test('failed calls become errors carrying the console\'s own text', async () => {
    const cases = [
      { path: '/api/auth/login', method: 'POST', body: { username: ADMIN.username, password: 'wrong' },
        status: 200, message: 'Invalid username or password' },
      { path: '/api/operations/events?resource_type=project', status: 400, message: 'resource_type must be task or daemon' },
      { path: '/api/no-such-endpoint', status: 404, message: '404 page not found' },
      // Without the session cookie the route guard answers in plain text.
      { path: '/api/account/settings', anonymous: true, status: 401, message: 'Unauthorized' },
      { path: '/api/version', status: 200, data: true },
    ];
    for (const c of cases) {
      const got = await page.evaluate(async ({ path, method, body, anonymous }) => {
        const g = await import('/static/js/global.js');
        const realFetch = window.fetch;
        if (anonymous) window.fetch = (url, init) => realFetch(url, { ...init, credentials: 'omit' });
        try {
          const data = await g.api(path, { method, body, redirectOn401: false });
          return { data: typeof data.version === 'string' };
        } catch (err) {
          return { message: err.message, status: err.status, isApiError: err instanceof g.ApiError };
        } finally {
          window.fetch = realFetch;
        }
      }, c);
      if (c.data) {
        assert.deepEqual(got, { data: true }, c.path);
      } else {
        assert.deepEqual(got, { message: c.message, status: c.status, isApiError: true }, c.path);
      }
    }
  });

  test('the navigation follows the page guard\'s rules', async () => {
    const cases = [
      { role: 'admin', permissions: [], pages: 'overview dashboard shell files scheduler daemons audit reports settings' },
      { role: ' Admin ', permissions: [], pages: 'overview dashboard shell files scheduler daemons audit reports settings' },
      { role: ' Developer ', permissions: ['shell:read'], pages: 'overview shell files settings' },
      { role: 'viewer', permissions: ['index:read', 'shell:read', 'file:read'], pages: 'overview settings' },
      { role: 'operator', permissions: ['reports:read'], pages: 'overview reports settings' },
      { role: 'operator', permissions: ['scheduler:read', 'daemon:read', 'operations:read'], pages: 'overview scheduler daemons reports settings' },
      // Developers reach the scheduler only with its permission, like anyone else.
      { role: 'developer', permissions: ['scheduler:read'], pages: 'overview shell files scheduler settings' },
      { role: 'custom', permissions: ['system:read', 'shell:write'], pages: 'overview settings' },
    ];
    for (const { role, permissions, pages } of cases) {
      const got = await page.evaluate(async ([r, p]) => {
        const g = await import('/static/js/global.js');
        return g.PAGES.filter((x) => g.canAccessPage(r, p, x.key)).map((x) => x.key).join(' ');
      }, [role, permissions]);
      assert.equal(got, pages, `role ${JSON.stringify(role)} with ${permissions.join(',') || 'no permissions'}`);
    }
  });

  test('only paths of this console are accepted as the page after sign-in', async () => {
    const cases = [
      ['/settings.html', '/settings.html'],
      ['/reports.html?x=1#top', '/reports.html?x=1#top'],
      ['/', '/'],
      ['', ''],
      ['settings.html', ''],
      ['//evil.example', ''],
      ['/\\evil.example', ''],
      ['/\t/evil.example', ''],
      ['https://evil.example/', ''],
      ['javascript:alert(1)', ''],
      ['/login.html', ''],
      ['/login.html?next=/x', ''],
    ];
    for (const [input, expected] of cases) {
      const got = await page.evaluate(async (v) => (await import('/static/js/global.js')).safeNextPath(v), input);
      assert.equal(got, expected, JSON.stringify(input));
    }
  });
});
