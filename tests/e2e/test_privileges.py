#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Least privilege: once its socket is open the monitor gives up root (for
`nobody`) or its capabilities, and sets no-new-privileges, while it goes on
capturing and reporting; when it can't, start-up fails.

    python3 tests/e2e/test_privileges.py build/udp_sniffer [unittest options]
"""

import sys

sys.dont_write_bytecode = True

import os  # noqa: E402
import pwd  # noqa: E402
import shutil  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402

import reference_report as ref  # noqa: E402
import sniffer_e2e as e2e  # noqa: E402
from test_capture import START, PacedCapture  # noqa: E402

# An ordinary user with no entry in the user database: what a start with
# the raw-network capability alone runs as here.
PLAIN_UID = 23456
NO_CAPS = "0000000000000000"


def nobody_ids():
    try:
        entry = pwd.getpwnam("nobody")
        return entry.pw_uid, entry.pw_gid
    except KeyError:
        return 65534, 65534


def proc_status(pid):
    """The fields of /proc/PID/status, values as the kernel writes them."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def ids(n):
    """The Uid/Gid line of a process whose real, effective, saved and
    filesystem ids are all n."""
    return "\t".join([str(n)] * 4)


class PrivilegeDrop(PacedCapture):

    def assertDropped(self, uid, gid):
        status = proc_status(self.proc.pid)
        got = {k: status.get(k) for k in
               ("Uid", "Gid", "Groups", "CapInh", "CapPrm", "CapEff", "CapAmb", "NoNewPrivs")}
        self.assertEqual(got, {"Uid": ids(uid), "Gid": ids(gid), "Groups": "",
                               "CapInh": NO_CAPS, "CapPrm": NO_CAPS, "CapEff": NO_CAPS,
                               "CapAmb": NO_CAPS, "NoNewPrivs": "1"})
        return status

    def capture_some(self):
        """It still receives on the socket and writes to the log it opened
        before giving up its privileges."""
        for payload in [b"after the drop", bytes(range(256)), b""]:
            seen = self.net.send_udp(payload)
            self.counted(ref.udp_report(seen), "%d-byte payload" % len(payload))

    def test_root_becomes_nobody(self):
        uid, gid = nobody_ids()
        self.start_logging_monitor()
        status = self.assertDropped(uid, gid)
        # Root could empty the bounding set, so nothing is left there either.
        self.assertEqual(status["CapBnd"], NO_CAPS)
        self.capture_some()
        self.assertDropped(uid, gid)
        # Opened as root, before the switch.
        self.assertEqual(os.stat(self.log_path).st_uid, 0)
        self.finish()

    def test_capability_alone_is_dropped(self):
        # A copy of its own with the capability, which the unprivileged user
        # can reach, where file capabilities take effect.
        where, reason = e2e.capability_dir([os.path.dirname(self.binary)])
        if where is None:
            self.skipTest(reason)
        copy_dir = tempfile.mkdtemp(prefix="udp_sniffer_cap_", dir=where)
        self.addCleanup(shutil.rmtree, copy_dir, ignore_errors=True)
        os.chmod(copy_dir, 0o755)
        program = os.path.join(copy_dir, "udp_sniffer")
        shutil.copy(self.binary, program)
        os.chmod(program, 0o755)
        subprocess.run(["setcap", "cap_net_raw+ep", program], check=True, timeout=e2e.WAIT_S)
        # Its working directory too, which that user can write.
        os.chmod(self.tmp, 0o755)
        os.chown(self.cwd, PLAIN_UID, PLAIN_UID)
        self.start_monitor(["setpriv", "--reuid=%d" % PLAIN_UID, "--regid=%d" % PLAIN_UID,
                            "--clear-groups", "--", program])
        self.logging = True
        self.expected_out = START
        self.expect_stdout(START)
        self.assertDropped(PLAIN_UID, PLAIN_UID)
        self.capture_some()
        self.assertDropped(PLAIN_UID, PLAIN_UID)
        self.assertEqual(os.stat(self.log_path).st_uid, PLAIN_UID)
        self.finish()

    def test_failure_to_drop_ends_startup(self):
        # Root of a user namespace that maps no other user and may not set
        # groups: the socket opens (the namespace owns its own network), but
        # there is no `nobody` to become.
        done = subprocess.run(
            ["unshare", "--user", "--map-root-user", "--net", "--", self.binary],
            cwd=self.cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, timeout=e2e.WAIT_S)
        self.assertEqual(done.stdout, b"Starting...\nUnable to drop privileges.\n")
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stderr, b"")
        self.assertEqual(self.log(), b"")


if __name__ == "__main__":
    e2e.MonitorCase.binary = e2e.setup_or_exit()
    unittest.main(verbosity=2)
