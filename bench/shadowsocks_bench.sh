#!/usr/bin/env bash
# Shadowsocks client benchmark, all talking to the same ss-server, in the
# same test bed and the same run:
#
#   ours   our client service on its TUN device (bench/ss_bench_client, a
#          runtime of four threads)
#   ref    ss-local used as a SOCKS5 proxy
#   vd     velkvpnd as shipped, connected over its service socket with the
#          request the desktop program sends; its TUN device carries the
#          client's traffic to a second address of the internet host
#   vd1    the same velkvpnd process held to one core (taskset -a -p -c N
#          before each of its tests, all cores again before vd's)
#
# All clients stay up for the whole run. Every round runs each test (a bulk
# TCP transfer up, one down, then holding concurrent TCP flows) for all
# clients back to back, in an order that rotates from test to test and round
# to round, so load from whatever else runs on the machine falls on all
# alike. Ratios against ss-local are taken within each round and their
# medians over the rounds are printed last (throughput and flows: higher is
# better; CPU seconds per GB and peak resident memory: lower is better).
# Beside each throughput, the cores the client process kept busy in it.
#
#   bash bench/shadowsocks_bench.sh           (as root; short: 3 rounds of 200 MB each way)
#   bash bench/shadowsocks_bench.sh --long    (5 rounds of 1000 MB each way)
#   METHOD=aes-256-gcm ROUNDS=3 MEGABYTES=500 FLOWS=1000 bash bench/shadowsocks_bench.sh
#   VELKVPND=/path/to/velkvpnd bash bench/shadowsocks_bench.sh   (another build of the service)
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=3 megabytes=200
[ "${1:-}" = --long ] && rounds=5 megabytes=1000
readonly ROUNDS=${ROUNDS:-$rounds} MEGABYTES=${MEGABYTES:-$megabytes}
readonly BUILD=build/default
readonly METHOD=${METHOD:-chacha20-ietf-poly1305}
readonly FLOWS=${FLOWS:-1000} HOLD_SECONDS=3
readonly ID="sb$(( $$ % 100000 ))"
readonly S="${ID}s" C="${ID}c" I="${ID}i"
readonly INET=10.77.3.1 PORT=5201 SS_PORT=8388
readonly INET_VD=10.77.3.2 # the internet host's address for velkvpnd's tunnel
readonly VELKVPND=${VELKVPND:-$BUILD/src/bin/velkvpnd/velkvpnd}
readonly WORK=$(mktemp -d /tmp/velk-ss-bench.XXXXXX)
readonly PASSWORD="bench-$RANDOM-$RANDOM"

[ "$(id -u)" = 0 ] || { echo "shadowsocks_bench: needs root (network namespaces)" >&2; exit 1; }
cmake --build --preset default -j4 --target ss_bench_client tcp_bench testbed_inet_server velkvpnd \
  velkvpnd_connect >/dev/null
ulimit -n "$(ulimit -Hn)" # every side holds two descriptors per flow

source bench/bed.sh

bash scripts/testbed.sh up "$ID" "$BUILD/tests/testbed_inet_server" >/dev/null
ip -n "$I" addr add "$INET_VD/32" dev lo
ip netns exec "$I" "$BUILD/bench/tcp_bench" serve "$INET" "$PORT" >"$WORK/tcp-server.log" 2>&1 &
pids+=($!)
ip netns exec "$I" "$BUILD/bench/tcp_bench" serve "$INET_VD" "$PORT" >"$WORK/tcp-server-vd.log" 2>&1 &
pids+=($!)
ip netns exec "$S" ss-server -s 10.77.2.2 -p "$SS_PORT" -k "$PASSWORD" -m "$METHOD" -u -t 600 \
  >"$WORK/ss-server.log" 2>&1 &
pids+=($!)
wait_for 5 ip netns exec "$S" bash -c "ss -Htln 'sport = :$SS_PORT' | grep -q ."

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
peak_rss_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
readonly HZ=$(getconf CLK_TCK)
readonly RESULTS="$WORK/results" # lines: round contender metric value
: >"$RESULTS"

