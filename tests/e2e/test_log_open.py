#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Where log.txt is opened: run as root in a directory another user owns,
the monitor never follows a link planted there, never hangs on a FIFO and
never writes into anything but a regular file of one link; and the log
never becomes its standard input or output when those were closed. The
monitor runs on a real raw socket in a private network namespace, fed over
loopback one datagram at a time.

    python3 tests/e2e/test_log_open.py build/udp_sniffer [unittest options]
"""

import sys

sys.dont_write_bytecode = True

import os  # noqa: E402
import stat  # noqa: E402
import subprocess  # noqa: E402
import unittest  # noqa: E402

import reference_report as ref  # noqa: E402
import sniffer_e2e as e2e  # noqa: E402
from test_capture import NOT_REGULAR, START, PacedCapture  # noqa: E402

# The other user: owns the directory and the names planted in it.
OTHER = 65534
SECRET = b"root's own file, not to be touched\n" * 10
SYMLINK = b"udp_sniffer: log.txt is a symbolic link, never followed\n"
LINKS = b"udp_sniffer: log.txt has several links\n"


class HostilePlaces(PacedCapture):
    """Each case plants something named log.txt in a directory of another
    user's; root's monitor must say it can't create the file, leave what is
    there (and what it points to) as it was, and count on."""

    def setUp(self):
        super().setUp()
        os.chmod(self.tmp, 0o755)
        os.chown(self.cwd, OTHER, OTHER)
        os.chmod(self.cwd, 0o755)
        self.secret = os.path.join(self.tmp, "secret")
        with open(self.secret, "wb") as f:
            f.write(SECRET)
        os.chmod(self.secret, 0o600)

    def plant_link(self, target):
        os.symlink(target, self.log_path)
        os.lchown(self.log_path, OTHER, OTHER)

    def link_to_secret(self):
        self.plant_link(self.secret)

    def dangling_link(self):
        self.plant_link(os.path.join(self.tmp, "made-by-root"))

    def link_to_dev_full(self):
        self.plant_link("/dev/full")

    def hard_link_to_secret(self):
        os.link(self.secret, self.log_path)

    def fifo(self):
        os.mkfifo(self.log_path, 0o666)
        os.chown(self.log_path, OTHER, OTHER)

    def fifo_with_a_reader_that_never_reads(self):
        self.fifo()
        reader = os.open(self.log_path, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)

    def device(self):
        # The same device as /dev/full: writes fail, and nothing would say so.
        os.mknod(self.log_path, stat.S_IFCHR | 0o666, os.makedev(1, 7))

    def snapshot(self):
        """What is in the directory and in the secret file, as seen without
        following links."""
        st = os.lstat(self.log_path)
        with open(self.secret, "rb") as f:
            secret = f.read()
        return (sorted(os.listdir(self.cwd)), stat.S_IFMT(st.st_mode), st.st_uid,
                os.readlink(self.log_path) if stat.S_ISLNK(st.st_mode) else None, secret)

    def test_log_txt_that_is_not_a_file_of_its_own(self):
        for plant, cause in ((self.link_to_secret, SYMLINK), (self.dangling_link, SYMLINK),
                             (self.link_to_dev_full, SYMLINK), (self.hard_link_to_secret, LINKS),
                             (self.fifo, NOT_REGULAR),
                             (self.fifo_with_a_reader_that_never_reads, NOT_REGULAR),
                             (self.device, NOT_REGULAR)):
            with self.subTest(plant.__name__):
                self.addCleanup(self.kill_monitor)
                self.out_seen = b""
                self.stalled = False
                self.count = 0
                for path in (self.log_path, os.path.join(self.tmp, "made-by-root")):
                    if os.path.lexists(path):
                        os.unlink(path)
                plant()
                before = self.snapshot()
                try:
                    self.count_without_log(cause)
                finally:
                    # Checked even when the count failed: what it did to the files matters most.
                    self.kill_monitor()
                    self.assertFalse(os.path.lexists(os.path.join(self.tmp, "made-by-root")),
                                     "the dangling link's target was created")
                    self.assertEqual(self.snapshot(), before)


class AnotherUsersLog(PacedCapture):
    """Another user's own log.txt, planted where root will start the
    monitor: in a shared sticky directory, in a directory shared by a group
    (2775), and in that user's own. It is never written to. One with data
    in it is left whole (inode, owner, mode, bytes) and refused, and the
    monitor counts on without a log; an empty one is replaced by a new log
    of root's own (0600), which a line on standard error says, and neither
    the file's name nor a descriptor the user opened before the start gives
    them a single report."""

    OLD = b"the other user's file, as they left it\n"
    REFUSED = b"udp_sniffer: log.txt is another user's file with data in it, left as it is\n"
    REPLACED = (b"udp_sniffer: log.txt was another user's (uid %d) and empty: "
                b"replaced by a new one\n" % OTHER)

    def shared_sticky_dir(self):
        os.chown(self.cwd, 0, 0)
        os.chmod(self.cwd, 0o1777)

    def group_shared_dir(self):
        os.chown(self.cwd, OTHER, OTHER)
        os.chmod(self.cwd, 0o2775)

    def the_users_own_dir(self):
        os.chown(self.cwd, OTHER, OTHER)
        os.chmod(self.cwd, 0o755)

    def read_as_other(self):
        """What the other user gets by reading log.txt by its name."""
        return subprocess.run(e2e.as_user(OTHER) + ["cat", self.log_path],
                              capture_output=True, timeout=e2e.WAIT_S)

    def plant(self, place, content):
        self.addCleanup(self.kill_monitor)
        self.out_seen = b""
        self.stalled = False
        self.count = 0
        self.expected_log = b""
        self.log_seen = b""
        self.kill_monitor()
        if os.path.lexists(self.log_path):
            os.unlink(self.log_path)
        place()
        with open(self.log_path, "wb") as f:
            f.write(content)
        os.chown(self.log_path, OTHER, OTHER)
        os.chmod(self.log_path, 0o644)
        return os.stat(self.log_path)

    def test_with_data_left_whole(self):
        os.chmod(self.tmp, 0o755)
        for place in (self.shared_sticky_dir, self.group_shared_dir, self.the_users_own_dir):
            with self.subTest(place.__name__):
                planted = self.plant(place, self.OLD)
                self.count_without_log(self.REFUSED)
                st = os.stat(self.log_path)
                self.assertEqual((st.st_ino, st.st_uid, st.st_mode, st.st_size),
                                 (planted.st_ino, planted.st_uid, planted.st_mode,
                                  planted.st_size), "log.txt left as it was")
                self.assertEqual(self.read_as_other().stdout, self.OLD)
                self.assertEqual(sorted(os.listdir(self.cwd)), ["log.txt"])

    def test_empty_replaced_not_reused(self):
        os.chmod(self.tmp, 0o755)
        for place in (self.shared_sticky_dir, self.group_shared_dir, self.the_users_own_dir):
            with self.subTest(place.__name__):
                planted = self.plant(place, b"")
                # Opened as the user would before the start: to read, and
                # to write (which keeps the file's mode out of the question).
                held = os.open(self.log_path, os.O_RDWR)
                try:
                    self.expected_err = self.REPLACED
                    self.start_logging_monitor()
                    for payload in [b"root's capture", bytes(range(256))]:
                        self.counted(ref.udp_report(self.net.send_udp(payload)),
                                     "%d-byte payload" % len(payload))
                    self.finish()
                    self.assertEqual(os.fstat(held).st_size, 0)
                finally:
                    os.close(held)
                st = os.stat(self.log_path)
                self.assertNotEqual((st.st_dev, st.st_ino), (planted.st_dev, planted.st_ino))
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (0, 0o600))
                self.assertEqual(sorted(os.listdir(self.cwd)), ["log.txt"])
                denied = self.read_as_other()
                self.assertNotEqual(denied.returncode, 0)
                self.assertEqual(denied.stdout, b"")


class ReadOnlyLogOfItsOwn(PacedCapture):
    """Root's own log.txt that root made read-only is kept as it is, as an
    ordinary user's is: root would get past the mode and empty it."""

    def test_left_whole_and_refused(self):
        old = b"root's earlier run, kept\n" * 5
        with open(self.log_path, "wb") as f:
            f.write(old)
        os.chmod(self.log_path, 0o444)
        self.count_without_log(b"udp_sniffer: log.txt is read-only, left as it is\n")
        with open(self.log_path, "rb") as f:
            self.assertEqual(f.read(), old)


