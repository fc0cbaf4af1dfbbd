#!/usr/bin/env bash
# scripts/run.sh as a newcomer runs it: in a fresh clone of this repository's
# HEAD, as root, without a display and (as on CI's machine) without systemd.
# It builds, installs and starts the service, which answers a status request
# on its socket, and opens the window on a virtual X server; run.sh --remove
# stops both by their pids and leaves nothing of what was installed: the
# installed paths, the group, the pidfiles, the socket and every process of
# the window's session are as they were before. Then once more from a desktop
# session of another user (nobody, on a display of the test's, without a
# session bus): when the window closes, nothing of that user is left running.
#
# It installs into this machine's real system paths (/usr/local, /etc, /run,
# /var): it refuses to run where Velk is installed already, and removes what
# it installed on any exit.
set -uo pipefail
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root (installs a system service)"
[ ! -d /run/systemd/system ] || skip "this machine runs systemd; the test is for one without"
repo=$(cd "$(dirname "$0")/../.." && pwd)

installed_paths=(/usr/local/sbin/velkvpnd /usr/local/bin/velk /etc/velkvpnd.conf /var/lib/velk
  /usr/local/share/applications/velk.desktop /usr/local/share/icons/hicolor/48x48/apps/velk.png
  /etc/systemd/system/velkvpnd.service /var/log/velkvpnd.log /run/velkvpnd.pid /run/velk-window.pid
  /run/velkvpnd.sock)
for path in "${installed_paths[@]}"; do
  [ ! -e "$path" ] || skip "$path exists: Velk is installed on this machine already (sudo bash scripts/run.sh --remove)"
done
! getent group velkvpn >/dev/null || skip "the group velkvpn exists already"

