# Thin wrapper around CMake: `make run` builds and starts the monitor here,
# `make test` builds and runs every test.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build run test deps clean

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

clean:
	rm -rf $(BUILD)
