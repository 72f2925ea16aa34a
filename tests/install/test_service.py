#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""The shipped service unit and logrotate file, offline, and the package
in a throwaway container under a real systemd.

    python3 tests/install/test_service.py BUILD_DIR offline   # any user
    flock /tmp/udp_sniffer_dpkg.lock \
      python3 tests/install/test_service.py BUILD_DIR systemd|installed|autopkgtest
                                                    # root, else SKIPPED (77)

`offline`: systemd-analyze verify accepts the unit, its exposure score is
at most 1.6, and logrotate -d accepts the rotation file.

The other modes boot this machine's own root in a container (systemd-nspawn
on an overlay with / below and a tmpfs above, so that every change made in
it vanishes with it, and a network namespace of its own), without the
/usr/sbin/policy-rc.d of container images, so that dpkg's maintainer
scripts start and stop services there as on a real host, and copy the
package build (BUILD_DIR/deb) and the test scripts into it.

`systemd` installs the package there with dpkg: the service is neither
enabled nor started, a preset run leaves it so; enabled, it runs
unprivileged with its hardened settings, every restart keeps the earlier
runs' logs, it survives rotation, a failed rotation stops the start; an
upgrade restarts it on the new binary, remove stops it, purge deletes its
logs, and deleting the group after a remove leaves dpkg working.

`installed` runs test_package.py's `installed` tests there (owner, mode and
capability, users of their own, an administrator's override).

`autopkgtest` runs the package's own tests (debian/tests) with autopkgtest,
not in that container but on a testbed that holds nothing but Essential
packages and apt (tools/testbed.sh, made once into BUILD_DIR/testbed and
reused), a throwaway copy of it each time, entered by
tests/install/virt_testbed.py: autopkgtest installs there the package and
what debian/tests/control declares, from the Debian archive, so a tool a
test runs but doesn't declare is missing, as on debci. Once as they are,
and once without CAP_NET_ADMIN, where they are skipped.

Nothing is installed on this machine, and no user or group made: each mode
fails should what it could change here have changed when it ends (the
project's packages in dpkg's database, their files, the project's users
and groups, the unit's files and links, the mounts it makes) or should a
process it started still run. What other processes change meanwhile (other
packages, other users) is not its concern. The lock only keeps installs
here from changing the overlay's lower layer while it is in use.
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
import stat  # noqa: E402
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

UNIT = os.path.join(SOURCE, "debian", "udp-sniffer.service")
LOGROTATE = os.path.join(SOURCE, "debian", "udp-sniffer.logrotate")
with open(LOGROTATE) as f:
    # How many rotated copies the rule keeps, restarts' and the day's alike.
    KEPT = int(re.search(r"^\s*rotate ([0-9]+)$", f.read(), re.M).group(1))
with open(UNIT) as f:
    # How many starts the unit allows in a row before it gives up.
    BURST = int(re.search(r"^StartLimitBurst=([0-9]+)$", f.read(), re.M).group(1))
PACKAGE = "udp-sniffer"
GROUP = "udp-sniffer"
SYSTEM_USER = "_udp-sniffer"
INSTALLED_UNIT = "/lib/systemd/system/udp-sniffer.service"
INSTALLED_LOGROTATE = "/etc/logrotate.d/udp-sniffer"
INSTALLED_BINARY = "/usr/bin/udp_sniffer"
LOG_DIR = "/var/log/udp-sniffer"
LOG = LOG_DIR + "/log.txt"
MAX_EXPOSURE = 1.6
with open(UNIT) as f:
    # The unit's memory bound, in bytes (a number of MiB there).
    MEMORY_MAX = int(re.search(r"^MemoryMax=([0-9]+)M$", f.read(), re.M).group(1)) << 20
# Rotated copies of the log: the daily rule's and each start's.
ROTATED = LOG + ".%d.gz"
NO_CAPS = "0000000000000000"
ONLY_NET_RAW = "%016x" % (1 << 13)
# Left behind by systemd-nspawn in the host's /run; removed when the test
# made them.
NSPAWN_RUN_DIRS = ["/run/systemd/nspawn/propagate", "/run/systemd/nspawn/locks",
                   "/run/systemd/nspawn", "/run/systemd/nspawn-root"]
SEND_MARK = "UDP_SNIFFER_SERVICE_TEST_HOST_NETNS"
CONTAINER_ENV = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                 "HOME": "/root", "LANG": "C.UTF-8", "PWD": "/"}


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

    def test_start_limit_below_the_kept_copies(self):
        # Each start rotates one log: a crash loop that stops after BURST
        # starts leaves the run before it among the KEPT copies.
        self.assertLess(BURST, KEPT)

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


def built_deb():
    found = glob.glob(os.path.join(BUILD, "deb", "udp-sniffer_*.deb"))
    if len(found) != 1:
        raise AssertionError("expected one udp-sniffer .deb in %s/deb, found %s (the package "
                             "build, tools/build-package.sh, makes it)" % (BUILD, found))
    return found[0]


def repack(deb, version, dest):
    """The package again as a later version, to upgrade to."""
    tree = os.path.join(dest, "tree")
    for args in (["dpkg-deb", "-R", deb, tree],
                 ["sed", "-i", "s/^Version: .*/Version: %s/" % version,
                  os.path.join(tree, "DEBIAN", "control")],
                 ["dpkg-deb", "--root-owner-group", "-b", tree, dest]):
        got = run(args)
        if got.returncode != 0:
            raise AssertionError("%s: %s" % (" ".join(args), output(got)))
    shutil.rmtree(tree)
    return glob.glob(os.path.join(dest, "udp-sniffer_%s_*.deb" % version))[0]


def dummy_package(dest, name="udp-sniffer-test-dummy"):
    """Any other package: a documentation file and nothing else."""
    tree = os.path.join(dest, "tree")
    os.makedirs(os.path.join(tree, "DEBIAN"))
    os.makedirs(os.path.join(tree, "usr", "share", "doc", name))
    with open(os.path.join(tree, "usr", "share", "doc", name, "README"), "w") as f:
        f.write("installed by the udp-sniffer service test\n")
    with open(os.path.join(tree, "DEBIAN", "control"), "w") as f:
        f.write("Package: %s\nVersion: 1\nArchitecture: all\nMaintainer: test <test@test.invalid>\n"
                "Description: a package for the udp-sniffer service test\n" % name)
    deb = os.path.join(dest, name + ".deb")
    got = run(["dpkg-deb", "--root-owner-group", "-b", tree, deb])
    if got.returncode != 0:
        raise AssertionError("dpkg-deb -b: %s" % output(got))
    shutil.rmtree(tree)
    return name, deb


