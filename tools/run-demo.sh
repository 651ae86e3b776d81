#!/usr/bin/env bash
# Creates a temporary store with fresh tokens and runs the demo session with
# Debian's interpreter, or the one PCM_DEMO_PYTHON names (the build in $1
# must be for it). PCM_DEMO_TREE names an installed tree to use instead of
# the build's staged one.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
TREE=${PCM_DEMO_TREE:-}
if [ -z "$TREE" ]; then
  BUILD=${1:-build}
  TREE=$(cd "$ROOT" && cd "$BUILD" && pwd)/stage
fi
STORE=$(mktemp -d /tmp/pcm-demo-store.XXXXXX)
trap 'rm -rf "$STORE"' EXIT

# The store lives only for this run, so the tool's note about keeping the
# tokens is shown only when it fails.
if ! tokens=$("$TREE/bin/cloudmgr-store" init --root "$STORE" \
    --email demo@example.invalid --quota 1073741824 2>&1); then
  printf '%s\n' "$tokens" >&2
  echo "error: could not create the demo store" >&2
  exit 1
fi
DEMO_ACCESS_TOKEN=$(printf '%s\n' "$tokens" | sed -n 's/^access_token=//p')
DEMO_CONTENT_TOKEN=$(printf '%s\n' "$tokens" | sed -n 's/^content_token=//p')
if [ -z "$DEMO_ACCESS_TOKEN" ] || [ -z "$DEMO_CONTENT_TOKEN" ]; then
  echo "error: cloudmgr-store printed no tokens" >&2
  exit 1
fi
export DEMO_ACCESS_TOKEN DEMO_CONTENT_TOKEN
export CLOUDMGR_ROOT="$STORE"
export PCM_STAGE_PYTHON="$TREE/Python"
echo "store: $STORE"
"${PCM_DEMO_PYTHON:-/usr/bin/python3}" "$ROOT/examples/demo.py"
