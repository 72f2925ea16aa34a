#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# `make test-unstable`: the commit checked out (HEAD), built with warnings
# as errors and its unit tests run, the same with AddressSanitizer and
# UBSan, then its Debian packages built (with the unit tests the package
# build runs), all in Debian unstable: a newer compiler, CMake, GoogleTest
# and libc than this machine's release. The unstable root (mmdebstrap,
# from the Debian archive this machine's apt uses) is made once into
# BUILD_DIR/unstable and then used as the lower layer of a throwaway
# overlay; delete it to have it made afresh. Needs root.
#   tools/test-unstable.sh BUILD_DIR [SOURCE_DIR]   (SOURCE_DIR: this tree)
set -e
[ $# -ge 1 ] && [ $# -le 2 ] || { echo "usage: $0 BUILD_DIR [SOURCE_DIR]" >&2; exit 2; }
mkdir -p "$1"
build=$(cd "$1" && pwd)
source=$(cd "${2:-.}" && pwd)
root=$build/unstable/root
packages=build-essential,cmake,libgtest-dev,debhelper,git,xz-utils,python3
if [ ! -d "$root" ]; then
    codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
    archive=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(ORIGIN)' \
                  'Identifier: Packages' |
              awk -v c="$codename" '$2 == c && ($3 == "" || $3 == "Debian") { print $1; exit }')
    [ -n "$archive" ] || {
        echo "test-unstable: apt knows no Debian archive for $codename (apt-get indextargets)" >&2
        exit 1
    }
    mkdir -p "$build/unstable"
    rm -rf "$root.new"
    # A mirror's Release file may read as expired by a clock that is behind.
    mmdebstrap --quiet --variant=apt --format=directory \
        --aptopt='Acquire::Check-Valid-Until "false"' --include="$packages" \
        unstable "$root.new" "deb $archive unstable main" >&2
    mv "$root.new" "$root"
fi
jobs=$(nproc 2>/dev/null || echo 2)
[ "$jobs" -le 6 ] || jobs=6
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# A clone, since the tree may be a worktree whose repository lies outside it.
git clone -q "$source" "$scratch/src"
cat > "$scratch/inside.sh" <<END
set -eu
dpkg-query -W libc6 cmake g++ libgtest-dev
cmake -S /src -B /tmp/build -DUDP_SNIFFER_WERROR=ON > /tmp/configure.log ||
    { cat /tmp/configure.log; exit 1; }
cmake --build /tmp/build -j $jobs
ctest --test-dir /tmp/build -LE system -j $jobs --output-on-failure
cmake -S /src -B /tmp/build-sanitize -DUDP_SNIFFER_SANITIZE=ON > /tmp/configure.log ||
    { cat /tmp/configure.log; exit 1; }
cmake --build /tmp/build-sanitize -j $jobs
UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir /tmp/build-sanitize -LE system -j $jobs \
    --output-on-failure
cd /src
DEB_BUILD_OPTIONS=parallel=$jobs sh tools/build-package.sh /tmp/package
END
# In a mount namespace of its own: the overlay, the clone and /proc are
# gone when it ends, however it ends.
unshare --mount --propagation private -- sh -euc '
    root=$1 scratch=$2
    mkdir "$scratch/layer"
    mount -t tmpfs -o mode=0755 tmpfs "$scratch/layer"
    mkdir "$scratch/layer/upper" "$scratch/layer/work" "$scratch/layer/root"
    mount -t overlay overlay \
        -o "lowerdir=$root,upperdir=$scratch/layer/upper,workdir=$scratch/layer/work" \
        "$scratch/layer/root"
    mkdir "$scratch/layer/root/src"
    mount --bind "$scratch/src" "$scratch/layer/root/src"
    cp "$scratch/inside.sh" "$scratch/layer/root/inside.sh"
    mount -t proc proc "$scratch/layer/root/proc"
    for node in null zero urandom; do
        mount --bind "/dev/$node" "$scratch/layer/root/dev/$node"
    done
    exec chroot "$scratch/layer/root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
        LANG=C.UTF-8 sh /inside.sh
' sh "$root" "$scratch"