def terminate_with_parent():
    """Runs in the nspawn child before exec: should this script be killed (a
    test runner's timeout), nspawn gets SIGTERM and powers the container
    off. A SIGKILL would end nspawn alone and leave the container running."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


class Machine:
    """This machine's root booted by systemd-nspawn from an overlay (/ below,
    a tmpfs above), in a network namespace of its own; `inside` runs a
    command in all of its namespaces, `path` names a file of its root as
    seen from here. The mounts are made in this script's own mount
    namespace (see main), so they go when it ends, whatever happens."""

    def __init__(self, scratch):
        self.name = "udpsniffertest%d" % os.getpid()
        self.made_dirs = [d for d in NSPAWN_RUN_DIRS if not os.path.lexists(d)]
        self.made_dirs.insert(0, os.path.join(NSPAWN_RUN_DIRS[0], self.name))
        self.pid1 = None
        self.proc = None
        self.layers = os.path.join(scratch, "layers")
        self.root = os.path.join(scratch, "root")
        os.mkdir(self.layers)
        os.mkdir(self.root)
        mounts = [["mount", "-t", "tmpfs", "-o", "mode=0755", "tmpfs", self.layers]]
        mounts.append(["mkdir", os.path.join(self.layers, "upper"),
                       os.path.join(self.layers, "work")])
        mounts.append(["mount", "-t", "overlay", "overlay", "-o",
                       "lowerdir=/,upperdir=%s/upper,workdir=%s/work" % (self.layers, self.layers),
                       self.root])
        for args in mounts:
            got = run(args)
            if got.returncode != 0:
                raise AssertionError("%s: %s" % (" ".join(args), output(got)))
        # Container images carry a policy-rc.d that forbids every start and
        # stop; a real host has none. Gone from the overlay only.
        policy = os.path.join(self.root, "usr", "sbin", "policy-rc.d")
        if os.path.lexists(policy):
            os.unlink(policy)
        self.console = os.path.join(scratch, "console")
        # Only the basic system: the machine's own enabled services (a
        # database, say) have no business starting in the copy.
        argv = ["systemd-nspawn", "-q", "-D", self.root, "--register=no", "--keep-unit",
                "--private-network", "-M", self.name, "--boot", "--",
                "systemd.unit=basic.target"]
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

    def path(self, inside_path):
        return os.path.join(self.root, inside_path.lstrip("/"))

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
        # The environment of a root login there, not this script's: its
        # directories and wrappers (a PWD under /tmp, which has a tmpfs of
        # its own in the container; a Python version manager's shims that
        # change back to the directory they were started in) are this
        # machine's. Entering the mount namespace starts it at the root.
        return run(["nsenter", "-t", str(self.pid1), "-a", "--"] + argv,
                   timeout=timeout, env=CONTAINER_ENV)

    def console_tail(self):
        with open(self.console, "rb") as f:
            return f.read()[-4000:].decode(errors="replace")

    def close(self):
        if self.proc is not None:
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
        for point in (self.root, self.layers):
            run(["umount", point])
        for path in self.made_dirs:
            try:
                os.rmdir(path)
            except OSError:
                pass


def send_in_container(pid1, payloads):
    """The datagrams as seen on the container's loopback, sent from a copy
    of this script that runs in the container's network namespace only.
    A run of equal payloads goes as one COUNT*HEX argument."""
    env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
    env[SEND_MARK] = e2e.netns_inode()
    args = []
    for p in payloads:
        if args and args[-1][1] == p:
            args[-1][0] += 1
        else:
            args.append([1, p])
    got = run(["nsenter", "-t", str(pid1), "-n", "--", sys.executable, os.path.abspath(__file__),
               "send"] + ["%d*%s" % (n, p.hex()) for n, p in args], env=env,
              timeout=WAIT_S * 2)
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
        for arg in hex_payloads:
            count, _, h = arg.partition("*")
            for _ in range(int(count)):
                print(net.send_udp(bytes.fromhex(h)).hex())
        sys.stdout.flush()
    finally:
        net.close()
    sys.exit(0)


def proc_status(text):
    fields = {}
    for line in text.splitlines():
        name, _, value = line.partition(":")
        fields[name] = value.strip()
    return fields


MACHINE = None
DEBS = {}
DEB_DIR = "/var/tmp/udp-sniffer-test"
UPGRADE_VERSION = "1.0.0+test1"
DROP_INS = "/run/systemd/system/udp-sniffer.service.d"
# Copies, in the container, of BUILD_DIR/deb and of the test scripts (the
# tree itself may be where the container can't see it, under /tmp).
INNER_BUILD = DEB_DIR + "/build"
INNER_SOURCE = DEB_DIR + "/source"


def start_machine():
    """The container and the packages it installs, made once for every test."""
    global MACHINE
    scratch = tempfile.mkdtemp(prefix="udp_sniffer_service_")
    try:
        debs = os.path.join(scratch, "debs")
        os.mkdir(debs)
        first = os.path.join(debs, os.path.basename(built_deb()))
        shutil.copy(built_deb(), first)
        upgrade = repack(first, UPGRADE_VERSION, debs)
        dummy_name, dummy = dummy_package(debs)
        unrelated_name, unrelated = dummy_package(debs, "unrelated-test-package")
        MACHINE = Machine(scratch)
        MACHINE.scratch = scratch
        os.makedirs(MACHINE.path(DEB_DIR))
        for key, deb in (("first", first), ("upgrade", upgrade), ("dummy", dummy),
                         ("unrelated", unrelated)):
            shutil.copy(deb, MACHINE.path(DEB_DIR))
            DEBS[key] = os.path.join(DEB_DIR, os.path.basename(deb))
        DEBS["dummy_name"] = dummy_name
        DEBS["unrelated_name"] = unrelated_name
        # For the package's own tests run in there: the whole package build
        # (source package too) and the test scripts.
        shutil.copytree(os.path.join(BUILD, "deb"), MACHINE.path(INNER_BUILD + "/deb"),
                        ignore=lambda d, names: [n for n in names
                                                 if not os.path.isfile(os.path.join(d, n))])
        shutil.copytree(os.path.join(SOURCE, "tests"), MACHINE.path(INNER_SOURCE + "/tests"),
                        ignore=shutil.ignore_patterns("__pycache__"))
    except BaseException:
        stop_machine(scratch)
        raise


def stop_machine(scratch):
    if MACHINE is not None:
        MACHINE.close()
    shutil.rmtree(scratch, ignore_errors=True)


class InContainer(unittest.TestCase):
    """Helpers for tests that run in the container."""

    @classmethod
    def setUpClass(cls):
        cls.machine = MACHINE

    def setUp(self):
        super().setUp()
        # Each test's starts are its own: an earlier test's don't count
        # towards the unit's start limit.
        self.inside(["systemctl", "reset-failed", "udp-sniffer"])

    def dpkg(self, *args):
        """dpkg in the container; fails the test when it fails."""
        got = self.inside(["dpkg"] + list(args))
        self.assertEqual(got.returncode, 0, "dpkg %s:\n%s" % (" ".join(args), output(got)))
        return output(got)

    def installed(self):
        got = self.inside(["dpkg-query", "-W", "-f=${Status}", PACKAGE])
        return got.returncode == 0 and got.stdout.split()[-1:] == [b"installed"]

    def purge_all(self):
        """No udp-sniffer in the container, as on a machine that never had it."""
        self.inside(["systemctl", "stop", "udp-sniffer"])
        self.inside(["systemctl", "reset-failed", "udp-sniffer"])
        self.inside(["dpkg", "--purge", PACKAGE])

    def exists(self, path):
        return os.path.lexists(self.machine.path(path))

    def unit_traces(self):
        """Links that enable or mask the unit, and deb-systemd-helper's notes of them."""
        got = self.inside(["find", "/etc/systemd", "/var/lib/systemd", "-name",
                           "udp-sniffer.service*"])
        return sorted(got.stdout.decode().split())

    def cursor(self):
        got = self.inside(["journalctl", "-q", "-n", "0", "--show-cursor"])
        return got.stdout.decode().strip().split("cursor: ", 1)[1]

    def journal_after(self, cursor):
        got = self.inside(["journalctl", "--no-pager", "-o", "cat", "-u", "udp-sniffer",
                           "--after-cursor=" + cursor])
        return got.stdout.decode(errors="replace")

    def drop_in(self, name, text):
        path = "%s/%s.conf" % (DROP_INS, name)
        got = self.inside(["sh", "-c", 'mkdir -p "$1" && printf "%s" "$3" > "$2"', "sh",
                           DROP_INS, path, "[Service]\n" + text])
        self.assertEqual(got.returncode, 0, output(got))
        self.addCleanup(self.inside, ["systemctl", "daemon-reload"])
        self.addCleanup(self.inside, ["rm", "-f", path])
        self.systemctl("daemon-reload")

    def wait_state(self, state):
        e2e.wait_until(lambda: self.inside(["systemctl", "show", "-p", "ActiveState", "--value",
                                            "udp-sniffer"]).stdout.strip() == state.encode(),
                       "the service to be %s" % state)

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
            found["last"] = "%s, CapEff %s" % (show.replace("\n", " "),
                                                self.status(pid).get("CapEff"))
            return self.status(pid).get("CapEff") == NO_CAPS
        try:
            e2e.wait_until(dropped, "the service to run without its capability")
        except AssertionError as e:
            raise AssertionError("%s (last seen: %s):\n%s"
                                 % (e, found.get("last"), self.journal())) from None
        return found["pid"]

    def assertUnprivileged(self, pid):
        status = self.status(pid)
        uids = status["Uid"].split()
        gids = status["Gid"].split()
        self.assertEqual(len(set(uids)), 1, status["Uid"])
        self.assertNotEqual(uids[0], "0", "runs as root")
        # The package's own system user, which DynamicUser= takes as it is.
        self.assertEqual(uids[0], str(self.uid), "not the package's system user")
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

    def rotated(self):
        """The rotated copies of the log, newest first, uncompressed."""
        names = self.inside(["ls", "-1", LOG_DIR + "/"]).stdout.decode().split()
        numbers = sorted(int(m.group(1)) for m in
                         (re.fullmatch(r"log\.txt\.([0-9]+)\.gz", n) for n in names) if m)
        return [gzip.decompress(self.read(ROTATED % n)) for n in numbers]

    def capture(self, payloads, before=b""):
        """Sends `payloads`; the log must then hold `before` and their reports."""
        want = before + b"".join(ref.udp_report(d)
                                 for d in send_in_container(self.machine.pid1, payloads))
        e2e.wait_until(lambda: len(self.read(LOG) or b"") >= len(want),
                       "the service's log to hold %d bytes" % len(want))
        self.assertFileEqual(LOG, want)
        return want



