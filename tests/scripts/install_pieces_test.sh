#!/usr/bin/env bash
# The pieces of scripts/run.sh against a temporary root folder: what they
# install, the group they create and join, their removal, a background
# service stopped by its pid only, and the window's environment in a desktop
# user's session.
set -uo pipefail
if [ "$(id -u)" -ne 0 ]; then
  echo "needs root (groupadd and usermod on the temporary root)"
  exit 77
fi
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo" || exit 1
# shellcheck source=scripts/lib/install.sh
. scripts/lib/install.sh

tmp=$(mktemp -d /tmp/velk-install-test-XXXXXX)
bg_pids=()
cleanup() {
  local pid
  for pid in "${bg_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

# shellcheck source=tests/scripts/checks.sh
. "$repo/tests/scripts/checks.sh"
png_size() { # width of a PNG from its header
  od -An -tu1 -j16 -N4 "$1" | awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4 }'
}

# --- files --------------------------------------------------------------
root=$tmp/root build=$tmp/build
mkdir -p "$root" "$build/src/bin/velkvpnd" "$build/main"
printf '#!/bin/sh\n' > "$build/src/bin/velkvpnd/velkvpnd"
printf '#!/bin/sh\n' > "$build/main/velk"
velk_install_service "$build" "$root"
velk_install_desktop "$build" "$root"
check "service installed executable" test -x "$root/usr/local/sbin/velkvpnd"
check "setting installed read-only for others" test "$(stat -c %a "$root/etc/velkvpnd.conf")" = 644
check "window program installed" test -x "$root/usr/local/bin/velk"
entry=$root/usr/local/share/applications/velk.desktop
check "menu entry starts the installed program" grep -qx 'Exec=/usr/local/bin/velk' "$entry"
check "menu entry names the icon" grep -qx 'Icon=velk' "$entry"
if command -v desktop-file-validate >/dev/null; then
  check "menu entry is valid" desktop-file-validate "$entry"
fi
for size in 48 64 128 256; do
  icon=$root/usr/local/share/icons/hicolor/${size}x${size}/apps/velk.png
  check "icon of ${size} pixels" test "$(png_size "$icon" 2>/dev/null)" = "$size"
done
echo "allowed_group=staff" > "$root/etc/velkvpnd.conf"
velk_install_service "$build" "$root"
check "an existing setting is kept" grep -qx 'allowed_group=staff' "$root/etc/velkvpnd.conf"

# --- group --------------------------------------------------------------
mkdir -p "$root/etc"
printf 'root:x:0:0:root:/root:/bin/bash\ntester:x:1000:1000::/home/tester:/bin/bash\n' > "$root/etc/passwd"
printf 'root:*::0:0:99999:7:::\ntester:*::0:0:99999:7:::\n' > "$root/etc/shadow"
printf 'root:x:0:\ntester:x:1000:\n' > "$root/etc/group"
printf 'root:*::\ntester:!::\n' > "$root/etc/gshadow"
members() { velk_group_line "$1" "$root" | cut -d: -f4; }

echo "allowed_group=velkvpn   # the default" > "$root/etc/velkvpnd.conf"
velk_admit_user tester "$root" >/dev/null
check "group created and the user added" test "$(members velkvpn)" = tester
velk_admit_user tester "$root" >/dev/null
check "adding twice keeps one membership" test "$(members velkvpn)" = tester
velk_admit_user root "$root" >/dev/null
check "root is never added" test "$(members velkvpn)" = tester
velk_admit_user "" "$root" >/dev/null
check "no desktop user, no change" test "$(members velkvpn)" = tester
echo "allowed_group = vpnusers" > "$root/etc/velkvpnd.conf"
velk_admit_user tester "$root" >/dev/null
check "the configured group is the one joined" test "$(members vpnusers)" = tester
echo "allowed_group=4321" > "$root/etc/velkvpnd.conf"
before=$(cat "$root/etc/group")
velk_admit_user tester "$root" >/dev/null 2>&1
check "a missing numeric group is not invented" test "$(cat "$root/etc/group")" = "$before"

