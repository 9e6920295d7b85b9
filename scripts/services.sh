# Sourced by scripts/test: the Redis and PostgreSQL servers the veltkit store tests run against.
# Each runs on 127.0.0.1 on a free port with its data in a temporary directory, and is stopped on exit.
# After start_test_services: VELT_TEST_REDIS_URL and VELT_TEST_POSTGRES_DSN name them.

SERVICE_PACKAGES=(redis-server postgresql)
SERVICES_DIR=""
SERVICES_REDIS_PID=""
SERVICES_PG_BIN=""

ensure_service_packages() {
  local missing=()
  for pkg in "${SERVICE_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing Debian packages: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# A TCP port on 127.0.0.1 that nothing listens on right now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Runs a command as the unprivileged postgres user when we are root (PostgreSQL refuses to run as root).
as_postgres() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

start_test_redis() {
  local port
  port="$(free_port)"
  mkdir -p "$SERVICES_DIR/redis"
  redis-server --bind 127.0.0.1 --port "$port" --dir "$SERVICES_DIR/redis" --save "" --appendonly no \
    --daemonize no --logfile "$SERVICES_DIR/redis/redis.log" &
  SERVICES_REDIS_PID=$!
  for _ in $(seq 100); do
    redis-cli -h 127.0.0.1 -p "$port" ping >/dev/null 2>&1 && break
    sleep 0.1
  done
  redis-cli -h 127.0.0.1 -p "$port" ping >/dev/null || {
    echo "redis-server did not start:"; cat "$SERVICES_DIR/redis/redis.log"; return 1
  }
  export VELT_TEST_REDIS_URL="redis://127.0.0.1:$port/0"
}

start_test_postgres() {
  local port data="$SERVICES_DIR/postgres"
  SERVICES_PG_BIN="$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -n 1)"
  port="$(free_port)"
  mkdir -p "$data"
  [ "$(id -u)" -ne 0 ] || chown postgres: "$data"
  as_postgres "$SERVICES_PG_BIN/initdb" -D "$data/data" -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 \
    >"$data/initdb.log" 2>&1 || { cat "$data/initdb.log"; return 1; }
  as_postgres "$SERVICES_PG_BIN/pg_ctl" -D "$data/data" -l "$data/server.log" -w -t 60 \
    -o "-c listen_addresses=127.0.0.1 -p $port -k $data -c fsync=off" start >/dev/null ||
    { cat "$data/server.log"; return 1; }
  export VELT_TEST_POSTGRES_DSN="postgresql://postgres@127.0.0.1:$port/postgres"
}

stop_test_services() {
  [ -n "$SERVICES_DIR" ] || return 0
  trap "" INT TERM  # a second signal must not cut the clean-up short
  if [ -n "$SERVICES_REDIS_PID" ]; then
    kill "$SERVICES_REDIS_PID" 2>/dev/null && wait "$SERVICES_REDIS_PID" 2>/dev/null
    SERVICES_REDIS_PID=""
  fi
  if [ -n "$SERVICES_PG_BIN" ] && [ -f "$SERVICES_DIR/postgres/data/postmaster.pid" ]; then
    as_postgres "$SERVICES_PG_BIN/pg_ctl" -D "$SERVICES_DIR/postgres/data" -m fast -w stop >/dev/null 2>&1
  fi
  rm -rf "$SERVICES_DIR"
  SERVICES_DIR=""
  unset VELT_TEST_REDIS_URL VELT_TEST_POSTGRES_DSN
}

# Starts both servers once per run; later calls do nothing.
start_test_services() {
  [ -z "$SERVICES_DIR" ] || return 0
  ensure_service_packages || return 1
  SERVICES_DIR="$(mktemp -d -t velt-services.XXXXXX)"
  chmod 755 "$SERVICES_DIR"
  trap stop_test_services EXIT
  trap "exit 130" INT
  trap "exit 143" TERM
  start_test_redis && start_test_postgres
}
