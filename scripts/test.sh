#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds and runs every test: a normal build (all labels), then AddressSanitizer+UBSan and
# ThreadSanitizer builds. Usage: scripts/test.sh [--quick]  (--quick: normal build only)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
bash scripts/install-deps.sh --tests

JOBS=$(nproc)
# A compiler cache shared by every checkout on this machine (paths inside the tree are
# hashed relative to it, so a fresh clone reuses what an earlier build compiled).
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
export CCACHE_BASEDIR="$ROOT"
# Debug builds would otherwise hash the build folder too, so no other checkout could hit.
export CCACHE_NOHASHDIR=1

build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

run_ctest() {  # run_ctest DIR [ctest args...]
  local dir=$1; shift
  (cd "$dir" && ctest --output-on-failure -j "$JOBS" "$@")
}

# The normal build fails on any compiler warning.
build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEX_WERROR=ON
# Clang's thread-safety analysis (GUARDED_BY / REQUIRES contracts) on the same sources.
bash scripts/check-thread-safety.sh build/release
# The fuzz targets (built only with clang and their option) still compile.
bash scripts/check-fuzzers.sh build/release
run_ctest build/release

if [ "${1:-}" = "--quick" ]; then
  exit 0
fi

# Sanitizer builds skip benchmarks, the Debian packages (label "package", built from the
# normal build only), the browser tests (an uninstrumented Chromium against gateway code the
# other labels already cover there) and the gateway cluster's whole-process runs behind haproxy
# (label "cluster"; its in-process tests are integration), the unattended demo (label "demo",
# the normal build's programs) and the real GNOME/PipeWire desktops (label "compositor":
# uninstrumented mutter, pipewire and libpipewire threads, run once in the normal build); they
# run unit, integration and e2e.
build build/asan -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_SANITIZE=address -DTOLVEX_BUILD_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_ctest build/asan -LE 'package|browser|cluster|demo|compositor'

build build/tsan -DCMAKE_BUILD_TYPE=Debug -DTOLVEX_SANITIZE=thread -DTOLVEX_BUILD_BENCH=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" run_ctest build/tsan -LE 'package|browser|cluster|demo|compositor'
