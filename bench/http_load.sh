#!/usr/bin/env bash
# Load run of the HTTP front against a reference server, on one machine, in
# one run. Builds nothing: point it at a Release build tree that holds
# `tolvane`, `tolvane_reference_server` and (optional) `tolvane_bench`.
#
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
#   ninja -C build/release tolvane tolvane_reference_server tolvane_bench
#   bench/http_load.sh build/release 5
#
# The console runs in a temporary directory with a fresh SQLite store. The
# reference server (bench/reference_server.cpp, a bare Beast server with one
# blocking thread per connection) is given the console's own replies, so
# both put the same bytes on the wire. wrk runs against the reference and
# the console alternately, three pairs per case, and the median of each is
# compared:
#   - GET /api/health (no guard: the whole middleware chain, the router and
#     the health reply) at 1, 16 and 128 connections;
#   - GET /api/account/settings with the bearer token of a live session (the
#     chain and the requireAuth guard) at 1, 16 and 128 connections;
#   - GET /api/health at 16 connections while 1,000 idle keep-alive
#     connections are open to the server under test.
# Then, on the console alone: a mutating request that only writes its audit
# row (POST with a live session to an unknown route under /api/, answered
# 404 and audited) against the guarded GET at 16 connections; the resident
# memory and thread count at idle and with 1,000 idle connections; the time
# from start to the first answered request with the existing store (and the
# CPU time the start-up thread spent on it); the resident memory of a console
# started with the update checker on, after its first check against a
# loopback release server; and, when tolvane_bench is there, WebSocket
# throughput.
#
# Usage: bench/http_load.sh [build dir] [seconds per wrk run]
# Needs wrk, curl and python3.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build/release}
secs=${2:-5}
build=$(realpath "$build")
exe=$build/tolvane
ref=$build/tolvane_reference_server
benchbin=$build/tolvane_bench
for f in "$exe" "$ref"; do
  [ -x "$f" ] || { echo "no executable at $f (build the release tree first)" >&2; exit 2; }
done
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 2; }
py=/usr/bin/python3

