#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# The version of the commit checked out, the one name its tarball, program
# and package carry. Every version sorts in commit order (dpkg
# --compare-versions) and against the releases around it:
#   the release version, project()'s in CMakeLists.txt (say 1.0.0), only
#     for the commit tagged v<version>;
#   a commit that follows that tag: <version>+git<date>.<count>.<hash>,
#     above the release and below the next one, which raises the version;
#   any other commit, before the version's release: <version>~git<date>.
#     <count>.<hash>, below the release it leads to (and above the one
#     before, whose own version is lower);
# with <date> the commit's own (committer) date in UTC as YYYYMMDD, <count>
# the number of commits in its history (so that a day's snapshots sort as
# they were made) and <hash> the first 7 hex digits of its hash: every
# full clone gives the same name. A clone without the tag gives the tagged
# commit a snapshot name: a name that is never shared by two trees, unlike
# a release name given on a guess.
#   tools/version.sh            (in the tree's top directory)
set -e
if ! git rev-parse --verify -q HEAD >/dev/null; then
    echo "version: no commit checked out here (a git checkout's HEAD names the version)" >&2
    exit 1
fi
# A shallow clone would count fewer commits, and name the commit lower.
if [ "$(git rev-parse --is-shallow-repository)" = true ]; then
    echo "version: a shallow clone can't count the commits before HEAD (git fetch --unshallow)" >&2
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
if [ -n "$tagged" ] && git merge-base --is-ancestor "$tagged" "$head"; then
    after=+
else
    after="~"
fi
day=$(TZ=UTC0 git log -1 --format=%cd --date=format-local:%Y%m%d HEAD)
count=$(git rev-list --count HEAD)
echo "$release${after}git$day.$count.$(echo "$head" | cut -c1-7)"
