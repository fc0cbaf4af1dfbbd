#!/bin/sh
# Runs a program in a private D-Bus session with a throw-away home folder.
#   with_session_bus.sh keyring PROGRAM ARGS...   a real gnome-keyring, unlocked
#   with_session_bus.sh bare PROGRAM ARGS...      a bus without any Secret Service
set -eu
mode=$1
shift
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d /tmp/velk-session-XXXXXX)
trap 'rm -rf "$tmp"' EXIT INT TERM
mkdir -p "$tmp/home/.local/share" "$tmp/home/.config" "$tmp/home/.cache" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home"
export XDG_DATA_HOME="$tmp/home/.local/share"
export XDG_CONFIG_HOME="$tmp/home/.config"
export XDG_CACHE_HOME="$tmp/home/.cache"
export XDG_RUNTIME_DIR="$tmp/run"
# No display: nothing may try to show a keyring prompt or start a bus over X11.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
export VELK_TEST_SESSION="$mode"

status=0
case "$mode" in
  keyring)
    dbus-run-session --config-file="$here/session-bus.conf" -- sh -c '
      # The unlock password through a pipe: a file removed right after the
      # background start could be gone before the daemon opened it.
      printf %s "velk-test-password" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
      keyring=$!
      # Wait (at most 10 s) until the keyring owns its bus name.
      n=0
      until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
              org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
            grep -q "boolean true"; do
        n=$((n + 1))
        if [ $n -ge 100 ]; then echo "with_session_bus.sh: keyring did not start" >&2; kill $keyring; exit 1; fi
        sleep 0.1
      done
      code=0
      "$@" || code=$?
      kill $keyring 2>/dev/null || true
      wait $keyring 2>/dev/null || true
      exit $code' sh "$@" || status=$?
    ;;
  bare)
    dbus-run-session --config-file="$here/session-bus.conf" -- "$@" || status=$?
    ;;
  *)
    echo "with_session_bus.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
exit $status
