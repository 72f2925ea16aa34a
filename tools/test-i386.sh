#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# `make test-i386`: the core and its unit tests built and run natively on
# i386, in a throwaway copy of a minimal i386 root with the compiler, CMake
# and GoogleTest (tools/testbed.sh, made once into BUILD_DIR/testbed). The
# program itself and its system-call filter's tests are not built there:
# the filter's allow-list is made for one ABI each (x86-64, arm64), which is
# also why the package is built for those two only. Each test runs in a
# process of its own, as `make test` runs them. Needs root (the root
# is made by mmdebstrap and entered by chroot); the kernel must run i386
# binaries, as x86-64 kernels do.
#   tools/test-i386.sh BUILD_DIR [SOURCE_DIR]   (SOURCE_DIR: this tree)
set -e
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 BUILD_DIR [SOURCE_DIR]" >&2; exit 2; }
mkdir -p "$1/testbed"
build=$(cd "$1" && pwd)
source=$(cd "${2:-.}" && pwd)
root=$(sh "$(dirname "$0")/testbed.sh" "$build/testbed" build-i386 i386 g++,cmake,make,libgtest-dev)
tests="unit_tests batch_size_test_128k batch_size_test_2048k alloc_test pcap_reader_test log_cache_test"
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 4 ] || jobs=4
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# In a mount namespace of its own: the overlay, the source and /proc are
# gone when it ends, however it ends.
unshare --mount --propagation private -- sh -euc '
    root=$1 scratch=$2 source=$3 jobs=$4 tests=$5
    mount -t tmpfs -o mode=0755 tmpfs "$scratch"
    mkdir "$scratch/upper" "$scratch/work" "$scratch/root"
    mount -t overlay overlay \
        -o "lowerdir=$root,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/root"
    mkdir "$scratch/root/src"
    mount --bind -o ro "$source" "$scratch/root/src"
    mount -t proc proc "$scratch/root/proc"
    for node in null zero urandom; do
        mount --bind "/dev/$node" "$scratch/root/dev/$node"
    done
    exec setarch i686 chroot "$scratch/root" env -i PATH=/usr/bin:/bin HOME=/root LANG=C.UTF-8 \
        sh -euc "
        echo \"i386 build: \$(uname -m), \$(g++ -dumpmachine)\"
        cmake -S /src -B /tmp/build -DUDP_SNIFFER_WERROR=ON > /tmp/configure.log ||
            { cat /tmp/configure.log; exit 1; }
        cmake --build /tmp/build -j $jobs --target $tests
        ctest --test-dir /tmp/build -LE system -E ^confine_test_NOT_BUILT\\$ -j $jobs \\
            --output-on-failure
        "
' sh "$root" "$scratch" "$source" "$jobs" "$tests"
