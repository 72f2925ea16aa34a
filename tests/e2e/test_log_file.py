#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""The log a user keeps: private when new, whole under a file-size limit,
and appended to, so that copytruncate rotation and a second monitor in the
same directory (limited or not) leave no hole and overwrite nothing. The
monitor runs on a real raw socket in a private network namespace, fed over
loopback one datagram at a time.

    python3 tests/e2e/test_log_file.py build/udp_sniffer [unittest options]
"""

import sys

sys.dont_write_bytecode = True

import ctypes  # noqa: E402
import errno  # noqa: E402
import os  # noqa: E402
import resource  # noqa: E402
import shutil  # noqa: E402
import stat  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402

import reference_report as ref  # noqa: E402
import sniffer_e2e as e2e  # noqa: E402
from test_capture import START, PacedCapture  # noqa: E402

NOBODY = 65534
FSIZE_LIMIT = 256 * 1024
# Two monitors, one limited to TWO_LIMIT bytes, TWO_ROUNDS times past it.
TWO_LIMIT = 64 * 1024
TWO_ROUNDS = 10


def payload(n, length=40):
    """Payload number `n`: its number leads it, so that reports differ."""
    return b"%08d" % n + bytes((n + i) & 0xFF for i in range(length - 8))


def start_under_size_limit(case, limit):
    """The monitor of `case`, started with a file-size limit of `limit` bytes."""
    def set_limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.RLIM_INFINITY))
    case.start_monitor(before_exec=set_limit)
    case.expected_out = START
    case.expect_stdout(START)


def start_second_monitor(case):
    """Another monitor in the working directory of `case`, with output files
    of its own, ready and started; returns it and a reader of its standard
    output."""
    out = os.path.join(case.tmp, "stdout2")
    proc = e2e.spawn([case.binary], case.cwd, out, os.path.join(case.tmp, "stderr2"))
    case.addCleanup(lambda: (proc.kill(), proc.wait(e2e.WAIT_S)))
    e2e.wait_until(lambda: e2e.monitor_ready(proc), "the second monitor's socket", alive=proc)

    def stdout():
        with open(out, "rb") as f:
            return f.read()
    e2e.wait_until(lambda: stdout() == START, "the second monitor to start", alive=proc)
    return proc, stdout


class NewAndExistingLog(PacedCapture):

    def mode_and_owner(self):
        st = os.stat(self.log_path)
        return stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid

    def test_new_log_is_private_whatever_the_umask(self):
        # The usual ones, none at all, and ones that take the owner's own
        # bits: the new file is 0600 all the same.
        for umask in (0o022, 0o077, 0o000, 0o277, 0o777):
            with self.subTest(umask=oct(umask)):
                self.out_seen = b""
                self.start_monitor(before_exec=lambda: os.umask(umask))
                try:
                    self.expect_stdout(START)
                    self.assertEqual(self.mode_and_owner(), (0o600, 0, 0))
                finally:
                    self.kill_monitor()
                os.unlink(self.log_path)

    def test_new_log_takes_no_entry_of_a_default_acl(self):
        """In a directory whose default ACL grants another user read and
        write, the new log carries no ACL at all: only its owner reads the
        reports, before and after a `chmod 640` that opens it to its group
        (which the other user is not in)."""
        try:
            acl = subprocess.run(["setfacl", "-d", "-m", "u:%d:rw" % NOBODY, self.cwd],
                                 capture_output=True, timeout=e2e.WAIT_S)
        except FileNotFoundError:
            self.fail("setfacl is not installed (tools/install-deps.sh test)")
        if acl.returncode != 0:
            self.skipTest("no default ACL here: %s" % acl.stderr.decode(errors="replace").strip())
        os.chmod(self.tmp, 0o755)
        os.chmod(self.cwd, 0o755)
        self.start_logging_monitor()
        self.counted(ref.udp_report(self.net.send_udp(b"a payload for its owner alone")),
                     "one datagram")
        for mode in (None, 0o640):
            with self.subTest(mode=mode and oct(mode)):
                if mode is not None:
                    os.chmod(self.log_path, mode)
                read = subprocess.run(e2e.as_user(NOBODY) + ["cat", self.log_path],
                                      capture_output=True, timeout=e2e.WAIT_S)
                self.assertNotEqual(read.returncode, 0, "uid %d read log.txt" % NOBODY)
                self.assertEqual(read.stdout, b"")
                with self.assertRaises(OSError, msg="an access ACL on log.txt") as no_acl:
                    os.getxattr(self.log_path, "system.posix_acl_access")
                self.assertEqual(no_acl.exception.errno, errno.ENODATA)
        self.finish()

    def test_existing_log_keeps_its_mode_and_owner_and_is_emptied(self):
        """A log of the user it runs as (root here), shared with a group:
        the same file, emptied, still shared. Another user's is left whole
        (test_log_open.py)."""
        with open(self.log_path, "wb") as f:
            f.write(b"an earlier run's reports\n" * 100)
        os.chmod(self.log_path, 0o640)
        os.chown(self.log_path, 0, NOBODY)
        before = os.stat(self.log_path).st_ino
        self.start_monitor(before_exec=lambda: os.umask(0o022))
        self.expect_stdout(START)
        self.assertEqual(self.mode_and_owner(), (0o640, 0, NOBODY))
        self.assertEqual(os.stat(self.log_path).st_ino, before)
        self.assertEqual(self.log(), b"")


class FileSizeLimit(PacedCapture):
    """RLIMIT_FSIZE acts like a full disk: the monitor counts on, and the
    log holds as many whole reports as fit under the limit, nothing more."""

    def test_counts_on_and_keeps_whole_reports_under_the_limit(self):
        start_under_size_limit(self, FSIZE_LIMIT)
        reports = []
        for n in range(200):
            seen = self.net.send_udp(payload(n, 1400))
            self.assertEqual(len(seen), 28 + 1400)
            reports.append(ref.udp_report(seen))
            self.counted(b"", "datagram %d" % (n + 1))
        self.assertIsNone(self.proc.poll(), "the monitor ended")
        log = self.log()
        self.assertLessEqual(len(log), FSIZE_LIMIT)
        # Each report is written whole or not at all, in order.
        expected = e2e.whole_reports_under(reports, FSIZE_LIMIT)
        self.assertGreater(len(expected), 0)
        self.assertLess(len(expected), len(b"".join(reports)), "the limit was never reached")
        self.assertBytesEqual(log, expected, "log.txt under the limit")
        # Standard error says how many were left out, and why.
        left_out = len(reports) - expected.count(ref.UDP_BANNER)
        e2e.wait_left_out(self, self.proc, left_out, "File too large")
        self.expected_err = self.stderr()
        self.finish()


def set_soft_limit(pid, soft):
    """The file-size limit of the running monitor `pid`, set as its own user
    (it is unprivileged by then), which needs no privilege: the soft limit
    only, up to the unlimited hard one."""
    status = e2e.proc_status(pid)
    uid, gid = status["Uid"].split()[0], status["Gid"].split()[0]
    subprocess.run(e2e.as_user(uid, gid) + ["prlimit", "--pid", str(pid), "--fsize=%s:" % soft],
                   check=True, timeout=e2e.WAIT_S)


def reserves_space(directory):
    """Whether the file system of `directory` reserves space past a file's
    end (fallocate with FALLOC_FL_KEEP_SIZE)."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long]
    fd, path = tempfile.mkstemp(dir=directory)
    try:
        return libc.fallocate(fd, 1, 0, 4096) == 0
    finally:
        os.close(fd)
        os.unlink(path)


