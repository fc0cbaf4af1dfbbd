#!/usr/bin/env bash
# WireGuard benchmark. Six contenders in one test bed and one run:
#
#   raw    the link itself, no tunnel
#   gg     wireguard-go client <-> wireguard-go server
#   og     our tunnel driver   <-> the same wireguard-go server (tunnel_client, a runtime of one thread)
#   oo     our tunnel driver   <-> our responder (bench/wg_responder)
#   vd     velkvpnd as shipped <-> the same wireguard-go server, connected over
#          its service socket with the request the desktop program sends
#   vd1    the same velkvpnd process held to one core (taskset -a -p -c N
#          before each of its tests, all cores again before vd's): the
#          reference for what the multi-threaded runtime costs
#
# All tunnels stay up for the whole run, each on a range of its own (velkvpnd
# routes everything else of the client into its tunnel, the others' ranges
# and the server's address stay more specific). Every round runs each test
# (iperf3 TCP up and down, with 1 and 4 streams; ping round trips) for all
# contenders back to back, in an order that rotates from test to test and
# round to round, so load from whatever else runs on the machine falls on all
# of them alike. Ratios are taken within each round
# and the median over the rounds is printed last: throughput higher is
# better; CPU seconds per GB (the client process), peak resident memory and
# round-trip time lower is better. Beside each throughput the cores the
# client process kept busy in that test (CPU seconds per second).
# velkvpnd's throughput target is on all four transfers of a round together
# (the bytes of its round against the wireguard-go client's, both ways, 1 and
# 4 streams); each test's own ratio is printed beside it. On upload the
# wireguard-go server is the limit for every client (one of its threads at a
# full core), so those ratios measure the server more than the client.
#
#   bash bench/wireguard_bench.sh              (as root; short: 3 rounds of 3 s per test)
#   bash bench/wireguard_bench.sh --long       (5 rounds of 10 s per test)
#   ROUNDS=7 SECONDS_PER_TEST=5 bash bench/wireguard_bench.sh
#   VELKVPND=/path/to/velkvpnd bash bench/wireguard_bench.sh   (another build of the service)
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=3 seconds=3
[ "${1:-}" = --long ] && rounds=5 seconds=10
readonly ROUNDS=${ROUNDS:-$rounds} TEST_SECONDS=${SECONDS_PER_TEST:-$seconds}
readonly BUILD=build/default
readonly ID="wb$(( $$ % 100000 ))"
readonly S="${ID}s" C="${ID}c"
readonly SERVER_IF="${ID}sv" CLIENT_IF="${ID}cl" RESPONDER_IF="${ID}rs"
readonly WORK=$(mktemp -d /tmp/velk-wg-bench.XXXXXX)
readonly CONTENDERS=(raw gg og oo vd vd1)
readonly N=${#CONTENDERS[@]}
readonly VELKVPND=${VELKVPND:-$BUILD/src/bin/velkvpnd/velkvpnd}
readonly SOCKET="$WORK/run/velkvpnd.sock"
readonly TESTS=(up1 down1 up4 down4)

[ "$(id -u)" = 0 ] || { echo "wireguard_bench: needs root (network namespaces)" >&2; exit 1; }
cmake --build --preset default -j 3 --target tunnel_client wg_responder testbed_inet_server \
  velkvpnd velkvpnd_connect >/dev/null

source bench/bed.sh

bash scripts/testbed.sh up "$ID" "$BUILD/tests/testbed_inet_server" >/dev/null

server_key=$(wg genkey); server_pub=$(wg pubkey <<<"$server_key")
gg_key=$(wg genkey); gg_pub=$(wg pubkey <<<"$gg_key")
og_key=$(wg genkey); og_pub=$(wg pubkey <<<"$og_key")
oo_key=$(wg genkey); oo_pub=$(wg pubkey <<<"$oo_key")
responder_key=$(wg genkey); responder_pub=$(wg pubkey <<<"$responder_key")
vd_key=$(wg genkey); vd_pub=$(wg pubkey <<<"$vd_key")
echo "$server_key" >"$WORK/server.key"; echo "$gg_key" >"$WORK/gg.key"

# Servers. Programs start with `ip netns exec` directly (not through a
# function) so $! is their own pid.
WG_PROCESS_FOREGROUND=1 ip netns exec "$S" wireguard-go "$SERVER_IF" >"$WORK/server.log" 2>&1 &
pids+=($!)
wait_for 5 test -S "/var/run/wireguard/$SERVER_IF.sock"
in_s wg set "$SERVER_IF" private-key "$WORK/server.key" listen-port 51820 \
  peer "$gg_pub" allowed-ips 10.99.1.2/32 peer "$og_pub" allowed-ips 10.99.2.2/32 \
  peer "$vd_pub" allowed-ips 10.99.4.2/32
in_s ip addr add 10.99.1.1/24 dev "$SERVER_IF"
in_s ip addr add 10.99.2.1/24 dev "$SERVER_IF"
in_s ip addr add 10.99.4.1/24 dev "$SERVER_IF"
in_s ip link set "$SERVER_IF" mtu 1420 up
ip netns exec "$S" "$BUILD/bench/wg_responder" --tun "$RESPONDER_IF" --address 10.99.3.1/24 --mtu 1420 \
  --private "$responder_key" --peer "$oo_pub" --listen-port 51821 >"$WORK/responder.log" 2>&1 &
pids+=($!)

declare -A DEST=([raw]=10.77.2.2 [gg]=10.99.1.1 [og]=10.99.2.1 [oo]=10.99.3.1 [vd]=10.99.4.1 [vd1]=10.99.4.1)
declare -A PORT=([raw]=5201 [gg]=5202 [og]=5203 [oo]=5204 [vd]=5205 [vd1]=5206)
wait_for 5 bash -c "ip netns exec $S ip -4 addr show to 10.99.3.1 | grep -q ." ||
  { echo "wireguard_bench: responder did not come up" >&2; cat "$WORK/responder.log" >&2; exit 1; }
for c in "${CONTENDERS[@]}"; do
  ip netns exec "$S" iperf3 -s -B "${DEST[$c]}" -p "${PORT[$c]}" >"$WORK/iperf-$c.log" 2>&1 &
  pids+=($!)
done

# Clients.
declare -A PID=()
WG_PROCESS_FOREGROUND=1 ip netns exec "$C" wireguard-go "$CLIENT_IF" >"$WORK/gg.log" 2>&1 &
PID[gg]=$!; pids+=($!)
wait_for 5 test -S "/var/run/wireguard/$CLIENT_IF.sock"
in_c wg set "$CLIENT_IF" private-key "$WORK/gg.key" peer "$server_pub" endpoint 10.77.2.2:51820 allowed-ips 10.99.1.0/24
in_c ip addr add 10.99.1.2/32 dev "$CLIENT_IF"
in_c ip link set "$CLIENT_IF" mtu 1420 up
in_c ip route add 10.99.1.0/24 dev "$CLIENT_IF"
ip netns exec "$C" "$BUILD/tests/vpn/in_process/tunnels/wireguard/tunnel_client" --private "$og_key" --peer "$server_pub" \
  --endpoint 10.77.2.2:51820 --address 10.99.2.2/32 --include 10.99.2.0/24 \
  --stats "$WORK/og.stats" --events "$WORK/og.events" >"$WORK/og.log" 2>&1 &
PID[og]=$!; pids+=($!)
ip netns exec "$C" "$BUILD/tests/vpn/in_process/tunnels/wireguard/tunnel_client" --private "$oo_key" --peer "$responder_pub" \
  --endpoint 10.77.2.2:51821 --address 10.99.3.2/32 --include 10.99.3.0/24 \
  --stats "$WORK/oo.stats" --events "$WORK/oo.events" >"$WORK/oo.log" 2>&1 &
PID[oo]=$!; pids+=($!)
# velkvpnd as a desktop session's would run, with its own socket and folders,
# connected as the desktop program connects it.
start_velkvpnd wireguard_bench "$vd_key" "$server_pub" 10.77.2.2:51820 10.99.4.2/24
for c in "${CONTENDERS[@]}"; do
  wait_for 10 in_c ping -c 1 -W 1 "${DEST[$c]}" || { echo "wireguard_bench: $c: no path to ${DEST[$c]}" >&2; exit 1; }
done

cpu_ticks() { if [ -n "${1:-}" ]; then awk '{print $14 + $15}' "/proc/$1/stat"; else echo 0; fi; }
peak_rss_kib() { if [ -n "${1:-}" ]; then awk '/^VmHWM/ {print $2}' "/proc/$1/status"; else echo 0; fi; }
readonly HZ=$(getconf CLK_TCK)
readonly RESULTS="$WORK/results" # lines: round contender metric value
: >"$RESULTS"

# iperf_once ROUND CONTENDER TEST: one transfer; adds its bytes to the round's total.
iperf_once() {
  local r=$1 c=$2 t=$3 streams=${3: -1} reverse=()
  [[ $t == down* ]] && reverse=(-R)
  local json="$WORK/$c-$t.json" before after
  hold_velkvpnd "$c"
  before=$(cpu_ticks "${PID[$c]:-}")
  in_c iperf3 -c "${DEST[$c]}" -p "${PORT[$c]}" -t "$TEST_SECONDS" -P "$streams" "${reverse[@]}" -J >"$json" || true
  after=$(cpu_ticks "${PID[$c]:-}")
  echo "$r $c $t $(jq '(.end.sum_received.bits_per_second // 0) / 1e6' "$json")" >>"$RESULTS"
  echo "$r $c bytes $(jq '.end.sum_received.bytes // 0' "$json")" >>"$RESULTS"
  echo "$r $c ticks $((after - before))" >>"$RESULTS"
  echo "$r $c cores_$t $(awk -v t=$((after - before)) -v hz="$HZ" -v s="$TEST_SECONDS" 'BEGIN {print t / hz / s}')" >>"$RESULTS"
}

for ((r = 0; r < ROUNDS; r++)); do
  for ((t = 0; t < ${#TESTS[@]}; t++)); do
    for ((k = 0; k < N; k++)); do
      iperf_once "$r" "${CONTENDERS[$(((r + t + k) % N))]}" "${TESTS[$t]}"
    done
  done
  for ((k = 0; k < N; k++)); do
    c=${CONTENDERS[$(((r + k) % N))]}
    hold_velkvpnd "$c"
    echo "$r $c rtt $(in_c ping -q -c 50 -i 0.01 "${DEST[$c]}" | awk -F/ '/^rtt/ {print $5}')" >>"$RESULTS"
  done
  for c in "${CONTENDERS[@]}"; do echo "$r $c rss $(peak_rss_kib "${PID[$c]:-}")" >>"$RESULTS"; done
  echo "wireguard_bench: round $((r + 1)) of $ROUNDS done" >&2
done

# Per round: CPU seconds per GB from the round's ticks and bytes; then the
# medians of the values and of the per-round ratios.
awk -v hz="$HZ" -v rounds="$ROUNDS" -v secs="$TEST_SECONDS" '
function median(list,   n, i, j, v, tmp) {
  n = split(list, v, " ")
  for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] + 0 < v[i] + 0) { tmp = v[i]; v[i] = v[j]; v[j] = tmp }
  if (n == 0) return "n/a"
  return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
function line(label, value, note) {
  printf "%-24s %6.2f%s\n", label, value, note == "" ? "" : "   (" note ")"
}
function ratio_median(metric, a, b,   r, list) {
  list = ""
  for (r = 0; r < rounds; r++) if (val[r, b, metric] > 0) list = list " " val[r, a, metric] / val[r, b, metric]
  return median(list)
}
{ if ($3 == "bytes" || $3 == "ticks") val[$1, $2, $3] += $4; else val[$1, $2, $3] = $4 }
END {
  nc = split("raw gg og oo vd vd1", cs, " ")
  split("up1 down1 up4 down4", ts, " ")
  for (r = 0; r < rounds; r++) for (i = 2; i <= nc; i++) {
    c = cs[i]
    val[r, c, "cpu"] = val[r, c, "bytes"] > 0 ? (val[r, c, "ticks"] / hz) / (val[r, c, "bytes"] / 1e9) : 0
  }
  printf "\nWireGuard, %d rounds of %d s per test; medians over the rounds\n", rounds, secs
  printf "%-30s", ""
  for (i = 1; i <= nc; i++) printf " %15s", cs[i]
  printf "\n"
  split("up1 down1 up4 down4 rtt cpu rss", ms, " ")
  split("upload -P 1 (Mbit/s, cores)|download -P 1 (Mbit/s, cores)|upload -P 4 (Mbit/s, cores)|download -P 4 (Mbit/s, cores)|round trip (ms, avg)|client CPU per GB (s)|client peak memory (KiB)", names, "|")
  for (m = 1; m <= 7; m++) {
    printf "%-30s", names[m]
    for (i = 1; i <= nc; i++) {
      list = ""; cores = ""
      for (r = 0; r < rounds; r++) { list = list " " val[r, cs[i], ms[m]]; cores = cores " " val[r, cs[i], "cores_" ms[m]] }
      if (m <= 4 && i > 1) printf " %9.2f %5.2f", median(list), median(cores)
      else printf " %15.2f", median(list)
    }
    printf "\n"
  }
  printf "(cores: CPU seconds of the client process per second of the test; vd1 shares vd'"'"'s process, and so its peak memory)\n"
  printf "\nratios, median of per-round ratios (gg: wireguard-go both ends; og: our driver to wireguard-go; oo: our driver to ours;\n"
  printf "vd: velkvpnd to wireguard-go; vd1: the same held to one core)\n"
  line("vd/gg throughput, all", ratio_median("bytes", "vd", "gg"), "target >= 1.1")
  for (t = 1; t <= 4; t++) line("vd/gg throughput " ts[t], ratio_median(ts[t], "vd", "gg"), "")
  line("vd/gg CPU per GB", ratio_median("cpu", "vd", "gg"), "target <= 0.35")
  line("vd/vd1 CPU per GB", ratio_median("cpu", "vd", "vd1"), "target <= 1.15")
  line("vd/gg peak memory", ratio_median("rss", "vd", "gg"), "target <= 0.15")
  line("vd/gg round trip", ratio_median("rtt", "vd", "gg"), "")
  for (t = 1; t <= 4; t++) line("vd1/gg throughput " ts[t], ratio_median(ts[t], "vd1", "gg"), "")
  line("vd1/gg CPU per GB", ratio_median("cpu", "vd1", "gg"), "")
  for (t = 1; t <= 4; t++) line("og/gg throughput " ts[t], ratio_median(ts[t], "og", "gg"), "target >= 1.0")
  line("og/gg CPU per GB", ratio_median("cpu", "og", "gg"), "target <= 0.25")
  line("og/gg peak memory", ratio_median("rss", "og", "gg"), "target <= 0.15")
  line("og/gg round trip", ratio_median("rtt", "og", "gg"), "target <= 1.0")
  for (t = 1; t <= 4; t++) line("oo/gg throughput " ts[t], ratio_median(ts[t], "oo", "gg"), "target >= 4")
  for (t = 1; t <= 4; t++) line("oo/raw throughput " ts[t], ratio_median(ts[t], "oo", "raw"), "target >= 0.3")
}' "$RESULTS"
