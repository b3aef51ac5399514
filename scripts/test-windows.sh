#!/usr/bin/env bash
# Builds the Windows DLLs and their tests and runs them under Wine, with one
# wineserver kept for the whole run and stopped at the end.  Skipped, with
# the reason, when the cross compiler or Wine is missing.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-4}
for tool in i686-w64-mingw32-g++-posix i686-w64-mingw32-dlltool wine wineserver; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "Windows tests skipped: $tool not found (scripts/ensure-deps.sh installs it as root)"
    exit 0
  fi
done
cmake --preset windows >/dev/null || exit 1
cmake --build --preset windows -j "$jobs" || exit 1

export WINEPREFIX=$PWD/build/windows/wineprefix WINEDEBUG=-all WINEARCH=win32
export WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
mkdir -p "$WINEPREFIX"
# Output to a file, never a pipe: Wine's helper processes would hold it open.
log=build/windows/wineboot.log
wineserver -p >"$log" 2>&1
trap 'wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1' EXIT
wine wineboot -i >>"$log" 2>&1 || { cat "$log"; echo "wineboot failed"; exit 1; }
ctest --preset windows -j "$jobs"
