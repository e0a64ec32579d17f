// The real console for the browser tests: the executable named by
// TOLVANE_EXECUTABLE, started in a temporary working directory of its own
// with a fresh SQLite database, a fresh managed root and one bootstrap
// administrator, listening on a free port that the tests reach through
// 127.0.0.1. Also the helpers the tests start beside it: the test SMTP server
// and a git daemon serving a small repository, both on loopback.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { screenshotDir } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const sourceRoot = path.resolve(here, '../..');

// The bootstrap administrator every console starts with.
export const ADMIN = Object.freeze({
  username: 'admin',
  password: 'correct horse battery',
  email: 'admin@example.test',
});

// How long a start may take on a slow, busy machine before the test gives up.
// A bound on waiting, not an assertion on speed.
const START_LIMIT_MS = 90_000;
const STOP_LIMIT_MS = 30_000;

// Children still running; ended when this process goes away, so a failed
// test never leaves a console or a mail server behind. They stay in this
// process's group, so whoever ends the whole run (ctest at its time limit)
// ends them too.
const running = new Set();
process.on('exit', () => {
  for (const child of running) child.kill('SIGKILL');
});

function executablePath() {
  const value = (process.env.TOLVANE_EXECUTABLE || '').trim();
  if (!value) throw new Error('TOLVANE_EXECUTABLE is not set: run these tests through ctest (label web)');
  if (!fs.existsSync(value)) throw new Error(`TOLVANE_EXECUTABLE=${value} does not exist; build the console first`);
  return value;
}

function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// A TCP port on 127.0.0.1 that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Starts a child and keeps what it prints.
function startChild(program, args, { cwd, env } = {}) {
  const child = spawn(program, args, { cwd, env, stdio: ['ignore', 'pipe', 'pipe'] });
  running.add(child);
  const output = [];
  child.stdout.setEncoding('utf8').on('data', (chunk) => output.push(chunk));
  child.stderr.setEncoding('utf8').on('data', (chunk) => output.push(chunk));
  const exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      running.delete(child);
      resolve({ code, signal });
    });
    child.on('error', (err) => {
      running.delete(child);
      output.push(`spawn failed: ${err.message}\n`);
      resolve({ code: null, signal: null });
    });
  });
  return { child, output, exited };
}

// Ends a child started by startChild: SIGTERM, then SIGKILL if it lingers.
async function stopChild({ child, exited }) {
  if (child.exitCode !== null || child.signalCode !== null) return exited;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), STOP_LIMIT_MS);
  const result = await exited;
  clearTimeout(timer);
  return result;
}

// ---- docker ----------------------------------------------------------------------

// The docker and docker-compose the console finds first on its PATH: copies
// of the `fake-docker` test program (TOLVANE_FAKE_DOCKER, set by ctest) in a
// folder of their own, answering by the rules of scenario.json beside them
// and logging every call to calls.jsonl there. A rule is what
// tests/support/fake_docker.h describes, in the program's JSON spelling:
// { program, exact, prefix, pattern, stdout, stderr, exit, delay }.
function fakeDocker(dir, rules) {
  const program = (process.env.TOLVANE_FAKE_DOCKER || '').trim();
  if (!program || !fs.existsSync(program)) {
    throw new Error('TOLVANE_FAKE_DOCKER is not set or missing: run these tests through ctest (label web)');
  }
  const bin = path.join(dir, 'fake-docker-bin');
  fs.mkdirSync(bin, { recursive: true });
  // Copies, not links: the program finds its scenario beside its own file.
  for (const name of ['docker', 'docker-compose']) {
    fs.copyFileSync(program, path.join(bin, name));
    fs.chmodSync(path.join(bin, name), 0o755);
  }
  const scenario = path.join(bin, 'scenario.json');
  const log = path.join(bin, 'calls.jsonl');
  const fake = {
    bin,
    // Replaces the rules; the next call reads them. Written whole then
    // renamed, so a call never reads half a scenario.
    setRules(next) {
      fs.writeFileSync(`${scenario}.tmp`, JSON.stringify({ rules: next }));
      fs.renameSync(`${scenario}.tmp`, scenario);
    },
    // The calls so far: { program, argv, dir, stdin, env_names, env }.
    calls() {
      if (!fs.existsSync(log)) return [];
      return fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line));
    },
    // The calls whose arguments, joined by blanks, match pattern.
    callsMatching(pattern) {
      return fake.calls().filter((call) => pattern.test(call.argv.join(' ')));
    },
  };
  fake.setRules(rules);
  return fake;
}

