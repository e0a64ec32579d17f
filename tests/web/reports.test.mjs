// The daily reports card of the activity page against the real console:
// today's runs written straight into its SQLite database, yesterday's report
// stored by its start-up catch-up; the figures, the chart, one day in full,
// generation on demand, what each permission shows, and names that stay text.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { ADMIN, startConsole } from './console.mjs';
import { launchBrowser, openPage, screenshot, signInByAPI, VIEWPORTS } from './harness.mjs';

const HOSTILE = '<img src=x onerror=window.__xss=1>';
// Holds operations:read only, and reports:read only.
const WATCHER = { username: 'wally', password: 'wally password 1', email: 'wally@example.test' };
const READER = { username: 'rita', password: 'rita password 1', email: 'rita@example.test' };

// The console runs with TZ=UTC and no report zone, so its days are UTC days.
const dayOffset = (days) => new Date(Date.now() + days * 86_400_000).toISOString().slice(0, 10);
const today = dayOffset(0);
const yesterday = dayOffset(-1);
const tomorrow = dayOffset(1);

let konsole;
let browser;
let admin;

function sqlite(database, statements) {
  const run = spawnSync('sqlite3', [database], { input: `.timeout 10000\n${statements}\n`, encoding: 'utf8' });
  if (run.status !== 0) throw new Error(`sqlite3 failed: ${run.stderr}`);
}

// Today: backup fails, times out and fails twice more (two criticals), the
// hostile task succeeds once: 5 runs, 20.0% success, 2 critical.
function writeToday(database) {
  const at = (s) => `'${today} 00:00:${String(s).padStart(2, '0')}'`;
  const run = (task, status, s, ms, exit, stderr) =>
    `(${task}, '${status}', 'schedule', ${at(s)}, ${at(s + 1)}, ${ms}, ${exit}, '', '${stderr}')`;
  sqlite(database, `
INSERT INTO task_schedules (id, name, target_type, target_config, schedule_type, schedule_config, created_by)
  VALUES (1, 'backup', 'command', '{}', 'daily', '{}', 'admin'), (2, '${HOSTILE}', 'command', '{}', 'daily', '{}', 'admin');
INSERT INTO job_runs (task_id, status, triggered_by, started_at, finished_at, execution_time_ms, exit_code, stdout, stderr)
  VALUES ${[
    run(1, 'FAILED', 1, 1000, 1, 'warming up'),
    run(1, 'TIMEOUT', 3, 300000, 'NULL', 'copy stalled at <b>42%</b>'),
    run(1, 'FAILED', 5, 1000, 1, 'rsync: disk full'),
    run(1, 'FAILED', 7, 1000, 1, 'rsync: disk full (again)'),
    run(2, 'SUCCESS', 9, 2000, 0, ''),
  ].join(', ')};
INSERT INTO operations_events (occurred_at, resource_type, resource_id, resource_name, event_type, status)
  VALUES (${at(11)}, 'daemon', 1, '${HOSTILE}', 'daemon.start', 'running');`);
}

before(async () => {
  konsole = await startConsole({ name: 'reports' });
  writeToday(path.join(konsole.dir, 'data', 'tolvane.db'));
  browser = await launchBrowser();
  admin = await browser.newContext();
  await signInByAPI(admin, konsole.url, ADMIN);
  for (const [account, rights] of [[WATCHER, { operations_access: 'read', reports_access: 'none' }],
    [READER, { operations_access: 'none', reports_access: 'read' }]]) {
    const made = await admin.request.post(`${konsole.url}/api/admin/users`,
      { data: { ...account, role: 'viewer', ...rights } });
    assert.equal(made.status(), 201, await made.text());
  }
  // The start-up catch-up runs beside the serving; wait for its report.
  for (let i = 0; i < 600; i += 1) {
    const reply = await admin.request.get(`${konsole.url}/api/operations/reports/daily`);
    const body = await reply.json();
    if (body.data?.reports?.some((r) => r.date === yesterday)) break;
    await new Promise((resolve) => { setTimeout(resolve, 100); });
  }
});

after(async () => {
  await browser?.close();
  await konsole?.stop();
});

const figure = (page, label) => page.locator('#daily-figures > div').filter({ has: page.getByText(label, { exact: true }) })
  .locator('dd');

