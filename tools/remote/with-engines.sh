#!/usr/bin/env bash
# Runs a command against throwaway engines: installs what is missing,
# starts PostgreSQL and a single-node Ceph with radosgw in a temporary
# folder (127.0.0.1 only), applies the migrations, points the catalog at the
# object store, runs the command with REMOTE_PG_ENV and REMOTE_S3_ENV naming
# the engines' env files, and stops both engines by PID on every exit.
# Both engines speak TLS with certificates of a throwaway CA made at the
# start (make-certs.sh; PG_CA_FILE in the env files names it).
# Needs root (Ceph's daemons). Exits with the command's status.
#
#   with-engines.sh COMMAND [ARGS...]
#
#   PORT_BASE   first of the ports used (default: a free-looking random one);
#               PostgreSQL takes PORT_BASE, radosgw PORT_BASE+1, the monitor
#               PORT_BASE+2, the OSD PORT_BASE+3..PORT_BASE+41
#   PROVISION=0 leaves the object storage unconfigured in the catalog
#   KEEP_DIR=1  keeps the temporary folder (logs) after the run
#   TLS=0       plain TCP and HTTP instead
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
HERE=$(cd "$(dirname "$0")" && pwd)
bash "$HERE/install-deps.sh"
PORT_BASE=${PORT_BASE:-$((20000 + RANDOM % 400 * 100))}
source "$HERE/lib.sh"

up() {
  local dir=$1 t0 t1 t2
  t0=$(ms)
  if [ "${TLS:-1}" != 0 ]; then
    bash "$HERE/make-certs.sh" "$dir/tls"
    export TLS_DIR=$dir/tls
  fi
  bash "$HERE/pg-up.sh" "$dir/pg" "$PORT_BASE"
  t1=$(ms)
  bash "$HERE/ceph-up.sh" "$dir/ceph" "$((PORT_BASE + 1))"
  t2=$(ms)
  bash "$HERE/migrate.sh" "$dir/pg/env"
  if [ "${PROVISION:-1}" != 0 ]; then
    bash "$HERE/provision.sh" "$dir/pg/env" "$dir/ceph/env" >/dev/null
  fi
  echo "== engines started: postgres $((t1 - t0)) ms, ceph $((t2 - t1)) ms"
  export REMOTE_PG_ENV=$dir/pg/env REMOTE_S3_ENV=$dir/ceph/env
}
down() {
  local rc=0
  bash "$HERE/ceph-down.sh" "$1/ceph" || rc=1
  bash "$HERE/pg-down.sh" "$1/pg" || rc=1
  return $rc
}
with_engines remote up down "$@"
