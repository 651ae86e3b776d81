#!/usr/bin/env bash
# Starts the remote cloud on several nodes under DIR, all on loopback
# addresses, without systemd (every daemon's PID in a pid file; cluster-down.sh
# DIR stops them):
#
#   cluster-up.sh DIR PORT_BASE
#
#   etcd            127.0.0.1:PORT_BASE (peer PORT_BASE+1), the DCS of
#   PostgreSQL 15   three nodes managed by Patroni, node N (1..3) on
#                   127.0.0.1N:PORT_BASE+2 with its REST API on PORT_BASE+3;
#                   synchronous_mode, so a reported commit is on two nodes
#   HAProxy         127.0.0.1:PORT_BASE+4 -> the node whose GET /primary
#                   answers 200 (the catalog's primary)
#   PgBouncer 1.18  127.0.0.1:PORT_BASE+5, transaction pooling, SCRAM to the
#                   clients (auth_query through a SECURITY DEFINER function),
#                   to the primary through HAProxy
#   Ceph            four OSDs (pools of size 3, min_size 2), a manager and
#                   two radosgw (127.0.0.1:PORT_BASE+10 and +51)
#   HAProxy         https://localhost:PORT_BASE+6 -> both gateways; the
#                   catalog signs its URLs for this host name
#
# Everything speaks TLS with certificates of a throwaway CA (make-certs.sh):
# the nodes' for 127.0.0.11-13 too, so that a multi-host connection string
# verifies each. The migrations are applied to the primary directly (not
# through the pooler) and the catalog is pointed at the balancer.
#
# DIR/env (mode 0600) holds the facts, sourced by the tests:
#   PG_NODES ("127.0.0.11 127.0.0.12 127.0.0.13") PG_NODE_PORT PG_REST_PORT
#   PG_DIRECT (the multi-host connection string, target_session_attrs=read-write)
#   PG_POOLER_HOST PG_POOLER_PORT PGDATABASE PG_ADMIN_USER PG_ADMIN_PASSWORD
#   PG_CA_FILE CEPH_DIR CEPH_CONF S3_ENDPOINT S3_CA_FILE S3_GATEWAYS
# and DIR/pg.env / DIR/ceph/env the single-node scripts' forms of them (the
# primary's TCP address), for migrate.sh and provision.sh.
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 DIR PORT_BASE" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "cluster-up.sh must run as root" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)
REMOTE=$(cd "$HERE/.." && pwd)
P=$2
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
NODES=(127.0.0.11 127.0.0.12 127.0.0.13)
NODE_PORT=$((P + 2)) REST_PORT=$((P + 3)) CATALOG_PORT=$((P + 4))
POOLER_PORT=$((P + 5)) STORAGE_PORT=$((P + 6)) GATEWAY_PORT=$((P + 10))
for port in "$P" $((P + 1)) "$CATALOG_PORT" "$POOLER_PORT" "$STORAGE_PORT"; do
  if ss -ltnH "sport = :$port" | grep -q .; then
    echo "port $port is in use" >&2
    exit 1
  fi
done
mkdir -p "$1"
BASE=$(cd "$1" && pwd)
[ ! -e "$BASE/env" ] || { echo "$BASE already holds a cluster" >&2; exit 1; }
chmod 0711 "$BASE"
runuser -u postgres -- test -x "$BASE" ||
  { echo "the postgres user cannot reach $BASE; choose a folder under /tmp" >&2; exit 1; }
trap 'rc=$?; [ $rc -eq 0 ] || [ -n "${CLUSTER_KEEP:-}" ] || bash "$HERE/cluster-down.sh" "$BASE"; exit $rc' EXIT
mkdir -p "$BASE/run" "$BASE/log"
secret() { head -c 24 /dev/urandom | base64 | tr -d '=+/'; }
ADMIN=cloud_admin ADMIN_PW=$(secret) REPL_PW=$(secret) POOLER_PW=$(secret)

CERT_SANS="IP:${NODES[0]},IP:${NODES[1]},IP:${NODES[2]}" bash "$REMOTE/make-certs.sh" "$BASE/tls"
TLS=$BASE/tls

