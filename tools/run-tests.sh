#!/usr/bin/env bash
# Runs every test suite against the build in $1: the C++ unit tests under
# ctest, then the Python tests with Debian's interpreter. A suite that runs
# no test fails the run.
set -uo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$ROOT" && cd "$BUILD" && pwd)
status=0

echo "== C++ tests (ctest)"
if ! ctest --test-dir "$BUILD" --output-on-failure --no-tests=error -j "$(nproc)"; then
  status=1
fi

run_pytest() {
  local dir=$1
  echo "== Python tests: $dir"
  PCM_BUILD_DIR="$BUILD" /usr/bin/python3 -m pytest -q -p no:cacheprovider "$ROOT/$dir"
  local rc=$?
  if [ $rc -eq 5 ]; then
    echo "error: no tests were collected in $dir" >&2
    rc=1
  fi
  [ $rc -eq 0 ] || status=1
}

run_pytest tests/python

exit $status
