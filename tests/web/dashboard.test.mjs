// The dashboard of the real console: live figures and the platform notice
// from /ws/dashboard, charts that gain a point with every snapshot, a
// privileged action that asks first and then shows the console's refusal,
// and the live state turning to a lost connection when the console stops.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ADMIN, startConsole } from './console.mjs';
import { launchBrowser, openPage, screenshot, signInByAPI, VIEWPORTS } from './harness.mjs';

const REFUSAL = 'Privileged Dashboard commands are unavailable on this platform (they require Linux)';

let konsole;
let browser;
let admin;

before(async () => {
  konsole = await startConsole({ name: 'dashboard' });
  browser = await launchBrowser();
  admin = await browser.newContext();
  await signInByAPI(admin, konsole.url, ADMIN);
});

after(async () => {
  await browser?.close();
  await konsole?.stop();
});

// Waits until the chart has at least n points.
async function chartPoints(page, id, n) {
  await page.waitForFunction(([chart, want]) => Number(document.getElementById(chart)?.dataset.points) >= want,
    [id, n], { timeout: 20000 });
  return Number(await page.locator(`#${id}`).getAttribute('data-points'));
}

describe('the dashboard', () => {
  test('shows live figures, the notice and charts that grow', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/dashboard.html`);
    await page.locator('#dash-live').getByText('Live').waitFor();
    const notice = page.locator('#dash-notice');
    await notice.getByText(REFUSAL).waitFor();
    assert.ok(await notice.isVisible());
    await chartPoints(page, 'cpu-chart', 1);
    assert.match(await page.locator('#cpu-cores').textContent(), /^\d+$/);
    assert.match(await page.locator('#cpu-percent').textContent(), /^\d+\.\d %$/);
    assert.match(await page.locator('#mem-total').textContent(), /^\d+(\.\d+)? (B|KB|MB|GB)$/);
    assert.match(await page.locator('#disk-total').textContent(), /^\d+(\.\d+)? (B|KB|MB|GB)$/);
    assert.equal(await page.locator('#disk-path').textContent(), '/');
    assert.ok((await page.locator('#gpu-reason').textContent()).length > 0, 'no GPU here: its reason is shown');
    // A snapshot every two seconds: the charts gain points.
    const points = await chartPoints(page, 'mem-chart', 2);
    assert.ok(points >= 2);
    assert.ok(await page.locator('#cpu-chart polyline').count() === 1);
    await screenshot(page, 'dashboard-live-light-desktop');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('reboot asks once, then shows the console\'s refusal beside it', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/dashboard.html`, { theme: 'dark' });
    await page.locator('#dash-live').getByText('Live').waitFor();
    const row = page.locator('.action-row[data-action="reboot"]');
    await row.getByRole('button', { name: 'Reboot' }).click();
    const dialog = page.getByRole('dialog', { name: 'Reboot the server?' });
    await dialog.waitFor();
    await screenshot(page, 'dashboard-confirm-reboot', { fullPage: false });
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await row.locator('.action-status').textContent(), '');

    await row.getByRole('button', { name: 'Reboot' }).click();
    await page.getByRole('dialog', { name: 'Reboot the server?' }).getByRole('button', { name: 'Reboot' }).click();
    await row.locator('.action-status').getByText(REFUSAL).waitFor();
    // The package-list refresh asks nothing and is refused the same way.
    const update = page.locator('.action-row[data-action="apt_update"]');
    await update.getByRole('button', { name: 'Refresh package lists' }).click();
    await update.locator('.action-status').getByText(REFUSAL).waitFor();
    await chartPoints(page, 'cpu-chart', 1);
    await screenshot(page, 'dashboard-dark-desktop');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('draws at phone width and says when the console is gone', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/dashboard.html`, { viewport: VIEWPORTS.phone });
    await chartPoints(page, 'cpu-chart', 1);
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `the page is ${overflow}px wider than the screen`);
    await screenshot(page, 'dashboard-light-phone');
    const dark = await openPage(admin, `${konsole.url}/dashboard.html`, { theme: 'dark', viewport: VIEWPORTS.phone });
    await chartPoints(dark.page, 'cpu-chart', 1);
    await screenshot(dark.page, 'dashboard-dark-phone');
    await dark.page.close();
    assert.deepEqual(problems, []);

    await konsole.stop();
    konsole = null;
    await page.locator('#dash-live').getByText(/Connection lost/).waitFor({ timeout: 20000 });
    await screenshot(page, 'dashboard-connection-lost');
    await page.close();
  });
});