# Our client service on velkssb0 (velkvpnd's device has the name velkss0 and
# 10.255.0.0/24), with the internet host's first address routed into it.
cat >"$WORK/ours.json" <<JSON
{"locals":[{"mode":"tcp_and_udp","protocol":"tun","tun_interface_address":"10.254.0.2/24",
"tun_interface_destination":"10.254.0.1/24","tun_interface_name":"velkssb0"}],
"servers":[{"method":"$METHOD","mode":"tcp_and_udp","password":"$PASSWORD","server":"10.77.2.2","server_port":$SS_PORT}]}
JSON
ip netns exec "$C" "$BUILD/bench/ss_bench_client" "$WORK/ours.json" >"$WORK/ours.log" 2>&1 &
declare -A PID=([ours]=$!)
pids+=("${PID[ours]}")
wait_for 5 in_c ip link show velkssb0 || { echo "shadowsocks_bench: velkssb0 did not come up" >&2; cat "$WORK/ours.log" >&2; exit 1; }
in_c ip route add "$INET/32" dev velkssb0

# ss-local as a SOCKS5 proxy on the client's loopback (its own traffic to
# ss-server does not enter velkssb0: only the internet host is routed there).
ip netns exec "$C" ss-local -s 10.77.2.2 -p "$SS_PORT" -b 127.0.0.1 -l 1080 -k "$PASSWORD" -m "$METHOD" -t 600 \
  >"$WORK/ref.log" 2>&1 &
PID[ref]=$!
pids+=("${PID[ref]}")
wait_for 5 in_c bash -c "ss -Htln 'sport = :1080' | grep -q ."

# velkvpnd as a desktop session's would run, with its own socket and folders,
# connected as the desktop program connects it: it routes all of the
# client's traffic into its device but for the server's address (and the
# internet host's first address, routed into velkssb0 above).
readonly SOCKET="$WORK/run/velkvpnd.sock"
start_velkvpnd shadowsocks_bench --shadowsocks "10.77.2.2:$SS_PORT" "$METHOD" "$PASSWORD"

declare -A SOCKS=([ours]="" [ref]="127.0.0.1 1080" [vd]="" [vd1]="")
declare -A DEST=([ours]="$INET" [ref]="$INET" [vd]="$INET_VD" [vd1]="$INET_VD")
readonly CONTENDERS=(ours ref vd vd1)
readonly N=${#CONTENDERS[@]}

# run_test ROUND CONTENDER TEST
run_test() {
  local r=$1 c=$2 t=$3 before after
  hold_velkvpnd "$c"
  # shellcheck disable=SC2086 # SOCKS holds two words or none
  case $t in
    up | down)
      before=$(cpu_ticks "${PID[$c]}")
      local started=$(date +%s.%N) line
      line=$(in_c "$BUILD/bench/tcp_bench" transfer "${DEST[$c]}" "$PORT" "$t" "$MEGABYTES" ${SOCKS[$c]})
      after=$(cpu_ticks "${PID[$c]}")
      echo "$r $c $t $line" >>"$RESULTS"
      echo "$r $c ticks $((after - before))" >>"$RESULTS"
      echo "$r $c cores_$t $(awk -v t=$((after - before)) -v hz="$HZ" -v s="$started" -v e="$(date +%s.%N)" 'BEGIN {print t / hz / (e - s)}')" >>"$RESULTS"
      ;;
    hold)
      local held
      held=$(in_c "$BUILD/bench/tcp_bench" hold "${DEST[$c]}" "$PORT" "$FLOWS" "$HOLD_SECONDS" ${SOCKS[$c]} |
        tee "$WORK/$c-hold.txt" | awk '/^held/ {print $2}') || true
      echo "$r $c flows ${held:-0}" >>"$RESULTS"
      echo "$r $c rss $(peak_rss_kib "${PID[$c]}")" >>"$RESULTS"
      ;;
  esac
}

