# Thin wrapper around CMake: `make run` builds and starts the monitor here,
# `make test` builds and runs every test.
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build run test deps clean install package lint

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
	@sh tools/install-deps.sh package
	ctest --test-dir $(BUILD) --output-on-failure -j 1

clean:
	rm -rf $(BUILD)

# `make install [PREFIX=/usr/local] [DESTDIR=/staging/root]`: the program to
# $(PREFIX)/sbin and its manual page to $(PREFIX)/share/man/man8.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

# A Debian package (.deb) of the same two files under /usr, left in $(BUILD).
package: build
	@sh tools/install-deps.sh package
	cd $(BUILD) && cpack -G DEB

# clang-format over every C++ file in the tree, clang-tidy over every file the
# build compiles ($(BUILD)/compile_commands.json); warnings are errors.
lint: $(BUILD)/CMakeCache.txt
	@sh tools/install-deps.sh lint
	bash tools/lint.sh $(BUILD) $(JOBS)
