#!/usr/bin/env bash
# Try Velk without a provider account: a network test bed of its own (three
# network namespaces, see scripts/testbed.sh) with a fake account backend and
# a WireGuard server, velk built against that backend, velkvpnd in the bed's
# client namespace and the window on your display. Sign in with the account
# it prints. Closing the window (or Ctrl-C) removes everything it made; the
# script's exit status is the window's (130 after Ctrl-C, 143 after SIGTERM).
#
#   sudo bash scripts/try.sh
#
# First it installs the Debian packages the build needs that are missing
# (scripts/setup.sh, which names them) and builds in build/try. Nothing of the
# machine's own network, services, keyring or settings is touched: the window
# runs with a throw-away home folder (its caches and settings included) and
# D-Bus session. The bed's internet host, where the fake backend runs, has a
# public test address (203.0.113.1), so the kill switch can be seen holding.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/install.sh
. scripts/lib/install.sh

velk_require_root try.sh "builds network namespaces"
desktop_user=$(velk_desktop_user)

readonly backend_host=203.0.113.1 backend_port=443 server_host=10.77.2.2 wg_port=51820
readonly backend_url="https://$backend_host:$backend_port/"
readonly build=build/try
bed=vt$(printf '%04x' $((RANDOM % 65536)))
wg_if=wg$bed
tmp=$(mktemp -d /tmp/velk-try-XXXXXX)
pids=()