# --- removal ------------------------------------------------------------
# Installing everything and removing it leaves the root folder as it was:
# on an empty machine, and on one with a setting, a group with a member and a
# menu folder of its own, which stay.
snapshot() { # ROOT: every path and mode, and the group files (not their backups)
  (cd "$1" && find . ! -name '*-' -printf '%p %m\n' | sort && cat etc/group etc/gshadow)
}
for machine in empty furnished; do
  root=$tmp/$machine
  mkdir -p "$root/etc"
  printf 'root:x:0:0:root:/root:/bin/bash\ntester:x:1000:1000::/home/tester:/bin/bash\n' > "$root/etc/passwd"
  printf 'root:*::0:0:99999:7:::\ntester:*::0:0:99999:7:::\n' > "$root/etc/shadow"
  printf 'root:x:0:\ntester:x:1000:\n' > "$root/etc/group"
  printf 'root:*::\ntester:!::\n' > "$root/etc/gshadow"
  if [ "$machine" = furnished ]; then
    echo "allowed_group=vpnusers" > "$root/etc/velkvpnd.conf"
    printf 'vpnusers:x:2000:root\n' >> "$root/etc/group"
    printf 'vpnusers:!::root\n' >> "$root/etc/gshadow"
    mkdir -p "$root/usr/local/share/applications"
    echo "[Desktop Entry]" > "$root/usr/local/share/applications/other.desktop"
  fi
  before=$(snapshot "$root")
  velk_install_service "$build" "$root"
  velk_admit_user tester "$root" >/dev/null
  velk_install_desktop "$build" "$root"
  velk_note_new_dirs "$root" "$root/var/log"
  mkdir -p "$root/var/log"
  velk_note "$root" file /var/log/velkvpnd.log
  : > "$root/var/log/velkvpnd.log"
  check "$machine: the manifest names the programs" grep -qx 'file /usr/local/bin/velk' "$(velk_manifest "$root")"
  group=velkvpn
  [ "$machine" = empty ] || group=vpnusers
  check "$machine: the user joined $group" test "$(members "$group")" = root,tester -o "$(members "$group")" = tester
  velk_remove_installed "$root" >/dev/null
  check "$machine: removal leaves the machine as it was" test "$(snapshot "$root")" = "$before"
  [ "$(snapshot "$root")" = "$before" ] || diff <(echo "$before") <(snapshot "$root") >&2
done
check "the setting that was there stays" grep -qx 'allowed_group=vpnusers' "$tmp/furnished/etc/velkvpnd.conf"
check "a second removal has nothing to do" velk_remove_installed "$tmp/empty"

