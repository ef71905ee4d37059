#!/usr/bin/env bash
# make_ca.sh DIR [NAME...]: a throw-away certificate authority and a server certificate signed by
# it for the NAMEs (host names or IP addresses; by default 127.0.0.1 and localhost), for the sample
# pack server, the tests, or a host's rehearsal of a deployment under its own names before the
# real certificate. Writes DIR/ca.pem (the CA to trust), DIR/server.pem and DIR/server.key (what
# the server presents). The CA's key is deleted once the server certificate is signed, so nothing
# else can ever be signed with it.
set -euo pipefail
dir=${1:?usage: make_ca.sh DIR [NAME...]}
shift
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(127.0.0.1 localhost)
alt=""
for n in "${names[@]}"; do
  if [[ $n =~ ^[0-9.]+$ || $n == *:* ]]; then
    alt+=",IP:$n"
  elif [[ $n =~ ^[A-Za-z0-9.-]+$ ]]; then
    alt+=",DNS:$n"
  else
    echo "make_ca.sh: $n is neither a host name nor an IP address" >&2
    exit 2
  fi
done
alt=${alt#,}
mkdir -p "$dir"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# RSA, not ECDSA: wine's certificate chain check takes an ECDSA signature whose r or s is shorter than
# the curve (about one signature in 128) as not valid, and the Windows program under wine would
# then refuse the test CA at random.
openssl req -x509 -newkey rsa:2048 -nodes -days 30 \
  -keyout "$work/ca.key" -out "$work/ca.pem" -subj "/CN=packsync sample pack CA" \
  -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -addext "subjectKeyIdentifier=hash" 2>/dev/null

openssl req -new -newkey rsa:2048 -nodes \
  -keyout "$work/server.key" -out "$work/server.csr" -subj "/CN=${names[0]}" 2>/dev/null

cat >"$work/server.ext" <<EXT
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=$alt
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid
EXT
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
  -CAcreateserial -days 30 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null

# Replace the files in one step each, so a reader never sees half a file.
for f in ca.pem server.pem server.key; do
  cp "$work/$f" "$dir/.$f.new"
  mv "$dir/.$f.new" "$dir/$f"
done
chmod 600 "$dir/server.key"
