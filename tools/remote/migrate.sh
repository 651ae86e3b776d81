#!/usr/bin/env bash
# Applies the catalog's migrations (cloudmgr/remote/sql/NNNN_*.sql) that the
# database does not have yet, in order, each in one transaction together
# with its row in cloud.schema_version. Run by the administrator only:
#
#   migrate.sh ENVFILE        the env file pg-up.sh wrote
#   migrate.sh                the PG* variables of the environment
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
SQL_DIR=${SQL_DIR:-$ROOT/cloudmgr/remote/sql}
if [ $# -ge 1 ]; then
  set -a
  # shellcheck disable=SC1090
  source "$1"
  set +a
  export PGHOST=${PG_SOCKET_DIR:-$PGHOST} PGUSER=$PG_ADMIN_USER PGPASSWORD=$PG_ADMIN_PASSWORD
fi
psql_admin() { psql -X -q -v ON_ERROR_STOP=1 "$@"; }
current=0
if [ -n "$(psql_admin -At -c "SELECT to_regclass('cloud.schema_version')")" ]; then
  current=$(psql_admin -At -c "SELECT coalesce(max(version), 0) FROM cloud.schema_version")
fi
for file in "$SQL_DIR"/[0-9][0-9][0-9][0-9]_*.sql; do
  name=$(basename "$file" .sql)
  version=$((10#${name%%_*}))
  [ "$version" -gt "$current" ] || continue
  # The advisory lock makes concurrent runs apply each file once.
  psql_admin -1 -c "DO \$\$BEGIN PERFORM pg_advisory_xact_lock(7239001); END\$\$" -f "$file" \
    -c "RESET ROLE" \
    -c "INSERT INTO cloud.schema_version(version, name) VALUES ($version, '$name')"
  echo "applied $name"
done
