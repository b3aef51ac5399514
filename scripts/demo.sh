#!/usr/bin/env bash
# The main job on the embedded default card: a blank 16 MB card image in a
# scratch folder, formatted, filled, listed and read back through nuvractl,
# then checked by fsck.fat and mtools when they are there.
set -euo pipefail
build=${1:-build/default}
tool="$build/nuvractl"
scratch=scratch/demo
rm -rf "$scratch"
mkdir -p "$scratch"
card="$scratch/card16.img"
export PATH="$PATH:/usr/sbin:/sbin"

step() { printf '\n== %s\n' "$*"; }
# Echoes the command as a user would type it, then runs it.
run() {
  printf '$ nuvractl'
  for a in "$@"; do case $a in *' '*) printf " '%s'" "$a" ;; *) printf ' %s' "$a" ;; esac; done
  printf '\n'
  "$tool" "$@"
}

step "a blank 16 MB card image, formatted with template set A"
run mkimage "$card" 16M
run format "$card" a

step "directories and files, long names too"
head -c 300000 /dev/urandom > "$scratch/photo.bin"
run mkdir -p "$card" DCIM/100NUVRA
run put "$card" README.md "Read me first.txt"
run put "$card" "$scratch/photo.bin" "DCIM/100NUVRA/Holiday photo 0001.jpg"
run put "$card" "$scratch/photo.bin" DCIM/100NUVRA/IMG0002.JPG
run ls -l "$card"
run tree "$card"

step "reading back, renaming, deleting"
run get "$card" "dcim/100nuvra/holiday photo 0001.jpg" "$scratch/photo.out"
cmp "$scratch/photo.out" "$scratch/photo.bin" && echo "the photo reads back byte for byte"
run mv "$card" DCIM/100NUVRA/IMG0002.JPG IMG0003.JPG
run rm "$card" DCIM/100NUVRA/IMG0003.JPG
run info "$card"

step "the card checked by the library's own checker"
run check "$card"

if command -v fsck.fat >/dev/null 2>&1; then
  step "fsck.fat -n on the partition (sector 41)"
  dd if="$card" of="$scratch/partition.img" bs=512 skip=41 status=none
  fsck.fat -n "$scratch/partition.img"
fi
if command -v mdir >/dev/null 2>&1; then
  step "the same card through mtools"
  MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C.UTF-8 mdir -i "$card@@$((41 * 512))" -/ ::
fi
