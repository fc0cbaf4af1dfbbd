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
