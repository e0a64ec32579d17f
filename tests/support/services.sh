# Starts and stops the servers that tests talk to. Sourced by scripts/test.
# Each service exports what tests need to find it (see the variables below).
#
# A developer can start them alone, in the current shell:
#   source tests/support/services.sh; start_test_services
#   ... run tests ...
#   stop_test_services
#
# Every service listens on loopback only, keeps its files in a fresh
# temporary directory and never reads the machine's own configuration, so a
# system-wide server (if any) is left alone.

# ---- MariaDB ----------------------------------------------------------------
# Exports TOLVANE_TEST_MYSQL_DSN (the form of src/base/sql/mysql_dsn.h, tcp on 127.0.0.1, with a
# password) and TOLVANE_TEST_REQUIRE_MYSQL=1, so MySQL test cases fail rather
# than skip should the server vanish.

_tolvane_free_port() {
  /usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])'
}

_tolvane_mariadb_root() {
  mariadb --no-defaults --protocol=socket --socket="$TOLVANE_TEST_MARIADB_DIR/mysqld.sock" \
    --user=root "$@"
}

start_test_mariadb() {
  if [ -n "${TOLVANE_TEST_MARIADB_DIR:-}" ]; then
    echo "services: MariaDB already started in $TOLVANE_TEST_MARIADB_DIR" >&2
    return 0
  fi
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-mariadb.XXXXXX")
  TOLVANE_TEST_MARIADB_DIR=$dir
  export TOLVANE_TEST_MARIADB_DIR

  local runas=()
  if [ "$(id -u)" -eq 0 ]; then runas=(--user=root); fi

  if ! mariadb-install-db --no-defaults --auth-root-authentication-method=normal \
      --datadir="$dir/data" --user="$(id -un)" --skip-test-db --skip-name-resolve \
      >"$dir/install.log" 2>&1; then
    cat "$dir/install.log" >&2
    echo "services: mariadb-install-db failed" >&2
    return 1
  fi

  # The port is free when chosen but may be taken before the server binds it:
  # try a few.
  local attempt port="" pid="" ready=""
  for attempt in 1 2 3; do
    port=$(_tolvane_free_port)
    mariadbd --no-defaults "${runas[@]}" \
      --datadir="$dir/data" --socket="$dir/mysqld.sock" --pid-file="$dir/mysqld.pid" \
      --port="$port" --bind-address=127.0.0.1 --skip-name-resolve \
      --log-error="$dir/error.log" --tmpdir="$dir" \
      --max-connections=1000 --performance-schema=OFF \
      --innodb-buffer-pool-size=128M --innodb-flush-log-at-trx-commit=0 \
      --innodb-doublewrite=0 --skip-log-bin \
      --character-set-server=utf8mb4 --collation-server=utf8mb4_unicode_ci \
      >/dev/null 2>&1 </dev/null &
    pid=$!
    local waited
    for waited in $(seq 1 300); do
      if ! kill -0 "$pid" 2>/dev/null; then break; fi
      if _tolvane_mariadb_root -e 'SELECT 1' >/dev/null 2>&1; then ready=1; break; fi
      sleep 0.1
    done
    if [ -n "$ready" ]; then break; fi
    if kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null || true; fi
    pid=""
    if ! grep -qi 'address already in use' "$dir/error.log" 2>/dev/null; then break; fi
  done
  if [ -z "$ready" ]; then
    cat "$dir/error.log" >&2 2>/dev/null || true
    echo "services: MariaDB did not start" >&2
    if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$dir"
    unset TOLVANE_TEST_MARIADB_DIR
    return 1
  fi
  TOLVANE_TEST_MARIADB_PID=$pid
  export TOLVANE_TEST_MARIADB_PID

  # A user with a password, so the DSN the tests use carries one. Tests create
  # and drop their own databases, hence the global grant.
  local password
  password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
  if ! _tolvane_mariadb_root -e "CREATE USER 'tolvane_test'@'127.0.0.1' IDENTIFIED BY '$password';
      GRANT ALL PRIVILEGES ON *.* TO 'tolvane_test'@'127.0.0.1';"; then
    echo "services: cannot create the MariaDB test user" >&2
    stop_test_mariadb
    return 1
  fi
  export TOLVANE_TEST_MYSQL_DSN="tolvane_test:$password@tcp(127.0.0.1:$port)/?parseTime=true"
  export TOLVANE_TEST_REQUIRE_MYSQL=1
}

stop_test_mariadb() {
  local dir=${TOLVANE_TEST_MARIADB_DIR:-}
  local pid=${TOLVANE_TEST_MARIADB_PID:-}
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill "$pid" 2>/dev/null || true
    local waited
    for waited in $(seq 1 300); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then kill -9 "$pid" 2>/dev/null || true; fi
    wait "$pid" 2>/dev/null || true
  fi
  if [ -n "$dir" ]; then rm -rf "$dir"; fi
  unset TOLVANE_TEST_MARIADB_DIR TOLVANE_TEST_MARIADB_PID TOLVANE_TEST_MYSQL_DSN TOLVANE_TEST_REQUIRE_MYSQL
}

# ---- all services -------------------------------------------------------------

start_test_services() {
  start_test_mariadb
}

stop_test_services() {
  stop_test_mariadb
}
