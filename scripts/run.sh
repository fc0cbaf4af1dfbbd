#!/usr/bin/env bash
# Installs what is missing, builds both programs, installs and starts the
# service velkvpnd, installs the desktop program velk with its menu entry and
# icon, then opens the window and stays until it closes.
#
#   sudo bash scripts/run.sh   from a desktop session: the window opens as
#                              you, on your display; you join the service's
#                              group so the window may use the service
#   bash scripts/run.sh        as root without a desktop: the window runs on a
#                              virtual X server
#   sudo bash scripts/run.sh --remove
#                              stops the window and the service (by their
#                              pids) and removes everything run.sh installed
#
# The build is its own, in build/run (the tree of the presets, build/default,
# keeps its tests). What it installed is listed in /var/lib/velk/installed;
# the removal takes away exactly that.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/install.sh
. scripts/lib/install.sh

# Plain variables, never readonly: the pieces of scripts/lib declare locals
# of the same names.
pidfile=/run/velkvpnd.pid window_pidfile=/run/velk-window.pid log=/var/log/velkvpnd.log
service=/usr/local/sbin/velkvpnd window=/usr/local/bin/velk
unit=/etc/systemd/system/velkvpnd.service build=build/run
systemd=false
[ -d /run/systemd/system ] && systemd=true

case "${1:-}" in
  "") ;;
  --remove)
    velk_require_root run.sh "removes a system service"
    velk_stop_window "$window_pidfile" "$window"
    if [ -e "$unit" ] && $systemd; then
      systemctl disable --now velkvpnd || true
    fi
    velk_stop_background "$pidfile" "$service"
    velk_remove_installed /
    ! $systemd || systemctl daemon-reload
    echo "run.sh: removed the service, the window and everything run.sh installed"
    echo "run.sh: each user's own Velk data stays (~/.local/share/com.velk.app, ~/.cache/com.velk.app)"
    exit 0
    ;;
  *)
    echo "usage: run.sh [--remove]" >&2
    exit 2
    ;;
esac

velk_require_root run.sh "installs a system service"
desktop_user=$(velk_desktop_user)

bash scripts/setup.sh

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF
cmake --build "$build" -j "$(nproc)" --target velk velkvpnd

# An earlier window or background service runs a binary about to be
# replaced: stop them first, by their pids (a replaced binary no longer
# matches the running one).
velk_stop_window "$window_pidfile" "$window"
$systemd || velk_stop_background "$pidfile" "$service"

velk_install_service "$build" /
velk_admit_user "$desktop_user" /
velk_install_desktop "$build" /

if $systemd; then
  velk_install_file / 0644 packaging/velkvpnd.service "$unit"
  systemctl daemon-reload
  systemctl enable velkvpnd
  systemctl restart velkvpnd
  echo "velkvpnd runs under systemd (journalctl -u velkvpnd)"
else
  velk_note / file "$log"
  velk_start_background "$pidfile" "$log" "$service"
  echo "velkvpnd runs in the background, pid $(cat "$pidfile") (log: $log)"
fi
echo "Velk is in the applications menu; sudo bash scripts/run.sh --remove takes it all away"

# The window: as the desktop user on their display, never as root; as root
# only when root itself ran the script, on a virtual display when there is
# none. Without a session bus of the user's, it gets one of its own. The
# window runs in a session of its own, ended with it: whatever it started
# (that bus and the services it started, a virtual X server) goes too.
bus=()
if [ -n "$desktop_user" ]; then
  env_lines=$(velk_window_env "$desktop_user" "/run/user/$(id -u "$desktop_user")")
  if ! velk_env_has_display "$env_lines"; then
    echo "no display of $desktop_user found: start Velk from the applications menu" >&2
    exit 0
  fi
  mapfile -t window_env <<<"$env_lines"
  grep -q '^DBUS_SESSION_BUS_ADDRESS=' <<<"$env_lines" || bus=(NO_AT_BRIDGE=1 dbus-run-session --)
  launch=(runuser -u "$desktop_user" -- env -i "${window_env[@]}" "${bus[@]}" "$window")
else
  [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || bus=(NO_AT_BRIDGE=1 dbus-run-session --)
  if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    launch=(env "${bus[@]}" "$window")
  else
    echo "no display: running velk on a virtual X server (xvfb-run)"
    launch=(xvfb-run -a env "${bus[@]}" "$window")
  fi
fi

window_pid="" sid=""
end_window() {
  set +e
  if [ -n "$window_pid" ] && [ "$(head -n 1 "$window_pidfile" 2>/dev/null)" = "$window_pid" ]; then
    velk_stop_window "$window_pidfile" "$window"
  else
    velk_end_session "$sid"
  fi
}
trap 'end_window; exit 130' INT
trap 'end_window; exit 143' TERM
# A background job is no process group leader: setsid makes it the leader of
# a new session without forking, so the session id is its pid.
setsid "${launch[@]}" &
launcher=$!
for _ in $(seq 20); do
  sid=$(velk_sid_of "$launcher")
  [ "$sid" = "$launcher" ] && break
  sleep 0.05
done
[ "$sid" = "$launcher" ] || { echo "run.sh: the window has no session of its own" >&2; sid=; }
# The window's own pid (not its launcher's), for run.sh --remove.
for _ in $(seq 300); do
  window_pid=$(velk_window_pid "$sid" "$window") && break
  kill -0 "$launcher" 2>/dev/null || break
  sleep 0.1
done
[ -z "$window_pid" ] || printf '%s\n%s\n' "$window_pid" "$sid" >"$window_pidfile"
status=0
wait "$launcher" || status=$?
end_window
echo "run.sh: the window closed (exit status $status)"
exit "$status"
