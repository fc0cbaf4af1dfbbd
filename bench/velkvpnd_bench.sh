#!/usr/bin/env bash
# velkvpnd benchmark: the service's resident memory while idle, and how long
# a WireGuard connect takes from the connect request on the service socket to
# the completed handshake (bench/velkvpnd_connect: the status first counts
# received bytes, which is the server's handshake response), against a
# wireguard-go server in the test bed. (The tunnel's "handshake complete"
# log line comes on its next timer tick, up to a quarter of a second later,
# and the log has whole seconds only: the status shows the moment itself.)
#
# Memory is taken three times: idle before any connect, idle while connected
# (handshake done, no traffic), and idle after the disconnects. The
# connected figure is set beside a wireguard-go client process holding the
# same kind of tunnel to the same server, idle too, as a user's other choice
# of a resident WireGuard program. Connects run ROUNDS times, each after a
# disconnect, so every one makes a fresh tunnel and handshake; the median is
# printed last, beside the six `ip` runs that every connect's routes take
# one after the other, timed in the same rounds (bench/velkvpnd_connect):
# the part of a connect that the service's own work cannot shorten.
#
#   bash bench/velkvpnd_bench.sh              (as root; 15 connects)
#   ROUNDS=31 bash bench/velkvpnd_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

readonly ROUNDS=${ROUNDS:-15}
readonly BUILD=build/default
readonly ID="vb$(( $$ % 100000 ))"
readonly S="${ID}s" C="${ID}c"
readonly SERVER_IF="${ID}sv" CLIENT_IF="${ID}cl"
# On a tmpfs, as the service's runtime folder /run is on a desktop: its
# journal is written and synced there at each route step of a connect.
readonly WORK=$(mktemp -d /dev/shm/velk-vpnd-bench.XXXXXX)
readonly SOCKET="$WORK/run/velkvpnd.sock"
readonly IDLE_SECONDS=3

[ "$(id -u)" = 0 ] || { echo "velkvpnd_bench: needs root (network namespaces)" >&2; exit 1; }
cmake --build --preset default -j3 --target velkvpnd velkvpnd_connect testbed_inet_server >/dev/null

source bench/bed.sh
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
anon_kib() { awk '/^RssAnon/ {print $2}' "/proc/$1/status"; } # the part no other process shares

bash scripts/testbed.sh up "$ID" "$BUILD/tests/testbed_inet_server" >/dev/null
mkdir -p "$WORK/run" "$WORK/private"

server_key=$(wg genkey); server_pub=$(wg pubkey <<<"$server_key")
ours_key=$(wg genkey); ours_pub=$(wg pubkey <<<"$ours_key")
ref_key=$(wg genkey); ref_pub=$(wg pubkey <<<"$ref_key")
echo "$server_key" >"$WORK/server.key"; echo "$ref_key" >"$WORK/ref.key"

WG_PROCESS_FOREGROUND=1 ip netns exec "$S" wireguard-go "$SERVER_IF" >"$WORK/server.log" 2>&1 &
pids+=($!)
wait_for 5 test -S "/var/run/wireguard/$SERVER_IF.sock"
in_s wg set "$SERVER_IF" private-key "$WORK/server.key" listen-port 51820 \
  peer "$ours_pub" allowed-ips 10.99.0.2/32 peer "$ref_pub" allowed-ips 10.99.1.2/32
in_s ip addr add 10.99.0.1/24 dev "$SERVER_IF"
in_s ip addr add 10.99.1.1/24 dev "$SERVER_IF"
in_s ip link set "$SERVER_IF" mtu 1420 up

# The service, as a desktop session's would run, with its own socket and folders.
ip netns exec "$C" env VELKVPN_SOCKET_PATH="$SOCKET" TMPDIR="$WORK/private" \
  VELKVPND_CONFIG="$WORK/none.conf" VELK_LOG=info VELK_LOG_STYLE=never \
  "$BUILD/src/bin/velkvpnd/velkvpnd" >"$WORK/velkvpnd.log" 2>&1 &
