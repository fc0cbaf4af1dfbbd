# shellcheck shell=bash
# Pieces of scripts/run.sh (and scripts/try.sh), sourced by them and by their
# test. Every install path is under ROOT ("/" on a real machine), so a test
# can run each piece against a temporary folder.

# Ends the script unless it runs as root. SCRIPT is its name, WHY what needs root.
velk_require_root() { # SCRIPT WHY
  if [ "$(id -u)" -ne 0 ]; then
    echo "$1 $2: run it with sudo (sudo bash scripts/$1)" >&2
    exit 1
  fi
}
# The desktop user who ran the script through sudo; empty for root itself.
velk_desktop_user() {
  [ "${SUDO_USER:-root}" = root ] || printf '%s\n' "$SUDO_USER"
}

# What run.sh installed, one "KIND VALUE" a line, so that its removal takes
# away exactly that and nothing that was there before: "file PATH", "dir PATH"
# (a folder it created; removed when empty), "group NAME" (a group it
# created), "member USER GROUP" (a membership it added). Paths are those of
# the real machine, without ROOT.
velk_manifest() { # ROOT
  printf '%s\n' "${1%/}/var/lib/velk/installed"
}
velk_note() { # ROOT KIND VALUE...
  local root=${1%/} manifest line d new_dirs=()
  manifest=$(velk_manifest "$1")
  shift
  line="$*"
  if [ ! -e "$manifest" ]; then
    # The manifest's own folders come first.
    mapfile -t new_dirs < <(velk_missing_dirs "$(dirname "$manifest")")
    mkdir -p "$(dirname "$manifest")"
    for d in "${new_dirs[@]}"; do printf 'dir %s\n' "${d#"$root"}"; done >"$manifest"
  fi
  grep -qxF -- "$line" "$manifest" || printf '%s\n' "$line" >>"$manifest"
}
# The folders on the way to DIR that do not exist, outermost first.
velk_missing_dirs() { # DIR
  local dir=$1 missing=()
  while [ ! -e "$dir" ]; do
    missing=("$dir" "${missing[@]}")
    dir=$(dirname "$dir")
  done
  [ ${#missing[@]} -eq 0 ] || printf '%s\n' "${missing[@]}"
}
# Notes each missing folder on the way to DIR, before it is made. Call it
# before creating anything inside DIR.
velk_note_new_dirs() { # ROOT DIR
  local root=${1%/} d dirs=()
  mapfile -t dirs < <(velk_missing_dirs "$2")
  for d in "${dirs[@]}"; do velk_note "$root/" dir "${d#"$root"}"; done
}
# install -D SOURCE to ROOT/PATH with MODE, noted.
velk_install_file() { # ROOT MODE SOURCE PATH
  local root=${1%/} dest=${1%/}$4
  velk_note_new_dirs "$root/" "$(dirname "$dest")"
  install -D -m "$2" "$3" "$dest"
  velk_note "$root/" file "$4"
}

# The service program and its setting (kept when present; noted only when
# this installed it).
velk_install_service() { # BUILD_DIR ROOT
  local build=$1 root=$2
  velk_install_file "$root" 0755 "$build/src/bin/velkvpnd/velkvpnd" /usr/local/sbin/velkvpnd
  [ -e "$root/etc/velkvpnd.conf" ] || velk_install_file "$root" 0644 packaging/velkvpnd.conf /etc/velkvpnd.conf
}

# The group from the setting (velkvpn unless it names another), created when
# missing, with USER added to it. Only a real user other than root is added:
# root is always admitted.
velk_admit_user() { # USER ROOT
  local user=$1 root=$2 group prefix=()
  group=$(sed -n 's/#.*//; s/^[[:space:]]*allowed_group[[:space:]]*=[[:space:]]*\([^[:space:]]*\).*/\1/p' \
    "$root/etc/velkvpnd.conf" 2>/dev/null | tail -n 1)
  group=${group:-velkvpn}
  [ "$root" = / ] || prefix=(--prefix "$root")
  if ! velk_group_line "$group" "$root" >/dev/null; then
    case "$group" in
      *[!0-9]*) groupadd "${prefix[@]}" --system "$group" && velk_note "$root" group "$group" ;;
      *) echo "velkvpnd.conf names group id $group, which does not exist: not creating it" >&2; return 0 ;;
    esac
  fi
  [ -n "$user" ] && [ "$user" != root ] || return 0
  if velk_group_line "$group" "$root" | cut -d: -f4 | tr ',' '\n' | grep -qx -- "$user"; then
    return 0
  fi
  group=$(velk_group_line "$group" "$root" | cut -d: -f1)
  usermod "${prefix[@]}" -a -G "$group" -- "$user"
  velk_note "$root" member "$user" "$group"
  echo "added $user to the group $group (takes effect at the next login; this run's window has it already)"
}

