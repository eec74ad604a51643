# The two commands a newcomer needs: `make run` builds (in Release) and starts the router, `make test`
# builds and passes every test (plainly, then under AddressSanitizer and UndefinedBehaviorSanitizer,
# then under ThreadSanitizer; then the fuzz targets for a minute; off macOS also the macOS compile check
# and the tests on arm64 under emulation), and ends with a line per phase: its time, its result and its
# tests. Both install what is missing first. Each phase is also a target of its own: test-plain,
# test-asan, test-tsan, test-fuzz, macos-check, test-arm64.
# `make install` and `make package` install and package the Release build.

BUILD      ?= build
RELEASE_BUILD ?= build-release
PREFIX     ?= /usr/local
DESTDIR    ?=
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
JOBS       ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu)
CMAKE_ARGS ?=
MACOS_CHECK_BUILD ?= build-macos-check
ARM64_BUILD ?= build-arm64
UNAME      := $(shell uname -s)
# CMake's own build, run as if from the shell: no "Entering directory" lines of nested makes.
CMAKE_BUILD := env -u MAKELEVEL -u MAKEFLAGS -u MFLAGS cmake --build

.PHONY: run test flake-hunt flake-hunt-e2e test-plain test-asan test-tsan test-fuzz macos-check test-arm64 deps build demo bench install package clean

deps:
	@sh tools/install-deps.sh >&2

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

$(RELEASE_BUILD)/CMakeCache.txt: | deps
	@echo "cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)" >&2
	@cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS) >&2

# The router alone, optimised. Everything but the router's events (what installing packages and
# CMake print) goes to standard error, so it shows on the terminal and standard output stays the
# router's alone.
run: deps $(RELEASE_BUILD)/CMakeCache.txt
	@$(CMAKE_BUILD) $(RELEASE_BUILD) -j $(JOBS) --target audio-router >&2
	@exec $(RELEASE_BUILD)/audio-router

# audio-router, audio-router-sim and audio-router-console into $(DESTDIR)$(PREFIX)/bin, their manual
# pages into $(DESTDIR)$(PREFIX)/share/man/man1, the documents into $(DESTDIR)$(PREFIX)/share/doc/audio-router.
install: deps $(RELEASE_BUILD)/CMakeCache.txt
	$(CMAKE_BUILD) $(RELEASE_BUILD) -j $(JOBS) --target audio-router audio-router-sim audio-router-console
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE_BUILD) --prefix "$(PREFIX)"

# The Debian package of the same, $(RELEASE_BUILD)/audio-router_<version>_<arch>.deb.
package: deps $(RELEASE_BUILD)/CMakeCache.txt
	$(CMAKE_BUILD) $(RELEASE_BUILD) -j $(JOBS) --target audio-router audio-router-sim audio-router-console
	cd $(RELEASE_BUILD) && cpack -G DEB

# Every phase below in turn, whatever the one before it gave; their logs in build-logs/.
test:
	@MAKE="$(MAKE)" sh tools/test-phases.sh

# The flake hunt: every test of the ASan+UBSan and TSan builds (make test-asan and test-tsan build them)
# FLAKE_RUNS times while another load keeps every core busy; each test's failures counted.
# FLAKE_TESTS, a CTest -R pattern, picks the tests (every test by default; `make flake-hunt-e2e`: the
# end-to-end tests, which start the programs, the simulator and the PipeWire server).
FLAKE_RUNS ?= 20
FLAKE_TESTS ?= .
FLAKE_E2E = ^(AggregateLayout|CommandLine|CommandLineFiles|ConsoleTerminal|CoreAudioAsynchrony|CycleWatchdog|DeviceLife|DeviceWatchers|FrameSize|MicrophoneAccess|PipeWireRouting|RouterProcess|RoutingAudio|RoutingCommands|RoutingFades|RoutingGains|RoutingStart|RoutingStats|SimControlFiles|SimControlProtocol)\.|^TheExampleController
flake-hunt: test-asan test-tsan
	@status=0; \
	for build in $(ASAN_BUILD) $(TSAN_BUILD); do \
	    JOBS=$(JOBS) sh tools/flake-hunt.sh $$build $(FLAKE_RUNS) '$(FLAKE_TESTS)' || status=1; \
	done; exit $$status
flake-hunt-e2e:
	@$(MAKE) --no-print-directory flake-hunt FLAKE_TESTS='$(FLAKE_E2E)'

# The tests of the developer's build.
test-plain: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# Every test, and through the end-to-end tests the executables, built with AddressSanitizer and
# UndefinedBehaviorSanitizer.
test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DAUDIO_ROUTER_SANITIZE=ON -DAUDIO_ROUTER_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

