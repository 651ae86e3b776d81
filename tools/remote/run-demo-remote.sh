#!/usr/bin/env bash
# `make demo-remote`: the demo session against the remote cloud of the
# engines REMOTE_PG_ENV names (with-engines.sh starts them): a store and a
# member made with `cloudmgr-store remote`, the library pointed at them with
# CLOUDMGR_CATALOG (and CLOUDMGR_CA_FILE when the engines speak TLS).
set -euo pipefail
BUILD=${1:-build}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=$(cd "$ROOT" && cd "$BUILD" && pwd)
set -a
# shellcheck disable=SC1090
source "$REMOTE_PG_ENV"
set +a
TOOL=$BUILD/stage/bin/cloudmgr-store
export PGPASSWORD=$PG_ADMIN_PASSWORD
export CLOUDMGR_ADMIN_CATALOG="host=$PG_SOCKET_DIR port=$PGPORT dbname=$PGDATABASE user=$PG_ADMIN_USER"
host=127.0.0.1
if [ -n "${PG_CA_FILE:-}" ]; then
  export CLOUDMGR_CA_FILE=$PG_CA_FILE
  host=localhost
fi
store=$("$TOOL" remote create-store --email demo@example.invalid --quota 1G | sed -n 's/^store_id=//p')
member=$("$TOOL" remote add-member "demo_$store" --store "$store" 2>/dev/null)
unset PGPASSWORD CLOUDMGR_ADMIN_CATALOG
DEMO_ACCESS_TOKEN=$(printf '%s\n' "$member" | sed -n 's/^access_token=//p')
DEMO_CONTENT_TOKEN=$(printf '%s\n' "$member" | sed -n 's/^content_token=//p')
export DEMO_ACCESS_TOKEN DEMO_CONTENT_TOKEN
export CLOUDMGR_CATALOG="host=$host port=$PGPORT dbname=$PGDATABASE user=demo_$store"
export PCM_STAGE_PYTHON="$BUILD/stage/Python"
echo "store: $store in the catalog on $host:$PGPORT"
/usr/bin/python3 "$ROOT/examples/demo.py"
