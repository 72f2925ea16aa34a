#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Faults around the monitor: killed at random moments under a flood,
started with the terminating signals blocked, its log on a full filesystem
(paced traffic, a flood, a rotation while full), and a log that can't be
created. The script runs in a private network namespace and a private mount
namespace of its own; the filesystems it mounts go away with it.

    python3 tests/e2e/test_faults.py build/udp_sniffer [unittest options]

UDP_SNIFFER_E2E_SEED=N repeats the kill moments of an earlier run.
"""

import sys

sys.dont_write_bytecode = True

import ctypes  # noqa: E402
import itertools  # noqa: E402
import os  # noqa: E402
import random  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import socket  # noqa: E402
import subprocess  # noqa: E402
import threading  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

import inject  # noqa: E402
import reference_report as ref  # noqa: E402
import sniffer_e2e as e2e  # noqa: E402
from test_capture import START, PacedCapture  # noqa: E402
from test_log_file import payload, set_soft_limit, start_under_size_limit  # noqa: E402

CLONE_NEWNS = 0x00020000
SEED = int(os.environ.get("UDP_SNIFFER_E2E_SEED", str(time.time_ns() % 1000000)))

# Flood: this many distinct datagrams, each sent once, as fast as the
# sender can; a round also ends after FLOOD_S seconds.
FLOOD_COUNT = 40000
FLOOD_S = 20.0
KILL_ROUNDS = 5
# A round kills the monitor once log.txt has reached a size drawn from this
# range, or when the flood is over.
KILL_AT_BYTES = (1, 3000000)

# Ctrl-C and SIGTERM: rounds of each, under a flood of large datagrams
# (each report about 290 KB, many pages), the signal sent once log.txt has
# reached a size drawn from SIGNAL_AT_BYTES.
SIGNAL_ROUNDS = 10
BIG_COUNT = 4000
BIG_LENGTH = 60000
SIGNAL_AT_BYTES = (1, 10000000)

FS_BYTES = 256 * 1024  # the tiny filesystem for the disk-full case
PAGE = 4096
FALLOC_FL_KEEP_SIZE = 1

# On a full filesystem: paced datagrams of 200 bytes that the monitor must
# count with no kernel drop, and the rotations made while it is full.
FULL_RATE = 20000
FULL_COUNT = 20000
FULL_ROOM = 256 * 1024  # what is left free for the log before the traffic
ROTATIONS = 10


def private_mounts():
    """Moves this process into a mount namespace of its own, so that its
    mounts are seen by nobody else and vanish when it ends."""
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNS) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "unshare(CLONE_NEWNS): %s" % os.strerror(err))
    subprocess.run(["mount", "--make-rprivate", "/"], check=True, timeout=e2e.WAIT_S)


def mount_tmpfs(case, path, options):
    subprocess.run(["mount", "-t", "tmpfs", "-o", options, "udp_sniffer_e2e", path],
                   check=True, timeout=e2e.WAIT_S)
    # Cleanups run last-in first-out: this one before the temp dir goes.
    case.addCleanup(subprocess.run, ["umount", "-l", path], timeout=e2e.WAIT_S)


def mount_ext4(case, path, size):
    """Mounts at `path` an ext4 image of `size` bytes, loop-mounted, empty
    and 0755; False where this host can't make or mount one."""
    image = os.path.join(case.tmp, "fs.img")
    with open(image, "wb") as f:
        f.truncate(size)
    made = subprocess.run(["mkfs.ext4", "-q", "-F", "-m", "0", image],
                          capture_output=True, timeout=e2e.WAIT_S).returncode == 0
    if not made or subprocess.run(["mount", "-o", "loop", image, path], capture_output=True,
                                  timeout=e2e.WAIT_S).returncode != 0:
        return False
    case.addCleanup(subprocess.run, ["umount", path], timeout=e2e.WAIT_S)
    os.chmod(path, 0o755)
    lost = os.path.join(path, "lost+found")
    if os.path.isdir(lost):
        os.rmdir(lost)
    return True


