#!/usr/bin/env bash
# Stops what net-up.sh DIR started, by PID: the engines, every process still
# inside one of its namespaces, the wire and the switches; then removes the
# namespaces. Safe to run on a half-made network and more than once.
#
#   net-down.sh DIR
set -uo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
HERE=$(cd "$(dirname "$0")" && pwd)
BASE=$(cd "$1" 2>/dev/null && pwd) || exit 0
source "$HERE/../lib.sh"
status=0
bash "$HERE/../ceph-down.sh" "$BASE/ceph" || status=1
bash "$HERE/../pg-down.sh" "$BASE/pg" || status=1
NET=$BASE/net
namespaces=()
[ ! -f "$NET/netns" ] || mapfile -t namespaces <"$NET/netns"
# Whatever else still runs in our namespaces (a test's desktop process).
left=()
for ns in "${namespaces[@]}"; do
  for pid in $(ip netns pids "$ns" 2>/dev/null); do
    kill -TERM "$pid" 2>/dev/null && left+=("$pid")
  done
done
[ ${#left[@]} -eq 0 ] || wait_pids 10 "${left[@]}"
pids=()
for f in "$NET"/tap-*.pid "$NET"/wire.pid "$NET"/sw-*.pid; do
  [ -f "$f" ] || continue
  pid=$(cat "$f")
  if pid_is_ours "$pid" "$NET"; then
    kill -TERM "$pid" 2>/dev/null && pids+=("$pid")
  fi
  rm -f "$f"
done
[ ${#pids[@]} -eq 0 ] || wait_pids 10 "${pids[@]}"
for ns in "${namespaces[@]}"; do
  if [ -e "/run/netns/$ns" ]; then
    ip netns del "$ns" || status=1
  fi
done
rm -f "$NET/netns"
exit $status
