#!/usr/bin/env bash
# `make test-remote`: the store suites against the remote and the shared
# backends, the module's end-to-end suites against the remote backend, and
# the catalog's own tests, all on one pair
# of throwaway engines (with-engines.sh). Every suite runs; the first
# failure decides the exit status.
#
#   run-remote-tests.sh BUILD
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=$(cd "$ROOT" && cd "${1:-build}" && pwd)
if [ -z "${REMOTE_PG_ENV:-}" ]; then
  # 5 MiB parts, so that the suites reach the multipart path with small files.
  PART_BYTES=${PART_BYTES:-5242880} PCM_BUILD_DIR=$BUILD exec bash "$HERE/with-engines.sh" bash "$0" "$BUILD"
fi
status=0
ms() { echo $(($(date +%s%N) / 1000000)); }
suite() {
  local name=$1 t rc
  shift
  echo "== $name"
  t=$(ms)
  "$@"
  rc=$?
  echo "== $name: $(( ($(ms) - t) / 1000 )) s, exit $rc"
  [ $rc -eq 0 ] || status=1
}
suite "store suites (remote, shared)" "$BUILD/tests/cpp/store_tests" --gtest_brief=1 \
  --gtest_filter='*/remote:*/shared:Remote*'
suite "end-to-end suites (remote)" env PCM_E2E_BACKEND=remote PCM_BUILD_DIR="$BUILD" \
  bash "$HERE/run-pytest.sh" "$ROOT/tests/e2e"
suite "catalog tests" bash "$HERE/run-pytest.sh" "$ROOT/tests/remote"
exit $status
