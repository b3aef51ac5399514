#!/usr/bin/env bash
# Names and locks through NUVRA.dll under Wine, on a card mkfs.fat made and
# mcopy filled with names code page 1252 holds and one it lacks; fsck.fat
# and mtools then check the card the program changed.
#   dll_names_test.sh NAMES.EXE WINE-RUNNER
set -uo pipefail
program=$1
runner=$2
. "$(dirname "$0")/script_support.sh"
need_tools mkfs.fat fsck.fat mcopy mdir mmd
export PATH=$PATH:/usr/sbin:/sbin MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C.UTF-8
scratch=$(mktemp -d "${TMPDIR:-/tmp}/nuvra-names.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mtools() {  # an mtools command on the card; stderr must stay empty
  timeout 60 "$1" -i "$card" "${@:2}" 2>"$scratch/mtools.err" || fail "$* (exit $?)"
  [ ! -s "$scratch/mtools.err" ] || { cat "$scratch/mtools.err"; fail "$* wrote to stderr"; }
}

card=$scratch/card.img
truncate -s $((32000 * 512)) "$card"
timeout 60 mkfs.fat "$card" >/dev/null || fail "mkfs.fat"
mkdir "$scratch/in" "$scratch/many"
names=('Straße.txt' $'co\u00ADop.txt' 'æ.txt' '写真.jpg')
for n in "${names[@]}"; do printf '%s\n' "$n" >"$scratch/in/$n"; done
for i in $(seq -w 1 600); do : >"$scratch/many/File number $i.txt"; done
mtools mcopy "$scratch/in/"* ::/
mtools mmd ::/BIG
mtools mcopy "$scratch/many/"* "$scratch/in/"* ::/BIG/

# mcopy writes 8.3 names in code page 850 (co­op.txt is CO\xF0OP.TXT with the
# lower-case flags, no long name): the program runs in a locale whose OEM
# code page is 850 too, en-GB (ANSI 1252 as en-US's; Wine needs no glibc
# locale of the name for that, and these paths are ASCII).
for dir in "" BIG; do
  LC_ALL=en_GB.UTF-8 timeout -k 10 120 "$runner" "$program" names "$(windows "$card")" "$dir"
  rc=$?
  [ "$rc" -eq 77 ] && exit 77
  [ "$rc" -eq 0 ] || fail "the names cases in /$dir (exit $rc)"
done

fsck_clean "$card" "$scratch/fsck.out" "fsck.fat -n"
for dir in "" BIG/; do
  mtools mdir -a -/ -b "::/$dir" >"$scratch/list"
  for n in "${names[@]}" Strasse.txt coop.txt; do
    grep -qixF "::/$dir$n" "$scratch/list" || { cat "$scratch/list"; fail "::/$dir$n is not on the card"; }
  done
done
[ "$(grep -c '^::/BIG/File number' "$scratch/list")" -eq 600 ] || fail "the 600 files of BIG"

# One card by three spellings of its path.
mkdir "$scratch/Cards"
image=$scratch/Cards/t.img
cp "$card" "$image"
upper=$(windows "$scratch/CARDS/T.IMG")
timeout -k 10 120 "$runner" "$program" spellings "$(windows "$image")" "${upper^^}" \
  "$(windows "$scratch/Cards/./t.img")" || fail "the spellings of one image"
echo "names and spellings: as the card holds them"
