#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Start-up without the raw-network privilege: the built monitor run as
uid/gid 65534 must create or empty log.txt (or say it can't), announce
itself, fail on the socket, say why on standard error and exit 1. And the
end-to-end scripts themselves, run by a root that lacks what they need (as
in a container that withholds it), are skipped with the reason, not failed.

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
COLLEAGUE = 12345  # another user, who shares a directory with uid 65534
OLD_LOG = b"an earlier run's report\n" * 20
SOCKET_FAIL = b"Starting...\nSocket Error\n"
NO_LOG_SOCKET_FAIL = b"Unable to create file.Starting...\nSocket Error\n"
ALLOC_FAIL = b"Unable to allocate buffer.\n"
ALLOC_CAUSE = (b"udp_sniffer: cannot allocate the receive buffers (524288 bytes): "
               b"Cannot allocate memory\n")
# The socket's cause, on standard error, after any line about the log.
SOCKET_CAUSE = (b"udp_sniffer: cannot open the raw capture socket: Operation not permitted "
                b"(it needs root or the binary's cap_net_raw, see udp_sniffer(8))\n")


def dir_nobody_writes(path):
    os.chown(path, NOBODY, NOBODY)
    os.chmod(path, 0o755)


def dir_root_only(path):
    os.chown(path, 0, 0)
    os.chmod(path, 0o755)


def dir_shared_sticky(path):
    os.chown(path, 0, 0)
    os.chmod(path, 0o1777)


def dir_group_shared(path):
    """A colleague's directory that the group of uid 65534 may write in,
    new files taking that group (2775)."""
    os.chown(path, COLLEAGUE, NOBODY)
    os.chmod(path, 0o2775)


def old_log(owner, mode, content=OLD_LOG, group=None):
    def make(path):
        log = os.path.join(path, "log.txt")
        with open(log, "wb") as f:
            f.write(content)
        os.chown(log, owner, owner if group is None else group)
        os.chmod(log, mode)
    return make


def nothing(path):
    pass


def cause(text):
    return b"udp_sniffer: log.txt " + text + b"\n"


# (name, directory set-up, file set-up, extra arguments, stdout, log.txt
# afterwards, the log's line on standard error or None).
# log.txt afterwards: None = absent, else its content; a log left as it was
# keeps its inode and owner as well.
CASES = [
    ("writable dir, no earlier log", dir_nobody_writes, nothing, [], SOCKET_FAIL, b"", None),
    ("writable dir, earlier log of its own", dir_nobody_writes, old_log(NOBODY, 0o644), [],
     SOCKET_FAIL, b"", None),
    ("arguments are ignored", dir_nobody_writes, old_log(NOBODY, 0o644),
     ["--help", "-v", "log.txt"], SOCKET_FAIL, b"", None),
    ("read-only dir, no log", dir_root_only, nothing, [], NO_LOG_SOCKET_FAIL, None,
     cause(b"can't be created: Permission denied")),
    ("writable dir, read-only earlier log of its own", dir_nobody_writes,
     old_log(NOBODY, 0o444), [], NO_LOG_SOCKET_FAIL, OLD_LOG, cause(b"is read-only, left as it is")),
    # Another user's log is left whole, wherever it is, empty or not, and
    # whatever this user could have done to it.
    ("writable dir, earlier log of root", dir_nobody_writes, old_log(0, 0o644), [],
     NO_LOG_SOCKET_FAIL, OLD_LOG, cause(b"is another user's file with data in it, left as it is")),
    ("group-shared dir, a colleague's log", dir_group_shared, old_log(COLLEAGUE, 0o644), [],
     NO_LOG_SOCKET_FAIL, OLD_LOG, cause(b"is another user's file with data in it, left as it is")),
    ("group-shared dir, a colleague's group-writable log", dir_group_shared,
     old_log(COLLEAGUE, 0o664, group=NOBODY), [], NO_LOG_SOCKET_FAIL, OLD_LOG,
     cause(b"is another user's file with data in it, left as it is")),
    ("group-shared dir, a colleague's empty log", dir_group_shared,
     old_log(COLLEAGUE, 0o644, b""), [], NO_LOG_SOCKET_FAIL, b"",
     cause(b"is another user's file, left as it is")),
    ("group-shared dir, a colleague's empty group-writable log", dir_group_shared,
     old_log(COLLEAGUE, 0o664, b"", group=NOBODY), [], NO_LOG_SOCKET_FAIL, b"",
     cause(b"is another user's file, left as it is")),
    ("read-only dir, world-writable earlier log of root", dir_root_only, old_log(0, 0o666), [],
     NO_LOG_SOCKET_FAIL, OLD_LOG, cause(b"is another user's file with data in it, left as it is")),
    ("sticky dir, world-writable earlier log of root", dir_shared_sticky, old_log(0, 0o666), [],
     NO_LOG_SOCKET_FAIL, OLD_LOG, cause(b"is another user's file with data in it, left as it is")),
    ("sticky dir, empty world-writable log of root", dir_shared_sticky, old_log(0, 0o666, b""),
     [], NO_LOG_SOCKET_FAIL, b"", cause(b"is another user's file, left as it is")),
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

    def run_unprivileged(self, cwd, args, limits=()):
        out_path = os.path.join(self.tmp, "stdout")
        with open(out_path, "wb") as out:
            done = subprocess.run(
                ["prlimit"] + list(limits) + ["--"] + e2e.as_user(NOBODY) + [self.program] + args,
                cwd=cwd, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                timeout=e2e.WAIT_S)
        with open(out_path, "rb") as f:
            return done.returncode, f.read(), done.stderr

    def test_startup_without_privilege(self):
        for n, (name, make_dir, make_files, args, stdout, log_after, log_cause) in enumerate(
                CASES):
            with self.subTest(name):
                cwd = os.path.join(self.tmp, "cwd%d" % n)
                os.mkdir(cwd)
                make_files(cwd)
                make_dir(cwd)
                log = os.path.join(cwd, "log.txt")
                before = os.stat(log) if os.path.exists(log) else None
                status, out, err = self.run_unprivileged(cwd, args)
                self.assertEqual(out, stdout)
                self.assertEqual(status, 1)
                # The log's own line, when it has one, then the socket's cause.
                self.assertEqual(err, (log_cause or b"") + SOCKET_CAUSE)
                if before is not None and out == NO_LOG_SOCKET_FAIL:
                    after = os.stat(log)
                    self.assertEqual((after.st_ino, after.st_uid, after.st_mode),
                                     (before.st_ino, before.st_uid, before.st_mode),
                                     "log.txt left as it was")
                if log_after is None:
                    self.assertFalse(os.path.lexists(log))
                else:
                    with open(log, "rb") as f:
                        self.assertEqual(f.read(), log_after)
                    if out == SOCKET_FAIL:
                        # Emptied or made by the start: its user's own.
                        self.assertEqual(os.stat(log).st_uid, NOBODY)
                self.assertEqual(sorted(os.listdir(cwd)), [] if log_after is None else ["log.txt"])

    def test_receive_buffers_not_allocated(self):
        """Under a data-size limit just above what loading the program takes,
        the receive buffers (512 KiB) can't be had. Where that lies depends
        on the build, so limits are tried from low to high: below, the
        loader fails; in a window of some 512 KiB, the buffers do; above,
        the start goes on to the socket, which fails without privilege."""
        if not e2e.CONFINED:
            self.skipTest("a sanitizer's run-time takes memory of its own at start")
        cwd = os.path.join(self.tmp, "cwd")
        os.mkdir(cwd)
        dir_nobody_writes(cwd)
        for kib in range(256, 16384, 128):
            status, out, err = self.run_unprivileged(cwd, [], ["--data=%d" % (kib * 1024)])
            if out.startswith(b"Starting..."):
                break
            if out == ALLOC_FAIL:
                self.assertEqual(status, 1)
                self.assertEqual(err, ALLOC_CAUSE)
                self.assertEqual(os.listdir(cwd), [], "nothing made before the buffers")
                return
        self.fail("no data-size limit made the allocation fail (the last: %d KiB, %r)"
                  % (kib, out))


class SetupGaps(unittest.TestCase):
    """Every end-to-end script, where root can't make a network namespace
    (no CAP_SYS_ADMIN, as in a restricted Docker container), can't bring up
    its loopback (no CAP_NET_ADMIN, as in a default systemd-nspawn one) or
    can't open raw sockets: status 77 and one line saying why, no traceback."""

    binary = None

    def test_each_script_is_skipped_with_the_reason(self):
        here = os.path.dirname(os.path.abspath(__file__))
        scripts = sorted(n for n in os.listdir(here) if n.startswith("test_") and n.endswith(".py"))
        self.assertIn("test_capture.py", scripts)
        gaps = (("sys_admin", "unshare failed: Operation not permitted"),
                ("net_admin", "RTNETLINK answers: Operation not permitted"),
                ("net_raw", "needs raw sockets, which this root may not open"))
        env = dict(os.environ)
        env.pop(e2e.NETNS_MARK, None)
        for cap, reason in gaps:
            for script in scripts:
                with self.subTest(without=cap, script=script):
                    got = subprocess.run(
                        ["setpriv", "--bounding-set=-" + cap, "--inh-caps=-" + cap, "--",
                         sys.executable, os.path.join(here, script), self.binary],
                        env=env, stdin=subprocess.DEVNULL, capture_output=True,
                        timeout=e2e.WAIT_S)
                    out = (got.stdout + got.stderr).decode(errors="replace")
                    self.assertEqual(got.returncode, e2e.SKIP, out)
                    self.assertTrue(out.startswith("SKIPPED: %s " % script), out)
                    self.assertIn(reason, out)
                    self.assertEqual(out.count("\n"), 1, out)


if __name__ == "__main__":
    UnprivilegedStartup.binary = SetupGaps.binary = e2e.setup_or_exit()
    unittest.main(verbosity=2)
