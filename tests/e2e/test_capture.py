#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""End-to-end capture tests: the built monitor on a real raw socket in a
private network namespace, fed over loopback one datagram at a time; the
whole log.txt and the whole stdout are compared byte for byte.

    python3 tests/e2e/test_capture.py build/udp_sniffer [unittest options]
"""

import sys

sys.dont_write_bytecode = True

import os  # noqa: E402
import unittest  # noqa: E402

import reference_report as ref  # noqa: E402
import sniffer_e2e as e2e  # noqa: E402

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
START = b"Starting...\n"
NO_LOG_START = b"Unable to create file.Starting...\n"
NOT_REGULAR = b"udp_sniffer: log.txt is not a regular file (a FIFO, a device or a directory)\n"
NOP_EOL = b"\x01\x01\x01\x00"
NOPS_TO_60 = b"\x01" * 39 + b"\x00"


def golden(name):
    return ref.load_golden(os.path.join(GOLDEN, name))


def ihl6_options_datagram():
    """The datagram behind golden/udp_ihl6_options.txt."""
    payload = b"Hello, sniffer!\n\xff"
    return ref.ipv4_datagram(ref.udp_header(53, 8080, 8 + len(payload), 0xFFFF) + payload,
                             src="127.10.20.30", dst="127.200.100.50", options=NOP_EOL,
                             tos=0xB8, ident=0xBEEF, flags_frag=0x4000, ttl=200)


def header_only_datagram():
    """The datagram behind golden/udp_header_only.txt: protocol 17, no UDP
    header at all. The kernel hands it to raw sockets before UDP drops it."""
    return ref.ipv4_datagram(b"", tos=4, ident=0x1234, flags_frag=0, ttl=1)


def pattern(n, mul=31, add=7):
    return bytes((i * mul + add) & 0xFF for i in range(n))


class ReferenceRendererTest(unittest.TestCase):
    """Pins the test's own renderer and datagram builder to hand-written
    text, so that the reports it expects for kernel-made datagrams can be
    trusted."""

    def test_dump_block_rows(self):
        rows = [
            (b"", b""),
            (bytes.fromhex("4500001C"),
             b"    45 00 00 1C" + b" " * 45 + b"E...\n"),
            (bytes(range(0x70, 0x80)),
             b"    70 71 72 73 74 75 76 77 78 79 7A 7B 7C 7D 7E 7F"
             b"         pqrstuvwxyz{|}~\x7f\n"),
            (bytes(range(0x80, 0x91)),
             b"    80 81 82 83 84 85 86 87 88 89 8A 8B 8C 8D 8E 8F"
             b"         \x80...............\n"
             b"    90" + b" " * 54 + b".\n"),
            (bytes.fromhex("1F207E7F8081FF0A"),
             b"    1F 20 7E 7F 80 81 FF 0A" + b" " * 33 + b". ~\x7f\x80...\n"),
        ]
        for data, expected in rows:
            with self.subTest(data=data.hex()):
                self.assertEqual(ref.dump_block(data), expected)

    def test_ipv4_checksum(self):
        # A header from a real capture, and the two golden datagrams (their
        # sums were worked out by hand on paper).
        header = bytes.fromhex("4500003C1C4640004006" "0000" "AC100A63AC100A0C")
        self.assertEqual(ref.internet_checksum(header), 0xB1E6)
        self.assertEqual(ihl6_options_datagram()[10:12], b"\x78\xF0")
        self.assertEqual(header_only_datagram()[10:12], b"\xA9\x9F")

    def test_builder_bytes(self):
        self.assertEqual(ihl6_options_datagram(), bytes.fromhex(
            "46B80031BEEF4000C81178F07F0A141E7FC8643201010100"
            "00351F900019FFFF"
            "48656C6C6F2C20736E6966666572210AFF"))
        self.assertEqual(header_only_datagram(), bytes.fromhex(
            "45040014123400000111A99F7F0000017F000001"))

    def test_renders_golden_reports(self):
        self.assertEqual(ref.udp_report(ihl6_options_datagram()), golden("udp_ihl6_options.txt"))
        self.assertEqual(ref.udp_report(header_only_datagram()), golden("udp_header_only.txt"))
        golden_line = b"TCP : 0   UDP : 1   ICMP : 0   IGMP : 0   Others : 0   Total : 1\r"
        self.assertEqual(ref.status_line(udp=1, total=1), golden_line)
        self.assertEqual(ref.status_line(2, 3, 4, 5, 6, 20),
                         b"TCP : 2   UDP : 3   ICMP : 4   IGMP : 5   Others : 6   Total : 20\r")
        self.assertEqual(ref.status_counters(golden_line), (0, 1, 0, 0, 0, 1))
        for not_one in (golden_line[:-1], golden_line[:-1] + b"   Drops : 0\r", b"\r" + golden_line):
            self.assertIsNone(ref.status_counters(not_one), not_one)


class PacedCapture(e2e.MonitorCase):
    """Sends one datagram, waits for the status line that counts it, checks
    the log then holds exactly the reports so far, and goes on."""

    def setUp(self):
        super().setUp()
        self.net = e2e.Loopback()
        self.addCleanup(self.net.close)
        self.expected_out = b""
        self.expected_log = b""
        self.expected_err = b""
        self.count = 0
        self.logging = False

    def counted(self, report, what):
        self.count += 1
        line = ref.status_line(udp=self.count, total=self.count)
        self.expected_out += line
        self.expected_log += report
        self.expect_stdout(line)
        if self.logging:
            self.expect_log(report, "%s (datagram %d)" % (what, self.count))

    def finish(self):
        self.kill_monitor()
        self.assertBytesEqual(self.stdout(), self.expected_out, "whole stdout")
        if self.logging:
            self.assertBytesEqual(self.log(), self.expected_log, "whole log.txt")
        self.assertEqual(self.stderr(), self.expected_err)

    def count_without_log(self, cause):
        """Starts a monitor that can't create log.txt, sends three datagrams
        and checks that each is still counted, with nothing logged and
        `cause` the one line on standard error."""
        self.start_monitor()
        self.expected_err = cause
        self.expected_out = NO_LOG_START
        self.expect_stdout(NO_LOG_START)
        for payload in [b"one", bytes(range(256)), b""]:
            self.net.send_udp(payload)
            self.counted(b"", "%d-byte payload" % len(payload))
        self.finish()

    def start_logging_monitor(self):
        self.start_monitor()
        self.logging = True
        self.expected_out = START
        self.expect_stdout(START)
        self.assertEqual(self.log(), b"", "nothing is logged before a datagram")


class RealUdpCapture(PacedCapture):

    def test_kernel_made_datagrams(self):
        # A log from an earlier run must be gone.
        with open(self.log_path, "wb") as f:
            f.write(b"an earlier run's report\n" * 50)
        self.start_logging_monitor()
        payloads = [b"first datagram\n", bytes(range(256)), b"", pattern(65507), b"x"]
        for payload in payloads:
            what = "%d-byte payload" % len(payload)
            with self.subTest(what):
                seen = self.net.send_udp(payload)
                self.assertEqual(len(seen), 28 + len(payload))
                self.assertEqual(seen[28:], payload)
                self.counted(ref.udp_report(seen), what)
        self.finish()


class CraftedCapture(PacedCapture):

    def test_crafted_datagrams(self):
        every_byte = bytes(range(256))
        largest = pattern(65507, mul=13, add=200)
        cases = [
            ("IHL 6, options NOP NOP NOP EOL", ihl6_options_datagram(),
             golden("udp_ihl6_options.txt")),
            ("every byte value",
             ref.ipv4_datagram(ref.udp_header(1234, 5678, 8 + 256) + every_byte,
                               tos=0x20, ident=0x0102, ttl=64), None),
            ("no payload",
             ref.ipv4_datagram(ref.udp_header(65535, 1, 8, 0x1234),
                               ident=0xFFFF, flags_frag=0, ttl=255), None),
            ("IHL 15, 40 option bytes",
             ref.ipv4_datagram(ref.udp_header(7, 7, 8 + 33) + bytes(range(0xE0, 0x100)) + b"\0",
                               options=NOPS_TO_60, tos=0xFC, ident=0x7F80, ttl=2), None),
            ("total length 65535",
             ref.ipv4_datagram(ref.udp_header(9, 9, 8 + len(largest)) + largest,
                               ident=0xABCD), None),
        ]
        self.start_logging_monitor()
        for name, datagram, expected in cases:
            with self.subTest(name):
                seen = self.net.send_crafted(datagram)
                # The kernel rewrote total length and checksum on the way out.
                self.assertBytesEqual(seen, datagram, "datagram as delivered")
                self.counted(expected if expected is not None else ref.udp_report(datagram), name)
        self.finish()


class ShortDatagramCapture(PacedCapture):
    """A datagram shorter than the headers it announces: the header fields
    and dumps past its end must show zeros, never the earlier datagram."""

    def test_short_after_long(self):
        filler_payload = bytes(((i * 37) % 255) + 1 for i in range(200))
        filler = ref.ipv4_datagram(ref.udp_header(0xA5A5, 0x5A5A, 0xD0D0, 0xC3C3) + filler_payload,
                                   ident=0x4242)
        self.assertNotIn(0, filler[20:ref.HEADER_REGION])
        cases = [
            ("IPv4 header alone", header_only_datagram(), golden("udp_header_only.txt")),
            ("half a UDP header",
             ref.ipv4_datagram(ref.udp_header(0x1234, 0x5678, 0)[:4], ident=0x2222), None),
            ("60-byte IPv4 header alone",
             ref.ipv4_datagram(b"", options=NOPS_TO_60, ident=0x3333), None),
        ]
        self.start_logging_monitor()
        for name, short, expected in cases:
            with self.subTest(name):
                if expected is None:
                    expected = ref.udp_report(short)
                # Otherwise the case would not tell a cleared buffer from a stale one.
                self.assertNotEqual(ref.udp_report(short, stale=filler), expected)
                self.assertBytesEqual(self.net.send_crafted(filler), filler, "filler")
                self.counted(ref.udp_report(filler), "filler")
                self.assertBytesEqual(self.net.send_crafted(short), short, "short datagram")
                self.counted(expected, name)
        self.finish()


class BurstCapture(PacedCapture):
    """Datagrams sent in bursts reach the monitor several at a time: each
    still gets its own report, in order, and a short one shows zeros past
    its end whichever buffer it landed in, never an earlier datagram."""

    def test_bursts_of_long_then_short(self):
        burst = 8
        long_ones = [ref.ipv4_datagram(ref.udp_header(0xA5A5, 0x5A5A, 0xD0D0, 0xC3C3)
                                       + bytes(((i * 37 + n) % 255) + 1 for i in range(200)),
                                       ident=0x4200 + n) for n in range(burst)]
        short_ones = [ref.ipv4_datagram(ref.udp_header(0x1234, 0x5678, 0)[:n % 8],
                                        ident=0x2200 + n) for n in range(burst)]
        self.start_logging_monitor()
        sent = []
        for round_ in range(3):
            for datagram in long_ones + short_ones:
                # Sent without waiting for the count, so that they queue.
                self.net.raw.sendto(datagram, ("127.0.0.1", 0))
                sent.append(datagram)
            for datagram in long_ones + short_ones:
                self.assertBytesEqual(self.net.listener.recv(1 << 17), datagram, "as delivered")
            last = ref.status_line(udp=len(sent), total=len(sent))
            e2e.wait_until(lambda: self.stdout().endswith(last),
                           "the monitor to count %d datagrams" % len(sent), alive=self.proc)
        self.kill_monitor()
        self.assertBytesEqual(self.stdout(), START + b"".join(
            ref.status_line(udp=n, total=n) for n in range(1, len(sent) + 1)), "whole stdout")
        self.assertBytesEqual(self.log(), b"".join(ref.udp_report(d) for d in sent),
                              "whole log.txt")
        self.assertEqual(self.stderr(), b"")


class LogUnavailableCapture(PacedCapture):
    """log.txt can't be created even by root (a directory holds the name):
    the monitor still counts every datagram and writes no report."""

    def test_counts_without_log(self):
        os.mkdir(self.log_path)
        self.count_without_log(NOT_REGULAR)
        self.assertEqual(os.listdir(self.cwd), ["log.txt"])
        self.assertTrue(os.path.isdir(self.log_path))
        self.assertEqual(os.listdir(self.log_path), [])


if __name__ == "__main__":
    e2e.MonitorCase.binary = e2e.setup_or_exit()
    unittest.main(verbosity=2)
