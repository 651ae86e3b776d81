#!/usr/bin/env bash
# Makes the throwaway certificates the test engines speak TLS with:
#
#   make-certs.sh DIR
#
# Two CAs, one for the catalog's server and one for the object store's,
# each signing a server certificate for localhost and 127.0.0.1, and a third
# CA that signed nothing (a client that trusts only it must refuse both
# engines). DIR (mode 0700) then holds
#   ca.pem                   both engines' CAs: what a client trusts
#   catalog-ca.pem, storage-ca.pem, other-ca.pem   each CA alone
#   catalog.crt/.key, storage.crt/.key             the servers' own
# CERT_SANS adds subjectAltName entries to both server certificates (e.g.
# "IP:127.0.0.11,IP:127.0.0.12" for the nodes of a cluster).
# Keys are EC P-256 and never leave DIR; everything lasts two days.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 DIR" >&2; exit 2; }
mkdir -p "$1"
chmod 0700 "$1"
cd "$1"
umask 077
ca() {
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$1-ca.key" -out "$1-ca.pem" -days 2 -subj "/CN=cloud test $1 CA" \
    -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
server() {
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -keyout "$1.key" -out "$1.csr" -subj "/CN=localhost" 2>/dev/null
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1${CERT_SANS:+,$CERT_SANS}" \
    "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$1-ca.pem" -CAkey "$1-ca.key" \
    -CAcreateserial -days 2 -extfile "$1.ext" -out "$1.crt" 2>/dev/null
  rm -f "$1.csr" "$1.ext" "$1-ca.srl"
}
for name in catalog storage other; do ca "$name"; done
server catalog
server storage
rm -f ./*-ca.key  # nothing else is ever signed
cat catalog-ca.pem storage-ca.pem >ca.pem
chmod 0644 ./*.pem ./*.crt
