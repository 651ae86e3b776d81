#!/usr/bin/env bash
# Stops every daemon ceph-up.sh started under DIR, by the PIDs in DIR/run:
# TERM first, KILL for any still running after 20 s. Leaves DIR in place.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
RUN=$1/run
[ -d "$RUN" ] || exit 0
source "$(dirname "$0")/lib.sh"
pids=()
# radosgw first, the OSDs and the manager next, the monitor last.
for f in "$RUN"/client.rgw.*.pid "$RUN"/osd.*.pid "$RUN"/mgr.*.pid "$RUN"/mon.*.pid; do
  [ -f "$f" ] || continue
  pid=$(cat "$f")
  if pid_is_ours "$pid" "$1"; then
    kill -TERM "$pid" 2>/dev/null || true
    pids+=("$pid")
  fi
  rm -f "$f"
done
wait_pids 20 "${pids[@]}"
