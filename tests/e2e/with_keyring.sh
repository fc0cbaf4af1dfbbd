#!/bin/sh
# Runs a program beside a real, unlocked gnome-keyring on the D-Bus session
# this script was started in (dbus-run-session). The keyring keeps its files
# under the caller's XDG_DATA_HOME, so a second run with the same home finds
# the same keyring, unlocked with the same password.
#   dbus-run-session --config-file=... -- with_keyring.sh PROGRAM ARGS...
set -eu
# The unlock password through a pipe: a file removed right after the
# background start could be gone before the daemon opened it.
printf %s "velk-e2e-password" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
keyring=$!
trap 'kill $keyring 2>/dev/null || true' EXIT INT TERM
# Wait (at most 10 s) until the keyring owns its bus name.
n=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q "boolean true"; do
  n=$((n + 1))
  if [ $n -ge 100 ]; then echo "with_keyring.sh: keyring did not start" >&2; exit 1; fi
  sleep 0.1
done
code=0
"$@" || code=$?
exit $code
