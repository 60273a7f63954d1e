#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The Debian packages as an administrator meets them, on this machine:
#   1. build tolvex-remote and tolvex-gateway with CPack; check their fields and run lintian
#      (no errors; every tag is printed);
#   2. install both with apt-get (no systemd needs to run), check the installed versions and
#      `systemd-analyze verify` both units;
#   3. start the installed gateway on a loopback port and the installed host agent on a
#      virtual desktop, each with the command line of its systemd unit, as an unprivileged
#      user; the installed test client lists the host, connects and gets a frame; a headless
#      KWin with its permission checks on trusts the installed agent (its .desktop file);
#   4. install again over themselves (the upgrade path of the maintainer scripts);
#   5. remove both (only configuration stays), purge both (nothing stays).
# The machine is left as it was found: anything whose name holds "tolvex" under /etc, /usr
# and /var/lib is compared before and after.
#
# Usage: package_test.sh BUILD_DIR VERSION
# Exits 77 (skipped, with the reason) when not root, when a tool is missing, or when a
# tolvex package is already known to dpkg: the test never touches someone's installation.
set -euo pipefail
BUILD=$1 VERSION=$2
PKGS=(tolvex-remote tolvex-gateway)
NOBODY=(setpriv --reuid=65534 --regid=65534 --clear-groups)

skip() { echo "SKIPPED: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "needs root: it installs and removes real packages"
for tool in dpkg dpkg-deb dpkg-shlibdeps cpack lintian systemd-analyze man Xvfb setpriv; do
  command -v "$tool" >/dev/null || skip "$tool is missing (bash scripts/install-deps.sh --tests)"
done
for p in "${PKGS[@]}"; do
  st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ -z "$st" ] || [ "$st" = not-installed ] || skip "$p is already on this machine ($st); it is left alone"
done

WORK=$(mktemp -d /tmp/tolvex-package-test.XXXXXX)
chmod 755 "$WORK"
PIDS=()
TOUCHED=0
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
fatal() { echo "FAIL: $*"; exit 1; }

cleanup() {
  set +e
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${PIDS[@]}"; do
    for _ in $(seq 20); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  if [ "$TOUCHED" = 1 ]; then dpkg --purge "${PKGS[@]}" >/dev/null 2>&1; fi
  rm -rf "$WORK"
}
trap cleanup EXIT

leftovers() { find /etc /usr /var/lib -name '*tolvex*' 2>/dev/null | sort; }

wait_for() {  # wait_for SECONDS COMMAND...
  local until=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < until)) || return 1
    sleep 0.2
  done
}

# dpkg, waiting up to two minutes while another package tool holds its lock.
dpkg_run() {
  local out
  for _ in $(seq 60); do
    if out=$(dpkg "$@" 2>&1); then return 0; fi
    if ! grep -qi "lock" <<<"$out"; then printf '%s\n' "$out"; return 1; fi
    sleep 2
  done
  printf '%s\n' "$out"
  return 1
}

# The command line of a unit's ExecStart=, expanded as systemd does: "${NAME}" is one word
# (also when empty), "$NAME" splits into words (none when empty), %S is the state root.
# The values come from the associative array UNITENV; the result is the array CMD.
declare -A UNITENV
expand_exec() {
  local line word
  line=$(sed -n 's/^ExecStart=//p' "$1")
  CMD=()
  set -f
  for word in $line; do
    if [[ $word =~ ^\$\{([A-Z_]+)\}$ ]]; then
      CMD+=("${UNITENV[${BASH_REMATCH[1]}]-}")
    elif [[ $word =~ ^\$([A-Z_]+)$ ]]; then
      # shellcheck disable=SC2206
      CMD+=(${UNITENV[${BASH_REMATCH[1]}]-})
    else
      CMD+=("${word//%S/${UNITENV[%S]-}}")
    fi
  done
  set +f
}

BEFORE=$(leftovers)

# 1. Build and inspect the packages.
echo "== building the packages"
cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$WORK/pkgs" >"$WORK/cpack.log" 2>&1 ||
  { cat "$WORK/cpack.log"; fatal "cpack failed"; }
REMOTE_DEB=$WORK/pkgs/tolvex-remote_${VERSION}_$(dpkg --print-architecture).deb
GATEWAY_DEB=$WORK/pkgs/tolvex-gateway_${VERSION}_$(dpkg --print-architecture).deb
[ -f "$REMOTE_DEB" ] && [ -f "$GATEWAY_DEB" ] || { ls -l "$WORK/pkgs"; fatal "the two packages were not made"; }

