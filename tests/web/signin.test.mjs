// Signing in and out against the real console: the sign-in page in both
// themes and at phone width, the console's own error for a wrong password,
// the overview with the console's health after a good one, the page guard
// sending a signed-out browser to sign in and back, and a session that ends
// while a page is open.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ADMIN, startConsole } from './console.mjs';
import {
  launchBrowser, openPage, screenshot, signInByAPI, signInThroughForm, VIEWPORTS, watchProblems,
} from './harness.mjs';

let konsole;
let browser;

before(async () => {
  konsole = await startConsole({ name: 'signin' });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await konsole?.stop();
});

describe('sign-in page', () => {
  test('draws its labelled form and the console\'s version in both themes and at both widths', async () => {
    const context = await browser.newContext();
    for (const theme of ['light', 'dark']) {
      for (const [width, viewport] of Object.entries(VIEWPORTS)) {
        const { page, problems } = await openPage(context, `${konsole.url}/login.html`, { theme, viewport });
        assert.equal(await page.title(), 'Tolvane Manager - Login');
        assert.equal(await page.getByLabel('Password', { exact: true }).getAttribute('type'), 'password');
        await page.getByText('Tolvane Manager 1.3.20').waitFor();
        assert.equal(await page.locator('html').getAttribute('data-theme'), theme);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.ok(overflow <= 0, `${theme} ${width}: the page is ${overflow}px wider than the screen`);
        await screenshot(page, `login-${theme}-${width}`);
        assert.deepEqual(problems, []);
        await page.close();
      }
    }
    await context.close();
  });

  test('a wrong password shows the console\'s message; the right one, typed by keyboard, opens the overview', async () => {
    const context = await browser.newContext();
    const { page, problems } = await openPage(context, `${konsole.url}/login.html`);
    // The user name field has the focus when the page opens.
    await page.keyboard.type(ADMIN.username);
    await page.keyboard.press('Tab');
    await page.keyboard.type('not the password');
    await page.keyboard.press('Enter');
    await page.locator('#signin-error').getByText('Invalid username or password').waitFor();
    assert.equal(await page.getByLabel('Password', { exact: true }).getAttribute('aria-invalid'), 'true');
    assert.equal(new URL(page.url()).pathname, '/login.html');
    await screenshot(page, 'login-wrong-password');

    // The wrong password stays selected, so typing replaces it.
    await page.keyboard.type(ADMIN.password);
    await page.keyboard.press('Enter');
    await page.waitForURL((u) => u.pathname === '/index.html');
    await page.locator('#health-status').getByText('Running').waitFor();
    assert.equal(await page.title(), 'Tolvane Manager | Overview');
    assert.equal(await page.locator('#health-database').textContent(), 'sqlite');
    assert.equal(await page.locator('#health-version').textContent(), '1.3.20');
    assert.match(await page.locator('#health-bootstrap').textContent(), /^ready; host-preflight=/);
    assert.ok(await page.locator('.user-name').getByText(ADMIN.username, { exact: true }).isVisible());
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('the overview in both themes and at phone width, with the folded menu', async () => {
    const context = await browser.newContext();
    await signInByAPI(context, konsole.url, ADMIN);
    for (const theme of ['light', 'dark']) {
      for (const [width, viewport] of Object.entries(VIEWPORTS)) {
        const { page, problems } = await openPage(context, `${konsole.url}/index.html`, { theme, viewport });
        await page.locator('#health-status').getByText('Running').waitFor();
        const nav = page.getByRole('navigation', { name: 'Main' });
        if (width === 'phone') {
          const menu = page.getByRole('button', { name: 'Menu' });
          assert.equal(await nav.isVisible(), false);
          await menu.click();
          assert.equal(await menu.getAttribute('aria-expanded'), 'true');
          assert.ok(await nav.isVisible());
          await screenshot(page, `overview-${theme}-${width}-menu`);
          await page.keyboard.press('Escape');
          assert.equal(await menu.getAttribute('aria-expanded'), 'false');
        } else {
          assert.ok(await nav.isVisible());
        }
        await screenshot(page, `overview-${theme}-${width}`);
        assert.deepEqual(problems, []);
        await page.close();
      }
    }
    await context.close();
  });
});

describe('the page guard and the session', () => {
  test('a signed-out browser opening a page is sent to sign in before the page is sent', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    for (const open of ['/settings.html', '/audit.html', '/', '/system.html']) {
      const response = await page.goto(`${konsole.url}${open}`);
      assert.equal(new URL(page.url()).pathname, '/login.html', open);
      assert.equal(response.request().redirectedFrom()?.url(), `${konsole.url}${open}`, open);
      assert.equal(await page.title(), 'Tolvane Manager - Login', open);
    }
    await context.close();
  });

  test('after sign-in the browser goes on to the page it was sent from, when that is a page of this console', async () => {
    const cases = [
      { next: '/settings.html', lands: '/settings.html' },
      { next: '/audit.html?limit=25', lands: '/audit.html' },
      { next: '//elsewhere.invalid/settings.html', lands: '/index.html' },
      { next: 'https://elsewhere.invalid/', lands: '/index.html' },
      { next: '/\\elsewhere.invalid', lands: '/index.html' },
    ];
    for (const { next, lands } of cases) {
      const context = await browser.newContext();
      const page = await signInThroughForm(context, konsole.url, ADMIN, { next });
      const url = new URL(page.url());
      assert.equal(url.origin, konsole.url, next);
      assert.equal(url.pathname, lands, next);
      await context.close();
    }
  });

  test('a signed-in browser opening the sign-in page goes straight on', async () => {
    const context = await browser.newContext();
    await signInByAPI(context, konsole.url, ADMIN);
    const page = await context.newPage();
    await page.goto(`${konsole.url}/login.html?next=${encodeURIComponent('/settings.html')}`);
    await page.waitForURL((u) => u.pathname === '/settings.html');
    await context.close();
  });

  test('signing out ends the session: the pages send the browser to sign in again', async () => {
    const context = await browser.newContext();
    await signInByAPI(context, konsole.url, ADMIN);
    const { page } = await openPage(context, `${konsole.url}/index.html`);
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.waitForURL((u) => u.pathname === '/login.html');
    await page.goto(`${konsole.url}/index.html`);
    assert.equal(new URL(page.url()).pathname, '/login.html');
    await context.close();
  });

  test('when the session ends while a page is open, its next action leads to sign-in and back to the page', async () => {
    const context = await browser.newContext();
    const login = await signInByAPI(context, konsole.url, ADMIN);
    const { page } = await openPage(context, `${konsole.url}/settings.html`);
    await page.getByLabel('Email address').waitFor();
    // An API client holding the session's token signs it out; the browser is
    // not told.
    const out = await fetch(`${konsole.url}/api/auth/logout`, {
      method: 'POST', headers: { Authorization: `Bearer ${login.token}` },
    });
    assert.equal(out.status, 200);
    const problems = watchProblems(page);
    await page.getByRole('button', { name: 'Reload from server' }).click();
    await page.waitForURL((u) => u.pathname === '/login.html');
    assert.equal(new URL(page.url()).searchParams.get('next'), '/settings.html');
    // The refused call itself is the only thing that went wrong.
    assert.deepEqual(problems.filter((p) => !/\b401\b/.test(p)), []);
    await context.close();
  });
});
