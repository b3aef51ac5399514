#!/usr/bin/env bash
# The main job on the embedded default card: a blank 16 MB card image (32000
# sectors) in a scratch folder, formatted, mounted, filled and listed through
# the library, then checked by fsck.fat and mtools when they are there.
set -euo pipefail
build=${1:-build/default}
tool="$build/nuvractl"
scratch=scratch/demo
mkdir -p "$scratch"
card="$scratch/card16.img"

step() { printf '\n== %s\n' "$*"; }

step "a blank 16 MB card image: $card"
"$tool" mkimage "$card" 32000

step "devices the system reports"
"$tool" devices || true

step "logical format with template set A"
"$tool" format "$card" A

step "media attributes"
"$tool" info "$card"

step "directories and files, with long names"
"$tool" mkdir "$card" DCIM
"$tool" mkdir "$card" DCIM/100NUVRA
"$tool" put "$card" README.md README.TXT "Read me first.txt"
head -c 300000 /dev/urandom > "$scratch/photo.bin"
"$tool" put "$card" "$scratch/photo.bin" DCIM/100NUVRA/IMG0001.JPG "Holiday photo 0001.jpg"
"$tool" put "$card" "$scratch/photo.bin" DCIM/100NUVRA/IMG0002.JPG

step "listing of the root"
"$tool" ls "$card"
step "listing of DCIM/100NUVRA"
"$tool" ls "$card" DCIM/100NUVRA

step "reading back"
"$tool" get "$card" README.TXT > "$scratch/readme.out"
head -n 3 "$scratch/readme.out"
"$tool" get "$card" DCIM/100NUVRA/IMG0001.JPG > "$scratch/photo.out"
if cmp -s "$scratch/photo.out" "$scratch/photo.bin"; then
  echo "IMG0001.JPG reads back byte for byte"
else
  echo "IMG0001.JPG differs from what was written" >&2
  exit 1
fi

step "rename, delete, free space"
"$tool" mv "$card" DCIM/100NUVRA/IMG0002.JPG IMG0003.JPG
"$tool" rm "$card" DCIM/100NUVRA/IMG0003.JPG
"$tool" info "$card"

# The partition of the 16 MB template starts at sector 41.
offset=$((41 * 512))
if command -v fsck.fat >/dev/null 2>&1 || [ -x /usr/sbin/fsck.fat ]; then
  step "fsck.fat -n on the partition (the templates' blank label is reported and expected)"
  dd if="$card" of="$scratch/partition.img" bs=512 skip=41 status=none
  PATH="$PATH:/usr/sbin:/sbin" fsck.fat -n "$scratch/partition.img" || true
fi
if command -v mdir >/dev/null 2>&1; then
  step "the same card through mtools"
  MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C.UTF-8 mdir -i "$card@@$offset" -/ ::
fi
