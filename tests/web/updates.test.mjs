// The settings page's Updates card and the header's update link, public
// address and RDS allow-list action against the real console: the release
// manifest from an HTTPS server on loopback trusted through a test CA, the
// EC2 API faked behind a CONNECT proxy on loopback, and the caller's address
// from X-Real-IP, which this console is told to trust.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { ADMIN, startConsole } from './console.mjs';
import { launchBrowser, openPage, screenshot, screenshotDir, signInByAPI, VIEWPORTS } from './harness.mjs';
import { EC2_HOST, startCloudFakes } from './tools/cloud_fakes.mjs';

const PUBLIC_IP = '203.0.113.7';
const HEADERS = { 'X-Real-IP': PUBLIC_IP };
const ANNA = { username: 'anna', password: 'anna password 1', email: 'anna@example.test' };
const APPLY_UNSUPPORTED = 'Applying an update is supported only on Linux systems using systemd.';

function manifest(version, notes) {
  return {
    schemaVersion: 1,
    product: 'tolvane',
    version,
    channel: 'stable',
    releaseDate: '2026-12-01',
    notes,
    artifacts: [{
      target: 'windows-amd64', goos: 'windows', goarch: 'amd64', filename: 'tolvane.exe',
      path: `${version}/tolvane.exe`, size: 4, sha256: '0'.repeat(64),
    }],
  };
}

let fakes;
let konsole;
let browser;
let admin;

before(async () => {
  fakes = await startCloudFakes();
  fakes.setManifest(manifest('1.4.0', ['Faster pages', '<img src=x onerror=window.__xss=1> stays text']));
  konsole = await startConsole({
    name: 'updates',
    env: {
      ...fakes.env(),
      // One check at start-up; later ones come from the card.
      TOLVANE_UPDATE_CHECK_INTERVAL: '1h',
      TOLVANE_UPDATE_RELEASE_BASE_URL: fakes.releaseBaseURL,
      TOLVANE_TRUST_PROXY_HEADERS: 'true',
      TOLVANE_AWS_DEFAULT_REGION: 'us-east-1',
      TOLVANE_AWS_RDS_SECURITY_GROUP_ID: 'sg-0123456789abcdef0',
      TOLVANE_AWS_RDS_DATABASE_PORT: '5432',
      TOLVANE_AWS_ACCESS_KEY_ID: 'AKIDEXAMPLE',
      TOLVANE_AWS_SECRET_ACCESS_KEY: 'wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY',
    },
  });
  browser = await launchBrowser();
  admin = await browser.newContext({ extraHTTPHeaders: HEADERS });
  await signInByAPI(admin, konsole.url, ADMIN);
  // The start-up check runs beside the start: wait until it has finished.
  for (;;) {
    const status = await (await admin.request.get(`${konsole.url}/api/updates/status`)).json();
    if (status.data?.last_checked_at) break;
    await new Promise((resolve) => { setTimeout(resolve, 100); });
  }
});

after(async () => {
  await browser?.close();
  await konsole?.stop();
  await fakes?.stop();
});

const updates = (page) => page.locator('#updates');
const header = (page) => page.locator('header.app-header');

// The problems of a page minus the refusals a test provoked on purpose.
// (Chromium logs each refused request as a console error too.)
const unexpected = (problems, ...statuses) => problems.filter((p) => !statuses.some((s) =>
  p.startsWith(`HTTP ${s}:`) || p.includes(`the server responded with a status of ${s} `)));

