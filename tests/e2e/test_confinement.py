#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Confinement under traffic: the monitor runs with its system-call filter
in force, is stopped (SIGSTOP) and continued (SIGCONT) again and again while
datagrams arrive, several times in the middle of a nap, takes more traffic
afterwards and lives until Ctrl-C (SIGINT); every datagram sent is counted
and has its whole report in log.txt, in order. Tens of megabytes of log
besides, in one thread throughout.

    python3 tests/e2e/test_confinement.py build/udp_sniffer [unittest options]

UDP_SNIFFER_E2E_CONFINED=0 says the binary is built without its filter (a
sanitizer build): the same run is then checked without it.
"""

import sys

sys.dont_write_bytecode = True

import os  # noqa: E402
import platform  # noqa: E402
import signal  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

import reference_report as ref  # noqa: E402
import sniffer_e2e as e2e  # noqa: E402
from test_capture import START  # noqa: E402

# The nap's system call, as /proc/PID/syscall names the call a stopped
# process was in.
CLOCK_NANOSLEEP = {"x86_64": 230, "aarch64": 115}[platform.machine()]

# Bursts of BURST datagrams, one every BURST_GAP_S: dense enough that the
# monitor naps when its queue runs dry, paced so that nothing is dropped,
# also while it is stopped.
BURST = 8
BURST_GAP_S = 0.002
MAX_STOPS = 400  # rounds of stop and continue, at most
NAP_STOPS = 20   # enough stops that landed in a nap
STOPPED_S = 0.005
AFTER = 500      # datagrams sent once the stops are over


def datagram(seq):
    """Datagram number `seq`: the number leads its payload and lengths
    vary, so that every report is different."""
    payload = seq.to_bytes(4, "big") + bytes((seq * 7 + i) & 0xFF for i in range(seq % 300))
    return ref.ipv4_datagram(ref.udp_header(40000 + seq % 100, 9, 8 + len(payload)) + payload,
                             ident=(seq % 0xFFFF) + 1, ttl=64)


def syscall_of(pid):
    """The system call a stopped process is in, -1 when it is in none."""
    with open("/proc/%d/syscall" % pid) as f:
        first = f.read().split()[0]
    return int(first) if first.lstrip("-").isdigit() else -1


class StopAndContinue(e2e.MonitorCase):

    def setUp(self):
        super().setUp()
        self.net = e2e.Loopback()
        self.addCleanup(self.net.close)
        self.sent = 0

    def send_burst(self):
        for _ in range(BURST):
            self.net.raw.sendto(datagram(self.sent), ("127.0.0.1", 0))
            self.sent += 1

    def wait_state(self, stopped):
        e2e.wait_until(lambda: e2e.proc_status(self.proc.pid)["State"].startswith("T") == stopped,
                       "the monitor %s" % ("stopped" if stopped else "running again"),
                       alive=self.proc)

    def test_stopped_and_continued_during_naps(self):
        self.start_monitor()
        self.expect_stdout(START)
        self.assertEqual(e2e.proc_status(self.proc.pid)["Seccomp"], "2" if e2e.CONFINED else "0")
        in_nap = 0
        stops = 0
        while stops < MAX_STOPS and in_nap < NAP_STOPS:
            self.send_burst()
            time.sleep(BURST_GAP_S / 2)
            os.kill(self.proc.pid, signal.SIGSTOP)
            self.wait_state(True)
            stops += 1
            if syscall_of(self.proc.pid) == CLOCK_NANOSLEEP:
                in_nap += 1
            self.send_burst()
            time.sleep(STOPPED_S)
            os.kill(self.proc.pid, signal.SIGCONT)
            self.wait_state(False)
            time.sleep(BURST_GAP_S)
        print("\n%d stops, %d of them during a nap" % (stops, in_nap), flush=True)
        self.assertGreater(in_nap, 0, "no stop landed in a nap in %d tries" % stops)
        while self.sent < stops * 2 * BURST + AFTER:
            self.send_burst()
            time.sleep(BURST_GAP_S)
        last = ref.status_line(udp=self.sent, total=self.sent)
        e2e.wait_until(lambda: self.stdout().endswith(last),
                       "the status line counting all %d datagrams" % self.sent, alive=self.proc)
        self.assertIsNone(self.proc.poll(), "the monitor ended before SIGINT")
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(timeout=e2e.WAIT_S)
        self.assertEqual(self.proc.returncode, -signal.SIGINT)
        expected_out = START + b"".join(
            ref.status_line(udp=n, total=n) for n in range(1, self.sent + 1))
        self.assertBytesEqual(self.stdout(), expected_out, "whole stdout")
        expected_log = b"".join(ref.udp_report(datagram(seq)) for seq in range(self.sent))
        self.assertBytesEqual(self.log(), expected_log, "whole log.txt")
        self.assertEqual(self.stderr(), b"")


# Enough log for the page cache's chunks of 8 MiB to be queued and dropped
# several times over: some 6,000 reports of 5 to 9 KB.
CACHE_DATAGRAMS = 6000
CACHE_BURST = 50


def long_datagram(seq):
    """Datagram number `seq`, of 1,000 to 1,472 bytes of payload."""
    payload = seq.to_bytes(4, "big") + bytes((seq * 13 + i) & 0xFF for i in range(996 + seq % 473))
    return ref.ipv4_datagram(ref.udp_header(41000 + seq % 100, 9, 8 + len(payload)) + payload,
                             ident=(seq % 0xFFFF) + 1, ttl=64)


class PageCacheKept(e2e.MonitorCase):
    """Tens of megabytes of log: the receive loop keeps the log's page
    cache itself, under the filter (writeback started, pages dropped),
    in one thread from start to end; the monitor lives on, every report is
    whole and in order, and standard error stays empty."""

    def setUp(self):
        super().setUp()
        self.net = e2e.Loopback()
        self.addCleanup(self.net.close)

    def threads(self):
        return e2e.proc_status(self.proc.pid)["Threads"]

    def test_one_thread_throughout(self):
        self.start_monitor()
        self.expect_stdout(START)
        self.assertEqual(self.threads(), "1")
        sent = 0
        while sent < CACHE_DATAGRAMS:
            for _ in range(CACHE_BURST):
                self.net.raw.sendto(long_datagram(sent), ("127.0.0.1", 0))
                sent += 1
            self.assertEqual(self.threads(), "1", "after %d datagrams" % sent)
            last = ref.status_line(udp=sent, total=sent)
            e2e.wait_until(lambda: self.stdout().endswith(last),
                           "the monitor to count %d datagrams" % sent, alive=self.proc)
        self.assertGreater(os.path.getsize(self.log_path), 32 << 20, "too short for a drop")
        self.assertEqual(self.threads(), "1")
        self.kill_monitor()
        self.assertEqual(self.proc.returncode, -9, "the monitor ended before it was killed")
        self.assertBytesEqual(self.stdout(), START + b"".join(
            ref.status_line(udp=n, total=n) for n in range(1, sent + 1)), "whole stdout")
        self.assertBytesEqual(self.log(), b"".join(ref.udp_report(long_datagram(seq))
                                                   for seq in range(sent)), "whole log.txt")
        self.assertEqual(self.stderr(), b"")


if __name__ == "__main__":
    e2e.MonitorCase.binary = e2e.setup_or_exit()
    unittest.main(verbosity=2)
