#!/usr/bin/env bash
# The README's two C programs under Wine on one blank card image: the one
# linked through NUVRA.lib formats it and writes HELLO.TXT, the one that
# loads NUVRA.dll itself reads the free space; mtools then finds the file.
#   readme_programs_test.sh IMPORT.EXE LOAD.EXE WINE-RUNNER
set -uo pipefail
scratch=$(mktemp -d "${TMPDIR:-/tmp}/nuvra-readme.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
card=$scratch/card.img
truncate -s $((32000 * 512)) "$card"
name="Z:${card//\//\\}"
fail() { echo "FAILED: $*"; exit 1; }
timeout -k 10 120 "$3" "$1" "$name" | tee "$scratch/import.out" || fail "the import library's program"
grep -q '^1 entries, HELLO   TXT first' "$scratch/import.out" || fail "its listing"
timeout -k 10 120 "$3" "$2" "$name" | tee "$scratch/load.out" || fail "the LoadLibrary program"
grep -q '^[0-9][0-9]* bytes free' "$scratch/load.out" || fail "its free space"
if PATH=$PATH:/usr/sbin:/sbin command -v mtype >/dev/null; then
  start=$(od -A n -t u4 -j 454 -N 4 "$card" | tr -d ' ')
  got=$(MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C.UTF-8 timeout 60 mtype -i "$card@@$((start * 512))" ::/HELLO.TXT)
  [ "$got" = $'Hello, card\r' ] || fail "HELLO.TXT as mtools reads it: $got"
fi
echo "the README's programs: as it says"
