# SPDX-License-Identifier: BSD-2-Clause
"""The version a tree must build as, worked out here from git on its own
rather than taken from the build: the release version (CMakeLists.txt's
project()) for the commit tagged v<version> only; <version>+git<YYYYMMDD>.
<count>.<7 hex digits> for a commit that follows that tag, and
<version>~git<YYYYMMDD>.<count>.<7 hex digits> for any other, the date its
commit date in UTC, the count the commits in its history and the digits
the start of its hash. A tarball says its version in its file VERSION."""

import os
import re
import subprocess
import time


def git(source, *args):
    got = subprocess.run(["git", "-C", source] + list(args), capture_output=True, timeout=60)
    return got.stdout.decode().strip() if got.returncode == 0 else None


def release_version(source):
    text = git(source, "show", "HEAD:CMakeLists.txt")
    if text is None:
        with open(os.path.join(source, "CMakeLists.txt")) as f:
            text = f.read()
    return re.search(r"^project\(udp_sniffer VERSION ([0-9.]+) ", text, re.M).group(1)


def tree_version(source):
    stamp = os.path.join(source, "VERSION")
    if os.path.exists(stamp):
        with open(stamp) as f:
            return f.read().strip()
    release = release_version(source)
    head = git(source, "rev-parse", "HEAD")
    if head is None:
        return release + "+unknown"
    tagged = git(source, "rev-parse", "--verify", "-q", "refs/tags/v%s^{commit}" % release)
    if tagged == head:
        return release
    follows = tagged and subprocess.run(["git", "-C", source, "merge-base", "--is-ancestor",
                                         tagged, head], timeout=60).returncode == 0
    day = time.strftime("%Y%m%d", time.gmtime(int(git(source, "log", "-1", "--format=%ct"))))
    count = git(source, "rev-list", "--count", "HEAD")
    return "%s%sgit%s.%s.%s" % (release, "+" if follows else "~", day, count, head[:7])
