// The daemons page against the real console: the administrator uploads a
// script from the register dialog, starts it, kills its process and watches
// the supervisor relaunch it, stops it, reads the reload refusal, meets the
// edit refusal of a running daemon and deletes it; a systemd unit's row
// carries this build's refusal; the Nginx card shows its refusal, accepts a
// stop and answers a second one as busy, and its site form names the missing
// upstream; a reader gets no write controls. Every dialog opens and closes
// from the keyboard, each card is drawn at desktop and phone width in both
// themes, no request leaves the console and no script fails.
import assert from 'node:assert/strict';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { ADMIN, startConsole } from './console.mjs';
import { VIEWPORTS, launchBrowser, openPage, screenshot, screenshotDir, signInByAPI, tabTo } from './harness.mjs';
import { gatedSudo } from './tools/gated-sudo.mjs';

const READER = { username: 'dora', password: 'dora password 1', email: 'dora@example.test' };
// Reload sends the daemon a hang-up signal, which this worker takes as
// "read your settings again" instead of ending.
const WORKER_SCRIPT = [
  '#!/bin/bash',
  'trap \'echo "worker reloaded" >&2\' HUP',
  'echo "worker up"',
  'echo "worker warming" >&2',
  'while :; do sleep 1 & wait $!; done',
  '',
].join('\n');
// Administrators always meet this build's refusal of the Nginx status.
const NGINX_STATUS = [500, '/api/admin/nginx/service'];
const SYSTEMD_REFUSAL = 'Systemd service management is supported only on Linux systems using systemd.';
const NGINX_BUSY = 'Another domain operation or Nginx service action is still running. Wait for it to finish, then try again.';

let konsole;
let browser;
let admin;
let sudo;

before(async () => {
  sudo = gatedSudo();
  konsole = await startConsole({
    name: 'daemons',
    env: {
      // The privileged self-invocation runs this very executable through the
      // gated sudo, so an accepted Nginx action stays in progress until the
      // test opens the gate.
      PATH: `${sudo.bin}:/usr/bin:/bin`,
      TOLVANE_MANAGER_INSTALL_PATH: process.env.TOLVANE_EXECUTABLE,
    },
  });
  browser = await launchBrowser();
  admin = await browser.newContext();
  await signInByAPI(admin, konsole.url, ADMIN);
});

after(async () => {
  sudo?.open();
  await browser?.close();
  await konsole?.stop();
  sudo?.remove();
});

const daemonRow = (page, name) => page.locator('#daemons-rows tr').filter({
  has: page.locator('.daemon-name', { hasText: new RegExp(`^${name}$`) }),
});

// Problems other than the error replies a test provoked on purpose (each
// given as its status and a piece of its path). Chromium reports a failed
// resource twice: as the response and as a console error with the status.
function unexpected(problems, allowed) {
  return problems.filter((p) => !allowed.some(([status, part]) =>
    (p.startsWith(`HTTP ${status}:`) && p.includes(part)) ||
    (p.startsWith('console error:') && p.includes(`status of ${status}`))));
}

// Opens a dialog from its button with the keyboard, closes it with Escape and
// checks that the focus went back to the button.
async function dialogByKeyboard(page, opener, dialogName) {
  await opener.focus();
  await page.keyboard.press('Enter');
  const dialog = page.getByRole('dialog', { name: dialogName });
  await dialog.waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(await opener.evaluate((node) => node === document.activeElement), true, `focus back after ${dialogName}`);
}

// A whole-page screenshot drawn from the top, where the sticky header
// belongs (taken further down, it would lie across the middle of the page).
async function pageShot(page, name) {
  await page.evaluate(() => window.scrollTo(0, 0));
  await screenshot(page, name);
}

async function readPid(row) {
  const text = await row.locator('.pid').innerText();
  const m = /pid (\d+)/.exec(text);
  assert.ok(m, `no pid in ${text}`);
  return Number(m[1]);
}

