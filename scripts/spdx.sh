#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks, or adds, the licence line at the top of every source file.
#
#   scripts/spdx.sh --check   list the source files without it; status 1 when there are any
#   scripts/spdx.sh --fix     add it where it is missing (running it again changes nothing)
#
# Source files are the code, scripts, build files and the web page's HTML/CSS/JS, and our
# own protocol XML: C++ and JavaScript take "// SPDX-License-Identifier: Apache-2.0", CSS the
# same line in /* */, HTML and XML in <!-- --> after the doctype or XML declaration, and
# scripts, CMake files, systemd units and environment files "# ..." after a shebang line.
# Data and documents are left alone: JSON (no comments), Markdown, manual pages, LICENSE,
# packaging/copyright and changelog.in, the lock file, .gitignore and Debian's conffiles list.
# The line counts when it stands in the first three lines.
set -euo pipefail
cd "$(dirname "$0")/.."

readonly ID="SPDX-License-Identifier: Apache-2.0"
mode=${1:-}
case "$mode" in
  --check|--fix) ;;
  *) echo "usage: $0 --check|--fix" >&2; exit 2 ;;
esac

# The files of this checkout: tracked and new ones (not ignored) in git, every file elsewhere.
listFiles() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files --cached --others --exclude-standard -z | tr '\0' '\n'
  else
    find . -type f -not -path './build/*' -not -path '*/node_modules/*' -not -path './.git/*' |
      sed 's|^\./||'
  fi
}

# Prints the comment style of a source file (slash, css, markup, hash), nothing for others.
styleOf() {
  local f=$1
  case "$f" in
    */node_modules/*|build/*) return ;;
    *.json|*.md|*.1|LICENSE|packaging/copyright|*.in|.gitignore|*/.gitignore|*/conffiles) return ;;
    *.cpp|*.hpp|*.cc|*.h|*.c|*.js|*.mjs) echo slash ;;
    *.css) echo css ;;
    *.html|*.xml) echo markup ;;
    *.sh|*.cmake|*/CMakeLists.txt|CMakeLists.txt|*.service|*.env|packaging/default/*) echo hash ;;
    *)
      if [ -f "$f" ] && head -c2 "$f" | grep -q '^#!'; then echo hash; fi ;;
  esac
}

lineFor() {
  case "$1" in
    slash) echo "// $ID" ;;
    css) echo "/* $ID */" ;;
    markup) echo "<!-- $ID -->" ;;
    hash) echo "# $ID" ;;
  esac
}

hasLine() { head -n3 "$1" | grep -qF "$ID"; }

# Inserts the line as the first line, or after a shebang, doctype or XML declaration.
insertLine() {
  local f=$1 line=$2 first tmp
  first=$(head -n1 "$f")
  tmp=$(mktemp "$f.spdx.XXXXXX")
  if [[ "$first" == '#!'* || "$first" == '<!DOCTYPE'* || "$first" == '<!doctype'* || "$first" == '<?xml'* ]]; then
    { printf '%s\n%s\n' "$first" "$line"; tail -n +2 "$f"; } >"$tmp"
  else
    { printf '%s\n' "$line"; cat "$f"; } >"$tmp"
  fi
  chmod --reference="$f" "$tmp"
  mv "$tmp" "$f"
}

missing=0
while IFS= read -r f; do
  [ -f "$f" ] || continue
  style=$(styleOf "$f")
  [ -n "$style" ] || continue
  hasLine "$f" && continue
  if [ "$mode" = --fix ]; then
    insertLine "$f" "$(lineFor "$style")"
    echo "added: $f"
  else
    echo "no SPDX line: $f"
    missing=$((missing + 1))
  fi
done < <(listFiles)

if [ "$mode" = --check ] && [ "$missing" -gt 0 ]; then
  echo "$missing source file(s) lack '$ID' in their first three lines (scripts/spdx.sh --fix adds it)" >&2
  exit 1
fi
exit 0