# --- background service -------------------------------------------------
# Two programs that both call themselves velkvpnd: only the one started
# through the pidfile is stopped.
mkdir -p "$tmp/a" "$tmp/b"
cp /bin/sleep "$tmp/a/velkvpnd"
cp /bin/sleep "$tmp/b/velkvpnd"
"$tmp/b/velkvpnd" 300 &
bystander=$!
bg_pids+=("$bystander")
velk_start_background "$tmp/velkvpnd.pid" "$tmp/service.log" "$tmp/a/velkvpnd" 300
service=$(cat "$tmp/velkvpnd.pid")
bg_pids+=("$service")
# Started means the program runs, not the launcher that forked it.
for _ in $(seq 50); do [ "$(readlink "/proc/$service/exe")" = "$tmp/a/velkvpnd" ] && break; sleep 0.1; done
check "started service is running" test "$(readlink "/proc/$service/exe")" = "$tmp/a/velkvpnd"
velk_stop_background "$tmp/velkvpnd.pid" "$tmp/a/velkvpnd"
# Ended: gone, or a zombie its new parent has not reaped yet.
ended() { [ ! -e "/proc/$1" ] || [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" = Z ]; }
for _ in $(seq 50); do ended "$service" && break; sleep 0.1; done
check "started service is stopped" ended "$service"
check "pidfile is removed" test ! -e "$tmp/velkvpnd.pid"
check "another velkvpnd keeps running" kill -0 "$bystander"
# A stale pidfile naming a process of another program stops nothing.
echo "$bystander" > "$tmp/velkvpnd.pid"
velk_stop_background "$tmp/velkvpnd.pid" "$tmp/a/velkvpnd"
check "a stale pidfile stops nothing" kill -0 "$bystander"
velk_stop_background "$tmp/none.pid" "$tmp/a/velkvpnd"
check "no pidfile, nothing to stop" test $? -eq 0

# --- the window's session -------------------------------------------------
# The window and a helper in a session of their own, and a bystander of the
# same program outside it: stopping the window (under set -e, as run.sh
# does) ends the window and its session, never the bystander.
mkdir -p "$tmp/w"
cp /bin/sleep "$tmp/w/velk"
setsid bash -c "'$tmp/w/velk' 300 & sleep 300 & wait" &
sid=$!
bg_pids+=("$sid")
"$tmp/w/velk" 300 &
bystander=$!
bg_pids+=("$bystander")
window=
for _ in $(seq 50); do window=$(velk_window_pid "$sid" "$tmp/w/velk") && break; sleep 0.1; done
check "the window is found in its session" test -n "$window"
check "the bystander is not of the session" test "$window" != "$bystander"
session=$(velk_session_pids "$sid")
check "the session holds the window and its helper" test "$(wc -w <<<"$session")" -ge 3
printf '%s\n%s\n' "$window" "$sid" > "$tmp/window.pid"
bash -ec ". scripts/lib/install.sh; velk_stop_window '$tmp/window.pid' '$tmp/w/velk'; velk_stop_window '$tmp/window.pid' '$tmp/w/velk'"
check "stopping the window succeeds, twice" test $? -eq 0
ended_all() { local p; for p in "$@"; do ended "$p" || return 1; done; }
# shellcheck disable=SC2086 # one pid a word
for _ in $(seq 50); do ended_all $session && break; sleep 0.1; done
# shellcheck disable=SC2086
check "the window and its whole session are ended" ended_all $session
check "the window's pidfile is removed" test ! -e "$tmp/window.pid"
check "the same program outside the session keeps running" kill -0 "$bystander"
printf '%s\n%s\n' "$bystander" "$sid" > "$tmp/window.pid"
bash -ec ". scripts/lib/install.sh; velk_stop_window '$tmp/window.pid' '$tmp/w/velk'"
check "a pidfile naming a process of another session stops nothing" kill -0 "$bystander"

# --- the window's environment ---------------------------------------------
runtime=$tmp/run-user
mkdir -p "$runtime"
for socket in wayland-0 bus; do
  timeout 2 socat "UNIX-LISTEN:$runtime/$socket,unlink-close=0" /dev/null &
done
for _ in $(seq 50); do [ -S "$runtime/wayland-0" ] && [ -S "$runtime/bus" ] && break; sleep 0.1; done
lines=$(env -i DISPLAY=:7 XAUTHORITY=/run/user/1000/xauth ROOT_SECRET=x PATH="$PATH" \
  bash -c ". scripts/lib/install.sh; velk_window_env nobody '$runtime'")
has() { grep -qx -- "$1" <<<"$lines"; }
check "home of the user" has "HOME=$(getent passwd nobody | cut -d: -f6)"
check "user name" has "USER=nobody"
check "X display kept" has "DISPLAY=:7"
check "X authority kept" has "XAUTHORITY=/run/user/1000/xauth"
check "Wayland socket found" has "WAYLAND_DISPLAY=wayland-0"
check "session bus found" has "DBUS_SESSION_BUS_ADDRESS=unix:path=$runtime/bus"
check "runtime folder" has "XDG_RUNTIME_DIR=$runtime"
check "nothing else of root's environment" bash -c "! grep -q ROOT_SECRET <<<'$lines'"
check "a display is there" velk_env_has_display "$lines"
bare=$(env -i PATH="$PATH" bash -c ". scripts/lib/install.sh; velk_window_env nobody /nonexistent")
check "no display without one" bash -c ". scripts/lib/install.sh; ! velk_env_has_display '$bare'"

# --- the script itself ------------------------------------------------------
out=$(runuser -u nobody -- bash scripts/run.sh 2>&1)
code=$?
check "run.sh refuses to run without root" test "$code" -eq 1
check "run.sh says to use sudo" grep -q "run it with sudo" <<<"$out"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