describe('the daemons page', () => {
  test('registers an uploaded script, starts it and shows the relaunch after its process is killed', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/daemons.html`);
    await page.getByText('No daemons yet.', { exact: false }).waitFor();

    assert.equal(await tabTo(page, '#daemon-new'), true, 'the register button is reached with a visible focus');
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name: 'Register daemon' });
    await dialog.waitFor();
    await dialog.getByLabel('Name', { exact: true }).fill('worker');
    await dialog.getByLabel('Description').fill('<b>queue</b> worker');
    await dialog.getByLabel('Unit name').fill('worker.service');
    assert.equal(await dialog.getByLabel('Kind', { exact: true }).inputValue(), 'executable');
    assert.equal(await dialog.getByLabel('Source').inputValue(), 'upload');
    assert.equal(await dialog.getByLabel('Target kind').inputValue(), 'script');

    const chooser = page.waitForEvent('filechooser');
    await dialog.getByLabel('File', { exact: true }).click();
    await (await chooser).setFiles({ name: 'worker.sh', mimeType: 'text/x-shellscript', buffer: Buffer.from(WORKER_SCRIPT) });
    await dialog.getByText('Permission repaired').waitFor();
    assert.equal(await dialog.locator('progress').evaluate((node) => node.value), 100);
    const stored = await dialog.locator('.upload-kv code').innerText();
    assert.match(stored, /\/\.tolvane\/daemon-uploads\/[0-9a-f]{16}-worker\.sh$/);
    assert.match(await dialog.locator('.upload-kv dd.mono').innerText(), /^0[0-7]{3}$/);
    await screenshot(page, 'daemons-register', { fullPage: false });
    await dialog.getByRole('button', { name: 'Register daemon' }).click();
    await dialog.waitFor({ state: 'detached' });

    const row = daemonRow(page, 'worker');
    await row.getByText('inactive', { exact: true }).waitFor();
    assert.ok(await row.getByText('worker is stopped.').isVisible());
    assert.ok(await row.getByText('<b>queue</b> worker').isVisible(), 'the description enters as text');
    assert.equal(await page.locator('#daemons-rows b').count(), 0);

    await row.getByRole('button', { name: 'Start worker', exact: true }).click();
    await page.locator('.toast').getByText('worker is running under the Manager service account.').waitFor();
    await row.getByText('active', { exact: true }).waitFor();
    const firstPid = await readPid(row);
    assert.equal((await row.locator('.restart-count').innerText()).trim(), '0');

    // An unplanned exit: the supervisor relaunches the managed daemon and the
    // row shows it at the next poll.
    process.kill(firstPid, 'SIGKILL');
    await row.locator('.restart-count').filter({ hasText: /^1$/ }).waitFor({ timeout: 60_000 });
    await row.locator('.last-exit').waitFor();
    await row.getByText('active', { exact: true }).waitFor({ timeout: 60_000 });
    assert.notEqual(await readPid(row), firstPid);
    await pageShot(page, 'daemons-relaunched');

    // Its events: the exit with the standard-error tail, then the relaunch.
    await row.getByRole('button', { name: 'Events of worker' }).click();
    const events = page.locator('#events-rows');
    await events.getByText('daemon.supervisor.restart').waitFor();
    await events.getByText('daemon.exit').waitFor();
    assert.match(await events.locator('tr', { hasText: 'daemon.exit' }).innerText(), /worker warming/);
    await pageShot(page, 'daemons-events');

    // Reload's reply comes as a toast; the daemon keeps running.
    const pid = await readPid(row);
    await row.getByRole('button', { name: 'Reload worker' }).click();
    await page.locator('.toast').getByText('worker is running under the Manager service account.').waitFor();
    assert.equal(await row.locator('.row-error').isVisible(), false);
    assert.equal(await readPid(row), pid);

    // A running supervised daemon cannot be edited.
    await row.getByRole('button', { name: 'Edit worker' }).click();
    const edit = page.getByRole('dialog', { name: 'Edit “worker”' });
    await edit.getByText(`Current file: ${stored}`).waitFor();
    await edit.getByRole('button', { name: 'Save daemon' }).click();
    await edit.getByRole('alert').getByText('stop this Manager-supervised daemon before editing its executable settings').waitFor();
    await screenshot(page, 'daemons-edit-refused', { fullPage: false });
    await edit.getByRole('button', { name: 'Cancel' }).click();
    await edit.waitFor({ state: 'detached' });

    await row.getByRole('button', { name: 'Stop worker' }).click();
    await page.locator('.toast').getByText('worker is stopped.').waitFor();
    await row.getByText('inactive', { exact: true }).waitFor();
    assert.equal(await row.locator('.pid').count(), 0);
    assert.ok(await row.locator('.last-exit').isVisible(), 'the last exit stays after a stop');

    // Stopped, it can be edited; the uploaded file stays its executable.
    await row.getByRole('button', { name: 'Edit worker' }).click();
    const again = page.getByRole('dialog', { name: 'Edit “worker”' });
    await again.getByLabel('Description').fill('queue worker');
    await again.getByLabel('Arguments').fill('--queue\nmail jobs');
    await again.getByRole('button', { name: 'Save daemon' }).click();
    await page.locator('.toast').getByText('“worker” saved').waitFor();
    await daemonRow(page, 'worker').getByText('queue worker', { exact: true }).waitFor();
    assert.equal(await daemonRow(page, 'worker').locator('.daemon-command').innerText(), `${stored} --queue mail jobs`);

    assert.deepEqual(unexpected(problems, [NGINX_STATUS, [409, '/api/daemons/']]), []);
    await page.close();
  });

  test('a systemd unit registered from the dialog shows the unsupported text in its row', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/daemons.html`);
    await daemonRow(page, 'worker').waitFor();
    await page.getByRole('button', { name: 'Register daemon' }).click();
    const dialog = page.getByRole('dialog', { name: 'Register daemon' });
    await dialog.getByLabel('Name', { exact: true }).fill('legacy web');
    await dialog.getByLabel('Unit name').fill('legacy web.service');
    await dialog.getByLabel('Kind', { exact: true }).selectOption('unit');
    assert.equal(await dialog.getByLabel('Source').isVisible(), false);
    await dialog.getByRole('button', { name: 'Register daemon' }).click();
    // The console's refusal shows by the field it concerns.
    const unitError = dialog.locator('.field-error').filter({ hasText: 'unit_name must look like' });
    await unitError.waitFor();
    assert.equal(await dialog.getByLabel('Unit name').getAttribute('aria-invalid'), 'true');
    await dialog.getByLabel('Unit name').fill('legacy-web.service');
    await dialog.getByRole('button', { name: 'Register daemon' }).click();
    await dialog.waitFor({ state: 'detached' });

    const row = daemonRow(page, 'legacy web');
    await row.locator('.row-notice').getByText(SYSTEMD_REFUSAL, { exact: false }).waitFor();
    assert.ok(await row.getByText('unit', { exact: true }).isVisible());
    // The table keeps its shape: every row has all its cells.
    for (const tr of await page.locator('#daemons-rows tr').all()) assert.equal(await tr.locator('td').count(), 7);
    await pageShot(page, 'daemons-unit-row');
    assert.deepEqual(unexpected(problems, [NGINX_STATUS, [400, '/api/daemons'], [503, '/status']]), []);
    await page.close();
  });

  test('each card at desktop and phone width, light and dark; dialogs work from the keyboard', async () => {
    for (const theme of ['light', 'dark']) {
      for (const [size, viewport] of Object.entries(VIEWPORTS)) {
        const context = await browser.newContext({ viewport });
        await signInByAPI(context, konsole.url, ADMIN);
        const { page, problems } = await openPage(context, `${konsole.url}/daemons.html`, { theme, viewport });
        await daemonRow(page, 'legacy web').locator('.row-notice').waitFor();
        await daemonRow(page, 'worker').getByText('inactive', { exact: true }).waitFor();
        await page.locator('#nginx-status .notice').waitFor();
        await daemonRow(page, 'worker').getByRole('button', { name: 'Events of worker' }).click();
        await page.locator('#events-rows').getByText('daemon.exit').waitFor();
        if (size === 'phone') {
          // Tables scroll sideways instead of squeezing their columns.
          const wrap = page.locator('.table-wrap').first();
          assert.ok(await wrap.evaluate((node) => node.scrollWidth > node.clientWidth), 'the daemons table scrolls sideways');
          assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth + 1), 'the page itself does not');
        }
        // Each card cut from the whole page drawn from its top, so that the
        // sticky header never lies over it; tables shown from their start.
        for (const wrap of await page.locator('.table-wrap').all()) await wrap.evaluate((node) => { node.scrollLeft = 0; });
        await page.evaluate(() => window.scrollTo(0, 0));
        for (const card of ['daemons', 'events', 'nginx']) {
          const node = card === 'daemons' ? page.locator('section', { has: page.locator('#daemons-title') }) : page.locator(`#${card}-card`);
          const clip = await node.boundingBox();
          await page.screenshot({ path: path.join(screenshotDir(), `daemons-card-${card}-${size}-${theme}.png`), fullPage: true, clip });
        }
        if (size === 'desktop' && theme === 'light') {
          const worker = daemonRow(page, 'worker');
          await dialogByKeyboard(page, page.getByRole('button', { name: 'Register daemon' }), 'Register daemon');
          await dialogByKeyboard(page, worker.getByRole('button', { name: 'Edit worker' }), 'Edit “worker”');
          await dialogByKeyboard(page, worker.getByRole('button', { name: 'Delete worker' }), 'Delete “worker”?');
          await dialogByKeyboard(page, page.locator('#nginx-stop'), 'Stop Nginx?');
          await dialogByKeyboard(page, page.locator('#nginx-restart'), 'Restart Nginx?');
        }
        assert.deepEqual(unexpected(problems, [[503, '/status'], [500, '/api/admin/nginx/service']]), []);
        await context.close();
      }
    }
  });

  test('the Nginx card: the unsupported status, an accepted stop, a busy second stop, the site form', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/daemons.html`);
    const card = page.locator('#nginx-card');
    await card.locator('#nginx-status .notice').getByText(SYSTEMD_REFUSAL, { exact: false }).waitFor();

    await card.getByRole('button', { name: 'Stop' }).click();
    const ask = page.getByRole('dialog', { name: 'Stop Nginx?' });
    await ask.getByText('will be unreachable until Nginx is started again', { exact: false }).waitFor();
    await screenshot(page, 'daemons-nginx-stop-confirm', { fullPage: false });
    await ask.getByRole('button', { name: 'Stop Nginx' }).click();
    await card.locator('#nginx-action-result').getByText('Nginx stop accepted; verifying it comes back up.').waitFor();
    assert.ok(await card.locator('#nginx-action-result').getByText('accepted', { exact: true }).isVisible());

    // The first stop holds the single-flight lock until the gate opens.
    await card.getByRole('button', { name: 'Stop' }).click();
    await page.getByRole('dialog', { name: 'Stop Nginx?' }).getByRole('button', { name: 'Stop Nginx' }).click();
    await card.locator('#nginx-action-error').getByText(NGINX_BUSY).waitFor();
    assert.equal(await card.locator('#nginx-action-result').isVisible(), false);
    sudo.open();

    // Cancelling asks nothing of the console.
    await card.getByRole('button', { name: 'Restart' }).click();
    await page.getByRole('dialog', { name: 'Restart Nginx?' }).getByRole('button', { name: 'Cancel' }).click();
    await card.locator('#nginx-action-error').getByText(NGINX_BUSY).waitFor();

    // The site form: a blank upstream is named by its field.
    assert.deepEqual(await card.getByLabel('Operation').locator('option').allTextContents(),
      ['Apply (create or update)', 'Delete (remove the configuration)']);
    await card.getByLabel('Domain').fill('app.example.test');
    await card.getByRole('button', { name: 'Apply configuration' }).click();
    await card.locator('#site-upstream-error').getByText('-upstream is required').waitFor();
    assert.equal(await card.getByLabel('Upstream').getAttribute('aria-invalid'), 'true');
    await pageShot(page, 'daemons-nginx-card');

    assert.deepEqual(unexpected(problems, [[500, '/api/admin/nginx/service'], [409, '/api/admin/nginx/service'],
      [400, '/api/admin/nginx'], [503, '/status']]), []);
    await page.close();
  });

  test('delete asks with the daemon’s name, does nothing when cancelled and removes the row when confirmed', async () => {
    const { page, problems } = await openPage(admin, `${konsole.url}/daemons.html`);
    const row = daemonRow(page, 'worker');
    await row.waitFor();
    await row.getByRole('button', { name: 'Delete worker' }).click();
    let ask = page.getByRole('dialog', { name: 'Delete “worker”?' });
    await ask.getByText('The process of “worker” will be stopped', { exact: false }).waitFor();
    await screenshot(page, 'daemons-delete', { fullPage: false });
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await ask.waitFor({ state: 'detached' });
    const listed = await admin.request.get(`${konsole.url}/api/daemons`);
    assert.deepEqual((await listed.json()).data.map((d) => d.name).sort(), ['legacy web', 'worker']);
    assert.ok(await row.isVisible());

    await row.getByRole('button', { name: 'Delete worker' }).click();
    ask = page.getByRole('dialog', { name: 'Delete “worker”?' });
    await ask.getByRole('button', { name: 'Delete daemon' }).click();
    await page.locator('.toast').getByText('“worker”: Daemon unregistered').waitFor();
    await row.waitFor({ state: 'detached' });
    assert.ok(await daemonRow(page, 'legacy web').isVisible());
    assert.deepEqual(unexpected(problems, [NGINX_STATUS, [503, '/status']]), []);
    await page.close();
  });

  test('a user who may only read daemons sees them without write controls or the Nginx card', async () => {
    const created = await admin.request.post(`${konsole.url}/api/admin/users`, {
      data: { ...READER, role: 'operator', daemon_access: 'read' },
    });
    assert.equal(created.status(), 201, await created.text());
    const reader = await browser.newContext();
    await signInByAPI(reader, konsole.url, READER);
    const { page, problems } = await openPage(reader, `${konsole.url}/daemons.html`);
    const row = daemonRow(page, 'legacy web');
    await row.locator('.row-notice').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Register daemon' }).isVisible(), false);
    assert.equal(await row.getByRole('button', { name: /^(Start|Stop|Restart|Reload|Edit|Delete) / }).count(), 0);
    assert.equal(await page.locator('#nginx-card').isVisible(), false);
    assert.deepEqual(unexpected(problems, [[503, '/status']]), []);
    await page.close();
    await reader.close();
  });

  test('a user who may write a domain gets the site form without the service or removal', async () => {
    const writer = { username: 'wes', password: 'wes password 1', email: 'wes@example.test' };
    const created = await admin.request.post(`${konsole.url}/api/admin/users`, {
      data: {
        ...writer, role: 'operator', daemon_access: 'read',
        domain_access_mode: 'assigned', domain_names: ['app.example.test'], domain_access_level: 'write',
      },
    });
    assert.equal(created.status(), 201, await created.text());
    const context = await browser.newContext();
    await signInByAPI(context, konsole.url, writer);
    const { page, problems } = await openPage(context, `${konsole.url}/daemons.html`);
    const card = page.locator('#nginx-card');
    await card.getByLabel('Domain').waitFor();
    assert.equal(await page.locator('#nginx-service').isVisible(), false);
    assert.deepEqual(await card.getByLabel('Operation').locator('option').allTextContents(), ['Apply (create or update)']);
    assert.deepEqual(await page.locator('#site-domains option').evaluateAll((o) => o.map((n) => n.value)), ['app.example.test']);
    await card.getByLabel('Domain').fill('other.example.test');
    await card.getByLabel('Upstream').fill('http://127.0.0.1:3000');
    await card.getByRole('button', { name: 'Apply configuration' }).click();
    await card.locator('#site-error').getByText('This account does not have write access to that domain.').waitFor();
    await pageShot(page, 'daemons-domain-writer');
    assert.deepEqual(unexpected(problems, [[503, '/status'], [403, '/api/admin/nginx']]), []);
    await page.close();
    await context.close();
  });
});
