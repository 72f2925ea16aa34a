#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""udp_sniffer-pcap as a user runs it, no privilege needed: the pcap it
writes (headers, times, records), a table of bad logs each with its
messages and exit status, and its command line.

    python3 tests/pcap/test_converter.py build/pcap/udp_sniffer-pcap [unittest options]
"""

import sys

sys.dont_write_bytecode = True

import fcntl  # noqa: E402
import gzip  # noqa: E402
import os  # noqa: E402
import pty  # noqa: E402
import select  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import stat  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import termios  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import reference_report as ref  # noqa: E402

BINARY = None
TIMEOUT_S = 60
PREFIX = b"udp_sniffer-pcap: "

# Hand-checked golden reports and the datagrams behind them
# (tests/unit/fixtures.h).
UDP = ref.load_golden(os.path.join(SOURCE, "tests", "golden", "udp_report.txt"))
TCP = ref.load_golden(os.path.join(SOURCE, "tests", "golden", "tcp_report.txt"))
ICMP = ref.load_golden(os.path.join(SOURCE, "tests", "golden", "icmp_report.txt"))
UDP_DATAGRAM = bytes.fromhex(
    "4500002E1C4640004011B1E6AC100A63AC100A0C"
    "0035D431001AFFFF"
    "48656C6C6F201F7E7F8081FF0A0041424344")
TCP_DATAGRAM = bytes.fromhex(
    "4500003C1C4640004006B1E6AC100A63AC100A0C"
    "01BBC350FFFFFFFF0000000180127210FFFF0102"
    "020405B401030307040200004745542F0D0A7E".replace("542F", "54202F"))
ICMP_DATAGRAM = bytes.fromhex(
    "4500005401020000FF01FFFF0A000001C0A864FF"
    "0000F7FF00010002") + bytes(range(0x20, 0x58))
# Every report is 32 lines (UDP) or more; the second report of UDP + UDP
# has its banner on line 34.
SECOND = 34


def run(args, data=b"", **kw):
    return subprocess.run([BINARY] + args, input=data, capture_output=True, timeout=TIMEOUT_S,
                          **kw)


def records(pcap, growing=False):
    """The records of a pcap, as (seconds, microseconds, bytes); fails on a
    header other than the one promised. Of a file still `growing`, the
    whole records only."""
    magic, major, minor, zone, sigfigs, snaplen, linktype = struct.unpack("=IHHiIII", pcap[:24])
    assert (magic, major, minor, zone, sigfigs, snaplen, linktype) == \
        (0xA1B2C3D4, 2, 4, 0, 0, 65536, 228), pcap[:24]
    out, at = [], 24
    while at < len(pcap):
        if growing and (at + 16 > len(pcap) or
                        at + 16 + struct.unpack("=I", pcap[at + 8:at + 12])[0] > len(pcap)):
            return out
        sec, usec, caplen, origlen = struct.unpack("=IIII", pcap[at:at + 16])
        assert caplen == origlen, (caplen, origlen)
        out.append((sec, usec, pcap[at + 16:at + 16 + caplen]))
        at += 16 + caplen
    assert at == len(pcap), "a record runs past the end"
    return out


def edit(text, old, new):
    assert text.count(old) == 1, old
    return text.replace(old, new)


def udp_with_blocks(datagram, ip_end, udp_end):
    """A UDP report of `datagram` whose three dump blocks split it at
    `ip_end` and `udp_end` instead of where its headers say."""
    good = ref.udp_report(datagram)
    head = good[:good.index(b"IP Header\n", good.index(b"UDP Header\n"))]
    return (head + b"IP Header\n" + ref.dump_block(datagram[:ip_end]) + b"UDP Header\n"
            + ref.dump_block(datagram[ip_end:udp_end]) + b"Data Payload\n"
            + ref.dump_block(datagram[udp_end:]) + ref.RULE)


CRLF = b"carriage return at the end of the line (CRLF); tr -d '\\r' restores the monitor's text"
GZIP = b"gzip data, not a log; decompress it first: zcat LOG.gz | udp_sniffer-pcap"

LONG = ref.ipv4_datagram(ref.udp_header(9, 9, 65535) + bytes(65600), total_length=65535)

# name, log, records (datagrams, in order), messages after the prefix, exit status.
BAD_LOGS = [
    ("cut at the end (a full disk, a kill)", UDP + UDP[:700], [UDP_DATAGRAM],
     [b"line 34: report cut short at the end of the input"], 1),
    ("cut by the next report", UDP[:UDP.index(b"UDP Header\n   ")] + UDP, [UDP_DATAGRAM],
     [b"line 3: report cut short: a new report begins at line 19"], 1),
    ("text that is no report", b"a line of my own\nand another\n" + UDP, [UDP_DATAGRAM],
     [b"line 1: not a report"], 1),
    ("binary junk with no line end", UDP + b"\n" + bytes(range(256)) * 2, [UDP_DATAGRAM],
     [b"line 33: not a report"], 1),
    ("a line longer than any report's", UDP + b"\n" + b"x" * 5000 + b"\n" + UDP,
     [UDP_DATAGRAM, UDP_DATAGRAM], [b"line 33: line longer than any line of a report"], 1),
    ("NULs and no line end", b"\0" * 300000, [],
     [b"line 1: line longer than any line of a report"], 1),
    # One line for the whole log, not one a report.
    ("CRLF line ends", (UDP + UDP + UDP).replace(b"\n", b"\r\n"), [], [b"line 3: " + CRLF], 1),
    ("one CRLF line inside a report", edit(UDP, b"   |-TTL      : 64\n",
                                           b"   |-TTL      : 64\r\n") + UDP,
     [UDP_DATAGRAM], [b"line 11: " + CRLF], 1),
    ("a gzip-compressed log", gzip.compress(UDP + TCP, mtime=0), [], [b"line 1: " + GZIP], 1),
    ("a field that disagrees with its bytes",
     edit(UDP, b"UDP Length       : 26", b"UDP Length       : 27") + UDP, [UDP_DATAGRAM],
     [b"line 20: UDP Length disagrees with the dumped bytes"], 1),
    ("an IPv4 checksum that disagrees", edit(UDP, b"Checksum : 45542", b"Checksum : 45543"),
     [], [b"line 13: Checksum disagrees with the dumped bytes"], 1),
    ("an address that disagrees", edit(UDP, b"Destination IP   : 172.16.10.12",
                                       b"Destination IP   : 172.16.10.13"),
     [], [b"line 15: Destination IP disagrees with the dumped bytes"], 1),
    ("a header length that disagrees", edit(TCP, b"8 DWORDS or 32 BYTES", b"8 DWORDS or 33 BYTES"),
     [], [b"line 22: Header Length disagrees with the dumped bytes"], 1),
    ("a flag that disagrees", edit(TCP, b"Synchronise Flag     : 1", b"Synchronise Flag     : 0"),
     [], [b"line 27: Synchronise Flag disagrees with the dumped bytes"], 1),
    ("an ICMP type note that is another type's",
     edit(ICMP, b"Type : 0  (ICMP Echo Reply)", b"Type : 0  (TTL Expired)"),
     [], [b"line 18: expected \"   |-Type : N\""], 1),
    ("a hex digit in lower case", edit(UDP, b" 1C 46 40", b" 1c 46 40"), [],
     [b"line 24: not a dump line"], 1),
    ("a text column that disagrees with its hex", edit(UDP, b"Hello ", b"Hellp "), [],
     [b"line 29: dump text column disagrees with its hex"], 1),
    ("a number with a leading zero", edit(UDP, b"TTL      : 64", b"TTL      : 064"), [],
     [b"line 11: expected \"   |-TTL      : N\""], 1),
    ("a label misspelt", edit(UDP, b"\nUDP Header\n   |-", b"\nUDP header\n   |-"), [],
     [b"line 17: expected \"UDP Header\""], 1),
    ("no empty line before the rule", edit(UDP, b"CD\n\n###", b"CD\n###"), [],
     [b"line 31: expected an empty line"], 1),
    ("an empty line where a field should be", edit(UDP, b"   |-TTL      : 64\n", b"\n"), [],
     [b"line 11: expected \"   |-TTL      : N\""], 1),
    ("a line longer than any report's, inside one",
     edit(UDP, b"   |-TTL      : 64\n", b"   |-TTL      : " + b"6" * 300 + b"\n"), [],
     [b"line 11: line longer than any line of a report"], 1),
    ("a cut report, then a CRLF one",
     UDP[:UDP.index(b"UDP Header\n   ")] + UDP.replace(b"\n", b"\r\n"), [],
     [b"line 3: report cut short: a new report begins at line 19",
      b"line 19: " + CRLF], 1),
    ("a rule one '#' short", UDP[:-1] + UDP, [UDP_DATAGRAM],
     [b"line 32: expected the closing rule of 59 \"#\""], 1),
    ("a UDP report of a TCP datagram",
     edit(edit(UDP, b"Protocol : 17", b"Protocol : 6"), b"40 11 B1", b"40 06 B1"), [],
     [b"line 12: Protocol disagrees with the banner"], 1),
    ("a UDP header dump one byte long",
     udp_with_blocks(UDP_DATAGRAM, 20, 29), [],
     [b"line 26: dump block of 9 bytes where the header says 8"], 1),
    ("an IPv4 header dump shorter than its IHL",
     udp_with_blocks(UDP_DATAGRAM, 16, 24), [],
     [b"line 23: dump block of 16 bytes where the header says 20"], 1),
    ("a datagram longer than the monitor can receive", ref.udp_report(LONG), [],
     [b"line 4123: datagram longer than 65536 bytes"], 1),
    ("a bad report loses nothing else",
     UDP + edit(UDP, b"Source Port      : 53", b"Source Port      : 54") + UDP,
     [UDP_DATAGRAM, UDP_DATAGRAM],
     [b"line %d: Source Port disagrees with the dumped bytes" % (SECOND + 15)], 1),
]


class Converter(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="udp_sniffer_pcap_")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)

    def test_good_log_every_kind(self):
        log = UDP + TCP + ICMP
        got = run([], log)
        self.assertEqual((got.returncode, got.stderr), (0, b""))
        # Each record's time is its banner's line number, in microseconds.
        self.assertEqual(records(got.stdout),
                         [(0, 3, UDP_DATAGRAM), (0, SECOND, TCP_DATAGRAM),
                          (0, SECOND + 42, ICMP_DATAGRAM)])

    def test_empty_log_gives_the_header_alone(self):
        for log in (b"", b"\n\n"):
            with self.subTest(log=log):
                got = run([], log)
                self.assertEqual((got.returncode, got.stderr), (0, b""))
                self.assertEqual(records(got.stdout), [])

    def test_times_past_a_second(self):
        # The banner on line 1,000,003: 1 s and 3 µs.
        got = run([], b"\n" * 1000000 + UDP)
        self.assertEqual((got.returncode, got.stderr), (0, b""))
        self.assertEqual([(s, u) for s, u, _ in records(got.stdout)], [(1, 3)])

    def test_bad_logs(self):
        for name, log, want, messages, status in BAD_LOGS:
            with self.subTest(name):
                got = run([], log)
                self.assertEqual(got.stderr.split(b"\n"),
                                 [PREFIX + m for m in messages] + [b""])
                self.assertEqual(got.returncode, status)
                self.assertEqual([d for _, _, d in records(got.stdout)], want)

    def test_log_named_and_written_to_a_file(self):
        log = os.path.join(self.tmp, "log.txt")
        with open(log, "wb") as f:
            f.write(UDP)
        out = os.path.join(self.tmp, "out.pcap")
        got = run(["-w", out, log])
        self.assertEqual((got.returncode, got.stdout, got.stderr), (0, b"", b""))
        with open(out, "rb") as f:
            self.assertEqual(records(f.read()), [(0, 3, UDP_DATAGRAM)])
        # It holds payloads: private, as the log is.
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o600)
        got = run(["-w", "-", log])
        self.assertEqual(records(got.stdout), [(0, 3, UDP_DATAGRAM)])

    def test_follows_truncation_and_replacement(self):
        log = os.path.join(self.tmp, "log.txt")
        out = os.path.join(self.tmp, "follow.pcap")
        with open(log, "wb") as f:
            f.write(UDP + UDP + UDP)
        with open(out, "wb") as o, open(os.path.join(self.tmp, "err"), "wb") as e:
            follower = subprocess.Popen([BINARY, "-f", log], stdout=o, stderr=e,
                                        stdin=subprocess.DEVNULL)
        self.addCleanup(follower.wait, TIMEOUT_S)
        self.addCleanup(follower.kill)

        def wait_for(n):
            deadline = time.monotonic() + TIMEOUT_S
            while True:
                with open(out, "rb") as f:
                    data = f.read()
                got = records(data, growing=True) if len(data) >= 24 else []
                if len(got) >= n or follower.poll() is not None or time.monotonic() > deadline:
                    return got
                time.sleep(0.01)

        self.assertEqual(len(wait_for(3)), 3)
        # Truncated and written again, shorter than what was read: from the
        # top, lines counted from 1 again.
        os.truncate(log, 0)
        with open(log, "ab") as f:
            f.write(TCP)
        got = wait_for(4)
        self.assertEqual(got[3], (0, 3, TCP_DATAGRAM))
        # The name given to a new file (logrotate's create): the old one's
        # last report, then the new one's.
        with open(log, "ab") as f:
            f.write(UDP)
        os.rename(log, log + ".1")
        with open(log, "wb") as f:
            f.write(ICMP)
        got = wait_for(6)
        # The TCP report took lines 3 to 44.
        self.assertEqual(got[4:], [(0, 45, UDP_DATAGRAM), (0, 3, ICMP_DATAGRAM)])
        self.assertIsNone(follower.poll(), "the follower ended")
        with open(os.path.join(self.tmp, "err"), "rb") as f:
            self.assertEqual(f.read(), b"")

    def test_endless_zeros_are_named_at_once(self):
        # /dev/zero never ends: its one line is named as soon as it is too long.
        proc = subprocess.Popen([BINARY, "/dev/zero"], stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE)
        self.addCleanup(proc.wait, TIMEOUT_S)
        self.addCleanup(proc.kill)
        ready, _, _ = select.select([proc.stderr], [], [], TIMEOUT_S)
        line = proc.stderr.readline() if ready else b"(nothing said)"
        self.assertEqual(line, PREFIX + b"line 1: line longer than any line of a report\n")
        self.assertIsNone(proc.poll(), "the skipping goes on")

    def test_refuses_a_terminal(self):
        leader, follower = pty.openpty()
        self.addCleanup(os.close, leader)
        with os.fdopen(follower, "wb") as tty:
            got = subprocess.run([BINARY], input=UDP, stdout=tty, stderr=subprocess.PIPE,
                                 timeout=TIMEOUT_S)
        self.assertEqual(got.returncode, 2)
        self.assertEqual(got.stderr, PREFIX + b"standard output is a terminal; write the pcap "
                         b"to a file (-w FILE) or a pipe\n")

    def test_command_line_faults(self):
        usage = b"usage: udp_sniffer-pcap [-f] [-w FILE] [LOG]\n"
        missing = os.path.join(self.tmp, "missing")
        cases = [
            (["-x"], PREFIX + b"unknown option -x\n" + usage),
            (["-fq"], PREFIX + b"unknown option -q\n" + usage),
            (["--bogus"], PREFIX + b"unknown option --bogus\n" + usage),
            (["-w"], PREFIX + b"-w needs a file name\n" + usage),
            (["a", "b"], PREFIX + b"one log at most\n" + usage),
            (["-f"], PREFIX + b"-f follows a log named by its file name\n" + usage),
            ([missing], PREFIX + b"cannot open %s: No such file or directory\n"
             % missing.encode()),
            ([self.tmp], PREFIX + b"cannot read %s: Is a directory\n" % self.tmp.encode()),
            (["-w", os.path.join(missing, "x.pcap")],
             PREFIX + b"cannot write %s/x.pcap: can't be created: No such file or directory\n"
             % missing.encode()),
        ]
        for args, err in cases:
            with self.subTest(args=args):
                got = run(args, UDP)
                self.assertEqual((got.returncode, got.stderr), (2, err))

    def test_write_failure_is_trouble(self):
        with open("/dev/full", "wb") as full:
            got = subprocess.run([BINARY], input=UDP, stdout=full, stderr=subprocess.PIPE,
                                 timeout=TIMEOUT_S)
        self.assertEqual((got.returncode, got.stderr),
                         (2, PREFIX + b"cannot write standard output: No space left on device\n"))

    def test_help_and_version(self):
        got = run(["--help"])
        self.assertEqual((got.returncode, got.stderr), (0, b""))
        self.assertTrue(got.stdout.startswith(b"usage: udp_sniffer-pcap [-f] [-w FILE] [LOG]\n"))
        got = run(["--version"])
        # The tree's version: a release's, or a snapshot after one (+git...)
        # or leading to one (~git...).
        self.assertRegex(got.stdout.decode(),
                         r"^udp_sniffer-pcap [0-9]+\.[0-9]+\.[0-9]+([+~][^ ]+)?\n$")



class Output(unittest.TestCase):
    """-w as the monitor opens its log: each file it must not write refused in
    one line, exit status 2, the file left as it was."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="udp_sniffer_pcap_")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.log = os.path.join(self.tmp, "log.txt")
        with open(self.log, "wb") as f:
            f.write(UDP)

    def refused(self, args, target, reason):
        before = os.lstat(target)
        got = run(args)
        self.assertEqual((got.returncode, got.stdout, got.stderr),
                         (2, b"", PREFIX + b"cannot write %s: %s\n" % (target.encode(), reason)))
        after = os.lstat(target)
        self.assertEqual((after.st_ino, after.st_mode, after.st_size, after.st_mtime_ns),
                         (before.st_ino, before.st_mode, before.st_size, before.st_mtime_ns))

    def test_never_its_own_input(self):
        for args in (["-w", self.log, self.log], ["-f", "-w", self.log, self.log]):
            with self.subTest(args=args):
                self.refused(args, self.log, b"is the log being read")
                with open(self.log, "rb") as f:
                    self.assertEqual(f.read(), UDP)
        # Nor its standard output, when that is the log: `>> log.txt`.
        with open(self.log, "ab") as out:
            got = subprocess.run([BINARY, self.log], stdout=out, stderr=subprocess.PIPE,
                                 timeout=TIMEOUT_S)
        self.assertEqual((got.returncode, got.stderr),
                         (2, PREFIX + b"standard output is the log being read\n"))
        with open(self.log, "rb") as f:
            self.assertEqual(f.read(), UDP)

    def test_not_through_a_symbolic_link(self):
        secret = os.path.join(self.tmp, "secret")
        with open(secret, "wb") as f:
            f.write(b"root only\n")
        os.chmod(secret, 0o600)
        link = os.path.join(self.tmp, "out.pcap")
        os.symlink(secret, link)
        self.refused(["-w", link, self.log], link, b"is a symbolic link, never followed")
        with open(secret, "rb") as f:
            self.assertEqual(f.read(), b"root only\n")

    def test_not_a_fifo_with_or_without_a_reader(self):
        fifo = os.path.join(self.tmp, "out.pcap")
        os.mkfifo(fifo, 0o666)
        reason = b"is not a regular file (a FIFO, a device or a directory)"
        # No reader: opening it would block for ever.
        self.refused(["-w", fifo, self.log], fifo, reason)
        reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, reader)
        self.refused(["-w", fifo, self.log], fifo, reason)
        try:
            handed = os.read(reader, 65536)
        except BlockingIOError:
            handed = b""
        self.assertEqual(handed, b"", "the FIFO's reader got the pcap")

    def test_not_a_device(self):
        self.refused(["-w", "/dev/null", self.log], "/dev/null",
                     b"is not a regular file (a FIFO, a device or a directory)")

    def test_not_another_users_file(self):
        if os.geteuid() != 0:
            self.skipTest("making another user's file takes root")
        # A sticky world-writable directory, as /tmp is.
        shared = os.path.join(self.tmp, "shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        planted = os.path.join(shared, "out.pcap")
        with open(planted, "wb") as f:
            f.write(b"theirs")
        os.chmod(planted, 0o666)
        os.chown(planted, 65534, 65534)
        self.refused(["-w", planted, self.log], planted,
                     b"is another user's file with data in it, left as it is")
        with open(planted, "rb") as f:
            self.assertEqual(f.read(), b"theirs")

    def test_new_file_private_under_a_default_acl(self):
        if shutil.which("setfacl") is None:
            self.fail("setfacl is not installed (tools/install-deps.sh test)")
        shared = os.path.join(self.tmp, "shared")
        os.mkdir(shared)
        if subprocess.run(["setfacl", "-d", "-m", "u:65534:rw,g::rw,o::r", shared]).returncode:
            self.skipTest("no ACLs on this file system")
        out = os.path.join(shared, "out.pcap")
        got = run(["-w", out, self.log])
        self.assertEqual((got.returncode, got.stderr), (0, b""))
        self.assertEqual(stat.S_IMODE(os.stat(out).st_mode), 0o600)
        self.assertNotIn("system.posix_acl_access", os.listxattr(out))

    def test_own_file_of_one_link_is_emptied_and_written(self):
        out = os.path.join(self.tmp, "out.pcap")
        with open(out, "wb") as f:
            f.write(b"x" * 100000)
        got = run(["-w", out, self.log])
        self.assertEqual((got.returncode, got.stderr), (0, b""))
        with open(out, "rb") as f:
            self.assertEqual(records(f.read()), [(0, 3, UDP_DATAGRAM)])
        os.chmod(out, 0o400)
        self.refused(["-w", out, self.log], out, b"is read-only, left as it is")
        os.chmod(out, 0o600)
        os.link(out, out + ".2")
        self.refused(["-w", out, self.log], out, b"has several links")


def udp_datagram(tag, n, payload_bytes):
    """A UDP datagram whose payload tells `tag` and `n` apart."""
    payload = (b"%s %06d " % (tag, n)) * (payload_bytes // 12 + 1)
    payload = payload[:payload_bytes]
    return ref.ipv4_datagram(ref.udp_header(40001, 40000, 8 + len(payload)) + payload)


def reports(tag, count, payload_bytes=1400):
    """A log of `count` UDP reports, their datagrams and where each ends."""
    datagrams = [udp_datagram(tag, n, payload_bytes) for n in range(count)]
    log, ends = b"", []
    for d in datagrams:
        log += ref.udp_report(d)
        ends.append(len(log))
    return log, datagrams, ends


def log_position(pid, path):
    """The offset of the descriptor process `pid` holds open on `path`."""
    fds = "/proc/%d/fd" % pid
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)) == path:
                with open("/proc/%d/fdinfo/%s" % (pid, fd)) as info:
                    return int(info.readline().split()[1])
        except OSError:
            continue
    return None


