#!/usr/bin/env bash
# consume.sh BUILD_DIR SOURCE_DIR SCRATCH: installs the build under a fresh
# prefix, checks what lies there, and builds and runs the consumer program
# against it with find_package and with pkg-config, then against the source
# tree as a subdirectory.
set -euo pipefail
build=$1 source=$2 scratch=$(realpath -m "$3")
here=$(cd "$(dirname "$0")" && pwd)
rm -rf "$scratch"
mkdir -p "$scratch"
prefix=$scratch/prefix
log=$scratch/log
# The card images lie in a short folder of their own: a device name is at
# most 63 bytes, which a deep build folder could pass.
cards=$(mktemp -d "${TMPDIR:-/tmp}/nuvra-consume.XXXXXX")
trap 'rm -rf "$cards"' EXIT

fail() { echo "FAILED: $*" >&2; [ -s "$log" ] && tail -n 40 "$log" >&2; exit 1; }
quiet() { "$@" >"$log" 2>&1 || fail "$*"; }

quiet cmake --install "$build" --prefix "$prefix"
libdir=$(dirname "$(find "$prefix" -name libnuvra.so.1 | head -n 1)")
[ -d "$libdir" ] || fail "no libnuvra.so.1 under $prefix"

# What the prefix holds, and what it must not.
for f in include/nuvra.h include/nuvra_fs.h include/nuvra_check.h include/nuvra_result_text.h \
         include/nuvra_code_page.h include/corvane.h bin/nuvractl share/doc/nuvra/LICENSE; do
  [ -f "$prefix/$f" ] || fail "$f not installed"
done
for f in libnuvra.so.1 libcorvane.so.1 libnuvra.a libcorvane.a pkgconfig/nuvra.pc cmake/nuvra/nuvraConfig.cmake \
         cmake/nuvra/nuvraConfigVersion.cmake; do
  [ -e "$libdir/$f" ] || fail "$f not installed in $libdir"
done
[ -z "$(find "$prefix" -iname '*corvane_test*')" ] || fail "the test interface was installed"
[ ! -e "$prefix/include/corvane_test.h" ] || fail "corvane_test.h was installed"
for lib in nuvra corvane; do
  soname=$(objdump -p "$libdir/lib$lib.so.1" | awk '$1 == "SONAME" { print $2 }')
  [ "$soname" = "lib$lib.so.1" ] || fail "lib$lib soname is '$soname'"
done
stray=$(nm -D --defined-only "$libdir/libcorvane.so.1" | awk '{ print $NF }' | grep -v '^CVN_' || true)
[ -z "$stray" ] || fail "libcorvane.so.1 exports more than CVN_*: $(echo $stray | head -c 300)"
stray=$(nm -D --defined-only "$libdir/libnuvra.so.1" | awk '{ print $NF }' | grep -v -e '^NUVRA_' -e '^nuvra_' || true)
[ -z "$stray" ] || fail "libnuvra.so.1 exports more than NUVRA_* and nuvra_*: $(echo $stray | head -c 300)"
# The test interface stays out of every installed library: no CVNT_ symbol,
# exported or not, and none of the classes behind it.
for lib in libcorvane.so.1 libcorvane.a libnuvra.so.1 libnuvra.a; do
  test_parts=$( { nm -C "$libdir/$lib" 2>/dev/null; nm -C -D "$libdir/$lib" 2>/dev/null; } |
    grep -oE 'CVNT_[A-Za-z]*|corvane::(FaultInjector|SimulatedCard|SimCardStore|SimCardDevice|InstrumentedDevice|TestDevices)::' |
    sort -u || true)
  [ -z "$test_parts" ] || fail "$lib holds the test interface: $(echo $test_parts | head -c 300)"
done
grep -q '^Version: 1\.0\.0$' "$libdir/pkgconfig/nuvra.pc" || fail "nuvra.pc carries no version 1.0.0"
grep -q '"1\.0\.0"' "$libdir/cmake/nuvra/nuvraConfigVersion.cmake" || fail "the package version file carries no 1.0.0"

