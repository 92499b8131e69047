#!/bin/sh
# Creates the throwaway trust material the update tests use, in the folder given:
# a test CA, a server certificate for 127.0.0.1, one for another host name, and two
# unencrypted minisign key pairs (the release key and a stranger's key).
set -eu
dir=$1
mkdir -p "$dir"
cd "$dir"
ec="-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"

openssl req -x509 $ec -keyout ca.key -out ca.pem -days 2 -subj "/CN=Vorlen Update Test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null

server_cert() {
  openssl req $ec -keyout "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$2" >"$1.ext"
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$1.pem" -days 2 \
    -extfile "$1.ext" 2>/dev/null
}
server_cert server "IP:127.0.0.1,DNS:localhost"
server_cert wronghost "DNS:update.invalid"

minisign -G -W -p release.pub -s release.key >/dev/null
minisign -G -W -p other.pub -s other.key >/dev/null
