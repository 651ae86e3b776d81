#!/usr/bin/env bash
# Starts a throwaway PostgreSQL 15 cluster under DIR, listening on
# 127.0.0.1:PORT and on a unix socket in DIR/run.
#
#   pg-up.sh DIR PORT
#
# Run as root, the server runs as the `postgres` user (PostgreSQL refuses
# root). Every connection needs a SCRAM-SHA-256 password; the superuser
# `cloud_admin` gets a generated one. A database `cloud` is created; other
# roles may connect to it only, over TCP.
# With TLS_DIR naming a folder of make-certs.sh, the server speaks TLS with
# its catalog.crt and takes TCP connections over TLS only (hostssl); the
# unix socket stays plain.
# PG_MAX_CONNECTIONS sets max_connections (default 200).
# PG_LISTEN adds an address to listen on besides 127.0.0.1, and
# PG_CLIENT_NET a network (CIDR) whose hosts may reach the catalog's
# database over TCP (the admin stays on 127.0.0.1 and the socket).
# DIR/postgres.pid holds the server's PID (pg-down.sh DIR stops it) and
# DIR/env (mode 0600) the connection facts:
#   PGHOST PGPORT PG_SOCKET_DIR PGDATABASE PG_ADMIN_USER PG_ADMIN_PASSWORD
#   and, with TLS, PG_CA_FILE (the CAs of both engines) and PG_TLS_DIR
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 DIR PORT" >&2; exit 2; }
PORT=$2
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
[ -x "$PGBIN/initdb" ] || { echo "PostgreSQL 15 is not installed ($PGBIN)" >&2; exit 1; }
if ss -ltnH "sport = :$PORT" | grep -q .; then
  echo "port $PORT is in use" >&2
  exit 1
fi
mkdir -p "$1"
BASE=$(cd "$1" && pwd)
[ ! -e "$BASE/data" ] || { echo "$BASE already holds a cluster" >&2; exit 1; }
as_pg=()
if [ "$(id -u)" -eq 0 ]; then
  as_pg=(runuser -u postgres --)
  chmod 0711 "$BASE"
  if ! "${as_pg[@]}" test -x "$BASE"; then
    echo "the postgres user cannot reach $BASE; choose a folder under /tmp" >&2
    exit 1
  fi
fi
mkdir -m 0700 "$BASE/data" "$BASE/run" "$BASE/log" "$BASE/init"
# A start that fails half-way stops what it started.
trap 'rc=$?; [ $rc -eq 0 ] || bash "$(dirname "$0")/pg-down.sh" "$BASE"; exit $rc' EXIT
[ ${#as_pg[@]} -eq 0 ] || chown postgres:postgres "$BASE/data" "$BASE/run" "$BASE/log" "$BASE/init"

ADMIN=cloud_admin
PASSWORD=$(head -c 24 /dev/urandom | base64 | tr -d '=+/')
( umask 077; printf '%s\n' "$PASSWORD" >"$BASE/init/pw" )
[ ${#as_pg[@]} -eq 0 ] || chown postgres:postgres "$BASE/init/pw"
"${as_pg[@]}" "$PGBIN/initdb" -D "$BASE/data" -U "$ADMIN" --pwfile="$BASE/init/pw" \
  --auth=scram-sha-256 --encoding=UTF8 --locale=C.UTF-8 >"$BASE/log/initdb.log"
rm -rf "$BASE/init"
"${as_pg[@]}" tee -a "$BASE/data/postgresql.conf" >/dev/null <<CONF
listen_addresses = '127.0.0.1${PG_LISTEN:+,$PG_LISTEN}'
port = $PORT
unix_socket_directories = '$BASE/run'
unix_socket_permissions = 0700
password_encryption = scram-sha-256
max_connections = ${PG_MAX_CONNECTIONS:-200}
fsync = off
synchronous_commit = off
full_page_writes = off
log_line_prefix = '%m [%p] %u@%d '
CONF
# The catalog's reaper (cloud.admin_reap_for) runs as a pg_cron job in the
# catalog's database, in a background worker of the server's own.
if [ -e "$("$PGBIN/pg_config" --pkglibdir 2>/dev/null || echo "$PGBIN/../lib")/pg_cron.so" ]; then
  "${as_pg[@]}" tee -a "$BASE/data/postgresql.conf" >/dev/null <<CONF
shared_preload_libraries = 'pg_cron'
cron.database_name = 'cloud'
cron.use_background_workers = on
CONF
fi
tcp=host
if [ -n "${TLS_DIR:-}" ]; then
  TLS_DIR=$(cd "$TLS_DIR" && pwd)
  install -m 0644 "$TLS_DIR/catalog.crt" "$BASE/data/server.crt"
  install -m 0600 "$TLS_DIR/catalog.key" "$BASE/data/server.key"
  [ ${#as_pg[@]} -eq 0 ] || chown postgres:postgres "$BASE/data/server.crt" "$BASE/data/server.key"
  "${as_pg[@]}" tee -a "$BASE/data/postgresql.conf" >/dev/null <<CONF
ssl = on
ssl_cert_file = 'server.crt'
ssl_key_file = 'server.key'
ssl_min_protocol_version = 'TLSv1.2'
CONF
  tcp=hostssl
fi
# Only SCRAM: the socket and every database for the admin, TCP on the
# loopback (over TLS when it is on) to the catalog's database for everyone
# else.
"${as_pg[@]}" tee "$BASE/data/pg_hba.conf" >/dev/null <<HBA
local all $ADMIN scram-sha-256
$tcp all $ADMIN 127.0.0.1/32 scram-sha-256
$tcp cloud all 127.0.0.1/32 scram-sha-256
HBA
if [ -n "${PG_CLIENT_NET:-}" ]; then
  echo "$tcp cloud all $PG_CLIENT_NET scram-sha-256" | "${as_pg[@]}" tee -a "$BASE/data/pg_hba.conf" >/dev/null
fi
"${as_pg[@]}" "$PGBIN/pg_ctl" -D "$BASE/data" -l "$BASE/log/postgres.log" \
  -w -t 60 start >/dev/null
head -n 1 "$BASE/data/postmaster.pid" >"$BASE/postgres.pid"
( umask 077; cat >"$BASE/env" <<ENV
PGHOST=127.0.0.1
PGPORT=$PORT
PG_SOCKET_DIR=$BASE/run
PGDATABASE=cloud
PG_ADMIN_USER=$ADMIN
PG_ADMIN_PASSWORD=$PASSWORD
ENV
  if [ -n "${TLS_DIR:-}" ]; then
    printf 'PG_CA_FILE=%s\nPG_TLS_DIR=%s\n' "$TLS_DIR/ca.pem" "$TLS_DIR"
  fi >>"$BASE/env"
)
PGPASSWORD=$PASSWORD psql -X -q -h "$BASE/run" -p "$PORT" -U "$ADMIN" -d postgres \
  -v ON_ERROR_STOP=1 -c 'CREATE DATABASE cloud'
echo "== postgres ready: 127.0.0.1:$PORT${TLS_DIR:+ (TLS)} (facts in $BASE/env)"
