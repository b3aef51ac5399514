#!/usr/bin/env bash
# Installs what the build and the oracle tests need, when it is missing and we may.
# Build: cmake, g++, clang (lock annotations, fuzz harnesses), GoogleTest,
# Google Benchmark, pkg-config (the installed-prefix test).  Oracles: mtools,
# dosfstools (mkfs.fat and fsck.fat live in /sbin or /usr/sbin, which a normal
# user's PATH often lacks), sfdisk, script (the terminal test).
# The mount: FUSE 3 and its headers, fio.
# Windows: the MinGW-w64 cross compiler, GoogleTest's sources, 32-bit Wine.
set -u
PATH="$PATH:/usr/sbin:/sbin"
need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v pkg-config >/dev/null 2>&1 || need+=(pkgconf)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
command -v mtype >/dev/null 2>&1 || need+=(mtools)
command -v fsck.fat >/dev/null 2>&1 || need+=(dosfstools)
# clang checks the lock annotations and builds the libFuzzer harnesses (make fuzz).
command -v clang++ >/dev/null 2>&1 || need+=(clang)
# sfdisk partitions the oracle cards of other systems.
command -v sfdisk >/dev/null 2>&1 || need+=(fdisk)
command -v script >/dev/null 2>&1 || need+=(bsdutils)
# The mount (FUSE 3, found by pkg-config) and the exercisers run through it.
command -v fusermount3 >/dev/null 2>&1 || need+=(fuse3)
[ -f /usr/include/fuse3/fuse.h ] || need+=(libfuse3-dev)
command -v fio >/dev/null 2>&1 || need+=(fio)
# The Windows build and its tests: the MinGW-w64 cross compiler (posix thread
# model) and 32-bit Wine, which needs the i386 architecture.
command -v i686-w64-mingw32-g++-posix >/dev/null 2>&1 || need+=(g++-mingw-w64-i686-posix)
command -v i686-w64-mingw32-dlltool >/dev/null 2>&1 || need+=(binutils-mingw-w64-i686)
[ -d /usr/src/googletest ] || need+=(googletest)
if ! command -v wine >/dev/null 2>&1 || ! dpkg -s wine32:i386 >/dev/null 2>&1; then
  need+=(wine wine32:i386)
fi
[ ${#need[@]} -eq 0 ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "installing: ${need[*]}"
  case " ${need[*]} " in
    *" wine32:i386 "*) dpkg --add-architecture i386 ;;
  esac
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}") >/dev/null 2>&1 ||
    echo "warning: could not install ${need[*]}; tests that need them are skipped" >&2
else
  echo "missing: ${need[*]} (install with: sudo apt-get install ${need[*]}); tests that need them are skipped" >&2
fi
exit 0
