#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Side-by-side figures of the browser viewer against noVNC through websockify to TigerVNC's
# X0tigervnc and to x11vnc, all on one Xvfb (see tests/browser/vnc_bench.mjs for what is
# measured). A bench, not a test: it takes about ten minutes and prints Markdown tables.
# Needs the peers: scripts/install-deps.sh --tests --bench
# Usage: bench/vnc_compare.sh [BUILD_DIR]
#   BENCH_SECONDS (6)        measuring window per viewer and workload
#   BENCH_PROBES (10)        probe colour changes per viewer and workload
#   BENCH_KEYS (12)          keys typed per viewer in the line workload and on the slow link
#   BENCH_LONG_SECONDS (60)  moving picture through the shaping proxy, per viewer
#   BENCH_WORKLOADS (line,scroll,movie,still), BENCH_VIEWERS (tolvex,tigervnc,x11vnc)
#   BENCH_OUT                where the JSON results go
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/release}
for p in X0tigervnc x11vnc websockify xterm; do
  command -v "$p" >/dev/null || { echo "$p is missing: scripts/install-deps.sh --tests --bench" >&2; exit 1; }
done
[ -f /usr/share/novnc/vnc.html ] || { echo "noVNC is missing: scripts/install-deps.sh --tests --bench" >&2; exit 1; }
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEX_BUILD_BENCH=ON >/dev/null
cmake --build "$BUILD" -j 2 --target tolvex-remote tolvex-gateway x_scene >/dev/null
BUILD_ABS=$(cd "$BUILD" && pwd)
cd tests/browser
[ -d node_modules/puppeteer-core ] || npm ci --no-audit --no-fund --loglevel=error
TOLVEX_BUILD_DIR="$BUILD_ABS" X_SCENE="$BUILD_ABS/bench/x_scene" node vnc_bench.mjs