describe('updates as the administrator', () => {
  test('the header links to the card, which checks, asks before applying and shows failures', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/index.html`);
    const link = header(page).getByRole('link', { name: 'Update available' });
    await link.waitFor();
    assert.equal(await link.getAttribute('href'), '/settings.html#updates');
    assert.equal(await header(page).locator('.header-ip').textContent(), PUBLIC_IP);
    await screenshot(page, 'header-update-desktop', { fullPage: false });
    await link.click();
    await page.waitForURL(/\/settings\.html#updates$/);

    await updates(page).locator('#updates-latest').getByText('1.4.0', { exact: true }).waitFor();
    assert.equal(await updates(page).locator('#updates-running').textContent(), '1.3.20');
    assert.ok(await updates(page).locator('#updates-badge').getByText('Update available').isVisible());
    assert.equal(await updates(page).locator('#updates-date').textContent(), '2026-12-01');
    assert.deepEqual(await updates(page).locator('#updates-notes-list li').allTextContents(),
      ['Faster pages', '<img src=x onerror=window.__xss=1> stays text']);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.match(await updates(page).textContent(), /stable/);
    assert.match(await updates(page).textContent(), new RegExp(fakes.releaseBaseURL.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')));

    fakes.setManifest(manifest('1.5.0', ['Even faster pages']));
    await updates(page).getByRole('button', { name: 'Check now' }).click();
    await updates(page).locator('#updates-latest').getByText('1.5.0', { exact: true }).waitFor();
    assert.deepEqual(await updates(page).locator('#updates-notes-list li').allTextContents(), ['Even faster pages']);

    // Apply asks once; Escape closes the question and the focus goes back.
    const apply = updates(page).getByRole('button', { name: 'Apply update' });
    await apply.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Update to 1.5.0?' });
    await dialog.waitFor();
    for (const step of ['download', 'back up', 'restart', 'roll back']) {
      assert.match(await dialog.textContent(), new RegExp(step));
    }
    await screenshot(page, 'updates-confirm', { fullPage: false });
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'updates-apply');
    await apply.click();
    await dialog.getByRole('button', { name: 'Apply update' }).click();
    await updates(page).locator('#updates-error').getByText(APPLY_UNSUPPORTED).waitFor();
    assert.match(await updates(page).locator('#updates-error').textContent(), /Detected platform: windows\./);

    await cardShots(admin, '#updates', 'updates-available');

    fakes.setManifest(null);
    await updates(page).getByRole('button', { name: 'Check now' }).click();
    const failed = updates(page).locator('#updates-check-error');
    await failed.waitFor();
    assert.match(await failed.textContent(), new RegExp(`fetch ${fakes.releaseBaseURL.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}/stable\\.json: HTTP 404`));
    assert.equal(await updates(page).locator('#updates-apply').isHidden(), true, 'nothing to apply after a failed check');
    await cardShots(admin, '#updates', 'updates-check-error');
    // The apply's refusal is the one failure this test asks for.
    assert.deepEqual(unexpected(problems, 500), []);
    assert.ok(problems.every((p) => !p.startsWith('HTTP 500:') || p.endsWith('/api/updates/apply')));
    await page.close();
  });
});

// A picture of a card of the settings page in both themes at desktop and
// phone width.
async function cardShots(context, selector, name) {
  for (const theme of ['light', 'dark']) {
    for (const [size, viewport] of Object.entries(VIEWPORTS)) {
      const { page } = await openPage(context, `${konsole.url}/settings.html`, { theme, viewport });
      const node = page.locator(selector);
      await node.locator('#updates-running').waitFor();
      // Cut from the whole page: the sticky header stays at the top
      // instead of covering a card scrolled under it.
      const box = await node.boundingBox();
      await page.screenshot({ path: path.join(screenshotDir(), `${name}-${theme}-${size}.png`), fullPage: true, clip: box });
      await page.close();
    }
  }
}

describe('the header for a user whose account allows the RDS action', () => {
  test('shows the public address and opens it in RDS after the password', async () => {
    const made = await admin.request.post(`${konsole.url}/api/admin/users`, {
      data: { ...ANNA, role: 'viewer', enabled: true, aws_whitelist_enabled: true },
    });
    assert.equal(made.status(), 201, await made.text());
    const context = await browser.newContext({ extraHTTPHeaders: HEADERS });
    await signInByAPI(context, konsole.url, ANNA);
    const statusCalls = [];
    const { page, problems } = await openPage(context, `${konsole.url}/settings.html`);
    page.on('request', (req) => { if (req.url().includes('/api/updates/')) statusCalls.push(req.url()); });
    await header(page).locator('.header-ip').getByText(PUBLIC_IP, { exact: true }).waitFor();
    assert.equal(await header(page).getByRole('link', { name: 'Update available' }).count(), 0);

    const allow = header(page).getByRole('button', { name: 'Allow in RDS' });
    await allow.focus();
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Allow your address in RDS' });
    await dialog.waitFor();
    assert.ok(await dialog.getByText(PUBLIC_IP, { exact: true }).isVisible());
    const password = dialog.getByLabel('Your password');
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'rds-password');

    await password.fill('not the password');
    await page.keyboard.press('Enter');
    await dialog.getByRole('alert').getByText('Password verification failed').waitFor();
    assert.equal(fakes.requests(EC2_HOST).length, 0, 'a wrong password reaches no AWS API');

    // Escape clears the password and gives the focus back to the button.
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent?.trim()), 'Allow in RDS');
    await page.keyboard.press('Enter');
    await dialog.waitFor();
    assert.equal(await password.inputValue(), '', 'the password does not outlive its dialog');

    await password.fill(ANNA.password);
    await dialog.getByRole('button', { name: 'Allow address' }).click();
    await dialog.getByText(`Public IP added to AWS RDS inbound access (${PUBLIC_IP}/32, port 5432)`).waitFor();
    assert.equal(await password.inputValue(), '');
    const calls = fakes.requests(EC2_HOST);
    assert.equal(calls.length, 1);
    const form = new URLSearchParams(calls[0].body);
    assert.equal(form.get('Action'), 'AuthorizeSecurityGroupIngress');
    assert.equal(form.get('GroupId'), 'sg-0123456789abcdef0');
    assert.equal(form.get('IpPermissions.1.IpRanges.1.CidrIp'), `${PUBLIC_IP}/32`);
    assert.equal(form.get('IpPermissions.1.FromPort'), '5432');
    assert.ok(fakes.proxyTargets().includes(`${EC2_HOST}:443`));
    await screenshot(page, 'header-rds-dialog', { fullPage: false });

    // Five wrong passwords in a row, and the console holds further tries
    // back; the dialog says to try again later.
    for (let i = 0; i < 5; i += 1) {
      await password.fill(`wrong ${i}`);
      const answered = page.waitForResponse((r) => r.url().endsWith('/api/account/rds/whitelist-ip'));
      await page.keyboard.press('Enter');
      assert.equal((await answered).status(), 403);
    }
    await password.fill(ANNA.password);
    await page.keyboard.press('Enter');
    await dialog.getByRole('alert').getByText('Too many password attempts. Try again later.').waitFor();
    assert.equal(fakes.requests(EC2_HOST).length, 1, 'a held-back try reaches no AWS API');
    await page.keyboard.press('Escape');
    assert.deepEqual(statusCalls, [], 'only administrators ask for the update status');
    // The wrong passwords' 403 and the held-back 429 are asked for.
    assert.deepEqual(unexpected(problems, 403, 429), []);

    // The header in both themes at both widths.
    for (const theme of ['light', 'dark']) {
      for (const [size, viewport] of Object.entries(VIEWPORTS)) {
        const shot = await openPage(context, `${konsole.url}/settings.html`, { theme, viewport });
        await shot.page.locator('.header-ip').waitFor({ state: 'attached' });
        await shot.page.locator('header.app-header').screenshot({ path: path.join(screenshotDir(), `header-${theme}-${size}.png`) });
        await shot.page.close();
      }
    }
    await context.close();
  });
});