echo "== etcd on 127.0.0.1:$P"
mkdir -m 0700 "$BASE/etcd"
setsid etcd --name dcs --data-dir "$BASE/etcd/data" --enable-v2=true \
  --listen-client-urls "http://127.0.0.1:$P" --advertise-client-urls "http://127.0.0.1:$P" \
  --listen-peer-urls "http://127.0.0.1:$((P + 1))" \
  --initial-advertise-peer-urls "http://127.0.0.1:$((P + 1))" \
  --initial-cluster "dcs=http://127.0.0.1:$((P + 1))" \
  </dev/null >"$BASE/log/etcd.log" 2>&1 &
echo $! >"$BASE/run/etcd.pid"
for _ in $(seq 1 100); do
  curl -sf "http://127.0.0.1:$P/health" >/dev/null && break
  sleep 0.1
done

# One Patroni per node, as the postgres user. The first to take the leader
# key bootstraps; the others clone it with pg_basebackup.
hba="
  - local all $ADMIN scram-sha-256
  - hostssl replication replicator 127.0.0.0/8 scram-sha-256
  - hostssl all $ADMIN 127.0.0.0/8 scram-sha-256
  - hostssl cloud all 127.0.0.0/8 scram-sha-256"
for i in 1 2 3; do
  n=$BASE/pg$i addr=${NODES[i - 1]}
  mkdir -m 0700 -p "$n/data" "$n/run" "$n/log"
  install -m 0644 "$TLS/catalog.crt" "$n/server.crt"
  install -m 0600 "$TLS/catalog.key" "$n/server.key"
  install -m 0644 "$TLS/catalog-ca.pem" "$n/ca.pem"
  cat >"$n/patroni.yml" <<YML
scope: cloud
name: pg$i
log:
  dir: $n/log
  level: INFO
restapi:
  listen: $addr:$REST_PORT
  connect_address: $addr:$REST_PORT
etcd:
  host: 127.0.0.1:$P
bootstrap:
  dcs:
    ttl: 10
    loop_wait: 1
    retry_timeout: 4
    synchronous_mode: true
    postgresql:
      use_pg_rewind: true
      parameters:
        max_connections: 200
        wal_log_hints: 'on'
        password_encryption: scram-sha-256
  initdb:
    - encoding: UTF8
    - locale: C.UTF-8
postgresql:
  listen: $addr:$NODE_PORT
  connect_address: $addr:$NODE_PORT
  use_unix_socket: true
  data_dir: $n/data
  bin_dir: $PGBIN
  pgpass: $n/pgpass
  authentication:
    superuser: {username: $ADMIN, password: $ADMIN_PW}
    replication: {username: replicator, password: $REPL_PW, sslmode: verify-full, sslrootcert: $n/ca.pem}
    rewind: {username: $ADMIN, password: $ADMIN_PW, sslmode: verify-full, sslrootcert: $n/ca.pem}
  parameters:
    unix_socket_directories: $n/run
    unix_socket_permissions: '0700'
    ssl: 'on'
    ssl_cert_file: $n/server.crt
    ssl_key_file: $n/server.key
    ssl_min_protocol_version: TLSv1.2
    log_line_prefix: '%m [%p] %u@%d '
  pg_hba:$hba
YML
  chmod 0600 "$n/patroni.yml"
  chown -R postgres:postgres "$n"
done
start_node() {
  local n=$BASE/pg$1
  HOME=$n setsid setpriv --reuid=postgres --regid=postgres --init-groups patroni "$n/patroni.yml" </dev/null >>"$n/log/patroni.out" 2>&1 &
  echo $! >"$BASE/run/patroni$1.pid"
}
echo "== patroni: three PostgreSQL 15 nodes on ${NODES[*]} port $NODE_PORT"
start_node 1
for _ in $(seq 1 600); do
  curl -sf -o /dev/null "http://${NODES[0]}:$REST_PORT/primary" && break
  sleep 0.1
done
curl -sf -o /dev/null "http://${NODES[0]}:$REST_PORT/primary" ||
  { echo "node 1 did not become the primary (see $BASE/pg1/log)" >&2; exit 1; }
start_node 2
start_node 3
# Ready when both replicas stream and one is the synchronous standby.
for _ in $(seq 1 900); do
  state=$(curl -sf "http://${NODES[0]}:$REST_PORT/cluster" 2>/dev/null || true)
  if [ "$(grep -o '"state": *"\(streaming\|running\)"' <<<"$state" | wc -l)" -ge 3 ] &&
     grep -q '"sync_standby"' <<<"$state"; then break; fi
  sleep 0.1
done
grep -q '"sync_standby"' <<<"$state" ||
  { echo "the replicas did not join (see $BASE/pg*/log): $state" >&2; exit 1; }

