#!/usr/bin/env bash
# Load run of the HTTP front against a release build (this script builds
# nothing). Starts the console in a temporary directory with a fresh SQLite
# store, then runs wrk on loopback at 1, 16 and 128 connections against:
#   - GET /api/health (no guard), and
#   - a guarded GET through the whole chain with a bearer token
#     (GET /api/account/settings behind requireAuth).
# It also reports the server's resident memory after start-up (VmRSS from
# /proc) and while 1,000 idle keep-alive connections are open, and checks
# that a new request is still answered then.
#
# Usage: bench/http_load.sh [path/to/tolvane] [seconds per run]
# Default executable: build/release/tolvane. Needs wrk, curl, python3.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
exe=${1:-$here/build/release/tolvane}
secs=${2:-5}
[ -x "$exe" ] || { echo "no executable at $exe (build the release preset first)" >&2; exit 2; }
exe=$(realpath "$exe")
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-bench.XXXXXX")
pid=""
cleanup() {
  cd /
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/projects"
cd "$work"
# env execs the console, so $! is the console's own process id.
env -i PATH=/usr/bin:/bin HOME="$work" \
  TOLVANE_ROOT_PATH="$work/projects" \
  TOLVANE_SYSTEMD_ENV_PATH="$work/service.env" TOLVANE_SYSTEMD_UNIT_PATH="$work/tolvane.service" \
  TOLVANE_BOOTSTRAP_ADMIN_USERNAME=admin TOLVANE_BOOTSTRAP_ADMIN_PASSWORD='bench password' \
  TOLVANE_BOOTSTRAP_ADMIN_EMAIL=admin@example.com \
  "$exe" -port "$port" >"$work/stdout.log" 2>"$work/stderr.log" &
pid=$!

base="http://127.0.0.1:$port"
for _ in $(seq 1 300); do
  curl -fs "$base/api/health" >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || { echo "console ended:"; cat "$work/stderr.log"; exit 1; }
  sleep 0.1
done
curl -fs "$base/api/health" >/dev/null || { echo "console did not answer"; exit 1; }

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
echo "executable: $exe"
echo "idle resident memory after start-up: $(rss_kib) KiB"

# A bearer token from the sign-in when this build has it; otherwise a token
# that finds no session, which still runs the whole chain and the guard's
# lookup but is answered 401.
token=$(curl -s -X POST -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"bench password"}' "$base/api/auth/login" |
  /usr/bin/python3 -c 'import json,sys
try: print(json.load(sys.stdin)["data"]["token"])
except Exception: print("")')
guarded_note="bearer token of a live session"
if [ -z "$token" ]; then
  token=not-a-session
  guarded_note="sign-in not in this build: unknown bearer token, answered 401 by the guard"
fi
guarded_status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base/api/account/settings")
echo "guarded route: GET /api/account/settings ($guarded_note; status $guarded_status)"

run() {
  local name=$1 conns=$2 path=$3; shift 3
  local threads=$(( conns < 4 ? conns : 4 ))
  local out
  out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$@" "$base$path")
  local rps p50 p90 p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1=="50%" {print $2}' <<<"$out")
  p90=$(awk '$1=="90%" {print $2}' <<<"$out")
  p99=$(awk '$1=="99%" {print $2}' <<<"$out")
  printf '%-10s %5s conns  %12s req/s  p50 %-9s p90 %-9s p99 %s\n' "$name" "$conns" "$rps" "$p50" "$p90" "$p99"
  if grep -q 'Non-2xx' <<<"$out" && [ "$name" = health ]; then echo "  (non-2xx replies: $(grep 'Non-2xx' <<<"$out"))"; fi
}

for c in 1 16 128; do run health "$c" /api/health; done
for c in 1 16 128; do run guarded "$c" /api/account/settings -H "Authorization: Bearer $token"; done
echo "resident memory after the runs: $(rss_kib) KiB"

# 1,000 idle keep-alive connections, then a fresh request.
/usr/bin/python3 - "$port" "$pid" <<'PY'
import socket, sys, time, urllib.request
port, pid = int(sys.argv[1]), sys.argv[2]
idle = []
for _ in range(1000):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/version HTTP/1.1\r\nHost: bench\r\n\r\n")
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(4096)
    idle.append(s)
rss = next(l.split()[1] for l in open(f"/proc/{pid}/status") if l.startswith("VmRSS:"))
t = time.monotonic()
with urllib.request.urlopen(f"http://127.0.0.1:{port}/api/version", timeout=10) as r:
    status = r.status
ms = 1000 * (time.monotonic() - t)
print(f"1000 idle keep-alive connections open: resident memory {rss} KiB; a new request answered {status} in {ms:.1f} ms")
for s in idle:
    s.close()
PY
