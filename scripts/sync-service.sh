#!/usr/bin/env bash
# Starts the sync service for development and tests: a private PostgreSQL cluster in a folder of its
# own (reached only through a UNIX socket in that folder), the schema with the test hooks, and one
# or more gateways on loopback with a test CA made on the spot. Then it runs the given command with
# the service's addresses in its environment, stops everything and exits with the command's status.
# Without a command it prints the addresses and serves until interrupted.
#
#   scripts/sync-service.sh [--gateway PATH] [--gateways N] [--setting LINE]... [--durable]
#                           [--dir DIR] [--keep] [-- COMMAND...]
#
#   --gateway PATH  the gateway program (default: the release build's, else the test build's)
#   --gateways N    how many gateways share the database (default 1)
#   --setting LINE  a line of every gateway's configuration, e.g. 'idle_seconds = 300'
#   --durable       the cluster writes as a hosted one does (fsync, synchronous_commit and
#                   full_page_writes on), for tests that crash it; otherwise it trades durability
#                   for speed
#   --dir DIR       where the cluster, keys and logs go (default: a new folder under /tmp, removed at
#                   the end unless --keep)
#
# What the command gets, also written to DIR/service.env:
#   QUORVEL_SYNC_URL        https://127.0.0.1:PORT of the first gateway
#   QUORVEL_SYNC_URLS       every gateway's address, separated by spaces
#   QUORVEL_SYNC_AUTH_URL   the authentication base address (…/neondb/auth)
#   QUORVEL_SYNC_REST_URL   the REST base address (…/neondb/rest/v1)
#   QUORVEL_SYNC_CA         the test CA's certificate (PEM) that the gateways' certificates chain to
#   QUORVEL_SYNC_ADMIN_TOKEN  the token of the test hooks (header X-Quorvel-Admin-Token)
#   QUORVEL_SYNC_DATABASE   a libpq connection string of the database, as its superuser
#   QUORVEL_SYNC_CONTROL    a program that breaks and mends the service for fault tests:
#                           "crash-database" (SIGKILL of the postmaster and every process of the
#                           cluster, the postmaster stopped first so that it forks none in
#                           between), "start-database" (after a crash: its recovery runs),
#                           "restart-database" (a clean stop and start), "kill-gateway N" (SIGKILL
#                           of gateway N, counted from 1; it is not started again)
#   QUORVEL_SYNC_GATEWAY_PIDS  the gateways' process ids, in the order of QUORVEL_SYNC_URLS
#   QUORVEL_SYNC_GATEWAY_PROGRAM  the gateway program, and QUORVEL_SYNC_GATEWAY_CONFIG the first
#                           gateway's configuration, for a test that starts a gateway of its own
#
# PostgreSQL will not run as root; as root the cluster runs as the unprivileged "postgres" user that
# Debian's package creates, in a folder that user owns.
set -euo pipefail

# The service and the command run in a session of their own. The scheduler shares the processors
# out between sessions first: beside CPU-bound work in the caller's session (a build next to the
# tests), the cluster's backends, each in a session of its own by PostgreSQL's design, were seen
# starved for tens of seconds and more while the test, in the busy session, waited on them and its
# requests timed out. Apart from the caller's session the test only competes with what it runs.
# The caller's interrupt or termination is passed on.
if [[ -z ${QUORVEL_SYNC_SERVICE_SESSION:-} ]] && command -v setsid >/dev/null; then
  # Started in the background, this shell's child is no group leader, so setsid makes the new
  # session in the process itself: its id is the one to signal and wait for.
  QUORVEL_SYNC_SERVICE_SESSION=own setsid bash "$0" "$@" <&0 &
  session=$!
  trap 'kill -TERM "$session" 2>/dev/null || true' INT TERM
  status=0
  while :; do
    wait "$session" && status=0 || status=$?
    kill -0 "$session" 2>/dev/null || break
  done
  exit "$status"
fi
unset QUORVEL_SYNC_SERVICE_SESSION

