#!/usr/bin/env bash
# The smoke round trip: nuvra_dll_smoke.exe formats and fills a zero card
# image through NUVRA.dll under Wine; then fsck.fat and mtools, on Linux,
# must find the card sound and the files as the program wrote them.
#   dll_smoke_test.sh SMOKE.EXE WINE-RUNNER [IMAGE CARD-NAME SMOKE-OPTIONS...]
# With IMAGE and CARD-NAME the program works on CARD-NAME (a drive letter of
# a loop device over IMAGE, see loop_device_test.sh) and the oracles check
# IMAGE.
set -uo pipefail
smoke=$1
runner=$2
given_image=${3:-}
given_name=${4:-}
options=("${@:5}")
. "$(dirname "$0")/script_support.sh"
need_tools fsck.fat mdir mtype
export PATH=$PATH:/usr/sbin:/sbin MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C.UTF-8
scratch=$(mktemp -d "${TMPDIR:-/tmp}/nuvra-smoke.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
if [ -n "$given_image" ]; then
  card=$given_image
  name=$given_name
else
  card=$scratch/card.img
  truncate -s $((32000 * 512)) "$card"  # a blank 16 MB card
  name=$(windows "$card")
fi

# Well inside CTest's 300 s, so that a hang fails here and the trap clears up.
timeout -k 10 200 "$runner" "$smoke" "${options[@]}" "$name" "$(windows "$scratch")" || fail "the smoke program"
sync

# A card with a partition table has its volume at the first entry's start
# sector; a boot sector at sector 0 opens with a jump.
first=$(od -A n -t u1 -N 1 "$card" | tr -d ' ')
start=0
if [ "$first" != 235 ] && [ "$first" != 233 ]; then
  start=$(od -A n -t u4 -j 454 -N 4 "$card" | tr -d ' ')
fi
volume=$scratch/volume.img  # fsck.fat has no offset: it checks a copy of the volume
dd if="$card" of="$volume" bs=512 skip="$start" status=none

# fsck.fat -n: exit 0 and nothing but the version and summary lines.
fsck_clean "$volume" "$scratch/fsck.out" "fsck.fat -n"

mtools() {  # runs an mtools command on the card; stderr must stay empty
  timeout 60 "$1" -i "$card@@$((start * 512))" "${@:2}" 2>"$scratch/mtools.err" || fail "$* (exit $?)"
  [ ! -s "$scratch/mtools.err" ] || { cat "$scratch/mtools.err"; fail "$* wrote to stderr"; }
}
mtools mdir -a -/ -b ::/ >"$scratch/list"
expected=$(printf '%s\n' '::/DCIM/' '::/DCIM/Holiday photo.bin' '::/DCIM/Trip of 2024/' \
  '::/DCIM/Trip of 2024/Notes.txt' '::/README.TXT')
[ "$(sort "$scratch/list")" = "$expected" ] || { cat "$scratch/list"; fail "the listing of mtools"; }
mtools mtype "::/DCIM/Holiday photo.bin" >"$scratch/photo.got"
cmp "$scratch/photo.bin" "$scratch/photo.got" || fail "the photo as mtools reads it"
mtools mtype ::/README.TXT >"$scratch/readme.got"
printf 'Written through NUVRA.dll\r\n' | cmp - "$scratch/readme.got" || fail "the readme as mtools reads it"
mtools mtype "::/DCIM/Trip of 2024/Notes.txt" >"$scratch/notes.got"
printf 'Written through NUVRA.dll\r\nWritten through NUVRA.dll\r\n' | cmp - "$scratch/notes.got" ||
  fail "the notes nuvra_fs.h wrote as mtools reads them"
mtools mlabel -s :: >"$scratch/label"
grep -q 'Volume label is HOLIDAYS' "$scratch/label" || { cat "$scratch/label"; fail "the label as mtools reads it"; }
echo "smoke round trip: fsck.fat and mtools agree with what NUVRA.dll wrote"
