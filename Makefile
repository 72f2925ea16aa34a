# SPDX-License-Identifier: BSD-2-Clause
# Thin wrapper around CMake: `make run` builds the program and starts it here,
# `make test` builds and runs every test.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
# The builds CMake runs are makes of their own; their "Entering directory"
# lines would only stand between `make run` and the program's first line.
MAKEFLAGS += --no-print-directory

.PHONY: all build run test deps clean install dist package lint
.PHONY: test-sanitize test-arm64 test-i386 test-unstable test-fresh-root fuzz bench bench-build

all: build

deps:
	@sh tools/install-deps.sh build

$(BUILD)/CMakeCache.txt: | deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

# Only the program: the tests (and GoogleTest) aren't needed to run it.
run: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS) --target udp_sniffer
	./$(BUILD)/udp_sniffer

# Configured again once the test packages are there, so that a build first
# configured without GoogleTest gets its unit tests.
test: deps
	@sh tools/install-deps.sh test
	@sh tools/install-deps.sh package
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)
	ctest --test-dir $(BUILD) --output-on-failure -j 1

# Benchmarks in their own build dir, so that `make test` never needs Google Benchmark.
BENCH_BUILD ?= build-bench
bench-build:
	@sh tools/install-deps.sh bench
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DUDP_SNIFFER_TESTS=OFF -DUDP_SNIFFER_BENCHMARKS=ON
	cmake --build $(BENCH_BUILD) -j $(JOBS)

# The full capture benchmark takes some 25 minutes; the BENCH_* variables in
# the docstring of benchmarks/capture_bench.py make a shorter run.
bench: bench-build
	./$(BENCH_BUILD)/benchmarks/format_bench
	./$(BENCH_BUILD)/benchmarks/pcap_bench
	python3 benchmarks/capture_bench.py $(BENCH_BUILD)

clean:
	rm -rf $(BUILD) $(BENCH_BUILD)

# `make install [PREFIX=/usr/local] [DESTDIR=/staging/root]`: the two programs
# to $(PREFIX)/bin and their gzipped manual pages to $(PREFIX)/share/man.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# The release tarball, $(BUILD)/udp_sniffer-<version>.tar.xz: the commit
# checked out (HEAD, not the working tree) without debian/, the same bytes
# from any clone at any time.
dist:
	sh tools/dist.sh $(BUILD)

# The Debian source and binary packages (debian/), built by dpkg-buildpackage
# from that tarball as the orig tarball with this tree's debian/ on top, and
# left in $(BUILD): the .deb, .orig.tar.xz, .debian.tar.xz, .dsc, .buildinfo
# and .changes.
package: deps
	@sh tools/install-deps.sh package
	sh tools/build-package.sh $(BUILD)

# clang-format over every C++ file in the tree, clang-tidy over every file the
# build compiles ($(BUILD)/compile_commands.json); warnings are errors.
lint: deps
	@sh tools/install-deps.sh lint
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	bash tools/lint.sh $(BUILD) $(JOBS)

# The whole suite again, built with AddressSanitizer and UBSan in its own
# build dir; the seed corpus of the fuzz target is replayed there too.
SANITIZE_BUILD ?= build-sanitize
test-sanitize:
	UBSAN_OPTIONS=print_stacktrace=1 $(MAKE) test BUILD=$(SANITIZE_BUILD) \
	  CMAKE_FLAGS="$(CMAKE_FLAGS) -DUDP_SNIFFER_SANITIZE=ON -DUDP_SNIFFER_FUZZ=ON"

# The system-call filter's unit tests and one confined capture on an
# emulated arm64 machine (tools/arm64-vm.sh; kernel, busybox and builds kept
# in $(BUILD)/arm64-vm). A machine that can't be had (no emulator, no kernel
# to fetch, no boot) is a skip, said as such, not a pass; with
# ARM64_REQUIRED=1 in the environment it is a failure.
test-arm64: deps
	@sh tools/install-deps.sh arm64
	@sh tools/install-deps.sh arm64-emulator || echo "test-arm64: the emulator could not be installed"
	@JOBS=$(JOBS) sh tools/arm64-vm.sh $(BUILD) || [ $$? -eq 77 ]
# `make test` as on a new Debian machine: a clone of HEAD in a throwaway
# copy of a minimal root (Essential packages, apt and make, kept in
# $(BUILD)/testbed), where `make test` must install every tool its tests
# run (as root; see tools/test-fresh-root.sh).
test-fresh-root:
	@sh tools/install-deps.sh fresh-root
	sh tools/test-fresh-root.sh $(BUILD) JOBS=$(JOBS)
# The core and its unit tests built and run natively on i386, in a minimal
# i386 root kept in $(BUILD)/testbed (as root; see tools/test-i386.sh).
test-i386:
	@sh tools/install-deps.sh i386
	sh tools/test-i386.sh $(BUILD)

# The commit checked out, built with its unit tests and packaged in a
# Debian unstable root kept in $(BUILD)/unstable (as root; see
# tools/test-unstable.sh).
test-unstable:
	@sh tools/install-deps.sh i386
	sh tools/test-unstable.sh $(BUILD)

# libFuzzer on ProcessPacket and on udp_sniffer-pcap's log reader, half of
# FUZZ_SECONDS each; fails on any finding, which is saved in $(FUZZ_BUILD)
# as crash-*, leak-*, timeout-* or oom-*. New inputs that reach new code go
# to $(FUZZ_BUILD)/corpus and $(FUZZ_BUILD)/log_corpus.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_EACH = $(shell expr $(FUZZ_SECONDS) / 2 + 1)
fuzz:
	@sh tools/install-deps.sh fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DUDP_SNIFFER_FUZZ=ON \
	  -DUDP_SNIFFER_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target process_packet_fuzzer log_reader_fuzzer
	mkdir -p $(FUZZ_BUILD)/corpus $(FUZZ_BUILD)/log_corpus
	UBSAN_OPTIONS=print_stacktrace=1 $(FUZZ_BUILD)/fuzz/process_packet_fuzzer \
	  -max_total_time=$(FUZZ_EACH) -max_len=65541 -timeout=10 -print_final_stats=1 \
	  -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/corpus fuzz/corpus
	UBSAN_OPTIONS=print_stacktrace=1 $(FUZZ_BUILD)/fuzz/log_reader_fuzzer \
	  -max_total_time=$(FUZZ_EACH) -max_len=300000 -timeout=10 -print_final_stats=1 \
	  -artifact_prefix=$(FUZZ_BUILD)/ $(FUZZ_BUILD)/log_corpus fuzz/log_corpus
