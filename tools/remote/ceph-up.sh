#!/usr/bin/env bash
# Starts a throwaway single-node Ceph cluster (one monitor, one OSD on a
# sparse 4 GiB bluestore file, radosgw) under DIR, bound to 127.0.0.1 only,
# without systemd. Must run as root.
#
#   ceph-up.sh DIR PORT      radosgw listens on 127.0.0.1:PORT
#
#   OSDS=N      N OSDs (default 1). With 3 or more, pools keep 3 copies and
#               serve while 2 are up (size 3, min_size 2), an OSD that stays
#               down 10 s is marked out (its PGs backfill onto the others),
#               and a manager runs so that `ceph health` sees the PGs.
#   GATEWAYS=N  N radosgw (default 1): client.rgw.a on PORT, the next ones
#               on PORT+41, PORT+42, ... (pid files DIR/run/client.rgw.*.pid)
#   RGW_DNS_NAME the host name the URLs are signed for (default 127.0.0.1)
#   RGW_ADDR    the address the gateways listen on (default 127.0.0.1); the
#               monitor and the OSDs stay on 127.0.0.1
#
# The monitor listens on MON_PORT (default PORT+1); the OSD binds in
# PORT+2..PORT+40, so runs with ports 50 apart do not collide. Every daemon
# writes its pid file under DIR/run; ceph-down.sh DIR stops them by PID.
# With TLS_DIR naming a folder of make-certs.sh, radosgw speaks HTTPS only,
# with its storage.crt.
# DIR/env (mode 0600) holds the S3 endpoint and the S3 user's generated keys:
#   S3_ENDPOINT S3_REGION S3_ACCESS_KEY S3_SECRET_KEY CEPH_CONF
#   and, with TLS, S3_CA_FILE (the CAs of both engines)
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 DIR PORT" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "ceph-up.sh must run as root" >&2; exit 1; }
PORT=$2
RGW_ADDR=${RGW_ADDR:-127.0.0.1}
OSDS=${OSDS:-1}
GATEWAYS=${GATEWAYS:-1}
MON_PORT=${MON_PORT:-$((PORT + 1))}
mkdir -p "$1"
BASE=$(cd "$1" && pwd)
[ ! -e "$BASE/ceph.conf" ] || { echo "$BASE already holds a cluster" >&2; exit 1; }
for p in "$PORT" "$MON_PORT"; do
  if ss -ltnH "sport = :$p" | grep -q .; then
    echo "port $p is in use" >&2
    exit 1
  fi
done
mkdir -p "$BASE"/{run,log,mon,osd,rgw,mgr,tmp}
scheme=http
frontend() { echo "endpoint=$RGW_ADDR:$1"; }
probe=(curl -s -o /dev/null)
if [ -n "${TLS_DIR:-}" ]; then
  TLS_DIR=$(cd "$TLS_DIR" && pwd)
  scheme=https
  frontend() { echo "ssl_endpoint=$RGW_ADDR:$1 ssl_certificate=$TLS_DIR/storage.crt ssl_private_key=$TLS_DIR/storage.key"; }
  probe+=(--cacert "$TLS_DIR/ca.pem")
fi
# A start that fails half-way stops what it started.
trap 'rc=$?; [ $rc -eq 0 ] || bash "$(dirname "$0")/ceph-down.sh" "$BASE"; exit $rc' EXIT
chmod 0700 "$BASE"
size=1 min_size=1
[ "$OSDS" -lt 3 ] || size=3 min_size=2
gateway_names=(a b c d e f g h)
gateway_port() { if [ "$1" -eq 0 ]; then echo "$PORT"; else echo $((PORT + 40 + $1)); fi; }
FSID=$(uuidgen)
CONF=$BASE/ceph.conf
cat >"$CONF" <<CONF
[global]
fsid = $FSID
mon host = [v2:127.0.0.1:$MON_PORT]
mon initial members = a
public network = 127.0.0.1/32
ms bind msgr1 = false
ms bind msgr2 = true
ms bind ipv6 = false
ms bind port min = $((PORT + 2))
ms bind port max = $((PORT + 40))
auth cluster required = cephx
auth service required = cephx
auth client required = cephx
keyring = $BASE/keyring.admin
run dir = $BASE/run
admin socket = $BASE/run/\$cluster-\$name.asok
pid file = $BASE/run/\$name.pid
log file = $BASE/log/\$name.log
log to stderr = false
err to stderr = true
osd pool default size = $size
osd pool default min size = $min_size
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
osd crush chooseleaf type = 0
mon allow pool size one = true
mon allow pool delete = true
mon warn on pool no redundancy = false
mon data = $BASE/mon/\$cluster-\$id
osd data = $BASE/osd/\$cluster-\$id
osd objectstore = bluestore
bluestore block create = true
bluestore block size = 4294967296
osd memory target = 939524096
bluestore cache autotune = false
bluestore cache size = 134217728

[mon]
mon cluster log file = $BASE/log/cluster.log

[osd]
keyring = \$osd_data/keyring
CONF
if [ "$OSDS" -ge 3 ]; then
  # A lost OSD is found within seconds and its PGs move after 10 s.
  cat >>"$CONF" <<CONF

