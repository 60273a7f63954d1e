#!/usr/bin/env bash
# The main job: one complete remote-desktop session on this machine, end to end.
#
# Installs what is missing, builds, starts the development gateway on loopback, a virtual
# X desktop with two monitors and moving content (unless DISPLAY is already set), the host
# agent against that desktop, and then drives the terminal test client through its menu:
# list the hosts, connect, watch frames arrive, send a file, leave. At the end it shows the
# file in the host's download folder. Everything it started is stopped when it ends or is
# interrupted. Runs unattended in well under a minute (after the first build).
#
# Then it prints the address of the browser viewer the gateway serves, with the host's access
# password, and keeps everything running for DEMO_SECONDS so a browser can take the session.
#
# Environment: BUILD_DIR (default build/release), DEMO_SECONDS (how long frames are watched,
# and how long the page stays available afterwards; default 12), DISPLAY (use that desktop
# instead of a virtual one).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=${BUILD_DIR:-$ROOT/build/release}
WATCH=${DEMO_SECONDS:-12}

say() { printf '\n\033[1;36m== %s\033[0m\n' "$*"; }

say "Installing dependencies (only what is missing)"
bash scripts/install-deps.sh

say "Building tolvex-remote and tolvex-gateway in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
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
trap 'echo "interrupted"; exit 130' INT TERM

wait_for() {  # wait_for SECONDS COMMAND...
  local until=$((SECONDS + $1)); shift
  until "$@"; do
    if ((SECONDS >= until)); then return 1; fi
    sleep 0.2
  done
}
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# A free loopback port for the gateway.
PORT=17070
while port_open "$PORT"; do PORT=$((PORT + 1)); done
GATEWAY="127.0.0.1:$PORT"

say "Starting the development gateway on $GATEWAY (viewers without a password allowed: local demo)"
"$BUILD/gateway/tolvex-gateway" -listen "$GATEWAY" -state "$WORK/gateway-state" -allow-passwordless-viewers -allow-passwordless-hosts \
  >"$WORK/gateway.log" 2>&1 &
PIDS+=($!)
wait_for 10 port_open "$PORT" || { cat "$WORK/gateway.log"; echo "gateway did not start"; exit 1; }
sed 's/^/  gateway| /' "$WORK/gateway.log"

if [ -z "${DISPLAY:-}" ]; then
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
  say "Using the existing desktop DISPLAY=$DISPLAY"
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
wait_for 20 grep -q "Bağlantı bekleniyor" "$WORK/host.log" || { cat "$WORK/host.log"; echo "host did not register"; exit 1; }
sed 's/^/  host| /' "$WORK/host.log"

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
} | HOME="$WORK/client-home" "$WORK/client/tolvex-remote" -mode client -name demo-viewer -gateway "$GATEWAY" 2>&1 |
  sed 's/^/  client| /'

say "What the host logged"
sed 's/^/  host| /' "$WORK/host.log" | tail -n +12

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
# The host's access password is in its config.json (the console shows it to the person at the
# machine the same way); the gateway serves the page on its own port.
PASSWORD=$(sed -n 's/.*"password": *"\([^"]*\)".*/\1/p' "$WORK/host/config.json" | head -n1)
PAGE="https://$GATEWAY/?host=demo-host"
status=$( (exec 3<>"/dev/tcp/127.0.0.1/$PORT"; printf 'GET / HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n' "$GATEWAY" >&3; head -n1 <&3) | tr -d '\r')
echo "  GET / -> $status"
echo "  Open $PAGE  (or http://$GATEWAY/?host=demo-host)"
echo "  The gateway's certificate is self-signed: accept the browser's warning, or start the gateway"
echo "  with -cert/-key. Access password of demo-host: $PASSWORD"
echo "  The page stays available for ${WATCH}s (DEMO_SECONDS)."
sleep "$WATCH"

say "Demo finished; stopping everything it started"
