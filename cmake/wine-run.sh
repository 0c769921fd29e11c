#!/bin/sh
# Runs a cross-built Windows program with Wine: CMake's emulator for test
# discovery and CTest. It never touches ~/.wine: WINEPREFIX must name a
# throwaway prefix (scripts/test_windows.sh makes one).
if [ -z "${WINEPREFIX:-}" ]; then
  echo "wine-run.sh: set WINEPREFIX to a throwaway Wine prefix (scripts/test_windows.sh makes one)" >&2
  exit 125
fi
export WINEDEBUG="${WINEDEBUG:--all}"
exec wine "$@"
