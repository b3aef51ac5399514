#!/usr/bin/env bash
# Makes the seed corpus of the fuzz harnesses (fuzz/corpus/), from cards that
# mkfs.fat lays out and mtools fills, and a few call programs for the exports.
# Needs mkfs.fat (dosfstools) and mtools.  Run from anywhere; rewrites the
# seeds it makes and leaves others alone.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
card="$here/corpus/card"
exports="$here/corpus/exports"
mkdir -p "$card" "$exports"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C.UTF-8
printf 'hello' > "$work/small"
head -c 20000 /dev/urandom > "$work/big"

# A card seed: the base selector byte, then the first 40 KB of the image
# (boot sector, FATs, root, the first clusters), laid over the base.
seed() {  # name selector image
  { printf "\\x$2"; head -c 40960 "$3"; } > "$card/$1"
}

layouts=(
  "defaults-8m:8192:"
  "fat12-r1:4096:-F 12 -R 1 -a"
  "fat12-r4-1fat:4096:-F 12 -R 4 -f 1"
  "fat16-r32-s4:32768:-F 16 -R 32 -s 4"
  "fat16-s1:20000:-F 16 -s 1"
  "fat12-s64:16384:-F 12 -s 64"
)
for row in "${layouts[@]}"; do
  IFS=: read -r name kib options <<< "$row"
  img="$work/$name.img"
  rm -f "$img"
  # shellcheck disable=SC2086
  timeout 60 mkfs.fat -C $options "$img" "$kib" >/dev/null
  timeout 60 mmd -i "$img" "::Sub Dir" "::Sub Dir/Deeper"
  timeout 60 mcopy -i "$img" "$work/small" "::Long file name.txt"
  timeout 60 mcopy -i "$img" "$work/big" "::BIG.BIN"
  timeout 60 mcopy -i "$img" "$work/small" "::Sub Dir/$(printf '\xc3\x9c')ber.txt"
  timeout 60 mcopy -i "$img" "$work/small" "::Sub Dir/Deeper/PLAIN.TXT"
  seed "$name-on-template" 00 "$img"
  seed "$name-on-mkfs" 01 "$img"
done
printf '\x00' > "$card/template-as-is"
printf '\x01' > "$card/mkfs-as-is"

# Export programs: opcode, then its argument bytes (see exports_fuzz.cpp).
# Create a file, open it for writing, write, seek from the end, read, close,
# list, rename, delete; a directory made, entered, left and removed.
program() {  # name bytes
  printf "$2" > "$exports/$1"
}
program files '\x06\x03\x05\x05A.TXT\x00\x0b\x03\x05\x05A.TXT\x03\x02\x0e\x03\x02\x00\x10\x00\x00\x41\x01\x01\x0f\x03\x02\xf0\xff\xff\xff\x02\x01\x0d\x03\x02\x00\x10\x00\x00\x01\x01\x0c\x03\x02\x02\x03\x20\x01\x01\x08\x03\x05\x05A.TXT\x05\x05B.TXT\x07\x03\x05\x05B.TXT'
program dirs '\x04\x03\x05\x03SUB\x03\x03\x05\x03SUB\x02\x03\x05\x01\x01\x03\x03\x03\x05\x03\x05\x03SUB\x02\x03\x10\x01\x01'
program formats '\x11\x04\x01\x00\x12\x00\x04\x12\x01\x12\x01\x00\x05\x00\x13\x03\x00\x01\x00\x00\x00\x00\x00\x00\x00'
program handles '\x00\x03\x01\x01\x00\x02\x01\x05\x01\x01\x01\x05\x00\x03\x02\x02\x02\x05\x01\x01'
program attributes '\x06\x03\x05\x05C.BIN\x00\x0a\x03\x05\x05C.BIN\x00\x10\x00\x00\x14\x00\x00\x00\x00\x00\x00\x00\x20\x00\x00\x00\x01\x09\x03\x05\x05C.BIN\x01\x10\x03\x01'
echo "seeds: $(ls "$card" | wc -l) card, $(ls "$exports" | wc -l) exports"
