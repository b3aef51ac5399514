# The two commands of the README, plus the benchmark.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

# The programs the ThreadSanitizer build makes (scripts/run-tests.sh runs them).
TSAN_TARGETS = api_concurrency_test platform_semaphore_test platform_named_semaphore_test
# The libraries whose lock annotations the clang build checks (scripts/run-tests.sh builds them).
CLANG_TARGETS = nuvra_static corvane_static corvane_test
# Seconds each fuzz harness runs for in `make fuzz`.
FUZZ_TIME ?= 60
FUZZ_HARNESSES = card exports

.PHONY: all demo test test-windows bench bench-windows deps build build-sanitize build-tsan build-clang fuzz clean

all: build

deps:
	@scripts/ensure-deps.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

build-sanitize: deps
	@cmake --preset sanitize >/dev/null
	@cmake --build --preset sanitize -j $(JOBS)

# The threads' tests only, under ThreadSanitizer.
build-tsan: deps
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS) --target $(TSAN_TARGETS)

# The libraries under clang, so that -Wthread-safety checks the lock annotations.
build-clang: deps
	@if command -v clang++ >/dev/null 2>&1; then \
	  cmake --preset clang >/dev/null && cmake --build --preset clang -j $(JOBS) --target $(CLANG_TARGETS); \
	else echo "clang++ not found (apt-get install clang): lock annotations not checked"; fi

# Runs every fuzz harness for FUZZ_TIME seconds from the seed corpus; what
# it finds is kept in fuzz/crashes/, which the test suite runs every time.
fuzz: deps
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_HARNESSES))
	@for h in $(FUZZ_HARNESSES); do \
	  mkdir -p scratch/fuzz-$$h fuzz/crashes/$$h; \
	  echo "== fuzz $$h ($(FUZZ_TIME) s)"; \
	  MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null LC_ALL=C.UTF-8 build/fuzz/fuzz/fuzz_$$h -max_total_time=$(FUZZ_TIME) \
	    -timeout=2 -rss_limit_mb=2048 -max_len=66000 -artifact_prefix=fuzz/crashes/$$h/ \
	    scratch/fuzz-$$h fuzz/corpus/$$h || exit 1; \
	done

# The demo builds only the tool, and says nothing of the build unless it fails.
demo: deps
	@cmake --preset default >/dev/null
	@log=$$(cmake --build --preset default --target nuvractl -j $(JOBS) 2>&1) || { echo "$$log"; exit 1; }
	@scripts/demo.sh build/default

# Every suite, quietly: one line each with its counts, then one verdict
# (scripts/run-tests.sh); the build and test logs stay in build/logs/.
test:
	@JOBS=$(JOBS) scripts/run-tests.sh

# The Windows part alone: the DLLs built with MinGW-w64, their tests under Wine.
test-windows: deps
	@JOBS=$(JOBS) scripts/test-windows.sh

bench: build
	@build/default/nuvra_bench

# A name lookup's cost through NUVRA.dll under Wine, among 6 files and 600.
bench-windows: deps
	@cmake --preset windows >/dev/null
	@cmake --build --preset windows -j $(JOBS) --target nuvra_lookup_bench -- --no-print-directory >/dev/null
	@mkdir -p scratch
	@scripts/wine-run.sh build/windows/bin/nuvra_lookup_bench.exe "Z:$$(pwd | tr / '\\')\\scratch\\lookup-bench.img"

clean:
	rm -rf build scratch