def small_filesystem(case, path, room):
    """Mounts at `path` a filesystem with about `room` bytes free, the rest
    taken by a file of its own; returns a function that deletes that file.
    A loop-mounted ext4 image where this host can make one (a full ext4 is
    where a failing write costs most), a tmpfs otherwise."""
    if not mount_ext4(case, path, 32 << 20):
        print("\n(no loop-mounted ext4 here: a tmpfs instead)", flush=True)
        mount_tmpfs(case, path, "size=%d,mode=0755" % (4 * room))
    return fill_to(path, room)


def fill_to(path, room):
    """Leaves about `room` bytes free on the filesystem of `path`, the rest
    taken by a file of its own; returns a function that deletes that file."""
    filler = os.path.join(path, "filler")
    free = os.statvfs(path)
    taken = free.f_bavail * free.f_frsize - room
    fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        os.posix_fallocate(fd, 0, taken)
    finally:
        os.close(fd)
    return lambda: os.unlink(filler)


def socket_drops(pid):
    """The kernel's drop count of the raw sockets for protocol 17 that `pid` holds."""
    inodes = e2e.socket_inodes(pid)
    return sum(drops for inode, drops in e2e.raw_udp_sockets(pid).items() if inode in inodes)


def flood_datagram(seq):
    """Datagram number `seq`: its number leads the payload, so that every
    report in the log says which datagram it is; lengths vary so that a
    report cut short can't pass for another, and every 16th is large, so
    that the monitor falls behind and datagrams queue."""
    length = 16000 if seq % 16 == 15 else seq % 301
    payload = seq.to_bytes(4, "big") + bytes((seq + i) & 0xFF for i in range(length))
    return ref.ipv4_datagram(ref.udp_header(40000 + seq % 1000, 9, 8 + len(payload)) + payload,
                             ident=(seq % 0xFFFF) + 1, ttl=64)


FLOOD = [flood_datagram(seq) for seq in range(FLOOD_COUNT)]
_BIG_PATTERN = bytes(i & 0xFF for i in range(BIG_LENGTH + 256))


def big_datagram(seq):
    """Large datagram number `seq`, numbered like flood_datagram's."""
    payload = seq.to_bytes(4, "big") + _BIG_PATTERN[seq % 256:seq % 256 + BIG_LENGTH - 4]
    return ref.ipv4_datagram(ref.udp_header(40000 + seq % 1000, 9, 8 + len(payload)) + payload,
                             ident=(seq % 0xFFFF) + 1, ttl=64)

PAYLOAD_SEQ = re.compile(rb"\nData Payload\n    ([0-9A-F]{2}) ([0-9A-F]{2}) ([0-9A-F]{2}) "
                         rb"([0-9A-F]{2})")


class Flood(threading.Thread):

    def __init__(self, raw, datagrams=FLOOD):
        super().__init__(daemon=True)
        self.raw = raw
        self.datagrams = datagrams
        self.stop = threading.Event()
        self.sent = 0

    def run(self):
        deadline = time.monotonic() + FLOOD_S
        for datagram in self.datagrams:
            if self.stop.is_set() or time.monotonic() > deadline:
                break
            try:
                self.raw.sendto(datagram, ("127.0.0.1", 0))
            except OSError:
                continue  # ENOBUFS under load; the datagram is just not sent
            self.sent += 1


