#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# `make package`: the source and binary packages, built by dpkg-buildpackage
# from the release tarball (tools/dist.sh, HEAD without debian/) as the orig
# tarball, with this tree's debian/ on top. Its results (the .orig.tar.xz,
# .debian.tar.xz, .dsc, .deb, .buildinfo and .changes) land in BUILD_DIR and
# nothing in the directory above the tree.
#   tools/build-package.sh BUILD_DIR [dpkg-buildpackage options]
set -e
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [dpkg-buildpackage options]" >&2; exit 2; }
src=$(pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
shift
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}
work=$build/package
copy=$work/udp-sniffer-$upstream
rm -rf "$work"
mkdir -p "$copy"

tarball=$(sh tools/dist.sh "$work")
if [ "$(basename "$tarball")" != "udp_sniffer-$upstream.tar.xz" ]; then
    echo "build-package: debian/changelog's $version is not for the release $tarball" >&2
    exit 1
fi
mv "$tarball" "$work/udp-sniffer_$upstream.orig.tar.xz"
tar -C "$copy" --strip-components=1 -xJf "$work/udp-sniffer_$upstream.orig.tar.xz"
# debian/ as it is now: its tracked files and the untracked ones git doesn't
# ignore, so that a fresh clone gives the same copy as a used tree.
git -C "$src" ls-files -z --cached --others --exclude-standard -- debian |
    (cd "$src" && xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh) |
    tar -C "$src" --null -T - -cf - |
    tar -C "$copy" -xf -

(cd "$copy" && dpkg-buildpackage -us -uc "$@")

# What an earlier build left (another version's .deb, .dsc, .changes...)
# goes first, so that BUILD_DIR holds one build's results: a used tree
# would otherwise offer two packages to whatever takes udp-sniffer_*.deb.
rm -f "$build"/udp-sniffer_* "$build"/udp-sniffer-dbgsym_*
for f in "$work"/*; do
    [ -f "$f" ] || continue
    mv "$f" "$build/"
done
rm -rf "$work"
ls "$build"/udp-sniffer*_"$upstream"*