echo "== haproxy: catalog on 127.0.0.1:$CATALOG_PORT, storage on https://localhost:$STORAGE_PORT"
mkdir -m 0700 "$BASE/haproxy"
cat "$TLS/storage.crt" "$TLS/storage.key" >"$BASE/haproxy/storage.pem"
chmod 0600 "$BASE/haproxy/storage.pem"
cat >"$BASE/haproxy/haproxy.cfg" <<CFG
global
  maxconn 4000
  log stderr format short local0 warning
defaults
  log global
  timeout connect 2s
  timeout client 30m
  timeout server 30m
  timeout check 2s
# The catalog: TCP to the node whose Patroni says it is the primary; a node
# that stops saying so loses its sessions at once.
listen catalog
  mode tcp
  bind 127.0.0.1:$CATALOG_PORT
  option httpchk
  http-check send meth GET uri /primary
  http-check expect status 200
  default-server inter 500ms fall 2 rise 1 on-marked-down shutdown-sessions
$(for i in 1 2 3; do echo "  server pg$i ${NODES[i - 1]}:$NODE_PORT check port $REST_PORT"; done)
# The object store: HTTPS in, HTTPS to each gateway (verified), round robin.
listen storage
  mode http
  bind 127.0.0.1:$STORAGE_PORT ssl crt $BASE/haproxy/storage.pem
  balance roundrobin
  option httpchk GET /
  option redispatch
  retries 2
  default-server inter 500ms fall 2 rise 1 ssl verify required ca-file $TLS/storage-ca.pem verifyhost localhost
  server gw1 127.0.0.1:$GATEWAY_PORT check
  server gw2 127.0.0.1:$((GATEWAY_PORT + 41)) check
CFG
haproxy -c -q -f "$BASE/haproxy/haproxy.cfg"

start_haproxy() {
  setsid haproxy -f "$BASE/haproxy/haproxy.cfg" -db </dev/null >>"$BASE/log/haproxy.log" 2>&1 &
  echo $! >"$BASE/run/haproxy.pid"
}
# The gateways are not up yet: HAProxy starts now for the catalog.
start_haproxy

# The pooler looks a role's SCRAM verifier up through this function, which
# gives none for a superuser, a replication role, or the pooler itself.
PSQL_PRIMARY=(env PGPASSWORD="$ADMIN_PW" psql -X -q -v ON_ERROR_STOP=1
              -h "$BASE/pg1/run" -p "$NODE_PORT" -U "$ADMIN")
"${PSQL_PRIMARY[@]}" -d postgres -c 'CREATE DATABASE cloud'
"${PSQL_PRIMARY[@]}" -d cloud -v pw="$POOLER_PW" <<'SQL'
CREATE ROLE cloud_pooler LOGIN PASSWORD :'pw' CONNECTION LIMIT 20;
CREATE SCHEMA cloud_pooler;
REVOKE ALL ON SCHEMA cloud_pooler FROM PUBLIC;
GRANT USAGE ON SCHEMA cloud_pooler TO cloud_pooler;
CREATE FUNCTION cloud_pooler.lookup(p_user text, OUT usename name, OUT passwd text)
  RETURNS SETOF record LANGUAGE sql STABLE SECURITY DEFINER
  SET search_path = pg_catalog AS $$
    SELECT rolname, rolpassword FROM pg_authid
     WHERE rolname = p_user AND rolcanlogin AND NOT rolsuper AND NOT rolreplication
       AND rolname <> 'cloud_pooler' AND rolpassword LIKE 'SCRAM-SHA-256$%'
       AND (rolvaliduntil IS NULL OR rolvaliduntil > now())
  $$;
REVOKE ALL ON FUNCTION cloud_pooler.lookup(text) FROM PUBLIC;
GRANT EXECUTE ON FUNCTION cloud_pooler.lookup(text) TO cloud_pooler;
SQL

echo "== pgbouncer on 127.0.0.1:$POOLER_PORT (transaction pooling)"
B=$BASE/pgbouncer
mkdir -m 0700 "$B"
install -m 0600 "$TLS/catalog.key" "$B/client.key"
install -m 0644 "$TLS/catalog.crt" "$B/client.crt"
install -m 0644 "$TLS/catalog-ca.pem" "$B/server-ca.pem"
printf '"cloud_pooler" "%s"\n' "$POOLER_PW" >"$B/userlist.txt"
chmod 0600 "$B/userlist.txt"
cat >"$B/pgbouncer.ini" <<INI
[databases]
cloud = host=127.0.0.1 port=$CATALOG_PORT dbname=cloud