# Every test, and through the end-to-end tests both executables, built with ThreadSanitizer.
test-tsan: deps
	CMAKE_ARGS="$(CMAKE_ARGS)" JOBS=$(JOBS) sh tools/run-tsan-tests.sh $(TSAN_BUILD)

# Each libFuzzer target under fuzz/ for FUZZ_SECONDS from its seeds (skipped where clang has no libFuzzer).
test-fuzz: deps
	CMAKE_ARGS="$(CMAKE_ARGS)" JOBS=$(JOBS) sh tools/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

# Off macOS: compile every source of the macOS build in macOS mode against our declarations of
# Apple's headers (src/hardware/apple_decls/), with GCC and with Clang, warnings as errors. On macOS the
# real build is this check.
macos-check: deps
ifeq ($(UNAME),Darwin)
	@echo "macos-check: on macOS the build itself compiles against Apple's SDK"
else
	@for compiler in g++ clang++; do \
	    dir=$(MACOS_CHECK_BUILD)-$$compiler; \
	    cmake -S . -B $$dir -DCMAKE_CXX_COMPILER=$$compiler -DAUDIO_ROUTER_MACOS_CHECK=ON \
	        -DAUDIO_ROUTER_BENCH=OFF $(CMAKE_ARGS) >/dev/null || exit 1; \
	    cmake --build $$dir -j $(JOBS) --target macos_compile_check || exit 1; \
	    echo "macos-check: $$(cat $$dir/tests/macos_check/source-count) sources compile in macOS mode with $$compiler"; \
	done
endif

# Off macOS and on x86_64: the library and the tests that start no child process, built with the
# aarch64 cross compiler and run under qemu-user, so the render kernel's vectors are proven on arm64.
# Optimised as the plain build is, without its debug information, which would only cost time here.
test-arm64: deps
ifeq ($(UNAME),Darwin)
	@echo "test-arm64: not needed on macOS (the runners build natively)"
else
	@if [ "$$(uname -m)" = aarch64 ]; then \
	    echo "test-arm64: this machine is arm64, so the tests above ran on arm64"; \
	elif ! command -v aarch64-linux-gnu-g++ >/dev/null || ! command -v qemu-aarch64 >/dev/null; then \
	    echo "test-arm64: SKIPPED, no aarch64-linux-gnu-g++ or qemu-aarch64 (tools/install-deps.sh installs them)"; \
	else \
	    set -e; \
	    cmake -S . -B $(ARM64_BUILD) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -DNDEBUG" \
	        -DAUDIO_ROUTER_BENCH=OFF $(CMAKE_ARGS) >/dev/null; \
	    cmake --build $(ARM64_BUILD) -j $(JOBS) --target router_tests; \
	    status=0; \
	    qemu-aarch64 -L /usr/aarch64-linux-gnu $(ARM64_BUILD)/tests/router_tests --gtest_brief=1 \
	        > $(ARM64_BUILD)/router_tests.log 2>&1 || status=$$?; \
	    tail -n 20 $(ARM64_BUILD)/router_tests.log; \
	    echo "test-arm64: $$(sed -n 's/^\[==========\] \([0-9]*\) tests\? from .* ran.*/\1/p' $(ARM64_BUILD)/router_tests.log) tests ran on arm64 (qemu-aarch64)"; \
	    exit $$status; \
	fi
endif

# The console on the simulator: devices whose inputs carry sines at several levels and two slowly
# swelling ones, a preset of routes (one of them dropped), routing started at once.
demo: deps $(RELEASE_BUILD)/CMakeCache.txt
	@$(CMAKE_BUILD) $(RELEASE_BUILD) -j $(JOBS) --target audio-router-console audio-router-sim
	@exec $(RELEASE_BUILD)/audio-router-console --sim --scenario examples/demo-scenario.json \
	    --routes examples/demo-routes.json --madi sim-madi --interface sim-desk --start

# The soak driver reads Linux's /proc: it is not built on macOS.
BENCH_TARGETS := render_bench sim_cycle_bench audio-router-sim $(if $(filter Darwin,$(UNAME)),,router_soak)

bench: deps $(RELEASE_BUILD)/CMakeCache.txt
	@$(CMAKE_BUILD) $(RELEASE_BUILD) -j $(JOBS) --target $(BENCH_TARGETS)
	$(RELEASE_BUILD)/bench/render_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
	    --benchmark_display_aggregates_only=true \
	    --benchmark_out=$(RELEASE_BUILD)/render_bench.json --benchmark_out_format=json
	python3 bench/render_ratios.py $(RELEASE_BUILD)/render_bench.json
	$(RELEASE_BUILD)/bench/sim_cycle_bench

clean:
	rm -rf build-logs $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) $(RELEASE_BUILD) $(MACOS_CHECK_BUILD)-* $(ARM64_BUILD)