class FloodCase(e2e.MonitorCase):
    """A monitor, a flood, and the checks of what it left."""

    def setUp(self):
        super().setUp()
        self.net = e2e.Loopback()
        self.addCleanup(self.net.close)

    def check_stdout(self, out):
        """stdout is a prefix of "Starting...", then status lines 1, 2, ...;
        returns the count of the last whole status line."""
        self.assertTrue(out.startswith(START), "stdout starts %r" % out[:40])
        lines = out[len(START):].split(b"\r")
        counted = len(lines) - 1
        for n, line in enumerate(lines[:-1], start=1):
            if line + b"\r" != ref.status_line(udp=n, total=n):
                self.assertBytesEqual(line + b"\r", ref.status_line(udp=n, total=n),
                                      "status line %d" % n)
        self.assertTrue(ref.status_line(udp=counted + 1, total=counted + 1).startswith(lines[-1]),
                        "unfinished last status line %r" % lines[-1])
        return counted

    def check_log(self, log, datagram=FLOOD.__getitem__, count=FLOOD_COUNT, torn_ok=True):
        """log.txt is whole reports of flood datagrams (`datagram(seq)` for
        seq below `count`), in the order sent, except that with `torn_ok`
        the last may be cut short at a page boundary (see torn_tail);
        returns how many are whole, and whether one was cut."""
        torn_tail = self.torn_tail if torn_ok else lambda *_: False
        starts = [m.start() for m in re.finditer(re.escape(ref.UDP_BANNER), log)]
        self.assertTrue(not log or starts[:1] == [0], "log.txt starts %r" % log[:80])
        last = -1
        for n, (begin, end) in enumerate(zip(starts, starts[1:] + [len(log)])):
            entry = log[begin:end]
            m = PAYLOAD_SEQ.search(entry)
            if m is None and end == len(log) and torn_tail(entry, last, len(log), datagram, count):
                return n, True
            self.assertIsNotNone(m, "report %d (bytes %d to %d of log.txt) is cut short: %r"
                                 % (n + 1, begin, end, entry[-200:]))
            seq = int(b"".join(m.groups()), 16)
            self.assertLess(seq, count, "report %d: no such datagram" % (n + 1))
            self.assertGreater(seq, last, "report %d out of order" % (n + 1))
            expected = ref.udp_report(datagram(seq))
            if end == len(log) and entry != expected:
                # A cut inside the next report's banner leaves no banner to
                # split on: that report's first bytes follow this one.
                rest = entry[len(expected):]
                if (torn_ok and entry.startswith(expected) and ref.UDP_BANNER.startswith(rest)
                        and len(log) % PAGE == 0):
                    return n + 1, True
                if torn_tail(entry, last, len(log), datagram, count):
                    return n, True
            self.assertBytesEqual(entry, expected, "report %d (datagram %d)" % (n + 1, seq))
            last = seq
        return len(starts), False

    def torn_tail(self, entry, last, log_size, datagram, count):
        """A kill that lands while the kernel copies a report into the page
        cache stops the copy between two pages: the file then ends on a page
        boundary, inside the report of a datagram later than `last`. The
        program can't prevent that; anything else cut short is a fault."""
        if log_size % PAGE != 0:
            return False
        for seq in range(last + 1, count):
            head = ref.UDP_BANNER + ref.ip_section(datagram(seq))
            if len(entry) <= len(head):
                if head.startswith(entry):
                    return True
            elif entry.startswith(head):
                # The head holds the identification, which names one datagram.
                return ref.udp_report(datagram(seq)).startswith(entry)
        return False

    def run_until(self, target, stop, datagrams=FLOOD):
        """Starts a monitor, floods it with `datagrams` and, once log.txt
        has reached `target` bytes (or the flood is over), stops it with
        `stop(proc)`; returns the flood, ended, and the monitor, waited for."""
        self.out_seen = b""  # stdout starts anew with each monitor
        self.start_monitor()
        self.expect_stdout(START)
        flood = Flood(self.net.raw, datagrams)
        flood.start()
        try:
            e2e.wait_until(lambda: not flood.is_alive()
                           or os.stat(self.log_path).st_size >= target,
                           "log.txt to reach %d bytes" % target, alive=self.proc,
                           timeout=FLOOD_S + e2e.WAIT_S)
            stop(self.proc)
        finally:
            flood.stop.set()
            flood.join(e2e.WAIT_S)
        self.proc.wait(e2e.WAIT_S)
        return flood


