#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# `cmake --install` into a fresh prefix: exactly the two programs, their manual pages and
# docs. The manual pages name every option the programs list under -h, carry the project's
# version and format without a groff warning. Needs no root.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR VERSION
set -euo pipefail
BUILD=$1 SRC=$2 VERSION=$3
WORK=$(mktemp -d /tmp/tolvex-install-test.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

cmake --install "$BUILD" --prefix "$WORK/prefix" >/dev/null
got=$(cd "$WORK/prefix" && find . -type f | sort)
want=$(sort <<'LIST'
./bin/tolvex-gateway
./bin/tolvex-remote
./share/doc/tolvex-gateway/changelog.gz
./share/doc/tolvex-gateway/copyright
./share/doc/tolvex-remote/README.md
./share/doc/tolvex-remote/changelog.gz
./share/doc/tolvex-remote/copyright
./share/doc/tolvex-remote/examples/host.env
./share/man/man1/tolvex-gateway.1.gz
./share/man/man1/tolvex-remote.1.gz
LIST
)
if [ "$got" != "$want" ]; then
  fail "installed files differ from the expected list:"
  diff <(echo "$want") <(echo "$got") || true
fi

for prog in tolvex-remote tolvex-gateway; do
  exe=$WORK/prefix/bin/$prog
  page=$WORK/prefix/share/man/man1/$prog.1.gz
  [ -x "$exe" ] || { fail "$prog not installed"; continue; }

  out=$("$exe" -version) || fail "$prog -version ended with status $?"
  [ "$out" = "$prog $VERSION" ] || fail "$prog -version printed '$out', want '$prog $VERSION'"
  out=$("$exe" --version) || fail "$prog --version ended with status $?"
  [ "$out" = "$prog $VERSION" ] || fail "$prog --version printed '$out'"

  # Every option of the option list is described in the manual page.
  options=$("$exe" -h 2>&1 >/dev/null | sed -n 's/^  -\([A-Za-z0-9-]*\).*/\1/p') || true
  [ -n "$options" ] || fail "$prog -h listed no options"
  roff=$(gzip -dc "$page")
  for opt in $options; do
    grep -qF -- "\\-${opt//-/\\-}" <<<"$roff" || fail "$prog.1 does not describe -$opt"
  done
  # The pages name the project (tolvex-remote) and its version in their header.
  head -n1 <<<"$roff" | grep -qF "\"tolvex-remote $VERSION\"" ||
    fail "$prog.1 does not carry version $VERSION: $(head -n1 <<<"$roff")"
  warnings=$(gzip -dc "$page" | LC_ALL=C.UTF-8 groff -man -ww -z -Tutf8 2>&1) || true
  [ -z "$warnings" ] || fail "$prog.1 formats with warnings: $warnings"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failed"
  exit 1
fi
echo "install tree, versions and manual pages: ok"
