# SPDX-License-Identifier: BSD-2-Clause
"""The version a tree must build as, worked out here from git on its own
rather than taken from the build: the release version (CMakeLists.txt's
project()) for the commit tagged v<version> only, and for every other
commit <version>+git<YYYYMMDD>.<7 hex digits>, the date its commit date in
UTC and the digits the start of its hash. A tarball says its version in
its file VERSION."""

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
    if git(source, "rev-parse", "--verify", "-q", "refs/tags/v%s^{commit}" % release) == head:
        return release
    day = time.strftime("%Y%m%d", time.gmtime(int(git(source, "log", "-1", "--format=%ct"))))
    return "%s+git%s.%s" % (release, day, head[:7])
