#!/usr/bin/env bash
# Runs the benchmarks against the build in $1 and saves the run as JSON in
# $1/bench/ (results-<timestamp>.json and latest.json); bench/run_bench.py
# describes the figures. Further arguments go to it (--quick, --only PARTS).
# PCM_BENCH_BYTES sets the size of the store transfers (default 1 GiB),
# PCM_BENCH_TMP the directory for their files.
#
#   run-bench.sh BUILD --remote   (`make bench-remote`, root) runs
#   bench/bench_remote.py against throwaway engines instead.
set -euo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$ROOT" && cd "$BUILD" && pwd)
shift || true
if [ -n "$(sed -n 's/^PCM_SANITIZE:[A-Z]*=//p' "$BUILD/CMakeCache.txt" 2>/dev/null)" ]; then
  echo "error: $BUILD is a sanitizer build; benchmark a plain build" >&2
  exit 1
fi
if [ "${1:-}" = --remote ]; then
  exec bash "$ROOT/tools/remote/with-engines.sh" /usr/bin/python3 \
    "$ROOT/bench/bench_remote.py" "$BUILD"
fi
# The store figures' peer: rclone copyto of the same file (local paths only).
# Without it the rest still runs and that baseline is reported missing.
if ! bash "$ROOT/tools/install-deps.sh" rclone; then
  echo "warning: rclone is missing: the rclone baseline is left out" >&2
fi
exec /usr/bin/python3 "$ROOT/bench/run_bench.py" --build "$BUILD" "$@"