# shellcheck disable=SC2317 # run by the EXIT trap
cleanup() {
  set +e
  local pid
  # Last started first: the service disconnects its tunnel before the bed goes.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill -TERM "$pid" 2>/dev/null || continue
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
  done
  bash scripts/testbed.sh down "$bed"
  rm -f "/var/run/wireguard/$wg_if.sock"
  rmdir /var/run/wireguard 2>/dev/null
  rm -rf "$tmp"
  echo "try.sh: removed the test bed and everything it made"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

wait_for() { # WHAT TEST...
  local what=$1
  shift
  for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done
  echo "try.sh: $what did not come up" >&2
  return 1
}
# Runs in one of the bed's namespaces; started in the background, $! is the
# program's own pid (the script and ip exec it).
in_bed=(bash scripts/testbed.sh exec "$bed")

echo "try.sh: installing the Debian packages the build needs that are missing (scripts/setup.sh)"
bash scripts/setup.sh

# velk with the fake backend as its backend setting and as its public-address
# echo (it answers /ip with the caller's address), in a build folder of its own.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_BUILD_BENCH=OFF \
  "-DVELK_BACKEND_PRIMARY_URL=$backend_url" -DVELK_BACKEND_FALLBACK_URLS= "-DVELK_PUBLIC_IP_URLS=${backend_url}ip" \
  -DVELK_APPLICATION_ID=velktrial00000000000000000 >/dev/null
cmake --build "$build" -j "$(nproc)" --target velk velkvpnd velk_fake_backend testbed_inet_server

chmod 755 "$tmp"
mkdir -p "$tmp/bin" "$tmp/tls" "$tmp/wg"
install -m 0755 "$build/main/velk" "$tmp/bin/velk"

bash scripts/testbed.sh up "$bed" "$build/tests/testbed_inet_server"
# The client trusts the fake backend's test authority: its own copy of /etc/ssl
# (what /etc/ssl is inside the namespace), removed with the bed.
sh tests/e2e/fake_backend/make_authority.sh "$tmp/tls" "$backend_host"
cp -a /etc/ssl "/etc/netns/${bed}c/ssl"
cat "$tmp/tls/ca.pem" >> "/etc/netns/${bed}c/ssl/certs/ca-certificates.crt"

# WireGuard server in the server namespace.
umask 077
wg genkey > "$tmp/wg/server.key"
wg genkey > "$tmp/wg/client.key"
wg pubkey < "$tmp/wg/server.key" > "$tmp/wg/server.pub"
wg pubkey < "$tmp/wg/client.key" > "$tmp/wg/client.pub"
umask 022
WG_PROCESS_FOREGROUND=1 "${in_bed[@]}" server wireguard-go "$wg_if" >"$tmp/wireguard-go.log" 2>&1 &
pids+=($!)
wait_for "wireguard-go" test -S "/var/run/wireguard/$wg_if.sock"
"${in_bed[@]}" server wg set "$wg_if" private-key "$tmp/wg/server.key" listen-port "$wg_port" \
  peer "$(cat "$tmp/wg/client.pub")" allowed-ips 10.99.0.2/32
"${in_bed[@]}" server ip addr add 10.99.0.1/24 dev "$wg_if"
"${in_bed[@]}" server ip link set "$wg_if" up

cat > "$tmp/wg/client.conf" <<CONF
[Interface]
PrivateKey = $(cat "$tmp/wg/client.key")
Address = 10.99.0.2/32

[Peer]
PublicKey = $(cat "$tmp/wg/server.pub")
Endpoint = $server_host:$wg_port
AllowedIPs = 0.0.0.0/0
PersistentKeepalive = 25
CONF
chmod 644 "$tmp/wg/client.conf"

# The fake backend on the bed's internet host, with one test account.
readonly account=tester@velk.test
password=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
cat > "$tmp/accounts.json" <<JSON
{
  "code": "4242",
  "accounts": [{"username": "$account", "password": "$password"}],
  "servers": [{
    "vpn_server_id": 1, "ip_id": 1, "ip": "$server_host",
    "countryName": "Test bed", "countryShortCode": "TB", "countryCode": "TB",
    "server_name": "Test bed WireGuard", "server_city": "Local",
    "is_free": 1, "is_fast_server": 1, "is_gaming": 0, "is_online_stream": 0,
    "type": 5, "typeTxt": "WireGuard", "priority": 1,
    "configs": {"wireguard": {"file": "$tmp/wg/client.conf"}}
  }]
}
JSON
"${in_bed[@]}" internet "$build/tests/e2e/velk_fake_backend" --listen "$backend_host:$backend_port" \
  --cert "$tmp/tls/server.pem" --key "$tmp/tls/server.key" --accounts "$tmp/accounts.json" \
  --log "$tmp/backend-requests.log" --ready-file "$tmp/backend.port" >"$tmp/backend.log" 2>&1 &
pids+=($!)
wait_for "the fake backend" test -e "$tmp/backend.port"

# velkvpnd in the client namespace, on a socket of its own, admitting the
# desktop user's own group.
group=root
[ -z "$desktop_user" ] || group=$(id -g "$desktop_user")
printf 'allowed_group=%s\n' "$group" > "$tmp/velkvpnd.conf"
chmod 644 "$tmp/velkvpnd.conf"
chmod 600 "$tmp/accounts.json"
export VELKVPN_SOCKET_PATH=$tmp/velkvpnd.sock
VELKVPND_CONFIG=$tmp/velkvpnd.conf "${in_bed[@]}" client "$build/src/bin/velkvpnd/velkvpnd" >"$tmp/velkvpnd.log" 2>&1 &
pids+=($!)
wait_for "velkvpnd" test -S "$VELKVPN_SOCKET_PATH"

cat <<TEXT

  Velk is ready to try.
    e-mail:    $account
    password:  $password
  (or sign up with any e-mail address; the code is 4242)
  Choose "continue anyway" when asked about secure storage: this trial keeps
  nothing. Logs: $tmp (removed on exit).

  To see the kill switch hold: turn it on, connect, then take the server's
  tunnel down with
    sudo bash scripts/testbed.sh exec $bed server ip link set $wg_if down
  The public address in the window can no longer be looked up, and
    sudo bash scripts/testbed.sh exec $bed client curl -sS -m 3 http://$backend_host/ip
  gets nothing (it prints 10.77.2.2 through the tunnel, 10.77.1.2 without it).

TEXT

# The window in the client namespace, with a home folder and a D-Bus session
# of its own (no Secret Service: the real keyring is never touched); every
# cache and setting goes to that home.
home_env=("HOME=$tmp/home" "XDG_CACHE_HOME=$tmp/home/.cache" "XDG_CONFIG_HOME=$tmp/home/.config"
  "XDG_DATA_HOME=$tmp/home/.local/share" "XDG_STATE_HOME=$tmp/home/.local/state"
  "MESA_SHADER_CACHE_DIR=$tmp/home/.cache/mesa_shader_cache")
mkdir -p "$tmp/home"
[ -z "$desktop_user" ] || chown "$desktop_user:" "$tmp/home"
if [ -n "$desktop_user" ]; then
  env_lines=$(velk_window_env "$desktop_user" "/run/user/$(id -u "$desktop_user")")
  real_home=$(getent passwd "$desktop_user" | cut -d: -f6)
  grep -q '^XAUTHORITY=' <<<"$env_lines" || [ ! -e "$real_home/.Xauthority" ] ||
    env_lines+=$'\n'"XAUTHORITY=$real_home/.Xauthority"
  if ! velk_env_has_display "$env_lines"; then
    echo "try.sh: no display of $desktop_user found" >&2
    exit 1
  fi
  mapfile -t window_env < <(grep -v -e '^HOME=' -e '^DBUS_SESSION_BUS_ADDRESS=' <<<"$env_lines")
  "${in_bed[@]}" client runuser -u "$desktop_user" -- env -i "${window_env[@]}" "${home_env[@]}" \
    "VELKVPN_SOCKET_PATH=$VELKVPN_SOCKET_PATH" dbus-run-session -- "$tmp/bin/velk" &
elif [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  env "${home_env[@]}" "${in_bed[@]}" client dbus-run-session -- "$tmp/bin/velk" &
else
  echo "no display: running velk on a virtual X server (xvfb-run)"
  env "${home_env[@]}" "${in_bed[@]}" client xvfb-run -a dbus-run-session -- "$tmp/bin/velk" &
fi
# Waited for in the background: Ctrl-C reaches the clean-up at once (the
# window itself does not end on it; the bed's removal ends it). The window's
# exit status is the script's: a crash is not a success.
pids+=($!)
status=0
wait "$!" || status=$?
echo "try.sh: the window closed (exit status $status)"
exit "$status"
