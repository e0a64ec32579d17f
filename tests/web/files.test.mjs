// The files page of the real console: open a file from the tree, edit it in
// the embedded editor and save with Ctrl+S; upload with a progress bar; a
// search hit opens its file; a refused path shows the console's own text;
// and nothing is loaded from outside the console.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { ADMIN, startConsole } from './console.mjs';
import { launchBrowser, openPage, screenshot, signInByAPI, VIEWPORTS } from './harness.mjs';

let konsole;
let browser;
let admin;
let outside;

before(async () => {
  konsole = await startConsole({ name: 'files', env: { TOLVANE_FILE_WATCH_INTERVAL: '1s' } });
  const web = path.join(konsole.rootPath, 'web');
  fs.mkdirSync(path.join(web, 'src'), { recursive: true });
  fs.writeFileSync(path.join(web, 'hello.txt'), 'hello');
  fs.writeFileSync(path.join(web, 'src', 'app.js'), 'const a = 1;\n\nconst needle = 42;\nexport default needle;\n');
  outside = path.join(konsole.dir, 'outside');
  fs.mkdirSync(outside);
  fs.writeFileSync(path.join(outside, 'secret.txt'), 'secret');
  fs.symlinkSync(path.join(outside, 'secret.txt'), path.join(web, 'escape.txt'));
  browser = await launchBrowser();
  admin = await browser.newContext();
  await signInByAPI(admin, konsole.url, ADMIN);
});

after(async () => {
  await browser?.close();
  await konsole?.stop();
});

// Opens the files page and the folder "web" from the tree (the watcher picks
// up the folders written above within a second).
async function openWeb(options) {
  const opened = await openPage(admin, `${konsole.url}/files.html`, options);
  const { page } = opened;
  const node = page.locator('#tree button.files-tree-node[data-path="web"]');
  for (let i = 0; i < 50 && !(await node.count()); i += 1) {
    await page.locator('#tree-refresh').click();
    await page.waitForTimeout(200);
  }
  await node.click();
  await page.locator('#folder-path').getByText('/web', { exact: true }).waitFor();
  return opened;
}

describe('the files page', () => {
  test('opens a file from the folder, edits it and saves it with Ctrl+S', async () => {
    const { page, problems } = await openWeb();
    await page.locator('#entries').getByRole('button', { name: 'hello.txt', exact: true }).click();
    const editor = page.locator('#editor .monaco-editor');
    await editor.waitFor();
    await page.locator('#editor .view-lines').getByText('hello').waitFor();
    await page.locator('#editor .view-lines').click();
    await page.keyboard.press('Control+End');
    await page.keyboard.type(' world');
    await page.locator('#tabs .files-dirty').waitFor();
    await screenshot(page, 'files-editor-unsaved');
    await page.keyboard.press('Control+s');
    await page.locator('.toast').getByText('File web/hello.txt saved successfully').waitFor();
    await page.locator('#tabs .files-dirty').waitFor({ state: 'detached' });
    assert.equal(fs.readFileSync(path.join(konsole.rootPath, 'web', 'hello.txt'), 'utf8'), 'hello world');
    await screenshot(page, 'files-editor-saved');
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('uploads a file with a progress bar per file', async () => {
    const { page, problems } = await openWeb();
    const data = Buffer.alloc(3 * 1024 * 1024, 7);
    data[0] = 0;
    data[1] = 0xff;
    await page.locator('#upload-input').setInputFiles({ name: 'up.bin', mimeType: 'application/octet-stream', buffer: data });
    const item = page.locator('#uploads li').filter({ hasText: 'up.bin' });
    await item.locator('progress').waitFor();
    await item.getByText('File up.bin uploaded successfully').waitFor();
    assert.equal(await item.locator('progress').getAttribute('value'), '100');
    await screenshot(page, 'files-upload-done');
    await page.locator('#entries').getByRole('button', { name: 'up.bin', exact: true }).waitFor();
    assert.ok(fs.readFileSync(path.join(konsole.rootPath, 'web', 'up.bin')).equals(data));
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a search hit opens its file at the line', async () => {
    const { page, problems } = await openWeb();
    await page.getByLabel('Text to find').fill('NEEDLE');
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    const hit = page.locator('#search-results').getByRole('button', { name: /Line 3/ });
    await hit.waitFor();
    assert.ok(await page.locator('#search-results').getByText('/web/src/app.js').isVisible());
    await screenshot(page, 'files-search');
    await hit.click();
    await page.locator('#tabs [role="tab"][aria-selected="true"]').getByText('app.js').waitFor();
    await page.locator('#editor .view-lines').getByText('const needle = 42;').waitFor();
    // The cursor sits on the hit's line.
    await page.locator('#editor .current-line').first().waitFor();
    const cursorTop = await page.locator('#editor .current-line').first().evaluate((n) => n.parentElement.style.top);
    const lineTop = await page.locator('#editor .view-line', { hasText: 'const needle = 42;' }).evaluate((n) => n.style.top);
    assert.equal(cursorTop, lineTop);

    // Case-sensitive, the upper-case needle finds nothing.
    await page.getByLabel('Match case').check();
    await page.getByRole('button', { name: 'Search', exact: true }).click();
    await page.locator('#search-results').getByText(/No matches/).waitFor();
    assert.deepEqual(problems, []);
    await page.close();
  });

  test('a refused path shows the console\'s text in place', async () => {
    const { page, problems } = await openWeb({ viewport: VIEWPORTS.phone });
    await page.locator('#entries').getByRole('button', { name: 'escape.txt', exact: true }).click();
    await page.locator('#editor-error').getByText('escape.txt: access denied').waitFor();
    await screenshot(page, 'files-refused-phone');
    assert.equal(fs.readFileSync(path.join(outside, 'secret.txt'), 'utf8'), 'secret');
    assert.deepEqual(problems, []);
    await page.close();
  });
});