tests=(up down hold)
for ((r = 0; r < ROUNDS; r++)); do
  for ((t = 0; t < ${#tests[@]}; t++)); do
    for ((k = 0; k < N; k++)); do run_test "$r" "${CONTENDERS[$(((r + t + k) % N))]}" "${tests[$t]}"; done
  done
  echo "shadowsocks_bench: round $((r + 1)) of $ROUNDS done" >&2
done

awk -v hz="$HZ" -v rounds="$ROUNDS" -v mb="$MEGABYTES" -v flows="$FLOWS" -v method="$METHOD" -v hold="$HOLD_SECONDS" '
function median(list,   n, i, j, v, tmp) {
  n = split(list, v, " ")
  for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (v[j] + 0 < v[i] + 0) { tmp = v[i]; v[i] = v[j]; v[j] = tmp }
  if (n == 0) return "n/a"
  return (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
}
function ratio_median(metric, a, b,   r, list) {
  list = ""
  for (r = 0; r < rounds; r++) if (val[r, b, metric] > 0) list = list " " val[r, a, metric] / val[r, b, metric]
  return median(list)
}
{ if ($3 == "ticks") val[$1, $2, $3] += $4; else val[$1, $2, $3] = $4 }
END {
  nc = split("ours ref vd vd1", cs, " ")
  for (r = 0; r < rounds; r++) for (c = 1; c <= nc; c++)
    val[r, cs[c], "cpu"] = (val[r, cs[c], "ticks"] / hz) / (2 * mb / 1000)
  printf "\nShadowsocks %s, %d rounds of %d MB each way and %d flows held %d s; medians over the rounds\n", method, rounds, mb, flows, hold
  printf "%-30s %16s %16s %16s %16s\n", "", "ours (driver)", "ss-local", "vd (velkvpnd)", "vd1 (one core)"
  split("up down flows cpu rss", ms, " ")
  split("upload (Mbit/s, cores)|download (Mbit/s, cores)|concurrent flows held|CPU time per GB (s)|peak resident memory (KiB)", names, "|")
  for (m = 1; m <= 5; m++) {
    printf "%-30s", names[m]
    for (c = 1; c <= nc; c++) {
      list = ""; cores = ""
      for (r = 0; r < rounds; r++) { list = list " " val[r, cs[c], ms[m]]; cores = cores " " val[r, cs[c], "cores_" ms[m]] }
      if (m <= 2) printf " %10.2f %5.2f", median(list), median(cores)
      else printf " %16.2f", median(list)
    }
    printf "\n"
  }
  printf "(cores: CPU seconds of the client process per second of the transfer; vd1 shares vd'"'"'s process, and so its peak memory)\n"
  printf "\nratios, median of per-round ratios\n"
  printf "vd/ss-local upload throughput     %6.2f   (target >= 1.0)\n", ratio_median("up", "vd", "ref")
  printf "vd/ss-local download throughput   %6.2f   (target >= 1.0)\n", ratio_median("down", "vd", "ref")
  printf "vd/ss-local flows held            %6.2f   (target >= 1.0)\n", ratio_median("flows", "vd", "ref")
  printf "vd/ss-local CPU per GB            %6.2f   (target <= 1.0)\n", ratio_median("cpu", "vd", "ref")
  printf "vd/ss-local peak memory           %6.2f   (target <= 1.0, at %d flows)\n", ratio_median("rss", "vd", "ref"), flows
  printf "vd/vd1 CPU per GB                 %6.2f   (the runtime'"'"'s cost)\n", ratio_median("cpu", "vd", "vd1")
  printf "vd1/ss-local upload throughput    %6.2f\n", ratio_median("up", "vd1", "ref")
  printf "vd1/ss-local download throughput  %6.2f\n", ratio_median("down", "vd1", "ref")
  printf "vd1/ss-local CPU per GB           %6.2f\n", ratio_median("cpu", "vd1", "ref")
  printf "ours/ss-local upload throughput   %6.2f   (target >= 1.0)\n", ratio_median("up", "ours", "ref")
  printf "ours/ss-local download throughput %6.2f   (target >= 1.0)\n", ratio_median("down", "ours", "ref")
  printf "ours/ss-local flows held          %6.2f   (target >= 1.0)\n", ratio_median("flows", "ours", "ref")
  printf "ours/ss-local CPU per GB          %6.2f   (target <= 1.0)\n", ratio_median("cpu", "ours", "ref")
  printf "ours/ss-local peak memory         %6.2f   (target <= 1.0)\n", ratio_median("rss", "ours", "ref")
}' "$RESULTS"
