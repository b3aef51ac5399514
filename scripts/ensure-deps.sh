#!/usr/bin/env bash
# Installs what the build and the oracle tests need, when it is missing and we may.
# Build: cmake, g++, GoogleTest, Google Benchmark.  Oracles: mtools, dosfstools.
set -u
need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
[ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
command -v mtype >/dev/null 2>&1 || need+=(mtools)
command -v fsck.fat >/dev/null 2>&1 || [ -x /usr/sbin/fsck.fat ] || [ -x /sbin/fsck.fat ] || need+=(dosfstools)
# sfdisk partitions the oracle cards of other systems.
command -v sfdisk >/dev/null 2>&1 || [ -x /usr/sbin/sfdisk ] || [ -x /sbin/sfdisk ] || need+=(fdisk)
[ ${#need[@]} -eq 0 ] && exit 0
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "installing: ${need[*]}"
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}") >/dev/null 2>&1 ||
    echo "warning: could not install ${need[*]}; tests that need them are skipped" >&2
else
  echo "missing: ${need[*]} (install with: sudo apt-get install ${need[*]}); tests that need them are skipped" >&2
fi
exit 0
