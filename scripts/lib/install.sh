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

# The service program and its setting (kept when present).
velk_install_service() { # BUILD_DIR ROOT
  local build=$1 root=$2
  install -D -m 0755 "$build/src/bin/velkvpnd/velkvpnd" "$root/usr/local/sbin/velkvpnd"
  [ -e "$root/etc/velkvpnd.conf" ] || install -D -m 0644 packaging/velkvpnd.conf "$root/etc/velkvpnd.conf"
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
      *[!0-9]*) groupadd "${prefix[@]}" --system "$group" ;;
      *) echo "velkvpnd.conf names group id $group, which does not exist: not creating it" >&2; return 0 ;;
    esac
  fi
  [ -n "$user" ] && [ "$user" != root ] || return 0
  if velk_group_line "$group" "$root" | cut -d: -f4 | tr ',' '\n' | grep -qx -- "$user"; then
    return 0
  fi
  usermod "${prefix[@]}" -a -G "$(velk_group_line "$group" "$root" | cut -d: -f1)" -- "$user"
  echo "added $user to the group $group (takes effect at the next login; this run's window has it already)"
}

velk_group_line() { # NAME_OR_ID ROOT
  awk -F: -v g="$1" '$1 == g || $3 == g { print; found = 1; exit } END { exit !found }' "$2/etc/group"
}

# The desktop program, its menu entry and its icon in the sizes of the icon
# theme (scaled from the page's own icon).
velk_install_desktop() { # BUILD_DIR ROOT
  local build=$1 root=$2 size icons="$2/usr/local/share/icons/hicolor"
  install -D -m 0755 "$build/main/velk" "$root/usr/local/bin/velk"
  for size in 48 64 128 256; do
    install -d "$icons/${size}x${size}/apps"
    gdk-pixbuf-thumbnailer -s "$size" ui/src/assets/VelkIcon.png "$icons/${size}x${size}/apps/velk.png"
  done
  install -D -m 0644 /dev/stdin "$root/usr/local/share/applications/velk.desktop" <<ENTRY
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
  if [ "$root" = / ]; then
    update-desktop-database -q /usr/local/share/applications 2>/dev/null || true
    gtk-update-icon-cache -q -t /usr/local/share/icons/hicolor 2>/dev/null || true
  fi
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