class ServiceTest(InContainer):
    """The package installed in the container: the service it ships."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        self = cls("test_installed_unit_verifies")
        self.purge_all()
        got = cls.machine.inside(["dpkg", "-i", DEBS["first"]])
        if got.returncode != 0:
            raise AssertionError("dpkg -i failed:\n%s" % output(got))
        cls.install_output = output(got)
        cls.after_install = [cls.machine.inside(["systemctl", "is-enabled", "udp-sniffer"]),
                             cls.machine.inside(["systemctl", "is-active", "udp-sniffer"]),
                             cls.machine.inside(["find", "/etc/systemd", "-name",
                                                 "udp-sniffer.service*"])]
        got = cls.machine.inside(["getent", "group", GROUP])
        cls.gid = int(got.stdout.decode().split(":")[2])
        got = cls.machine.inside(["getent", "passwd", SYSTEM_USER])
        cls.uid = int(got.stdout.decode().split(":")[2])
        cls.addClassCleanup(self.purge_all)

    def test_failed_rotation_keeps_the_log(self):
        """When the previous run's log can't be rotated, the start fails and
        the monitor, which would empty log.txt, never runs. Here the copy
        meets a file-size limit set far below the log's size."""
        self.systemctl("start", "udp-sniffer")
        self.wait_capturing()
        kept = self.capture([b"to be kept", b"k" * 3000])
        self.systemctl("stop", "udp-sniffer")
        self.addCleanup(self.inside, ["systemctl", "reset-failed", "udp-sniffer"])
        self.addCleanup(self.inside, ["systemctl", "stop", "udp-sniffer"])
        self.drop_in("small-files", "LimitFSIZE=1K\nRestart=no\n")
        rotated = self.rotated()
        cursor = self.cursor()
        got = self.inside(["systemctl", "start", "udp-sniffer"])
        self.assertNotEqual(got.returncode, 0, "the start went ahead")
        self.assertFileEqual(LOG, kept)
        # The copies made before may have moved up a number, none is lost.
        self.assertEqual(self.rotated(), rotated)
        e2e.wait_until(lambda: "Control process exited" in self.journal_after(cursor),
                       "the failed rotation in the journal")
        self.assertEqual(self.inside(["pidof", "udp_sniffer"]).stdout, b"")

    def test_failed_start_says_its_cause_in_the_journal(self):
        """A start that fails for lack of the capability: the monitor's cause
        on standard error is in the journal, as it wrote it; standard output
        (the status line, and "Socket Error" with it) never is."""
        self.addCleanup(self.inside, ["systemctl", "reset-failed", "udp-sniffer"])
        self.addCleanup(self.inside, ["systemctl", "stop", "udp-sniffer"])
        self.drop_in("no-capability", "AmbientCapabilities=\nCapabilityBoundingSet=\nRestart=no\n")
        cursor = self.cursor()
        self.systemctl("start", "udp-sniffer")
        self.wait_state("failed")
        cause = "udp_sniffer: cannot open the raw capture socket: Operation not permitted"
        e2e.wait_until(lambda: cause in self.journal_after(cursor),
                       "the cause in the journal:\n" + self.journal_after(cursor))
        journal = self.journal_after(cursor)
        self.assertIn("status=1/FAILURE", journal)
        for text in ("Socket Error", "Starting...", "TCP : "):
            with self.subTest(absent=text):
                self.assertNotIn(text, journal)

    def test_kernel_drops_are_said_in_the_journal(self):
        """Stopped while datagrams arrive, then continued: the kernel's drop
        count for its socket reaches the journal, in few lines, the last
        one the count /proc/net/raw shows; no status line does."""
        self.systemctl("start", "udp-sniffer")
        self.addCleanup(self.inside, ["systemctl", "stop", "udp-sniffer"])
        pid = self.wait_capturing()
        cursor = self.cursor()
        self.assertEqual(self.inside(["kill", "-STOP", str(pid)]).returncode, 0)
        continued = []

        def cont():
            if not continued:
                self.inside(["kill", "-CONT", str(pid)])
        self.addCleanup(cont)
        # Far more than its socket's queue holds while nobody reads it (at
        # most some 11,000 of these in the largest queue it may ask for).
        send_in_container(self.machine.pid1, [b"d" * 64] * 20000)
        self.assertEqual(self.inside(["kill", "-CONT", str(pid)]).returncode, 0)
        continued.append(True)
        found = {}

        def settled():
            journal = self.journal_after(cursor).encode()
            found["lines"] = [int(n) for n in e2e.DROP_LINE.findall(journal)]
            found["drops"] = self.socket_drops(pid)
            return found["lines"][-1:] == [found["drops"]] and found["drops"] > 0
        try:
            e2e.wait_until(settled, "the journal's last drop line to equal the socket's drops")
        except AssertionError as e:
            raise AssertionError("%s (lines %s, drops %s):\n%s"
                                 % (e, found.get("lines"), found.get("drops"),
                                    self.journal_after(cursor))) from None
        print("drop lines in the journal: %s; the socket's drops: %d"
              % (found["lines"], found["drops"]), flush=True)
        self.assertLessEqual(len(found["lines"]), 10, found["lines"])
        self.assertNotIn("TCP : ", self.journal_after(cursor))

    def socket_drops(self, pid):
        """The last column of /proc/net/raw (the container's) for the
        monitor's capture socket."""
        fds = self.inside(["ls", "-l", "/proc/%d/fd" % pid]).stdout.decode()
        inodes = set(re.findall(r"socket:\[(\d+)\]", fds))
        # The container's network namespace is its first process's.
        drops = [n for inode, n in e2e.raw_udp_sockets(self.machine.pid1).items()
                 if inode in inodes]
        return drops[0] if len(drops) == 1 else -1

    def test_running_unit_has_the_hardened_settings(self):
        """The settings that keep the service's streams, stop and files in
        bounds, as systemd reads them from the installed unit."""
        want = {"SyslogLevelPrefix": "no", "LogRateLimitIntervalUSec": "1min",
                "LogRateLimitBurst": "180", "TimeoutStopUSec": "5s",
                "LimitFSIZE": str(8 << 30), "StandardOutput": "null",
                "StandardError": "journal"}
        got = self.systemctl("show", "-p", ",".join(sorted(want)), "udp-sniffer")
        props = dict(line.split("=", 1) for line in got.splitlines())
        self.assertEqual(props, want)
        for name in ("ExecCondition", "ExecStartPost", "ExecReload", "ExecStop", "ExecStopPost"):
            with self.subTest(no=name):
                self.assertEqual(self.systemctl("show", "-p", name, "--value", "udp-sniffer"), "")
        # Every command but ExecStart runs without capabilities: through
        # setpriv, which takes the inherited and ambient sets away.
        pre = self.systemctl("show", "-p", "ExecStartPre", "--value", "udp-sniffer")
        argv = re.findall(r"argv\[\]=([^;]*);", pre)
        self.assertEqual(len(argv), 1, pre)
        self.assertEqual(argv[0].split()[:4], ["/usr/bin/setpriv", "--inh-caps=-all",
                                               "--ambient-caps=-all", "--"], pre)
        start = self.systemctl("show", "-p", "ExecStart", "--value", "udp-sniffer")
        self.assertEqual(re.findall(r"argv\[\]=([^;]*);", start), ["/usr/bin/udp_sniffer "])
        got = self.inside(["systemd-analyze", "security", "--no-pager", "udp-sniffer"])
        found = re.findall(r"Overall exposure level for udp-sniffer\.service: (\d+\.\d+)",
                           got.stdout.decode())
        self.assertEqual(len(found), 1, output(got))
        self.assertLessEqual(float(found[0]), MAX_EXPOSURE, output(got))

    def give_memory_controller(self):
        """On a host with cgroup v1, systemd-nspawn mounts the memory
        hierarchy read-only in the container, where systemd then sets no
        bound; made writable (in the container's mounts only) and systemd
        re-executed, it sets it as on a host."""
        got = self.inside(["findmnt", "-n", "-o", "FSTYPE,OPTIONS", "/sys/fs/cgroup/memory"])
        fields = got.stdout.decode().split()
        if got.returncode != 0 or fields[0] != "cgroup" or "ro" not in fields[1].split(","):
            return
        for argv in (["mount", "-o", "remount,bind,rw", "/sys/fs/cgroup/memory"],
                     ["systemctl", "daemon-reexec"]):
            got = self.inside(argv)
            self.assertEqual(got.returncode, 0, output(got))

    def memory_bound_in_force(self):
        """The bound as the service's cgroup holds it (cgroup v2's
        memory.max, or v1's memory.limit_in_bytes), or None where the
        container's systemd was given no memory controller to set it in."""
        group = self.systemctl("show", "-p", "ControlGroup", "--value", "udp-sniffer")
        for path, peak in (("/sys/fs/cgroup%s/memory.max" % group, "memory.peak"),
                           ("/sys/fs/cgroup/memory%s/memory.limit_in_bytes" % group,
                            "memory.max_usage_in_bytes")):
            text = self.read(path)
            if text is not None:
                used = self.read(os.path.join(os.path.dirname(path), peak))
                return text.decode().strip(), used and used.decode().strip()
        return None, None

    def test_memory_is_bounded(self):
        """The unit's memory bound is in force under systemd, with room
        over what the monitor itself takes under a flood of the largest and
        of ordinary datagrams (its resident peak, VmHWM), which is at most
        a quarter of it; the flood ends with the monitor still running."""
        self.assertEqual(self.systemctl("show", "-p", "MemoryMax", "--value", "udp-sniffer"),
                         str(MEMORY_MAX))
        self.give_memory_controller()
        self.systemctl("start", "udp-sniffer")
        self.addCleanup(self.inside, ["systemctl", "stop", "udp-sniffer"])
        pid = self.wait_capturing()
        # The container's /var/log is on tmpfs, where the log is memory too:
        # a flood whose log stays well below the bound.
        send_in_container(self.machine.pid1, [b"m" * 1400] * 3000 + [b"L" * 65000] * 40)
        e2e.wait_until(lambda: len(self.read(LOG) or b"") > 0, "reports in the log")
        status = self.status(pid)
        if "VmHWM" not in status:
            self.fail("the monitor ended under the flood:\n%s" % self.journal())
        peak_kib = int(status["VmHWM"].split()[0])
        bound, charged = self.memory_bound_in_force()
        print("monitor's resident peak %d KiB; the bound %s, the service's peak charge %s "
              "(the log's page cache included)" % (peak_kib, bound, charged), flush=True)
        self.assertEqual(self.systemctl("show", "-p", "MainPID", "--value", "udp-sniffer"),
                         str(pid), "the monitor ended under the flood")
        self.assertLessEqual(peak_kib * 1024 * 4, MEMORY_MAX)
        if bound is None:
            self.skipTest("the container's systemd has no memory controller to bound it in")
        self.assertEqual(bound, str(MEMORY_MAX))

    def test_installing_neither_enables_nor_starts(self):
        enabled, active, links = [got.stdout.decode().strip() for got in self.after_install]
        self.assertEqual((enabled, active, links), ("disabled", "inactive", ""))
        # deb-systemd-invoke itself chose not to start it, not a policy-rc.d.
        self.assertIn("udp-sniffer.service is a disabled or a static unit, not starting it",
                      self.install_output)
        self.assertNotIn("policy-rc.d", self.install_output)

    def test_preset_keeps_it_disabled(self):
        self.systemctl("preset", "udp-sniffer")
        self.assertEqual(self.inside(["systemctl", "is-enabled", "udp-sniffer"]).stdout.strip(),
                         b"disabled")
        # Without the package's preset, the distribution's default would
        # have enabled it.
        preset = "/usr/lib/systemd/system-preset/80-udp-sniffer.preset"
        self.assertEqual(self.inside(["mv", preset, "/run/udp-sniffer.preset"]).returncode, 0)
        self.addCleanup(self.inside, ["mv", "/run/udp-sniffer.preset", preset])
        self.addCleanup(self.inside, ["systemctl", "disable", "udp-sniffer"])
        self.systemctl("preset", "udp-sniffer")
        self.assertEqual(self.inside(["systemctl", "is-enabled", "udp-sniffer"]).stdout.strip(),
                         b"enabled")

    def test_installed_unit_verifies(self):
        # The shipped file where it is installed, the manual page included.
        got = self.inside(["systemd-analyze", "verify", INSTALLED_UNIT])
        self.assertEqual((got.returncode, output(got)), (0, ""))

    def test_runs_unprivileged_and_restarts_keep_every_run(self):
        """Three runs, two restarts between them: every run's reports are
        kept, the earlier ones rotated by the package's rule."""
        self.systemctl("enable", "--now", "udp-sniffer")
        self.addCleanup(self.systemctl, "disable", "--now", "udp-sniffer")
        cursor = self.cursor()
        pid = self.wait_capturing()
        self.assertUnprivileged(pid)
        self.assertEqual(self.inside(["readlink", "/proc/%d/fd/1" % pid]).stdout.strip(),
                         b"/dev/null", "standard output is not discarded")
        earlier = self.rotated()
        first = self.capture([b"first run\n", bytes(range(256)), b""])
        self.assertUnprivileged(pid)
        self.assertNotIn("TCP : ", self.journal_after(cursor))
        # Only root reads the log.
        got = self.inside(["stat", "-L", "-c", "%a %U", "/var/log/private", LOG_DIR, LOG])
        modes = [line.split()[0] for line in got.stdout.decode().splitlines()]
        self.assertEqual(modes, ["700", "700", "600"])

        self.systemctl("restart", "udp-sniffer")
        pid = self.wait_capturing(not_pid=pid)
        self.assertFileEqual(LOG, b"")
        second = self.capture([b"second run", b"y" * 2000])
        self.systemctl("restart", "udp-sniffer")
        pid = self.wait_capturing(not_pid=pid)
        self.capture([b"third run"])
        self.assertUnprivileged(pid)
        self.assertEqual(self.rotated(), ([second, first] + earlier)[:KEPT])
        got = self.inside(["stat", "-c", "%a", ROTATED % 1, ROTATED % 2])
        self.assertEqual(got.stdout.decode().split(), ["600", "600"])
        # A run that logged nothing (a crash loop) rotates nothing.
        self.inside(["truncate", "-s", "0", LOG])
        self.systemctl("restart", "udp-sniffer")
        self.wait_capturing(not_pid=pid)
        self.assertEqual(self.rotated(), ([second, first] + earlier)[:KEPT])
        self.assertFileEqual(LOG, b"")

    def test_crash_loop_keeps_the_run_before_it(self):
        """The monitor killed by SIGSEGV as soon as it captures, again and
        again: the unit gives up after its start limit, and the run before
        the loop is still among the rotated copies. Without the limit,
        restarts five seconds apart would go on until it was rotated away."""
        # From no log and no copies, and leaving none (the last run's log
        # would be rotated at the next start): the later tests count theirs.
        forget = ["sh", "-c", 'rm -f "$1"/log.txt "$1"/log.txt.*.gz', "sh", LOG_DIR]
        self.inside(forget)
        self.addCleanup(self.inside, forget)
        self.systemctl("start", "udp-sniffer")
        self.addCleanup(self.inside, ["systemctl", "reset-failed", "udp-sniffer"])
        self.addCleanup(self.inside, ["systemctl", "stop", "udp-sniffer"])
        pid = self.wait_capturing()
        first = self.capture([b"the run before the crash loop", bytes(range(64))])
        cursor = self.cursor()
        crashes = 0
        state = {}

        def restarted_or_gave_up():
            show = self.systemctl("show", "-p", "ActiveState", "-p", "Result", "-p", "MainPID",
                                  "udp-sniffer")
            state.update(line.split("=", 1) for line in show.splitlines())
            if state["ActiveState"] == "failed":
                return True
            now = int(state["MainPID"])
            return (state["ActiveState"] == "active" and now not in (0, pid) and
                    self.status(now).get("CapEff") == NO_CAPS)
        # Bounded: one crash more than it takes to rotate the first log away.
        while crashes <= KEPT:
            self.assertEqual(self.inside(["kill", "-SEGV", str(pid)]).returncode, 0)
            crashes += 1
            e2e.wait_until(restarted_or_gave_up, "a restart or the unit giving up",
                           timeout=WAIT_S + 10)
            if state["ActiveState"] == "failed":
                break
            pid = int(state["MainPID"])
            self.capture([b"crash loop run %d" % crashes])
        print("crashes: %d, then %s (%s), %d copies kept" % (crashes, state["ActiveState"],
                                                             state["Result"], len(self.rotated())),
              flush=True)
        kept = self.rotated()
        self.assertTrue(first in kept, "the run before the crash loop was rotated away (%d "
                        "copies kept, the oldest %r...)" % (len(kept), kept[-1:][0][-60:]
                                                            if kept else b""))
        self.assertEqual(state["ActiveState"], "failed")
        self.assertIn("Start request repeated too quickly", self.journal_after(cursor))
        self.assertEqual(crashes, BURST)

    def test_rotation_of_the_live_log(self):
        self.systemctl("start", "udp-sniffer")
        self.addCleanup(self.systemctl, "stop", "udp-sniffer")
        pid = self.wait_capturing()
        before = self.rotated()
        earlier = self.capture([b"before the rotation", bytes(range(200))])
        got = self.inside(["logrotate", "-f", "-s", "/run/udp-sniffer-test.state",
                           INSTALLED_LOGROTATE])
        self.assertEqual((got.returncode, output(got)), (0, ""))
        self.assertEqual(self.rotated(), ([earlier] + before)[:KEPT])
        # From offset 0: a hole of NUL bytes in front would fail this.
        self.capture([b"after the rotation", b"x" * 1000])
        self.assertEqual(self.systemctl("show", "-p", "MainPID", "--value", "udp-sniffer"),
                         str(pid), "the rotation restarted the service")


