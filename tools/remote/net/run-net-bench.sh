#!/usr/bin/env bash
# `make bench-net`: bench/bench_net.py inside the first desktop's namespace
# of with-net.sh; writes BUILD/bench/net-latest.json.
#
#   run-net-bench.sh BUILD
#
#   NET_BENCH_MIB, NET_BENCH_RUNS, NET_BENCH_TMP   see bench/bench_net.py
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
BUILD=$(cd "$ROOT" && cd "${1:-build}" && pwd)
if [ -z "${NET_ENV:-}" ]; then
  PCM_BUILD_DIR=$BUILD exec bash "$HERE/with-net.sh" bash "$0" "$BUILD"
fi
desktop=$(. "$NET_ENV"; echo "${NET_DESKTOP_NS%% *}")
REMOTE_PG_ENV=$(. "$NET_ENV"; echo "$REMOTE_PG_ENV")
REMOTE_S3_ENV=$(. "$NET_ENV"; echo "$REMOTE_S3_ENV")
ip netns exec "$desktop" env REMOTE_PG_ENV="$REMOTE_PG_ENV" REMOTE_S3_ENV="$REMOTE_S3_ENV" \
  NET_ENV="$NET_ENV" /usr/bin/python3 "$ROOT/bench/bench_net.py" "$BUILD"
