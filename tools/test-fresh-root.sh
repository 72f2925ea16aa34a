#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# make test as on a new Debian machine: a clone of HEAD in a throwaway copy
# of a minimal root (tools/testbed.sh: the Essential packages and apt, with
# make added, which `make test` needs before it can install anything), run
# there as root, where `make test` itself must install every tool its tests
# run. The minimal root is made once into BUILD_DIR/testbed and reused as
# the copy's lower layer; the copy's upper layer and the clone, on disk
# under BUILD_DIR, are deleted afterwards, and its mounts live in a mount
# namespace of this script's own. Needs root.
#   tools/test-fresh-root.sh BUILD_DIR [make options]
set -e
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [make options]" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "test-fresh-root: needs root (it mounts a root of its own)" >&2; exit 1; }
src=$(pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
shift
lower=$(sh "$src/tools/testbed.sh" "$build/testbed" "fresh-$(dpkg --print-architecture)" "" make)
scratch=$(mktemp -d "$build/fresh-root.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
trap 'exit 1' INT TERM
mkdir "$scratch/upper" "$scratch/work" "$scratch/root" "$scratch/upper/src"
# The tree as a clone has it: HEAD, nothing uncommitted. Outside the
# overlay, on this machine's own file system, as a machine's files are:
# the page cache tests tell an overlay's files from a disk's.
git clone -q --no-hardlinks "$src" "$scratch/src"
# A machine's own resolver, so that apt reaches the archive; no other file
# of this machine.
mkdir -p "$scratch/upper/etc"
cp -L /etc/resolv.conf "$scratch/upper/etc/resolv.conf"
status=0
unshare --mount --pid --fork --uts --ipc --propagation private -- sh -e -c '
    lower=$1 scratch=$2
    shift 2
    root=$scratch/root
    mount -t overlay overlay \
        -o "lowerdir=$lower,upperdir=$scratch/upper,workdir=$scratch/work" "$root"
    mount --bind "$scratch/src" "$root/src"
    mount -t proc proc "$root/proc"
    mount --rbind /dev "$root/dev"
    mount --rbind /sys "$root/sys"
    mount -t tmpfs -o mode=0755 tmpfs "$root/run"
    mkdir -m 1777 "$root/run/lock"
    mount -t tmpfs -o mode=1777 tmpfs "$root/tmp"
    hostname fresh-root
    # The copy made this namespace'"'"'s root (pivot_root, not chroot: the
    # kernel refuses a user namespace to a chrooted process), and this
    # machine'"'"'s unmounted beneath it by its own umount, the copy having
    # none yet.
    mkdir "$root/.host"
    cd "$root"
    pivot_root . .host
    cd /
    /.host/usr/bin/umount -l /.host
    rmdir /.host
    exec /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
        HOME=/root LANG=C.UTF-8 make -C /src test "$@"
' sh "$lower" "$scratch" "$@" || status=$?
exit $status
