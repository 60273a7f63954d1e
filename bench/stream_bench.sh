#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Stream figures of the whole system: host agent on a 1920x1080 Xvfb -> development gateway
# on loopback -> a viewer on the protocol. Four runs: defaults (10 fps, quality 50),
# -scale 0.5, -delta on a still screen, and the console with its defaults.
# See bench/stream_bench.cpp for what is measured.
# Usage: bench/stream_bench.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
SECS=${2:-15}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEX_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j 2 --target tolvex-remote tolvex-gateway stream_bench >/dev/null
echo "== whole frames, moving screen"
"$BUILD/bench/stream_bench" --seconds "$SECS"
echo "== -scale 0.5, moving screen"
"$BUILD/bench/stream_bench" --seconds "$SECS" -scale 0.5
echo "== -delta, still screen"
"$BUILD/bench/stream_bench" --seconds "$SECS" --still -delta
echo "== console defaults (30 fps, quality 70, tile-change mode), moving screen"
"$BUILD/bench/stream_bench" --seconds "$SECS" --console
