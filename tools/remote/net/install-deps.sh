#!/usr/bin/env bash
# Installs the Debian packages of the network between machines besides those
# of the single-node engines: vde2 (vde_switch, wirefilter, vde_plug2tap:
# delay and jitter in user space, since not every kernel has netem) and
# nftables (partitions and loss).
set -euo pipefail
exec bash "$(dirname "$0")/../install-deps.sh" vde2 nftables iproute2 "$@"
