#!/usr/bin/env bash
# Runs the catalog's tests (tests/remote) against real engines started by
# with-engines.sh (see there for PORT_BASE and KEEP_DIR); pytest arguments
# are passed on (e.g. -k feed). The tests configure the object storage
# themselves.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
export PROVISION=0
exec bash "$HERE/with-engines.sh" bash "$HERE/run-pytest.sh" "$ROOT/tests/remote" "$@"
