#!/usr/bin/env bash
# Points a migrated catalog at its object store and creates the bucket:
#
#   provision.sh PG_ENV S3_ENV [BUCKET]
#
# PG_ENV and S3_ENV are the env files pg-up.sh and ceph-up.sh wrote. The
# bucket (default "cloud-content") is created through a URL the catalog
# presigns, so the keys go from the S3 env file into the catalog only.
# Files above the multipart threshold go up in parts: the catalog's defaults
# are parts of 16 MiB above 64 MiB. PART_BYTES (at least 5 MiB, the least
# part the object store takes) sets both the threshold and the part size
# instead, as the test suites do to reach the multipart path with small
# files; THRESHOLD_BYTES then sets the threshold apart.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 PG_ENV S3_ENV [BUCKET]" >&2; exit 2; }
BUCKET=${3:-cloud-content}
PART_BYTES=${PART_BYTES:-}
THRESHOLD_BYTES=${THRESHOLD_BYTES:-$PART_BYTES}
set -a
# shellcheck disable=SC1090
source "$1"
# shellcheck disable=SC1090
source "$2"
set +a
export PGHOST=$PG_SOCKET_DIR PGUSER=$PG_ADMIN_USER PGPASSWORD=$PG_ADMIN_PASSWORD
psql -X -q -v ON_ERROR_STOP=1 \
  -v endpoint="$S3_ENDPOINT" -v region="$S3_REGION" -v bucket="$BUCKET" \
  -v access="$S3_ACCESS_KEY" -v secret="$S3_SECRET_KEY" \
  -v part="$PART_BYTES" -v threshold="$THRESHOLD_BYTES" <<'SQL'
SELECT cloud.admin_set_storage(:'endpoint', :'region', :'bucket', :'access', :'secret');
SELECT cloud.admin_set_limits(900, 86400, nullif(:'threshold', '')::bigint,
                              nullif(:'part', '')::bigint);
SQL
url=$(psql -X -At -v ON_ERROR_STOP=1 -c "SELECT cloud.admin_presign('PUT', '')")
ca=()
[ -z "${PG_CA_FILE:-}" ] || ca=(--cacert "$PG_CA_FILE")
status=$(curl -s "${ca[@]}" -o /dev/null -w '%{http_code}' -X PUT "$url")
case $status in
  200|409) ;;
  *) echo "creating bucket $BUCKET failed: HTTP $status" >&2; exit 1 ;;
esac
# The bucket's policy, public-access block and lifecycle rule, as
# cloudmgr-store remote set-storage applies them.
psql -X -At -F $'\x1f' -v ON_ERROR_STOP=1 -c "SELECT what, url, headers ->> 'Content-MD5',
    headers ->> 'x-amz-content-sha256', body FROM cloud.admin_bucket_requests()" |
  while IFS=$'\x1f' read -r what url md5 sha body; do
    status=$(printf '%s' "$body" | curl -s "${ca[@]}" -o /dev/null -w '%{http_code}' \
      -X PUT -H "Content-MD5: $md5" -H "x-amz-content-sha256: $sha" \
      -H "Content-Type:" --data-binary @- "$url")
    case $status in
      200|204) ;;
      *) echo "setting the bucket's $what failed: HTTP $status" >&2; exit 1 ;;
    esac
  done
echo "== bucket $BUCKET ready"
