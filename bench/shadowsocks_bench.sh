#!/usr/bin/env bash
# Shadowsocks client benchmark: our client service on its TUN device against
# ss-local used as a SOCKS5 proxy, both talking to the same ss-server, in the
# same test bed and the same run. Prints TCP throughput both ways, the number
# of concurrent TCP flows each holds (target 1,000), each client's CPU time
# per GB carried and its peak resident memory, and the ratios ours/ss-local
# (throughput and flows: higher is better; CPU and memory: lower is better).
#
#   bash bench/shadowsocks_bench.sh                 (as root; builds what it needs)
#   METHOD=aes-256-gcm MEGABYTES=500 FLOWS=1000 bash bench/shadowsocks_bench.sh
set -euo pipefail
cd "$(dirname "$0")/.."

readonly BUILD=build/default
readonly METHOD=${METHOD:-chacha20-ietf-poly1305}
readonly MEGABYTES=${MEGABYTES:-1000}
readonly FLOWS=${FLOWS:-1000}
readonly ID="sb$(( $$ % 100000 ))"
readonly S="${ID}s" C="${ID}c" I="${ID}i"
readonly INET=10.77.3.1 PORT=5201 SS_PORT=8388
readonly WORK=$(mktemp -d /tmp/velk-ss-bench.XXXXXX)
readonly PASSWORD="bench-$RANDOM-$RANDOM"

[ "$(id -u)" = 0 ] || { echo "shadowsocks_bench: needs root (network namespaces)" >&2; exit 1; }
cmake --build --preset default -j4 --target ss_bench_client tcp_bench testbed_inet_server >/dev/null
ulimit -n "$(ulimit -Hn)" # every side holds two descriptors per flow

pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  bash scripts/testbed.sh down "$ID" >/dev/null 2>&1 || true
  rm -rf "$WORK"
}
trap cleanup EXIT

in_c() { ip netns exec "$C" "$@"; }
wait_for() { # wait_for SECONDS COMMAND...
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

bash scripts/testbed.sh up "$ID" "$BUILD/tests/testbed_inet_server" >/dev/null
ip netns exec "$I" "$BUILD/bench/tcp_bench" serve "$INET" "$PORT" >"$WORK/tcp-server.log" 2>&1 &
pids+=($!)
ip netns exec "$S" ss-server -s 10.77.2.2 -p "$SS_PORT" -k "$PASSWORD" -m "$METHOD" -u -t 600 \
  >"$WORK/ss-server.log" 2>&1 &
pids+=($!)
wait_for 5 ip netns exec "$S" bash -c "ss -Htln 'sport = :$SS_PORT' | grep -q ."

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
peak_rss_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }

# measure NAME PID [SOCKS...]: fills RESULT_<NAME>_{up,down,cpu,flows,rss}
measure() {
  local name=$1 pid=$2; shift 2
  local before after
  before=$(cpu_ticks "$pid")
  printf -v "RESULT_${name}_up" '%s' "$(in_c "$BUILD/bench/tcp_bench" transfer "$INET" "$PORT" up "$MEGABYTES" "$@")"
  printf -v "RESULT_${name}_down" '%s' "$(in_c "$BUILD/bench/tcp_bench" transfer "$INET" "$PORT" down "$MEGABYTES" "$@")"
  after=$(cpu_ticks "$pid")
  printf -v "RESULT_${name}_cpu" '%s' "$(awk -v t=$((after - before)) -v hz="$(getconf CLK_TCK)" -v mb="$MEGABYTES" \
    'BEGIN { printf "%.3f", (t / hz) / (2 * mb / 1000) }')"
  local held
  held=$(in_c "$BUILD/bench/tcp_bench" hold "$INET" "$PORT" "$FLOWS" 5 "$@" | tee "$WORK/$name-hold.txt" | awk '/^held/ {print $2}')
  printf -v "RESULT_${name}_flows" '%s' "${held:-0}"
  printf -v "RESULT_${name}_rss" '%s' "$(peak_rss_kib "$pid")"
}

# (a) Our client service on velkss0, with the internet host routed into it.
cat >"$WORK/ours.json" <<JSON
{"locals":[{"mode":"tcp_and_udp","protocol":"tun","tun_interface_address":"10.255.0.2/24",
"tun_interface_destination":"10.255.0.1/24","tun_interface_name":"velkss0"}],
"servers":[{"method":"$METHOD","mode":"tcp_and_udp","password":"$PASSWORD","server":"10.77.2.2","server_port":$SS_PORT}]}
JSON
ip netns exec "$C" "$BUILD/bench/ss_bench_client" "$WORK/ours.json" >"$WORK/ours.log" 2>&1 &
ours_pid=$!
pids+=("$ours_pid")
wait_for 5 in_c ip link show velkss0 || { echo "shadowsocks_bench: velkss0 did not come up" >&2; cat "$WORK/ours.log" >&2; exit 1; }
in_c ip route add "$INET/32" dev velkss0
measure ours "$ours_pid"
kill "$ours_pid"; wait "$ours_pid" 2>/dev/null || true
wait_for 5 bash -c "! ip netns exec $C ip link show velkss0"

# (b) ss-local as a SOCKS5 proxy on the client's loopback.
ip netns exec "$C" ss-local -s 10.77.2.2 -p "$SS_PORT" -b 127.0.0.1 -l 1080 -k "$PASSWORD" -m "$METHOD" -t 600 \
  >"$WORK/ref.log" 2>&1 &
ref_pid=$!
pids+=("$ref_pid")
wait_for 5 in_c bash -c "ss -Htln 'sport = :1080' | grep -q ."
measure ref "$ref_pid" 127.0.0.1 1080

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }
echo
echo "Shadowsocks $METHOD, $MEGABYTES MB each way, $FLOWS concurrent flows held 5 s"
printf '%-28s %14s %14s %8s\n' "" "ours (TUN)" "ss-local" "ratio"
printf '%-28s %14.1f %14.1f %8s\n' "upload (Mbit/s)" "$RESULT_ours_up" "$RESULT_ref_up" "$(ratio "$RESULT_ours_up" "$RESULT_ref_up")"
printf '%-28s %14.1f %14.1f %8s\n' "download (Mbit/s)" "$RESULT_ours_down" "$RESULT_ref_down" "$(ratio "$RESULT_ours_down" "$RESULT_ref_down")"
printf '%-28s %14d %14d %8s\n' "concurrent flows held" "$RESULT_ours_flows" "$RESULT_ref_flows" "$(ratio "$RESULT_ours_flows" "$RESULT_ref_flows")"
printf '%-28s %14.3f %14.3f %8s\n' "CPU time per GB (s)" "$RESULT_ours_cpu" "$RESULT_ref_cpu" "$(ratio "$RESULT_ours_cpu" "$RESULT_ref_cpu")"
printf '%-28s %14d %14d %8s\n' "peak resident memory (KiB)" "$RESULT_ours_rss" "$RESULT_ref_rss" "$(ratio "$RESULT_ours_rss" "$RESULT_ref_rss")"
