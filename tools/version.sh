#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# The version of the commit checked out, the one name its tarball, program
# and package carry:
#   the release version, project()'s in CMakeLists.txt (say 1.0.0), only
#     for the commit tagged v<version>;
#   for any other commit a snapshot version that names it:
#     <version>+git<YYYYMMDD>.<first 7 hex digits of its hash>, the date
#     the commit's own (committer) date in UTC, so every clone gives the
#     same name. It sorts after the release it follows, before the next.
# A clone without the tag gives the tagged commit a snapshot name: a name
# that is never shared by two trees, unlike a release name given on a guess.
#   tools/version.sh            (in the tree's top directory)
set -e
if ! git rev-parse --verify -q HEAD >/dev/null; then
    echo "version: no commit checked out here (a git checkout's HEAD names the version)" >&2
    exit 1
fi
release=$(git show HEAD:CMakeLists.txt |
          sed -n 's/^project(udp_sniffer VERSION \([0-9.]*\) .*/\1/p')
[ -n "$release" ] || { echo "version: no version in CMakeLists.txt's project()" >&2; exit 1; }
head=$(git rev-parse HEAD)
tagged=$(git rev-parse --verify -q "refs/tags/v$release^{commit}" || true)
if [ "$tagged" = "$head" ]; then
    echo "$release"
    exit 0
fi
day=$(TZ=UTC0 git log -1 --format=%cd --date=format-local:%Y%m%d HEAD)
echo "$release+git$day.$(echo "$head" | cut -c1-7)"
