# Front door: make run, make test, make build, make bench.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup build build-asan build-tsan test test-plain test-asan test-tsan run bench package clean

all: build

setup:
	@bash scripts/setup

build: setup
	@cmake -S . -B build -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

build-asan: setup
	@cmake -S . -B build-asan -G Ninja -DTOLVANIC_SANITIZE=asan $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)

build-tsan: setup
	@cmake -S . -B build-tsan -G Ninja -DTOLVANIC_SANITIZE=tsan $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target concurrent_tests

# All tests, then the same tests under AddressSanitizer+UBSan, then the
# concurrent ones under ThreadSanitizer.
test: test-plain test-asan test-tsan

test-plain: build
	@cd build && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	@cd build-asan && ctest --output-on-failure -j $(JOBS)

test-tsan: build-tsan
	@cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$(CURDIR)/tests/tsan.supp" ctest --output-on-failure -j $(JOBS) -L concurrent

run: build
	@bash scripts/run-local

bench: build
	@bash bench/run

# The .deb for real servers (CPack): build/packages/tolvanic-client_<version>_amd64.deb.
package: build
	@cd build && cpack -B packages >/dev/null
	@ls build/packages/*.deb

clean:
	rm -rf build build-asan build-tsan
