#!/usr/bin/env bash
# Installs what is missing, builds both programs, installs and starts the
# service velkvpnd, then runs the desktop program velk.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

cmake --preset default -DVELK_BUILD_TESTS=OFF -DVELK_BUILD_BENCH=OFF
cmake --build --preset default -j "$(nproc)"

# The service: its program, its setting (kept when present) and its group.
install -D -m 0755 build/default/src/bin/velkvpnd/velkvpnd /usr/local/sbin/velkvpnd
[ -e /etc/velkvpnd.conf ] || install -m 0644 packaging/velkvpnd.conf /etc/velkvpnd.conf
getent group velkvpn >/dev/null || groupadd --system velkvpn

if [ -d /run/systemd/system ]; then
  install -m 0644 packaging/velkvpnd.service /etc/systemd/system/velkvpnd.service
  systemctl daemon-reload
  systemctl enable velkvpnd
  systemctl restart velkvpnd
  echo "velkvpnd runs under systemd (journalctl -u velkvpnd)"
else
  # No service manager: run it in the background, replacing an earlier one.
  pkill -x velkvpnd 2>/dev/null && sleep 1 || true
  setsid -f /usr/local/sbin/velkvpnd </dev/null >>/var/log/velkvpnd.log 2>&1
  echo "velkvpnd runs in the background (log: /var/log/velkvpnd.log)"
fi

# The desktop program; without a display it runs on a virtual one.
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec build/default/main/velk
else
  echo "no display: running velk on a virtual X server (xvfb-run)"
  exec xvfb-run -a build/default/main/velk
fi
