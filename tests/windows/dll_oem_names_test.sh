#!/usr/bin/env bash
# 8.3 names in the OEM code page through NUVRA.dll under Wine, whose locale
# sets the code pages: ja_JP (ANSI and OEM 932, Shift-JIS) and ru_RU (ANSI
# 1251, OEM 866).  mkfs.fat makes each card and mcopy, with mtools' code page
# set to the same OEM code page, writes 8.3 names; the program finds each
# name mdir shows by that spelling, then creates names of its own, which
# mdir must show as they were given (in upper case) and fsck.fat must pass.
#   dll_oem_names_test.sh OEM-NAMES.EXE WINE-RUNNER
set -uo pipefail
program=$1
runner=$2
. "$(dirname "$0")/script_support.sh"
need_tools mkfs.fat fsck.fat mcopy mdir
export PATH=$PATH:/usr/sbin:/sbin MTOOLS_SKIP_CHECK=1 LC_ALL=C.UTF-8
scratch=$(mktemp -d "${TMPDIR:-/tmp}/nuvra-oem-names.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# Wine takes its code pages from the locale's name alone, and needs no glibc
# locale of that name (without one, only Unix file names that are not ASCII
# would be misread, and these paths are ASCII).

# card CODEPAGE LOCALE FILES... / CREATED...: one card of one code page.
card_case() {
  local codepage=$1 locale=$2
  shift 2
  local mcopied=() created=()
  while [ "$1" != / ]; do mcopied+=("$1"); shift; done
  shift
  created=("$@")
  local dir=$scratch/cp$codepage card=$scratch/cp$codepage/card.img
  mkdir -p "$dir/in"
  printf 'default_codepage=%s\n' "$codepage" >"$dir/mtoolsrc"
  mtools() {  # an mtools command on the card in this code page; stderr must stay empty
    MTOOLSRC=$dir/mtoolsrc timeout 60 "$1" -i "$card" "${@:2}" 2>"$dir/mtools.err" || fail "$* (exit $?)"
    [ ! -s "$dir/mtools.err" ] || { cat "$dir/mtools.err"; fail "$* wrote to stderr"; }
  }
  truncate -s $((32000 * 512)) "$card"
  timeout 60 mkfs.fat "$card" >/dev/null || fail "mkfs.fat"
  for n in "${mcopied[@]}"; do printf '%s\n' "$n" >"$dir/in/$n"; done
  mtools mcopy "$dir/in/"* ::/
  # The names as mtools reads them back are the spellings to find.
  mtools mdir -a -/ -b ::/ >"$dir/listed"
  sed 's|^::/||' "$dir/listed" >"$dir/find.list"
  [ "$(wc -l <"$dir/find.list")" -eq "${#mcopied[@]}" ] || { cat "$dir/listed"; fail "mcopy's names"; }
  printf '%s\n' "${created[@]}" >"$dir/create.list"
  for mode in find create; do
    LC_ALL=$locale timeout -k 10 120 "$runner" "$program" "$codepage" "$mode" "$(windows "$card")" \
      "$(windows "$dir/$mode.list")"
    rc=$?
    [ "$rc" -eq 0 ] || fail "the $mode cases in code page $codepage (exit $rc)"
  done
  fsck_clean "$card" "$dir/fsck.out" "fsck.fat -n in code page $codepage"
  mtools mdir -a -/ -b ::/ >"$dir/listed"
  for n in "${expected[@]}"; do
    grep -qxF "::/$n" "$dir/listed" || { cat "$dir/listed"; fail "::/$n is not on the card in code page $codepage"; }
  done
}

# mtools 4.0.32 gives the 8.3 name of a text of n characters n bytes, so of
# "日本XX" it stores 日本 (four bytes), and of "乕X" 乕 (E5 68, stored 05 68),
# which are whole in any version: what mdir lists is what is looked for.
# Created: a trail byte that is ASCII punctuation (真 90 5E), one that is an
# ASCII letter beside one that is upper-cased (ヂ 83 61), and a first lead
# byte 0xE5 (乕 E5 68).  (A trail byte '\', as of 表 95 5C, fsck.fat takes
# for a bad name byte in any code page.)
expected=('写真.TXT' 'ヂA.TXT' '乕本.TXT')
card_case 932 ja_JP.UTF-8 '日本XX.TXT' '乕X.TXT' 'ｶﾅ.TXT' / '写真.TXT' 'ヂa.txt' '乕本.TXT'
# In code page 850 these bytes read as åôè; created in lower case, upper-cased
# in code page 866.
expected=('РЫБА.TXT')
card_case 866 ru_RU.UTF-8 'ЖУК.TXT' / 'рыба.txt'
echo "8.3 names in code pages 932 and 866: as mtools reads them"