[pgbouncer]
listen_addr = 127.0.0.1
listen_port = $POOLER_PORT
unix_socket_dir =
pidfile = $B/pgbouncer.pid
logfile = $B/pgbouncer.log
auth_type = scram-sha-256
auth_file = $B/userlist.txt
auth_user = cloud_pooler
auth_query = SELECT usename, passwd FROM cloud_pooler.lookup(\$1)
pool_mode = transaction
max_client_conn = 4000
default_pool_size = 20
max_db_connections = 100
min_pool_size = 0
server_idle_timeout = 30
server_lifetime = 600
server_login_retry = 1
query_wait_timeout = 30
client_tls_sslmode = require
client_tls_key_file = $B/client.key
client_tls_cert_file = $B/client.crt
server_tls_sslmode = verify-full
server_tls_ca_file = $B/server-ca.pem
ignore_startup_parameters = extra_float_digits
INI
chown -R postgres:postgres "$B"
runuser -u postgres -- pgbouncer -d -q "$B/pgbouncer.ini"
for _ in $(seq 1 50); do [ -s "$B/pgbouncer.pid" ] && break; sleep 0.1; done
cp "$B/pgbouncer.pid" "$BASE/run/pgbouncer.pid"

# The single-node scripts' env file of the primary, for migrate.sh.
( umask 077; cat >"$BASE/pg.env" <<ENV
PGHOST=${NODES[0]}
PGPORT=$NODE_PORT
PG_SOCKET_DIR=$BASE/pg1/run
PGDATABASE=cloud
PG_ADMIN_USER=$ADMIN
PG_ADMIN_PASSWORD=$ADMIN_PW
PG_CA_FILE=$TLS/ca.pem
PG_TLS_DIR=$TLS
ENV
)
bash "$REMOTE/migrate.sh" "$BASE/pg.env" >/dev/null
# The catalog lets only its own roles connect; the pooler looks verifiers up.
"${PSQL_PRIMARY[@]}" -d cloud -c 'GRANT CONNECT ON DATABASE cloud TO cloud_pooler'

echo "== ceph: four OSDs, two gateways"
TLS_DIR=$TLS OSDS=4 GATEWAYS=2 RGW_DNS_NAME=localhost bash "$REMOTE/ceph-up.sh" "$BASE/ceph" "$GATEWAY_PORT"
# The catalog signs for the balancer.
sed -i "s|^S3_ENDPOINT=.*|S3_ENDPOINT=https://localhost:$STORAGE_PORT|" "$BASE/ceph/env"
for _ in $(seq 1 100); do
  curl -s -o /dev/null --cacert "$TLS/ca.pem" "https://localhost:$STORAGE_PORT/" && break
  sleep 0.2
done
# 5 MiB parts: the fault tests' transfers go up in several.
PART_BYTES=${PART_BYTES:-5242880} bash "$REMOTE/provision.sh" "$BASE/pg.env" "$BASE/ceph/env" >/dev/null

direct="host=${NODES[0]},${NODES[1]},${NODES[2]} port=$NODE_PORT dbname=cloud target_session_attrs=read-write"
( umask 077; cat >"$BASE/env" <<ENV
PG_NODES="${NODES[*]}"
PG_NODE_PORT=$NODE_PORT
PG_REST_PORT=$REST_PORT
PG_DIRECT="$direct"
PG_POOLER_HOST=localhost
PG_POOLER_PORT=$POOLER_PORT
PG_CATALOG_PORT=$CATALOG_PORT
PGDATABASE=cloud
PG_ADMIN_USER=$ADMIN
PG_ADMIN_PASSWORD=$ADMIN_PW
PG_CA_FILE=$TLS/ca.pem
CLUSTER_DIR=$BASE
CEPH_DIR=$BASE/ceph
CEPH_CONF=$BASE/ceph/ceph.conf
S3_ENDPOINT=https://localhost:$STORAGE_PORT
S3_CA_FILE=$TLS/ca.pem
S3_GATEWAYS="127.0.0.1:$GATEWAY_PORT 127.0.0.1:$((GATEWAY_PORT + 41))"
ENV
)
echo "== cluster ready (facts in $BASE/env)"
