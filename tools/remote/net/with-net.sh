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
ms() { echo $(($(date +%s%N) / 1000000)); }
DIR=$(mktemp -d /tmp/cloud-net.XXXXXX)
chmod 0711 "$DIR"
cleanup() {
  local rc=$? t
  t=$(ms)
  bash "$HERE/net-down.sh" "$DIR" || rc=1
  echo "== network removed in $(($(ms) - t)) ms"
  if [ -n "${KEEP_DIR:-}" ] || [ $rc -ne 0 ]; then
    echo "network folders and logs kept in $DIR"
  else
    rm -rf "$DIR"
  fi
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM
t0=$(ms)
bash "$HERE/net-up.sh" "$DIR"
echo "== network and engines started in $(($(ms) - t0)) ms"
export NET_ENV=$DIR/env
set +e
"$@"
rc=$?
set -e
exit $rc
