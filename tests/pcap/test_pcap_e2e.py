#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""udp_sniffer-pcap on a real monitor's log, in a private network namespace:
its records equal the frames tcpdump captured of the same traffic, one for
one and in order; and following a live log through a copytruncate rotation.

    python3 tests/pcap/test_pcap_e2e.py build/udp_sniffer build/pcap/udp_sniffer-pcap
"""

import sys

sys.dont_write_bytecode = True

import os  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import unittest  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import reference_report as ref  # noqa: E402
import sniffer_e2e as e2e  # noqa: E402

CONVERTER = None
RULE = b"#" * 59
ETHERNET = 1  # the link type tcpdump gives loopback: a 14-byte header of zeros


def pcap_records(data):
    """(link type, [record bytes]) of a pcap, the records whole ones only."""
    if len(data) < 24:
        return None, []
    magic, = struct.unpack("<I", data[:4])
    order = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    linktype, = struct.unpack(order + "I", data[20:24])
    out, at = [], 24
    while at + 16 <= len(data):
        _, _, caplen, origlen = struct.unpack(order + "IIII", data[at:at + 16])
        if at + 16 + caplen > len(data):
            break
        assert caplen == origlen, "a frame cut to the snapshot length"
        out.append(data[at + 16:at + 16 + caplen])
        at += 16 + caplen
    return linktype, out


def read(path):
    with open(path, "rb") as f:
        return f.read()


def options_datagram(payload):
    """A UDP datagram with 8 bytes of IPv4 options (seven NOPs and an end of
    options list), for a raw sender."""
    options = b"\x01\x01\x01\x01\x01\x01\x01\x00"
    udp = ref.udp_header(40001, 40000, 8 + len(payload)) + payload
    return ref.ipv4_datagram(udp, options=options)


class ConverterCase(e2e.MonitorCase):

    def setUp(self):
        super().setUp()
        self.net = e2e.Loopback()
        self.addCleanup(self.net.close)

    def convert(self, *args):
        return subprocess.run([CONVERTER] + list(args), capture_output=True, cwd=self.cwd,
                              stdin=subprocess.DEVNULL, timeout=e2e.WAIT_S)

    def reports_in_log(self):
        return self.log().count(RULE)


class BesideTcpdump(ConverterCase):

    def start_tcpdump(self, path):
        err_path = os.path.join(self.tmp, "tcpdump.err")
        # -U: each frame reaches the file as it is captured.
        tcpdump = e2e.spawn(["tcpdump", "-i", "lo", "-n", "-U", "-s", "0", "-w", path,
                             "ip proto 17"], self.tmp, os.devnull, err_path)
        self.addCleanup(lambda: tcpdump.poll() is None and tcpdump.kill())
        self.addCleanup(tcpdump.wait, e2e.WAIT_S)
        e2e.wait_until(lambda: b"listening on" in read(err_path), "tcpdump to listen",
                       alive=tcpdump)
        return tcpdump

    def test_records_equal_tcpdumps_frames(self):
        for tool in ("tcpdump", "tshark"):
            if shutil.which(tool) is None:
                self.fail("%s is not installed (tools/install-deps.sh test)" % tool)
        self.start_monitor()
        frames_path = os.path.join(self.tmp, "tcpdump.pcap")
        tcpdump = self.start_tcpdump(frames_path)

        sent = []
        for payload in (b"", b"\x00", bytes((i * 31 + 7) & 0xFF for i in range(1400)),
                        bytes((i * 13 + 1) & 0xFF for i in range(65507)), bytes(range(256)),
                        b"the quick brown fox jumps over the lazy dog"):
            sent.append(self.net.send_udp(payload))
        for payload in (b"options", b""):
            sent.append(self.net.send_crafted(options_datagram(payload)))
        e2e.wait_until(lambda: self.reports_in_log() == len(sent), "every report in log.txt",
                       alive=self.proc)
        e2e.wait_until(lambda: len(pcap_records(read(frames_path))[1]) >= len(sent),
                       "tcpdump to write every frame", alive=tcpdump)
        tcpdump.send_signal(signal.SIGINT)
        tcpdump.wait(timeout=e2e.WAIT_S)

        linktype, frames = pcap_records(read(frames_path))
        self.assertEqual(linktype, ETHERNET)
        self.assertTrue(all(f[:14] == bytes(12) + b"\x08\x00" for f in frames))
        frames = [f[14:] for f in frames]
        self.assertEqual(frames, sent, "tcpdump's frames are the datagrams the test saw")

        got = self.convert("log.txt", "-w", "converted.pcap")
        self.assertEqual((got.returncode, got.stdout, got.stderr), (0, b"", b""))
        linktype, records = pcap_records(read(os.path.join(self.cwd, "converted.pcap")))
        self.assertEqual(linktype, 228)
        self.assertEqual(len(records), len(frames))
        for n, (record, frame) in enumerate(zip(records, frames)):
            self.assertBytesEqual(record, frame, "record %d" % n)

        # The field's tools read it, filters and all.
        shown = subprocess.run(["tcpdump", "-r", "converted.pcap", "-n", "udp port 40000"],
                               cwd=self.cwd, capture_output=True, timeout=e2e.WAIT_S)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertEqual(shown.stdout.count(b"\n"), len(sent))
        fox = subprocess.run(["tshark", "-r", "converted.pcap", "-Y", 'udp contains "brown fox"'],
                             cwd=self.cwd, capture_output=True, timeout=e2e.WAIT_S,
                             env=dict(os.environ, HOME=self.tmp))
        self.assertEqual(fox.returncode, 0, fox.stderr)
        self.assertEqual(fox.stdout.count(b"\n"), 1, fox.stdout)


class Follow(ConverterCase):

    def test_follows_through_copytruncate(self):
        self.start_monitor()
        out_path = os.path.join(self.tmp, "follow.pcap")
        err_path = os.path.join(self.tmp, "follow.err")
        follower = e2e.spawn([CONVERTER, "-f", "log.txt"], self.cwd, out_path, err_path)
        self.addCleanup(lambda: follower.poll() is None and follower.kill())
        self.addCleanup(follower.wait, e2e.WAIT_S)

        def records():
            return pcap_records(read(out_path))[1]

        sent = []

        def send_and_see(payload):
            sent.append(self.net.send_udp(payload))
            e2e.wait_until(lambda: len(records()) == len(sent),
                           "the follower's record %d" % len(sent), alive=follower)

        send_and_see(b"before the rotation " * 40)
        send_and_see(bytes(range(256)) * 3)
        # logrotate's copytruncate: a copy, then the live file emptied.
        shutil.copyfile(self.log_path, self.log_path + ".1")
        os.truncate(self.log_path, 0)
        send_and_see(b"after the rotation")
        send_and_see(b"")

        self.assertEqual(records(), sent)
        self.assertEqual(read(err_path), b"")
        self.assertIsNone(follower.poll(), "the follower ended")
        # Stopped, it ends with the status of what it converted.
        follower.send_signal(signal.SIGTERM)
        self.assertEqual(follower.wait(timeout=e2e.WAIT_S), 0)

    def test_bursts_each_followed_at_once_by_a_copytruncate(self):
        self.start_monitor()
        out_path = os.path.join(self.tmp, "follow.pcap")
        err_path = os.path.join(self.tmp, "follow.err")
        follower = e2e.spawn([CONVERTER, "-f", "log.txt"], self.cwd, out_path, err_path)
        self.addCleanup(follower.wait, e2e.WAIT_S)
        self.addCleanup(lambda: follower.poll() is None and follower.kill())
        e2e.wait_until(lambda: len(read(out_path)) >= 24, "the follower's pcap header",
                       alive=follower)

        sent, copies = [], []
        for burst in range(3):
            for n in range(20):
                sent.append(self.net.send_udp(b"burst %d datagram %02d " % (burst, n) * 20))
            # logrotate's copytruncate, at once: a copy, then the live file
            # emptied. A report written in between is in neither.
            copies.append(self.log_path + ".%d" % (burst + 1))
            shutil.copyfile(self.log_path, copies[-1])
            os.truncate(self.log_path, 0)
        e2e.wait_until(lambda: b"Total : %d" % len(sent) in self.stdout(),
                       "the monitor to count every datagram", alive=self.proc)

        # Each file converted alone: its records and their times (lines).
        expected, current = [], []
        for path in copies + [self.log_path]:
            got = self.convert(path, "-w", "-")
            current = pcap_records(got.stdout)[1]
            expected += current
        self.assertGreater(len(current), 0)
        self.assertTrue(all(r in sent for r in expected))
        # The current log's records come whatever: nothing truncates it again.
        try:
            e2e.wait_until(lambda: set(current) <= set(pcap_records(read(out_path))[1]),
                           "the follower's records of the current log", alive=follower)
        except AssertionError as timed_out:
            got = pcap_records(read(out_path))[1]
            self.fail("%s: it gave %d of the %d" % (timed_out, len(set(got) & set(current)),
                                                   len(current)))
        got = pcap_records(read(out_path))[1]
        # What logrotate lost, the follower may still have read in time;
        # what a truncation took before the follower read it is said.
        missed = [r for r in expected if r not in got]
        self.assertEqual([r for r in got if r in expected], [r for r in expected if r in got])
        self.assertEqual(got, [d for d in sent if d in got], "records doubled or out of order")
        lost = 0
        for line in read(err_path).splitlines():
            if re.fullmatch(rb"udp_sniffer-pcap: log\.txt was truncated (with at least \d+ bytes "
                            rb"of it not yet read, which are lost|and written again before that "
                            rb"was seen; what it held past the bytes read, if anything, is lost)",
                            line):
                lost += 1
                continue
            self.assertRegex(line, rb"^udp_sniffer-pcap: line \d+: report cut short: the log "
                             rb"was truncated$")
            lost += 1
        if missed:
            self.assertGreater(lost, 0, "%d records missed, and no loss said" % len(missed))
        print("the follower read %d of the %d records of the copies and the log; %d losses said"
              % (len(expected) - len(missed), len(expected), lost), flush=True)
        self.assertIsNone(follower.poll(), "the follower ended")


if __name__ == "__main__":
    if len(sys.argv) < 3:
        print("usage: %s PATH/TO/udp_sniffer PATH/TO/udp_sniffer-pcap [unittest options]"
              % sys.argv[0])
        sys.exit(2)
    # Named after the monitor, which the namespace set-up takes off first.
    e2e.MonitorCase.binary = e2e.setup_or_exit()
    CONVERTER = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
