#!/bin/sh
# Makes a throw-away certificate authority and a server certificate signed by
# it, for the fake backend:
#   make_authority.sh DIR NAME...   NAME: a host name or an IPv4/IPv6 address
# Writes DIR/ca.pem, DIR/server.pem and DIR/server.key (the authority's own
# key is removed once it has signed: nothing else can be signed with it).
set -eu
[ $# -ge 2 ] || { echo "usage: make_authority.sh DIR NAME..." >&2; exit 2; }
dir=$1
shift
mkdir -p "$dir"
san=""
for name in "$@"; do
  case "$name" in
    *[!0-9.]*) case "$name" in *:*) kind=IP ;; *) kind=DNS ;; esac ;;
    *) kind=IP ;;
  esac
  san="${san:+$san,}$kind:$name"
done
umask 077
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Velk Test Authority" \
  -keyout "$dir/ca.key" -out "$dir/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=$1" \
  -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" > "$dir/server.ext"
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
  -days 2 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
rm -f "$dir/ca.key" "$dir/ca.srl" "$dir/server.csr" "$dir/server.ext"
chmod 644 "$dir/ca.pem" "$dir/server.pem"
