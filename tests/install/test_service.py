#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""The shipped service unit and logrotate file, offline and under a real
systemd.

    python3 tests/install/test_service.py BUILD_DIR offline   # any user
    python3 tests/install/test_service.py BUILD_DIR systemd   # root, else SKIPPED (77)

`offline`: systemd-analyze verify accepts the unit, its exposure score is
at most 2.0, and logrotate -d accepts the rotation file.

`systemd` installs the package built from BUILD_DIR with dpkg -i (CTest
runs it under `flock /tmp/udp_sniffer_dpkg.lock`; do the same by hand), boots the machine's own /usr in a
container (systemd-nspawn, an empty /etc, a network namespace of its own),
and there enables and starts the service, sends it datagrams on the
container's loopback, reads its log and its process status, restarts it
and rotates its log. It powers the container off and purges the package at
the end, failed or not, and removes the group if the package made it.
"""

import sys

sys.dont_write_bytecode = True

import ctypes  # noqa: E402
import glob  # noqa: E402
import grp  # noqa: E402
import gzip  # noqa: E402
import os  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import reference_report as ref  # noqa: E402
import sniffer_e2e as e2e  # noqa: E402

SKIP = 77
TIMEOUT_S = 300
BOOT_S = 120
WAIT_S = e2e.WAIT_S
BUILD = None

UNIT = os.path.join(SOURCE, "packaging", "udp-sniffer.service")
LOGROTATE = os.path.join(SOURCE, "packaging", "udp-sniffer.logrotate")
PACKAGE = "udp-sniffer"
GROUP = "udp-sniffer"
INSTALLED_UNIT = "/lib/systemd/system/udp-sniffer.service"
INSTALLED_LOGROTATE = "/etc/logrotate.d/udp-sniffer"
INSTALLED_BINARY = "/usr/bin/udp_sniffer"
LOG_DIR = "/var/log/udp-sniffer"
LOG = LOG_DIR + "/log.txt"
PREVIOUS = LOG + ".previous"
MAX_EXPOSURE = 2.0
NO_CAPS = "0000000000000000"
ONLY_NET_RAW = "%016x" % (1 << 13)
# Left behind by systemd-nspawn in the host's /run; removed when the test
# made them.
NSPAWN_RUN_DIRS = ["/run/systemd/nspawn/propagate", "/run/systemd/nspawn",
                   "/run/systemd/nspawn-root"]
SEND_MARK = "UDP_SNIFFER_SERVICE_TEST_HOST_NETNS"


def run(args, **kw):
    kw.setdefault("timeout", TIMEOUT_S)
    return subprocess.run(args, stdin=subprocess.DEVNULL, capture_output=True, **kw)


def output(done):
    return (done.stdout + done.stderr).decode(errors="replace")


class OfflineTest(unittest.TestCase):

    def test_verify_accepts_the_unit(self):
        # The same unit with the program this build made, since the machine
        # need not have it installed; the manual page is checked on the
        # installed package (`systemd` mode).
        with open(UNIT) as f:
            text = f.read()
        self.assertEqual(text.count("ExecStart=%s\n" % INSTALLED_BINARY), 1)
        scratch = tempfile.mkdtemp(prefix="udp_sniffer_unit_")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        unit = os.path.join(scratch, os.path.basename(UNIT))
        with open(unit, "w") as f:
            f.write(text.replace("ExecStart=%s\n" % INSTALLED_BINARY,
                                 "ExecStart=%s\n" % os.path.join(BUILD, "udp_sniffer")))
        got = run(["systemd-analyze", "verify", "--man=no", unit])
        # Unknown or misspelt settings are only warned about, with status 0.
        self.assertEqual((got.returncode, output(got)), (0, ""))

    def test_exposure_score(self):
        got = run(["systemd-analyze", "security", "--offline=true", "--no-pager", UNIT])
        self.assertEqual(got.returncode, 0, output(got))
        found = re.findall(r"Overall exposure level for udp-sniffer\.service: (\d+\.\d+)",
                           got.stdout.decode())
        self.assertEqual(len(found), 1, output(got))
        score = float(found[0])
        print("exposure score: %.1f" % score, flush=True)
        self.assertLessEqual(score, MAX_EXPOSURE, output(got))

    def test_no_address_filter(self):
        # It would lower the score, and it would hide captured traffic: the
        # cgroup filter runs on every datagram queued to the service's
        # sockets, the capture socket included. Inactive on these machines,
        # so nothing else here would notice it.
        with open(UNIT) as f:
            keys = [line.split("=", 1)[0].strip() for line in f if "=" in line
                    and not line.lstrip().startswith("#")]
        self.assertNotIn("IPAddressDeny", keys)

    def test_logrotate_accepts_the_file(self):
        scratch = tempfile.mkdtemp(prefix="udp_sniffer_logrotate_")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        got = run(["logrotate", "-d", "-s", os.path.join(scratch, "state"), LOGROTATE])
        text = output(got)
        self.assertEqual(got.returncode, 0, text)
        self.assertNotIn("error:", text)
        # logrotate's own account of what it read.
        self.assertIn("rotating pattern: %s  after 1 days (7 rotations)" % LOG, text)
        self.assertIn("empty log files are not rotated", text)


def build_package(scratch):
    out = os.path.join(scratch, "deb")
    made = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                "-B", out])
    if made.returncode != 0:
        raise AssertionError("cpack failed:\n%s" % output(made))
    debs = glob.glob(os.path.join(out, "*.deb"))
    if len(debs) != 1:
        raise AssertionError("expected one .deb, found %s" % debs)
    return debs[0]


def group_exists():
    try:
        grp.getgrnam(GROUP)
        return True
    except KeyError:
        return False


def package_installed():
    got = run(["dpkg-query", "-W", "-f=${Status}", PACKAGE])
    return got.returncode == 0 and b"installed" in got.stdout.split()[-1:]


def terminate_with_parent():
    """Runs in the nspawn child before exec: should this script be killed (a
    test runner's timeout), nspawn gets SIGTERM and powers the container
    off. A SIGKILL would end nspawn alone and leave the container running."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Machine:
    """The machine's own /usr booted by systemd-nspawn with a volatile root,
    an empty /etc but for the user database, and a network namespace of its
    own; `inside` runs a command in all of its namespaces."""

    def __init__(self, scratch):
        self.name = "udpsniffertest%d" % os.getpid()
        self.made_dirs = [d for d in NSPAWN_RUN_DIRS if not os.path.lexists(d)]
        self.made_dirs.insert(0, os.path.join(NSPAWN_RUN_DIRS[0], self.name))
        self.pid1 = None
        # An empty /etc means a first boot, which would enable every unit
        # by the default preset; a Debian host enables only what its
        # packages enable, and this one enables nothing.
        preset = os.path.join(scratch, "udp-sniffer-test.preset")
        with open(preset, "w") as f:
            f.write("disable udp-sniffer.service\n")
        self.console = os.path.join(scratch, "console")
        argv = ["systemd-nspawn", "-q", "-D", "/", "--volatile=yes", "--register=no",
                "--keep-unit", "--private-network", "-M", self.name, "--boot",
                "--bind-ro=/etc/passwd", "--bind-ro=/etc/group",
                "--bind-ro=%s:/etc/systemd/system-preset/00-udp-sniffer-test.preset" % preset,
                "--bind-ro=%s" % INSTALLED_LOGROTATE,
                "--", "systemd.firstboot=off"]
        with open(self.console, "wb") as out:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT, close_fds=True,
                                         preexec_fn=terminate_with_parent)
        try:
            e2e.wait_until(self.found_pid1, "the container's systemd", alive=self.proc,
                           timeout=BOOT_S)
            self.wait_booted()
        except BaseException:
            self.close()
            raise

    def found_pid1(self):
        """The nspawn process's child, once it is systemd in a pid namespace
        of its own."""
        own = os.stat("/proc/self/ns/pid").st_ino
        for entry in os.listdir("/proc"):
            if not entry.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % entry) as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open("/proc/%s/comm" % entry) as f:
                    comm = f.read().strip()
                ns = os.stat("/proc/%s/ns/pid" % entry).st_ino
            except OSError:
                continue
            if int(fields[1]) == self.proc.pid and comm == "systemd" and ns != own:
                self.pid1 = int(entry)
                return True
        return False

    def wait_booted(self):
        deadline = time.monotonic() + BOOT_S
        while True:
            try:
                got = self.inside(["systemctl", "is-system-running", "--wait"],
                                  timeout=max(1.0, deadline - time.monotonic()))
                state = got.stdout.decode().strip()
            except subprocess.TimeoutExpired:
                state = "a timeout"
            if state in ("running", "degraded"):
                return
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("the container did not boot (%s):\n%s"
                                     % (state, self.console_tail()))
            time.sleep(0.2)

    def inside(self, argv, timeout=WAIT_S):
        return run(["nsenter", "-t", str(self.pid1), "-a", "--"] + argv, timeout=timeout)

    def console_tail(self):
        with open(self.console, "rb") as f:
            return f.read()[-4000:].decode(errors="replace")

    def close(self):
        if self.proc.poll() is None and self.pid1 is not None:
            try:
                self.inside(["systemctl", "poweroff"])
            except subprocess.TimeoutExpired:
                pass
        try:
            self.proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            # Killing a pid namespace's init ends every process in it.
            if self.pid1 is not None:
                try:
                    os.kill(self.pid1, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            self.proc.kill()
            self.proc.wait(timeout=60)
        for path in self.made_dirs:
            try:
                os.rmdir(path)
            except OSError:
                pass


def send_in_container(pid1, payloads):
    """The datagrams as seen on the container's loopback, sent from a copy
    of this script that runs in the container's network namespace only."""
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    env[SEND_MARK] = e2e.netns_inode()
    got = run(["nsenter", "-t", str(pid1), "-n", "--", sys.executable, os.path.abspath(__file__),
               "send"] + [p.hex() for p in payloads], env=env, timeout=WAIT_S * 2)
    if got.returncode != 0:
        raise AssertionError("sending in the container failed:\n%s" % output(got))
    seen = [bytes.fromhex(line) for line in got.stdout.decode().split()]
    if len(seen) != len(payloads):
        raise AssertionError("sent %d datagrams, saw %d" % (len(payloads), len(seen)))
    return seen


def send_main(hex_payloads):
    """`send`: runs under nsenter -n; refuses the namespace it came from."""
    if os.environ.get(SEND_MARK) in (None, e2e.netns_inode()):
        print("not in the container's network namespace; refusing to send", flush=True)
        sys.exit(1)
    import socket
    links = sorted(name for _, name in socket.if_nameindex())
    if links != ["lo"]:
        print("unexpected links in the container: %s" % links, flush=True)
        sys.exit(1)
    net = e2e.Loopback()
    try:
        for h in hex_payloads:
            print(net.send_udp(bytes.fromhex(h)).hex(), flush=True)
    finally:
        net.close()
    sys.exit(0)


def proc_status(text):
    fields = {}
    for line in text.splitlines():
        name, _, value = line.partition(":")
        fields[name] = value.strip()
    return fields


class ServiceUnderSystemdTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="udp_sniffer_service_")
        cls.addClassCleanup(shutil.rmtree, cls.scratch, ignore_errors=True)
        deb = build_package(cls.scratch)
        had_group = group_exists()
        cls.addClassCleanup(cls.purge, had_group)
        got = run(["dpkg", "-i", deb])
        if got.returncode != 0:
            raise AssertionError("dpkg -i failed:\n%s" % output(got))
        cls.gid = grp.getgrnam(GROUP).gr_gid
        cls.machine = Machine(cls.scratch)
        cls.addClassCleanup(cls.machine.close)
        cls.after_boot = cls.machine.inside(["systemctl", "is-active", "udp-sniffer"])

    @classmethod
    def purge(cls, had_group):
        got = run(["dpkg", "--purge", PACKAGE])
        if not had_group and group_exists():
            run(["groupdel", GROUP])
        if got.returncode != 0:
            raise AssertionError("dpkg --purge failed:\n%s" % output(got))
        left = [p for p in (INSTALLED_BINARY, INSTALLED_UNIT, INSTALLED_LOGROTATE)
                if os.path.lexists(p)]
        if left:
            raise AssertionError("left after the purge: %s" % left)

    def inside(self, argv):
        return self.machine.inside(argv)

    def systemctl(self, *args):
        got = self.inside(["systemctl", "--no-pager"] + list(args))
        self.assertEqual(got.returncode, 0, "systemctl %s: %s\n%s"
                         % (" ".join(args), output(got), self.journal()))
        return got.stdout.decode().strip()

    def journal(self):
        got = self.inside(["journalctl", "--no-pager", "-n", "40", "-u", "udp-sniffer"])
        return output(got)

    def read(self, path):
        got = self.inside(["cat", "--", path])
        return got.stdout if got.returncode == 0 else None

    def status(self, pid):
        got = self.inside(["cat", "/proc/%d/status" % pid])
        return proc_status(got.stdout.decode()) if got.returncode == 0 else {}

    def wait_capturing(self, not_pid=0):
        """The service's new main process, once it has its socket open and
        has given up its capability (it does so right after opening it)."""
        found = {}

        def dropped():
            show = self.systemctl("show", "-p", "ActiveState", "-p", "Result", "-p", "MainPID",
                                  "udp-sniffer")
            props = dict(line.split("=", 1) for line in show.splitlines())
            # A process that ended (status 203/EXEC, 217/USER, a signal)
            # shows here even while the unit waits to restart it.
            if props["ActiveState"] == "failed" or props["Result"] != "success":
                raise AssertionError("the service failed (%s)" % props["Result"])
            pid = int(props["MainPID"])
            if props["ActiveState"] != "active" or pid in (0, not_pid):
                return False
            found["pid"] = pid
            return self.status(pid).get("CapEff") == NO_CAPS
        try:
            e2e.wait_until(dropped, "the service to run without its capability")
        except AssertionError as e:
            raise AssertionError("%s:\n%s" % (e, self.journal())) from None
        return found["pid"]

    def assertUnprivileged(self, pid):
        status = self.status(pid)
        uids = status["Uid"].split()
        gids = status["Gid"].split()
        self.assertEqual(len(set(uids)), 1, status["Uid"])
        self.assertNotEqual(uids[0], "0", "runs as root")
        self.assertEqual(len(set(gids)), 1, status["Gid"])
        self.assertNotEqual(gids[0], "0", "runs in group root")
        # The binary is group-gated: the service user is in the group.
        self.assertIn(str(self.gid), status["Groups"].split())
        got = {k: status.get(k) for k in
               ("CapInh", "CapPrm", "CapEff", "CapAmb", "CapBnd", "NoNewPrivs", "Seccomp")}
        self.assertEqual(got, {"CapInh": NO_CAPS, "CapPrm": NO_CAPS, "CapEff": NO_CAPS,
                               "CapAmb": NO_CAPS, "CapBnd": ONLY_NET_RAW, "NoNewPrivs": "1",
                               "Seccomp": "2"})

    def assertFileEqual(self, path, want):
        got = self.read(path)
        self.assertIsNotNone(got, "%s is missing" % path)
        if got != want:
            self.fail("%s differs: %s" % (path, e2e.first_difference(got, want)))

    def capture(self, payloads, before=b""):
        """Sends `payloads`; the log must then hold `before` and their reports."""
        want = before + b"".join(ref.udp_report(d)
                                 for d in send_in_container(self.machine.pid1, payloads))
        e2e.wait_until(lambda: len(self.read(LOG) or b"") >= len(want),
                       "the service's log to hold %d bytes" % len(want))
        self.assertFileEqual(LOG, want)
        return want

    def test_failed_move_keeps_the_log(self):
        """When the previous run's log can't be moved aside, the start fails
        and the monitor, which would empty log.txt, never runs."""
        self.systemctl("start", "udp-sniffer")
        self.wait_capturing()
        kept = self.capture([b"to be kept"])
        self.systemctl("stop", "udp-sniffer")
        # A directory in the way: `mv -T` won't replace it.
        self.inside(["rm", "-f", PREVIOUS])
        self.assertEqual(self.inside(["mkdir", PREVIOUS]).returncode, 0)
        self.addCleanup(self.inside, ["rmdir", PREVIOUS])
        self.addCleanup(self.inside, ["systemctl", "reset-failed", "udp-sniffer"])
        self.addCleanup(self.inside, ["systemctl", "stop", "udp-sniffer"])
        got = self.inside(["systemctl", "start", "udp-sniffer"])
        self.assertNotEqual(got.returncode, 0, "the start went ahead")
        self.assertFileEqual(LOG, kept)

    def test_installing_neither_enables_nor_starts(self):
        got = run(["systemctl", "is-enabled", "udp-sniffer.service"])
        self.assertEqual(got.stdout.decode().strip(), "disabled", output(got))
        # The machine's own systemd, not the container's, saw the package
        # installed: nothing may have been linked to start it.
        links = glob.glob("/etc/systemd/system/*/udp-sniffer.service")
        self.assertEqual(links, [])
        # Nor may the package link it into a target itself: the container's
        # boot enabled nothing, so only such a link would have started it.
        self.assertEqual(self.after_boot.stdout.strip(), b"inactive")

    def test_installed_unit_verifies(self):
        # The shipped file where it is installed, the manual page included.
        got = run(["systemd-analyze", "verify", INSTALLED_UNIT])
        self.assertEqual((got.returncode, output(got)), (0, ""))

    def test_runs_unprivileged_and_keeps_the_previous_log(self):
        self.systemctl("enable", "--now", "udp-sniffer")
        self.addCleanup(self.systemctl, "stop", "udp-sniffer")
        pid = self.wait_capturing()
        self.assertUnprivileged(pid)
        self.assertEqual(self.inside(["readlink", "/proc/%d/fd/1" % pid]).stdout.strip(),
                         b"/dev/null", "standard output is not discarded")
        first = self.capture([b"first run\n", bytes(range(256)), b""])
        self.assertUnprivileged(pid)

        self.systemctl("restart", "udp-sniffer")
        pid = self.wait_capturing(not_pid=pid)
        self.assertFileEqual(PREVIOUS, first)
        self.assertFileEqual(LOG, b"")
        # A run that logged nothing (a crash loop) keeps it too.
        self.systemctl("restart", "udp-sniffer")
        pid = self.wait_capturing(not_pid=pid)
        self.assertFileEqual(PREVIOUS, first)
        self.capture([b"third run"])
        self.assertUnprivileged(pid)

    def test_rotation_of_the_live_log(self):
        self.systemctl("start", "udp-sniffer")
        self.addCleanup(self.systemctl, "stop", "udp-sniffer")
        pid = self.wait_capturing()
        previous = self.read(PREVIOUS)
        earlier = self.capture([b"before the rotation", bytes(range(200))])
        got = self.inside(["logrotate", "-f", "-s", "/run/udp-sniffer-test.state",
                           INSTALLED_LOGROTATE])
        self.assertEqual((got.returncode, output(got)), (0, ""))
        rotated = self.read(LOG + ".1.gz")
        self.assertIsNotNone(rotated, "no log.txt.1.gz")
        self.assertEqual(gzip.decompress(rotated), earlier)
        # From offset 0: a hole of NUL bytes in front would fail this.
        self.capture([b"after the rotation", b"x" * 1000])
        self.assertEqual(self.read(PREVIOUS), previous)
        self.assertEqual(self.systemctl("show", "-p", "MainPID", "--value", "udp-sniffer"),
                         str(pid), "the rotation restarted the service")


def main():
    global BUILD
    if len(sys.argv) >= 2 and sys.argv[1] == "send":
        send_main(sys.argv[2:])
    if len(sys.argv) < 3 or sys.argv[2] not in ("offline", "systemd"):
        print("usage: %s BUILD_DIR offline|systemd [unittest options]" % sys.argv[0], flush=True)
        sys.exit(2)
    BUILD = os.path.abspath(sys.argv.pop(1))
    mode = sys.argv.pop(1)
    if mode == "systemd" and os.geteuid() != 0:
        print("SKIPPED: installing the package and booting a container needs root; "
              "euid is %d" % os.geteuid(), flush=True)
        sys.exit(SKIP)
    if mode == "systemd" and package_installed():
        print("SKIPPED: %s is installed on this machine; not replacing it" % PACKAGE,
              flush=True)
        sys.exit(SKIP)
    case = OfflineTest if mode == "offline" else ServiceUnderSystemdTest
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
