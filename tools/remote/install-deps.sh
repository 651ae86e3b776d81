#!/usr/bin/env bash
# Installs the Debian packages the remote backend's engines and tests need:
# PostgreSQL 15 (server, pgcrypto, libpq, pg_cron for the catalog's
# reaper), libcurl, a single-node Ceph with
# radosgw, curl, uuidgen, ss and psycopg2. Packages already installed are
# left alone.
# Extra package names on the command line are installed with them.
set -euo pipefail
PACKAGES=(postgresql-15 postgresql-contrib postgresql-15-cron libpq-dev libcurl4-openssl-dev
          ceph-mon ceph-osd ceph-mgr radosgw ceph-common
          curl uuid-runtime iproute2 python3-psycopg2 python3-pytest "$@")
missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages. Install them with:" >&2
  echo "  sudo apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Package scripts must not start the engines' system services: the tests run
# their own throwaway clusters.
policy=/usr/sbin/policy-rc.d
made_policy=
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' >"$policy"
  chmod 0755 "$policy"
  made_policy=1
fi
cleanup() { [ -z "$made_policy" ] || rm -f "$policy"; }
trap cleanup EXIT
apt-get -o DPkg::Lock::Timeout=600 update -qq
apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends \
  "${missing[@]}" >/dev/null
