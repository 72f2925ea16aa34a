#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""What the monitor says on standard error: nothing on a run that loses
nothing; the kernel's drops at its socket, after a stop under traffic, with
the figure /proc/net/raw shows; and a standard error that can't take a
line (a full pipe nobody reads, /dev/full) never holds the capture up.

    python3 tests/e2e/test_diagnostics.py build/udp_sniffer [unittest options]
"""

import sys

sys.dont_write_bytecode = True

import errno  # noqa: E402
import fcntl  # noqa: E402
import os  # noqa: E402
import pty  # noqa: E402
import re  # noqa: E402
import resource  # noqa: E402
import signal  # noqa: E402
import socket  # noqa: E402
import subprocess  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

import inject  # noqa: E402
import reference_report as ref  # noqa: E402
import sniffer_e2e as e2e  # noqa: E402
from test_capture import START  # noqa: E402

# Sent while the monitor is stopped: far more than its socket's queue holds.
STOPPED_COUNT = 40000
STOPPED_S = 20.0
PAYLOAD = b"d" * 100
# A handful of lines for one stretch of loss, never one a drop.
MAX_DROP_LINES = 5
PACED = 3
# Far less than the reports of a stop under traffic.
LIMITED_LOG = 64 * 1024


class Diagnostics(e2e.MonitorCase):

    def setUp(self):
        super().setUp()
        self.sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(self.sender.close)
        self.sent = 0

    def drops(self):
        """The kernel's count for the monitor's raw socket, from /proc/net/raw."""
        inodes = e2e.socket_inodes(self.proc.pid)
        mine = [n for inode, n in e2e.raw_udp_sockets(self.proc.pid).items() if inode in inodes]
        if not mine and self.proc.poll() is not None:
            self.fail("the monitor ended (status %d)" % self.proc.returncode)
        self.assertEqual(len(mine), 1, "the monitor's raw socket in /proc/net/raw")
        return mine[0]

    def send_paced(self, count):
        """`count` datagrams, each once the one before is counted."""
        for _ in range(count):
            self.sender.sendto(PAYLOAD, ("127.0.0.1", 9))
            self.sent += 1
            self.wait_counted()

    def wait_counted(self):
        """Every datagram sent is counted, or was dropped by the kernel."""
        expected = self.sent - self.drops()
        last = ref.status_line(udp=expected, total=expected)
        e2e.wait_until(lambda: self.stdout().endswith(last),
                       "%d datagrams counted" % expected, alive=self.proc)

    def send_while_stopped(self):
        """Stops the monitor, sends STOPPED_COUNT datagrams at once, and
        lets it go on; returns when the kernel has dropped some."""
        before = self.drops()
        self.proc.send_signal(signal.SIGSTOP)
        try:
            deadline = time.monotonic() + STOPPED_S
            for _ in range(STOPPED_COUNT):
                if time.monotonic() > deadline:
                    break
                try:
                    self.sender.sendto(PAYLOAD, ("127.0.0.1", 9))
                except OSError:
                    continue
                self.sent += 1
            self.assertGreater(self.drops(), before, "no drop while stopped")
        finally:
            self.proc.send_signal(signal.SIGCONT)

    def counted(self):
        """The total of the last whole status line."""
        lines = self.stdout()[len(START):].split(b"\r")[:-1]
        return int(lines[-1].rsplit(b" ", 1)[1]) if lines else 0

    def wait_drop_line(self, err):
        """Waits for the last drop line on standard error (read by `err`) to
        say what /proc/net/raw shows, with every datagram either counted or
        dropped; returns the drop lines' figures and how long it took."""
        start = time.monotonic()
        e2e.wait_until(lambda: e2e.drop_figures(err(), self)[-1:] == [self.drops()]
                       and self.counted() + self.drops() == self.sent,
                       "a drop line with the socket's count", alive=self.proc)
        return e2e.drop_figures(err(), self), time.monotonic() - start

    def test_lossless_run_then_stopped_under_traffic(self):
        self.start_monitor()
        self.expect_stdout(START)
        self.send_paced(PACED)
        # Well past a bounded wait's end: a run that lost nothing says nothing.
        time.sleep(1.5)
        self.assertEqual(self.stderr(), b"", "standard error of a run that lost nothing")
        self.send_while_stopped()
        figures, took = self.wait_drop_line(self.stderr)
        print("\nsent %d, counted %d, dropped %d; drop lines %s, the last %.2f s after SIGCONT"
              % (self.sent, self.counted(), self.drops(), figures, took), flush=True)
        self.assertLessEqual(len(figures), MAX_DROP_LINES)
        # Traffic again, none of it dropped: nothing more to say.
        self.send_paced(PACED)
        self.assertEqual(e2e.drop_figures(self.stderr(), self), figures)
        self.assertIsNone(self.proc.poll(), "the monitor ended")

    def start_with_stderr(self, stderr):
        """The monitor with standard error on the descriptor `stderr`."""
        with open(self.stdout_path, "wb") as out:
            self.proc = subprocess.Popen([self.binary], cwd=self.cwd, stdin=subprocess.DEVNULL,
                                         stdout=out, stderr=stderr, close_fds=True,
                                         preexec_fn=e2e.die_with_parent)
        self.addCleanup(self.kill_monitor)
        e2e.wait_until(lambda: e2e.monitor_ready(self.proc),
                       "the monitor's raw socket for protocol 17", alive=self.proc)
        self.expect_stdout(START)

    def test_full_pipe_never_holds_the_capture_up(self):
        """Standard error a pipe that nobody reads and that is full: lines
        are skipped, the count goes on; once the pipe is read, the next
        change is said."""
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        fcntl.fcntl(write_end, fcntl.F_SETFL, os.O_NONBLOCK)
        filler = 0
        try:
            while True:
                filler += os.write(write_end, b"f" * 4096)
        except BlockingIOError:
            pass
        fcntl.fcntl(write_end, fcntl.F_SETFL, 0)
        try:
            self.start_with_stderr(write_end)
        finally:
            os.close(write_end)
        self.send_while_stopped()
        e2e.wait_until(lambda: self.counted() + self.drops() == self.sent,
                       "every datagram counted or dropped", alive=self.proc)
        self.send_paced(PACED)
        # Only what the test put there: the lines that found it full are gone.
        fcntl.fcntl(read_end, fcntl.F_SETFL, os.O_NONBLOCK)
        held = b""
        try:
            while True:
                chunk = os.read(read_end, 1 << 16)
                if not chunk:
                    break
                held += chunk
        except BlockingIOError:
            pass
        self.assertEqual(held, b"f" * filler)
        seen = b""

        def err():
            nonlocal seen
            try:
                seen += os.read(read_end, 1 << 16)
            except BlockingIOError:
                pass
            return seen
        self.send_while_stopped()
        figures, _ = self.wait_drop_line(err)
        self.assertLessEqual(len(figures), MAX_DROP_LINES)

    def test_broken_pipe_never_ends_the_capture(self):
        """Standard error a pipe whose reader has gone: a line written there
        would raise SIGPIPE; the monitor loses the line, as on a full pipe,
        and counts on."""
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            self.start_with_stderr(write_end)
        finally:
            os.close(write_end)
        self.send_paced(PACED)
        # Drops, whose line goes to the pipe, twice, with traffic after each.
        for _ in range(2):
            self.send_while_stopped()
            e2e.wait_until(lambda: self.counted() + self.drops() == self.sent,
                           "every datagram counted or dropped", alive=self.proc)
            # Well past the line's second: it has been tried by then.
            time.sleep(2.5)
            self.send_paced(PACED)
            self.assertIsNone(self.proc.poll(), "the monitor ended")

    def start_with_stdout_pipe(self, fsize):
        """The monitor with standard output a pipe, read as it comes (a
        file-size limit of `fsize` bytes, when given, holds the log and not
        the status lines) and standard error a file."""
        read_end, write_end = os.pipe()
        shown = bytearray()

        def limit():
            e2e.die_with_parent()
            if fsize is not None:
                resource.setrlimit(resource.RLIMIT_FSIZE, (fsize, resource.RLIM_INFINITY))
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen([self.binary], cwd=self.cwd, stdin=subprocess.DEVNULL,
                                         stdout=write_end, stderr=err, close_fds=True,
                                         preexec_fn=limit)
        os.close(write_end)
        self.addCleanup(self.kill_monitor)

        def read():
            with os.fdopen(read_end, "rb", buffering=0) as out:
                while chunk := out.read(1 << 16):
                    shown.extend(chunk)
        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        self.addCleanup(reader.join, e2e.WAIT_S)
        self.stdout = lambda: bytes(shown)
        e2e.wait_until(lambda: e2e.monitor_ready(self.proc),
                       "the monitor's raw socket for protocol 17", alive=self.proc)

    def test_receive_failure_says_the_final_totals(self):
        """A receive that fails ends the monitor; the cause's line carries
        what was lost in the whole run, the kernel's drops and the reports
        left out of log.txt (here all of them: a file-size limit of one
        byte), once, as the last line, after a lossless run too."""
        if not inject.SUPPORTED:
            self.skipTest("a receive is made to fail from inside the monitor on x86_64 only")
        for lossy in (False, True):
            with self.subTest(lossy=lossy):
                self.sent = 0
                self.out_seen = b""
                self.start_with_stdout_pipe(LIMITED_LOG if lossy else None)
                self.expect_stdout(START)
                self.send_paced(PACED)
                if lossy:
                    self.send_while_stopped()
                e2e.wait_until(lambda: self.counted() + self.drops() == self.sent,
                               "every datagram counted or dropped", alive=self.proc)
                dropped, counted = self.drops(), self.counted()
                tracee = inject.Tracee(self.proc.pid)
                tracee.fail_receive(errno.EIO)
                tracee.detach()
                self.assertEqual(self.proc.wait(e2e.WAIT_S), 1)
                e2e.wait_until(lambda: self.stdout().endswith(b"\n"), "the last message")
                self.assertTrue(self.stdout().endswith(
                    b"\rRecvfrom error , failed to get packets\n"))
                with open(self.log_path, "rb") as f:
                    left_out = counted - f.read().count(ref.UDP_BANNER)
                if lossy:
                    self.assertGreater(left_out, 0, "no report left out under the limit")
                last = (b"udp_sniffer: cannot receive from the capture socket: Input/output "
                        b"error (since start: %d datagram%s dropped by the kernel, %d report%s "
                        b"left out of log.txt)\n" % (dropped, b"" if dropped == 1 else b"s",
                                                      left_out, b"" if left_out == 1 else b"s"))
                err = self.stderr()
                self.assertTrue(err.endswith(last), "standard error ends %r" % err[-300:])
                self.assertEqual(err.count(b"cannot receive"), 1)

    def test_dev_full_never_holds_the_capture_up(self):
        with open("/dev/full", "wb") as full:
            self.start_with_stderr(full.fileno())
        self.send_paced(PACED)
        self.send_while_stopped()
        e2e.wait_until(lambda: self.counted() + self.drops() == self.sent,
                       "every datagram counted or dropped", alive=self.proc)
        self.send_paced(PACED)
        self.assertIsNone(self.proc.poll(), "the monitor ended")

    def test_terminal_showing_both_keeps_the_status_line(self):
        """Standard output and standard error one terminal: a drop line
        said after a status line starts on a line of its own, below it."""
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        shown = bytearray()
        done = threading.Event()

        def read_terminal():
            # Read all along, or the monitor's status lines would fill it.
            while not done.is_set():
                try:
                    chunk = os.read(master, 1 << 16)
                except OSError:
                    return
                if not chunk:
                    return
                shown.extend(chunk)
        reader = threading.Thread(target=read_terminal, daemon=True)
        reader.start()
        try:
            self.proc = subprocess.Popen([self.binary], cwd=self.cwd, stdin=subprocess.DEVNULL,
                                         stdout=slave, stderr=slave, close_fds=True,
                                         preexec_fn=e2e.die_with_parent)
        finally:
            os.close(slave)
        self.addCleanup(self.kill_monitor)
        e2e.wait_until(lambda: e2e.monitor_ready(self.proc),
                       "the monitor's raw socket for protocol 17", alive=self.proc)
        self.stdout = lambda: bytes(shown).replace(b"\r\n", b"\n")
        self.send_paced(PACED)
        self.send_while_stopped()
        e2e.wait_until(lambda: b"udp_sniffer: " in shown, "a drop line on the terminal",
                       alive=self.proc)
        self.kill_monitor()
        done.set()
        # The terminal turns each line feed into a carriage return and a
        # line feed: the status line's own carriage return comes first.
        text = bytes(shown)
        for m in re.finditer(rb"udp_sniffer: ", text):
            self.assertEqual(text[m.start() - 3:m.start()], b"\r\r\n",
                             "a line on the terminal starts %r" % text[m.start() - 80:m.end()])


if __name__ == "__main__":
    e2e.MonitorCase.binary = e2e.setup_or_exit()
    unittest.main(verbosity=2)