for deb in "$REMOTE_DEB" "$GATEWAY_DEB"; do
  [ "$(dpkg-deb -f "$deb" Version)" = "$VERSION" ] || fail "$deb: version $(dpkg-deb -f "$deb" Version)"
  # Library dependencies computed from the binaries.
  depends=$(dpkg-deb -f "$deb" Depends)
  grep -q "libc6 (>=" <<<"$depends" && grep -q "libssl3" <<<"$depends" || fail "$deb: Depends: $depends"
done
grep -q "libturbojpeg0" <<<"$(dpkg-deb -f "$REMOTE_DEB" Depends)" || fail "tolvex-remote does not depend on libturbojpeg0"
[ "$(dpkg-deb -f "$REMOTE_DEB" Recommends)" = "xdotool, xautomation, xclip | wl-clipboard" ] ||
  fail "tolvex-remote Recommends: $(dpkg-deb -f "$REMOTE_DEB" Recommends)"
[ "$(dpkg-deb --ctrl-tarfile "$GATEWAY_DEB" | tar -xO ./conffiles)" = /etc/default/tolvex-gateway ] ||
  fail "tolvex-gateway: /etc/default/tolvex-gateway is not a conffile"

echo "== lintian"
lintian_out=$(lintian --fail-on error --display-info "$REMOTE_DEB" "$GATEWAY_DEB" 2>&1) || fail "lintian found errors"
grep -v "running with root privileges" <<<"$lintian_out" || true

# 2. Install.
echo "== installing"
TOUCHED=1
# As the README says: apt resolves the dependencies (all present here, since the programs were
# built on this machine; recommended packages are not pulled in, so nothing else changes).
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=120 \
  "$REMOTE_DEB" "$GATEWAY_DEB" >"$WORK/apt.log" 2>&1 || { cat "$WORK/apt.log"; fatal "apt-get install failed"; }
for p in "${PKGS[@]}"; do
  [ "$(dpkg-query -W -f='${Version} ${db:Status-Status}' "$p")" = "$VERSION installed" ] ||
    fail "$p: $(dpkg-query -W -f='${Version} ${db:Status-Status}' "$p")"
  [ "$(/usr/bin/$p -version)" = "$p $VERSION" ] || fail "/usr/bin/$p -version: $(/usr/bin/$p -version)"
  [ "$(man -w "$p")" = "/usr/share/man/man1/$p.1.gz" ] || fail "man -w $p: $(man -w "$p" 2>&1)"
done
GATEWAY_UNIT=/usr/lib/systemd/system/tolvex-gateway.service
REMOTE_UNIT=/usr/lib/systemd/user/tolvex-remote.service
out=$(systemd-analyze verify "$GATEWAY_UNIT" 2>&1) && [ -z "$out" ] || fail "systemd-analyze verify $GATEWAY_UNIT: $out"
mkdir -m 700 "$WORK/runtime"
out=$(XDG_RUNTIME_DIR=$WORK/runtime systemd-analyze --user verify "$REMOTE_UNIT" 2>&1) && [ -z "$out" ] ||
  fail "systemd-analyze --user verify $REMOTE_UNIT: $out"
# KWin trusts the executable the installed .desktop file names, for the protocols it lists.
DESKTOP=/usr/share/applications/tolvex-remote.desktop
grep -qx 'Exec=/usr/bin/tolvex-remote' "$DESKTOP" || fail "$DESKTOP: no Exec=/usr/bin/tolvex-remote"
grep -qx 'X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input,zkde_screencast_unstable_v1' "$DESKTOP" ||
  fail "$DESKTOP: the KWin interfaces are not listed"
out=$(desktop-file-validate "$DESKTOP" 2>&1) && [ -z "$out" ] || fail "desktop-file-validate $DESKTOP: $out"

# 3. The installed programs, started as their units start them, as an unprivileged user.
echo "== running the installed programs"
mkdir -p "$WORK/state" "$WORK/home/Downloads"
chown 65534:65534 "$WORK/state" "$WORK/home" "$WORK/home/Downloads"
RUN_ENV=(env -i "HOME=$WORK/home" "PATH=/usr/bin:/bin" "LANG=C.UTF-8")
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
PORT=17170
while port_open "$PORT"; do PORT=$((PORT + 1)); done

# The test client sends no password: this loopback gateway admits such viewers.
UNITENV=([TOLVEX_GATEWAY_LISTEN]="127.0.0.1:$PORT" [TOLVEX_GATEWAY_OPTIONS]="-allow-passwordless-viewers"
         [%S]="$WORK/state")
