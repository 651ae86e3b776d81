#!/usr/bin/env bash
# Runs the catalog's tests (tests/remote) against real engines: starts a
# PostgreSQL cluster and a single-node Ceph with radosgw in a temporary
# folder, applies the migrations, runs pytest, and stops both by PID on the
# way out, whatever happened. Needs root (Ceph's daemons); pytest arguments
# are passed on (e.g. -k feed).
#
#   PORT_BASE   first of the ports used (default: a free-looking random one);
#               PostgreSQL takes PORT_BASE, radosgw PORT_BASE+1, the monitor
#               PORT_BASE+2, the OSD PORT_BASE+3..PORT_BASE+41
#   KEEP_DIR=1  keeps the temporary folder (logs) after the run
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
bash "$HERE/install-deps.sh"
PORT_BASE=${PORT_BASE:-$((20000 + RANDOM % 400 * 100))}
ms() { echo $(($(date +%s%N) / 1000000)); }
DIR=$(mktemp -d /tmp/cloud-remote-tests.XXXXXX)
chmod 0711 "$DIR"  # the postgres user passes through
cleanup() {
  local rc=$? t
  t=$(ms)
  bash "$HERE/ceph-down.sh" "$DIR/ceph" || rc=1
  bash "$HERE/pg-down.sh" "$DIR/pg" || rc=1
  echo "== stopped in $(($(ms) - t)) ms"
  if [ -n "${KEEP_DIR:-}" ] || [ $rc -ne 0 ]; then
    echo "engine folders and logs kept in $DIR"
  else
    rm -rf "$DIR"
  fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

t0=$(ms)
bash "$HERE/pg-up.sh" "$DIR/pg" "$PORT_BASE"
t1=$(ms)
bash "$HERE/ceph-up.sh" "$DIR/ceph" "$((PORT_BASE + 1))"
t2=$(ms)
bash "$HERE/migrate.sh" "$DIR/pg/env"
echo "== started: postgres $((t1 - t0)) ms, ceph $((t2 - t1)) ms"

set +e
REMOTE_PG_ENV=$DIR/pg/env REMOTE_S3_ENV=$DIR/ceph/env \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider "$ROOT/tests/remote" "$@"
rc=$?
set -e
[ $rc -ne 5 ] || { echo "error: no tests were collected" >&2; rc=1; }
exit $rc
