#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The fuzz targets are built only with clang and -DTOLVEX_BUILD_FUZZ=ON, so the normal build
# never compiles them. This keeps them compiling: clang++ -fsyntax-only over each fuzz/*.cpp
# with the include paths and defines the normal build gives the gateway's sources (which see
# every library's headers).
# Usage: scripts/check-fuzzers.sh [BUILD_DIR]   (BUILD_DIR defaults to build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
DB="${1:-build/release}/compile_commands.json"
CLANG="${CLANG:-clang++}"
[ -f "$DB" ] || { echo "check-fuzzers: $DB not found (configure the normal build first)" >&2; exit 2; }
command -v "$CLANG" >/dev/null || { echo "check-fuzzers: $CLANG not found" >&2; exit 2; }
mapfile -t FLAGS < <(python3 - "$DB" <<'PY'
import json, shlex, sys
for e in json.load(open(sys.argv[1])):
    if e["file"].endswith("/gateway/hub.cpp"):
        print("\n".join(a for a in shlex.split(e["command"]) if a.startswith(("-I", "-D", "-std=", "-isystem"))))
        break
PY
)
[ ${#FLAGS[@]} -gt 0 ] || { echo "check-fuzzers: no flags for gateway/hub.cpp in $DB" >&2; exit 2; }
failed=0
for f in fuzz/*_fuzz.cpp; do
  "$CLANG" -fsyntax-only "${FLAGS[@]}" -I"$PWD/gateway" "$f" || { echo "check-fuzzers: $f does not compile" >&2; failed=1; }
done
[ $failed -eq 0 ] && echo "check-fuzzers: $(ls fuzz/*_fuzz.cpp | wc -l) fuzz targets compile"
exit $failed