// Starts the console and waits until GET /api/ready answers 200. env adds to
// (or, with a value of undefined, removes from) the console's environment.
// docker: the rules of a fake docker put first on the console's PATH (see
// fakeDocker); the result's `docker` then changes its rules and reads its
// calls. What the console printed is written to <name>-console.log beside
// the screenshots when it stops. Returns { url, dir, rootPath, docker, log(),
// stop() }.
export async function startConsole({ name, env = {}, docker } = {}) {
  if (!name) throw new Error('startConsole: name the console, for its log file');
  const program = executablePath();
  const dir = tempDir('tolvane-web-console-');
  const rootPath = path.join(dir, 'projects');
  const fake = docker ? fakeDocker(dir, docker) : null;
  const base = {
    PATH: fake ? `${fake.bin}:/usr/bin:/bin` : '/usr/bin:/bin',
    HOME: dir,
    LANG: 'C.UTF-8',
    TZ: 'UTC',
    // Host-wide files the console would otherwise read or write.
    TOLVANE_SYSTEMD_ENV_PATH: path.join(dir, 'service.env'),
    TOLVANE_SYSTEMD_UNIT_PATH: path.join(dir, 'tolvane.service'),
    TOLVANE_ROOT_PATH: rootPath,
    TOLVANE_DB_DRIVER: 'sqlite',
    TOLVANE_DB_DSN: path.join(dir, 'data', 'tolvane.db'),
    TOLVANE_BOOTSTRAP_ADMIN_USERNAME: ADMIN.username,
    TOLVANE_BOOTSTRAP_ADMIN_PASSWORD: ADMIN.password,
    TOLVANE_BOOTSTRAP_ADMIN_EMAIL: ADMIN.email,
    // Git must never ask for credentials on a terminal nobody watches.
    GIT_TERMINAL_PROMPT: '0',
    // No look for updates: the tests talk to this machine only.
    TOLVANE_UPDATE_CHECK_INTERVAL: '0',
  };
  const merged = { ...base, ...env };
  for (const [key, value] of Object.entries(merged)) if (value === undefined) delete merged[key];

  let lastFailure = '';
  // A port found free can be taken before the console binds it: try again.
  for (let attempt = 0; attempt < 3; attempt += 1) {
    const port = await freePort();
    const proc = startChild(program, ['-port', String(port)], { cwd: dir, env: merged });
    const url = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + START_LIMIT_MS;
    let ended = null;
    proc.exited.then((r) => { ended = r; });
    while (!ended && Date.now() < deadline) {
      try {
        const reply = await fetch(`${url}/api/ready`, { signal: AbortSignal.timeout(5000) });
        if (reply.status === 200) {
          return {
            url,
            dir,
            rootPath,
            docker: fake,
            log: () => proc.output.join(''),
            async stop() {
              await stopChild(proc);
              fs.writeFileSync(path.join(screenshotDir(), `${name}-console.log`), proc.output.join(''));
              fs.rmSync(dir, { recursive: true, force: true });
            },
          };
        }
      } catch {
        // Not listening yet.
      }
      await sleep(100);
    }
    await stopChild(proc);
    lastFailure = proc.output.join('');
    if (!/address already in use|cannot listen/i.test(lastFailure)) break;
  }
  fs.rmSync(dir, { recursive: true, force: true });
  throw new Error(`the console did not become ready:\n${lastFailure}`);
}

// ---- the test SMTP server ----------------------------------------------------

