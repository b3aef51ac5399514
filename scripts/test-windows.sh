#!/usr/bin/env bash
# The Windows DLLs and their tests under Wine, with one wineserver kept for
# the whole run and stopped at the end.
#   test-windows.sh           builds, then runs the tests (make test-windows)
#   test-windows.sh --check   exits 0 when the cross compiler and Wine are
#                             there, else 77 with the reason as its last line
#   test-windows.sh --ctest ARGS...
#                             runs `ctest ARGS...` on the built tests
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-4}

check() {
  local tool
  for tool in i686-w64-mingw32-g++-posix i686-w64-mingw32-dlltool wine wineserver; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "$tool not found (scripts/ensure-deps.sh installs it as root)"
      return 77
    fi
  done
}

run_ctest() {
  export WINEPREFIX=$PWD/build/windows/wineprefix WINEDEBUG=-all WINEARCH=win32
  export WINEDLLOVERRIDES="mscoree,mshtml="
  unset DISPLAY
  mkdir -p "$WINEPREFIX"
  # Output to a file, never a pipe: Wine's helper processes would hold it open.
  local log=build/windows/wineboot.log
  wineserver -p >"$log" 2>&1
  trap 'wineserver -k >/dev/null 2>&1; wineserver -w >/dev/null 2>&1' EXIT
  wine wineboot -i >>"$log" 2>&1 || { cat "$log"; echo "wineboot failed"; exit 1; }
  ctest --test-dir build/windows "$@"
}

case ${1:-} in
  --check) check ;;
  --ctest) shift; run_ctest "$@" ;;
  *)
    if ! check; then echo "Windows tests skipped"; exit 0; fi
    cmake --preset windows >/dev/null || exit 1
    cmake --build --preset windows -j "$jobs" -- --no-print-directory || exit 1
    run_ctest -j "$jobs"
    ;;
esac
