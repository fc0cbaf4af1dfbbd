#!/usr/bin/env bash
# WireGuard client benchmark: our tunnel against wireguard-go's own client,
# both talking to the same wireguard-go server, in the same test bed and the
# same run. Prints TCP throughput both ways (iperf3, 10 s each), round-trip
# latency (ping), each client's CPU time per GB carried and its peak resident
# memory, and the ratios ours/wireguard-go (throughput: higher is better;
# latency, CPU, memory: lower is better).
#
#   bash bench/wireguard_bench.sh            (as root; builds what it needs)
#   SECONDS_PER_RUN=5 bash bench/wireguard_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

readonly BUILD=build/default
readonly RUN_SECONDS=${SECONDS_PER_RUN:-10}
readonly ID="wb$(( $$ % 100000 ))"
readonly S="${ID}s" C="${ID}c"
readonly SERVER_IF="${ID}sv" CLIENT_IF="${ID}cl"
readonly WORK=$(mktemp -d /tmp/velk-wg-bench.XXXXXX)

[ "$(id -u)" = 0 ] || { echo "wireguard_bench: needs root (network namespaces)" >&2; exit 1; }
cmake --build --preset default -j4 --target tunnel_client testbed_inet_server >/dev/null

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  rm -f "/var/run/wireguard/$SERVER_IF.sock" "/var/run/wireguard/$CLIENT_IF.sock"
  bash scripts/testbed.sh down "$ID" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

in_s() { ip netns exec "$S" "$@"; }
in_c() { ip netns exec "$C" "$@"; }
wait_for() { # wait_for SECONDS COMMAND...
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

bash scripts/testbed.sh up "$ID" "$BUILD/tests/testbed_inet_server" >/dev/null

server_key=$(wg genkey); server_pub=$(wg pubkey <<<"$server_key")
ours_key=$(wg genkey); ours_pub=$(wg pubkey <<<"$ours_key")
ref_key=$(wg genkey); ref_pub=$(wg pubkey <<<"$ref_key")
echo "$server_key" >"$WORK/server.key"; echo "$ref_key" >"$WORK/ref.key"

# The server: wireguard-go with both clients as peers, and iperf3 on its tunnel address.
WG_PROCESS_FOREGROUND=1 ip netns exec "$S" wireguard-go "$SERVER_IF" >"$WORK/server.log" 2>&1 &
pids+=($!)
wait_for 5 test -S "/var/run/wireguard/$SERVER_IF.sock"
in_s wg set "$SERVER_IF" private-key "$WORK/server.key" listen-port 51820 \
  peer "$ours_pub" allowed-ips 10.99.0.2/32 peer "$ref_pub" allowed-ips 10.99.0.3/32
in_s ip addr add 10.99.0.1/24 dev "$SERVER_IF"
in_s ip link set "$SERVER_IF" mtu 1420 up
ip netns exec "$S" iperf3 -s -B 10.99.0.1 >"$WORK/iperf-server.log" 2>&1 &
pids+=($!)
sleep 0.5

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
peak_rss_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }

# measure NAME PID: fills RESULT_<NAME>_{up,down,rtt,cpu,rss}
measure() {
  local name=$1 pid=$2
  wait_for 10 in_c ping -c 1 -W 1 10.99.0.1 || { echo "wireguard_bench: $name: no path through the tunnel" >&2; exit 1; }
  local before after up_bytes down_bytes
  before=$(cpu_ticks "$pid")
  in_c iperf3 -c 10.99.0.1 -t "$RUN_SECONDS" -J >"$WORK/$name-up.json"
  in_c iperf3 -c 10.99.0.1 -t "$RUN_SECONDS" -R -J >"$WORK/$name-down.json"
  after=$(cpu_ticks "$pid")
  up_bytes=$(jq '.end.sum_received.bytes' "$WORK/$name-up.json")
  down_bytes=$(jq '.end.sum_received.bytes' "$WORK/$name-down.json")
  printf -v "RESULT_${name}_up" '%s' "$(jq '.end.sum_received.bits_per_second / 1e6' "$WORK/$name-up.json")"
  printf -v "RESULT_${name}_down" '%s' "$(jq '.end.sum_received.bits_per_second / 1e6' "$WORK/$name-down.json")"
  printf -v "RESULT_${name}_cpu" '%s' "$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v b=$((up_bytes + down_bytes)) \
    'BEGIN { printf "%.3f", (t / hz) / (b / 1e9) }')"
  printf -v "RESULT_${name}_rtt" '%s' "$(in_c ping -q -c 100 -i 0.02 10.99.0.1 | awk -F/ '/^rtt/ {print $5}')"
  printf -v "RESULT_${name}_rss" '%s' "$(peak_rss_kib "$pid")"
}

# (a) Our tunnel, routes for the tunnel range only. Programs start with
# `ip netns exec` directly (not through a function) so $! is their own pid.
ip netns exec "$C" "$BUILD/tests/tunnel/tunnel_client" --private "$ours_key" --peer "$server_pub" \
  --endpoint 10.77.2.2:51820 --address 10.99.0.2/32 --include 10.99.0.0/24 \
  --stats "$WORK/ours.stats" --events "$WORK/ours.events" >"$WORK/ours.log" 2>&1 &
ours_pid=$!
pids+=("$ours_pid")
measure ours "$ours_pid"
kill "$ours_pid"; wait "$ours_pid" 2>/dev/null || true

# (b) wireguard-go as the client.
WG_PROCESS_FOREGROUND=1 ip netns exec "$C" wireguard-go "$CLIENT_IF" >"$WORK/ref.log" 2>&1 &
ref_pid=$!
pids+=("$ref_pid")
wait_for 5 test -S "/var/run/wireguard/$CLIENT_IF.sock"
in_c wg set "$CLIENT_IF" private-key "$WORK/ref.key" peer "$server_pub" endpoint 10.77.2.2:51820 allowed-ips 10.99.0.0/24
in_c ip addr add 10.99.0.3/32 dev "$CLIENT_IF"
in_c ip link set "$CLIENT_IF" mtu 1420 up
in_c ip route add 10.99.0.0/24 dev "$CLIENT_IF"
measure ref "$ref_pid"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
printf '\n%-28s %14s %14s %8s\n' "" "ours" "wireguard-go" "ratio"
printf '%-28s %14.1f %14.1f %8s\n' "upload (Mbit/s)" "$RESULT_ours_up" "$RESULT_ref_up" "$(ratio "$RESULT_ours_up" "$RESULT_ref_up")"
printf '%-28s %14.1f %14.1f %8s\n' "download (Mbit/s)" "$RESULT_ours_down" "$RESULT_ref_down" "$(ratio "$RESULT_ours_down" "$RESULT_ref_down")"
printf '%-28s %14.3f %14.3f %8s\n' "round trip (ms, avg)" "$RESULT_ours_rtt" "$RESULT_ref_rtt" "$(ratio "$RESULT_ours_rtt" "$RESULT_ref_rtt")"
printf '%-28s %14.3f %14.3f %8s\n' "CPU time per GB (s)" "$RESULT_ours_cpu" "$RESULT_ref_cpu" "$(ratio "$RESULT_ours_cpu" "$RESULT_ref_cpu")"
printf '%-28s %14d %14d %8s\n' "peak resident memory (KiB)" "$RESULT_ours_rss" "$RESULT_ref_rss" "$(ratio "$RESULT_ours_rss" "$RESULT_ref_rss")"
