// A stand-in for sudo, put first on a console's PATH, that holds every
// privileged call until the test opens its gate and then runs the command
// without elevation. The console's Nginx actions run its own executable
// through sudo and hold the single-flight Nginx lock while it runs; the gate
// keeps that run in progress for as long as a test needs to look at it.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

// How long a held call waits for the gate before it goes on by itself, so a
// test that fails before opening the gate leaves nothing waiting for good.
const HOLD_LIMIT_SECONDS = 300;

// Creates the stand-in. Returns { bin, open(), remove() }: bin is the folder
// to put first on PATH, open() lets held and later calls through, remove()
// deletes the folder.
export function gatedSudo() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tolvane-web-sudo-'));
  const bin = path.join(dir, 'bin');
  const gate = path.join(dir, 'gate-open');
  fs.mkdirSync(bin);
  // sudo's own options come first: -n, or -k -S -p "" when a password is
  // given (its line is then the first of standard input, read and dropped).
  const script = `#!/bin/sh
waited=0
while [ ! -e '${gate}' ] && [ "$waited" -lt ${HOLD_LIMIT_SECONDS * 10} ]; do
  sleep 0.1
  waited=$((waited + 1))
done
password=0
while [ $# -gt 0 ]; do
  case "$1" in
    -n|-k) shift ;;
    -S) password=1; shift ;;
    -p) shift 2 ;;
    *) break ;;
  esac
done
if [ "$password" = 1 ]; then read -r _; fi
exec "$@"
`;
  fs.writeFileSync(path.join(bin, 'sudo'), script, { mode: 0o755 });
  return {
    bin,
    open() {
      fs.writeFileSync(gate, '');
    },
    remove() {
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