tmp=$(mktemp -d /tmp/velk-run-test-XXXXXX)
copy=$tmp/velk
run_pid="" xvfb_pid=""
cleanup() {
  set +e
  [ ! -e "$copy/scripts/run.sh" ] || bash "$copy/scripts/run.sh" --remove >/dev/null 2>&1
  if [ -n "$run_pid" ]; then
    kill "$run_pid" 2>/dev/null
    wait "$run_pid" 2>/dev/null
  fi
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# wait_for_window SECONDS: the window's pid from run.sh's pidfile into
# `window` (empty when run.sh, $run_pid, ended first or time ran out).
wait_for_window() {
  window=
  for _ in $(seq $(($1 * 2))); do
    window=$(head -n 1 /run/velk-window.pid 2>/dev/null)
    [ -z "$window" ] || return 0
    kill -0 "$run_pid" 2>/dev/null || return 0
    sleep 0.5
  done
}
# shellcheck source=tests/scripts/checks.sh
. "$repo/tests/scripts/checks.sh"
# What run.sh may touch: /usr/local (all of it) and each path above, with
# their modes, and the group and user files (not their backups).
state() {
  find /usr/local "${installed_paths[@]}" -printf '%p %m\n' 2>/dev/null | sort
  cat /etc/group /etc/gshadow /etc/passwd
}
# Pids whose program is one of the installed ones (a deleted binary included).
installed_programs_running() {
  local exe
  for exe in /proc/[0-9]*/exe; do
    case "$(readlink "$exe" 2>/dev/null)" in
      /usr/local/sbin/velkvpnd* | /usr/local/bin/velk*) echo "${exe//[!0-9]/}" ;;
    esac
  done
}
runs() { [ "$(readlink "/proc/$1/exe" 2>/dev/null)" = "$2" ]; }
gone() { [ ! -e "/proc/$1" ] || [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null)" = Z ]; }

before=$(state)
check "no installed program runs before" test -z "$(installed_programs_running)"
git clone --quiet --no-hardlinks "$repo" "$copy" || exit 1

# As a newcomer: no display, no session bus, no sudo; the window's own files
# go to a home folder of the test's (the page's packages still come from
# npm's download cache). Six build jobs (nproc reads OMP_NUM_THREADS): the
# machine is shared.
mkdir -p "$tmp/home"
npm_cache=${npm_config_cache:-$HOME/.npm}
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u SUDO_USER -u XAUTHORITY \
  HOME="$tmp/home" XDG_CACHE_HOME="$tmp/home/.cache" XDG_CONFIG_HOME="$tmp/home/.config" \
  XDG_DATA_HOME="$tmp/home/.local/share" npm_config_cache="$npm_cache" OMP_NUM_THREADS=6 \
  timeout -k 10 1200 bash "$copy/scripts/run.sh" >"$tmp/run.log" 2>&1 &
run_pid=$!

# Up to 20 minutes for the build, then the window.
wait_for_window 1200
if [ -z "$window" ]; then
  echo "FAILED: run.sh opened no window; its output:" >&2
  tail -n 40 "$tmp/run.log" >&2
  exit 1
fi
sid=$(sed -n 2p /run/velk-window.pid)

# --- while it runs --------------------------------------------------------------
# The tests' tree is not run.sh's: after it, the test commands find their tests.
check "run.sh leaves the tests' build tree (build/default) alone" test ! -e "$copy/build/default"
service=$(cat /run/velkvpnd.pid 2>/dev/null)
check "the service runs from its pidfile" runs "$service" /usr/local/sbin/velkvpnd
for _ in $(seq 50); do [ -S /run/velkvpnd.sock ] && break; sleep 0.1; done
# One framed status request: a 4-byte big-endian length, then the JSON body.
reply=$(printf '\0\0\0\021{"kind":"status"}' | timeout 10 socat -t 5 - UNIX-CONNECT:/run/velkvpnd.sock | tail -c +5)
check "the service answers a status request on its socket" grep -q '^{"kind":"status","status":{"state":"disconnected"' <<<"$reply"
[[ $reply == '{"kind":"status"'* ]] || echo "reply: $reply" >&2

check "the window runs" runs "$window" /usr/local/bin/velk
window_env=$(tr '\0' '\n' <"/proc/$window/environ" 2>/dev/null)
display=$(sed -n 's/^DISPLAY=//p' <<<"$window_env")
xauthority=$(sed -n 's/^XAUTHORITY=//p' <<<"$window_env")
check "the window has a display" test -n "$display"
shown=
for _ in $(seq 100); do
  DISPLAY=$display XAUTHORITY=$xauthority xwininfo -root -tree 2>/dev/null | grep -q '"Velk"' && shown=yes && break
  sleep 0.2
done
check "the window shows on the virtual display" test -n "$shown"
check "the window has a session bus of its own" grep -q '^DBUS_SESSION_BUS_ADDRESS=' <<<"$window_env"
session=$(. "$copy/scripts/lib/install.sh" && velk_session_pids "$sid")
session_programs=$(for p in $session; do readlink "/proc/$p/exe"; done)
check "the window's session holds its virtual X server" grep -q '/Xvfb$' <<<"$session_programs"
check "the window's session holds its bus" grep -q '/dbus-daemon$' <<<"$session_programs"
sleep 2
check "the window is still up after 2 s" runs "$window" /usr/local/bin/velk

# --- the removal ------------------------------------------------------------------
removal=$(timeout 120 bash "$copy/scripts/run.sh" --remove 2>&1)
check "run.sh --remove succeeds" test $? -eq 0
echo "$removal"
for _ in $(seq 100); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
check "run.sh ends when its window is stopped" bash -c "! kill -0 $run_pid 2>/dev/null"
wait "$run_pid" 2>/dev/null
run_pid=
check "the service is stopped" gone "$service"
check "the window is stopped" gone "$window"
left=$(. "$copy/scripts/lib/install.sh" && velk_session_pids "$sid")
check "nothing of the window's session runs" test -z "$left"
[ -z "$left" ] || for p in $left; do echo "left: $p $(readlink "/proc/$p/exe")" >&2; done
check "no installed program runs" test -z "$(installed_programs_running)"
for path in "${installed_paths[@]}"; do check "$path is gone" test ! -e "$path"; done
check "the group velkvpn is gone" bash -c '! getent group velkvpn >/dev/null'
after=$(state)
check "everything is as it was before" test "$after" = "$before"
[ "$after" = "$before" ] || diff <(echo "$before") <(echo "$after") >&2

# --- a desktop user without a session bus ------------------------------------------
user_pids() { ps -u nobody -o pid= | tr -d ' ' | sort; }
nobody_before=$(user_pids)
Xvfb -displayfd 3 -ac -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$tmp/display" ] && break; sleep 0.1; done
env -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XAUTHORITY SUDO_USER=nobody \
  DISPLAY=":$(cat "$tmp/display")" npm_config_cache="$npm_cache" OMP_NUM_THREADS=6 \
  timeout -k 10 900 bash "$copy/scripts/run.sh" >"$tmp/run-desktop.log" 2>&1 &
run_pid=$!
wait_for_window 900
check "the window opens as the desktop user" test "$(ps -o user= -p "${window:-0}" 2>/dev/null)" = nobody
# What GTK and WebKit start while the window comes up (the bus, the
# accessibility services, WebKit's helpers), given the time to start.
sleep 5
opened=$(comm -13 <(echo "$nobody_before") <(user_pids) | wc -l)
check "the window runs with its helpers" test "$opened" -ge 2
[ -z "$window" ] || kill -TERM "$window"
for _ in $(seq 200); do kill -0 "$run_pid" 2>/dev/null || break; sleep 0.1; done
check "run.sh ends when the window closes" bash -c "! kill -0 $run_pid 2>/dev/null"
wait "$run_pid" 2>/dev/null
run_pid=
left=$(comm -13 <(echo "$nobody_before") <(user_pids))
check "nothing of the desktop user is left running after the window" test -z "$left"
[ -z "$left" ] || ps -o pid=,comm= -p "$(paste -sd, <<<"$left")" >&2
check "the desktop user was admitted to the group" bash -c "grep -q '^velkvpn:.*nobody' /etc/group"
bash "$copy/scripts/run.sh" --remove >/dev/null 2>&1
check "run.sh --remove succeeds after the desktop run" test $? -eq 0
kill "$xvfb_pid" 2>/dev/null
wait "$xvfb_pid" 2>/dev/null
xvfb_pid=
after=$(state)
check "everything is as it was before, the user's groups included" test "$after" = "$before"
[ "$after" = "$before" ] || diff <(echo "$before") <(echo "$after") >&2

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] || tail -n 40 "$tmp/run.log" >&2
[ "$failed" -eq 0 ]
