#!/usr/bin/env bash
# Shadowsocks client benchmark: our client service on its TUN device against
# ss-local used as a SOCKS5 proxy, both talking to the same ss-server, in the
# same test bed and the same run. Both clients stay up for the whole run.
# Every round runs each test (a bulk TCP transfer up, one down, then holding
# concurrent TCP flows) for both clients back to back, in an order that
# alternates from test to test and round to round, so load from whatever else
# runs on the machine falls on both alike. Ratios ours/ss-local are taken
# within each round and their medians over the rounds are printed last
# (throughput and flows: higher is better; CPU seconds per GB and peak
# resident memory: lower is better).
#
#   bash bench/shadowsocks_bench.sh           (as root; short: 3 rounds of 200 MB each way)
#   bash bench/shadowsocks_bench.sh --long    (5 rounds of 1000 MB each way)
#   METHOD=aes-256-gcm ROUNDS=3 MEGABYTES=500 FLOWS=1000 bash bench/shadowsocks_bench.sh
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
readonly WORK=$(mktemp -d /tmp/velk-ss-bench.XXXXXX)
readonly PASSWORD="bench-$RANDOM-$RANDOM"

[ "$(id -u)" = 0 ] || { echo "shadowsocks_bench: needs root (network namespaces)" >&2; exit 1; }
cmake --build --preset default -j4 --target ss_bench_client tcp_bench testbed_inet_server >/dev/null
ulimit -n "$(ulimit -Hn)" # every side holds two descriptors per flow

source bench/bed.sh

bash scripts/testbed.sh up "$ID" "$BUILD/tests/testbed_inet_server" >/dev/null
ip netns exec "$I" "$BUILD/bench/tcp_bench" serve "$INET" "$PORT" >"$WORK/tcp-server.log" 2>&1 &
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

# Our client service on velkss0, with the internet host routed into it.
cat >"$WORK/ours.json" <<JSON
{"locals":[{"mode":"tcp_and_udp","protocol":"tun","tun_interface_address":"10.255.0.2/24",
"tun_interface_destination":"10.255.0.1/24","tun_interface_name":"velkss0"}],
"servers":[{"method":"$METHOD","mode":"tcp_and_udp","password":"$PASSWORD","server":"10.77.2.2","server_port":$SS_PORT}]}
JSON
ip netns exec "$C" "$BUILD/bench/ss_bench_client" "$WORK/ours.json" >"$WORK/ours.log" 2>&1 &
declare -A PID=([ours]=$!)
pids+=("${PID[ours]}")
wait_for 5 in_c ip link show velkss0 || { echo "shadowsocks_bench: velkss0 did not come up" >&2; cat "$WORK/ours.log" >&2; exit 1; }
in_c ip route add "$INET/32" dev velkss0

# ss-local as a SOCKS5 proxy on the client's loopback (its own traffic to
# ss-server does not enter velkss0: only the internet host is routed there).
ip netns exec "$C" ss-local -s 10.77.2.2 -p "$SS_PORT" -b 127.0.0.1 -l 1080 -k "$PASSWORD" -m "$METHOD" -t 600 \
  >"$WORK/ref.log" 2>&1 &
PID[ref]=$!
pids+=("${PID[ref]}")
wait_for 5 in_c bash -c "ss -Htln 'sport = :1080' | grep -q ."
declare -A SOCKS=([ours]="" [ref]="127.0.0.1 1080")
readonly CONTENDERS=(ours ref)

# run_test ROUND CONTENDER TEST
run_test() {
  local r=$1 c=$2 t=$3 before after
  # shellcheck disable=SC2086 # SOCKS holds two words or none
  case $t in
    up | down)
      before=$(cpu_ticks "${PID[$c]}")
      echo "$r $c $t $(in_c "$BUILD/bench/tcp_bench" transfer "$INET" "$PORT" "$t" "$MEGABYTES" ${SOCKS[$c]})" >>"$RESULTS"
      after=$(cpu_ticks "${PID[$c]}")
      echo "$r $c ticks $((after - before))" >>"$RESULTS"
      ;;
    hold)
      local held
      held=$(in_c "$BUILD/bench/tcp_bench" hold "$INET" "$PORT" "$FLOWS" "$HOLD_SECONDS" ${SOCKS[$c]} |
        tee "$WORK/$c-hold.txt" | awk '/^held/ {print $2}') || true
      echo "$r $c flows ${held:-0}" >>"$RESULTS"
      echo "$r $c rss $(peak_rss_kib "${PID[$c]}")" >>"$RESULTS"
      ;;
  esac
}

tests=(up down hold)
for ((r = 0; r < ROUNDS; r++)); do
  for ((t = 0; t < ${#tests[@]}; t++)); do
    for ((k = 0; k < 2; k++)); do run_test "$r" "${CONTENDERS[$(((r + t + k) % 2))]}" "${tests[$t]}"; done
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
function ratio_median(metric,   r, list) {
  list = ""
  for (r = 0; r < rounds; r++) if (val[r, "ref", metric] > 0) list = list " " val[r, "ours", metric] / val[r, "ref", metric]
  return median(list)
}
{ if ($3 == "ticks") val[$1, $2, $3] += $4; else val[$1, $2, $3] = $4 }
END {
  for (r = 0; r < rounds; r++) for (c = 1; c <= 2; c++) {
    name = c == 1 ? "ours" : "ref"
    val[r, name, "cpu"] = (val[r, name, "ticks"] / hz) / (2 * mb / 1000)
  }
  printf "\nShadowsocks %s, %d rounds of %d MB each way and %d flows held %d s; medians over the rounds\n", method, rounds, mb, flows, hold
  printf "%-30s %14s %14s\n", "", "ours (TUN)", "ss-local"
  split("up down flows cpu rss", ms, " ")
  split("upload (Mbit/s)|download (Mbit/s)|concurrent flows held|CPU time per GB (s)|peak resident memory (KiB)", names, "|")
  for (m = 1; m <= 5; m++) {
    lo = ""; lr = ""
    for (r = 0; r < rounds; r++) { lo = lo " " val[r, "ours", ms[m]]; lr = lr " " val[r, "ref", ms[m]] }
    printf "%-30s %14.2f %14.2f\n", names[m], median(lo), median(lr)
  }
  printf "\nratios ours/ss-local, median of per-round ratios\n"
  printf "upload throughput     %6.2f   (target >= 1.0)\n", ratio_median("up")
  printf "download throughput   %6.2f   (target >= 1.0)\n", ratio_median("down")
  printf "flows held            %6.2f   (target >= 1.0)\n", ratio_median("flows")
  printf "CPU per GB            %6.2f   (target <= 1.0)\n", ratio_median("cpu")
  printf "peak memory           %6.2f   (target <= 1.0)\n", ratio_median("rss")
}' "$RESULTS"
