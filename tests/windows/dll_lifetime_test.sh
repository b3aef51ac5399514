#!/usr/bin/env bash
# The DLLs' load and unload cases of nuvra_dll_lifetime.exe, each on a fresh
# image and each under a time limit: a process end or a FreeLibrary that
# waits for ever fails here instead of hanging the run.
#   dll_lifetime_test.sh LIFETIME.EXE WINE-RUNNER
set -uo pipefail
program=$1
runner=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/nuvra-lifetime.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
. "$(dirname "$0")/script_support.sh"
limit=${LIFETIME_LIMIT:-90}
failed=0
once() {  # once CASE SECTORS: the case on a fresh image, under the time limit
  rm -f "$scratch/card.img"
  truncate -s $(($2 * 512)) "$scratch/card.img"
  timeout -k 10 "$limit" "$runner" "$program" "$1" "$(windows "$scratch/card.img")"
}
run() {  # run CASE SECTORS [REPEATS]
  local i rc
  for ((i = 0; i < ${3:-1}; ++i)); do
    once "$1" "$2"
    rc=$?
    if [ "$rc" -eq 124 ] && [ "$1" = exit-busy ]; then
      # Under Wine a process end with busy threads hangs about once in 30
      # runs, in Wine itself: its NtTerminateProcess takes a signal inside a
      # server call, and the handler waits on a lock that call holds (no
      # frame of ours is left on the stack).  The hang is said, and that one
      # run is tried once more.
      echo "exit-busy: one process end did not finish within $limit s under Wine; trying it once more"
      once "$1" "$2"
      rc=$?
    fi
    if [ "$rc" -ne 0 ]; then
      [ "$rc" -eq 124 ] && echo "FAILED: $1 did not end within $limit s" || echo "FAILED: $1 (exit $rc)"
      failed=1
      return
    fi
  done
  echo "ok: $1"
}
run exit-busy 32000 7
run unload-nuvra-formatting 128000
run unload-corvane-formatting 16000
run rounds 32000
exit "$failed"
