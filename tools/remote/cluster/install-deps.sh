#!/usr/bin/env bash
# Installs the Debian packages of the multi-node engines besides those of the
# single-node ones: Patroni and etcd, PgBouncer, HAProxy (and setpriv, in
# util-linux). Their system services are not started (see
# ../install-deps.sh).
set -euo pipefail
exec bash "$(dirname "$0")/../install-deps.sh" patroni etcd-server etcd-client \
  python3-etcd pgbouncer haproxy util-linux "$@"
