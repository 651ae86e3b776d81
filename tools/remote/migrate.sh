#!/usr/bin/env bash
# Applies the catalog's migrations (cloudmgr/remote/sql/NNNN_*.sql) that the
# database does not have yet, with `cloudmgr-store remote migrate`: in
# order, each in one transaction with its row in cloud.schema_version and
# the SHA-256 of its file, giving way to a session that holds a lock and
# trying again, then writing the library's limits. A migration whose file
# changed after it was applied stops it before anything is applied. Run by
# the administrator only:
#
#   migrate.sh ENVFILE        the env file pg-up.sh wrote
#   migrate.sh                the PG* variables of the environment
#
#   CLOUDMGR_STORE_TOOL  the cloudmgr-store to run (default: the one staged
#                        in $PCM_BUILD_DIR, else build/)
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SQL_DIR=${SQL_DIR:-$ROOT/cloudmgr/remote/sql}
TOOL=${CLOUDMGR_STORE_TOOL:-${PCM_BUILD_DIR:-$ROOT/build}/stage/bin/cloudmgr-store}
[ -x "$TOOL" ] || { echo "no cloudmgr-store at $TOOL: build first (make build)" >&2; exit 1; }
if [ $# -ge 1 ]; then
  set -a
  # shellcheck disable=SC1090
  source "$1"
  set +a
  export PGHOST=${PG_SOCKET_DIR:-$PGHOST} PGUSER=$PG_ADMIN_USER PGPASSWORD=$PG_ADMIN_PASSWORD
fi
# The connection comes from the PG* variables; the string names no secret.
CLOUDMGR_ADMIN_CATALOG=${CLOUDMGR_ADMIN_CATALOG:-"dbname=${PGDATABASE:-cloud}"} \
  "$TOOL" remote migrate --sql-dir "$SQL_DIR"