expand_exec "$GATEWAY_UNIT"
[ "${CMD[0]}" = /usr/bin/tolvex-gateway ] || fail "gateway unit runs ${CMD[*]}"
echo "gateway: ${CMD[*]}"
"${RUN_ENV[@]}" "${NOBODY[@]}" "${CMD[@]}" >"$WORK/gateway.log" 2>&1 &
GATEWAY_PID=$!
PIDS+=("$GATEWAY_PID")
wait_for 20 grep -q "TLS fingerprint" "$WORK/gateway.log" || { cat "$WORK/gateway.log"; fatal "the gateway did not start"; }
[ -s "$WORK/state/tolvex-gateway/gateway-key.pem" ] || fail "no certificate in the state folder"

"${NOBODY[@]}" Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp 5>"$WORK/displayfd" 2>"$WORK/xvfb.log" &
PIDS+=($!)
wait_for 20 test -s "$WORK/displayfd" || { cat "$WORK/xvfb.log"; fatal "Xvfb did not start"; }
DISPLAY_NAME=":$(head -n1 "$WORK/displayfd")"

# The user unit with an empty TOLVEX_NAME: the host registers under the machine's name.
UNITENV=([TOLVEX_GATEWAY]="127.0.0.1:$PORT" [TOLVEX_NAME]="" [TOLVEX_OPTIONS]="-fps 5 -quality 40")
expand_exec "$REMOTE_UNIT"
[ "${CMD[0]}" = /usr/bin/tolvex-remote ] || fail "host unit runs ${CMD[*]}"
echo "host: ${CMD[*]}"
"${RUN_ENV[@]}" "DISPLAY=$DISPLAY_NAME" "${NOBODY[@]}" "${CMD[@]}" >"$WORK/host.log" 2>&1 &
HOST_PID=$!
PIDS+=("$HOST_PID")
wait_for 30 grep -q "Bağlantı bekleniyor" "$WORK/host.log" || { cat "$WORK/host.log"; fatal "the host did not register"; }
grep -q "TOFU:" "$WORK/host.log" || fail "the host did not use TLS"
HOST_ID=$(hostname)

mkfifo "$WORK/client.in"
"${RUN_ENV[@]}" "${NOBODY[@]}" /usr/bin/tolvex-remote -mode client -gateway "127.0.0.1:$PORT" -name pkg-viewer \
  <"$WORK/client.in" >"$WORK/client.log" 2>&1 &
CLIENT_PID=$!
PIDS+=("$CLIENT_PID")
exec 7>"$WORK/client.in"
echo 1 >&7
wait_for 20 grep -qF "1. $HOST_ID (" "$WORK/client.log" || fail "the host list lacks $HOST_ID"
printf '2\n%s\n' "$HOST_ID" >&7
wait_for 30 grep -q "Frame #1 alındı" "$WORK/client.log" || fail "no frame reached the client"
printf 'q\n' >&7
wait_for 20 grep -q "Bağlantı kapatılıyor" "$WORK/client.log" || true
printf '3\n' >&7
exec 7>&-
wait_for 20 bash -c "! kill -0 $CLIENT_PID 2>/dev/null" || fail "the client did not end"
wait "$CLIENT_PID" || fail "the client ended with status $?"
# The host ends once the gateway has gone: SIGTERM, then the link breaks.
kill -TERM "$HOST_PID"
kill -TERM "$GATEWAY_PID"
wait "$GATEWAY_PID" || fail "the gateway ended with status $?"
wait_for 30 bash -c "! kill -0 $HOST_PID 2>/dev/null" || fail "the host did not end"
wait "$HOST_PID" || fail "the host ended with status $?"
if [ "$failures" -gt 0 ]; then
  for f in gateway host client; do echo "--- $f.log"; cat "$WORK/$f.log"; done
fi
[ ! -e /usr/bin/config.json ] || fail "a config.json appeared in /usr/bin"

