// The scheduler page against the real console: the administrator creates a
// cron task in a zone and sees its next run there, runs it by hand and
// watches it finish, opens its output; the console's refusal shows in the
// form; deleting names the runs that go with the task; a reader gets no
// write controls. No request leaves the console and no script fails.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { ADMIN, startConsole } from './console.mjs';
import { launchBrowser, openPage, screenshot, signInByAPI } from './harness.mjs';

const READER = { username: 'rita', password: 'rita password 1', email: 'rita@example.test' };

let konsole;
let browser;
let admin;

before(async () => {
  konsole = await startConsole({ name: 'scheduler' });
  browser = await launchBrowser();
  admin = await browser.newContext();
  await signInByAPI(admin, konsole.url, ADMIN);
});

after(async () => {
  await browser?.close();
  await konsole?.stop();
});

const taskRow = (page, name) => page.locator('#tasks-rows tr').filter({ hasText: name });

describe('the scheduler page', () => {
  test('creates a cron task in a zone, runs it now, follows it and shows its output', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/scheduler.html`);
    await page.getByText('No tasks yet.', { exact: false }).waitFor();

    await page.getByRole('button', { name: 'New task' }).click();
    const dialog = page.getByRole('dialog', { name: 'New task' });
    await dialog.getByLabel('Name', { exact: true }).fill('tokyo report');
    await dialog.getByLabel('Command').fill("printf 'out-%s' $((6*7)); echo err >&2; exit 3");
    await dialog.getByLabel('Expression').fill('0 9 * * 1-5');
    await dialog.getByLabel('Time zone').selectOption('Asia/Tokyo');

    // The console's refusal shows in the form, word for word.
    await dialog.getByLabel('Time limit (seconds)').fill('86401');
    await dialog.getByRole('button', { name: 'Create task' }).click();
    await dialog.getByRole('alert').getByText('timeout_seconds must be between 1 and 86400 (24h)').waitFor();
    await dialog.getByLabel('Time limit (seconds)').fill('60');
    await screenshot(page, 'scheduler-new-task', { fullPage: false });
    await dialog.getByRole('button', { name: 'Create task' }).click();
    await dialog.waitFor({ state: 'detached' });

    const row = taskRow(page, 'tokyo report');
    await row.waitFor();
    assert.ok(await row.getByText('Cron “0 9 * * 1-5” (Asia/Tokyo)').isVisible());
    // 09:00 in Tokyo, shown in the task's zone and, below, in the browser's.
    const next = row.locator('.next-run');
    assert.match(await next.innerText(), /09:00.*Asia\/Tokyo/);
    assert.match(await row.innerText(), /your time/);
    assert.ok(await row.getByText('Never run').isVisible());

    await row.getByRole('button', { name: 'Run tokyo report now' }).click();
    await page.locator('.toast').getByText('“tokyo report” finished: FAILED (exit code 3)').waitFor({ timeout: 120000 });
    await taskRow(page, 'tokyo report').getByText('FAILED', { exact: true }).waitFor();
    const runRow = page.locator('#runs-rows tr').first();
    await runRow.getByText('FAILED', { exact: true }).waitFor();
    assert.ok(await runRow.getByText('manual').isVisible());
    assert.ok(await page.locator('#runs-chart rect.bar-failed').count() >= 1);
    await screenshot(page, 'scheduler-after-run');

    await runRow.getByRole('button', { name: /^Output of run / }).click();
    const detail = page.getByRole('dialog', { name: /^Run \d+$/ });
    await detail.getByText('out-42', { exact: true }).waitFor();
    assert.equal((await detail.locator('pre.output').nth(1).innerText()).trim(), 'err');
    assert.ok(await detail.getByText('manual by admin').isVisible());
    await screenshot(page, 'scheduler-run-output', { fullPage: false });
    await detail.getByRole('button', { name: 'Close' }).last().click();

    // Values from the API enter as text.
    assert.equal(await page.locator('#tasks-rows script, #runs-rows script').count(), 0);
    // The refused create above is the one error reply.
    assert.deepEqual(problems.filter((p) => !/\b400\b/.test(p)), []);
    await page.close();
  });

  test('delete asks once, naming the runs that go with the task', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/scheduler.html`);
    const row = taskRow(page, 'tokyo report');
    await row.waitFor();
    await row.getByRole('button', { name: 'Delete tokyo report' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete “tokyo report”?' });
    await dialog.getByText('1 recorded run with its output').waitFor();
    await screenshot(page, 'scheduler-delete', { fullPage: false });
    await dialog.getByRole('button', { name: 'Delete task' }).click();
    await page.locator('.toast').getByText('“tokyo report” deleted').waitFor();
    await page.getByText('No tasks yet.', { exact: false }).waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a user who may only read sees tasks without write controls', async () => {
    const created = await admin.request.post(`${konsole.url}/api/admin/users`, {
      data: { ...READER, role: 'operator', scheduler_access: 'read' },
    });
    assert.equal(created.status(), 201, await created.text());
    const task = await admin.request.post(`${konsole.url}/api/scheduler/tasks`, {
      data: {
        name: 'nightly', target_type: 'shell', target_config: { script: 'true' },
        schedule_type: 'interval', schedule_config: { preset: 'daily', at_time: '03:00' },
      },
    });
    assert.equal(task.status(), 201, await task.text());

    const reader = await browser.newContext();
    await signInByAPI(reader, konsole.url, READER);
    const { page, problems } = await openPage(reader, `${konsole.url}/scheduler.html`);
    const row = taskRow(page, 'nightly');
    await row.waitFor();
    assert.ok(await row.getByText('Daily at 03:00').isVisible());
    assert.equal(await page.getByRole('button', { name: 'New task' }).isVisible(), false);
    assert.equal(await row.getByRole('button', { name: /Run nightly now|Delete nightly|Edit nightly/ }).count(), 0);
    assert.equal(await row.getByRole('switch').count(), 0);
    await row.getByRole('button', { name: 'Run history of nightly' }).click();
    await page.getByText('No runs yet.').waitFor();
    assert.deepEqual(problems, []);
    await page.close();
    await reader.close();
  });
});