def wait_until(condition, what, timeout=TIMEOUT_S):
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.01)


class Following(unittest.TestCase):
    """-f with its output a pipe the test holds: truncations seen however far
    the log has grown again, what is lost said, a reader that goes away."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="udp_sniffer_pcap_")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.log = os.path.join(self.tmp, "log.txt")
        self.err = os.path.join(self.tmp, "err")
        self.pcap = b""

    def start(self, log):
        with open(self.log, "wb") as f:
            f.write(log)
        self.out, w = os.pipe()
        with open(self.err, "wb") as e:
            self.follower = subprocess.Popen([BINARY, "-f", self.log], stdout=w, stderr=e,
                                             stdin=subprocess.DEVNULL)
        os.close(w)
        self.addCleanup(lambda: self.out is not None and os.close(self.out))
        self.addCleanup(self.follower.wait, TIMEOUT_S)
        self.addCleanup(lambda: self.follower.poll() is None and self.follower.kill())

    def records_until(self, last):
        """Reads the pipe until the record `last` has come; the datagrams."""
        deadline = time.monotonic() + TIMEOUT_S
        while True:
            got = [d for _, _, d in records(self.pcap, growing=True)] if len(self.pcap) >= 24 \
                else []
            if got and got[-1] == last:
                return got
            left = deadline - time.monotonic()
            ready, _, _ = select.select([self.out], [], [], max(0, left))
            data = os.read(self.out, 1 << 20) if ready and left > 0 else b""
            if not data:
                raise AssertionError("the follower gave %d records and no more" % len(got))
            self.pcap += data

    def assertRecords(self, got, want, what="the"):
        """A short message where a list diff of thousands of records would
        take minutes."""
        first = next((i for i, (g, w) in enumerate(zip(got, want)) if g != w),
                     min(len(got), len(want)))
        if got != want:
            self.fail("%s records: %d where %d were due; the first that differs is record %d"
                      % (what, len(got), len(want), first))

    def messages(self):
        with open(self.err, "rb") as f:
            return f.read().split(b"\n")[:-1]

    def stop(self):
        """SIGTERM: the follower ends with the status of what it converted."""
        self.follower.send_signal(signal.SIGTERM)
        return self.follower.wait(timeout=TIMEOUT_S)

    def test_stalled_reader_misses_no_truncation(self):
        old, old_datagrams, ends = reports(b"old", 600)
        self.start(old)
        # Held: the pipe full, the follower blocked on it part way into the log.
        wait_until(lambda: fcntl.ioctl(self.out, termios.FIONREAD, b"\0\0\0\0") != b"\0\0\0\0"
                   and (log_position(self.follower.pid, self.log) or 0) > 0, "a held follower")
        time.sleep(0.2)  # not needed for the outcome: it only lets the pipe fill
        read_to = log_position(self.follower.pid, self.log)
        self.assertLess(read_to, len(old), "the follower read the whole log before the stall")
        # Truncated, and grown past the follower's offset.
        new, new_datagrams, _ = reports(b"new", 800)
        self.assertGreater(len(new), read_to)
        with open(self.log, "r+b") as f:
            f.truncate(0)
            f.write(new)
        got = self.records_until(new_datagrams[-1])
        kept = len(got) - len(new_datagrams)
        self.assertRecords(got[kept:], new_datagrams, "the current log's")
        self.assertRecords(got[:kept], old_datagrams[:kept], "the truncated log's")
        # What was read before the truncation came out, and only that.
        self.assertLessEqual(ends[kept - 1], read_to)
        self.assertGreater(ends[kept] + 1, read_to)
        lost = PREFIX + b"%s was truncated with at least %d bytes of it not yet read, which are " \
            b"lost" % (self.log.encode(), len(old) - read_to)
        said = self.messages()
        self.assertIn(lost, said)
        for m in said:
            if m != lost:
                self.assertRegex(m, rb"^udp_sniffer-pcap: line \d+: report cut short: the log "
                                 rb"was truncated$")
        self.assertEqual(self.stop(), 1)

    def test_truncation_seen_after_the_file_grew_past_the_offset(self):
        old, old_datagrams, _ = reports(b"old", 20)
        self.start(old)
        self.assertRecords(self.records_until(old_datagrams[-1]), old_datagrams)
        # Stopped, it sees neither the truncation nor the size fall.
        self.follower.send_signal(signal.SIGSTOP)
        self.addCleanup(lambda: self.follower.send_signal(signal.SIGCONT))
        new, new_datagrams, _ = reports(b"new", 40)
        with open(self.log, "r+b") as f:
            f.truncate(0)
            f.write(new)
        self.follower.send_signal(signal.SIGCONT)
        self.assertRecords(self.records_until(new_datagrams[-1]),
                           old_datagrams + new_datagrams)
        self.assertEqual(self.messages(), [
            PREFIX + b"%s was truncated and written again before that was seen; what it held "
            b"past the bytes read, if anything, is lost" % self.log.encode()])
        self.assertEqual(self.stop(), 1)

    def test_ends_when_its_reader_goes_away_on_an_idle_log(self):
        self.start(UDP)
        self.assertEqual(self.records_until(UDP_DATAGRAM), [UDP_DATAGRAM])
        os.close(self.out)
        self.out = None
        # Nothing more is written to the log: the follower must see for itself.
        try:
            status = self.follower.wait(timeout=1)
        except subprocess.TimeoutExpired:
            self.fail("the follower was still running 1 s after its reader went away")
        self.assertEqual(status, -signal.SIGPIPE)

    def test_replaced_by_mv_or_rm_loses_and_doubles_nothing(self):
        self.start(UDP)
        want = [UDP_DATAGRAM]
        self.assertEqual(self.records_until(want[-1]), want)
        for how, last in (("mv", TCP), ("rm", ICMP)):
            with self.subTest(how):
                # The old file's last words, then a new file at the name.
                with open(self.log, "ab") as f:
                    f.write(UDP)
                if how == "mv":
                    os.rename(self.log, self.log + ".1")
                else:
                    os.remove(self.log)
                with open(self.log, "wb") as f:
                    f.write(last)
                want += [UDP_DATAGRAM, {TCP: TCP_DATAGRAM, ICMP: ICMP_DATAGRAM}[last]]
                self.assertEqual(self.records_until(want[-1]), want)
        self.assertEqual(self.messages(), [])
        self.assertEqual(self.stop(), 0)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        print("usage: %s PATH/TO/udp_sniffer-pcap [unittest options]" % sys.argv[0])
        sys.exit(2)
    BINARY = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
