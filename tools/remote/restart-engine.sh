#!/usr/bin/env bash
# Stops and starts one of the throwaway engines in place, by its PID, for
# tests of engines that go away under running transfers:
#
#   restart-engine.sh catalog PG_ENV         PostgreSQL: a fast shutdown (its
#                                            sessions end with 57P01), then a
#                                            start on the same port
#   restart-engine.sh kill-object-store S3_ENV   radosgw: SIGKILL, as a crash
#   restart-engine.sh start-object-store S3_ENV  radosgw again, once it answers
#
# PG_ENV and S3_ENV are the env files pg-up.sh and ceph-up.sh wrote. Must run
# as root, like the scripts that started the engines.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 catalog|kill-object-store|start-object-store ENV" >&2; exit 2; }
HERE=$(cd "$(dirname "$0")" && pwd)
source "$HERE/lib.sh"
set -a
# shellcheck disable=SC1090
source "$2"
set +a
case $1 in
  catalog)
    BASE=$(dirname "$PG_SOCKET_DIR")
    PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
    as_pg=()
    [ "$(id -u)" -ne 0 ] || as_pg=(runuser -u postgres --)
    pid=$(cat "$BASE/postgres.pid")
    pid_is_ours "$pid" "$BASE" || { echo "no catalog of $BASE runs" >&2; exit 1; }
    "${as_pg[@]}" "$PGBIN/pg_ctl" -D "$BASE/data" -l "$BASE/log/postgres.log" \
      -m fast -w -t 60 restart >/dev/null
    head -n 1 "$BASE/data/postmaster.pid" >"$BASE/postgres.pid"
    ;;
  kill-object-store)
    RUN=$(dirname "$CEPH_CONF")/run
    pid=$(cat "$RUN/client.rgw.a.pid")
    pid_is_ours "$pid" "$(dirname "$CEPH_CONF")" || { echo "no radosgw runs" >&2; exit 1; }
    kill -KILL "$pid"
    wait_pids 10 "$pid"
    ;;
  start-object-store)
    radosgw -c "$CEPH_CONF" -n client.rgw.a
    probe=(curl -s -o /dev/null)
    [ -z "${S3_CA_FILE:-}" ] || probe+=(--cacert "$S3_CA_FILE")
    for _ in $(seq 1 240); do
      if "${probe[@]}" "$S3_ENDPOINT/"; then exit 0; fi
      sleep 0.25
    done
    echo "radosgw did not answer at $S3_ENDPOINT" >&2
    exit 1
    ;;
  *) echo "usage: $0 catalog|kill-object-store|start-object-store ENV" >&2; exit 2 ;;
esac
