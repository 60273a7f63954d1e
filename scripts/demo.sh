#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The main job: one complete remote-desktop session on this machine, end to end.
#
# Installs what is missing, builds (the build's own progress is shown), starts the development
# gateway on loopback, a virtual X desktop with two monitors and moving content, the host agent
# against that desktop, and prints the browser viewer's address with the host's access
# password as soon as the host is up. Then it drives the terminal test client through its
# menu: list the hosts, connect, watch frames arrive, send a file, leave, and shows the file in
# the host's download folder. Run on a terminal, it then keeps the session open for a browser
# until Ctrl-C; run unattended (standard input not a terminal, as in CI) it keeps the page
# available for DEMO_SECONDS and ends. Everything it started is stopped when it ends or is
# interrupted. The first build takes about 15 minutes on two cores; after it, the host is up
# within seconds.
#
# Environment:
#   DEMO_DISPLAY   which desktop to share: "virtual" (default: a new Xvfb desktop), "current"
#                  (the X display in DISPLAY), or an X display such as ":0" (that desktop is
#                  then shown to the viewers, and a browser viewer can control it)
#   DEMO_PORT      the gateway's port (default: 17070 or the next free one)
#   DEMO_SECONDS   how long frames are watched and, unattended, how long the page stays
#                  available afterwards (default 12)
#   BUILD_DIR      the build folder (default build/release)
#   TOLVEX_LANG=en the programs' operator texts in English (Turkish by default)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD_DIR:-$ROOT/build/release}
WATCH=${DEMO_SECONDS:-12}
CHOICE=${DEMO_DISPLAY:-virtual}
if [ "$CHOICE" = current ]; then
  CHOICE=${DISPLAY:-}
  [ -n "$CHOICE" ] || { echo "DEMO_DISPLAY=current, but DISPLAY is not set"; exit 2; }
fi
INTERACTIVE=0
if [ -t 0 ] && [ -t 1 ]; then INTERACTIVE=1; fi

say() { printf '\n\033[1;36m== %s\033[0m\n' "$*"; }
# Prefixes a program's lines as they arrive (sed -u: no block buffering in a pipe).
tag() { sed -u "s/^/  $1| /"; }

if [ "${DEMO_SKIP_INSTALL:-0}" != 1 ]; then
  say "Installing dependencies (only what is missing)"
  bash scripts/install-deps.sh
fi

# The compiler cache test.sh shares (paths inside the tree hashed relative to it, so a fresh
# clone reuses what an earlier build compiled).
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}" CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=1

say "Building tolvex-remote and tolvex-gateway in $BUILD"
if [ ! -f "$BUILD/build.ninja" ]; then
  echo "  First build: about 15 minutes on two cores (a compiler cache makes later ones quick)."
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
fi
cmake --build "$BUILD" -j "$(nproc)" --target tolvex-remote tolvex-gateway

