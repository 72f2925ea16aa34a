#!/bin/sh
# SPDX-License-Identifier: BSD-2-Clause
# Lintian on the whole upload, source and binary, as a sponsor runs it: no
# error, warning or pedantic tag but the one every first upload gets
# (initial-upload-closes-no-bugs: the sponsor's ITP would be the bug it
# closes), and no hardening tag on the binary package. Prints what lintian
# said; fails on any such tag.
#   tools/lintian.sh CHANGES_FILE
# A lintian that knows only an older Policy than debian/control's
# Standards-Version (bookworm's knows 4.6.2) says so (newer-standards-version)
# and asks for what that older Policy wanted: a Priority field, and a
# Rules-Requires-Root field, which Policy 4.7 and dpkg 1.22.13 default to
# optional and no. From such a lintian those three tags, and only they,
# are let pass, each named on standard output.
set -e
[ $# -eq 1 ] || { echo "usage: $0 CHANGES_FILE" >&2; exit 2; }
changes=$1
deb=$(sed -n 's/^ [0-9a-f]\{64\} [0-9]* \(udp-sniffer_[^ ]*\.deb\)$/\1/p' "$changes" | head -n 1)
[ -n "$deb" ] || { echo "lintian.sh: no udp-sniffer .deb listed in $changes" >&2; exit 1; }
deb=$(dirname "$changes")/$deb
said=$(lintian -EIL +pedantic "$changes" 2>&1) || [ $? -eq 2 ]
printf '%s\n' "$said"
tags=$(printf '%s\n' "$said" | grep -E '^[EWP]: udp-sniffer[^:]*: ' |
       grep -v ': initial-upload-closes-no-bugs ' || true)
if printf '%s\n' "$tags" | grep -q ': newer-standards-version '; then
    older=$(printf '%s\n' "$tags" | grep -E \
        ': (newer-standards-version |recommended-field .*Priority( |$)|silent-on-rules-requiring-root )' ||
        true)
    printf 'lintian.sh: this lintian knows an older Policy than the package; let pass:\n%s\n' \
        "$older"
    tags=$(printf '%s\n' "$tags" | grep -v -F -x -e "$older" || true)
fi
hardening=$(lintian -I "$deb" 2>&1 | grep -E '^[A-Z]: udp-sniffer[^:]*: hardening-' || true)
if [ -n "$tags$hardening" ]; then
    {
        echo "lintian.sh: tags that fail the upload:"
        printf '%s\n' "$tags" "$hardening" | sed '/^$/d'
    } >&2
    exit 1
fi
echo "lintian.sh: no error, warning, pedantic or hardening tag"