class LifecycleTest(InContainer):
    """Install, upgrade, remove and purge under systemd, the service enabled
    and running."""

    def test_upgrade_restarts_remove_stops_purge_deletes_logs(self):
        self.purge_all()
        self.addCleanup(self.purge_all)
        self.dpkg("-i", DEBS["first"])
        self.gid = int(self.inside(["getent", "group", GROUP]).stdout.decode().split(":")[2])
        self.systemctl("enable", "--now", "udp-sniffer")
        old = self.wait_capturing()
        self.capture([b"before the upgrade"])

        self.dpkg("-i", DEBS["upgrade"])
        new = self.wait_capturing(not_pid=old)
        self.assertEqual(self.inside(["readlink", "/proc/%d/exe" % new]).stdout.strip(),
                         INSTALLED_BINARY.encode(), "not restarted on the new binary")
        self.assertEqual(self.inside(["dpkg-query", "-W", "-f=${Version}", PACKAGE]).stdout,
                         UPGRADE_VERSION.encode())
        self.assertEqual(self.systemctl("is-enabled", "udp-sniffer"), "enabled")
        self.assertEqual(self.inside(["dpkg-statoverride", "--list", INSTALLED_BINARY])
                         .stdout.decode().strip(),
                         "root %s 754 %s" % (GROUP, INSTALLED_BINARY))
        self.assertEqual(self.inside(["getcap", INSTALLED_BINARY]).stdout.decode().split()[1:],
                         ["cap_net_raw=ep"])
        self.capture([b"after the upgrade"])

        self.dpkg("--remove", PACKAGE)
        self.assertNotEqual(self.inside(["systemctl", "is-active", "udp-sniffer"])
                            .stdout.strip(), b"active", "remove left the service running")
        self.assertFalse(self.exists(INSTALLED_BINARY))
        self.assertEqual(self.inside(["pidof", "udp_sniffer"]).stdout, b"")
        self.assertEqual(self.inside(["dpkg-statoverride", "--list", INSTALLED_BINARY]).stdout,
                         b"")
        self.assertTrue(self.exists(LOG), "remove took the logs (only purge may)")

        # The README's word: after a remove the group may go.
        got = self.inside(["delgroup", "--quiet", GROUP])
        self.assertEqual(got.returncode, 0, output(got))
        text = self.dpkg("-i", DEBS["dummy"])
        self.assertNotIn("statoverride", text)
        self.dpkg("--purge", DEBS["dummy_name"])

        self.dpkg("--purge", PACKAGE)
        for path in (LOG_DIR, "/var/log/private/udp-sniffer"):
            with self.subTest(gone=path):
                self.assertFalse(self.exists(path))
        self.assertEqual(self.unit_traces(), [])


