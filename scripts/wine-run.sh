#!/usr/bin/env bash
# Runs a Windows program under Wine for the tests (CTest's emulator for the
# Windows build): wine-run.sh PROGRAM.exe ARGS...
#
# Wine's output goes to a file and is shown once the program has ended: a
# pipe would stay open as long as Wine's own helper processes live.  Wine's
# exit code can miss a crash, so its output is searched for the marks of one.
# The prefix is $WINEPREFIX, else build/windows/wineprefix of this tree; a
# wineserver kept running for the whole test run (make test-windows) serves
# every program of it.
set -u
here=$(cd "$(dirname "$0")/.." && pwd)
export WINEPREFIX=${WINEPREFIX:-$here/build/windows/wineprefix}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
export WINEARCH=${WINEARCH:-win32}
unset DISPLAY
mkdir -p "$WINEPREFIX"
log=$(mktemp "${TMPDIR:-/tmp}/wine-run.XXXXXX")
trap 'rm -f "$log"' EXIT
wine "$@" </dev/null >"$log" 2>&1
rc=$?
cat "$log"
crash='Unhandled page fault|Unhandled exception|Unhandled stack overflow|unimplemented function|err:seh|wine: could not load|Application could not be started'
if grep -qE "$crash" "$log"; then
  echo "wine-run.sh: $1 crashed under Wine (exit code $rc)" >&2
  [ "$rc" -eq 0 ] && rc=1
fi
exit "$rc"
