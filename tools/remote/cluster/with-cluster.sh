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
source "$HERE/../lib.sh"

up() {
  bash "$HERE/cluster-up.sh" "$1/c" "$PORT_BASE"
  export CLUSTER_ENV=$1/c/env
}
down() { bash "$HERE/cluster-down.sh" "$1/c"; }
with_engines cluster up down "$@"