class LimitSetFromOutside(PacedCapture):
    """A file-size limit set on the running monitor by someone else cuts a
    write it could not fit to it. Where the file system reserves space the
    log's length is never cut by the monitor, so the cut report's front
    stays; elsewhere it is taken back. Either way the monitor counts on,
    and writes again once the limit is lifted."""

    ROOM = 100

    def set_limit(self, soft):
        set_soft_limit(self.proc.pid, soft)

    def test_cut_write_under_a_new_limit(self):
        reserves = reserves_space(self.cwd)
        self.start_logging_monitor()
        first = ref.udp_report(self.net.send_udp(payload(1)))
        self.counted(first, "before the limit")
        self.logging = False
        self.set_limit(str(len(first) + self.ROOM))
        cut = ref.udp_report(self.net.send_udp(payload(2, 1000)))
        self.counted(b"", "cut by the limit")
        kept = first + (cut[:self.ROOM] if reserves else b"")
        self.assertBytesEqual(self.log(), kept, "log.txt after the cut")
        self.net.send_udp(payload(3))
        self.counted(b"", "past the limit")
        self.assertBytesEqual(self.log(), kept, "log.txt past the limit")
        self.set_limit("unlimited")
        last = ref.udp_report(self.net.send_udp(payload(4)))
        self.counted(b"", "after the limit was lifted")
        e2e.wait_until(lambda: self.log() == kept + last, "the report after the lift",
                       alive=self.proc)
        self.assertIsNone(self.proc.poll(), "the monitor ended")
        self.kill_monitor()
        self.assertBytesEqual(self.stdout(), self.expected_out, "whole stdout")


