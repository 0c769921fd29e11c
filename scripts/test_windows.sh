#!/usr/bin/env bash
# Builds the Windows preset (cross-built with MinGW-w64) and runs its
# GoogleTest suites and the program (against a fake web view) under Wine, in
# a Wine prefix made for this run in a temporary folder and removed
# afterwards; then velmorin-cli.exe against the Linux velmorin-server and
# velmorin-cli (built here when the default preset has not built them yet).
# Exits non-zero on a failure.
# Set VELMORIN_SKIP_SETUP=1 to leave out scripts/setup_windows.sh.
set -euo pipefail
cd "$(dirname "$0")/.."

[ "${VELMORIN_SKIP_SETUP:-0}" = 1 ] || bash scripts/setup_windows.sh

jobs=$(nproc)
step() { printf '\n==== %s ====\n' "$*"; }

step "build windows"
cmake --preset windows >/dev/null
cmake --build --preset windows -j "$jobs"

# The Linux server, for the tests that run the Windows programs against it.
[ -f build/default/build.ninja ] || cmake --preset default >/dev/null
cmake --build --preset default -j "$jobs" --target velmorin-cli velmorin-server

# The Chromium web-view test drives the page with the page tests' playwright-core.
[ -d tests/page/node_modules/playwright-core ] ||
  (cd tests/page && npm ci --no-audit --no-fund)

step "test windows (Wine)"
prefix=$(mktemp -d "${TMPDIR:-/tmp}/velmorin-wine.XXXXXX")
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
xvfb_pid=""
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
# The window tests (label windows) draw on a private X display without a
# window manager; Xvfb picks a free display number and writes it to fd 3.
display_file=$prefix/display
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$display_file" 2>/dev/null &
xvfb_pid=$!
for _ in $(seq 1 100); do
  [ -s "$display_file" ] && break
  sleep 0.1
done
export DISPLAY=:$(head -n1 "$display_file")
# One persistent wine server for every test process of this run, started
# first: the helper processes that wineboot starts then live on beside it,
# away from the pipes through which CTest reads a test's output (a helper
# that inherited such a pipe would keep the reader waiting until its
# time-out).
wineserver -p
wineboot -i >/dev/null 2>&1
ctest --preset windows -j "$jobs" --timeout 300

step "velmorin-cli.exe with the Linux server and client (Wine)"
VELMORIN_WIN_CLI_BIN=$PWD/build/windows/cli/velmorin-cli.exe \
VELMORIN_CLI_BIN=$PWD/build/default/cli/velmorin-cli \
VELMORIN_SERVER_BIN=$PWD/build/default/server/velmorin-server \
PYTHONPATH=$PWD/tests/support \
  python3 tests/windows/interop_test.py -v

step "windows tests passed"
