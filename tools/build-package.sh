#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# `make package`: the source and binary packages built by dpkg-buildpackage
# from a copy of this tree, so that its results (the .deb, .dsc, .tar.xz,
# .buildinfo and .changes) land in BUILD_DIR and nothing in the directory
# above the tree.
#   tools/build-package.sh BUILD_DIR [dpkg-buildpackage options]
set -e
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [dpkg-buildpackage options]" >&2; exit 2; }
src=$(pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
shift
version=$(dpkg-parsechangelog -S Version)
work=$build/package
copy=$work/udp-sniffer-$version
rm -rf "$work"
mkdir -p "$copy"

# The tree as it is now: in a git checkout its tracked files and the
# untracked ones it doesn't ignore (so a fresh clone gives the same copy
# as a used tree), otherwise everything but build directories.
if git -C "$src" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git -C "$src" ls-files -z --cached --others --exclude-standard |
        tar -C "$src" --null --ignore-failed-read -T - -cf - 2>/dev/null |
        tar -C "$copy" -xf -
else
    tar -C "$src" --exclude=./.git --exclude='./build*' --exclude=./debian/build -cf - . |
        tar -C "$copy" -xf -
fi

(cd "$copy" && dpkg-buildpackage -us -uc "$@")

for f in "$work"/*; do
    [ -f "$f" ] || continue
    rm -f "$build/$(basename "$f")"
    mv "$f" "$build/"
done
rm -rf "$work"
ls "$build"/udp-sniffer*_"$version"*
