# Thin wrapper around CMake: `make run` builds and starts the monitor here,
# `make test` builds and runs every test.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build run test deps clean bench

all: build

deps:
	@sh tools/install-deps.sh build

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

run: build
	./$(BUILD)/udp_sniffer

test: build
	@sh tools/install-deps.sh test
	ctest --test-dir $(BUILD) --output-on-failure -j 1

# Benchmarks in their own build dir, so that `make test` never needs Google Benchmark.
BENCH_BUILD ?= build-bench
bench:
	@sh tools/install-deps.sh bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DUDP_SNIFFER_TESTS=OFF -DUDP_SNIFFER_BENCHMARKS=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)
	./$(BENCH_BUILD)/benchmarks/format_bench
	python3 benchmarks/capture_bench.py $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(BENCH_BUILD)