# card IMAGE: a fresh formatted 16 MB card made by the installed tool.
card() {
  "$prefix/bin/nuvractl" mkimage "$1" 16M >"$log" 2>&1 || fail "installed nuvractl mkimage"
  "$prefix/bin/nuvractl" format "$1" a >"$log" 2>&1 || fail "installed nuvractl format"
}
# consume PROGRAM IMAGE: runs the consumer and checks it through the installed tool.
consume() {
  out=$("$1" "$2" 2>&1) || fail "$1: $out"
  [ "$out" = "entries 1, free 16334848 bytes
MISSING.TXT: no file of that name
check: 0 findings, 1 files" ] || fail "$1 printed: $out"
  got=$("$prefix/bin/nuvractl" get "$2" HELLO.TXT -) || fail "reading back what $1 wrote"
  [ "$got" = "written by the consumer" ] || fail "$1 wrote '$got'"
}

# consume_fs PROGRAM IMAGE: the same for the consumer of the file-system API.
consume_fs() {
  out=$("$1" "$2" 2>&1) || fail "$1: $out"
  [ "$out" = "Notes from the consumer.txt NOTESF~1.TXT 24
/missing.txt: no file of that name" ] || fail "$1 printed: $out"
  got=$("$prefix/bin/nuvractl" get "$2" "Photos of 2026/Notes from the consumer.txt" -) || fail "reading back what $1 wrote"
  [ "$got" = "written by the consumer" ] || fail "$1 wrote '$got'"
}
# A program linked statically needs no shared library of ours.
static_only() {
  ! objdump -p "$1" | grep -q -e 'NEEDED.*libnuvra' -e 'NEEDED.*libcorvane' || fail "$1 needs a shared library of ours"
}

# find_package, shared and static, by a project of C alone.
quiet cmake -S "$here/consumer" -B "$scratch/package" -DCMAKE_PREFIX_PATH="$prefix"
quiet cmake --build "$scratch/package"
card "$cards/a.img"
consume "$scratch/package/consumer" "$cards/a.img"
card "$cards/b.img"
consume "$scratch/package/consumer_static" "$cards/b.img"
static_only "$scratch/package/consumer_static"
card "$cards/e.img"
consume_fs "$scratch/package/fs_consumer" "$cards/e.img"
card "$cards/f.img"
consume_fs "$scratch/package/fs_consumer_static" "$cards/f.img"
static_only "$scratch/package/fs_consumer_static"

# pkg-config.
if command -v pkg-config >/dev/null 2>&1; then
  flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs nuvra) || fail "pkg-config nuvra"
  [ "$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --modversion nuvra)" = 1.0.0 ] || fail "pkg-config version"
  # shellcheck disable=SC2086
  quiet cc -Wall -Wextra -Werror -o "$scratch/consumer_pc" "$here/consumer/consumer.c" $flags -Wl,-rpath,"$libdir"
  card "$cards/c.img"
  consume "$scratch/consumer_pc" "$cards/c.img"
  # The file-system API, shared, and static: the archives, with the private libraries.
  quiet cc -Wall -Wextra -Werror -o "$scratch/fs_consumer_pc" "$here/consumer/fs_consumer.c" $flags \
    -Wl,-rpath,"$libdir"
  card "$cards/g.img"
  consume_fs "$scratch/fs_consumer_pc" "$cards/g.img"
  static_flags=$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --static --cflags --libs nuvra) ||
    fail "pkg-config --static nuvra"
  # shellcheck disable=SC2086
  quiet cc -Wall -Wextra -Werror -o "$scratch/fs_consumer_pc_static" "$here/consumer/fs_consumer.c" \
    ${static_flags/-lnuvra -lcorvane/-Wl,-Bstatic -lnuvra -lcorvane -Wl,-Bdynamic}
  card "$cards/h.img"
  consume_fs "$scratch/fs_consumer_pc_static" "$cards/h.img"
  static_only "$scratch/fs_consumer_pc_static"
else
  echo "pkg-config not found; the pkg-config build is skipped (install with: apt-get install pkgconf)"
  exit 77
fi

# The source tree as a subdirectory: no tests of its own are configured there.
quiet cmake -S "$here/consumer" -B "$scratch/subdir" -DNUVRA_SOURCE="$source"
[ ! -e "$scratch/subdir/nuvra/tests" ] || fail "the subproject configured its tests"
quiet cmake --build "$scratch/subdir" --target consumer fs_consumer_static -j 4
card "$cards/d.img"
consume "$scratch/subdir/consumer" "$cards/d.img"
card "$cards/i.img"
consume_fs "$scratch/subdir/fs_consumer_static" "$cards/i.img"
echo "installed prefix: find_package, pkg-config and subdirectory consumers ran"
