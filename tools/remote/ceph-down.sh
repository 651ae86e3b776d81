#!/usr/bin/env bash
# Stops every daemon ceph-up.sh started under DIR, by the PIDs in DIR/run, in
# waves: the radosgw first, then the OSDs and the manager, the monitor last,
# each wave TERM and a wait of up to 20 s (KILL for any still running). A
# daemon stops promptly only while those it talks to still run: a radosgw
# whose monitor and OSDs are gone waits for them until it is killed, and an
# OSD without its monitor waits for it before it stops. Leaves DIR in place.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
BASE=$1 RUN=$1/run
[ -d "$RUN" ] || exit 0
source "$(dirname "$0")/lib.sh"
# TERMs the daemons of the pid files given, if ours, and waits for them.
stop_wave() {
  local f pid pids=()
  for f in "$@"; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    if pid_is_ours "$pid" "$BASE" && kill -TERM "$pid" 2>/dev/null; then
      pids+=("$pid")
    fi
    rm -f "$f"
  done
  [ ${#pids[@]} -eq 0 ] || wait_pids 20 "${pids[@]}"
}
stop_wave "$RUN"/client.rgw.*.pid
stop_wave "$RUN"/osd.*.pid "$RUN"/mgr.*.pid
stop_wave "$RUN"/mon.*.pid