root=$(cd "$(dirname "$0")/.." && pwd)
gateway=""
gateways=1
settings=()
dir=""
keep=0
durable=0
while (($#)); do
  case $1 in
    --gateway) gateway=$2; shift 2 ;;
    --gateways) gateways=$2; shift 2 ;;
    --setting) settings+=("$2"); shift 2 ;;
    --dir) dir=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --) shift; break ;;
    --durable) durable=1; shift ;;
    -h|--help) sed -n '2,38p' "$0"; exit 0 ;;
    *) echo "sync-service: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [[ -z $gateway ]]; then
  for candidate in "$root/build/release/services/sync/gateway/quorvel-sync-gateway" \
                   "$root/build/test/services/sync/gateway/quorvel-sync-gateway"; do
    if [[ -x $candidate ]]; then gateway=$candidate; break; fi
  done
fi
if [[ -z $gateway || ! -x $gateway ]]; then
  echo "sync-service: no gateway program; build the target quorvel-sync-gateway or pass --gateway" >&2
  exit 2
fi
if ! [[ $gateways =~ ^[1-9][0-9]?$ ]]; then
  echo "sync-service: --gateways takes 1 to 99" >&2
  exit 2
fi

pg_bin=$(pg_config --bindir 2>/dev/null || true)
[[ -x $pg_bin/initdb ]] || pg_bin=/usr/lib/postgresql/15/bin
if [[ ! -x $pg_bin/initdb ]]; then
  echo "sync-service: PostgreSQL's initdb is not installed (bash scripts/setup.sh installs it)" >&2
  exit 2
fi

made_dir=0
if [[ -z $dir ]]; then
  dir=$(mktemp -d /tmp/quorvel-sync.XXXXXX)
  made_dir=1
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

# Who runs the cluster: ourselves, or as root the "postgres" user in a folder it owns. The folder
# above it stays ours, open to be passed through but not read.
as_pg=()
if [[ $(id -u) -eq 0 ]]; then
  if ! id postgres >/dev/null 2>&1; then
    echo "sync-service: running as root needs the postgres user of the postgresql package" >&2
    exit 2
  fi
  as_pg=(runuser -u postgres --)
  chmod 0711 "$dir"
