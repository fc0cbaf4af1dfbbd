#!/usr/bin/env bash
# Installs what is missing, builds both programs, installs and starts the
# service velkvpnd, installs the desktop program velk with its menu entry and
# icon, then opens the window.
#
#   sudo bash scripts/run.sh   from a desktop session: the window opens as
#                              you, on your display; you join the service's
#                              group so the window may use the service
#   bash scripts/run.sh        as root without a desktop: the window runs on a
#                              virtual X server
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/lib/install.sh
. scripts/lib/install.sh

velk_require_root run.sh "installs a system service"
desktop_user=$(velk_desktop_user)

bash scripts/setup.sh

cmake --preset default -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF
cmake --build --preset default -j "$(nproc)"

readonly pidfile=/run/velkvpnd.pid
systemd=false
[ -d /run/systemd/system ] && systemd=true
# An earlier background service runs the binary about to be replaced: stop it
# first, by its pid (a replaced binary no longer matches the running one).
$systemd || velk_stop_background "$pidfile" /usr/local/sbin/velkvpnd

velk_install_service build/default /
velk_admit_user "$desktop_user" /
velk_install_desktop build/default /

if $systemd; then
  install -m 0644 packaging/velkvpnd.service /etc/systemd/system/velkvpnd.service
  systemctl daemon-reload
  systemctl enable velkvpnd
  systemctl restart velkvpnd
  echo "velkvpnd runs under systemd (journalctl -u velkvpnd)"
else
  velk_start_background "$pidfile" /var/log/velkvpnd.log /usr/local/sbin/velkvpnd
  echo "velkvpnd runs in the background, pid $(cat "$pidfile") (log: /var/log/velkvpnd.log)"
fi
echo "Velk is in the applications menu"

# The window: as the desktop user on their display, never as root; as root
# only when root itself ran the script, on a virtual display when there is none.
if [ -n "$desktop_user" ]; then
  env_lines=$(velk_window_env "$desktop_user" "/run/user/$(id -u "$desktop_user")")
  if ! velk_env_has_display "$env_lines"; then
    echo "no display of $desktop_user found: start Velk from the applications menu" >&2
    exit 0
  fi
  mapfile -t window_env <<<"$env_lines"
  exec runuser -u "$desktop_user" -- env -i "${window_env[@]}" /usr/local/bin/velk
elif [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec /usr/local/bin/velk
else
  echo "no display: running velk on a virtual X server (xvfb-run)"
  exec xvfb-run -a /usr/local/bin/velk
fi
