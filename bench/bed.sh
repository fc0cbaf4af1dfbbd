# What every benchmark shares, sourced after it has set ID (the test bed's
# name), S and C (its namespaces) and WORK (its scratch folder), and, when
# it runs wireguard-go, SERVER_IF and CLIENT_IF. Programs the benchmark
# starts go into `pids`; on exit they are stopped (SIGTERM, then SIGKILL),
# the bed is taken down and the scratch folder removed.
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  sleep 0.5
  for pid in "${pids[@]}"; do kill -9 "$pid" 2>/dev/null || true; done
  if [ -n "${SERVER_IF:-}" ]; then
    rm -f "/var/run/wireguard/$SERVER_IF.sock" "/var/run/wireguard/${CLIENT_IF:-}.sock"
  fi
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

# start_velkvpnd BENCH CONNECT_ARGS...: velkvpnd itself in the client
# namespace on $SOCKET (set by the benchmark, as VELKVPND), connected over its
# socket with bench/velkvpnd_connect's arguments, as the page connects, and
# left up. Its pid goes to PID[vd] and PID[vd1]: one process, which
# hold_velkvpnd gives every core (vd) or one (vd1) before each test.
start_velkvpnd() {
  local bench=$1; shift
  mkdir -p "$(dirname "$SOCKET")" "$WORK/private"
  ip netns exec "$C" env VELKVPN_SOCKET_PATH="$SOCKET" TMPDIR="$WORK/private" \
    VELKVPND_CONFIG="$WORK/none.conf" VELK_LOG=info VELK_LOG_STYLE=never \
    "$VELKVPND" >"$WORK/velkvpnd.log" 2>&1 &
  PID[vd]=$!; PID[vd1]=$!; pids+=($!)
  wait_for 10 test -S "$SOCKET" || { echo "$bench: velkvpnd did not start" >&2; cat "$WORK/velkvpnd.log" >&2; exit 1; }
  in_c "$BUILD/bench/velkvpnd_connect" "$SOCKET" 1 "$@" --stay >/dev/null ||
    { echo "$bench: velkvpnd did not connect" >&2; cat "$WORK/velkvpnd.log" >&2; exit 1; }
  ALL_CORES=$(taskset -p -c "${PID[vd]}" | awk '{print $NF}')
  ONE_CORE=$(( $(nproc) - 1 ))
}
hold_velkvpnd() { # hold_velkvpnd CONTENDER: its cores for the next test (every thread of it)
  case $1 in
    vd) taskset -a -p -c "$ALL_CORES" "${PID[vd]}" >/dev/null ;;
    vd1) taskset -a -p -c "$ONE_CORE" "${PID[vd]}" >/dev/null ;;
  esac
}
