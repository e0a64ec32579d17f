// Runs the browser tests of the web UI with node's test runner, one file at a
// time (each launches its own chromium). Exits non-zero when a test fails.
//
//   node tests/web/run.mjs [file ...]
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const files = process.argv.slice(2).length
  ? process.argv.slice(2).map((f) => path.resolve(f))
  : fs.readdirSync(here).filter((f) => f.endsWith('.test.mjs')).sort().map((f) => path.join(here, f));

if (!fs.existsSync(path.join(here, 'node_modules', 'playwright-core'))) {
  console.error('tests/web: playwright-core is not installed; run scripts/install-deps (npm ci in tests/web)');
  process.exit(1);
}

// Under ctest everything the run writes stays in the build folder: Chromium's
// profiles and the consoles' folders (under TMPDIR) and what Chromium keeps
// in a home folder, rather than the machine's /tmp and the developer's home.
// Left-overs of an interrupted run go at the start of the next one.
const env = { ...process.env };
const work = (process.env.TOLVANE_WEB_WORK_DIR || '').trim();
if (work) {
  env.TMPDIR = path.join(work, 'tmp');
  env.HOME = path.join(work, 'home');
  fs.rmSync(env.TMPDIR, { recursive: true, force: true });
  fs.mkdirSync(env.TMPDIR, { recursive: true });
  fs.mkdirSync(env.HOME, { recursive: true });
}

const result = spawnSync(process.execPath,
  ['--test', '--test-concurrency=1', '--test-reporter=spec', ...files],
  { cwd: here, stdio: 'inherit', env });
if (result.error) {
  console.error(`tests/web: ${result.error.message}`);
  process.exit(1);
}
process.exit(result.status ?? 1);