class HostCheckTest(InContainer):
    """The check that this machine is as it was after a run (see
    run_in_container), made on the container's root, where packages may be
    installed."""

    def test_others_changes_pass_the_package_left_installed_fails(self):
        self.purge_all()
        root = self.machine.path("/")
        before = tracked_state(root)
        status = self.read("/var/lib/dpkg/status")
        # Another process at work meanwhile: a package and a user of its own.
        self.addCleanup(self.inside, ["dpkg", "--purge", DEBS["unrelated_name"]])
        self.dpkg("-i", DEBS["unrelated"])
        self.addCleanup(self.inside, ["userdel", "unrelateduser"])
        got = self.inside(["useradd", "--system", "--no-create-home", "unrelateduser"])
        self.assertEqual(got.returncode, 0, output(got))
        self.assertNotEqual(self.read("/var/lib/dpkg/status"), status,
                            "dpkg's status file did not change, so nothing is shown here")
        self.assertEqual(changes(before, tracked_state(root)), [])
        # The tests' own package, left installed.
        self.addCleanup(self.purge_all)
        self.dpkg("-i", DEBS["first"])
        said = changes(before, tracked_state(root))
        print("after an install of the package: %s" % "; ".join(said)[:600], flush=True)
        parts = [line.split(" (", 1)[0] for line in said]
        self.assertIn("the project's packages in dpkg's database", parts)
        self.assertIn("the package's files and units", parts)
        self.assertRegex(said[parts.index("the project's packages in dpkg's database")],
                         r"[(] ?(.*, )?status udp-sniffer[,)]")


