#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Start-up without the raw-network privilege: the built monitor run as
uid/gid 65534 must create or empty log.txt (or say it can't), announce
itself, fail on the socket and exit 1.

    python3 tests/e2e/test_startup.py build/udp_sniffer [unittest options]
"""

import sys

sys.dont_write_bytecode = True

import os  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402

import sniffer_e2e as e2e  # noqa: E402

NOBODY = 65534
OLD_LOG = b"an earlier run's report\n" * 20
SOCKET_FAIL = b"Starting...\nSocket Error\n"
NO_LOG_SOCKET_FAIL = b"Unable to create file.Starting...\nSocket Error\n"


def dir_nobody_writes(path):
    os.chown(path, NOBODY, NOBODY)
    os.chmod(path, 0o755)


def dir_root_only(path):
    os.chown(path, 0, 0)
    os.chmod(path, 0o755)


def old_log(owner, mode):
    def make(path):
        log = os.path.join(path, "log.txt")
        with open(log, "wb") as f:
            f.write(OLD_LOG)
        os.chown(log, owner, owner)
        os.chmod(log, mode)
    return make


def nothing(path):
    pass


# (name, directory set-up, file set-up, extra arguments, stdout, log.txt afterwards)
# log.txt afterwards: b"" = exists and empty, None = absent, else unchanged content.
CASES = [
    ("writable dir, no earlier log", dir_nobody_writes, nothing, [], SOCKET_FAIL, b""),
    ("writable dir, earlier log of its own", dir_nobody_writes, old_log(NOBODY, 0o644), [],
     SOCKET_FAIL, b""),
    ("read-only dir, world-writable earlier log", dir_root_only, old_log(0, 0o666), [],
     SOCKET_FAIL, b""),
    ("arguments are ignored", dir_nobody_writes, old_log(NOBODY, 0o644),
     ["--help", "-v", "log.txt"], SOCKET_FAIL, b""),
    ("read-only dir, no log", dir_root_only, nothing, [], NO_LOG_SOCKET_FAIL, None),
    ("writable dir, read-only earlier log of root", dir_nobody_writes, old_log(0, 0o644), [],
     NO_LOG_SOCKET_FAIL, OLD_LOG),
]


class UnprivilegedStartup(unittest.TestCase):

    binary = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="udp_sniffer_e2e_")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        os.chmod(self.tmp, 0o755)
        # A copy that uid 65534 can surely reach and run, wherever the build tree is.
        self.program = os.path.join(self.tmp, "udp_sniffer")
        shutil.copy(self.binary, self.program)
        os.chmod(self.program, 0o755)

    def run_unprivileged(self, cwd, args):
        out_path = os.path.join(self.tmp, "stdout")
        with open(out_path, "wb") as out:
            done = subprocess.run(
                ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                 "--", self.program] + args,
                cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                timeout=e2e.WAIT_S)
        with open(out_path, "rb") as f:
            return done.returncode, f.read(), done.stderr

    def test_startup_without_privilege(self):
        for n, (name, make_dir, make_files, args, stdout, log_after) in enumerate(CASES):
            with self.subTest(name):
                cwd = os.path.join(self.tmp, "cwd%d" % n)
                os.mkdir(cwd)
                make_files(cwd)
                make_dir(cwd)
                status, out, err = self.run_unprivileged(cwd, args)
                self.assertEqual(out, stdout)
                self.assertEqual(status, 1)
                self.assertEqual(err, b"")
                log = os.path.join(cwd, "log.txt")
                if log_after is None:
                    self.assertFalse(os.path.lexists(log))
                else:
                    with open(log, "rb") as f:
                        self.assertEqual(f.read(), log_after)
                self.assertEqual(sorted(os.listdir(cwd)), [] if log_after is None else ["log.txt"])


if __name__ == "__main__":
    UnprivilegedStartup.binary = e2e.setup_or_exit()
    unittest.main(verbosity=2)
