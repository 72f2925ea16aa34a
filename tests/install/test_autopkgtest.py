#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""The package's own tests (debian/tests: every end-to-end script on the
installed /usr/bin/udp_sniffer, and the group test), run by autopkgtest
with its null runner on this machine, against the packages the package
build left in BUILD_DIR/deb.

    flock /tmp/udp_sniffer_dpkg.lock \\
      python3 tests/install/test_autopkgtest.py BUILD_DIR    # root, else SKIPPED (77)

The null runner installs the package here, and reverts nothing: the test
purges it afterwards, removes the group unless it was there before, and
checks that the machine's package list is what it was. It must hold the
lock above, as every install of a package of this project on the machine
does; CTest takes it. Skipped where a udp-sniffer is already installed (it
would be replaced).
"""

import sys

sys.dont_write_bytecode = True

import glob  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402

from test_package import group_exists  # noqa: E402

SKIP = 77
TIMEOUT_S = 1500


def run(args, **kw):
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, **kw)


def installed_packages():
    got = run(["dpkg-query", "-W", "-f=${Package} ${Version} ${db:Status-Abbrev}\\n"])
    return got.stdout.decode().splitlines()


def one(pattern):
    found = glob.glob(pattern)
    if len(found) != 1:
        print("expected one %s, found %s (the package build makes them)" % (pattern, found),
              flush=True)
        sys.exit(1)
    return found[0]


def main():
    if len(sys.argv) != 2:
        print("usage: %s BUILD_DIR" % sys.argv[0], flush=True)
        sys.exit(2)
    if os.geteuid() != 0:
        print("SKIPPED: the package's tests install it and need root; euid is %d"
              % os.geteuid(), flush=True)
        sys.exit(SKIP)
    status = run(["dpkg-query", "-W", "-f=${db:Status-Abbrev}", "udp-sniffer"])
    if status.returncode == 0 and status.stdout.strip() not in (b"", b"un"):
        print("SKIPPED: a udp-sniffer package is on this machine (%s); not replacing it"
              % status.stdout.decode().strip(), flush=True)
        sys.exit(SKIP)
    debs = os.path.join(os.path.abspath(sys.argv[1]), "deb")
    deb = one(os.path.join(debs, "udp-sniffer_*.deb"))
    dsc = one(os.path.join(debs, "udp-sniffer_*.dsc"))
    before = installed_packages()
    had_group = group_exists("udp-sniffer")
    out = tempfile.mkdtemp(prefix="udp_sniffer_autopkgtest_")
    try:
        got = run(["autopkgtest", "--output-dir", os.path.join(out, "results"), deb, dsc,
                   "--", "null"], timeout=TIMEOUT_S)
        text = (got.stdout + got.stderr).decode(errors="replace")
        print(text[-20000:], flush=True)
    finally:
        run(["dpkg", "--purge", "udp-sniffer"])
        if not had_group and group_exists("udp-sniffer"):
            run(["groupdel", "udp-sniffer"])
        shutil.rmtree(out, ignore_errors=True)
    after = installed_packages()
    if after != before:
        print("the machine's packages changed:\n  " + "\n  ".join(
            sorted(set(before) ^ set(after))), flush=True)
        sys.exit(1)
    # 0: every test passed. Anything else (2: one was skipped, 4: one
    # failed, 8: none ran, 12 and up: autopkgtest itself failed) fails.
    if got.returncode != 0:
        print("autopkgtest exited with status %d" % got.returncode, flush=True)
        sys.exit(1)
    results = dict(line.split()[:2] for line in text.splitlines()
                   if line.startswith(("e2e ", "group ")))
    print("results: %s" % results, flush=True)
    if results != {"e2e": "PASS", "group": "PASS"}:
        sys.exit(1)

if __name__ == "__main__":
    main()
