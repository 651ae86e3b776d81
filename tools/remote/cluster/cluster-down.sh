#!/usr/bin/env bash
# Stops every daemon cluster-up.sh started under DIR, by the PIDs in its pid
# files: the pooler and the balancer, the Patroni nodes (each stops its
# PostgreSQL; a PostgreSQL left without its Patroni is stopped by its own
# pid file), etcd, then Ceph (ceph-down.sh). KILL for any still running
# after its grace. Leaves DIR in place.
set -uo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
BASE=$1
[ -d "$BASE/run" ] || exit 0
REMOTE=$(cd "$(dirname "$0")/.." && pwd)
source "$REMOTE/lib.sh"
# Signals the PID in FILE with SIG if it is ours; prints the PID.
stop_file() {
  local file=$1 sig=$2 pid
  [ -f "$file" ] || return 0
  pid=$(head -n 1 "$file")
  if pid_is_ours "$pid" "$BASE"; then
    kill "-$sig" "$pid" 2>/dev/null && echo "$pid"
  fi
  rm -f "$file"
}
pids=$(stop_file "$BASE/run/pgbouncer.pid" INT; stop_file "$BASE/run/haproxy.pid" TERM)
# shellcheck disable=SC2086
[ -z "$pids" ] || wait_pids 10 $pids
pids=$(for i in 1 2 3; do stop_file "$BASE/run/patroni$i.pid" TERM; done)
# shellcheck disable=SC2086
[ -z "$pids" ] || wait_pids 40 $pids
pids=$(for i in 1 2 3; do
  [ ! -f "$BASE/pg$i/data/postmaster.pid" ] ||
    stop_file "$BASE/pg$i/data/postmaster.pid" INT
done)
# shellcheck disable=SC2086
[ -z "$pids" ] || wait_pids 30 $pids
pids=$(stop_file "$BASE/run/etcd.pid" TERM)
# shellcheck disable=SC2086
[ -z "$pids" ] || wait_pids 10 $pids
bash "$REMOTE/ceph-down.sh" "$BASE/ceph"
exit 0