class KillUnderLoad(FloodCase):

    def test_sigkill_at_random_moments(self):
        rng = random.Random(SEED)
        print("\nkill moments from UDP_SNIFFER_E2E_SEED=%d" % SEED, flush=True)
        for round_ in range(KILL_ROUNDS):
            target = rng.randint(*KILL_AT_BYTES)
            with self.subTest(round=round_, kill_at_bytes=target):
                flood = self.run_until(target, lambda proc: proc.kill())
                counted = self.check_stdout(self.stdout())
                reports, torn = self.check_log(self.log())
                print("round %d: sent %d, log %d whole reports%s, last status line %d"
                      % (round_, flood.sent, reports,
                         " and one cut at a page boundary" if torn else "", counted), flush=True)
                # The report of a datagram is in the log before the line that counts it.
                self.assertGreaterEqual(reports, counted)
                # A flood may make the kernel drop: that alone is said.
                e2e.drop_figures(self.stderr(), self)

    def test_sigint_and_sigterm_never_cut_a_report(self):
        """A signal that ends the process by its default action takes
        effect only once the report being written is whole."""
        rng = random.Random(SEED + 1)
        print("\nsignal moments from UDP_SNIFFER_E2E_SEED=%d" % SEED, flush=True)
        for sig in (signal.SIGINT, signal.SIGTERM):
            for round_ in range(SIGNAL_ROUNDS):
                target = rng.randint(*SIGNAL_AT_BYTES)
                with self.subTest(signal=sig.name, round=round_, signal_at_bytes=target):
                    flood = self.run_until(target, lambda proc: proc.send_signal(sig),
                                           map(big_datagram, range(BIG_COUNT)))
                    self.assertEqual(self.proc.returncode, -sig, "ended by %s" % sig.name)
                    counted = self.check_stdout(self.stdout())
                    log = self.log()
                    self.assertTrue(log.endswith(ref.RULE),
                                    "log.txt (%d bytes) ends inside a report: %r"
                                    % (len(log), log[-80:]))
                    reports, _ = self.check_log(log, big_datagram, BIG_COUNT, torn_ok=False)
                    print("%s round %d: sent %d, log %d whole reports (%d bytes), last status "
                          "line %d" % (sig.name, round_, flood.sent, reports, len(log), counted),
                          flush=True)
                    self.assertGreater(reports, 0)
                    self.assertGreaterEqual(reports, counted)
                    e2e.drop_figures(self.stderr(), self)


class DiskFull(PacedCapture):
    """log.txt on a filesystem of 256 KiB: reports go on until one doesn't
    fit; from then on each report is either written whole or not at all,
    while the count and the status line go on."""

    def test_log_on_a_full_filesystem(self):
        mount_tmpfs(self, self.cwd, "size=%d,mode=0755" % FS_BYTES)
        self.start_logging_monitor()
        big = [ref.ipv4_datagram(ref.udp_header(7, 8, 8 + 4000) + bytes([n]) * 4000,
                                 ident=n + 1) for n in range(30)]
        small = [ref.ipv4_datagram(ref.udp_header(7, 8, 8 + 10) + bytes([n]) * 10,
                                   ident=n + 100) for n in range(60)]
        # Far past full: big ones, then small ones that may still find room,
        # then both in turn.
        traffic = big[:20] + small[:30] + [d for pair in zip(big[20:], small[30:]) for d in pair]
        written = skipped = 0
        for n, datagram in enumerate(traffic):
            what = "datagram %d" % (n + 1)
            self.assertBytesEqual(self.net.send_crafted(datagram), datagram, what)
            self.count += 1
            line = ref.status_line(udp=self.count, total=self.count)
            self.expected_out += line
            self.expect_stdout(line)
            report = ref.udp_report(datagram)
            log = self.log()
            if log == self.expected_log + report:
                self.expected_log = log
                written += 1
                continue
            self.assertBytesEqual(log, self.expected_log, "log.txt after %s, not written" % what)
            # Left out only for want of room.
            self.assertGreater(len(log) + len(report), FS_BYTES - PAGE,
                               "%s left out with %d bytes in the log" % (what, len(log)))
            skipped += 1
        self.assertGreater(written, 0)
        self.assertGreater(skipped, 0)
        self.assertLessEqual(len(self.expected_log), FS_BYTES)
        self.assertIsNone(self.proc.poll(), "the monitor ended")
        # Every report left out is said, with the disk's own reason.
        e2e.wait_until(lambda: e2e.left_out_lines(self.stderr(), self)[-1:]
                       in ([(skipped, "No space left on device")], [(skipped, None)]),
                       "a line saying %d reports were left out" % skipped, alive=self.proc)
        self.expected_err = self.stderr()
        self.finish()