// Starts tests/support/smtp_server.py on 127.0.0.1 without TLS or AUTH.
// Returns { host, port, messages(), waitForMessage(predicate), stop() };
// a message is { envelope, data } with data the raw text as received.
export async function startSMTPServer() {
  const dir = tempDir('tolvane-web-smtp-');
  const script = path.join(sourceRoot, 'tests/support/smtp_server.py');
  const proc = startChild('/usr/bin/python3',
    [script, '--host', '127.0.0.1', '--port', '0', '--mode', 'plain', '--dir', dir, '--log', path.join(dir, 'server.log')],
    { env: { PATH: '/usr/bin:/bin', LANG: 'C.UTF-8' } });
  const lines = readline.createInterface({ input: proc.child.stdout });
  const port = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the SMTP server did not start')), START_LIMIT_MS);
    lines.on('line', (line) => {
      const m = /^READY (\d+)$/.exec(line.trim());
      if (m) {
        clearTimeout(timer);
        resolve(Number(m[1]));
      }
    });
    proc.exited.then(() => {
      clearTimeout(timer);
      reject(new Error(`the SMTP server ended before it listened:\n${proc.output.join('')}`));
    });
  });

  const messages = () => fs.readdirSync(dir).filter((f) => /^\d+\.json$/.test(f)).sort().map((f) => ({
    envelope: JSON.parse(fs.readFileSync(path.join(dir, f), 'utf8')),
    data: fs.readFileSync(path.join(dir, f.replace(/\.json$/, '.eml')), 'utf8'),
  }));

  return {
    host: '127.0.0.1',
    port,
    messages,
    // Waits for the first message that predicate accepts (the console sends
    // some mail in the background after it has answered).
    async waitForMessage(predicate) {
      const deadline = Date.now() + START_LIMIT_MS;
      while (Date.now() < deadline) {
        const found = messages().find(predicate);
        if (found) return found;
        await sleep(100);
      }
      throw new Error(`no such mail arrived; got ${messages().length} message(s)`);
    },
    async stop() {
      await stopChild(proc);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// ---- a git remote --------------------------------------------------------------

// The environment of the fixtures' own git: no user or system settings, a
// fixed identity, never a prompt.
export const GIT_ENV = Object.freeze({
  PATH: '/usr/bin:/bin',
  HOME: '/nonexistent',
  GIT_CONFIG_NOSYSTEM: '1',
  GIT_CONFIG_GLOBAL: '/dev/null',
  GIT_AUTHOR_NAME: 'Fixture',
  GIT_AUTHOR_EMAIL: 'fixture@example.test',
  GIT_COMMITTER_NAME: 'Fixture',
  GIT_COMMITTER_EMAIL: 'fixture@example.test',
  GIT_TERMINAL_PROMPT: '0',
});

function git(cwd, ...args) {
  const r = spawnSync('git', args, { cwd, env: GIT_ENV, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`git ${args.join(' ')}: ${r.stderr || r.error?.message}`);
  return r.stdout;
}

// Serves bare repositories named by `names` (each with one commit on "main",
// holding a README) through `git daemon` on 127.0.0.1. Returns
// { urlOf(name), pathOf(name), stop() }; urlOf gives the git:// URL the
// console clones, pathOf the bare repository's folder, which a test pushes to
// directly to move the remote on.
export async function startGitDaemon(names) {
  const dir = tempDir('tolvane-web-git-');
  for (const name of names) {
    const work = path.join(dir, `${name}.work`);
    fs.mkdirSync(work);
    git(work, 'init', '-q', '-b', 'main');
    fs.writeFileSync(path.join(work, 'README.md'), `# ${name}\n`);
    git(work, 'add', '-A');
    git(work, 'commit', '-q', '-m', 'first commit');
    git(dir, 'clone', '-q', '--bare', '--no-local', work, `${name}.git`);
    fs.rmSync(work, { recursive: true, force: true });
  }
  for (let attempt = 0; attempt < 5; attempt += 1) {
    const port = await freePort();
    const proc = startChild('git', ['daemon', '--export-all', '--reuseaddr', `--base-path=${dir}`,
      '--listen=127.0.0.1', `--port=${port}`], { env: GIT_ENV });
    const deadline = Date.now() + START_LIMIT_MS;
    let ended = false;
    proc.exited.then(() => { ended = true; });
    while (!ended && Date.now() < deadline) {
      const open = await new Promise((resolve) => {
        const socket = net.connect(port, '127.0.0.1', () => { socket.destroy(); resolve(true); });
        socket.on('error', () => resolve(false));
      });
      if (open) {
        return {
          urlOf: (name) => `git://127.0.0.1:${port}/${name}.git`,
          pathOf: (name) => path.join(dir, `${name}.git`),
          async stop() {
            await stopChild(proc);
            fs.rmSync(dir, { recursive: true, force: true });
          },
        };
      }
      await sleep(50);
    }
    await stopChild(proc);
  }
  fs.rmSync(dir, { recursive: true, force: true });
  throw new Error('git daemon did not start');
}
