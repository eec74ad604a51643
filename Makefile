# The two commands a newcomer needs: `make run` builds and starts the router, `make test` builds and
# passes every test (plainly, then under AddressSanitizer and UndefinedBehaviorSanitizer, then under
# ThreadSanitizer), then runs the fuzz targets for a minute. Both install what is missing first.

BUILD      ?= build
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 20
JOBS       ?= $(shell nproc 2>/dev/null || sysctl -n hw.ncpu)
CMAKE_ARGS ?=

.PHONY: run test test-tsan test-fuzz deps build demo bench clean

deps:
	@sh tools/install-deps.sh

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: deps $(BUILD)/CMakeCache.txt
	@cmake --build $(BUILD) -j $(JOBS) --target audio-router >/dev/null
	@exec $(BUILD)/audio-router

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DAUDIO_ROUTER_SANITIZE=ON -DAUDIO_ROUTER_BENCH=OFF $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)
	@$(MAKE) --no-print-directory test-tsan
	@$(MAKE) --no-print-directory test-fuzz

# Every test, and through the end-to-end tests both executables, built with ThreadSanitizer.
test-tsan: deps
	CMAKE_ARGS="$(CMAKE_ARGS)" JOBS=$(JOBS) sh tools/run-tsan-tests.sh $(TSAN_BUILD)

# Each libFuzzer target under fuzz/ for FUZZ_SECONDS from its seeds (skipped where clang has no libFuzzer).
test-fuzz: deps
	CMAKE_ARGS="$(CMAKE_ARGS)" JOBS=$(JOBS) sh tools/run-fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS)

demo: build
	@python3 tools/demo.py $(BUILD)/audio-router

bench: deps
	cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release $(CMAKE_ARGS)
	cmake --build build-release -j $(JOBS) --target render_bench router_soak audio-router-sim
	build-release/bench/render_bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD) $(FUZZ_BUILD) build-release