MOUNT_MARK = "UDP_SNIFFER_SERVICE_TEST_PARENT_MOUNTNS"
# Set for the package tests run in the container, to this machine's pid
# namespace: they refuse to run where it is their own.
THROWAWAY_MARK = "UDP_SNIFFER_THROWAWAY_ROOT"


def pid_ns():
    return str(os.stat("/proc/self/ns/pid").st_ino)


def mount_ns():
    return str(os.stat("/proc/self/ns/mnt").st_ino)


def in_private_mount_ns_or_exit():
    """Runs the script again in a mount namespace of its own, whose mounts
    (the overlay) vanish when it ends, however it ends."""
    parent = os.environ.get(MOUNT_MARK)
    if parent is None:
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        env[MOUNT_MARK] = mount_ns()
        os.execvpe("unshare", ["unshare", "--mount", "--propagation", "private", "--",
                               sys.executable, os.path.abspath(sys.argv[0])] + sys.argv[1:], env)
    if parent == mount_ns():
        print("still in the starting mount namespace; refusing to run", flush=True)
        sys.exit(1)


# What the tests here could change on this machine, were a container or
# testbed to leak: the entries of the project's packages (udp-sniffer, its
# debug symbols, the tests' own dummy package) in dpkg's database and
# override table, their files, the project's users and groups (the tests'
# own users among them), its units and their traces, the mounts the tests
# make, and the directories systemd-nspawn leaves. Only those parts of the
# shared files: another process may install packages or add users
# meanwhile, which is no fault of these tests.
OWN_PACKAGE = re.compile(r"^udp-sniffer(-.+)?$")
OWN_ACCOUNT = re.compile(r"^(_?udp-sniffer|usniff[mo][0-9]+)$")
OWN_PATHS = ["/usr/bin/udp_sniffer", "/usr/bin/udp_sniffer-pcap", "/etc/logrotate.d/udp-sniffer",
             "/var/log/udp-sniffer", "/var/log/private/udp-sniffer", "/usr/share/doc/udp-sniffer",
             "/usr/sbin/policy-rc.d"]
UNIT_DIRS = ["/etc/systemd", "/lib/systemd", "/usr/lib/systemd", "/run/systemd/system",
             "/var/lib/systemd"]