# 3b. KDE Plasma: a KWin with its permission checks on offers its screencast (and fake-input)
# protocols to /usr/bin/tolvex-remote, which the installed .desktop file names, and hides them
# from the same program started from another path. The hosts end at their capture test (this
# KWin sends no pictures); their back-end line says what KWin offered them.
kwin_trust_check() {
  local k=$WORK/kwin
  for tool in kwin_wayland dbus-daemon; do
    command -v "$tool" >/dev/null || { echo "KWin check skipped: $tool is missing (kwin-wayland, dbus)"; return 0; }
  done
  echo "== KWin trusts the installed program"
  mkdir -p "$k/run" "$k/home" "$k/bin"
  chmod 700 "$k/run"
  chmod 755 "$k" "$k/bin"
  chown 65534:65534 "$k/run" "$k/home"
  # The installed kwin_wayland carries a file capability this container refuses: a copy still
  # named so runs instead, with its checks on.
  cp /usr/bin/kwin_wayland /usr/bin/tolvex-remote "$k/bin/"
  local kenv=(env -i "HOME=$k/home" "PATH=/usr/bin:/bin" "LANG=C.UTF-8" "XDG_RUNTIME_DIR=$k/run"
              "DBUS_SESSION_BUS_ADDRESS=unix:path=$k/run/bus")
  "${kenv[@]}" "${NOBODY[@]}" dbus-daemon --session --address="unix:path=$k/run/bus" --nofork >"$k/dbus.log" 2>&1 &
  PIDS+=($!)
  wait_for 20 test -S "$k/run/bus" || { fail "the KWin session's bus did not start: $(cat "$k/dbus.log")"; return 0; }
  "${kenv[@]}" "${NOBODY[@]}" "$k/bin/kwin_wayland" --virtual --width 640 --height 480 --no-lockscreen \
    --no-global-shortcuts --no-kactivities --socket tolvex-kwin >"$k/kwin.log" 2>&1 &
  PIDS+=($!)
  wait_for 30 test -S "$k/run/tolvex-kwin" || { fail "KWin did not start: $(tail -n 20 "$k/kwin.log")"; return 0; }
  local n=0 exe
  for exe in /usr/bin/tolvex-remote "$k/bin/tolvex-remote"; do
    n=$((n + 1))
    "${kenv[@]}" WAYLAND_DISPLAY=tolvex-kwin "${NOBODY[@]}" timeout 30 "$exe" -mode host -name kwin-check \
      -gateway 127.0.0.1:1 >"$k/host$n.log" 2>&1 || true
  done
  grep -q "Ekran yakalama: KDE (KWin ekran yayını zkde_screencast_unstable_v1" "$k/host1.log" ||
    fail "KWin did not offer its screencast to /usr/bin/tolvex-remote: $(grep -a "Ekran yakalama" "$k/host1.log")"
  grep -q "Ekran yakalama: KDE" "$k/host2.log" && fail "KWin offered its screencast to a copy outside /usr/bin"
  grep -q "Exec=/usr/bin/tolvex-remote" "$k/host2.log" ||
    fail "the untrusted copy's log does not say how to authorise it: $(grep -a "Ekran yakalama" "$k/host2.log")"
}
kwin_trust_check

# 4. The same packages over themselves: the upgrade path of the maintainer scripts.
echo "== installing again (upgrade path)"
dpkg_run -i "$REMOTE_DEB" "$GATEWAY_DEB" || fail "dpkg -i over the installed packages failed"

# 5. Remove: only configuration stays. Purge: nothing stays.
echo "== removing"
dpkg_run -r "${PKGS[@]}" || fatal "dpkg -r failed"
[ "$(dpkg-query -W -f='${db:Status-Status}' tolvex-gateway)" = config-files ] ||
  fail "tolvex-gateway after removal: $(dpkg-query -W -f='${db:Status-Status}' tolvex-gateway)"
[ -f /etc/default/tolvex-gateway ] || fail "removal took the settings file /etc/default/tolvex-gateway"
echo "kept after removal:"
comm -13 <(echo "$BEFORE") <(leftovers) | sed 's/^/  /'
left=$(comm -13 <(echo "$BEFORE") <(leftovers) | grep -v -e '^/etc/' -e '^/var/lib/dpkg/info/' \
  -e '^/var/lib/systemd/deb-systemd-helper-enabled/' || true)
[ -z "$left" ] || fail "removal left more than configuration: $left"
echo "== purging"
dpkg_run -P "${PKGS[@]}" || fatal "dpkg -P failed"
TOUCHED=0
for p in "${PKGS[@]}"; do
  st=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ -z "$st" ] || [ "$st" = not-installed ] || fail "$p after purge: $st"
done
AFTER=$(leftovers)
[ "$AFTER" = "$BEFORE" ] || fail "the machine kept files after the purge: $(comm -13 <(echo "$BEFORE") <(echo "$AFTER"))"

if [ "$failures" -gt 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "packages built, checked, installed, run, removed and purged: ok"