class FullFilesystem(FloodCase):
    """A full filesystem doesn't blind the count: the reports that no longer
    fit cost so little that paced traffic is counted with no kernel drop,
    and once there is room again the next reports are written whole. A
    rotation by copy and truncate while it is full leaves no NUL bytes and
    no file that starts inside a report."""

    def full_datagram(self, seq):
        payload = seq.to_bytes(4, "big") + bytes((seq + i) & 0xFF for i in range(196))
        return ref.ipv4_datagram(ref.udp_header(40000, 9, 8 + len(payload)) + payload,
                                 ident=(seq % 0xFFFF) + 1)

    def test_paced_traffic_counted_while_full_then_written_again(self):
        free_space = small_filesystem(self, self.cwd, FULL_ROOM)
        self.start_monitor()
        self.expect_stdout(START)
        datagrams = [self.full_datagram(seq) for seq in range(FULL_COUNT + 3)]
        sender = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.addCleanup(sender.close)
        start = time.monotonic()
        sent = 0
        while sent < FULL_COUNT and time.monotonic() < start + 10 * FULL_COUNT / FULL_RATE:
            due = min(FULL_COUNT, int((time.monotonic() - start) * FULL_RATE) + 1)
            while sent < due:
                sender.sendto(datagrams[sent], ("127.0.0.1", 0))
                sent += 1
        self.assertEqual(sent, FULL_COUNT, "the sender fell behind")
        last = ref.status_line(udp=FULL_COUNT, total=FULL_COUNT)
        try:
            e2e.wait_until(lambda: self.stdout().endswith(last),
                           "all %d datagrams counted" % FULL_COUNT, alive=self.proc)
        finally:
            print("\nsent %d at %d/s in %.2f s; kernel drops %d"
                  % (sent, FULL_RATE, time.monotonic() - start, socket_drops(self.proc.pid)),
                  flush=True)
        self.assertEqual(socket_drops(self.proc.pid), 0)
        log = self.log()
        self.assertGreater(len(log), FULL_ROOM // 2, "the log never filled the room")
        reports, _ = self.check_log(log, self.full_datagram, FULL_COUNT, torn_ok=False)
        self.assertLess(reports, FULL_COUNT, "the filesystem never filled")
        # Standard error says how many were left out, and why: the counted
        # ones that are not in the file.
        left_out = FULL_COUNT - reports
        e2e.wait_left_out(self, self.proc, left_out, "No space left on device")
        lines = e2e.left_out_lines(self.stderr(), self)
        print("%d whole reports, %d left out; %d lines on standard error"
              % (reports, left_out, len(lines)), flush=True)
        # At most one a second: far fewer than the batches that left reports out.
        self.assertLess(len(lines), 10 * FULL_COUNT / FULL_RATE + 2)
        # Room again: the next reports land whole after the last one, and
        # standard error says so.
        free_space()
        for seq in range(FULL_COUNT, FULL_COUNT + 3):
            sender.sendto(datagrams[seq], ("127.0.0.1", 0))
            log += ref.udp_report(datagrams[seq])
            last = ref.status_line(udp=seq + 1, total=seq + 1)
            e2e.wait_until(lambda: self.stdout().endswith(last), "datagram %d counted" % seq,
                           alive=self.proc)
            self.assertBytesEqual(self.log(), log, "log.txt after room was freed")
        e2e.wait_until(lambda: e2e.left_out_lines(self.stderr(), self)[-1:]
                       == [(left_out, None)],
                       "a line saying reports are written again", alive=self.proc)

    def test_copytruncate_while_full(self):
        small_filesystem(self, self.cwd, FULL_ROOM)
        self.start_monitor()
        self.expect_stdout(START)
        # The flood goes round until the rotations are done (or FLOOD_S).
        flood = Flood(self.net.raw, itertools.cycle(FLOOD))
        flood.start()
        copies = []
        try:
            for n in range(ROTATIONS):
                # Full: the monitor is leaving reports out when the rotation comes.
                e2e.wait_until(lambda: os.statvfs(self.cwd).f_bavail * os.statvfs(
                    self.cwd).f_frsize < 16000 or not flood.is_alive(),
                    "the filesystem to fill", alive=self.proc, timeout=FLOOD_S + e2e.WAIT_S)
                if not flood.is_alive():
                    break
                time.sleep(0.05)
                copy = os.path.join(self.tmp, "log.txt.%d" % (n + 1))
                shutil.copyfile(self.log_path, copy)
                os.truncate(self.log_path, 0)
                copies.append(copy)
        finally:
            flood.stop.set()
            flood.join(e2e.WAIT_S)
        self.assertGreater(len(copies), 1, "the flood ended before the rotations")
        self.assertIsNone(self.proc.poll(), "the monitor ended")
        self.kill_monitor()
        print("\n%d rotations while full, %d datagrams sent" % (len(copies), flood.sent),
              flush=True)
        for path in copies + [self.log_path]:
            with open(path, "rb") as f:
                data = f.read()
            with self.subTest(os.path.basename(path)):
                self.assertEqual(data.count(b"\0"), 0,
                                 "NUL bytes, the first at %d of %d" % (data.find(b"\0"), len(data)))
                self.assertTrue(not data or data.startswith(ref.UDP_BANNER),
                                "starts inside a report: %r" % data[:80])


class LimitRaisedOnANearlyFullDisk(PacedCapture):
    """A file-size limit raised after start, on a nearly full ext4 (which
    reserves space): the monitor never writes past the limit it started
    with, which is as far as it may reserve, so the full disk cuts no
    report. Past that limit reports are left out whole, said as under it."""

    LIMIT = 256 * 1024
    ROOM = LIMIT + 64 * 1024  # free on the disk as the monitor starts
    DATAGRAMS = 80  # of 1,400 bytes: their reports come to twice the room

    def test_every_report_whole(self):
        if not mount_ext4(self, self.cwd, 24 << 20):
            self.skipTest("no loop-mounted ext4 here")
        fill_to(self.cwd, self.ROOM)
        start_under_size_limit(self, self.LIMIT)
        set_soft_limit(self.proc.pid, "unlimited")
        reports = []
        for n in range(self.DATAGRAMS):
            reports.append(ref.udp_report(self.net.send_udp(payload(n, 1400))))
            self.counted(b"", "datagram %d" % (n + 1))
        log = self.log()
        starts = [m.start() for m in re.finditer(re.escape(ref.UDP_BANNER), log)]
        whole = set(reports)
        cut = ["bytes %d to %d end %r" % (begin, end, log[end - 16:end])
               for begin, end in zip(starts, starts[1:] + [len(log)])
               if log[begin:end] not in whole]
        self.assertEqual(cut, [], "reports cut short in log.txt (%d bytes)" % len(log))
        # Whole reports in order, each where it still fits under the limit.
        expected = e2e.whole_reports_under(reports, self.LIMIT)
        self.assertBytesEqual(log, expected, "log.txt")
        left_out = len(reports) - expected.count(ref.UDP_BANNER)
        e2e.wait_left_out(self, self.proc, left_out, "File too large")
        self.expected_err = self.stderr()
        self.finish()


class InheritedSignalMask(PacedCapture):
    """Started with the terminating signals blocked (a mask is inherited
    across exec), the monitor still ends by SIGTERM or SIGINT, with its log
    whole; an ignored SIGHUP (nohup) stays ignored."""

    def test_blocked_at_start_still_ends_it(self):
        def blocked_and_nohup():
            signal.pthread_sigmask(signal.SIG_BLOCK,
                                   {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
            signal.signal(signal.SIGHUP, signal.SIG_IGN)
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(sig.name):
                self.out_seen = b""
                self.count = 0
                self.start_monitor(before_exec=blocked_and_nohup)
                self.logging = True
                self.expected_out = START
                self.expected_log = self.log_seen = b""
                self.expect_stdout(START)
                for n in range(2):
                    self.counted(ref.udp_report(self.net.send_udp(b"before %d" % n)), "before")
                self.proc.send_signal(signal.SIGHUP)
                self.counted(ref.udp_report(self.net.send_udp(b"after SIGHUP")), "after SIGHUP")
                self.proc.send_signal(sig)
                try:
                    self.proc.wait(e2e.WAIT_S)
                except subprocess.TimeoutExpired:
                    self.fail("still running %.0f s after %s" % (e2e.WAIT_S, sig.name))
                finally:
                    self.kill_monitor()
                self.assertEqual(self.proc.returncode, -sig)
                self.assertBytesEqual(self.log(), self.expected_log, "log.txt")
                self.assertBytesEqual(self.stdout(), self.expected_out, "stdout")


class ReservationPastTheLimit(PacedCapture):
    """On ext4 a reservation that keeps the size is not held to the
    file-size limit, whatever its offset: one step at a time far past the
    end, a parser taken over could fill the disk while the log's size stays
    small. Made from inside the running, confined monitor (the filter sees
    the call as the monitor's own), one that ends within the limit is
    allowed, and one that ends past it kills the monitor by SIGSYS with
    nothing reserved."""

    LIMIT = 8 << 20
    STEP = 1 << 20  # the longest reservation the monitor itself makes

    def log_fd(self):
        fd_dir = "/proc/%d/fd" % self.proc.pid
        fds = [int(n) for n in os.listdir(fd_dir)
               if os.readlink(os.path.join(fd_dir, n)) == self.log_path]
        self.assertEqual(len(fds), 1, "the monitor's descriptors of log.txt")
        return fds[0]

    def test_far_offset_reservation_under_a_limit(self):
        if not inject.SUPPORTED:
            self.skipTest("calls are made from inside the monitor on x86_64 only")
        if not e2e.CONFINED:
            self.skipTest("a sanitizer build runs without its system-call filter")
        if not mount_ext4(self, self.cwd, 64 << 20):
            self.skipTest("no loop-mounted ext4 here")
        # A page past the limit, and far past it (the disk's own size).
        for past in (self.LIMIT - self.STEP + PAGE, 32 << 20):
            self.reserve_past(past)

    def reserve_past(self, offset):
        """A fresh monitor under the limit: a reservation of a step that
        ends at the limit is made, one at `offset` ends the monitor."""
        self.kill_monitor()
        if os.path.exists(self.log_path):
            os.unlink(self.log_path)
        self.count = 0
        self.out_seen = self.log_seen = b""
        start_under_size_limit(self, self.LIMIT)
        self.logging = True
        for n in range(3):
            self.counted(ref.udp_report(self.net.send_udp(b"before %d" % n * 50)), "datagram")
        fd = self.log_fd()
        held = os.stat(self.log_path).st_blocks * 512
        tracee = inject.Tracee(self.proc.pid)
        try:
            # As the monitor reserves, a step ending at the limit: allowed.
            self.assertEqual(tracee.call("fallocate", fd, FALLOC_FL_KEEP_SIZE,
                                         self.LIMIT - self.STEP, self.STEP), 0)
            held += self.STEP
            self.assertEqual(os.stat(self.log_path).st_blocks * 512, held)
            result = tracee.call("fallocate", fd, FALLOC_FL_KEEP_SIZE, offset, self.STEP)
            self.fail("a reservation of %d bytes at %d, past the %d-byte limit, returned %d "
                      "(log.txt of %d bytes holds %d bytes of disk now)"
                      % (self.STEP, offset, self.LIMIT, result, len(self.log()),
                         os.stat(self.log_path).st_blocks * 512))
        except inject.Ended as ended:
            # Reaped by the tracer, which is this process: the status is its.
            self.proc.returncode = -(ended.signal() or 0)
            self.assertEqual(ended.signal(), signal.SIGSYS, "how the monitor ended")
        finally:
            if self.proc.returncode is None:
                tracee.detach()
        self.assertEqual(os.stat(self.log_path).st_blocks * 512, held, "space held by log.txt")


class LogOnReadOnlyFilesystem(PacedCapture):
    """Even root can't create log.txt on a read-only filesystem: the
    monitor counts on and writes nothing."""

    def test_counts_without_log(self):
        mount_tmpfs(self, self.cwd, "ro,size=%d" % FS_BYTES)
        self.count_without_log(b"udp_sniffer: log.txt can't be created: Read-only file system\n")
        self.assertEqual(os.listdir(self.cwd), [])


if __name__ == "__main__":
    e2e.MonitorCase.binary = e2e.setup_or_exit()
    private_mounts()
    unittest.main(verbosity=2)
