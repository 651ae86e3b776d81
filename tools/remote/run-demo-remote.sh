#!/usr/bin/env bash
# `make demo-remote`: the demo session against the remote cloud of the
# engines REMOTE_PG_ENV names (with-engines.sh starts them): a store and a
# member made with cloudmgr-remote, the library pointed at them with
# CLOUDMGR_CATALOG.
set -euo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "$ROOT" && cd "$BUILD" && pwd)
set -a
# shellcheck disable=SC1090
source "$REMOTE_PG_ENV"
set +a
TOOL=$BUILD/stage/bin/cloudmgr-remote
export PGPASSWORD=$PG_ADMIN_PASSWORD
export CLOUDMGR_ADMIN_CATALOG="host=$PG_SOCKET_DIR port=$PGPORT dbname=$PGDATABASE user=$PG_ADMIN_USER"
store=$("$TOOL" create-store --email demo@example.invalid --quota 1073741824 | sed -n 's/^store_id=//p')
member=$("$TOOL" add-member "demo_$store" --store "$store")
unset PGPASSWORD CLOUDMGR_ADMIN_CATALOG
DEMO_ACCESS_TOKEN=$(printf '%s\n' "$member" | sed -n 's/^access_token=//p')
DEMO_CONTENT_TOKEN=$(printf '%s\n' "$member" | sed -n 's/^content_token=//p')
export DEMO_ACCESS_TOKEN DEMO_CONTENT_TOKEN
export CLOUDMGR_CATALOG="host=127.0.0.1 port=$PGPORT dbname=$PGDATABASE user=demo_$store"
export PCM_STAGE_PYTHON="$BUILD/stage/Python"
echo "store: $store in the catalog on 127.0.0.1:$PGPORT"
/usr/bin/python3 "$ROOT/examples/demo.py"
