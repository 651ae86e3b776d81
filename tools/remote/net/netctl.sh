#!/usr/bin/env bash
# Changes the network of net-up.sh while it runs: partitions and loss between
# a desktop and the server: nftables rules on the bridge, so frames are lost
# on the way, as on a real network, and neither end hears of it. (The wire's
# delay is set when it starts, NET_DELAY of net-up.sh.)
#
#   netctl.sh ENVFILE cut DESKTOP catalog|storage|all   frames of that service lost, both ways
#   netctl.sh ENVFILE loss DESKTOP PERCENT              that share of the desktop's frames lost
#   netctl.sh ENVFILE heal                              every partition and loss removed
#   netctl.sh ENVFILE dropped                           frames the rules dropped so far
#
# DESKTOP is 1..N (the order of NET_DESKTOP_ADDRS).
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 ENVFILE cut|loss|heal|dropped ..." >&2; exit 2; }
set -a
# shellcheck disable=SC1090
source "$1"
set +a
shift
nft_lan() { ip netns exec "$NET_LAN_NS" nft "$@"; }
desktop_addr() {
  local addrs
  read -ra addrs <<<"$NET_DESKTOP_ADDRS"
  if ! [[ $1 =~ ^[1-9]$ ]] || [ "$1" -gt ${#addrs[@]} ]; then
    echo "no desktop $1 (1 to ${#addrs[@]})" >&2
    exit 2
  fi
  echo "${addrs[$1 - 1]}"
}
case $1 in
  cut)
    [ $# -eq 3 ] || { echo "usage: cut DESKTOP catalog|storage|all" >&2; exit 2; }
    addr=$(desktop_addr "$2")
    case $3 in
      catalog) ports=(tcp dport "$PG_PORT") back=(tcp sport "$PG_PORT") ;;
      storage) ports=(tcp dport "$S3_PORT") back=(tcp sport "$S3_PORT") ;;
      all) ports=() back=() ;;
      *) echo "cut: catalog, storage or all, not $3" >&2; exit 2 ;;
    esac
    nft_lan add rule bridge cloudnet forward ip saddr "$addr" ip daddr "$NET_SERVER_ADDR" "${ports[@]}" counter drop
    nft_lan add rule bridge cloudnet forward ip saddr "$NET_SERVER_ADDR" ip daddr "$addr" "${back[@]}" counter drop
    ;;
  loss)
    [ $# -eq 3 ] && [[ $3 =~ ^[0-9]+$ ]] && [ "$3" -le 100 ] ||
      { echo "usage: loss DESKTOP PERCENT" >&2; exit 2; }
    addr=$(desktop_addr "$2")
    nft_lan add rule bridge cloudnet forward ip saddr "$addr" numgen random mod 100 lt "$3" counter drop
    nft_lan add rule bridge cloudnet forward ip daddr "$addr" numgen random mod 100 lt "$3" counter drop
    ;;
  heal)
    nft_lan flush chain bridge cloudnet forward
    ;;
  dropped)
    nft_lan list chain bridge cloudnet forward |
      awk '{ for (i = 1; i < NF; i++) if ($i == "packets") n += $(i + 1) } END { print n + 0 }'
    ;;
  *)
    echo "unknown command $1" >&2
    exit 2
    ;;
esac
