#!/usr/bin/env bash
# Installs every Debian package the build, the programs and the tests need,
# skipping the ones already present. Safe to run again.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git ca-certificates clang-format-14
  # coverage-guided fuzzing (libFuzzer with the sanitizers)
  clang-19 libclang-rt-19-dev
  # libraries
  libboost1.81-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev openssl libsodium-dev libsecret-1-dev libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libgtest-dev libgmock-dev googletest libcpp-httplib-dev
  # page build and browser tests
  chromium webkit2gtk-driver xvfb xauth
  # host tools the engine drives, and real peers for tests
  iproute2 nftables procps iputils-ping kmod
  wireguard-go wireguard-tools shadowsocks-libev openvpn
  ocserv openconnect vpnc-scripts
  gnome-keyring dbus dbus-x11 libsecret-tools
  # test and benchmark tools
  curl socat iperf3 tcpdump util-linux shellcheck desktop-file-utils x11-utils
  # the menu entry's icon sizes (scripts/run.sh)
  libgdk-pixbuf2.0-bin
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

# Node.js may come from another packaging that bundles npm; only fall back
# to Debian's when no npm is on the path at all.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get -o DPkg::Lock::Timeout=300 update -qq
  apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "${missing[@]}"
fi
