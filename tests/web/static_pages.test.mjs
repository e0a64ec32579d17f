// The pages of static/ in a real browser, served by the small static server
// with fixture replies: every page loads cleanly, sign-in works and goes only
// to pages of this console, API errors reach the page as the console's own
// text, API values enter the page as text, and the shared header offers the
// pages the console's page guard would open.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { launchBrowser, openPage, screenshot, VIEWPORTS, watchProblems } from './harness.mjs';
import { startStaticServer } from './static-server.mjs';
import { FIXTURE_LOGIN } from './fixtures.mjs';

// Every page the console serves, with the title it must carry.
const PAGES = [
  { path: '/index.html', title: 'Tolvane Manager | Overview', shot: 'overview' },
  { path: '/dashboard.html', title: 'Tolvane Manager | Dashboard', shot: 'dashboard' },
  { path: '/shell.html', title: 'Tolvane Manager | Shell', shot: 'shell' },
  { path: '/files.html', title: 'Tolvane Manager | Files', shot: 'files' },
  { path: '/scheduler.html', title: 'Tolvane Manager | Task Scheduler', shot: 'scheduler' },
  { path: '/daemons.html', title: 'Tolvane Manager | Daemons', shot: 'daemons' },
  { path: '/audit.html', title: 'Tolvane Manager | Audit Log', shot: 'audit' },
  { path: '/reports.html', title: 'Tolvane Manager | Activity & Reports', shot: 'reports' },
  { path: '/settings.html', title: 'Tolvane Manager | Settings', shot: 'settings' },
];

let server;
let browser;