[global]
osd heartbeat interval = 1
osd heartbeat grace = 5
mon osd down out interval = 10
mon osd min down reporters = 1
osd recovery sleep = 0
osd recovery max active = 16
osd max backfills = 16
mon warn on insecure global id reclaim allowed = false
mon data avail warn = 1

[mgr]
mgr data = $BASE/mgr/\$cluster-\$id
keyring = $BASE/mgr/keyring
CONF
fi
for ((g = 0; g < GATEWAYS; g++)); do
  cat >>"$CONF" <<CONF

[client.rgw.${gateway_names[g]}]
keyring = $BASE/rgw/keyring.${gateway_names[g]}
rgw data = $BASE/rgw
rgw frontends = beast $(frontend "$(gateway_port $g)")
rgw dns name = ${RGW_DNS_NAME:-127.0.0.1}
rgw enable usage log = false
CONF
done

ceph=(ceph -c "$CONF" --connect-timeout 20)
echo "== monitor on 127.0.0.1:$MON_PORT"
ceph-authtool --create-keyring "$BASE/keyring.mon" --gen-key -n mon. \
  --cap mon 'allow *' >/dev/null
ceph-authtool --create-keyring "$BASE/keyring.admin" --gen-key -n client.admin \
  --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *' >/dev/null
ceph-authtool "$BASE/keyring.mon" --import-keyring "$BASE/keyring.admin" >/dev/null
monmaptool --create --fsid "$FSID" --addv a "[v2:127.0.0.1:$MON_PORT]" \
  "$BASE/tmp/monmap" >/dev/null
ceph-mon -c "$CONF" --mkfs -i a --monmap "$BASE/tmp/monmap" \
  --keyring "$BASE/keyring.mon"
ceph-mon -c "$CONF" -i a

if [ "$OSDS" -ge 3 ]; then
  echo "== manager"
  "${ceph[@]}" auth get-or-create mgr.x mon 'allow profile mgr' osd 'allow *' \
    mds 'allow *' -o "$BASE/mgr/keyring"
  mkdir -p "$BASE/mgr/ceph-x"
  ceph-mgr -c "$CONF" -i x
fi

echo "== $OSDS OSD(s) (bluestore on sparse 4 GiB files)"
for ((o = 0; o < OSDS; o++)); do
  OSD_UUID=$(uuidgen)
  OSD_SECRET=$(ceph-authtool --gen-print-key)
  OSD_ID=$(printf '{"cephx_secret": "%s"}' "$OSD_SECRET" |
    "${ceph[@]}" osd new "$OSD_UUID" -i -)
  OSD_DIR=$BASE/osd/ceph-$OSD_ID
  mkdir -p "$OSD_DIR"
  ceph-authtool --create-keyring "$OSD_DIR/keyring" --name "osd.$OSD_ID" \
    --add-key "$OSD_SECRET" >/dev/null
  ceph-osd -c "$CONF" -i "$OSD_ID" --mkfs --osd-uuid "$OSD_UUID" 2>"$BASE/log/osd-mkfs.log" ||
    { cat "$BASE/log/osd-mkfs.log" >&2; exit 1; }
  ceph-osd -c "$CONF" -i "$OSD_ID" 2>>"$BASE/log/osd-start.log"
done

for ((g = 0; g < GATEWAYS; g++)); do
  name=${gateway_names[g]} port=$(gateway_port $g)
  echo "== radosgw $name on $scheme://$RGW_ADDR:$port"
  "${ceph[@]}" auth get-or-create "client.rgw.$name" mon 'allow rw' osd 'allow rwx' \
    -o "$BASE/rgw/keyring.$name"
  radosgw -c "$CONF" -n "client.rgw.$name"
done
for ((g = 0; g < GATEWAYS; g++)); do
  port=$(gateway_port $g)
  for _ in $(seq 1 240); do
    if "${probe[@]}" "$scheme://$RGW_ADDR:$port/"; then break; fi
    sleep 0.25
  done
  "${probe[@]}" "$scheme://$RGW_ADDR:$port/" ||
    { echo "radosgw did not answer on $port (see $BASE/log)" >&2; exit 1; }
done

ACCESS_KEY=$(head -c 15 /dev/urandom | base32 | tr -d '=')
SECRET_KEY=$(head -c 30 /dev/urandom | base64 | tr -d '=+/' | head -c 40)
radosgw-admin -c "$CONF" -n client.admin user create --uid=cloud \
  --display-name="cloud catalog" --access-key="$ACCESS_KEY" \
  --secret-key="$SECRET_KEY" >/dev/null
umask 077
cat >"$BASE/env" <<ENV
S3_ENDPOINT=$scheme://$RGW_ADDR:$PORT
S3_REGION=default
S3_ACCESS_KEY=$ACCESS_KEY
S3_SECRET_KEY=$SECRET_KEY
CEPH_CONF=$CONF
ENV
[ -z "${TLS_DIR:-}" ] || printf 'S3_CA_FILE=%s\n' "$TLS_DIR/ca.pem" >>"$BASE/env"
echo "== ceph ready: $scheme://$RGW_ADDR:$PORT (facts in $BASE/env)"
