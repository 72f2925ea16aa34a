#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Rotation by the shipped logrotate file, pointed at a scratch directory,
while the monitor captures: the rotated copy holds the earlier reports and
the live log goes on from offset 0, with nothing in front of the new ones.

The monitor runs as the service does: an ordinary user owning its 0700 log
directory, with CAP_NET_RAW as an ambient capability; logrotate runs as
root with a state file of its own.

    python3 tests/e2e/test_rotation.py build/udp_sniffer [unittest options]
"""

import sys

sys.dont_write_bytecode = True

import gzip  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import unittest  # noqa: E402

import reference_report as ref  # noqa: E402
import sniffer_e2e as e2e  # noqa: E402
from test_capture import START, PacedCapture, pattern  # noqa: E402

SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHIPPED = os.path.join(SOURCE, "debian", "udp-sniffer.logrotate")
SHIPPED_LOG = "/var/log/udp-sniffer/log.txt"
# Stands for the service's dynamic user.
SERVICE_UID = 23456
EARLIER = b"an earlier run's reports\n" * 20


def config_for(log_path):
    """The shipped file, word for word, with only the log's path changed."""
    with open(SHIPPED) as f:
        text = f.read()
    if text.count(SHIPPED_LOG) != 1:
        raise AssertionError("%s should name %s once" % (SHIPPED, SHIPPED_LOG))
    return text.replace(SHIPPED_LOG, log_path)


class Rotation(PacedCapture):

    def setUp(self):
        super().setUp()
        if shutil.which("logrotate") is None:
            self.fail("logrotate is not installed (tools/install-deps.sh test)")
        # The program must be reachable by the service user, the directory
        # writable by that user alone.
        os.chmod(self.tmp, 0o755)
        self.program = os.path.join(self.tmp, "udp_sniffer")
        shutil.copy(self.binary, self.program)
        os.chmod(self.program, 0o755)
        os.chown(self.cwd, SERVICE_UID, SERVICE_UID)
        os.chmod(self.cwd, 0o700)
        self.rotated_path = self.log_path + ".1.gz"
        self.state = os.path.join(self.tmp, "logrotate.state")
        self.config = os.path.join(self.tmp, "logrotate.conf")
        with open(self.config, "w") as f:
            f.write(config_for(self.log_path))
        # An earlier rotation's copy (the service's start rotates too): the
        # next rotation moves it up a number, whole.
        self.earlier_path = os.path.join(self.cwd, "log.txt.1.gz")
        with open(self.earlier_path, "wb") as f:
            f.write(gzip.compress(EARLIER))
        os.chown(self.earlier_path, SERVICE_UID, SERVICE_UID)

    def rotate(self):
        done = subprocess.run(["logrotate", "-f", "-s", self.state, self.config],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=e2e.WAIT_S)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, b""),
                         "logrotate -f")

    def start_service_like_monitor(self):
        self.start_monitor(e2e.as_user(SERVICE_UID, None, "--inh-caps=+net_raw",
                                       "--ambient-caps=+net_raw") + [self.program])
        self.logging = True
        self.expected_out = START
        self.expect_stdout(START)

    def capture(self, payloads):
        for payload in payloads:
            seen = self.net.send_udp(payload)
            self.counted(ref.udp_report(seen), "%d-byte payload" % len(payload))

    def test_copytruncate_while_capturing(self):
        self.start_service_like_monitor()
        self.capture([b"before the rotation", bytes(range(256)), pattern(3000)])
        earlier = self.expected_log
        self.rotate()

        with gzip.open(self.rotated_path, "rb") as f:
            self.assertBytesEqual(f.read(), earlier, "rotated log.txt.1.gz")
        # Copied with the live log's owner and mode: the reports stay the
        # service user's alone.
        st = os.stat(self.rotated_path)
        self.assertEqual((st.st_uid, oct(st.st_mode & 0o777)),
                         (SERVICE_UID, oct(os.stat(self.log_path).st_mode & 0o777)))
        self.assertEqual(st.st_mode & 0o077, 0, "rotated copy readable by others")
        self.assertEqual(self.log(), b"", "log.txt right after the truncation")

        # The reports from here on, and only they, from offset 0: a monitor
        # writing at its old offset would leave a hole of NUL bytes in front.
        self.expected_log = b""
        self.log_seen = b""
        self.capture([b"after the rotation", b"", pattern(1500, 7, 3)])
        self.finish()

        with gzip.open(os.path.join(self.cwd, "log.txt.2.gz"), "rb") as f:
            self.assertEqual(f.read(), EARLIER, "the earlier copy after the rotation")
        self.assertEqual(sorted(os.listdir(self.cwd)),
                         ["log.txt", "log.txt.1.gz", "log.txt.2.gz"])

    def test_missing_or_empty_log_left_alone(self):
        # No monitor here: what a stopped service leaves behind.
        for name, content in (("missing", None), ("empty", b"")):
            with self.subTest(name):
                if content is not None:
                    with open(self.log_path, "wb") as f:
                        f.write(content)
                self.rotate()
                want = ["log.txt.1.gz"] + (["log.txt"] if content is not None else [])
                self.assertEqual(sorted(os.listdir(self.cwd)), sorted(want))


if __name__ == "__main__":
    if not os.path.exists(SHIPPED):
        # A release tarball: the rule ships with the Debian package only.
        print("SKIPPED: no %s in this tree" % os.path.relpath(SHIPPED, SOURCE), flush=True)
        sys.exit(e2e.SKIP)
    e2e.MonitorCase.binary = e2e.setup_or_exit()
    unittest.main(verbosity=2)
