#!/usr/bin/env bash
# Installs every Debian package that building, testing and running tolvex-remote needs.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache clang libclang-rt-14-dev
  # libraries
  libssl-dev nlohmann-json3-dev libfmt-dev libturbojpeg0-dev libjpeg62-turbo-dev libjpeg-turbo-progs libyuv-dev
  libx11-dev libxext-dev libxrandr-dev libxdamage-dev libxfixes-dev libxtst-dev libboost-dev libboost-system-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # Wayland back end: client library, wayland-scanner, xkbcommon, xdg-output XML
  libwayland-dev libwayland-bin libxkbcommon-dev wayland-protocols
  # runtime helpers and what the tests drive for real
  xvfb x11-xserver-utils x11-utils x11-apps xdotool xautomation xclip xsel wl-clipboard openssl
  procps psmisc
  # headless wlroots compositor, terminal and screenshot tool the Wayland tests drive
  sway foot grim
  # a compositor without the wlroots protocols (as GNOME and KDE), for the fallback tests
  weston
  # GNOME back end: PipeWire streams and sd-bus; headless mutter, pipewire and wireplumber on
  # a private bus, GStreamer's test source for the PipeWire consumer, wev as a test client
  libpipewire-0.3-dev libsystemd-dev mutter dbus pipewire pipewire-bin wireplumber
  gstreamer1.0-tools gstreamer1.0-pipewire gstreamer1.0-plugins-base wev
  # KDE: KWin's fake-input protocol XML; a headless KWin for the tests
  plasma-wayland-protocols kwin-wayland
  # Debian packages and their checks: dpkg-shlibdeps, lintian, systemd-analyze, man
  dpkg-dev lintian systemd man-db groff-base
  # the browser viewer's tests: headless Chromium driven from Node
  chromium nodejs
  # the gateway cluster: Redis client library; Redis and HAProxy for its tests
  libhiredis-dev redis-server haproxy
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm comes with Debian's nodejs as its own package, or inside other Node builds.
if ! command -v npm >/dev/null 2>&1; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
fi

# puppeteer-core for the browser tests, exactly as pinned in the lock file.
BROWSER_TESTS="$(dirname "$0")/../tests/browser"
if [ ! -d "$BROWSER_TESTS/node_modules/puppeteer-core" ]; then
  (cd "$BROWSER_TESTS" && npm ci --no-audit --no-fund --loglevel=error)
fi