describe('the daily reports card', () => {
  test('shows today live beside the stored days, with a chart of runs per day', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/reports.html`);
    await figure(page, 'Runs').getByText('5', { exact: true }).waitFor();
    assert.equal(await page.getByRole('heading', { name: 'Not available yet' }).count(), 0);
    assert.equal(await figure(page, 'Success').textContent(), '20.0%');
    assert.equal(await figure(page, 'Failure').textContent(), '80.0%');
    assert.equal(await figure(page, 'Critical').textContent(), '2');
    assert.equal(await figure(page, 'Critical').getAttribute('class'), 'is-critical');
    assert.ok(await page.locator('#daily-today-live').getByText('Live').isVisible());
    assert.match(await page.locator('#daily-schedule').textContent(),
      /at 00:05 \(Local\) for 0 e-mail recipients and 0 SMS recipients; SMS is not configured/);

    const rows = page.locator('#daily-rows tr');
    assert.ok(await rows.filter({ has: page.getByRole('button', { name: yesterday, exact: true }) }).isVisible());
    assert.ok(await rows.filter({ has: page.getByRole('button', { name: today, exact: true }) }).isVisible());

    const chart = page.getByRole('img', { name: 'Runs per day' });
    assert.ok(await chart.isVisible());
    assert.equal(await chart.locator('g.bar').count(), await rows.count());
    assert.equal(await page.locator('#daily-chart-table').isVisible(), false);
    await page.getByRole('button', { name: 'Show as table' }).click();
    const alternative = page.locator('#daily-chart-table tbody tr');
    assert.equal(await alternative.count(), await rows.count());
    assert.ok(await alternative.filter({ hasText: today }).getByText('5', { exact: true }).isVisible());
    await screenshot(page, 'reports-daily-light-desktop');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('opens a day in full, with names, reasons and error tails as text', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/reports.html`);
    await page.getByRole('button', { name: today, exact: true }).click();
    const detail = page.locator('#daily-detail');
    await detail.getByRole('heading', { name: `Report of ${today}` }).waitFor();
    await detail.getByText('backup', { exact: true }).first().waitFor();
    const criticals = detail.locator('.daily-criticals li');
    assert.equal(await criticals.count(), 2);
    assert.match(await criticals.nth(0).textContent(), /backup.*TIMEOUT.*timed out/);
    assert.match(await criticals.nth(1).textContent(), /backup.*FAILED.*3 consecutive failures/);
    assert.equal(await criticals.nth(0).locator('pre').textContent(), 'copy stalled at <b>42%</b>');
    assert.equal(await criticals.nth(1).locator('pre').textContent(), 'rsync: disk full');
    assert.equal(await detail.locator('pre b').count(), 0);

    // The hostile names: a task row and a daemon row, both as text.
    assert.equal(await detail.getByText(HOSTILE, { exact: true }).count(), 2);
    assert.equal(await page.locator('img[src="x"]').count(), 0);
    assert.equal(await page.evaluate(() => window.__xss), undefined);
    assert.ok(await detail.getByText('0 sent · 0 failed · 0 skipped').isVisible());

    // Yesterday as stored: an empty day; asked live it is built again.
    await page.getByRole('button', { name: yesterday, exact: true }).click();
    await detail.getByRole('heading', { name: `Report of ${yesterday}` }).waitFor();
    await detail.getByText('No task runs in this window.').waitFor();
    assert.ok(await detail.getByText('No daemon activity in this window.').isVisible());
    assert.equal(await detail.locator('#daily-detail-where').getByText('Live').count(), 0);
    const live = page.waitForResponse((r) => r.url().includes(`/daily/${yesterday}?live=true`));
    await detail.getByLabel('Live').check();
    await live;
    await detail.locator('#daily-detail-where').getByText('Live').waitFor();
    await screenshot(page, 'reports-daily-day');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('generates a day on demand and refuses one after today', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/reports.html`);
    const date = page.getByLabel('Report date');
    await page.waitForFunction(() => document.getElementById('daily-generate-date').value !== '');
    assert.equal(await date.inputValue(), today);
    assert.equal(await date.getAttribute('max'), today);
    assert.equal(await page.getByLabel('Deliver by e-mail and SMS').isChecked(), false);

    const generated = page.waitForResponse((r) => r.url().includes('/generate'));
    await page.getByRole('button', { name: 'Generate' }).click();
    assert.equal((await generated).url(), `${konsole.url}/api/operations/reports/daily/${today}/generate`);
    await page.locator('#daily-generate-done').getByText('Daily report generated').waitFor();
    await page.locator('#daily-rows tr').filter({ hasText: today }).getByText('also stored').waitFor();
    const listed = await (await admin.request.get(`${konsole.url}/api/operations/reports/daily`)).json();
    assert.ok(listed.data.reports.some((r) => r.date === today && r.live === false));

    // Past the date field's limit only by force: the console refuses it.
    await date.evaluate((input, value) => { input.value = value; }, tomorrow);
    await page.getByRole('button', { name: 'Generate' }).click();
    await page.locator('#daily-generate-error').getByText('date cannot be in the future').waitFor();
    // The refusal itself is the one failed request.
    assert.deepEqual(problems.filter((p) => !/\b400\b/.test(p)), []);
    await page.close();
  });

  test('works at phone width in both themes without widening the screen', async () => {
    for (const theme of ['light', 'dark']) {
      const { page, problems } = await openPage(admin, `${konsole.url}/reports.html`,
        { theme, viewport: VIEWPORTS.phone });
      await figure(page, 'Runs').getByText('5', { exact: true }).waitFor();
      await page.getByRole('button', { name: today, exact: true }).click();
      await page.locator('#daily-detail .daily-criticals li').first().waitFor();
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      assert.ok(overflow <= 0, `${theme}: the page is ${overflow}px wider than the screen`);
      await screenshot(page, `reports-daily-${theme}-phone`);
      assert.deepEqual(problems, [], theme);
      await page.close();
    }
  });
});

describe('the two permissions of the page', () => {
  test('operations:read alone shows the activity and the reports notice; reports:read alone the reverse', async () => {
    const cases = [
      { account: WATCHER, activity: true, reports: false },
      { account: READER, activity: false, reports: true },
    ];
    for (const { account, activity, reports } of cases) {
      const context = await browser.newContext();
      await signInByAPI(context, konsole.url, account);
      const { page, problems } = await openPage(context, `${konsole.url}/reports.html`);
      assert.equal(await page.title(), 'Tolvane Manager | Activity & Reports', account.username);
      if (reports) await figure(page, 'Runs').getByText('5', { exact: true }).waitFor();
      else await page.getByText('Your account may not read the daily reports.', { exact: false }).waitFor();
      if (activity) await page.locator('#events-rows tr').first().waitFor();
      assert.equal(await page.locator('#events-body').isVisible(), activity, account.username);
      assert.equal(await page.locator('#events-denied').isVisible(), !activity, account.username);
      assert.equal(await page.locator('#daily-body').isVisible(), reports, account.username);
      assert.equal(await page.locator('#daily-denied').isVisible(), !reports, account.username);
      await screenshot(page, `reports-${account.username}`);
      assert.deepEqual(problems, [], account.username);
      await context.close();
    }
  });
});