fi
pg=$dir/pg
socket=$pg/socket
mkdir -p "$pg"
[[ ${#as_pg[@]} -eq 0 ]] || chown postgres: "$pg"
"${as_pg[@]}" mkdir -p -m 0700 "$socket"

gateway_pids=()
command_pid=""
pg_started=0
status=0
stop_all() {
  local pid
  if [[ -n $command_pid ]]; then
    kill -TERM "$command_pid" 2>/dev/null || true
    wait "$command_pid" 2>/dev/null || true
    command_pid=""
  fi
  for pid in "${gateway_pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for i in "${!gateway_pids[@]}"; do
    # A gateway that fails to shut down cleanly (a sanitizer report at exit, say) fails the run;
    # one that a fault test killed has no clean end to show.
    if ! wait "${gateway_pids[$i]}" && [[ ! -e $dir/gateway-$((i + 1)).killed ]]; then
      echo "sync-service: gateway $((i + 1)) did not exit cleanly; its log:" >&2
      cat "$dir/gateway-$((i + 1)).log" >&2 || true
      ((status)) || status=1
    fi
  done
  gateway_pids=()
  if ((pg_started)); then
    "${as_pg[@]}" "$pg_bin/pg_ctl" -D "$pg/data" -m fast -w stop >/dev/null 2>&1 || true
    pg_started=0
  fi
  if ((made_dir && !keep)); then rm -rf "$dir"; fi
}
trap 'stop_all' EXIT
trap 'exit 130' INT TERM

# The cluster: a UNIX socket in its own folder only, no TCP; durability off, since nothing in it
# outlives the run, unless --durable asks for a hosted cluster's settings; statements of every
# function counted (the account filter test reads them).
superuser=quorvel_admin
durability=off
((durable)) && durability=on
"${as_pg[@]}" "$pg_bin/initdb" -D "$pg/data" -U "$superuser" --auth=trust --no-sync --encoding=UTF8 \
  --locale=C >"$dir/initdb.log" 2>&1 || { cat "$dir/initdb.log" >&2; exit 1; }
cat >>"$pg/data/postgresql.conf" <<EOF
listen_addresses = ''
unix_socket_directories = '$socket'
max_connections = 200
shared_buffers = 64MB
fsync = $durability
synchronous_commit = $durability
full_page_writes = $durability
shared_preload_libraries = 'pg_stat_statements'
pg_stat_statements.track = all
EOF
"${as_pg[@]}" "$pg_bin/pg_ctl" -D "$pg/data" -l "$pg/server.log" -w -t 120 start >/dev/null ||
  { cat "$pg/server.log" >&2; exit 1; }
pg_started=1

psql_admin=(psql -X -q -h "$socket" -U "$superuser" -v ON_ERROR_STOP=1)
"${psql_admin[@]}" -d postgres <<'EOF'
CREATE ROLE quorvel_sync_owner NOLOGIN;
CREATE ROLE quorvel_sync_gateway LOGIN;
CREATE DATABASE quorvel_sync OWNER quorvel_sync_owner;
REVOKE ALL ON DATABASE quorvel_sync FROM PUBLIC;
GRANT CONNECT ON DATABASE quorvel_sync TO quorvel_sync_gateway;
EOF
"${psql_admin[@]}" -d quorvel_sync -c 'CREATE EXTENSION pg_stat_statements'
"${psql_admin[@]}" -d quorvel_sync -v constants="$(cat "$root/config/cloud-constants.json")" \
  -f "$root/services/sync/sql/install.sql"
"${psql_admin[@]}" -d quorvel_sync -f "$root/services/sync/sql/testing.sql"

# The test CA and the gateways' certificate, for 127.0.0.1 and localhost; private keys readable by
# us alone.
tls=$dir/tls
mkdir -p -m 0700 "$tls"
(
  cd "$tls"
  umask 077
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3 \
    -subj "/CN=Quorvel sync test CA" -keyout ca-key.pem -out ca.pem 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout server-key.pem -out server.csr 2>/dev/null
  printf 'subjectAltName = IP:127.0.0.1, DNS:localhost\nextendedKeyUsage = serverAuth\n' >server.ext
  openssl x509 -req -in server.csr -CA ca.pem -CAkey ca-key.pem -CAcreateserial -days 3 \
    -extfile server.ext -out server.pem 2>/dev/null
  chmod 0644 ca.pem
)
(umask 077 && openssl rand -hex 32 >"$dir/admin-token")

urls=()
for n in $(seq 1 "$gateways"); do
  cat >"$dir/gateway-$n.conf" <<EOF
listen_host = 127.0.0.1
listen_port = 0
ready_file = $dir/gateway-$n.ready
tls_certificate = $tls/server.pem
tls_private_key = $tls/server-key.pem
database = host=$socket dbname=quorvel_sync user=quorvel_sync_gateway
jwt_key_file = $dir/jwt-key
mail = sink
test_hooks = on
admin_token_file = $dir/admin-token
EOF
  if ((${#settings[@]})); then printf '%s\n' "${settings[@]}" >>"$dir/gateway-$n.conf"; fi
  "$gateway" --config "$dir/gateway-$n.conf" >"$dir/gateway-$n.log" 2>&1 &
  gateway_pids+=($!)
done
for n in $(seq 1 "$gateways"); do
  for _ in $(seq 1 600); do
    [[ -s $dir/gateway-$n.ready ]] && break
    if ! kill -0 "${gateway_pids[$((n - 1))]}" 2>/dev/null; then
      echo "sync-service: gateway $n did not start; its log:" >&2
      cat "$dir/gateway-$n.log" >&2
      exit 1
    fi
    sleep 0.1
  done
  if [[ ! -s $dir/gateway-$n.ready ]]; then
    echo "sync-service: gateway $n did not report its port within a minute" >&2
    exit 1
  fi
  urls+=("https://127.0.0.1:$(cat "$dir/gateway-$n.ready")")
done

export QUORVEL_SYNC_URL=${urls[0]}
export QUORVEL_SYNC_URLS="${urls[*]}"
export QUORVEL_SYNC_AUTH_URL=$QUORVEL_SYNC_URL/neondb/auth
export QUORVEL_SYNC_REST_URL=$QUORVEL_SYNC_URL/neondb/rest/v1
export QUORVEL_SYNC_CA=$tls/ca.pem
QUORVEL_SYNC_ADMIN_TOKEN=$(cat "$dir/admin-token")
export QUORVEL_SYNC_ADMIN_TOKEN
export QUORVEL_SYNC_DATABASE="host=$socket dbname=quorvel_sync user=$superuser"
export QUORVEL_SYNC_GATEWAY_PIDS="${gateway_pids[*]}"
QUORVEL_SYNC_GATEWAY_PROGRAM=$(cd "$(dirname "$gateway")" && pwd)/$(basename "$gateway")
export QUORVEL_SYNC_GATEWAY_PROGRAM
export QUORVEL_SYNC_GATEWAY_CONFIG=$dir/gateway-1.conf

# The fault tests' control program, with what it needs written into it.
{
  printf '#!/usr/bin/env bash\n# Breaks and mends this sync service for fault tests (see scripts/sync-service.sh).\n'
  printf 'set -euo pipefail\n'
  printf 'pg_ctl=(%s %q -D %q -l %q -w -t 120)\n' "${as_pg[*]:-}" "$pg_bin/pg_ctl" "$pg/data" "$pg/server.log"
  printf 'data=%q\ndir=%q\ngateway_pids=(%s)\n' "$pg/data" "$dir" "${gateway_pids[*]}"
  cat <<'EOF'
case ${1:-} in
  crash-database)
    # The postmaster is stopped first, so that it forks no process between the listing of its
    # children and the kill; then all of them die at once.
    postmaster=$(head -1 "$data/postmaster.pid")
    kill -STOP "$postmaster"
    for _ in $(seq 1 600); do
      [[ $(ps -o state= -p "$postmaster") == T* ]] && break
      sleep 0.1
    done
    if [[ $(ps -o state= -p "$postmaster") != T* ]]; then
      echo "control: the postmaster did not stop" >&2; exit 1
    fi
    children=$(pgrep -P "$postmaster" || true)
    kill -KILL "$postmaster" $children
    for _ in $(seq 1 600); do
      alive=0
      for pid in $postmaster $children; do kill -0 "$pid" 2>/dev/null && alive=1; done
      ((alive)) || exit 0
      sleep 0.1
    done
    echo "control: the cluster's processes did not end" >&2; exit 1 ;;
  start-database) "${pg_ctl[@]}" start >/dev/null ;;
  restart-database) "${pg_ctl[@]}" -m fast restart >/dev/null ;;
  kill-gateway)
    pid=${gateway_pids[$(($2 - 1))]}
    touch "$dir/gateway-$2.killed"
    kill -KILL "$pid"
    while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done ;;
  *) echo "control: crash-database, start-database, restart-database or kill-gateway N" >&2; exit 2 ;;
esac
EOF
} >"$dir/control"
chmod 0700 "$dir/control"
export QUORVEL_SYNC_CONTROL=$dir/control
(
  umask 077
  for name in QUORVEL_SYNC_URL QUORVEL_SYNC_URLS QUORVEL_SYNC_AUTH_URL QUORVEL_SYNC_REST_URL \
              QUORVEL_SYNC_CA QUORVEL_SYNC_ADMIN_TOKEN QUORVEL_SYNC_DATABASE QUORVEL_SYNC_CONTROL \
              QUORVEL_SYNC_GATEWAY_PIDS QUORVEL_SYNC_GATEWAY_PROGRAM QUORVEL_SYNC_GATEWAY_CONFIG; do
    printf '%s=%q\n' "$name" "${!name}"
  done >"$dir/service.env"
)
echo "sync service: ${urls[*]} (CA $QUORVEL_SYNC_CA, settings in $dir/service.env)" >&2

# In the background and waited for, so that an interrupt or a termination of this script stops
# the command and the service at once.
if (($#)); then
  "$@" &
  command_pid=$!
  wait "$command_pid" || status=$?
  command_pid=""
else
  echo "sync service: serving until interrupted" >&2
  while :; do
    sleep 3600 &
    command_pid=$!
    wait "$command_pid" || true
  done
fi
stop_all
exit "$status"