class LimitRaisedFromOutside(PacedCapture):
    """A file-size limit the monitor started under, raised later by its own
    user. Where the file system reserves space the limit it started with
    still holds, as it is as far as any reservation may reach (the
    system-call filter ends the process past it): reports past it are left
    out whole and said as under it, and one that fits is still written.
    Elsewhere the raised limit is followed: reports reach past where it
    was, whole. Either way the monitor lives on."""

    def test_reports_past_the_old_limit(self):
        reserves = reserves_space(self.cwd)
        start_under_size_limit(self, FSIZE_LIMIT)
        self.logging = True
        self.expected_log = b""
        for n in range(2):
            self.counted(ref.udp_report(self.net.send_udp(payload(n))), "under the limit")
        set_soft_limit(self.proc.pid, "unlimited")
        # Each report some 290 KB, past the old limit on its own.
        for n in range(2, 12):
            report = ref.udp_report(self.net.send_udp(payload(n, 60000)))
            self.counted(b"" if reserves else report, "past it")
        self.counted(ref.udp_report(self.net.send_udp(payload(12))), "a small one")
        if reserves:
            e2e.wait_until(lambda: e2e.left_out_lines(self.stderr(), self)[-1:] == [(10, None)],
                           "a line saying reports reach log.txt again", alive=self.proc)
            causes = {cause for _, cause in e2e.left_out_lines(self.stderr(), self)}
            self.assertEqual(causes, {"File too large", None})
            self.expected_err = self.stderr()
        else:
            self.assertGreater(len(self.log()), 4 * FSIZE_LIMIT)
        self.assertIsNone(self.proc.poll(), "the monitor ended")
        self.finish()


class Rotation(PacedCapture):

    def test_copytruncate_leaves_new_reports_from_offset_zero(self):
        self.start_logging_monitor()
        for n in range(3):
            self.counted(ref.udp_report(self.net.send_udp(payload(n))), "before rotation")
        # What logrotate's copytruncate does: copy, then truncate in place.
        rotated = os.path.join(self.cwd, "log.txt.1")
        shutil.copyfile(self.log_path, rotated)
        os.truncate(self.log_path, 0)
        with open(rotated, "rb") as f:
            self.assertBytesEqual(f.read(), self.expected_log, "the rotated copy")
        self.expected_log = self.log_seen = b""
        for n in range(3, 5):
            self.counted(ref.udp_report(self.net.send_udp(payload(n))), "after rotation")
        self.assertNotIn(b"\0", self.log())
        self.finish()


