#!/usr/bin/env bash
# Starts or stops a private PostgreSQL server for tests and benchmarks: a fresh
# cluster in DIR, listening only on a Unix socket inside DIR, no system service.
#   pg_server.sh start DIR   prints the connection URL on stdout
#   pg_server.sh restart DIR stops the server (ending every session) and starts it again
#   pg_server.sh stop DIR    stops the server and removes DIR
# Run as root (CI), the server runs as the unprivileged `postgres` account,
# since PostgreSQL refuses to run as root.
set -euo pipefail
cmd=${1:?usage: pg_server.sh start|restart|stop DIR}
dir=${2:?usage: pg_server.sh start|restart|stop DIR}
bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
[ -x "$bindir/pg_ctl" ] || { echo "pg_server.sh: PostgreSQL server binaries not found" >&2; exit 3; }

as_owner() {
  if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

case "$cmd" in
  start)
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    [ "$(id -u)" -eq 0 ] && chown postgres: "$dir"
    chmod 700 "$dir"
    as_owner "$bindir/initdb" -D "$dir/data" -U nerivo --auth=trust -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -s \
      -o "-c listen_addresses='' -c unix_socket_directories='$dir' -c fsync=off" start
    as_owner "$bindir/createdb" -h "$dir" -U nerivo nerivo
    echo "postgresql:///nerivo?host=$dir&user=nerivo"
    ;;
  restart)
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -m fast -w -s restart >/dev/null
    ;;
  stop)
    if [ -d "$dir/data" ]; then
      as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w -s stop || true
    fi
    rm -rf "$dir"
    ;;
  *) echo "usage: pg_server.sh start|restart|stop DIR" >&2; exit 2 ;;
esac
