#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# `make dist`: the tarball udp_sniffer-VERSION.tar.xz in OUT_DIR, made from
# the commit checked out, without debian/. VERSION is the commit's own
# (tools/version.sh): the release version only for the tagged release
# commit, a snapshot version naming the commit for any other, so that two
# trees never share a name. The tarball carries it in its file VERSION,
# where a build from the tarball, without git, finds it. A tree with
# uncommitted changes is refused: they would not be in a tarball that
# names the commit.
# The same bytes from any clone at any time: git archive stamps every entry
# with the commit's own time, and every setting that could change the bytes
# (the umask git gives the entries, line-ending conversion, xz's threads) is
# fixed here rather than left to the user's configuration.
#   tools/dist.sh OUT_DIR
set -e
[ $# -eq 1 ] || { echo "usage: $0 OUT_DIR" >&2; exit 2; }
if ! git rev-parse --verify -q HEAD >/dev/null; then
    echo "dist: the tarball is made from a git checkout's HEAD; this is none" >&2
    exit 1
fi
changed=$(git status --porcelain --untracked-files=no -- . ':(exclude)debian')
if [ -n "$changed" ]; then
    echo "dist: uncommitted changes; commit them (or stash them) first, since the" \
         "tarball is HEAD's and its version names HEAD:" >&2
    echo "$changed" >&2
    exit 1
fi
version=$(sh tools/version.sh)
mkdir -p "$1"
out=$1/udp_sniffer-$version.tar.xz
top=udp_sniffer-$version
git -c tar.umask=0022 -c core.autocrlf=false -c core.eol=lf \
    archive --format=tar --prefix="$top/" --add-virtual-file="$top/VERSION:$version
" HEAD -- . ':(exclude)debian' |
    xz -6 -T1 -c > "$out.new"
mv "$out.new" "$out"
echo "$out"