WORK=$(mktemp -d /tmp/tolvex-demo.XXXXXX)
PIDS=()
cleanup() {
  set +e
  # The host first (it ends when its link ends), then the gateway, then the desktop.
  for ((i = ${#PIDS[@]} - 1; i >= 0; i--)); do
    kill -TERM "${PIDS[$i]}" 2>/dev/null
  done
  sleep 0.5
  for pid in "${PIDS[@]}"; do
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
# Ctrl-C ends an open session normally; earlier it interrupts the demo.
OPEN=0
trap 'echo; if [ "$OPEN" = 1 ]; then exit 0; fi; echo "interrupted"; exit 130' INT TERM

wait_for() {  # wait_for SECONDS COMMAND...
  local until=$((SECONDS + $1)); shift
  until "$@"; do
    if ((SECONDS >= until)); then return 1; fi
    sleep 0.2
  done
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The gateway's loopback port: DEMO_PORT, or the first free one from 17070.
if [ -n "${DEMO_PORT:-}" ]; then
  PORT=$DEMO_PORT
  if port_open "$PORT"; then echo "DEMO_PORT $PORT is already in use"; exit 1; fi
else
  PORT=17070
  while port_open "$PORT"; do PORT=$((PORT + 1)); done
fi
GATEWAY="127.0.0.1:$PORT"

say "Starting the development gateway on $GATEWAY (viewers without a password allowed: local demo)"
"$BUILD/gateway/tolvex-gateway" -listen "$GATEWAY" -state "$WORK/gateway-state" -allow-passwordless-viewers -allow-passwordless-hosts \
  >"$WORK/gateway.log" 2>&1 &
PIDS+=($!)
wait_for 10 port_open "$PORT" || { cat "$WORK/gateway.log"; echo "gateway did not start"; exit 1; }
tag gateway <"$WORK/gateway.log"

if [ "$CHOICE" = virtual ]; then
  # The host must capture this desktop, not the Wayland session the demo may run in.
  unset WAYLAND_DISPLAY
  say "Starting a virtual desktop: Xvfb 1920x1080 with two RandR monitors and moving content"
  Xvfb -displayfd 5 -screen 0 1920x1080x24 -noreset -nolisten tcp +extension RANDR \
    5>"$WORK/displayfd" 2>"$WORK/xvfb.log" &
  PIDS+=($!)
  wait_for 15 test -s "$WORK/displayfd" || { echo "Xvfb did not start"; exit 1; }
  export DISPLAY=":$(head -n1 "$WORK/displayfd")"
  # Two monitors side by side: 1280x1080 on the left, 640x480 on the right.
  xrandr --setmonitor DEMO-LEFT 1280/320x1080/270+0+0 screen >/dev/null
  xrandr --setmonitor DEMO-RIGHT 640/160x480/120+1280+0 none >/dev/null
  xrandr --listmonitors | sed 's/^/  /'
  # Moving content: a clock ticking every second on each monitor, and a background whose
  # colour changes every second.
  xclock -digital -update 1 -geometry 600x80+300+400 >/dev/null 2>&1 &
  PIDS+=($!)
  xclock -update 1 -geometry 300x300+1450+80 >/dev/null 2>&1 &
  PIDS+=($!)
  (while :; do for c in '#203040' '#304050' '#405060' '#305040'; do xsetroot -solid "$c"; sleep 1; done; done) \
    >/dev/null 2>&1 &
  PIDS+=($!)
else
  say "Using the existing X display $CHOICE (DEMO_DISPLAY): the viewer really controls it"
  export DISPLAY=$CHOICE
  unset WAYLAND_DISPLAY
fi

# The host's config.json lives beside its executable: give the host a copy of its own, and a
# home folder whose Downloads folder receives the files.
mkdir -p "$WORK/host" "$WORK/host-home/Downloads" "$WORK/client" "$WORK/client-home/Downloads"
cp "$BUILD/src/app/tolvex-remote" "$WORK/host/tolvex-remote"
cp "$BUILD/src/app/tolvex-remote" "$WORK/client/tolvex-remote"

say "Starting the host agent (TLS to the gateway, certificate trusted on first use)"
HOME="$WORK/host-home" "$WORK/host/tolvex-remote" -mode host -name demo-host -gateway "$GATEWAY" \
  -fps 10 -quality 50 >"$WORK/host.out" 2>"$WORK/host.log" &
PIDS+=($!)
wait_for 20 grep -qE "Bağlantı bekleniyor|Waiting for a viewer" "$WORK/host.log" ||
  { cat "$WORK/host.log"; echo "host did not register"; exit 1; }
tag host <"$WORK/host.log"
HOST_LINES=$(wc -l <"$WORK/host.log")

# The host's access password is in its config.json (the console shows it to the person at the
# machine the same way); the gateway serves the page on its own port.
PASSWORD=$(sed -n 's/.*"password": *"\([^"]*\)".*/\1/p' "$WORK/host/config.json" | head -n1)
PAGE="https://$GATEWAY/?host=demo-host"
show_page() {
  echo "  Browser viewer: $PAGE  (or http://$GATEWAY/?host=demo-host)"
  echo "  Host ID: demo-host   access password: $PASSWORD"
  echo "  The gateway's certificate is self-signed: accept the browser's warning (or start the"
  echo "  gateway with -cert/-key)."
}
say "The host is up"
show_page
echo "  One viewer at a time: the test client goes first, then the session is free for a browser."

# A file to send to the host.
SENDFILE="$WORK/client-home/hello-from-the-viewer.txt"
{
  echo "Merhaba! This file travelled viewer -> gateway -> host in 128 KiB chunks, SHA-256 checked."
  head -c 300000 /dev/urandom | base64
} >"$SENDFILE"

say "Running the test client through its menu: 1 (list), 2 (connect demo-host), a file path, q, 3"
{
  sleep 1; echo 1
  sleep 1; echo 2
  sleep 0.5; echo demo-host
  sleep 2; echo "$SENDFILE"
  sleep "$WATCH"; echo q
  sleep 1; echo 3
} | HOME="$WORK/client-home" stdbuf -oL -eL "$WORK/client/tolvex-remote" -mode client -name demo-viewer \
  -gateway "$GATEWAY" 2>&1 | tag client

say "What the host logged"
tail -n +"$((HOST_LINES + 1))" "$WORK/host.log" | tag host

say "The file in the host's download folder"
RECEIVED="$WORK/host-home/Downloads/TolvexRemote/$(basename "$SENDFILE")"
if [ -f "$RECEIVED" ]; then
  ls -l "$RECEIVED" | sed 's/^/  /'
  sent=$(sha256sum <"$SENDFILE" | cut -d' ' -f1)
  got=$(sha256sum <"$RECEIVED" | cut -d' ' -f1)
  echo "  sent     sha256 $sent"
  echo "  received sha256 $got"
  [ "$sent" = "$got" ] && echo "  identical." || { echo "  DIFFERENT"; exit 1; }
else
  echo "  not found: $RECEIVED"
  exit 1
fi
say "The browser viewer"
status=$( (exec 3<>"/dev/tcp/127.0.0.1/$PORT"; printf 'GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' "$GATEWAY" >&3; head -n1 <&3) | tr -d '\r')
echo "  GET / -> $status"
show_page
if [ "$INTERACTIVE" = 1 ]; then
  echo "  The session stays open until you press Ctrl-C. The host's log follows:"
  OPEN=1
  tail --pid=$$ -n 0 -f "$WORK/host.log" | tag host &
  PIDS+=($!)
  while :; do sleep 3600; done
fi
echo "  The page stays available for ${WATCH}s (DEMO_SECONDS)."
sleep "$WATCH"

say "Demo finished; stopping everything it started"