OWN_MOUNT = re.compile(r"udp_sniffer|udpsniffertest|/run/systemd/nspawn")


def dpkg_entries(root):
    """The project's packages' paragraphs in dpkg's status file, their files
    in dpkg's info directory, and the override table's lines for their files
    or users."""
    found = {}
    try:
        with open(os.path.join(root, "var/lib/dpkg/status"), "rb") as f:
            text = f.read().decode(errors="replace")
    except FileNotFoundError:
        text = ""
    for block in text.split("\n\n"):
        name = re.search(r"^Package: (\S+)$", block, re.M)
        if name and OWN_PACKAGE.match(name.group(1)):
            found["status " + name.group(1)] = block.strip()
    info = os.path.join(root, "var/lib/dpkg/info")
    for name in sorted(os.listdir(info)) if os.path.isdir(info) else []:
        if OWN_PACKAGE.match(name.split(":")[0].rsplit(".", 1)[0]):
            with open(os.path.join(info, name), "rb") as f:
                found["info " + name] = f.read()
    try:
        with open(os.path.join(root, "var/lib/dpkg/statoverride")) as f:
            found["statoverride"] = sorted(line for line in f
                                           if "udp_sniffer" in line or "udp-sniffer" in line)
    except FileNotFoundError:
        pass
    return found


def accounts(root):
    """The project's users and groups, and their memberships, in the user
    database's four files."""
    found = {}
    for name in ("passwd", "group", "shadow", "gshadow"):
        try:
            with open(os.path.join(root, "etc", name)) as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            continue
        own = []
        for line in lines:
            fields = line.split(":")
            members = fields[-1].split(",") if name in ("group", "gshadow") else []
            if OWN_ACCOUNT.match(fields[0]) or any(OWN_ACCOUNT.match(m) for m in members):
                own.append(line)
        found[name] = own
    return found


def path_state(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    if stat.S_ISLNK(st.st_mode):
        return ("link", os.readlink(path))
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            return (st.st_mode, st.st_uid, st.st_gid, f.read())
    return (st.st_mode, st.st_uid, st.st_gid)


def package_files_and_units(root):
    """The package's files, and every file or link under systemd's
    directories that names the unit (the unit itself, the links that
    enable or mask it, its drop-ins, deb-systemd-helper's notes)."""
    found = {p: path_state(os.path.join(root, p.lstrip("/"))) for p in OWN_PATHS}
    for top in UNIT_DIRS:
        for where, dirs, files in os.walk(os.path.join(root, top.lstrip("/"))):
            for name in dirs + files:
                if "udp-sniffer" in name:
                    path = os.path.join(where, name)
                    found[path[len(root.rstrip("/")):]] = path_state(path)
    return found


def own_mounts(pid):
    """The mounts in process `pid`'s mount namespace that the tests here
    make (their scratch directories, the container's): mount point, type
    and source."""
    with open("/proc/%d/mountinfo" % pid) as f:
        lines = f.read().splitlines()
    found = []
    for line in lines:
        fields = line.split()
        point, rest = fields[4], fields[fields.index("-") + 1:]
        if OWN_MOUNT.search(point) or OWN_MOUNT.search(" ".join(rest)):
            found.append((point, rest[0], rest[1]))
    return sorted(found)


def tracked_state(root="/", mount_pid=None):
    """What the tests may not leave changed, by what it is."""
    state = {"the project's packages in dpkg's database": dpkg_entries(root),
             "the project's users and groups": accounts(root),
             "the package's files and units": package_files_and_units(root)}
    if mount_pid is not None:
        state["the tests' mounts"] = own_mounts(mount_pid)
        state["systemd-nspawn's directories in /run"] = [
            d for d in NSPAWN_RUN_DIRS if os.path.lexists(os.path.join(root, d.lstrip("/")))]
    return state


def changes(before, after):
    """What differs, part by part, with the entries that do."""
    said = []
    for part, was in before.items():
        now = after[part]
        if now == was:
            continue
        if isinstance(was, dict):
            keys = sorted(k for k in set(was) | set(now) if was.get(k) != now.get(k))
        else:
            keys = sorted(set(map(str, was)) ^ set(map(str, now)))
        said.append("%s (%s)" % (part, ", ".join(keys)))
    return said


def starting_mount_ns_pid():
    """A process in the mount namespace this script was started in: its
    parent (flock, or the test runner), which the re-run in a namespace of
    its own (see main) keeps."""
    parent = os.getppid()
    if str(os.stat("/proc/%d/ns/mnt" % parent).st_ino) != os.environ.get(MOUNT_MARK):
        raise AssertionError("the parent process is not in the starting mount namespace")
    return parent


def leftover_processes():
    """Processes the tests started that are still running: this script is
    their subreaper (see run_in_container), so that even one whose parent
    ended is its child. One left would keep a container's namespaces.
    Those that ended are reaped first."""
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                break
        except ChildProcessError:
            break
    left = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                name, fields = f.read().rsplit(")", 1)
        except OSError:
            continue
        if int(fields.split()[1]) == os.getpid():
            left.append("%s %s" % (entry, name.split("(", 1)[1]))
    return left


def run_package_tests_inside():
    """test_package.py's `installed` mode (dpkg -i, users of its own) in the
    container, where it checks it is."""
    env = ["env", "%s=%s" % (THROWAWAY_MARK, pid_ns()), "PYTHONDONTWRITEBYTECODE=1"]
    got = MACHINE.inside(env + ["python3", INNER_SOURCE + "/tests/install/test_package.py",
                                INNER_BUILD, "installed", "-v"], timeout=TIMEOUT_S * 3)
    print(output(got), flush=True)
    return got.returncode == 0


TESTBED_LOCK = "/tmp/udp_sniffer_testbed.lock"


def testbed_lower():
    """The minimal root the package's own tests run on: Essential packages
    and apt, nothing else (tools/testbed.sh), made once into BUILD_DIR/testbed
    and reused by later runs."""
    arch = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
    got = run(["flock", TESTBED_LOCK, "sh", os.path.join(SOURCE, "tools", "testbed.sh"),
               os.path.join(BUILD, "testbed"), "autopkgtest-" + arch], timeout=TIMEOUT_S * 3)
    if got.returncode != 0:
        raise AssertionError("tools/testbed.sh failed:\n%s" % output(got))
    return got.stdout.decode().split()[-1]


class Testbed:
    """A throwaway copy of the minimal root (an overlay, a tmpfs above) made
    ready for tests/install/virt_testbed.py as a container runtime would
    make it: the few devices a container gets, /sys, an empty /run, and this
    machine's resolver, so that apt reaches the archive. The mounts are in
    this script's own mount namespace (see main), so they go when it ends."""

    def __init__(self, lower, scratch):
        self.layers = os.path.join(scratch, "layers")
        self.root = os.path.join(scratch, "root")
        os.mkdir(self.layers)
        os.mkdir(self.root)
        self.mounted = []
        try:
            self.mount(["-t", "tmpfs", "-o", "mode=0755", "tmpfs"], self.layers)
            os.mkdir(os.path.join(self.layers, "upper"))
            os.mkdir(os.path.join(self.layers, "work"))
            self.mount(["-t", "overlay", "-o", "lowerdir=%s,upperdir=%s/upper,workdir=%s/work"
                        % (lower, self.layers, self.layers), "overlay"], self.root)
            dev = self.path("/dev")
            for name in ("null", "zero", "full", "random", "urandom", "tty"):
                node = os.path.join(dev, name)
                if os.path.lexists(node):
                    os.unlink(node)
                open(node, "w").close()
                self.mount(["--bind", "/dev/" + name], node)
            for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                                 ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2"),
                                 ("ptmx", "pts/ptmx")):
                if os.path.lexists(os.path.join(dev, name)):
                    os.unlink(os.path.join(dev, name))
                os.symlink(target, os.path.join(dev, name))
            for sub in ("pts", "shm"):
                os.makedirs(os.path.join(dev, sub), exist_ok=True)
            self.mount(["-t", "devpts", "-o", "newinstance,ptmxmode=0666,mode=0620,gid=5",
                        "devpts"], os.path.join(dev, "pts"))
            self.mount(["-t", "tmpfs", "-o", "mode=1777", "tmpfs"], os.path.join(dev, "shm"))
            self.mount(["--rbind", "/sys"], self.path("/sys"))
            self.mount(["-t", "tmpfs", "-o", "mode=0755", "tmpfs"], self.path("/run"))
            os.mkdir(self.path("/run/lock"), 0o1777)
            resolv = self.path("/etc/resolv.conf")
            if os.path.lexists(resolv):
                os.unlink(resolv)
            shutil.copyfile("/etc/resolv.conf", resolv)
        except BaseException:
            self.close()
            raise

    def mount(self, args, where):
        got = run(["mount"] + args + [where])
        if got.returncode != 0:
            raise AssertionError("mount %s %s: %s" % (" ".join(args), where, output(got)))
        self.mounted.append(where)

    def path(self, inside_path):
        return os.path.join(self.root, inside_path.lstrip("/"))

    def close(self):
        # Everything else is mounted beneath these two.
        for where in (self.root, self.layers):
            if where in self.mounted:
                run(["umount", "-R", where])
        self.mounted = []


