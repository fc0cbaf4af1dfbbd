#!/usr/bin/env bash
# The network test bed: three network namespaces that stand in for a user's
# machine, a VPN server and the internet, so tunnels can be tested for real
# without touching this machine's own network state.
#
#   client   ${ID}c   where the engine runs; LAN 10.77.1.2/24 (fd77:1::2/64),
#                     default route via the internet namespace; its own
#                     resolver file /etc/netns/${ID}c/resolv.conf
#   server   ${ID}s   where VPN servers run; 10.77.2.2/24 (fd77:2::2/64),
#                     forwarding on, traffic leaving tbs0 masqueraded
#   internet ${ID}i   the router between both, and a host 203.0.113.1
#                     (fd77:3::1) with an HTTP server on port 80 and a UDP
#                     echo on port 7 (tests/support/testbed/testbed_inet_server.cpp);
#                     its address is a public one (a documentation range), so
#                     the kill switch does not let it through as the local
#                     network. 10.77.3.1 is a second address of that host,
#                     where the end-to-end journey's account backend listens.
#
# Usage:
#   testbed.sh up ID [SERVER_BINARY [OWNER_PID]]
#                                      build the bed (ID: 1-8 letters/digits)
#   testbed.sh down ID                 remove everything the bed made
#   testbed.sh exec ID ROLE CMD...     run CMD in client|server|internet
#   testbed.sh own NAME OWNER_PID      record a namespace a test made itself
#   testbed.sh sweep                   remove the beds and namespaces whose
#                                      owner has ended
#
# A bed built with an owner, and a namespace recorded with `own`, belong to
# that process: once it has ended without removing them (a test killed at
# its time-out), `sweep` removes them, the processes inside first. A record
# names the process by its id and its start time, so a later process that
# gets the same id owns nothing. Beds built without an owner (the
# benchmarks', which remove their own on exit) are never swept.
#
# An HTTP GET of /ip returns the address the request came from, so a test can
# tell traffic that went through the tunnel (source 10.77.2.2) from traffic
# that did not (source 10.77.1.2); /bytes/N returns N deterministic bytes.
set -eEuo pipefail

readonly CLIENT_ADDR=10.77.1.2 LAN_GW=10.77.1.1
readonly SERVER_ADDR=10.77.2.2 SERVER_GW=10.77.2.1
readonly INET_HOST=203.0.113.1 BACKEND_HOST=10.77.3.1
readonly CLIENT_ADDR6=fd77:1::2 LAN_GW6=fd77:1::1
readonly SERVER_ADDR6=fd77:2::2 SERVER_GW6=fd77:2::1
readonly INET_HOST6=fd77:3::1

die() { echo "testbed: $*" >&2; exit 1; }

check_id() {
  [[ "${1:-}" =~ ^[A-Za-z0-9]{1,8}$ ]] || die "ID must be 1 to 8 letters or digits"
}

ns_of() {
  case "$2" in
    client) echo "${1}c" ;;
    server) echo "${1}s" ;;
    internet) echo "${1}i" ;;
    *) die "unknown role '$2' (client, server, internet)" ;;
  esac
}

readonly STATE_ROOT=/run/velk-testbed
readonly NETNS_OWNERS=$STATE_ROOT/netns-owners

state_dir() { echo "$STATE_ROOT/$1"; }

# A running process's start time in clock ticks since boot (field 22 of its
# stat line; the name in parentheses may hold spaces, so count after it).
# Fails for a process that is gone or has ended unreaped (state Z).
start_time() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  read -r -a fields <<<"${stat##*) }"
  [ "${fields[0]}" != Z ] || return 1
  echo "${fields[19]}"
}

# write_owner FILE PID: FILE names PID as the owner, written whole or not at all.
write_owner() {
  [[ "$2" =~ ^[0-9]+$ ]] || die "owner must be a process id, not '$2'"
  local start
  start=$(start_time "$2") || die "owner $2 is not a running process"
  echo "$2 $start" >"$1.tmp"
  mv -f "$1.tmp" "$1"
}

# owner_ended FILE: true when FILE names a process that is gone, or one whose
# id has since been given to another process.
owner_ended() {
  local pid start now
  [ -f "$1" ] || return 1
  read -r pid start <"$1" || return 1
  [[ "$pid" =~ ^[0-9]+$ ]] || return 1
  now=$(start_time "$pid") || return 0
  [ "$now" != "$start" ]
}