def close_fds(*fds):
    def before_exec():
        for fd in fds:
            os.close(fd)
    return before_exec


class ClosedStandardDescriptors(PacedCapture):
    """Started with standard output closed, or standard input and output,
    the monitor's log and socket take none of those numbers (they are
    /dev/null): log.txt holds the reports and nothing else."""

    def test_log_holds_reports_only(self):
        for closed in ((1,), (0, 1), (0, 1, 2)):
            with self.subTest(closed=closed):
                self.start_monitor(before_exec=close_fds(*closed))
                reports = b""
                try:
                    # Neither the log nor the socket took a closed one's number.
                    self.assertEqual([os.readlink("/proc/%d/fd/%d" % (self.proc.pid, fd))
                                      for fd in closed], ["/dev/null"] * len(closed))
                    for n in range(3):
                        reports += ref.udp_report(self.net.send_udp(b"datagram %d" % n * (n + 1)))
                        e2e.wait_until(lambda: self.log().startswith(reports),
                                       "log.txt to hold %d reports" % (n + 1), alive=self.proc)
                finally:
                    self.kill_monitor()
                self.assertBytesEqual(self.log(), reports, "log.txt")
                self.assertEqual(self.stdout(), b"", "standard output was closed")
                self.assertEqual(self.stderr(), b"")
                os.unlink(self.log_path)


if __name__ == "__main__":
    e2e.MonitorCase.binary = e2e.setup_or_exit()
    unittest.main(verbosity=2)