readonly OURS=$!
pids+=("$OURS")
wait_for 10 test -S "$SOCKET" || { echo "velkvpnd_bench: the service did not start" >&2; cat "$WORK/velkvpnd.log" >&2; exit 1; }
sleep "$IDLE_SECONDS"
idle_start=$(rss_kib "$OURS") anon_start=$(anon_kib "$OURS")

ensure_connect() {
  in_c "$BUILD/bench/velkvpnd_connect" "$SOCKET" "$1" "$ours_key" "$server_pub" 10.77.2.2:51820 10.99.0.2/24 ${2:+"$2"} ||
    { echo "velkvpnd_bench: connects failed" >&2; cat "$WORK/velkvpnd.log" >&2; exit 1; }
}
ensure_connect "$ROUNDS" >"$WORK/connects.txt"
ensure_connect 1 --stay >/dev/null # left up: connected and idle
sleep "$IDLE_SECONDS"
idle_connected=$(rss_kib "$OURS")
ensure_connect 0 >/dev/null # only disconnects
sleep "$IDLE_SECONDS"
idle_after=$(rss_kib "$OURS") anon_after=$(anon_kib "$OURS")

# The reference: a wireguard-go client holding one tunnel, handshake done, idle.
WG_PROCESS_FOREGROUND=1 ip netns exec "$C" wireguard-go "$CLIENT_IF" >"$WORK/ref.log" 2>&1 &
readonly REF=$!
pids+=("$REF")
wait_for 5 test -S "/var/run/wireguard/$CLIENT_IF.sock"
in_c wg set "$CLIENT_IF" private-key "$WORK/ref.key" peer "$server_pub" endpoint 10.77.2.2:51820 allowed-ips 10.99.1.0/24
in_c ip addr add 10.99.1.2/32 dev "$CLIENT_IF"
in_c ip link set "$CLIENT_IF" mtu 1420 up
in_c ip route add 10.99.1.0/24 dev "$CLIENT_IF"
wait_for 10 in_c ping -c 1 -W 1 10.99.1.1 || { echo "velkvpnd_bench: wireguard-go client: no handshake" >&2; exit 1; }
sleep "$IDLE_SECONDS"
ref_rss=$(rss_kib "$REF")

awk -v rounds="$ROUNDS" -v start="$idle_start" -v connected="$idle_connected" -v after="$idle_after" \
  -v anon_start="$anon_start" -v anon_after="$anon_after" \
  -v ref="$ref_rss" -v threads="$(awk '/^Threads/ {print $2}' "/proc/$OURS/status")" '
function median(list,   n, i, j, v, tmp) {
  n = split(list, v, " ")
  for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] + 0 < v[i] + 0) { tmp = v[i]; v[i] = v[j]; v[j] = tmp }
  if (n == 0) return "n/a"
  return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
/^connect_ms/ {
  replies = replies " " $2; handshakes = handshakes " " $3; routes = routes " " $4
  beyond = beyond " " ($3 - $4); if ($3 > worst) worst = $3
}
END {
  printf "\nvelkvpnd, %d connects to a wireguard-go server; %d threads\n", rounds, threads
  printf "idle resident memory (KiB): before any connect %d, connected %d, after disconnecting %d\n", start, connected, after
  printf "  of which anonymous (not shared library pages): before %d, after %d\n", anon_start, anon_after
  printf "wireguard-go client holding one idle tunnel (KiB): %d\n", ref
  printf "connect reply (ms, median)          %8.2f\n", median(replies)
  printf "connect to handshake (ms, slowest)  %8.2f\n", worst
  printf "six ip runs (ms, median)            %8.2f   (the routes of every connect, one after the other)\n", median(routes)
  printf "connect to handshake beyond them    %8.2f   (ms, median of per-round differences)\n", median(beyond)
  printf "\nidle resident memory (MiB)          %8.2f   (target <= 8)\n", (start > after ? start : after) / 1024
  printf "connected memory / wireguard-go     %8.2f\n", connected / ref
  printf "connect to handshake (ms, median)   %8.2f   (target <= 20)\n", median(handshakes)
}' "$WORK/connects.txt"