velk_group_line() { # NAME_OR_ID ROOT
  awk -F: -v g="$1" '$1 == g || $3 == g { print; found = 1; exit } END { exit !found }' "$2/etc/group"
}

# The desktop program, its menu entry and its icon in the sizes of the icon
# theme (scaled from the page's own icon).
velk_install_desktop() { # BUILD_DIR ROOT
  local build=$1 root=${2%/} size icon apps=${2%/}/usr/local/share/applications
  velk_install_file "$root/" 0755 "$build/main/velk" /usr/local/bin/velk
  for size in 48 64 128 256; do
    icon=/usr/local/share/icons/hicolor/${size}x${size}/apps/velk.png
    velk_note_new_dirs "$root/" "$root$(dirname "$icon")"
    install -d "$root$(dirname "$icon")"
    gdk-pixbuf-thumbnailer -s "$size" ui/src/assets/VelkIcon.png "$root$icon"
    velk_note "$root/" file "$icon"
  done
  velk_install_file "$root/" 0644 /dev/stdin /usr/local/share/applications/velk.desktop <<ENTRY
[Desktop Entry]
Type=Application
Version=1.0
Name=Velk
GenericName=VPN client
Comment=Connect to a VPN server
Exec=/usr/local/bin/velk
Icon=velk
Terminal=false
Categories=Network;
Keywords=VPN;WireGuard;OpenVPN;Shadowsocks;OpenConnect;
StartupWMClass=velk
ENTRY
  if [ "$root" = "" ]; then
    # The menu's and the icon theme's caches: noted when these made them.
    [ -e "$apps/mimeinfo.cache" ] || velk_note / file /usr/local/share/applications/mimeinfo.cache
    [ -e /usr/local/share/icons/hicolor/icon-theme.cache ] ||
      velk_note / file /usr/local/share/icons/hicolor/icon-theme.cache
    velk_refresh_caches
  fi
}
velk_refresh_caches() {
  [ ! -d /usr/local/share/applications ] ||
    update-desktop-database -q /usr/local/share/applications 2>/dev/null || true
  [ ! -d /usr/local/share/icons/hicolor ] ||
    gtk-update-icon-cache -q -t /usr/local/share/icons/hicolor 2>/dev/null || true
}