def run_autopkgtest_on_testbed():
    """The package's own tests (debian/tests) run by autopkgtest on a copy of
    the minimal root: it installs there the package and what the tests
    declare they need, so a tool they use but don't declare is missing,
    as on any other testbed."""
    deb = glob.glob(os.path.join(BUILD, "deb", "udp-sniffer_*.deb"))
    dsc = glob.glob(os.path.join(BUILD, "deb", "udp-sniffer_*.dsc"))
    if len(deb) != 1 or len(dsc) != 1:
        print("expected one .deb and one .dsc from the package build, found %s %s"
              % (deb, dsc), flush=True)
        return False
    lower = testbed_lower()
    scratch = tempfile.mkdtemp(prefix="udp_sniffer_autopkgtest_")
    try:
        # The source tree unpacked here, not in the testbed: unpacking it
        # there would take dpkg-dev, and with it tools the tests don't
        # declare.
        source = os.path.join(scratch, "source")
        got = run(["dpkg-source", "--no-check", "-x", dsc[0], source])
        if got.returncode != 0:
            print("dpkg-source -x: %s" % output(got), flush=True)
            return False
        passed = True
        # As it is, and as a container that withholds CAP_NET_ADMIN (a
        # default systemd-nspawn) runs it: there the tests that need a
        # network namespace can't set up and are skipped, each as "SKIP
        # exit status 77 and marked as skippable", and autopkgtest ends with
        # status 2 (some skipped): the confined monitor's own test needs no
        # namespace and passes either way.
        for n, (prefix, status, want) in enumerate(
                (([], 0, "PASS"), (["setpriv", "--bounding-set=-net_admin", "--"], 2, "SKIP"))):
            where = os.path.join(scratch, "run%d" % n)
            os.mkdir(where)
            testbed = Testbed(lower, where)
            try:
                got = run(prefix + ["autopkgtest", "--apt-upgrade", "--output-dir",
                                    os.path.join(where, "out"), deb[0], source + "/", "--",
                                    sys.executable, os.path.join(HERE, "virt_testbed.py"),
                                    testbed.root], timeout=TIMEOUT_S * 5)
            finally:
                testbed.close()
            text = output(got)
            print(text[-20000:], flush=True)
            results = dict(line.split()[:2] for line in text.splitlines()
                           if line.startswith(("e2e ", "group ", "confined ")))
            print("%sresults: %s, status %d" % (" ".join(prefix) + ": " if prefix else "",
                                                results, got.returncode), flush=True)
            expected = {"e2e": want, "group": want, "confined": "PASS"}
            if (got.returncode, results) != (status, expected):
                passed = False
        return passed
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def run_in_container(mode):
    PR_SET_CHILD_SUBREAPER = 36
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1)
    mount_pid = starting_mount_ns_pid()
    before = tracked_state(mount_pid=mount_pid)
    if mode == "autopkgtest":
        passed = run_autopkgtest_on_testbed()
    else:
        passed = run_with_machine(mode)
    # This machine is as it was: every install, user and group was the
    # container's or the testbed's, and nothing of theirs runs on.
    changed = changes(before, tracked_state(mount_pid=mount_pid))
    left = leftover_processes()
    if left:
        changed.append("processes still running (%s)" % ", ".join(left))
    if changed:
        print("this machine changed: %s" % "; ".join(changed), flush=True)
        return False
    return passed


def run_with_machine(mode):
    try:
        start_machine()
        if mode == "systemd":
            suite = unittest.TestSuite()
            for case in (ServiceTest, LifecycleTest, HostCheckTest):
                suite.addTests(unittest.defaultTestLoader.loadTestsFromTestCase(case))
            passed = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
        else:
            passed = run_package_tests_inside()
    finally:
        stop_machine(MACHINE.scratch if MACHINE is not None else "")
    return passed


def main():
    global BUILD
    if len(sys.argv) >= 2 and sys.argv[1] == "send":
        send_main(sys.argv[2:])
    modes = ("offline", "systemd", "installed", "autopkgtest")
    if len(sys.argv) < 3 or sys.argv[2] not in modes:
        print("usage: %s BUILD_DIR %s [unittest options]" % (sys.argv[0], "|".join(modes)),
              flush=True)
        sys.exit(2)
    mode = sys.argv[2]
    if mode != "offline":
        if os.geteuid() != 0:
            print("SKIPPED: booting a container on an overlay of / needs root; "
                  "euid is %d" % os.geteuid(), flush=True)
            sys.exit(SKIP)
        in_private_mount_ns_or_exit()
    BUILD = os.path.abspath(sys.argv.pop(1))
    sys.argv.pop(1)
    if mode != "offline":
        sys.exit(0 if run_in_container(mode) else 1)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(OfflineTest)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
