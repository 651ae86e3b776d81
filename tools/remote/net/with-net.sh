#!/usr/bin/env bash
# Runs a command against the remote cloud on a network of namespaces
# (net-up.sh) in a temporary folder, with NET_ENV naming its facts, and stops
# and removes everything by PID on every exit. The command runs in the host's
# namespace; it reaches a desktop with `ip netns exec` (see run-net-tests.sh).
# Needs root. Exits with the command's status.
#
#   with-net.sh COMMAND [ARGS...]
#
#   KEEP_DIR=1  keeps the temporary folder (logs) after the run
#   and the settings of net-up.sh
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 COMMAND [ARGS...]" >&2; exit 2; }
HERE=$(cd "$(dirname "$0")" && pwd)
bash "$HERE/install-deps.sh"
source "$HERE/../lib.sh"

up() {
  bash "$HERE/net-up.sh" "$1"
  export NET_ENV=$1/env
}
down() { bash "$HERE/net-down.sh" "$1"; }
with_engines net up down "$@"
