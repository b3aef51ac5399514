#!/usr/bin/env bash
# The whole test run of `make test`.  Each suite builds quietly (its build
# output goes to a log, shown only when the build fails), runs, and prints
# one line with its counts; the last line adds them all up.  The counts are
# test cases (scripts/count-tests.awk).  Every log stays in build/logs/.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
logs=$PWD/build/logs
rm -rf "$logs"
mkdir -p "$logs"
export PATH="$PATH:/usr/sbin:/sbin"

total_passed=0
total_failed=0
total_skipped=0

line() { printf '%-46s %5d passed, %d failed, %d skipped\n' "$1:" "$2" "$3" "$4"; }

add() {
  total_passed=$((total_passed + $1))
  total_failed=$((total_failed + $2))
  total_skipped=$((total_skipped + $3))
}

show_tail() {
  echo "    ---- the last lines of ${1#$PWD/} ----"
  tail -n "${2:-60}" "$1" | sed 's/^/    /'
}

# build NAME LOG PRESET [TARGET...]: configures and builds a preset into LOG.
# A failed build is shown and counts as one failure of its suite.
build() {
  local name=$1 log=$2 preset=$3
  shift 3
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  if cmake --preset "$preset" >>"$log" 2>&1 &&
     cmake --build --preset "$preset" -j "$jobs" "${targets[@]}" -- --no-print-directory >>"$log" 2>&1; then
    return 0
  fi
  line "$name" 0 1 0
  echo "    build failed (log: ${log#$PWD/})"
  show_tail "$log"
  add 0 1 0
  return 1
}

# suite NAME LOG [VAR=VALUE...] -- COMMAND...: runs ctest (COMMAND, given
# the JUnit and output arguments at its end) and prints the suite's line,
# the failed programs, and why each program that did not run did not.
suite() {
  local name=$1 log=$2
  shift 2
  local envs=()
  while [ $# -gt 0 ] && [ "$1" != -- ]; do envs+=("$1"); shift; done
  shift
  local junit=${log%.log}.junit.xml xmldir=${log%.log}-cases
  mkdir -p "$xmldir"
  # GoogleTest under Wine takes a path without a drive letter as relative.
  local xmlpath=$xmldir/
  [ "$1" != scripts/test-windows.sh ] || xmlpath="Z:${xmldir//\//\\}\\"
  env GTEST_OUTPUT="xml:$xmlpath" "${envs[@]}" "$@" -j "$jobs" --output-on-failure --output-junit "$junit" \
    >>"$log" 2>&1
  local rc=$?
  if [ ! -s "$junit" ]; then
    line "$name" 0 1 0
    echo "    did not run (log: ${log#$PWD/})"
    show_tail "$log"
    add 0 1 0
    return
  fi
  local p f s
  read -r p f s < <(awk -v xmldir="$xmldir" -f scripts/count-tests.awk "$junit")
  [ "$rc" -eq 0 ] || [ "$f" -ne 0 ] || f=1
  line "$name" "$p" "$f" "$s"
  if [ "$f" -ne 0 ]; then
    grep -E '^[[:space:]]+[0-9]+ - .* \((Failed|Timeout|SEGFAULT|.*[Aa]borted|Exception|ILLEGAL|BUS|Not Run)' "$log" |
      sed -E 's/^[[:space:]]+[0-9]+ - /    failed: /'
    echo "    (the failures' output: ${log#$PWD/})"
  fi
  awk -f scripts/not-run.awk "$junit"
  add "$p" "$f" "$s"
}

scripts/ensure-deps.sh

if build "tests (normal build)" "$logs/normal.log" default; then
  suite "tests (normal build)" "$logs/normal.log" -- ctest --test-dir build/default -E '^fuzz/'
  normal=1
fi
if build "tests (AddressSanitizer + UBSan)" "$logs/sanitize.log" sanitize; then
  suite "tests (AddressSanitizer + UBSan)" "$logs/sanitize.log" \
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    -- ctest --test-dir build/sanitize -E '^fuzz/'
fi
tsan_targets=(api_concurrency_test platform_semaphore_test platform_named_semaphore_test)
if build "thread tests (ThreadSanitizer)" "$logs/tsan.log" tsan "${tsan_targets[@]}"; then
  suite "thread tests (ThreadSanitizer)" "$logs/tsan.log" TSAN_OPTIONS=halt_on_error=1 \
    -- ctest --test-dir build/tsan -R '^(api/concurrency_test|platform/semaphore_test|platform/named_semaphore_test)$'
fi

# The libraries under clang, so that -Wthread-safety checks the lock
# annotations: the file-system library, the block library and its test library.
clang_targets=(nuvra_static corvane_static corvane_test)
if ! command -v clang++ >/dev/null 2>&1; then
  line "lock annotations (clang -Wthread-safety)" 0 0 1
  echo "    not run: clang++ not found (apt-get install clang)"
  add 0 0 1
elif build "lock annotations (clang -Wthread-safety)" "$logs/clang.log" clang "${clang_targets[@]}"; then
  line "lock annotations (clang -Wthread-safety)" 1 0 0
  add 1 0 0
fi

# Both fuzz harnesses over their seed corpus and every crash input kept.
if [ -n "${normal:-}" ]; then
  suite "fuzz regression" "$logs/fuzz.log" -- ctest --test-dir build/default -R '^fuzz/'
fi

# The 32-bit Windows DLLs, built with MinGW-w64, their tests under Wine.
windows_log=$logs/windows.log
LOGS=$logs scripts/test-windows.sh --check >"$windows_log" 2>&1
case $? in
  0)
    if build "tests (32-bit Windows DLLs under Wine)" "$windows_log" windows; then
      suite "tests (32-bit Windows DLLs under Wine)" "$windows_log" -- scripts/test-windows.sh --ctest
    fi
    ;;
  *)
    line "tests (32-bit Windows DLLs under Wine)" 0 0 1
    echo "    not run: $(tail -n 1 "$windows_log")"
    add 0 0 1
    ;;
esac

echo "$total_passed passed, $total_failed failed, $total_skipped skipped"
[ "$total_failed" -eq 0 ]
