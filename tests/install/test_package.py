#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Debian package checks: the package CPack builds from this build tree holds
exactly the program and its manual page, with the control fields a user of
dpkg expects, and the packaged program runs.

    python3 tests/install/test_package.py BUILD_DIR contents   # any user
    python3 tests/install/test_package.py BUILD_DIR root       # root, else SKIPPED (77)

`root` runs the packaged binary as root and, after `setcap cap_net_raw+ep`,
as the user nobody, each in a private network namespace of its own, and
checks that it opens its capture socket.
"""

import sys

sys.dont_write_bytecode = True

import glob  # noqa: E402
import os  # noqa: E402
import shutil  # noqa: E402
import stat  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import sniffer_e2e as e2e  # noqa: E402

SKIP = 77
TIMEOUT_S = 300
NOBODY = 65534
BUILD = None
FILES = {"usr/sbin/udp_sniffer": 0o755, "usr/share/man/man8/udp_sniffer.8": 0o644}
DIRS = {"usr/", "usr/sbin/", "usr/share/", "usr/share/man/", "usr/share/man/man8/"}


def run(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=TIMEOUT_S, **kw)


def project_version():
    with open(os.path.join(BUILD, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("CMAKE_PROJECT_VERSION:"):
                return line.split("=", 1)[1].strip()
    raise AssertionError("no CMAKE_PROJECT_VERSION in CMakeCache.txt")


class Package:
    """Builds the .deb into a scratch directory (the same configuration
    `make package` uses) and unpacks it into a scratch root."""

    def __init__(self):
        self.scratch = tempfile.mkdtemp(prefix="udp_sniffer_package_")
        try:
            self.build()
        except BaseException:
            self.close()
            raise

    def build(self):
        # The unpacked program must be reachable by the user nobody.
        os.chmod(self.scratch, 0o755)
        out = os.path.join(self.scratch, "out")
        made = run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                    "-B", out])
        if made.returncode != 0:
            raise AssertionError("cpack failed:\n%s%s" % (made.stdout.decode(),
                                                         made.stderr.decode()))
        debs = glob.glob(os.path.join(out, "*.deb"))
        if len(debs) != 1:
            raise AssertionError("expected one .deb, found %s" % debs)
        self.deb = debs[0]
        self.root = os.path.join(self.scratch, "root")
        unpacked = run(["dpkg", "-x", self.deb, self.root])
        if unpacked.returncode != 0:
            raise AssertionError("dpkg -x failed: %s" % unpacked.stderr.decode())
        self.binary = os.path.join(self.root, "usr", "sbin", "udp_sniffer")

    def field(self, name):
        got = run(["dpkg-deb", "-f", self.deb, name])
        return got.stdout.decode().strip()

    def close(self):
        shutil.rmtree(self.scratch, ignore_errors=True)


def package_fixture(case):
    pkg = Package()
    case.addClassCleanup(pkg.close)
    return pkg


def unprivileged_cwd(pkg):
    """A fresh working directory the user nobody can write in."""
    cwd = tempfile.mkdtemp(prefix="cwd_", dir=pkg.scratch)
    os.chmod(cwd, 0o777)
    return cwd


class ContentsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pkg = package_fixture(cls)

    def test_control_fields(self):
        arch = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
        for name, want in (("Package", "udp-sniffer"), ("Version", project_version()),
                           ("Section", "net"), ("Priority", "optional"),
                           ("Architecture", arch)):
            with self.subTest(field=name):
                self.assertEqual(self.pkg.field(name), want)
        self.assertRegex(self.pkg.field("Maintainer"), r"^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
        # The binary is linked against the C library; dpkg-shlibdeps must have said so.
        self.assertRegex(self.pkg.field("Depends"), r"(^|, )libc6 \(>= [0-9.]+\)")
        self.assertTrue(self.pkg.field("Description").startswith("count and log the UDP"))

    def test_holds_exactly_the_program_and_its_manual_page(self):
        listed = run(["dpkg-deb", "--fsys-tarfile", self.pkg.deb])
        self.assertEqual(listed.returncode, 0)
        tar = run(["tar", "-t"], input=listed.stdout)
        names = {n[2:] if n.startswith("./") else n
                 for n in tar.stdout.decode().split("\n") if n not in ("", "./")}
        self.assertEqual(sorted(names), sorted(set(FILES) | DIRS))
        for rel, mode in FILES.items():
            with self.subTest(file=rel):
                st = os.stat(os.path.join(self.pkg.root, rel))
                self.assertEqual(stat.S_IMODE(st.st_mode), mode)
        with open(os.path.join(self.pkg.root, "usr/share/man/man8/udp_sniffer.8"), "rb") as got, \
                open(os.path.join(SOURCE, "doc", "udp_sniffer.8"), "rb") as want:
            self.assertEqual(got.read(), want.read())

    def test_runs_without_privilege(self):
        """Unprivileged, the packaged program announces itself, fails to open
        the socket, and has already emptied log.txt."""
        cwd = unprivileged_cwd(self.pkg)
        log = os.path.join(cwd, "log.txt")
        with open(log, "wb") as f:
            f.write(b"a log from an earlier run")
        os.chmod(log, 0o666)
        argv = [self.pkg.binary]
        if os.geteuid() == 0:
            argv = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                    "--clear-groups", "--inh-caps=-all", "--"] + argv
        got = run(argv, cwd=cwd, stdin=subprocess.DEVNULL)
        self.assertEqual((got.returncode, got.stdout, got.stderr),
                         (1, b"Starting...\nSocket Error\n", b""))
        with open(log, "rb") as f:
            self.assertEqual(f.read(), b"")


def raw_udp_inodes_of(pid):
    """Inodes of the raw sockets for protocol 17 in the network namespace of `pid`."""
    inodes = set()
    try:
        with open("/proc/%d/net/raw" % pid) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[1].endswith(":0011"):
                    inodes.add(fields[9])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return inodes


class RunsAsRootTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pkg = package_fixture(cls)

    def start_in_private_netns(self, prefix, cwd):
        out_path = os.path.join(cwd, "..", os.path.basename(cwd) + ".stdout")
        with open(out_path, "wb") as out:
            # unshare execs the command in place, so the pid is the monitor's.
            proc = subprocess.Popen(["unshare", "--net", "--"] + prefix + [self.pkg.binary],
                                    cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT, close_fds=True,
                                    preexec_fn=e2e.die_with_parent)

        def stop():
            if proc.poll() is None:
                proc.kill()
            proc.wait(timeout=e2e.WAIT_S)
        self.addCleanup(stop)

        def stdout():
            with open(out_path, "rb") as f:
                return f.read()
        return proc, stdout

    def check_captures(self, prefix):
        cwd = unprivileged_cwd(self.pkg)
        proc, stdout = self.start_in_private_netns(prefix, cwd)
        e2e.wait_until(lambda: e2e.socket_inodes(proc.pid) & raw_udp_inodes_of(proc.pid),
                       "the packaged monitor's raw socket for protocol 17", alive=proc)
        e2e.wait_until(lambda: stdout() == b"Starting...\n", "Starting... on stdout",
                       alive=proc)
        self.assertIsNone(proc.poll(), "the monitor ended: %r" % stdout())
        with open(os.path.join(cwd, "log.txt"), "rb") as f:
            self.assertEqual(f.read(), b"")

    def test_as_root(self):
        self.check_captures([])

    def test_as_nobody_with_cap_net_raw(self):
        """The way the manual page says to run it without root."""
        got = run(["setcap", "cap_net_raw+ep", self.pkg.binary])
        self.assertEqual(got.returncode, 0, got.stderr)
        self.addCleanup(run, ["setcap", "-r", self.pkg.binary])
        self.check_captures(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                             "--clear-groups", "--inh-caps=-all", "--"])


def main():
    global BUILD
    if len(sys.argv) < 3 or sys.argv[2] not in ("contents", "root"):
        print("usage: %s BUILD_DIR contents|root [unittest options]" % sys.argv[0], flush=True)
        sys.exit(2)
    BUILD = os.path.abspath(sys.argv.pop(1))
    mode = sys.argv.pop(1)
    if mode == "root" and os.geteuid() != 0:
        print("SKIPPED: running the packaged monitor with its privilege needs root "
              "(a private network namespace, setcap and setpriv); euid is %d" % os.geteuid(),
              flush=True)
        sys.exit(SKIP)
    case = ContentsTest if mode == "contents" else RunsAsRootTest
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(case)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
