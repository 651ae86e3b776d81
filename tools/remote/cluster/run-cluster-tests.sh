#!/usr/bin/env bash
# `make test-cluster`: the fault tests of tests/cluster on the multi-node
# engines (with-cluster.sh), through the staged module and library.
#
#   run-cluster-tests.sh BUILD
#
#   CLUSTER_TRIALS  how many times each fault is caused (default 1)
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
BUILD=$(cd "$ROOT" && cd "${1:-build}" && pwd)
if [ -z "${CLUSTER_ENV:-}" ]; then
  exec bash "$HERE/with-cluster.sh" bash "$0" "$BUILD"
fi
PCM_BUILD_DIR="$BUILD" bash "$HERE/../run-pytest.sh" "$ROOT/tests/cluster"