before(async () => {
  server = await startStaticServer();
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

// Signs in afresh through the form (a live session would skip the form).
async function signIn(page, next) {
  await browser.context.clearCookies();
  const url = `${server.url}/login.html${next === undefined ? '' : `?next=${encodeURIComponent(next)}`}`;
  await page.goto(url);
  await page.getByLabel('User name', { exact: true }).fill(FIXTURE_LOGIN.username);
  await page.getByLabel('Password', { exact: true }).fill(FIXTURE_LOGIN.password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForURL((u) => u.pathname !== '/login.html');
  return new URL(page.url());
}

async function signedInContext() {
  const page = await browser.context.newPage();
  await signIn(page);
  await page.close();
}

describe('sign-in page', () => {
  test('renders its labelled form and the version, in both themes and at both widths', async () => {
    await browser.context.clearCookies();
    for (const theme of ['light', 'dark']) {
      for (const [width, viewport] of Object.entries(VIEWPORTS)) {
        const { page, problems } = await openPage(browser.context, `${server.url}/login.html`, { theme, viewport });
        assert.equal(await page.title(), 'Tolvane Manager - Login');
        assert.ok(await page.getByLabel('User name', { exact: true }).isVisible());
        assert.equal(await page.getByLabel('Password', { exact: true }).getAttribute('type'), 'password');
        assert.ok(await page.getByRole('button', { name: 'Sign in' }).isVisible());
        await page.getByText('Tolvane Manager 1.3.20').waitFor();
        assert.equal(await page.locator('html').getAttribute('data-theme'), theme);
        await screenshot(page, `login-${theme}-${width}`);
        assert.deepEqual(problems, []);
        await page.close();
      }
    }
  });

  test('shows the console\'s error next to the form and signs in with the right password', async () => {
    await browser.context.clearCookies();
    const page = await browser.context.newPage();
    await page.goto(`${server.url}/login.html`);
    await page.getByLabel('User name', { exact: true }).fill(FIXTURE_LOGIN.username);
    await page.getByLabel('Password', { exact: true }).fill('wrong password');
    await page.getByRole('button', { name: 'Sign in' }).click();
    const error = page.locator('#signin-error');
    await error.getByText('Invalid username or password').waitFor();
    assert.equal(await page.getByLabel('Password', { exact: true }).getAttribute('aria-invalid'), 'true');
    assert.equal(new URL(page.url()).pathname, '/login.html');

    await page.getByLabel('Password', { exact: true }).fill(FIXTURE_LOGIN.password);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL((u) => u.pathname === '/index.html');
    await page.close();
  });

  test('after sign-in goes to the next page only when it is a page of this console', async () => {
    const cases = [
      { next: '/settings.html', lands: '/settings.html' },
      { next: '//evil.example/settings.html', lands: '/index.html' },
      { next: 'https://evil.example/', lands: '/index.html' },
      { next: '/\\evil.example', lands: '/index.html' },
    ];
    for (const { next, lands } of cases) {
      const page = await browser.context.newPage();
      const url = await signIn(page, next);
      assert.equal(url.origin, server.url, `next=${next}`);
      assert.equal(url.pathname, lands, `next=${next}`);
      await page.close();
    }
  });

  // The console's replies for these steps are given inline, in the shapes the
  // sign-in endpoints answer with.
  function reply(route, status, body) {
    return route.fulfill({ status, contentType: 'application/json', body: `${JSON.stringify(body)}\n` });
  }

  test('the one-time-code step verifies, shows wrong codes next to the field and restarts when told to', async () => {
    await browser.context.clearCookies();
    const page = await browser.context.newPage();
    const problems = watchProblems(page);
    const sent = [];
    await page.route('**/api/auth/login', (route) => reply(route, 200, {
      success: false, message: 'Verification code sent',
      data: { otp_required: true, challenge: 'c'.repeat(43), email_hint: 'ad***@example.test', expires_in: 300, code_length: 6 },
    }));
    await page.route('**/api/auth/otp/verify', (route) => {
      const body = route.request().postDataJSON();
      sent.push(body);
      if (body.code === '111111') {
        return reply(route, 200, { success: false, message: '', error: 'That code is not correct. Please check your email and try again.' });
      }
      return reply(route, 200, {
        success: false, message: '', error: 'Too many incorrect attempts. Please sign in again to get a new code.', data: { restart: true },
      });
    });
    await page.goto(`${server.url}/login.html`);
    await page.getByLabel('User name', { exact: true }).fill('admin');
    await page.getByLabel('Password', { exact: true }).fill('secret');
    await page.getByRole('button', { name: 'Sign in' }).click();

    await page.getByRole('heading', { name: 'Check your email' }).waitFor();
    assert.equal(await page.locator('#otp-hint').textContent(), 'ad***@example.test');
    // A new code can be asked for only after the console's wait.
    assert.equal(await page.locator('#otp-resend').isDisabled(), true);
    await screenshot(page, 'login-otp');

    await page.getByLabel('Verification code').fill('111111');
    await page.getByRole('button', { name: 'Verify and sign in' }).click();
    await page.locator('#otp-error').getByText('That code is not correct.', { exact: false }).waitFor();
    assert.equal(await page.getByLabel('Verification code').getAttribute('aria-invalid'), 'true');

    await page.getByLabel('Verification code').fill('222222');
    await page.getByRole('button', { name: 'Verify and sign in' }).click();
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    await page.locator('#signin-error').getByText('Too many incorrect attempts.', { exact: false }).waitFor();
    assert.deepEqual(sent, [
      { challenge: 'c'.repeat(43), code: '111111' },
      { challenge: 'c'.repeat(43), code: '222222' },
    ]);
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a forgotten password is reset with the emailed code, then sign-in shows the console\'s confirmation', async () => {
    await browser.context.clearCookies();
    const page = await browser.context.newPage();
    const problems = watchProblems(page);
    const resets = [];
    await page.route('**/api/auth/forgot', (route) => reply(route, 200, {
      success: true, message: 'If an account matches that email address, a password reset code has been sent.',
    }));
    await page.route('**/api/auth/reset', (route) => {
      const body = route.request().postDataJSON();
      resets.push(body);
      if (body.code !== 'ABCD2345') {
        return reply(route, 200, { success: false, message: '', error: 'That reset code is invalid or has expired. Request a new one.' });
      }
      return reply(route, 200, { success: true, message: 'Your password has been reset. You can now sign in with your new password.' });
    });
    await page.goto(`${server.url}/login.html`);
    await page.getByRole('button', { name: 'Forgot your password?' }).click();
    await page.locator('#step-forgot').getByLabel('Email address').fill('admin@example.test');
    await page.getByRole('button', { name: 'Send reset code' }).click();
    await page.getByText('If an account matches that email address', { exact: false }).waitFor();
    assert.equal(await page.locator('#reset-email').inputValue(), 'admin@example.test');

    await page.getByLabel('Reset code').fill('WRONG');
    await page.getByLabel('New password', { exact: true }).fill('a new password');
    await page.getByLabel('Repeat the new password').fill('a different one');
    await page.getByRole('button', { name: 'Set new password' }).click();
    await page.locator('#reset-confirm-error').getByText('The two passwords differ.').waitFor();
    assert.equal(resets.length, 0);

    await page.getByLabel('Repeat the new password').fill('a new password');
    await page.getByRole('button', { name: 'Set new password' }).click();
    await page.locator('#reset-error').getByText('That reset code is invalid or has expired.', { exact: false }).waitFor();

    await page.getByLabel('Reset code').fill('ABCD2345');
    await page.getByRole('button', { name: 'Set new password' }).click();
    await page.locator('#signin-notice').getByText('Your password has been reset.', { exact: false }).waitFor();
    assert.deepEqual(resets.map((r) => r.code), ['WRONG', 'ABCD2345']);
    assert.deepEqual(resets[1], { email: 'admin@example.test', code: 'ABCD2345', new_password: 'a new password' });
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('application pages', () => {
  before(signedInContext);

  test('every page loads without console errors or failed requests', async () => {
    for (const { path, title, shot } of PAGES) {
      const { page, problems } = await openPage(browser.context, `${server.url}${path}`);
      assert.equal(await page.title(), title, path);
      const nav = page.getByRole('navigation', { name: 'Main' });
      await nav.getByRole('link').first().waitFor();
      assert.equal(await nav.getByRole('link').count(), 9, `${path}: an administrator sees every page`);
      assert.equal(await nav.locator('[aria-current="page"]').count(), 1, path);
      assert.ok(await page.locator('.user-name').getByText('admin', { exact: true }).isVisible(), path);
      await screenshot(page, `${shot}-light-desktop`);
      assert.deepEqual(problems, [], path);
      await page.close();
    }
    const guide = await openPage(browser.context, `${server.url}/static/command-guide.html`);
    assert.equal(await guide.page.title(), 'Tolvane Manager | Command Guide');
    assert.ok(await guide.page.getByRole('button', { name: 'Copy git status' }).isVisible());
    await screenshot(guide.page, 'command-guide-light-desktop');
    assert.deepEqual(guide.problems, []);
    await guide.page.close();
  });

  test('overview shows the health data in both themes and at both widths', async () => {
    for (const theme of ['light', 'dark']) {
      for (const [width, viewport] of Object.entries(VIEWPORTS)) {
        const { page, problems } = await openPage(browser.context, `${server.url}/index.html`, { theme, viewport });
        await page.locator('#health-status').getByText('Running').waitFor();
        assert.equal(await page.locator('#health-database').textContent(), 'sqlite');
        assert.equal(await page.locator('#health-version').textContent(), '1.3.20');
        assert.ok(await page.locator('#health-sandbox').isVisible());
        if (width === 'phone') {
          const menu = page.getByRole('button', { name: 'Menu' });
          assert.equal(await page.getByRole('navigation', { name: 'Main' }).isVisible(), false);
          await menu.click();
          assert.equal(await menu.getAttribute('aria-expanded'), 'true');
          assert.ok(await page.getByRole('navigation', { name: 'Main' }).isVisible());
          await screenshot(page, `overview-${theme}-${width}-menu`);
          await menu.click();
        }
        await screenshot(page, `overview-${theme}-${width}`);
        assert.deepEqual(problems, []);
        await page.close();
      }
    }
  });

  test('settings, audit and reports draw at phone width', async () => {
    for (const name of ['settings', 'audit', 'reports']) {
      const { page, problems } = await openPage(browser.context, `${server.url}/${name}.html`,
        { viewport: VIEWPORTS.phone });
      // Wide tables scroll inside their frame instead of widening the page.
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${name}: page is ${overflow}px wider than the screen`);
      await screenshot(page, `${name}-light-phone`);
      assert.deepEqual(problems, [], name);
      await page.close();
    }
  });

  test('a user delete asks first, naming the account, and sends nothing when cancelled', async () => {
    const { page } = await openPage(browser.context, `${server.url}/settings.html`);
    const deletes = [];
    page.on('request', (req) => { if (req.method() === 'DELETE') deletes.push(new URL(req.url()).pathname); });
    await page.getByRole('button', { name: 'Delete user dana' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete user dana?' });
    await dialog.waitFor();
    assert.ok(await dialog.getByText('The account "dana" (dana@example.test) and its settings').isVisible());
    await screenshot(page, 'settings-confirm-delete');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.deepEqual(deletes, []);

    await page.getByRole('button', { name: 'Delete user dana' }).click();
    await page.getByRole('dialog', { name: 'Delete user dana?' }).getByRole('button', { name: 'Delete user' }).click();
    // The fixture server has no delete: its error is shown next to the users table.
    await page.locator('#users-error').getByText('no fixture for DELETE /api/admin/users/2').waitFor();
    assert.deepEqual(deletes, ['/api/admin/users/2']);
    await page.close();
  });

  test('a waiting action shows it is busy, ignores a second press and confirms success briefly', async () => {
    const { page, problems } = await openPage(browser.context, `${server.url}/settings.html`);
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    let puts = 0;
    await page.route('**/api/account/settings', async (route) => {
      if (route.request().method() !== 'PUT') return route.fallback();
      puts += 1;
      await held;
      return route.fulfill({
        contentType: 'application/json',
        body: '{"success":true,"message":"Account settings updated","data":{"username":"admin","email":"admin@example.test","role":"admin"}}\n',
      });
    });
    await page.getByLabel('User name', { exact: true }).waitFor();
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

  test('the theme switch is remembered on the next page', async () => {
    const { page } = await openPage(browser.context, `${server.url}/index.html`, { theme: 'light' });
    await page.getByRole('button', { name: 'Switch to dark theme' }).click();
    assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark');
    await page.close();
    // A fresh page, without the harness's theme preset.
    const next = await browser.context.newPage();
    await next.goto(`${server.url}/settings.html`);
    assert.equal(await next.locator('html').getAttribute('data-theme'), 'dark');
    await next.getByRole('button', { name: 'Switch to light theme' }).waitFor();
    await next.close();
  });

  test('the audit stream adds no entry twice and says it is live', async () => {
    const { page, problems } = await openPage(browser.context, `${server.url}/audit.html`);
    await page.locator('#audit-live').getByText('Live').waitFor();
    // The stream's backlog repeats the entries the first page already shows.
    assert.equal(await page.locator('#audit-rows tr').count(), 4);
    assert.equal(await page.locator('#audit-count').textContent(), 'Showing 4 entries');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('values from the API are shown as text, never as markup', async () => {
    const hostile = '<img src=x onerror="window.__injected=1"><b>eve</b>';
    const page = await browser.context.newPage();
    const problems = watchProblems(page);
    await page.route('**/api/auth/status', (route) => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ success: true, message: '', data: { username: hostile, role: 'admin', permissions: [] } }),
    }));
    await page.route('**/api/audit?*', (route) => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({
        success: true, message: '',
        data: { entries: [{ id: 1, actor: hostile, action: hostile, detail: hostile, created_at: 'now' }], next_before_id: null },
      }),
    }));
    await page.goto(`${server.url}/audit.html`);
    await page.locator('#audit-rows').getByText(hostile, { exact: true }).first().waitFor();
    assert.equal(await page.locator('.user-name strong').textContent(), hostile);
    assert.equal(await page.locator('header img[src="x"], main img, main b').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    assert.deepEqual(problems, []);
    await page.close();
  });
});

describe('shared page code', () => {
  let page;
  before(async () => {
    page = await browser.context.newPage();
    await page.goto(`${server.url}/static/command-guide.html`);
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

  test('failed API replies become errors with the console\'s own text', async () => {
    const cases = [
      { status: 200, type: 'application/json', body: '{"success":false,"message":"","error":"Invalid username or password"}\n',
        message: 'Invalid username or password' },
      { status: 403, type: 'application/json', body: '{"success":false,"message":"Insufficient permissions","error":"Required permission: operations:read"}\n',
        message: 'Required permission: operations:read' },
      { status: 409, type: 'application/json', body: '{"success":false,"message":"","error":"You cannot delete your own active account"}\n',
        message: 'You cannot delete your own active account' },
      { status: 401, type: 'text/plain; charset=utf-8', body: 'Unauthorized\n', message: 'Unauthorized' },
      { status: 404, type: 'text/plain; charset=utf-8', body: '404 page not found\n', message: '404 page not found' },
      { status: 500, type: 'text/plain', body: 'could not start verification\n', message: 'could not start verification' },
      { status: 502, type: 'text/html', body: '<html><body><h1>Bad Gateway</h1></body></html>',
        message: 'The console could not complete the request (HTTP 502).' },
      { status: 200, type: 'application/json', body: '{"success":true,"message":"","data":{"ticket":"t"}}\n', data: { ticket: 't' } },
    ];
    for (const c of cases) {
      await page.route('**/api/probe', (route) => route.fulfill({ status: c.status, contentType: c.type, body: c.body }));
      const got = await page.evaluate(async () => {
        const g = await import('/static/js/global.js');
        try {
          return { data: await g.api('/api/probe', { redirectOn401: false }) };
        } catch (err) {
          return { message: err.message, status: err.status, isApiError: err instanceof g.ApiError };
        }
      });
      await page.unroute('**/api/probe');
      if (c.data) {
        assert.deepEqual(got, { data: c.data });
      } else {
        assert.deepEqual(got, { message: c.message, status: c.status, isApiError: true }, `HTTP ${c.status} ${c.body}`);
      }
    }
  });

  test('a 401 from the API sends the browser to sign in, remembering the page', async () => {
    await signedInContext();
    const probe = await browser.context.newPage();
    // The session has ended: the console answers 401 and its status says so.
    await probe.route('**/api/account/settings', (route) =>
      route.fulfill({ status: 401, contentType: 'text/plain', body: 'Unauthorized\n' }));
    await probe.route('**/api/auth/status', (route) => route.fulfill({
      contentType: 'application/json', body: '{"success":false,"message":"","error":"Session expired"}\n',
    }));
    await probe.goto(`${server.url}/settings.html`);
    await probe.waitForURL((u) => u.pathname === '/login.html');
    assert.equal(new URL(probe.url()).searchParams.get('next'), '/settings.html');
    await probe.close();
  });
});
