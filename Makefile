# Front door: make run, make test, make build, make bench.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
# Many tests wait on a real agent's cycles or a child's deadline rather than compute: one test
# more than there are processors ran the AddressSanitizer tests in 136 s against 179 s.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 1 )))
CMAKE_FLAGS ?=
# Every build made here is a developer's or CI's: warnings fail it. A plain CMake build (a
# packager's) shows them and goes on.
cmake_flags := -DTOLVANIC_WERROR=ON $(CMAKE_FLAGS)
# make package ARCH=arm64: the .deb for 64-bit ARM servers, from the cross build in build-arm64.
ARCH ?= amd64
ifeq ($(filter $(ARCH),amd64 arm64),)
$(error ARCH must be amd64 or arm64, not $(ARCH))
endif
package_dir := $(if $(filter arm64,$(ARCH)),build-arm64,build)

.PHONY: all setup build build-run build-asan build-tsan build-arm64 test test-plain test-asan \
	test-tsan test-arm64 run bench package clean fuzz soak fleet

all: build

setup:
	@bash scripts/setup

build: setup
	@cmake -S . -B build -G Ninja $(cmake_flags) >/dev/null
	@cmake --build build -j $(JOBS)

# Only what make run runs: the agent and the development platform, not the tests.
build-run: setup
	@[ -x build/src/agent/tolvanic-client ] && [ -x build/tools/devplatform/tolvanic-devplatform ] || \
		echo "[make run] building the agent and the development platform; the first build takes a few minutes"
	@cmake -S . -B build -G Ninja $(cmake_flags) >/dev/null
	@cmake --build build -j $(JOBS) --target tolvanic-client tolvanic-devplatform

build-asan: setup
	@cmake -S . -B build-asan -G Ninja -DTOLVANIC_SANITIZE=asan $(cmake_flags) >/dev/null
	@cmake --build build-asan -j $(JOBS)

build-tsan: setup
	@cmake -S . -B build-tsan -G Ninja -DTOLVANIC_SANITIZE=tsan $(cmake_flags) >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target concurrent_tests

# Cross build for arm64 (Debian's cross toolchain; scripts/setup --arm64 installs it).
build-arm64:
	@bash scripts/setup --arm64
	@cmake -S . -B build-arm64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake \
		$(cmake_flags) >/dev/null
	@cmake --build build-arm64 -j $(JOBS)

# All tests, then the same tests under AddressSanitizer+UBSan, then the
# concurrent ones under ThreadSanitizer.
test: test-plain test-asan test-tsan

test-plain: build
	@cd build && ctest --output-on-failure -j $(TEST_JOBS)

test-asan: build-asan
	@cd build-asan && ctest --output-on-failure -j $(TEST_JOBS)

# atexit_sleep_ms: ThreadSanitizer otherwise sleeps a second in every program that exits with
# a thread still running (for it to report), which the tests that time an agent's exit on
# SIGTERM count: an agent's first start and exit took 2.4 s under it, and 0.5 s with 50 ms.
test-tsan: build-tsan
	@cd build-tsan && TSAN_OPTIONS="halt_on_error=1 atexit_sleep_ms=50 suppressions=$(CURDIR)/tests/tsan.supp" \
		ctest --output-on-failure -j $(TEST_JOBS) -L concurrent

# The tests of the arm64 build under qemu-user: CMake runs each test program through the
# emulator, and the tests start the arm64 agent through it too. Plain only: the cross build
# has no sanitizers. Left out, for what emulation cannot give:
# - TaskGroup.RunsWorkOnTheCallerWhenNoThreadCanBeMade: a death test, which runs the test
#   program again by execv; the host cannot run an arm64 program without the emulator.
# - Sampler.MeasuresThisProcess: qemu-user answers /proc/self/stat itself, with CPU times 0.
# - RunCommand.StartFailures: the emulator turns an exec that fails with "exec format error"
#   into a child that exits 127.
# - RunAllLimits.ThousandsOfToolChecksKeepAtMostTheCapOfProcessesAlive: 5,000 emulated process
#   starts pass the 180 s limit of a test.
# - Agent.MemoryTakenForOneLargeReplyIsGivenBack: the emulator's own translation cache and
#   allocations count in the emulated agent's VmRSS, which that test measures.
arm64_left_out := TaskGroup.RunsWorkOnTheCallerWhenNoThreadCanBeMade|Sampler.MeasuresThisProcess|RunCommand.StartFailures|RunAllLimits.ThousandsOfToolChecksKeepAtMostTheCapOfProcessesAlive|Agent.MemoryTakenForOneLargeReplyIsGivenBack
test-arm64: build-arm64
	@cd build-arm64 && ctest --output-on-failure -j $(JOBS) -E '^($(arm64_left_out))$$'

run: build-run
	@bash scripts/run-local

bench: build
	@bash bench/run

# The chaos soak (needs root): one agent against the development platform under a seeded
# rotation of faults. SOAK_MINUTES (default 10), SOAK_SEED (default 1), SOAK_AGENT (another
# agent binary, e.g. the AddressSanitizer build's).
soak: build-run
	@cmake --build build -j $(JOBS) --target tolvanic-soak
	@SOAK_MINUTES="$(SOAK_MINUTES)" SOAK_SEED="$(SOAK_SEED)" SOAK_AGENT="$(SOAK_AGENT)" \
		build/tools/soak/tolvanic-soak

# Fuzz targets built with clang (libFuzzer, ASan+UBSan), FUZZ_SECONDS each (default 20).
fuzz: setup
	@cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DTOLVANIC_SANITIZE=fuzz $(cmake_flags) >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzz_targets
	@bash tests/fuzz/run.sh build-fuzz

# The .deb for real servers (CPack): build/packages/tolvanic-client_<version>_amd64.deb, or
# build-arm64/packages/tolvanic-client_<version>_arm64.deb with ARCH=arm64.
package: $(package_dir)
	@cd $(package_dir) && cpack -B packages >/dev/null
	@ls $(package_dir)/packages/*_$(ARCH).deb

clean:
	rm -rf build build-asan build-tsan build-arm64 build-fuzz

# The fleet run (needs root): FLEET_AGENTS agents (default 200) under FLEET_SCENARIO (steady,
# outage, amnesia, cold-start or push-back; default steady); FLEET_ARGS passes more options
# (build/tools/fleet/tolvanic-fleet --help). Figures and requests.svg go to build/fleet/SCENARIO.
FLEET_AGENTS ?= 200
FLEET_SCENARIO ?= steady
fleet: build-run
	@cmake --build build -j $(JOBS) --target tolvanic-fleet
	@build/tools/fleet/tolvanic-fleet --agents $(FLEET_AGENTS) --scenario $(FLEET_SCENARIO) $(FLEET_ARGS)