# Takes away everything the manifest notes: files, then memberships and
# groups, then the folders it made (deepest first, only when empty), then the
# manifest itself. What was on the machine before run.sh stays.
velk_remove_installed() { # ROOT
  local root=${1%/} manifest kind a b line prefix=() files=() dirs=() groups=() members=() i
  manifest=$(velk_manifest "$1")
  if [ ! -e "$manifest" ]; then
    echo "nothing installed by run.sh to remove (no $manifest)"
    return 0
  fi
  while read -r kind a b; do
    case "$kind" in
      file) files+=("$a") ;;
      dir) dirs+=("$a") ;;
      group) groups+=("$a") ;;
      member) members+=("$a $b") ;;
    esac
  done <"$manifest"
  [ -z "$root" ] || prefix=(--prefix "$root")
  for a in "${files[@]}"; do rm -f -- "$root$a"; done
  for line in "${members[@]}"; do
    a=${line% *} b=${line#* }
    # A membership in a group that is removed below goes with the group.
    printf '%s\n' "${groups[@]}" | grep -qxF -- "$b" && continue
    velk_group_line "$b" "$root" | cut -d: -f4 | tr ',' '\n' | grep -qxF -- "$a" || continue
    usermod "${prefix[@]}" -r -G "$b" -- "$a" && echo "removed $a from the group $b"
  done
  for a in "${groups[@]}"; do
    velk_group_line "$a" "$root" >/dev/null || continue
    groupdel "${prefix[@]}" -- "$a" && echo "removed the group $a"
  done
  rm -f -- "$manifest"
  for ((i = ${#dirs[@]} - 1; i >= 0; i--)); do
    rmdir -- "$root${dirs[i]}" 2>/dev/null || [ ! -e "$root${dirs[i]}" ] ||
      echo "kept ${dirs[i]}: it holds files run.sh did not install"
  done
  [ -n "$root" ] || velk_refresh_caches
}

# A service started in the background (no service manager), remembered by its
# pid: stopping it never touches another process of the same name.
velk_stop_background() { # PIDFILE PROGRAM
  [ -e "$1" ] || return 0
  start-stop-daemon --stop --quiet --pidfile "$1" --exec "$2" --retry TERM/10/KILL/5 || true
  rm -f "$1"
}
velk_start_background() { # PIDFILE LOG PROGRAM [ARGS...]
  local pidfile=$1 log=$2
  shift 2
  start-stop-daemon --start --quiet --background --make-pidfile --pidfile "$pidfile" --output "$log" \
    --exec "$1" -- "${@:2}"
}

# The window runs in a session of its own (setsid): the window, its own
# session bus, the keyring and accessibility services that bus starts and a
# virtual X server all share that session id, which any process can read in
# /proc (unlike another user's environment). After the window they are ended
# by pid, found through that id.
velk_sid_of() { # PID (nothing when it is gone)
  sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f4
  return 0
}
velk_session_pids() { # SID
  [ -n "$1" ] || return 0
  cat /proc/[0-9]*/stat 2>/dev/null | sed 's/ (.*) / /' | awk -v sid="$1" '$5 == sid { print $1 }'
}
velk_argv0() { # PID
  tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | head -n 1
}
# The pid of PROGRAM (as started) in the session, once it runs.
velk_window_pid() { # SID PROGRAM
  local pid
  for pid in $(velk_session_pids "$1"); do
    if [ "$(velk_argv0 "$pid")" = "$2" ]; then
      printf '%s\n' "$pid"
      return 0
    fi
  done
  return 1
}
# SIGTERM to every process of the session, SIGKILL to those left after 3 s.
# Never the session of the caller.
velk_end_session() { # SID
  local pids
  [ -n "$1" ] && [ "$1" != "$(velk_sid_of $$)" ] || return 0
  mapfile -t pids < <(velk_session_pids "$1")
  [ ${#pids[@]} -gt 0 ] || return 0
  kill -TERM "${pids[@]}" 2>/dev/null || true
  for _ in $(seq 30); do
    mapfile -t pids < <(velk_session_pids "$1")
    [ ${#pids[@]} -gt 0 ] || return 0
    sleep 0.1
  done
  kill -KILL "${pids[@]}" 2>/dev/null || true
}
# The window's pidfile holds its pid, then its session id. Stops that window
# (only while that pid is PROGRAM in that session) and ends its session.
velk_stop_window() { # PIDFILE PROGRAM
  [ -e "$1" ] || return 0
  local pid sid
  pid=$(sed -n 1p "$1")
  sid=$(sed -n 2p "$1")
  if [ -n "$pid" ] && [ "$(velk_sid_of "$pid")" = "$sid" ] && [ "$(velk_argv0 "$pid")" = "$2" ]; then
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 50); do [ -e "/proc/$pid" ] || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
  velk_end_session "$sid"
  rm -f "$1"
}

# The environment the window needs in USER's desktop session, one NAME=value
# a line; nothing of root's own environment besides the display settings
# that sudo kept. RUNTIME_DIR is the user's /run/user/UID.
velk_window_env() { # USER RUNTIME_DIR
  local user=$1 runtime=$2 home
  home=$(getent passwd "$user" | cut -d: -f6)
  printf '%s\n' "HOME=$home" "USER=$user" "LOGNAME=$user" "PATH=/usr/local/bin:/usr/bin:/bin" "LANG=${LANG:-C.UTF-8}"
  [ -n "${DISPLAY:-}" ] && printf 'DISPLAY=%s\n' "$DISPLAY"
  [ -n "${XAUTHORITY:-}" ] && printf 'XAUTHORITY=%s\n' "$XAUTHORITY"
  if [ -d "$runtime" ]; then
    printf 'XDG_RUNTIME_DIR=%s\n' "$runtime"
    local wayland=${WAYLAND_DISPLAY:-}
    [ -n "$wayland" ] || [ ! -S "$runtime/wayland-0" ] || wayland="wayland-0"
    [ -z "$wayland" ] || printf 'WAYLAND_DISPLAY=%s\n' "$wayland"
    [ ! -S "$runtime/bus" ] || printf 'DBUS_SESSION_BUS_ADDRESS=unix:path=%s\n' "$runtime/bus"
  fi
  local name
  for name in XDG_CURRENT_DESKTOP XDG_SESSION_TYPE XDG_SESSION_DESKTOP; do
    [ -z "${!name:-}" ] || printf '%s=%s\n' "$name" "${!name}"
  done
}

# True when the environment lines name a display to show a window on.
velk_env_has_display() {
  grep -qE '^(DISPLAY|WAYLAND_DISPLAY)=' <<<"$1"
}