class TwoMonitors(PacedCapture):
    """Two monitors in one directory both report every datagram; the second
    empties the file as every start does, and from then on each datagram's
    report appears twice, whole, with no hole between."""

    def test_second_monitor_in_the_same_directory(self):
        self.start_logging_monitor()
        for n in range(2):
            self.counted(ref.udp_report(self.net.send_udp(payload(n))), "first monitor alone")
        second, second_stdout = start_second_monitor(self)
        self.assertEqual(self.log(), b"", "the second start empties log.txt")
        both = b""
        for n in range(2, 6):
            report = ref.udp_report(self.net.send_udp(payload(n, 300 * n)))
            self.count += 1
            line = ref.status_line(udp=self.count, total=self.count)
            self.expected_out += line
            self.expect_stdout(line)
            second_line = ref.status_line(udp=n - 1, total=n - 1)
            e2e.wait_until(lambda: second_stdout().endswith(second_line),
                           "the second monitor to count datagram %d" % (n + 1), alive=second)
            both += report * 2
            log = self.log()
            self.assertNotIn(b"\0", log)
            self.assertBytesEqual(log, both, "log.txt after datagram %d" % (n + 1))
        self.logging = False  # checked above, for both monitors
        self.finish()


class TwoMonitorsOneLimited(PacedCapture):
    """Two monitors in one directory, the first under a file-size limit:
    it stops writing at its limit and never takes back what the other one
    wrote, so every report the other counted is in the file, whole. It fits
    its writes to the end it last looked at; when the other one appended in
    between, the limit cuts its write, and the front of that one report
    may stay (the log is never cut where space is reserved, and a cut is
    taken back only while it is still the end). The file is emptied after
    each round (as a rotation would), so that the limited one meets its
    limit again."""

    def test_limited_monitor_never_cuts_the_others_reports(self):
        start_under_size_limit(self, TWO_LIMIT)
        other, other_stdout = start_second_monitor(self)
        for round_ in range(TWO_ROUNDS):
            reports = []
            while len(reports) < 3 or len(self.log()) <= 2 * TWO_LIMIT:
                n = self.count
                reports.append(ref.udp_report(self.net.send_udp(payload(n, 1000 + 37 * n))))
                self.count += 1
                line = ref.status_line(udp=self.count, total=self.count)
                self.expected_out += line
                self.expect_stdout(line)
                e2e.wait_until(lambda: other_stdout().endswith(line),
                               "the other monitor to count datagram %d" % self.count,
                               alive=other)
            log = self.log()
            with self.subTest(round=round_):
                self.assertNotIn(b"\0", log)
                # The other monitor's reports, in order, whole; around them
                # only the limited one's whole reports (never a fragment: it
                # fits its writes to the limit).
                at = 0
                for n, report in enumerate(reports):
                    found = log.find(report, at)
                    self.assertGreaterEqual(found, 0, "report %d of the round is not in log.txt "
                                            "whole" % (n + 1))
                    at = found + len(report)
                entries = [ref.UDP_BANNER + e for e in log.split(ref.UDP_BANNER)[1:]]
                self.assertBytesEqual(b"".join(entries), log, "log.txt as reports")
                # Around them, whole reports, and at most the front of one
                # that ends where the limit cut it.
                ends, cut = 0, []
                for entry in entries:
                    ends += len(entry)
                    if entry not in reports:
                        cut.append((entry, ends))
                self.assertLessEqual(len(cut), 1, "fragments at %s" % [e for _, e in cut])
                for entry, ends in cut:
                    self.assertEqual(ends, TWO_LIMIT, "a fragment that is not the limit's cut")
                    self.assertTrue(any(r.startswith(entry) for r in reports),
                                    "not the front of a report: %r" % entry[-100:])
            os.truncate(self.log_path, 0)
        # The limited one says what its limit left out, and nothing else.
        lines = e2e.left_out_lines(self.stderr(), self)
        self.assertGreater(len(lines), 0, "no line about reports left out")
        self.assertEqual({cause for _, cause in lines} - {None}, {"File too large"})
        self.expected_err = self.stderr()
        self.finish()


if __name__ == "__main__":
    e2e.MonitorCase.binary = e2e.setup_or_exit()
    unittest.main(verbosity=2)