work=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-bench.XXXXXX")
pid=""
refpid=""
relpid=""
idlepid=""
cleanup() {
  cd /
  for p in "$idlepid" "$refpid" "$relpid" "$pid"; do
    if [ -n "$p" ] && kill -0 "$p" 2>/dev/null; then kill -TERM "$p"; wait "$p" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { $py -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# ---- the console -------------------------------------------------------------------

mkdir -p "$work/projects"
# The console runs from a copy. How a file came into the page cache decides
# how much of it one page fault maps: the linker's large writes leave large
# folios, and a fault maps the whole folio, so the freshly linked file would
# show far more code resident than a server's executable, read from disk at
# boot, ever does. A copy is cached the way such a read caches it.
cp "$exe" "$work/tolvane"
exe=$work/tolvane
# Extra NAME=value arguments override the settings here (env keeps the last).
start_console() {
  # env execs the console, so $! is the console's own process id.
  (cd "$work" && exec env -i PATH=/usr/bin:/bin HOME="$work" \
    TOLVANE_ROOT_PATH="$work/projects" \
    TOLVANE_SYSTEMD_ENV_PATH="$work/service.env" TOLVANE_SYSTEMD_UNIT_PATH="$work/tolvane.service" \
    TOLVANE_BOOTSTRAP_ADMIN_USERNAME=admin TOLVANE_BOOTSTRAP_ADMIN_PASSWORD='bench password' \
    TOLVANE_BOOTSTRAP_ADMIN_EMAIL=admin@example.com TOLVANE_UPDATE_CHECK_INTERVAL=0 "$@" \
    "$exe" -port "$port" >>"$work/stdout.log" 2>>"$work/stderr.log") &
  pid=$!
}
port=$(free_port)
start_console
base="http://127.0.0.1:$port"
for _ in $(seq 1 600); do
  curl -fs "$base/api/version" >/dev/null 2>&1 && break
  kill -0 "$pid" 2>/dev/null || { echo "console ended:"; cat "$work/stderr.log"; exit 1; }
  sleep 0.05
done
curl -fs "$base/api/health" >/dev/null || { echo "console did not answer"; cat "$work/stderr.log"; exit 1; }

sleep 6  # let the workers of the readiness requests go idle and end
idle_status=$(awk '/^(Threads|VmRSS):/ {printf "%s %s ", $1, $2}' "/proc/$pid/status")

token=$(curl -s -X POST -H 'Content-Type: application/json' \
  -d '{"username":"admin","password":"bench password"}' "$base/api/auth/login" |
  $py -c 'import json,sys; print(json.load(sys.stdin)["data"]["token"])')
guarded_status=$(curl -s -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$base/api/account/settings")
[ "$guarded_status" = 200 ] || { echo "the guarded route answered $guarded_status"; exit 1; }

# The console's replies, byte for byte, for the reference server.
capture() {
  $py - "$port" "$1" "$2" "$3" <<'PY'
import socket, sys
port, path, token, out = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
s = socket.create_connection(("127.0.0.1", port))
auth = f"Authorization: Bearer {token}\r\n" if token else ""
s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n{auth}\r\n".encode())
buf = b""
while b"\r\n\r\n" not in buf:
    buf += s.recv(65536)
head, body = buf.split(b"\r\n\r\n", 1)
length = next(int(l.split(b":")[1]) for l in head.split(b"\r\n") if l.lower().startswith(b"content-length:"))
while len(body) < length:
    body += s.recv(65536)
open(out, "wb").write(head + b"\r\n\r\n" + body)
PY
}
capture /api/health "" "$work/health.reply"
capture /api/account/settings "$token" "$work/guarded.reply"

refport=$(free_port)
"$ref" "$refport" "/api/health=$work/health.reply" "/api/account/settings=$work/guarded.reply" \
  >"$work/reference.log" 2>&1 &
refpid=$!
refbase="http://127.0.0.1:$refport"
for _ in $(seq 1 200); do curl -fs "$refbase/api/health" >/dev/null 2>&1 && break; sleep 0.05; done

reply_bytes() { curl -s -o /dev/null -w '%{size_header}+%{size_download}' "${@:2}" "$1"; }
status_of() { awk '/^(Threads|VmRSS):/ {printf "%s %s ", $1, $2}' "/proc/$1/status"; }

echo "machine: $(nproc) cores, load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "console: $exe"
echo "reply bytes (header+body), console / reference:"
echo "  /api/health            $(reply_bytes "$base/api/health") / $(reply_bytes "$refbase/api/health")"
echo "  /api/account/settings  $(reply_bytes "$base/api/account/settings" -H "Authorization: Bearer $token") / $(reply_bytes "$refbase/api/account/settings")"

# ---- measuring -----------------------------------------------------------------------

# One wrk run: prints "requests/s p50 p99" (latencies in microseconds).
wrk_run() {
  local url=$1 conns=$2; shift 2
  local threads=$(( conns < 2 ? conns : 2 ))
  wrk -t"$threads" -c"$conns" -d"${secs}s" --latency "$@" "$url" | $py -c '
import re, sys
text = sys.stdin.read()
def us(v):
    m = re.match(r"([\d.]+)(us|ms|s)", v)
    return float(m.group(1)) * {"us": 1, "ms": 1e3, "s": 1e6}[m.group(2)]
rps = float(re.search(r"Requests/sec:\s+([\d.]+)", text).group(1))
p50 = us(re.search(r"\s50%\s+(\S+)", text).group(1))
p99 = us(re.search(r"\s99%\s+(\S+)", text).group(1))
bad = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", text)
print(f"{rps:.0f} {p50:.0f} {p99:.0f} {bad.group(1) if bad else 0}")'
}

# The median run (by requests/s) of three.
median3() { printf '%s\n' "$@" | sort -n -k1,1 | sed -n 2p; }

fmt_us() { $py -c "v=float('$1'); print(f'{v:.0f} µs' if v < 1000 else f'{v/1000:.2f} ms')"; }

# Opens N idle keep-alive connections (each after one request) and holds them
# until killed; writes $work/idle.ready once they are open.
hold_idle() {
  rm -f "$work/idle.ready"
  $py - "$1" "$2" "$3" "$work/idle.ready" <<'PY' &
import socket, sys, time
port, path, n, ready = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4]
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET {path} HTTP/1.1\r\nHost: bench\r\n\r\n".encode())
    buf = b""
    while b"\r\n\r\n" not in buf:
        buf += s.recv(65536)
    held.append(s)
open(ready, "w").write("ok")
while True:
    time.sleep(3600)
PY
  idlepid=$!
  for _ in $(seq 1 600); do [ -f "$work/idle.ready" ] && break; sleep 0.05; done
}
drop_idle() {
  kill -TERM "$idlepid" 2>/dev/null || true
  wait "$idlepid" 2>/dev/null || true
  idlepid=""
}

# Console and reference alternately, three pairs; prints one table line.
compare() {
  local label=$1 path=$2 conns=$3 idle=$4; shift 4
  local c=() r=()
  for _ in 1 2 3; do
    [ "$idle" = 1 ] && hold_idle "$refport" "$path" 1000
    r+=("$(wrk_run "$refbase$path" "$conns" "$@")")
    [ "$idle" = 1 ] && drop_idle
    [ "$idle" = 1 ] && hold_idle "$port" "$path" 1000
    c+=("$(wrk_run "$base$path" "$conns" "$@")")
    [ "$idle" = 1 ] && drop_idle
  done
  local cm rm_
  cm=$(median3 "${c[@]}")
  rm_=$(median3 "${r[@]}")
  read -r crps cp50 cp99 cbad <<<"$cm"
  read -r rrps rp50 rp99 _ <<<"$rm_"
  printf '%-34s %5s  %9s  %9s  %5.2f  %9s %9s  %9s %9s%s\n' "$label" "$conns" "$crps" "$rrps" \
    "$($py -c "print($crps/$rrps)")" "$(fmt_us "$cp50")" "$(fmt_us "$cp99")" "$(fmt_us "$rp50")" "$(fmt_us "$rp99")" \
    "$([ "$cbad" != 0 ] && echo "  ($cbad non-2xx)")"
  last_rps=$crps
}

echo "console idle after start-up, before any sign-in: ${idle_status}(VmRSS in KiB)"
echo
printf '%-34s %5s  %9s  %9s  %5s  %9s %9s  %9s %9s\n' "case" "conns" "console/s" "refer./s" "ratio" \
  "c p50" "c p99" "r p50" "r p99"
for c in 1 16 128; do compare "GET /api/health" /api/health "$c" 0; done
for c in 1 16 128; do
  compare "GET /api/account/settings (bearer)" /api/account/settings "$c" 0 -H "Authorization: Bearer $token"
  [ "$c" = 16 ] && guarded16=$last_rps
done
compare "GET /api/health, 16 + 1,000 idle" /api/health 16 1
health_idle16=$last_rps

# The same without the idle connections, measured right beside it.
h=()
for _ in 1 2 3; do h+=("$(wrk_run "$base/api/health" 16)"); done
read -r health16 _ <<<"$(median3 "${h[@]}")"
echo
echo "console GET /api/health at 16: $health_idle16/s beside 1,000 idle connections, $health16/s without" \
  "(ratio $($py -c "print(f'{$health_idle16/$health16:.2f}')"))"

# Threads and memory with 1,000 idle keep-alive connections open.
hold_idle "$port" /api/version 1000
sleep 6
echo "console with 1,000 idle keep-alive connections: $(status_of "$pid")"
drop_idle

# A mutating request that only writes its audit row.
cat >"$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"probe":true}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Authorization"] = "Bearer $token"
LUA
p=()
for _ in 1 2 3; do p+=("$(wrk_run "$base/api/no-such-route" 16 -s "$work/post.lua")"); done
read -r post16 pp50 pp99 _ <<<"$(median3 "${p[@]}")"
echo "audited POST (404) at 16: $post16/s, p50 $(fmt_us "$pp50"), p99 $(fmt_us "$pp99");" \
  "against the guarded GET ($guarded16/s): ratio $($py -c "print(f'{$post16/$guarded16:.2f}')")"

# Start-up to the first answered request, with the store now in place.
stop_console() { kill -TERM "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }
stop_console
# One process starts the console and polls it, so the figure holds no
# shell start-up of its own.
starts=$($py - "$exe" "$work" "$port" <<'PY'
import os, socket, subprocess, sys, time
exe, work, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = {"PATH": "/usr/bin:/bin", "HOME": work, "TOLVANE_ROOT_PATH": work + "/projects",
       "TOLVANE_SYSTEMD_ENV_PATH": work + "/service.env", "TOLVANE_SYSTEMD_UNIT_PATH": work + "/tolvane.service",
       "TOLVANE_UPDATE_CHECK_INTERVAL": "0"}
out = []
for _ in range(3):
    t0 = time.monotonic()
    p = subprocess.Popen([exe, "-port", str(port)], env=env, cwd=work,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while True:
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=1)
            s.sendall(b"GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
            if s.recv(12).startswith(b"HTTP/1.1 200"):
                break
        except OSError:
            pass
        time.sleep(0.001)
    wall = (time.monotonic() - t0) * 1000
    # The start-up thread's own CPU time (it runs the whole start-up): on a
    # busy machine the wall time measures the queue for the cores as well.
    with open(f"/proc/{p.pid}/task/{p.pid}/schedstat") as f:
        cpu = int(f.read().split()[0]) / 1e6
    out.append(f"{wall:.0f} ms (CPU {cpu:.0f} ms)")
    p.terminate()
    p.wait()
print(", ".join(out))
PY
)
echo "start-up to the first answered request (existing SQLite store), three starts: $starts"

# Idle once the update checker has run (every run above switches it off):
# its request is made by a child process, so the HTTP client's libraries
# must not show up here. The release server is a loopback one serving a
# manifest.
mkdir -p "$work/releases"
echo '{"version":"0.0.1"}' >"$work/releases/stable.json"
relport=$(free_port)
(cd "$work/releases" && exec $py -m http.server "$relport" --bind 127.0.0.1 >/dev/null 2>&1) &
relpid=$!
start_console TOLVANE_UPDATE_CHECK_INTERVAL=10m TOLVANE_UPDATE_RELEASE_BASE_URL="http://127.0.0.1:$relport"
sleep 8
echo "console idle after start-up with the update checker on (one check made): $(status_of "$pid")"
stop_console
kill -TERM "$relpid" 2>/dev/null || true
wait "$relpid" 2>/dev/null || true
relpid=""

if [ -x "$benchbin" ]; then
  echo
  "$benchbin" --benchmark_filter='WebSocket' --benchmark_min_time=2 2>/dev/null |
    grep -E '^BM_' || true
fi
echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
