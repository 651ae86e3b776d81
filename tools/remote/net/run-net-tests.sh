#!/usr/bin/env bash
# `make test-net`: the suite of tests/net inside the first desktop's
# namespace of with-net.sh, through the staged module and library.
#
#   run-net-tests.sh BUILD [PYTEST ARGS...]
#
#   NET_TIMEOUT, NET_BIG_MIB, NET_TRIALS   see tests/net/conftest.py
set -uo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
BUILD=$(cd "$ROOT" && cd "${1:-build}" && pwd)
shift || true
if [ -z "${NET_ENV:-}" ]; then
  PCM_BUILD_DIR=$BUILD exec bash "$HERE/with-net.sh" bash "$0" "$BUILD" "$@"
fi
desktop=$(. "$NET_ENV"; echo "${NET_DESKTOP_NS%% *}")
REMOTE_PG_ENV=$(. "$NET_ENV"; echo "$REMOTE_PG_ENV")
ip netns exec "$desktop" env PCM_BUILD_DIR="$BUILD" PCM_E2E_BACKEND=remote \
  REMOTE_PG_ENV="$REMOTE_PG_ENV" NET_ENV="$NET_ENV" \
  bash "$HERE/../run-pytest.sh" "$ROOT/tests/net" "$@"
