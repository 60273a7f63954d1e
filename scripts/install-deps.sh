#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages that building and running tolvex-remote need (enough for the
# demo), with --tests also what the tests drive and the browser tests' npm packages, and with
# --bench the peers of the side-by-side viewer bench (bench/vnc_compare.sh).
# Safe to run again: packages already present are left as they are.
#
#   scripts/install-deps.sh           build, run, demo (Debian's archive only)
#   scripts/install-deps.sh --tests   also compositors, Chromium, Redis, packaging tools, npm
#   scripts/install-deps.sh --tests --bench   also noVNC, websockify, X0tigervnc, x11vnc, xterm
set -euo pipefail

WITH_TESTS=0
WITH_BENCH=0
for arg in "$@"; do
  case "$arg" in
    --tests) WITH_TESTS=1 ;;
    --bench) WITH_BENCH=1 ;;
    *) echo "usage: $0 [--tests] [--bench]" >&2; exit 2 ;;
  esac
done

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config ccache
  # libraries
  libssl-dev nlohmann-json3-dev libfmt-dev libturbojpeg0-dev libjpeg62-turbo-dev libjpeg-turbo-progs libyuv-dev libpng-dev
  libx11-dev libxext-dev libxrandr-dev libxdamage-dev libxfixes-dev libxtst-dev libboost-dev libboost-system-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # Wayland back end: client library, wayland-scanner, xkbcommon, xdg-output XML
  libwayland-dev libwayland-bin libxkbcommon-dev wayland-protocols
  # the cluster's Redis client library
  libhiredis-dev
  # desktop sound: Opus and the PulseAudio client library
  libopus-dev libpulse-dev
  # GNOME and KDE back ends: PipeWire streams, sd-bus, KWin's fake-input protocol XML
  libpipewire-0.3-dev libsystemd-dev plasma-wayland-protocols
  # runtime helpers, and the demo's virtual desktop
  xvfb x11-xserver-utils x11-utils x11-apps xterm xdotool xautomation xclip xsel wl-clipboard openssl
  procps psmisc coreutils
)

# What only the tests need.
TEST_PACKAGES=(
  # clang: its thread-safety analysis, the sanitizer runtimes and the fuzz targets
  clang libclang-rt-14-dev
  # headless wlroots compositor, terminal and screenshot tool the Wayland tests drive
  sway foot grim
  # a compositor without the wlroots protocols (as GNOME and KDE), for the fallback tests
  weston
  # GNOME: headless mutter, pipewire and wireplumber on a private bus, GStreamer's test source
  # for the PipeWire consumer, wev as a test client; KDE: a headless KWin
  mutter dbus pipewire pipewire-bin wireplumber
  gstreamer1.0-tools gstreamer1.0-pipewire gstreamer1.0-plugins-base wev kwin-wayland
  # the desktop portal's stand-in (a D-Bus service in Python), and the real portal with its
  # wlroots back end on headless sway (the relay in front of sway is Python too)
  python3 python3-dbus python3-gi xdg-desktop-portal xdg-desktop-portal-wlr
  # Debian packages and their checks: dpkg-shlibdeps, lintian, systemd-analyze, man, desktop-file-validate
  dpkg-dev lintian systemd man-db groff-base desktop-file-utils
  # the browser viewer's tests: headless Chromium driven from Node
  chromium nodejs
  # the gateway cluster's tests: Redis and HAProxy
  redis-server haproxy
  # the sound tests' own sound server
  pipewire pipewire-pulse pipewire-bin wireplumber pulseaudio-utils dbus sox
)
# The peers of the side-by-side viewer bench (run as peers only), and its terminal.
BENCH_PACKAGES=(novnc websockify tigervnc-scraping-server x11vnc xterm)
if [ "$WITH_TESTS" = 1 ]; then PACKAGES+=("${TEST_PACKAGES[@]}"); fi
if [ "$WITH_BENCH" = 1 ]; then PACKAGES+=("${BENCH_PACKAGES[@]}"); fi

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

if [ "$WITH_TESTS" != 1 ]; then exit 0; fi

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
