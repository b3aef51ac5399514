# The two commands of the README, plus the benchmark.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all demo test test-windows bench deps build build-sanitize clean

all: build

deps:
	@scripts/ensure-deps.sh

build: deps
	@cmake --preset default >/dev/null
	@cmake --build --preset default -j $(JOBS)

build-sanitize: deps
	@cmake --preset sanitize >/dev/null
	@cmake --build --preset sanitize -j $(JOBS)

# The demo builds only the tool, and says nothing of the build unless it fails.
demo: deps
	@cmake --preset default >/dev/null
	@log=$$(cmake --build --preset default --target nuvractl -j $(JOBS) 2>&1) || { echo "$$log"; exit 1; }
	@scripts/demo.sh build/default

test: build build-sanitize
	@echo "== tests (normal build) =="
	@ctest --preset default -j $(JOBS)
	@echo "== tests (AddressSanitizer + UndefinedBehaviorSanitizer) =="
	@ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --preset sanitize -j $(JOBS)
	@echo "== tests (32-bit Windows DLLs under Wine) =="
	@JOBS=$(JOBS) scripts/test-windows.sh

# The Windows part alone: the DLLs built with MinGW-w64, their tests under Wine.
test-windows: deps
	@JOBS=$(JOBS) scripts/test-windows.sh

bench: build
	@build/default/nuvra_bench

clean:
	rm -rf build scratch
