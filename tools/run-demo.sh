#!/usr/bin/env bash
# Creates a temporary store with fresh tokens and runs the demo session.
set -euo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=$(cd "$ROOT" && cd "$BUILD" && pwd)
STORE=$(mktemp -d /tmp/pcm-demo-store.XXXXXX)
trap 'rm -rf "$STORE"' EXIT

tokens=$("$BUILD/stage/bin/cloudmgr-store" init --root "$STORE" \
  --email demo@example.invalid --quota 1073741824)
DEMO_ACCESS_TOKEN=$(printf '%s\n' "$tokens" | sed -n 's/^access_token=//p')
DEMO_CONTENT_TOKEN=$(printf '%s\n' "$tokens" | sed -n 's/^content_token=//p')
export DEMO_ACCESS_TOKEN DEMO_CONTENT_TOKEN
export CLOUDMGR_ROOT="$STORE"
export PCM_STAGE_PYTHON="$BUILD/stage/Python"
echo "store: $STORE"
/usr/bin/python3 "$ROOT/examples/demo.py"
