#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# `make dist`: the release tarball, udp_sniffer-VERSION.tar.xz in OUT_DIR,
# made from the commit checked out (not the working tree), without debian/.
# The same bytes from any clone at any time: git archive stamps every entry
# with the commit's own time, and every setting that could change the bytes
# (the umask git gives the entries, line-ending conversion, xz's threads) is
# fixed here rather than left to the user's configuration.
#   tools/dist.sh OUT_DIR
set -e
[ $# -eq 1 ] || { echo "usage: $0 OUT_DIR" >&2; exit 2; }
if ! git rev-parse --verify -q HEAD >/dev/null; then
    echo "dist: the release tarball is made from a git checkout's HEAD; this is none" >&2
    exit 1
fi
version=$(sed -n 's/^project(udp_sniffer VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "dist: no version in CMakeLists.txt's project()" >&2; exit 1; }
if [ -n "$(git status --porcelain --untracked-files=no -- . ':(exclude)debian')" ]; then
    echo "dist: uncommitted changes are not in the tarball (it is HEAD's)" >&2
fi
mkdir -p "$1"
out=$1/udp_sniffer-$version.tar.xz
git -c tar.umask=0022 -c core.autocrlf=false -c core.eol=lf \
    archive --format=tar --prefix="udp_sniffer-$version/" HEAD -- . ':(exclude)debian' |
    xz -6 -T1 -c > "$out.new"
mv "$out.new" "$out"
echo "$out"
