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

import inject  # noqa: E402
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
    (2775), and in that user's own. Empty or not, it is never written to
    and never removed: left whole (inode, owner, mode, bytes) and refused,
    and the monitor counts on without a log."""

    OLD = b"the other user's file, as they left it\n"
    REFUSED = {
        OLD: b"udp_sniffer: log.txt is another user's file with data in it, left as it is\n",
        b"": b"udp_sniffer: log.txt is another user's file, left as it is\n",
    }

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

    def test_left_whole(self):
        os.chmod(self.tmp, 0o755)
        for content, refused in self.REFUSED.items():
            for place in (self.shared_sticky_dir, self.group_shared_dir, self.the_users_own_dir):
                with self.subTest(place.__name__, content=content):
                    planted = self.plant(place, content)
                    self.count_without_log(refused)
                    st = os.stat(self.log_path)
                    self.assertEqual((st.st_ino, st.st_uid, st.st_mode, st.st_size),
                                     (planted.st_ino, planted.st_uid, planted.st_mode,
                                      planted.st_size), "log.txt left as it was")
                    self.assertEqual(self.read_as_other().stdout, content)
                    self.assertEqual(sorted(os.listdir(self.cwd)), ["log.txt"])


class WriterInTheWindow(PacedCapture):
    """Another user's empty log.txt, which that user writes to while a root
    start is held where it would remove or rename it (where it does
    neither, at its first receive): by its name, by moving a file with
    data into its place, and through a descriptor opened before the start.
    What they wrote stays, in their own file."""

    DATA = b"the other user's data, written as the monitor starts\n"
    REMOVALS = ("unlink", "unlinkat", "rename", "renameat", "renameat2")
    RECEIVES = ("recvmmsg", "recvfrom")

    def as_other(self, script):
        subprocess.run(e2e.as_user(OTHER) + ["sh", "-c", script, "sh", self.DATA], cwd=self.cwd,
                       check=True, timeout=e2e.WAIT_S)

    def append_by_name(self, held):
        self.as_other('printf %s "$1" >> log.txt')

    def move_into_place(self, held):
        self.as_other('printf %s "$1" > incoming && mv -f incoming log.txt')

    def write_through_a_held_descriptor(self, held):
        os.write(held, self.DATA)

    def start_held(self):
        """The monitor, started as root under a tracer that holds it at its
        first removal or receive; the call it is held at."""
        wait_r, wait_w = os.pipe()
        self.addCleanup(os.close, wait_w)
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(["sh", "-c", 'read go; exec "$0" </dev/null', self.binary],
                                         cwd=self.cwd, stdin=wait_r, stdout=out, stderr=err,
                                         preexec_fn=e2e.die_with_parent)
        os.close(wait_r)
        self.addCleanup(self.kill_monitor)
        self.tracee = inject.Tracee(self.proc.pid, release=lambda: os.write(wait_w, b"go\n"))
        return self.tracee.enter(self.REMOVALS + self.RECEIVES)

    @unittest.skipUnless(inject.SUPPORTED, "the tracer knows x86_64's system calls only")
    def test_what_the_owner_writes_stays(self):
        os.chmod(self.tmp, 0o755)
        os.chown(self.cwd, OTHER, OTHER)
        for writer in (self.append_by_name, self.move_into_place,
                       self.write_through_a_held_descriptor):
            with self.subTest(writer.__name__):
                self.kill_monitor()
                if os.path.lexists(self.log_path):
                    os.unlink(self.log_path)
                with open(self.log_path, "wb"):
                    pass
                os.chown(self.log_path, OTHER, OTHER)
                os.chmod(self.log_path, 0o644)
                held = os.open(self.log_path, os.O_WRONLY | os.O_APPEND)
                try:
                    self.start_held()
                    writer(held)
                finally:
                    os.close(held)
                self.tracee.detach()
                e2e.wait_until(lambda: e2e.monitor_ready(self.proc),
                               "the monitor's raw socket for protocol 17", alive=self.proc)
                st = os.lstat(self.log_path)
                with open(self.log_path, "rb") as f:
                    self.assertEqual((st.st_uid, f.read()), (OTHER, self.DATA),
                                     "log.txt: the other user's, with what they wrote")
                self.assertEqual(sorted(os.listdir(self.cwd)), ["log.txt"])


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
