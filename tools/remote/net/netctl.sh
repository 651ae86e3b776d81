#!/usr/bin/env bash
# Changes the network of net-up.sh while it runs: partitions and loss between
# a desktop and the server (nftables rules on the bridge, so frames are lost
# on the way, as on a real network: neither end hears of it), and the wire's
# delay (wirefilter's management socket).
#
#   netctl.sh ENVFILE cut DESKTOP catalog|storage|all   frames of that service lost, both ways
#   netctl.sh ENVFILE loss DESKTOP PERCENT              that share of the desktop's frames lost
#   netctl.sh ENVFILE heal                              every partition and loss removed
#   netctl.sh ENVFILE delay MS[+MS]                     the wire's delay each way
#
# DESKTOP is 1..N (the order of NET_DESKTOP_ADDRS).
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 ENVFILE cut|loss|heal|delay ..." >&2; exit 2; }
set -a
# shellcheck disable=SC1090
source "$1"
set +a
shift
nft_lan() { ip netns exec "$NET_LAN_NS" nft "$@"; }
desktop_addr() {
  local addrs
  read -ra addrs <<<"$NET_DESKTOP_ADDRS"
  [[ $1 =~ ^[1-9]$ ]] && [ "$1" -le ${#addrs[@]} ] ||
    { echo "no desktop $1 (1 to ${#addrs[@]})" >&2; exit 2; }
  echo "${addrs[$1 - 1]}"
}
case $1 in
  cut)
    [ $# -eq 3 ] || { echo "usage: cut DESKTOP catalog|storage|all" >&2; exit 2; }
    addr=$(desktop_addr "$2")
    case $3 in
      catalog) ports="tcp dport $PG_PORT" back="tcp sport $PG_PORT" ;;
      storage) ports="tcp dport $S3_PORT" back="tcp sport $S3_PORT" ;;
      all) ports="" back="" ;;
      *) echo "cut: catalog, storage or all, not $3" >&2; exit 2 ;;
    esac
    nft_lan add rule bridge cloudnet forward ip saddr "$addr" ip daddr "$NET_SERVER_ADDR" $ports drop
    nft_lan add rule bridge cloudnet forward ip saddr "$NET_SERVER_ADDR" ip daddr "$addr" $back drop
    ;;
  loss)
    [ $# -eq 3 ] && [[ $3 =~ ^[0-9]+$ ]] && [ "$3" -le 100 ] ||
      { echo "usage: loss DESKTOP PERCENT" >&2; exit 2; }
    addr=$(desktop_addr "$2")
    nft_lan add rule bridge cloudnet forward ip saddr "$addr" numgen random mod 100 lt "$3" drop
    nft_lan add rule bridge cloudnet forward ip daddr "$addr" numgen random mod 100 lt "$3" drop
    ;;
  heal)
    nft_lan flush chain bridge cloudnet forward
    ;;
  delay)
    [ $# -eq 2 ] && [[ $2 =~ ^[0-9]+(\+[0-9]+)?$ ]] || { echo "usage: delay MS[+MS]" >&2; exit 2; }
    out=$(unixcmd -s "$NET_DIR/net/wire.mgmt" delay "$2")
    case $out in *1000*) ;; *) echo "wirefilter refused: $out" >&2; exit 1 ;; esac
    ;;
  *)
    echo "unknown command $1" >&2
    exit 2
    ;;
esac
