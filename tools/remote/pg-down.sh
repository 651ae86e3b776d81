#!/usr/bin/env bash
# Stops the cluster pg-up.sh started under DIR by the PID in
# DIR/postgres.pid: a fast shutdown (SIGINT), SIGKILL after 30 s.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
PIDFILE=$1/postgres.pid
[ -f "$PIDFILE" ] || exit 0
source "$(dirname "$0")/lib.sh"
pid=$(cat "$PIDFILE")
if pid_is_ours "$pid" "$1"; then
  kill -INT "$pid" 2>/dev/null || true
  wait_pids 30 "$pid"
fi
rm -f "$PIDFILE"
