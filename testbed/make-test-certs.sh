#!/usr/bin/env bash
# Makes a throw-away test CA and one server certificate signed by it, for tests and the demo.
# Usage: make-test-certs.sh OUTDIR NAME [NAME...]   (each NAME a DNS name or an IP address)
# Writes OUTDIR/ca.pem, OUTDIR/server.pem and OUTDIR/server-key.pem. Nothing here is committed.
set -euo pipefail
out=$1
shift
mkdir -p "$out"
cd "$out"

cat > ca.tmpl <<T
cn = "Halvoren Test CA"
ca
cert_signing_key
expiration_days = 30
T
{
  echo 'cn = "Halvoren Test Server"'
  for name in "$@"; do
    if [[ $name =~ ^[0-9.]+$ || $name == *:* ]]; then
      echo "ip_address = \"$name\""
    else
      echo "dns_name = \"$name\""
    fi
  done
  echo 'tls_www_server'
  echo 'signing_key'
  echo 'encryption_key'
  echo 'expiration_days = 30'
} > server.tmpl

certtool --generate-privkey --key-type=ecdsa --outfile ca-key.pem 2>/dev/null
certtool --generate-self-signed --load-privkey ca-key.pem --template ca.tmpl --outfile ca.pem 2>/dev/null
certtool --generate-privkey --key-type=ecdsa --outfile server-key.pem 2>/dev/null
certtool --generate-certificate --load-privkey server-key.pem --load-ca-certificate ca.pem \
  --load-ca-privkey ca-key.pem --template server.tmpl --outfile server.pem 2>/dev/null
rm -f ca.tmpl server.tmpl
