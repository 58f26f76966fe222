# The two commands of the README: `make run` and `make test`. `make grid` starts the local test
# grid; `make bench` and `make fuzz` measure. ARGS passes arguments: make run ARGS="--allow-private-hosts".
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Extra configure flags for all three builds (a compiler launcher such as ccache, for example).
CMAKE_EXTRA ?=

.PHONY: all deps build build-client build-grid build-asan build-fuzz run grid test test-native test-asan test-fuzz test-js test-e2e bench fuzz clean

all: build

deps:
	@bash scripts/install-deps

$(BUILD)/build.ninja:
	cmake -S native -B $(BUILD) $(CMAKE_FLAGS) $(CMAKE_EXTRA)

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# Only what running needs: the client (its window module and embedded page), or the test grid.
build-client: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target zoph-client

build-grid: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS) --target zoph-testgrid

$(ASAN_BUILD)/build.ninja:
	cmake -S native -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZOPH_SANITIZE=ON $(CMAKE_EXTRA)

build-asan: deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS) --target zoph_tests

$(FUZZ_BUILD)/build.ninja:
	CC=clang CXX=clang++ cmake -S native -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZOPH_FUZZ=ON $(CMAKE_EXTRA)

build-fuzz: deps $(FUZZ_BUILD)/build.ninja
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_targets

run: build-client
	@bash scripts/run-client $(ARGS)

grid: build-grid
	@bash scripts/run-grid $(ARGS)

test: deps
	@bash scripts/run-tests

test-native: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

test-asan: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 LSAN_OPTIONS=suppressions=$(CURDIR)/native/tests/lsan.supp UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 ctest --output-on-failure -j $(JOBS) -L unit

test-fuzz: build-fuzz
	@bash scripts/fuzz-replay $(FUZZ_BUILD)

test-js: deps
	node --test tests/js/

test-e2e: build
	@bash scripts/run-e2e

bench: build
	cmake --build $(BUILD) -j $(JOBS) --target zoph_bench
	@python3 scripts/bench-native ./$(BUILD)/zoph_bench
	@python3 scripts/bench-memory ./$(BUILD)/zoph-client
	@echo "front-end benchmarks; load average: $$(cut -d' ' -f1-3 /proc/loadavg)"
	node tests/bench/chat-render.mjs
	node tests/bench/thumbs-refresh.mjs
	node tests/bench/notecards-render.mjs
	node tests/bench/people-render.mjs
	node tests/bench/radar-render.mjs
	node tests/bench/objects-render.mjs
	node tests/bench/scripts-render.mjs
	node tests/bench/inventory-render.mjs
	node tests/bench/map-render.mjs
	node tests/bench/resident-load.mjs
	node tests/bench/login-time.mjs
	node tests/bench/friends-load.mjs
	node tests/bench/chatlog-burst.mjs

fuzz: build-fuzz
	@bash scripts/fuzz-run $(FUZZ_BUILD) $${FUZZ_SECONDS:-120}

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD)
