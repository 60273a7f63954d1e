#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Clang's thread-safety analysis (with its beta checks) over the non-test sources of src/,
# gateway/ and tests/support: proves each GUARDED_BY field is touched with its mutex held and
# each REQUIRES / EXCLUDES contract holds at its call sites. Syntax only (nothing is built),
# with the include paths and defines of an existing build's compile_commands.json. Once that
# build has compiled, only the units that include util/mutex.hpp are checked (no other unit
# can hold an annotation); before, all of them are.
# Usage: scripts/check-thread-safety.sh [BUILD_DIR [FILE...]]
#   BUILD_DIR defaults to build/release; FILEs (paths from the top of the tree) narrow the
#   check to those units.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD="${1:-build/release}"
[ $# -gt 0 ] && shift
ONLY="$*"
DB="$BUILD/compile_commands.json"
CLANG="${CLANG:-clang++}"
if [ ! -f "$DB" ]; then
  echo "check-thread-safety: $DB not found (configure the normal build first)" >&2
  exit 2
fi
command -v "$CLANG" >/dev/null || { echo "check-thread-safety: $CLANG not found" >&2; exit 2; }

OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT

# The header each object was built with, as ninja recorded them (empty if not built yet).
if [ -f "$BUILD/build.ninja" ]; then
  (cd "$BUILD" && ninja -t deps 2>/dev/null) >"$OUT/deps" || true
else
  : >"$OUT/deps"
fi

# One line per unit: the file, a tab, then its -I/-D/-std flags (GCC-only flags, the output
# and the optimisation settings are dropped; the analysis needs none of them).
python3 - "$DB" "$ROOT" "$OUT/deps" "$ONLY" >"$OUT/units" <<'PY'
import json, shlex, sys
db, root, deps_file = sys.argv[1], sys.argv[2].rstrip("/") + "/", sys.argv[3]
only = set(sys.argv[4].split())

# object -> does it include util/mutex.hpp (None when ninja has no record of it)
with_mutex, obj = {}, None
for line in open(deps_file, errors="replace"):
    if line and not line[0].isspace() and ": #deps" in line:
        obj = line.split(": #deps")[0]
        with_mutex[obj] = False
    elif obj and line.strip().endswith("/util/mutex.hpp"):
        with_mutex[obj] = True

seen = set()
for entry in json.load(open(db)):
    path = entry["file"]
    rel = path[len(root):] if path.startswith(root) else None
    if rel is None or rel in seen or rel.endswith("_test.cpp") or (only and rel not in only):
        continue
    if not rel.startswith(("src/", "gateway/", "tests/support/")):
        continue
    seen.add(rel)
    args = shlex.split(entry["command"])
    keep, out, it = [], None, iter(args[1:])
    for a in it:
        if a in ("-I", "-D", "-isystem", "-o"):
            v = next(it)
            if a == "-o":
                out = v
            else:
                keep += [a, v]
        elif a.startswith(("-I", "-D", "-isystem", "-std=")):
            keep.append(a)
    if with_mutex.get(out) is False:
        continue
    print(path + "\t" + " ".join(shlex.quote(k) for k in keep))
PY

check_one() {  # check_one LINE: clang on one unit; its diagnostics land in a log beside
  local file=${1%%$'\t'*} flags=${1#*$'\t'}
  local log="$OUT/log/$(echo "$file" | tr '/' '_').log"
  # Only the thread-safety warnings: other clang warnings are the normal build's business.
  # shellcheck disable=SC2086
  eval "$CLANG" -fsyntax-only -Wno-everything -Wthread-safety -Wthread-safety-beta -Werror $flags "'$file'" >"$log" 2>&1 ||
    [ -s "$log" ] || echo "$file: clang failed" >"$log"
}
export -f check_one
export CLANG OUT
mkdir "$OUT/log"

start=$(date +%s)
tr '\n' '\0' <"$OUT/units" | xargs -0 -r -P "$(nproc)" -n 1 bash -c 'check_one "$1"' _
count=$(wc -l <"$OUT/units")

failed=$(find "$OUT/log" -name '*.log' -size +0 | sort)
if [ -n "$failed" ]; then
  echo "check-thread-safety: $(echo "$failed" | wc -l) of $count units fail:" >&2
  for f in $failed; do cat "$f" >&2; done
  exit 1
fi
echo "check-thread-safety: $count units clean ($(( $(date +%s) - start )) s)"
