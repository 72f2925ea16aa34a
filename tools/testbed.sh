#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# A minimal Debian root of this machine's own release: mmdebstrap's variant
# apt (the Essential packages and apt, nothing else) for ARCH, plus PACKAGES
# (comma-separated) when given, from the Debian archive this machine's apt
# uses. Kept as the directory OUT_DIR/NAME and made only when missing, so
# later runs reuse it (as the lower layer of an overlay, which leaves it as
# it is); delete it to have it made afresh. Prints its path. Needs root.
#   tools/testbed.sh OUT_DIR NAME [ARCH [PACKAGES]]
set -e
[ $# -ge 2 ] && [ $# -le 4 ] ||
    { echo "usage: $0 OUT_DIR NAME [ARCH [PACKAGES]]" >&2; exit 2; }
out=$1/$2
arch=${3:-$(dpkg --print-architecture)}
include=${4:-}
if [ -d "$out" ]; then
    echo "$out"
    exit 0
fi
codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
[ -n "$codename" ] || { echo "testbed: no VERSION_CODENAME in /etc/os-release" >&2; exit 1; }
# The archive's entries as apt has them (from sources.list and
# sources.list.d alike): those of this release and its updates, nothing
# from elsewhere.
sources=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(ORIGIN)' \
              'Identifier: Packages' |
          awk -v c="$codename" '($2 == c || index($2, c "-") == 1) && ($4 == "" || $4 == "Debian") {
                  print "deb " $1 " " $2 " " $3 }' | sort -u)
[ -n "$sources" ] || {
    echo "testbed: apt knows no Debian archive for $codename (apt-get indextargets)" >&2
    exit 1
}
mkdir -p "$1"
set --
while IFS= read -r line; do
    set -- "$@" "$line"
done <<END
$sources
END
rm -rf "$out.new"
mmdebstrap --quiet --variant=apt --format=directory --architectures="$arch" \
    ${include:+--include="$include"} "$codename" "$out.new" "$@" >&2
mv "$out.new" "$out"
echo "$out"
