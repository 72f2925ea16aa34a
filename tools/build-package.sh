#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# `make package`: the source and binary packages, built by dpkg-buildpackage
# from the tarball (tools/dist.sh, HEAD without debian/) as the orig
# tarball, with debian/ on top. Its results (the .orig.tar.xz,
# .debian.tar.xz, .dsc, .deb, .buildinfo and .changes) land in BUILD_DIR and
# nothing in the directory above the tree.
# The package's version is the tarball's (tools/version.sh) with
# debian/changelog's revision: for the release that changelog's top entry
# must be for it. A snapshot gets an entry of its own, in the copy built,
# never in the tree, so that the changelog's versions still fall from top
# to bottom: one that follows the release (<release>+git...) on top of the
# release's entry; one that leads to it (<release>~git...) in the place of
# that entry, which is for a release not made yet, with its items. So is
# debian/ HEAD's: a tree with uncommitted or untracked files in debian/ is
# refused, as dist refuses the rest.
#   tools/build-package.sh BUILD_DIR [dpkg-buildpackage options]
set -e
[ $# -ge 1 ] || { echo "usage: $0 BUILD_DIR [dpkg-buildpackage options]" >&2; exit 2; }
src=$(pwd)
mkdir -p "$1"
build=$(cd "$1" && pwd)
shift
changed=$(git status --porcelain --untracked-files=normal -- debian)
if [ -n "$changed" ]; then
    echo "build-package: uncommitted changes in debian/; commit them first, since the" \
         "package's version names HEAD:" >&2
    echo "$changed" >&2
    exit 1
fi
latest=$(dpkg-parsechangelog -S Version)
release=${latest%-*}
revision=${latest##*-}
upstream=$(sh tools/version.sh)
case $upstream in
"$release") ;;
"$release+git"* | "$release~git"*) ;;
*)
    echo "build-package: debian/changelog's top entry, $latest, is not for $upstream" >&2
    exit 1
    ;;
esac
work=$build/package
copy=$work/udp-sniffer-$upstream
rm -rf "$work"
mkdir -p "$copy"

tarball=$(sh tools/dist.sh "$work")
mv "$tarball" "$work/udp-sniffer_$upstream.orig.tar.xz"
tar -C "$copy" --strip-components=1 -xJf "$work/udp-sniffer_$upstream.orig.tar.xz"
git -c tar.umask=0022 -c core.autocrlf=false -c core.eol=lf \
    archive --format=tar HEAD -- debian | tar -C "$copy" -xf -
if [ "$upstream" != "$release" ]; then
    # Dated as the commit is, so that the same commit gives the same bytes.
    commit=$(git rev-parse HEAD)
    {
        printf '%s (%s-%s) UNRELEASED; urgency=medium\n\n' \
            "$(dpkg-parsechangelog -S Source)" "$upstream" "$revision"
        printf '  * Snapshot of commit %s; not a release.\n' "$commit"
        case $upstream in
        *~git*)
            # The items of the release it leads to, its heading and
            # trailer left out.
            awk 'NR > 1 && /^ -- / { exit } NR > 2' debian/changelog | sed '$ { /^$/d }'
            ;;
        esac
        printf '\n -- %s  %s\n' "$(dpkg-parsechangelog -S Maintainer)" \
            "$(LC_ALL=C TZ=UTC0 git log -1 --format=%cd --date=format-local:'%a, %d %b %Y %H:%M:%S +0000' HEAD)"
        case $upstream in
        *~git*) awk 'past { print } /^ -- / { past = 1 }' debian/changelog ;;
        *) echo; cat debian/changelog ;;
        esac
    } > "$copy/debian/changelog"
fi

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
