#!/usr/bin/env bash
# NUVRA.dll on a real block device under Wine: a loop device over a blank
# 16 MB image is the raw device of a drive letter of the Wine prefix
# ("x::" -> /dev/loopN, "x:" -> a folder), so that \\.\X: reaches it.  The
# smoke program opens, mounts, writes and formats through \\.\X: (after a
# physical format, with each template set), and fsck.fat and mtools check
# the image behind the loop device.  Needs root and losetup; every loop
# device and link it makes goes again, also on failure.
#   loop_device_test.sh SMOKE.EXE WINE-RUNNER SMOKE-TEST.SH
set -uo pipefail
smoke=$1
runner=$2
smoke_test=$3
if [ "$(id -u)" -ne 0 ] || ! PATH=$PATH:/usr/sbin:/sbin command -v losetup >/dev/null; then
  echo "skipped: a loop device needs root and losetup (util-linux)"
  exit 77
fi
export PATH=$PATH:/usr/sbin:/sbin
prefix=${WINEPREFIX:?the Wine prefix of the run}
dosdevices=$prefix/dosdevices
scratch=$(mktemp -d "${TMPDIR:-/tmp}/nuvra-loop.XXXXXX")
loop=""
links=()
cleanup() {
  local l
  for l in "${links[@]}"; do rm -f "$l"; done
  [ -n "$loop" ] && losetup -d "$loop" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -p "$scratch/folder"
card=$scratch/card.img

# A letter of our own: the folder link is made only if it is not there, so
# two runs in one prefix never share a letter.
letter=""
for l in m n o p q r s t u v w x y; do
  [ -e "$dosdevices/$l::" ] || [ -L "$dosdevices/$l::" ] && continue
  if ln -s "$scratch/folder" "$dosdevices/$l:" 2>/dev/null; then
    letter=$l
    links+=("$dosdevices/$l:")
    break
  fi
done
[ -n "$letter" ] || { echo "FAILED: no free drive letter in $dosdevices"; exit 1; }

status=0
for options in "--erase" "--erase --set-b"; do
  truncate -s 0 "$card"
  truncate -s $((32000 * 512)) "$card"
  loop=$(losetup --find --show "$card") || { echo "FAILED: losetup"; exit 1; }
  ln -sfn "$loop" "$dosdevices/$letter::"
  links+=("$dosdevices/$letter::")
  echo "== \\\\.\\${letter^^}: on $loop, smoke $options"
  # shellcheck disable=SC2086  # the options are words
  "$smoke_test" "$smoke" "$runner" "$card" "\\\\.\\${letter^^}:" $options || status=1
  rm -f "$dosdevices/$letter::"
  losetup -d "$loop"
  loop=""
  [ "$status" -eq 0 ] || break
done
exit "$status"