remove_namespace() {
  if [ -e "/run/netns/$1" ]; then
    for pid in $(ip netns pids "$1" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns del "$1" 2>/dev/null || true
  fi
}

up() {
  local id=$1 server_bin=${2:-} owner=${3:-}
  local c="${id}c" s="${id}s" i="${id}i"
  for ns in "$c" "$s" "$i"; do
    [ -e "/run/netns/$ns" ] && die "namespace $ns exists already"
  done
  mkdir -p "$(state_dir "$id")"
  # Recorded before anything is made, so a sweep finds all of it.
  [ -z "$owner" ] || write_owner "$(state_dir "$id")/owner" "$owner"
  for ns in "$c" "$s" "$i"; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
    # No duplicate-address detection: addresses (link-local ones included)
    # are usable, and their routes present, as soon as a link is up.
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
  done
  mkdir -p "/etc/netns/$c"
  printf 'nameserver %s\n' "$INET_HOST" > "/etc/netns/$c/resolv.conf"

  # client <-> internet (the user's LAN and its router)
  ip -n "$i" link add tbi1 type veth peer name tbc0 netns "$c"
  ip -n "$c" addr add "$CLIENT_ADDR/24" dev tbc0
  ip -n "$c" addr add "$CLIENT_ADDR6/64" dev tbc0 nodad
  ip -n "$i" addr add "$LAN_GW/24" dev tbi1
  ip -n "$i" addr add "$LAN_GW6/64" dev tbi1 nodad
  # server <-> internet
  ip -n "$i" link add tbi2 type veth peer name tbs0 netns "$s"
  ip -n "$s" addr add "$SERVER_ADDR/24" dev tbs0
  ip -n "$s" addr add "$SERVER_ADDR6/64" dev tbs0 nodad
  ip -n "$i" addr add "$SERVER_GW/24" dev tbi2
  ip -n "$i" addr add "$SERVER_GW6/64" dev tbi2 nodad
  for pair in "$c:tbc0" "$s:tbs0" "$i:tbi1" "$i:tbi2"; do
    ip -n "${pair%%:*}" link set "${pair##*:}" up
  done
  ip -n "$i" addr add "$INET_HOST/32" dev lo
  ip -n "$i" addr add "$BACKEND_HOST/32" dev lo
  ip -n "$i" addr add "$INET_HOST6/128" dev lo

  ip -n "$c" route add default via "$LAN_GW"
  ip -n "$c" -6 route add default via "$LAN_GW6"
  ip -n "$s" route add default via "$SERVER_GW"
  ip -n "$s" -6 route add default via "$SERVER_GW6"

  for ns in "$s" "$i"; do
    ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1
    ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.forwarding=1
  done
  ip netns exec "$s" nft -f - <<NFT
table inet testbed {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "tbs0" masquerade
  }
}
NFT

  if [ -n "$server_bin" ]; then
    ip netns exec "$i" setsid "$server_bin" --http "$INET_HOST:80" --http "[$INET_HOST6]:80" \
      --udp "$INET_HOST:7" --udp "[$INET_HOST6]:7" \
      </dev/null >"$(state_dir "$id")/inet-server.log" 2>&1 &
    # Ready when the HTTP port answers (at most about 15 s).
    for _ in $(seq 150); do
      if ip netns exec "$c" bash -c "exec 3<>/dev/tcp/$INET_HOST/80" 2>/dev/null; then
        return 0
      fi
      sleep 0.1
    done
    echo "testbed: internet server did not come up:" >&2
    cat "$(state_dir "$id")/inet-server.log" >&2 || true
    return 1
  fi
}

down() {
  local id=$1
  for ns in "${id}c" "${id}s" "${id}i"; do remove_namespace "$ns"; done
  rm -rf "/etc/netns/${id}c" "$(state_dir "$id")"
}

check_name() {
  [[ "${1:-}" =~ ^[A-Za-z0-9_]{1,15}$ ]] || die "a namespace name is 1 to 15 letters, digits or _"
}

own() {
  mkdir -p "$NETNS_OWNERS"
  write_owner "$NETNS_OWNERS/$1" "$2"
}

sweep() {
  local dir id record name
  for dir in "$STATE_ROOT"/*/; do
    id=$(basename "$dir")
    [[ "$id" =~ ^[A-Za-z0-9]{1,8}$ ]] || continue
    if owner_ended "$dir/owner"; then down "$id"; fi
  done
  for record in "$NETNS_OWNERS"/*; do
    name=$(basename "$record")
    [[ "$name" =~ ^[A-Za-z0-9_]{1,15}$ ]] || continue
    if owner_ended "$record"; then
      remove_namespace "$name"
      rm -rf "/etc/netns/$name"
      rm -f "$record"
    fi
  done
}

cmd=${1:-}
shift || true
case "$cmd" in
  up)
    check_id "${1:-}"
    trap 'down "$1"' ERR
    up "$@"
    ;;
  down) check_id "${1:-}"; down "$1" ;;
  own) check_name "${1:-}"; own "$1" "${2:-}" ;;
  sweep) sweep ;;
  exec)
    check_id "${1:-}"
    ns=$(ns_of "$1" "${2:-}")
    shift 2
    exec ip netns exec "$ns" "$@"
    ;;
  *) die "usage: testbed.sh up ID [SERVER_BINARY [OWNER_PID]] | down ID | exec ID ROLE CMD... | own NAME OWNER_PID | sweep" ;;
esac
