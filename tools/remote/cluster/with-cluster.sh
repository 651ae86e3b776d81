#!/usr/bin/env bash
# Runs a command against the multi-node engines (cluster-up.sh) in a
# temporary folder, with CLUSTER_ENV naming their facts, and stops every
# daemon by PID on every exit. Needs root. Exits with the command's status.
#
#   with-cluster.sh COMMAND [ARGS...]
#
#   PORT_BASE   first of the ports used (default: a free-looking random one;
#               the engines take PORT_BASE..PORT_BASE+60)
#   KEEP_DIR=1  keeps the temporary folder (logs) after the run
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
HERE=$(cd "$(dirname "$0")" && pwd)
bash "$HERE/install-deps.sh"
PORT_BASE=${PORT_BASE:-$((30000 + RANDOM % 300 * 100))}
ms() { echo $(($(date +%s%N) / 1000000)); }
DIR=$(mktemp -d /tmp/cloud-cluster.XXXXXX)
chmod 0711 "$DIR"  # the postgres user passes through
cleanup() {
  local rc=$? t
  t=$(ms)
  bash "$HERE/cluster-down.sh" "$DIR/c" || rc=1
  echo "== cluster stopped in $(($(ms) - t)) ms"
  if [ -n "${KEEP_DIR:-}" ] || [ $rc -ne 0 ]; then
    echo "cluster folders and logs kept in $DIR"
  else
    rm -rf "$DIR"
  fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM
t0=$(ms)
bash "$HERE/cluster-up.sh" "$DIR/c" "$PORT_BASE"
echo "== cluster started in $(($(ms) - t0)) ms"
export CLUSTER_ENV=$DIR/c/env
set +e
"$@"
rc=$?
set -e
exit $rc
