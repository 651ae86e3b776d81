#!/usr/bin/env bash
# Builds a small network of machines inside network namespaces and starts the
# remote cloud's engines on it:
#
#   net-up.sh DIR
#
#   desktop 1..N ──veth── bridge ──tap── vde_switch ══ wirefilter ══ vde_switch ──tap── server
#   (10.201.0.11..)        (namespace "lan")           delay, jitter                   (10.201.0.1)
#
# Every machine is a namespace of its own: the server runs PostgreSQL and
# Ceph with radosgw (pg-up.sh, ceph-up.sh), each desktop has one interface on
# the bridge, and the only way between them is the wire of wirefilter, which
# delays each frame by NET_DELAY in each direction. Partitions and loss are
# nftables rules on the bridge (netctl.sh). Nothing is reachable from the
# host's own namespace, and the namespaces have no route out.
# Needs root. A start that fails half-way stops what it started.
#
#   NET_DESKTOPS  desktops (default 2, at most 8)
#   NET_DELAY     wirefilter's delay each way in ms, MEAN+SPREAD (default
#                 25+5: a round trip of 50 ms ± 10 ms)
#   PART_BYTES    the catalog's part size and multipart threshold (default
#                 16 MiB, so that the tests' 40 MiB files go in parts)
#   TLS=0         plain TCP and HTTP instead of TLS
#
# DIR/env (mode 0600) names what was made:
#   NET_DIR NET_SERVER_NS NET_LAN_NS NET_DESKTOP_NS (one name per desktop)
#   NET_SERVER_ADDR NET_DESKTOP_ADDRS NET_DELAY PG_PORT S3_PORT
#   REMOTE_PG_ENV REMOTE_S3_ENV
# net-down.sh DIR stops every process by PID and removes every namespace.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "net-up.sh must run as root" >&2; exit 1; }
HERE=$(cd "$(dirname "$0")" && pwd)
REMOTE=$(cd "$HERE/.." && pwd)
mkdir -p "$1"
BASE=$(cd "$1" && pwd)
[ ! -e "$BASE/net" ] || { echo "$BASE already holds a network" >&2; exit 1; }
DESKTOPS=${NET_DESKTOPS:-2}
[[ $DESKTOPS =~ ^[1-8]$ ]] || { echo "NET_DESKTOPS must be 1 to 8" >&2; exit 2; }
DELAY=${NET_DELAY:-25+5}
[[ $DELAY =~ ^[0-9]+(\+[0-9]+)?$ ]] || { echo "NET_DELAY must be MS or MS+MS" >&2; exit 2; }
SERVER_ADDR=10.201.0.1
PG_PORT=5432
S3_PORT=7480
NET=$BASE/net
mkdir -p "$NET"
chmod 0711 "$BASE"  # the postgres user passes through
trap 'rc=$?; [ $rc -eq 0 ] || bash "$HERE/net-down.sh" "$BASE"; exit $rc' EXIT

# Names unique to this run, so that runs side by side never meet.
ID=pcm$(head -c 3 /dev/urandom | od -An -tx1 | tr -d ' \n')
SERVER_NS=$ID-srv LAN_NS=$ID-lan
desktop_ns=() desktop_addrs=()
new_ns() {
  echo "$1" >>"$NET/netns"  # recorded first: net-down.sh removes it
  ip netns add "$1"
  ip -n "$1" link set lo up
}
new_ns "$SERVER_NS"
new_ns "$LAN_NS"
for ((d = 1; d <= DESKTOPS; d++)); do
  desktop_ns+=("$ID-d$d")
  desktop_addrs+=("10.201.0.$((10 + d))")
  new_ns "$ID-d$d"
done

echo "== wire: $DELAY ms each way"
vde_switch -s "$NET/sw-server" -d -p "$NET/sw-server.pid" -n 4
vde_switch -s "$NET/sw-lan" -d -p "$NET/sw-lan.pid" -n 4
wirefilter -v "$NET/sw-server:$NET/sw-lan" -d "$DELAY" \
  --daemon --pidfile "$NET/wire.pid"
ip netns exec "$SERVER_NS" vde_plug2tap -s "$NET/sw-server" -d -P "$NET/tap-server.pid" wan0
ip netns exec "$LAN_NS" vde_plug2tap -s "$NET/sw-lan" -d -P "$NET/tap-lan.pid" wan0
for _ in $(seq 1 50); do
  ip -n "$SERVER_NS" link show wan0 >/dev/null 2>&1 &&
    ip -n "$LAN_NS" link show wan0 >/dev/null 2>&1 && break
  sleep 0.1
done
ip -n "$SERVER_NS" addr add "$SERVER_ADDR/24" dev wan0
ip -n "$SERVER_NS" link set wan0 up
ip -n "$LAN_NS" link add br0 type bridge
ip -n "$LAN_NS" link set wan0 master br0
ip -n "$LAN_NS" link set wan0 up
for ((d = 1; d <= DESKTOPS; d++)); do
  ns=${desktop_ns[d - 1]}
  ip -n "$LAN_NS" link add "d$d" type veth peer name eth0 netns "$ns"
  ip -n "$LAN_NS" link set "d$d" master br0
  ip -n "$LAN_NS" link set "d$d" up
  ip -n "$ns" addr add "${desktop_addrs[d - 1]}/24" dev eth0
  ip -n "$ns" link set eth0 up
done
ip -n "$LAN_NS" link set br0 up
# The bridge's filter: netctl.sh adds partitions and loss to it.
ip netns exec "$LAN_NS" nft -f - <<'NFT'
table bridge cloudnet {
  chain forward {
    type filter hook forward priority 0; policy accept;
  }
}
NFT

if [ "${TLS:-1}" != 0 ]; then
  CERT_SANS=IP:$SERVER_ADDR bash "$REMOTE/make-certs.sh" "$BASE/tls"
  export TLS_DIR=$BASE/tls
fi
in_server() { ip netns exec "$SERVER_NS" "$@"; }
PG_LISTEN=$SERVER_ADDR PG_CLIENT_NET=10.201.0.0/24 in_server bash "$REMOTE/pg-up.sh" "$BASE/pg" "$PG_PORT"
RGW_ADDR=$SERVER_ADDR RGW_DNS_NAME=$SERVER_ADDR in_server bash "$REMOTE/ceph-up.sh" "$BASE/ceph" "$S3_PORT"
bash "$REMOTE/migrate.sh" "$BASE/pg/env"
PART_BYTES=${PART_BYTES:-16777216} in_server bash "$REMOTE/provision.sh" "$BASE/pg/env" "$BASE/ceph/env" >/dev/null

( umask 077; cat >"$BASE/env" <<ENV
NET_DIR=$BASE
NET_SERVER_NS=$SERVER_NS
NET_LAN_NS=$LAN_NS
NET_DESKTOP_NS="${desktop_ns[*]}"
NET_SERVER_ADDR=$SERVER_ADDR
NET_DESKTOP_ADDRS="${desktop_addrs[*]}"
NET_DELAY=$DELAY
PG_PORT=$PG_PORT
S3_PORT=$S3_PORT
REMOTE_PG_ENV=$BASE/pg/env
REMOTE_S3_ENV=$BASE/ceph/env
ENV
)
echo "== network ready: server $SERVER_ADDR, desktops ${desktop_addrs[*]} (facts in $BASE/env)"
