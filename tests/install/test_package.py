#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Debian package checks: the package `make package` builds (CTest builds it
into BUILD_DIR/deb first) holds exactly the program, its manual page,
copyright, changelog, service, preset and logrotate rule, passes lintian,
the packaged program runs, and two builds give the same bytes.

    sh tools/build-package.sh BUILD_DIR/deb                        # first
    python3 tests/install/test_package.py BUILD_DIR contents      # any user
    python3 tests/install/test_package.py BUILD_DIR reproducible  # any user
    python3 tests/install/test_package.py BUILD_DIR root          # root, else SKIPPED (77)
    flock /tmp/udp_sniffer_dpkg.lock \
      python3 tests/install/test_service.py BUILD_DIR installed   # root, else SKIPPED (77)

`reproducible` builds the packages twice more from two copies of the tree
at other paths, one laid out and built under umask 002, and compares the
three .deb files byte for byte.

`root` runs the unpacked binary as root and, after `setcap cap_net_raw+ep`,
as the user nobody, each in a private network namespace of its own, and
checks that it opens its capture socket.

`group` (BUILD_DIR is not used: give -) checks the member and non-member of
the group against the package installed (debian/tests/group, which
autopkgtest runs, installs it first).

`installed` installs the package with dpkg and makes users, so it runs only
in the throwaway container test_service.py boots (`installed` mode there),
and refuses to run anywhere else: group, owner, mode and capability of the
binary, a member of the group capturing, a non-member refused, an
administrator's owner and mode kept with the capability following them, a
failed setcap, the owner and mode forgotten on remove.
"""

import sys

sys.dont_write_bytecode = True

import glob  # noqa: E402
import grp  # noqa: E402
import gzip  # noqa: E402
import os  # noqa: E402
import pwd  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import stat  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import tarfile  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import reference_report as ref  # noqa: E402
import sniffer_e2e as e2e  # noqa: E402
sys.path.insert(0, HERE)
from tree_version import release_version, tree_version  # noqa: E402

SKIP = 77
TIMEOUT_S = 300
NOBODY = 65534
BUILD = None
BINARY = "usr/bin/udp_sniffer"
PAGE = "usr/share/man/man8/udp_sniffer.8.gz"
DOC = "usr/share/doc/udp-sniffer/"
SERVICE = "lib/systemd/system/udp-sniffer.service"
LOGROTATE = "etc/logrotate.d/udp-sniffer"
PRESET = "usr/lib/systemd/system-preset/80-udp-sniffer.preset"
# The documentation an administrator looks for, and where it comes from.
DOCS = {DOC + "README.Debian.gz": "debian/udp-sniffer.README.Debian",
        DOC + "README.md.gz": "README.md", DOC + "package.md.gz": "doc/package.md"}
CONVERTER = "usr/bin/udp_sniffer-pcap"
CONVERTER_PAGE = "usr/share/man/man1/udp_sniffer-pcap.1.gz"
FILES = {BINARY: 0o755, PAGE: 0o644, CONVERTER: 0o755, CONVERTER_PAGE: 0o644,
         DOC + "copyright": 0o644, DOC + "changelog.Debian.gz": 0o644,
         "usr/share/lintian/overrides/udp-sniffer": 0o644, SERVICE: 0o644, LOGROTATE: 0o644,
         PRESET: 0o644}
FILES.update({name: 0o644 for name in DOCS})
# Every directory that leads to them.
DIRS = {"/".join(f.split("/")[:i]) + "/" for f in FILES for i in range(1, f.count("/") + 1)}
GROUP = "udp-sniffer"


def run(args, **kw):
    return subprocess.run(args, capture_output=True, timeout=TIMEOUT_S, **kw)


def read_file(path):
    with open(path, "rb") as f:
        return f.read()


def deb822(text):
    """Paragraphs of a Debian control-style file, as dicts; a field's
    continuation lines are joined to it with their leading space removed
    and "." lines made empty."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        fields = {}
        name = None
        for line in block.split("\n"):
            if line.startswith((" ", "\t")):
                rest = line[1:]
                fields[name] += "\n" + ("" if rest == "." else rest)
            else:
                name, _, value = line.partition(":")
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def changelog_version():
    """The top entry's version in the tree's debian/changelog."""
    got = run(["dpkg-parsechangelog", "-l", os.path.join(SOURCE, "debian", "changelog"),
               "-S", "Version"])
    return got.stdout.decode().strip()


def package_version():
    """The tree's version with the changelog's Debian revision."""
    return "%s-%s" % (tree_version(SOURCE), changelog_version().rpartition("-")[2])


def built(pattern, where=None):
    """The one file of the package build in `where` (BUILD_DIR/deb) that
    matches `pattern`."""
    found = glob.glob(os.path.join(where or os.path.join(BUILD, "deb"), pattern))
    if len(found) != 1:
        raise AssertionError("expected one %s from the package build, found %s"
                             % (pattern, found))
    return found[0]


class Package:
    """The .deb of the package build, unpacked into a scratch root where a
    file capability given to the program takes effect (when there is one)."""

    def __init__(self):
        where, self.no_caps = e2e.capability_dir()
        self.scratch = tempfile.mkdtemp(prefix="udp_sniffer_package_", dir=where)
        try:
            self.unpack()
        except BaseException:
            self.close()
            raise

    def unpack(self):
        # The unpacked program must be reachable by the user nobody.
        os.chmod(self.scratch, 0o755)
        self.deb = built("udp-sniffer_*.deb")
        self.changes = built("udp-sniffer_*.changes")
        self.root = os.path.join(self.scratch, "root")
        unpacked = run(["dpkg", "-x", self.deb, self.root])
        if unpacked.returncode != 0:
            raise AssertionError("dpkg -x failed: %s" % unpacked.stderr.decode())
        self.binary = os.path.join(self.root, BINARY)

    def read(self, rel):
        return read_file(os.path.join(self.root, rel))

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
        for name, want in (("Package", "udp-sniffer"), ("Version", package_version()),
                           ("Section", "net"), ("Architecture", arch)):
            with self.subTest(field=name):
                self.assertEqual(self.pkg.field(name), want)
        # debian/control leaves it to the default, which a newer dpkg writes.
        self.assertIn(self.pkg.field("Priority"), ("", "optional"))
        self.assertRegex(self.pkg.field("Maintainer"), r"^[^<>]+ <[^<>@ ]+@[^<>@ ]+>$")
        # The binary is linked against the C library; dpkg-shlibdeps must have said so.
        self.assertRegex(self.pkg.field("Depends"), r"(^|, )libc6 \(>= [0-9.]+\)")
        self.assertTrue(self.pkg.field("Description").startswith("count and log the UDP"))

    def test_depends_on_what_the_maintainer_scripts_run(self):
        depends = [d.strip() for d in self.pkg.field("Depends").split(",")]
        for name in ("adduser", "libcap2-bin", "logrotate"):
            with self.subTest(package=name):
                self.assertIn(name, depends)

    def test_holds_exactly_its_files(self):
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
        for rel, source in ((SERVICE, "debian/udp-sniffer.service"),
                            (LOGROTATE, "debian/udp-sniffer.logrotate"),
                            (PRESET, "debian/80-udp-sniffer.preset")):
            with self.subTest(file=rel):
                self.assertEqual(self.pkg.read(rel), read_file(os.path.join(SOURCE, source)))

    def test_rotation_rule_is_a_conffile(self):
        control = tempfile.mkdtemp(prefix="control_", dir=self.pkg.scratch)
        got = run(["dpkg-deb", "--control", self.pkg.deb, control])
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(read_file(os.path.join(control, "conffiles")),
                         b"/" + LOGROTATE.encode() + b"\n")

    def assertGzipN(self, rel):
        """Compressed by gzip -9n: no file name and no time stamp in the
        header (so the same input gives the same bytes), best compression."""
        head = self.pkg.read(rel)[:10]
        self.assertEqual(head[:3], b"\x1f\x8b\x08", "%s is not gzip" % rel)
        self.assertEqual(head[3] & 0x08, 0, "%s stores a file name" % rel)
        self.assertEqual(head[4:8], b"\0\0\0\0", "%s stores a time stamp" % rel)
        self.assertEqual(head[8], 2, "%s is not compressed with -9" % rel)

    def test_manual_page_is_the_configured_page_gzipped(self):
        self.assertGzipN(PAGE)
        page = gzip.decompress(self.pkg.read(PAGE))
        self.assertEqual(page, read_file(os.path.join(BUILD, "doc", "udp_sniffer.8")))
        th = next(line for line in page.split(b"\n") if line.startswith(b".TH "))
        # The version as the footer's source, as the page from the tree has it.
        self.assertRegex(th.decode(), r'^\.TH UDP_SNIFFER 8 \S+ "%s" '
                         % re.escape(tree_version(SOURCE)))

    def test_converters_manual_page_is_its_configured_page_gzipped(self):
        self.assertGzipN(CONVERTER_PAGE)
        page = gzip.decompress(self.pkg.read(CONVERTER_PAGE))
        self.assertEqual(page, read_file(os.path.join(BUILD, "doc", "udp_sniffer-pcap.1")))

    def test_documentation_is_the_trees(self):
        for name, source in DOCS.items():
            with self.subTest(doc=name):
                self.assertGzipN(name)
                self.assertEqual(gzip.decompress(self.pkg.read(name)),
                                 read_file(os.path.join(SOURCE, source)))
        # README.Debian states the start limit the unit has.
        with open(os.path.join(SOURCE, "debian", "udp-sniffer.service")) as f:
            unit = f.read()
        readme = gzip.decompress(self.pkg.read(DOC + "README.Debian.gz")).decode()
        for setting in ("StartLimitBurst", "StartLimitIntervalSec"):
            with self.subTest(setting=setting):
                line = re.search(r"^%s=\S+$" % setting, unit, re.M).group(0)
                self.assertIn(line, readme.replace("\n", " "))
        self.assertIn("see every UDP payload that reaches the host",
                      " ".join(self.pkg.field("Description").split()))

    def test_changelog_is_debians_and_tops_with_the_trees_version(self):
        """The tree's debian/changelog, with an entry for the snapshot when
        the tree is one: on top of the release it follows, or in the place
        of the release it leads to, with that release's items. That entry
        names the commit, the package's version is the tree's with the
        changelog's Debian revision, and the versions fall from top to
        bottom."""
        rel = DOC + "changelog.Debian.gz"
        self.assertGzipN(rel)
        text = gzip.decompress(self.pkg.read(rel))
        tree = read_file(os.path.join(SOURCE, "debian", "changelog"))
        top, _, rest = tree.partition(b"\n -- ")
        rest = rest.partition(b"\n")[2]
        leads = "~git" in tree_version(SOURCE)
        self.assertTrue(text.endswith(rest if leads else tree),
                        "the tree's debian/changelog is not all there")
        path = os.path.join(self.pkg.scratch, "changelog")
        with open(path, "wb") as f:
            f.write(text)
        parsed = {}
        for name in ("Source", "Version", "Distribution", "Maintainer", "Changes"):
            got = run(["dpkg-parsechangelog", "-l", path, "-S", name])
            self.assertEqual((got.returncode, got.stderr), (0, b""), name)
            parsed[name] = got.stdout.decode().strip()
        self.assertEqual(parsed["Source"], "udp-sniffer")
        self.assertEqual(parsed["Version"], self.pkg.field("Version"))
        self.assertEqual(parsed["Version"], package_version())
        # Not Debian-only software: the tree's version and a Debian revision.
        upstream, dash, revision = parsed["Version"].rpartition("-")
        self.assertEqual((upstream, dash), (tree_version(SOURCE), "-"))
        self.assertRegex(revision, r"^[0-9]+$")
        self.assertEqual(parsed["Maintainer"], self.pkg.field("Maintainer"))
        self.assertEqual(changelog_version().rpartition("-")[0], release_version(SOURCE))
        if upstream == release_version(SOURCE):
            self.assertEqual(text, tree)
        else:
            head = run(["git", "-C", SOURCE, "rev-parse", "HEAD"]).stdout.decode().strip()
            self.assertIn("Snapshot of commit %s; not a release." % head, parsed["Changes"])
            self.assertEqual(parsed["Distribution"], "UNRELEASED")
            self.assertEqual(text.count(b"\n -- "), tree.count(b"\n -- ") + (0 if leads else 1))
            if leads:
                items = top.split(b"\n\n", 1)[1].strip(b"\n")
                self.assertIn(items, text)
        got = run(["dpkg-parsechangelog", "-l", path, "--all", "--format", "rfc822"])
        versions = re.findall(r"^Version: (\S+)$", got.stdout.decode(), re.M)
        self.assertEqual(versions[0], parsed["Version"])
        for higher, lower in zip(versions, versions[1:]):
            with self.subTest(higher=higher, lower=lower):
                self.assertEqual(run(["dpkg", "--compare-versions", higher, "gt", lower])
                                 .returncode, 0)

    def test_copyright_is_machine_readable_with_the_licence(self):
        paragraphs = deb822(self.pkg.read(DOC + "copyright").decode("utf-8"))
        header, files, licence = paragraphs
        self.assertRegex(header.get("Format", ""),
                         r"^https://\S+/copyright-format/1\.0/$")
        self.assertEqual(header.get("Upstream-Name"), "udp_sniffer")
        self.assertEqual(files, {"Files": "*", "Copyright": "2026 The udp_sniffer authors",
                                 "License": "BSD-2-clause"})
        name, _, text = licence["License"].partition("\n")
        self.assertEqual(name, "BSD-2-clause")
        # The licence text is LICENSE's, from the conditions on.
        want = read_file(os.path.join(SOURCE, "LICENSE")).decode().split("\n\n", 2)[2].strip()
        self.assertEqual(text, want)
        # The committed file, not one the build made.
        self.assertEqual(self.pkg.read(DOC + "copyright"),
                         read_file(os.path.join(SOURCE, "debian", "copyright")))
        got = run(["git", "-C", SOURCE, "ls-files", "--error-unmatch", "debian/copyright"])
        if got.returncode != 128 or b"not a git repository" not in got.stderr:
            self.assertEqual(got.returncode, 0, "debian/copyright is not committed")

    def test_lintian_finds_no_error_warning_pedantic_or_hardening_tag(self):
        # The whole upload, source and binary, as a sponsor runs it (and as
        # CI does): tools/lintian.sh says which tags it lets pass, and why.
        got = run(["sh", os.path.join(SOURCE, "tools", "lintian.sh"), self.pkg.changes])
        out = (got.stdout + got.stderr).decode()
        print(out, flush=True)
        self.assertEqual(got.returncode, 0, out)
        self.assertIn("lintian.sh: no error, warning, pedantic or hardening tag", out)

    def test_source_package_is_quilt_on_the_release_tarball(self):
        """Not Debian-only software: the orig tarball is `make dist`'s
        release tarball byte for byte, without debian/, which comes in the
        .debian.tar.xz with the committed copyright file."""
        dsc = deb822(read_file(built("udp-sniffer_*.dsc")).decode())[0]
        self.assertEqual(dsc["Format"], "3.0 (quilt)")
        self.assertEqual(dsc["Version"], package_version())
        upstream = tree_version(SOURCE)
        orig = built("udp-sniffer_%s.orig.tar.*" % upstream)
        listed = sorted(line.split()[-1] for line in dsc["Files"].split("\n") if line.strip())
        self.assertEqual(listed, ["udp-sniffer_%s.debian.tar.xz" % package_version(),
                                  os.path.basename(orig)])
        release = release_tarball(SOURCE, os.path.join(self.pkg.scratch, "dist"))
        self.assertEqual(os.path.basename(release), "udp_sniffer-%s.tar.xz" % upstream)
        self.assertTrue(read_file(orig) == read_file(release),
                        "the orig tarball is not make dist's release tarball")
        names = tar_names(orig)
        self.assertEqual([n for n in names if n.split("/")[1:2] == ["debian"]], [])
        self.assertIn("udp_sniffer-%s/CMakeLists.txt" % upstream, names)
        debian = tar_names(built("udp-sniffer_*.debian.tar.xz"))
        self.assertIn("debian/copyright", debian)
        self.assertIn("debian/source/format", debian)

    def test_binaries_are_hardened(self):
        """What the hardening flags leave in both programs, read directly
        (the one lintian check that can't see it is overridden)."""
        for binary in (self.pkg.binary, os.path.join(self.pkg.root, CONVERTER)):
            with self.subTest(binary=os.path.basename(binary)):
                dyn = run(["readelf", "-d", "-W", binary]).stdout.decode()
                self.assertRegex(dyn, r"\(FLAGS_1\)\s+Flags:.*\bNOW\b")
                self.assertRegex(dyn, r"\(FLAGS_1\)\s+Flags:.*\bPIE\b")
                segments = run(["readelf", "-l", "-W", binary]).stdout.decode()
                self.assertIn("GNU_RELRO", segments)
                self.assertRegex(segments, r"Elf file type is DYN")
                symbols = run(["readelf", "--dyn-syms", "-W", binary]).stdout.decode()
                self.assertIn("__stack_chk_fail", symbols)

    def test_converter_runs_unprivileged(self):
        """The packaged converter, as the user nobody (when run as root): a
        pcap of a log, with nothing more than a reader's rights."""
        cwd = unprivileged_cwd(self.pkg)
        golden = os.path.join(cwd, "log.txt")
        shutil.copyfile(os.path.join(SOURCE, "tests", "golden", "udp_report.txt"), golden)
        os.chmod(golden, 0o644)
        argv = [os.path.join(self.pkg.root, CONVERTER), golden]
        if os.geteuid() == 0:
            argv = e2e.as_user(NOBODY, None, "--inh-caps=-all") + argv
        got = run(argv, cwd=cwd, stdin=subprocess.DEVNULL)
        self.assertEqual((got.returncode, got.stderr), (0, b""))
        self.assertEqual(got.stdout[:4], struct.pack("=I", 0xA1B2C3D4))
        self.assertEqual(len(got.stdout), 24 + 16 + 46)

    def test_runs_without_privilege(self):
        """Unprivileged, the packaged program announces itself, fails to open
        the socket, says why on standard error, and has already emptied
        log.txt."""
        cwd = unprivileged_cwd(self.pkg)
        log = os.path.join(cwd, "log.txt")
        with open(log, "wb") as f:
            f.write(b"a log from an earlier run")
        os.chmod(log, 0o666)
        argv = [self.pkg.binary]
        if os.geteuid() == 0:
            # Its own earlier log: another user's with data in it is kept.
            os.chown(log, NOBODY, NOBODY)
            argv = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                    "--clear-groups", "--inh-caps=-all", "--"] + argv
        got = run(argv, cwd=cwd, stdin=subprocess.DEVNULL)
        self.assertEqual((got.returncode, got.stdout, got.stderr),
                         (1, b"Starting...\nSocket Error\n",
                          b"udp_sniffer: cannot open the raw capture socket: Operation not "
                          b"permitted (it needs root or the binary's cap_net_raw, see "
                          b"udp_sniffer(8))\n"))
        with open(log, "rb") as f:
            self.assertEqual(f.read(), b"")


def tar_names(path):
    got = run(["tar", "-tf", path])
    if got.returncode != 0:
        raise AssertionError("tar -tf %s: %s" % (path, got.stderr.decode()))
    return [n.rstrip("/") for n in got.stdout.decode().split("\n") if n]


def release_tarball(tree, out, **kw):
    """`make dist` in `tree` (its script, to leave the tree's build dir alone)."""
    got = run(["sh", "tools/dist.sh", out], cwd=tree, **kw)
    if got.returncode != 0:
        raise AssertionError("tools/dist.sh failed: %s" % output_of(got))
    return got.stdout.decode().strip()


def tree_files(source):
    """The files a clone of the tree holds: git's list in a checkout (the
    tracked files and the untracked ones it doesn't ignore, as
    tools/build-package.sh takes them), else every file but build trees."""
    got = run(["git", "-C", source, "ls-files", "-z", "--cached", "--others",
               "--exclude-standard"])
    if got.returncode == 0:
        return [n for n in got.stdout.decode().split("\0")
                if n and os.path.lexists(os.path.join(source, n))]
    names = []
    for d, dirs, files in os.walk(source):
        dirs[:] = [x for x in dirs if x != ".git" and not (d == source and x.startswith("build"))
                   and os.path.join(d, x) != os.path.join(source, "debian", "build")]
        names += [os.path.relpath(os.path.join(d, f), source) for f in files]
    return names


def lay_out(source, dest, names, umask):
    """A copy of the tree at `dest` as a checkout under `umask` has it: files
    0666, or 0777 when executable, and directories 0777, less the umask."""
    old = os.umask(umask)
    try:
        for name in names:
            src, dst = os.path.join(source, name), os.path.join(dest, name)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            if os.path.islink(src):
                os.symlink(os.readlink(src), dst)
                continue
            mode = 0o777 if os.stat(src).st_mode & 0o100 else 0o666
            fd = os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_EXCL, mode)
            with os.fdopen(fd, "wb") as f:
                f.write(read_file(src))
    finally:
        os.umask(old)


def clone(source, dest, names, umask):
    """A clone of the tree at `dest`, at the commit checked out here, with
    the working tree's files laid out over it under `umask` (so uncommitted
    packaging work is built the same way)."""
    head = run(["git", "-C", source, "rev-parse", "HEAD"]).stdout.decode().strip()
    for args in (["git", "clone", "-q", "--no-checkout", source, dest],
                 ["git", "-C", dest, "reset", "-q", head]):
        got = run(args, preexec_fn=lambda: os.umask(umask))
        if got.returncode != 0:
            raise AssertionError("%s: %s" % (" ".join(args), output_of(got)))
    lay_out(source, dest, names, umask)


class ReproducibleTest(unittest.TestCase):
    """Built again from two clones of the tree at other paths, at other
    times, one of them laid out and built under umask 002 and with a git
    configuration of its own, the release tarball and the packages are the
    bytes the package build made. (No unit tests in these two builds:
    nocheck changes nothing that is shipped.)"""

    def test_two_more_builds_give_the_same_tarball_and_debs(self):
        scratch = tempfile.mkdtemp(prefix="udp_sniffer_repro_")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        names = tree_files(SOURCE)
        self.assertIn("debian/rules", names)
        orig = read_file(built("udp-sniffer_*.orig.tar.xz"))
        first = read_file(built("udp-sniffer_*.deb"))
        debug = read_file(built("udp-sniffer-dbgsym_*.deb"))
        # Settings a user may have that would change git archive's output.
        gitconfig = os.path.join(scratch, "gitconfig")
        with open(gitconfig, "w") as f:
            f.write("[tar]\n\tumask = 0077\n[core]\n\tautocrlf = true\n\teol = crlf\n")
        for n, (where, umask, config) in enumerate(
                (("a", 0o022, None), ("another/clone/at/a/longer/path", 0o002, gitconfig))):
            with self.subTest(path=where, umask="%03o" % umask):
                tree = os.path.join(scratch, where, "udp_sniffer")
                out = os.path.join(scratch, "out%d" % n)
                clone(SOURCE, tree, names, umask)
                env = dict(os.environ, DEB_BUILD_OPTIONS="nocheck")
                if config:
                    env["GIT_CONFIG_GLOBAL"] = config
                for name in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL"):
                    env.pop(name, None)
                got = subprocess.run(["sh", "tools/build-package.sh", out], cwd=tree, env=env,
                                     capture_output=True, timeout=TIMEOUT_S,
                                     preexec_fn=lambda: os.umask(umask))
                self.assertEqual(got.returncode, 0, (got.stdout + got.stderr).decode()[-4000:])
                self.assertTrue(read_file(built("udp-sniffer_*.orig.tar.xz", out)) == orig,
                                "the orig tarball differs")
                again = read_file(built("udp-sniffer_*.deb", out))
                if again != first:
                    diff = run(["sh", "-c", 'cmp "$1" "$2"; dpkg-deb -c "$1" > "$1.c"; '
                                'dpkg-deb -c "$2" > "$2.c"; diff "$1.c" "$2.c"', "sh",
                                built("udp-sniffer_*.deb"), built("udp-sniffer_*.deb", out)])
                    self.fail("the .deb differs:\n" + output_of(diff))
                self.assertEqual(read_file(built("udp-sniffer-dbgsym_*.deb", out)), debug,
                                 "the debug symbols package differs")

    def test_release_tarball_is_the_commit_without_debian(self):
        """Every file of the commit but debian/, and VERSION with the tree's
        version, stamped with the commit's time (not the time it was made),
        with modes 0644 and 0755."""
        scratch = tempfile.mkdtemp(prefix="udp_sniffer_dist_")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        release = release_tarball(SOURCE, scratch)
        top = "udp_sniffer-%s" % tree_version(SOURCE)
        got = run(["git", "-C", SOURCE, "ls-tree", "-r", "--name-only", "-z", "HEAD"])
        want = sorted([top + "/" + n for n in got.stdout.decode().split("\0")
                       if n and not n.startswith("debian/")] + [top + "/VERSION"])
        commit_time = int(run(["git", "-C", SOURCE, "log", "-1", "--format=%ct", "HEAD"])
                          .stdout.decode())
        with tarfile.open(release) as tar:
            members = [m for m in tar.getmembers() if m.type != tarfile.XGLTYPE]
            stamp = tar.extractfile(top + "/VERSION").read()
        self.assertEqual(sorted(m.name for m in members if not m.isdir()), want)
        self.assertEqual(stamp, tree_version(SOURCE).encode() + b"\n")
        for m in members:
            with self.subTest(entry=m.name):
                self.assertEqual(m.mtime, commit_time)
                self.assertIn(m.mode, (0o755, 0o644) if m.isfile() else (0o755,))
                self.assertEqual((m.uid, m.gid), (0, 0))


def output_of(done):
    return (done.stdout + done.stderr).decode(errors="replace")


class TreeVersionTest(unittest.TestCase):
    """In a clone of the tree: each commit gives a tarball of its own name,
    the release version only the commit tagged for it, and a tree with
    changes that aren't committed gives none."""

    def setUp(self):
        scratch = tempfile.mkdtemp(prefix="udp_sniffer_version_")
        self.addCleanup(shutil.rmtree, scratch, ignore_errors=True)
        self.tree = os.path.join(scratch, "udp_sniffer")
        self.out = os.path.join(scratch, "out")
        self.git("clone", "-q", SOURCE, self.tree, cwd=scratch)
        for tag in self.git("tag", "--list").split():
            self.git("tag", "-d", tag)
        self.release = release_version(SOURCE)

    def git(self, *args, cwd=None, date="2026-12-31T23:59:59Z"):
        env = dict(os.environ, GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@t.invalid",
                   GIT_COMMITTER_NAME="t", GIT_COMMITTER_EMAIL="t@t.invalid",
                   GIT_AUTHOR_DATE=date, GIT_COMMITTER_DATE=date)
        got = run(["git"] + list(args), cwd=cwd or self.tree, env=env)
        self.assertEqual(got.returncode, 0, "git %s: %s" % (" ".join(args), output_of(got)))
        return got.stdout.decode().strip()

    def commit(self, date):
        with open(os.path.join(self.tree, "README.md"), "a") as f:
            f.write("\n%s\n" % date)
        self.git("commit", "-q", "-a", "-m", "a change", date=date)
        return self.git("rev-parse", "HEAD")

    def dist(self):
        got = run(["sh", "tools/dist.sh", self.out], cwd=self.tree)
        self.assertEqual(got.returncode, 0, output_of(got))
        path = got.stdout.decode().strip()
        with tarfile.open(path) as tar:
            top = os.path.basename(path)[:-len(".tar.xz")]
            stamp = tar.extractfile(top + "/VERSION").read().decode()
        self.assertEqual("udp_sniffer-%s" % stamp.strip(), top, "VERSION is not the name's")
        return os.path.basename(path)

    def test_each_commit_its_own_name_the_tag_the_release(self):
        base = int(self.git("rev-list", "--count", "HEAD"))
        # UTC days, whatever the time zone of the dates given.
        first = self.commit("2026-12-30T23:30:00-02:00")
        second = self.commit("2027-01-02T01:00:00+03:00")
        snapshot = "udp_sniffer-%s~git%s.%d.%s.tar.xz"
        self.assertEqual(self.dist(), snapshot % (self.release, "20270101", base + 2, second[:7]))
        self.git("checkout", "-q", first)
        self.assertEqual(self.dist(), snapshot % (self.release, "20261231", base + 1, first[:7]))
        # Tagged, the second is the release; the first, before it, stays a
        # snapshot that leads to it.
        self.git("tag", "v" + self.release, second)
        self.assertEqual(self.dist(), snapshot % (self.release, "20261231", base + 1, first[:7]))
        self.git("checkout", "-q", second)
        self.assertEqual(self.dist(), "udp_sniffer-%s.tar.xz" % self.release)
        # A commit after the tag follows the release.
        third = self.commit("2027-01-02T02:00:00Z")
        self.assertEqual(self.dist(), "udp_sniffer-%s+git20270102.%d.%s.tar.xz"
                         % (self.release, base + 3, third[:7]))
        # A tag of another version names no release here.
        self.git("checkout", "-q", second)
        self.git("tag", "-d", "v" + self.release)
        self.git("tag", "v" + self.release + ".1", second)
        self.assertEqual(self.dist(), snapshot % (self.release, "20270101", base + 2, second[:7]))

    def version(self):
        got = run(["sh", "tools/version.sh"], cwd=self.tree)
        self.assertEqual((got.returncode, got.stderr), (0, b""), output_of(got))
        return got.stdout.decode().strip()

    def test_versions_sort_in_commit_order_across_the_tag(self):
        """Two commits of one day before the release's tag, the tagged one,
        two of the same day after it and the one that raises the version:
        dpkg orders their versions (and their packages', with a Debian
        revision) as the commits were made, the release among them, all
        below the next release."""
        day = "2027-01-05T%02d:00:00Z"
        commits = [self.commit(day % hour) for hour in (7, 8, 9, 10, 11)]
        self.git("tag", "v" + self.release, commits[2])
        parts = self.release.split(".")
        following = ".".join(parts[:-1] + [str(int(parts[-1]) + 1)])
        path = os.path.join(self.tree, "CMakeLists.txt")
        with open(path) as f:
            text = f.read()
        with open(path, "w") as f:
            f.write(text.replace("project(udp_sniffer VERSION %s " % self.release,
                                 "project(udp_sniffer VERSION %s " % following, 1))
        self.git("commit", "-q", "-a", "-m", "the next version", date=day % 12)
        raised = self.version()
        versions = []
        for commit in commits:
            self.git("checkout", "-q", commit)
            versions.append(self.version())
        versions.append(raised)
        print("in commit order: %s, then the release %s" % (", ".join(versions), following),
              flush=True)
        self.assertEqual(versions[2], self.release)
        versions.append(following)
        for revision in ("", "-1"):
            for lower, higher in zip(versions, versions[1:]):
                with self.subTest(lower=lower + revision, higher=higher + revision):
                    got = run(["dpkg", "--compare-versions", lower + revision, "lt",
                               higher + revision])
                    self.assertEqual(got.returncode, 0, output_of(got))

    def test_uncommitted_changes_are_refused(self):
        with open(os.path.join(self.tree, "untracked-notes.txt"), "w") as f:
            f.write("not in the tarball, and no change to what is\n")
        self.dist()
        cases = [("README.md", "tools/dist.sh", "dist: uncommitted changes"),
                 ("debian/rules", "tools/build-package.sh",
                  "build-package: uncommitted changes in debian/"),
                 ("debian/an-untracked-file", "tools/build-package.sh",
                  "build-package: uncommitted changes in debian/")]
        for name, tool, said in cases:
            with self.subTest(changed=name, tool=tool):
                path = os.path.join(self.tree, name)
                tracked = os.path.exists(path)
                with open(path, "a") as f:
                    f.write("# an uncommitted line\n")
                shutil.rmtree(self.out, ignore_errors=True)
                got = run(["sh", tool, self.out], cwd=self.tree)
                self.assertEqual(got.returncode, 1, output_of(got))
                self.assertIn(said, got.stderr.decode())
                self.assertIn(name, got.stderr.decode())
                self.assertEqual(glob.glob(os.path.join(self.out, "*.tar.xz")), [])
                if tracked:
                    self.git("checkout", "-q", "--", name)
                else:
                    os.unlink(path)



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
        e2e.wait_until(lambda: e2e.socket_inodes(proc.pid) & e2e.raw_udp_inodes_of(proc.pid),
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
        if self.pkg.no_caps:
            self.skipTest(self.pkg.no_caps)
        got = run(["setcap", "cap_net_raw+ep", self.pkg.binary])
        self.assertEqual(got.returncode, 0, got.stderr)
        self.addCleanup(run, ["setcap", "-r", self.pkg.binary])
        self.check_captures(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY,
                             "--clear-groups", "--inh-caps=-all", "--"])


def dpkg_status(name):
    got = run(["dpkg-query", "-W", "-f=${Status}", name])
    return got.stdout.decode() if got.returncode == 0 else ""


def stat_override(path):
    got = run(["dpkg-statoverride", "--list", path])
    return got.stdout.decode().strip()


def group_exists(name):
    try:
        grp.getgrnam(name)
        return True
    except KeyError:
        return False


def unit_traces(*tops):
    """Every path under `tops` named after the unit: links that enable or
    mask it, and deb-systemd-helper's records of them."""
    return sorted(os.path.join(d, n) for top in tops for d, dirs, files in os.walk(top)
                  for n in dirs + files if n.startswith("udp-sniffer.service"))


def running(path):
    """Pids of the processes that run the program at `path`."""
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink("/proc/%s/exe" % pid) == path:
                pids.append(int(pid))
        except OSError:  # gone, or not ours to see
            pass
    return pids


class GroupChecks:
    """What the installed package gives: a member of the group captures
    without root, anyone else may not run the program."""

    def setUp(self):
        super().setUp()
        # The users the test makes must reach the monitor's working directory.
        os.chmod(self.tmp, 0o755)
        os.chmod(self.cwd, 0o777)

    def make_user(self, member):
        name = "usniff%s%d" % ("m" if member else "o", os.getpid() % 100000)
        args = ["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin",
                "--no-user-group", "--gid", "nogroup"]
        if member:
            args += ["--groups", GROUP]
        got = run(args + [name])
        self.assertEqual(got.returncode, 0, got.stderr)
        self.addCleanup(run, ["userdel", name])
        return pwd.getpwnam(name)

    @staticmethod
    def as_user(user):
        """Runs the rest of the command as `user` with the groups the user
        database gives it, no inherited capability."""
        return ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid,
                "--init-groups", "--inh-caps=-all", "--"]

    def check_installed_binary(self):
        gid = grp.getgrnam(GROUP).gr_gid
        self.assertLess(gid, 1000, "udp-sniffer is not a system group")
        st = os.stat("/" + BINARY)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, gid, 0o754))
        self.assertEqual(stat_override("/" + BINARY), "root %s 754 /%s" % (GROUP, BINARY))
        caps = run(["getcap", "/" + BINARY]).stdout.decode().split()
        self.assertEqual(caps[1:], ["cap_net_raw=ep"])

    def check_member_captures_others_refused(self):
        member = self.make_user(member=True)
        self.start_monitor(self.as_user(member) + ["/" + BINARY])
        self.expect_stdout(b"Starting...\n")
        net = e2e.Loopback()
        self.addCleanup(net.close)
        expected = b""
        for n, payload in enumerate([b"from a member of udp-sniffer", bytes(range(256))], 1):
            expected += ref.udp_report(net.send_udp(payload))
            self.expect_stdout(ref.status_line(udp=n, total=n))
            self.assertBytesEqual(self.log(), expected, "log.txt after datagram %d" % n)
        status = e2e.proc_status(self.proc.pid)
        self.assertEqual(status["Uid"].split()[0], str(member.pw_uid))
        self.assertEqual(status["CapEff"], "0000000000000000")
        self.kill_monitor()
        self.assertEqual(self.stderr(), b"")

        other = self.make_user(member=False)
        got = run(self.as_user(other) + ["sh", "-c", "/" + BINARY], cwd=self.cwd)
        self.assertEqual(got.returncode, 126, got.stdout + got.stderr)
        self.assertIn(b"Permission denied", got.stderr)


class GroupTest(GroupChecks, e2e.MonitorCase):
    """The package as installed (autopkgtest installs it)."""

    def test_member_captures_non_member_refused(self):
        if not dpkg_status("udp-sniffer").endswith(" installed"):
            self.fail("udp-sniffer is not installed")
        self.check_installed_binary()
        self.check_member_captures_others_refused()


class InstalledTest(GroupChecks, e2e.MonitorCase):
    """The package installed by dpkg in the throwaway container. Runs in a private
    network namespace (see main), so the monitors it starts see only the
    test's own loopback traffic. Each test installs the package and purges
    it at cleanup; the users it makes, and the group unless it was there
    before, are removed."""

    @classmethod
    def setUpClass(cls):
        cls.pkg = package_fixture(cls)
        cls.group_was_there = group_exists(GROUP)


    def install(self, expect_setcap_note=False):
        got = run(["dpkg", "-i", self.pkg.deb])
        self.addCleanup(self.purge_if_installed)
        self.assertEqual(got.returncode, 0, got.stdout.decode() + got.stderr.decode())
        if not expect_setcap_note:
            # The capability was granted, so postinst had nothing to say on
            # standard error.
            self.assertNotIn(b"cap_net_raw", got.stderr)
        return got

    def purge_if_installed(self):
        if dpkg_status("udp-sniffer"):
            run(["dpkg", "--purge", "udp-sniffer"])
        # An override the test itself left (the upgrade case) goes too.
        if stat_override("/" + BINARY):
            run(["dpkg-statoverride", "--remove", "/" + BINARY])
        if not self.group_was_there and group_exists(GROUP):
            run(["groupdel", GROUP])

    def test_member_captures_non_member_refused_purge_cleans_up(self):
        self.install()
        self.check_installed_binary()
        # Installing neither enables (nor masks) nor starts the service.
        self.assertEqual(unit_traces("/etc/systemd"), [])
        self.assertEqual(running("/" + BINARY), [])

        self.check_member_captures_others_refused()

        # Remove forgets the owner and mode it recorded: an entry left in
        # dpkg's table would name the group, and deleting the group would
        # then break dpkg.
        got = run(["dpkg", "--remove", "udp-sniffer"])
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
        self.assertFalse(os.path.lexists("/" + BINARY))
        self.assertEqual(stat_override("/" + BINARY), "")
        got = run(["dpkg", "--purge", "udp-sniffer"])
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
        self.assertEqual(dpkg_status("udp-sniffer"), "")
        for rel in (BINARY, LOGROTATE, SERVICE, PRESET, DOC):
            with self.subTest(gone=rel):
                self.assertFalse(os.path.lexists("/" + rel))
        self.assertEqual(stat_override("/" + BINARY), "")
        self.assertEqual(unit_traces("/etc/systemd", "/var/lib/systemd"), [])
        # Purge leaves the group; README says so.
        self.assertTrue(group_exists(GROUP))

    def test_administrators_choices_survive_upgrade(self):
        """An owner and mode of the administrator's own, and the service
        enabled, stay so across an upgrade (here a reinstall); purge leaves
        that override (it isn't the package's) and every link of the unit."""
        self.install()
        run(["dpkg-statoverride", "--remove", "/" + BINARY])
        got = run(["dpkg-statoverride", "--update", "--add", "root", "root", "0700", "/" + BINARY])
        self.assertEqual(got.returncode, 0, got.stderr)
        got = run(["systemctl", "enable", "udp-sniffer.service"])
        self.assertEqual(got.returncode, 0, got.stderr)
        wants = "/etc/systemd/system/multi-user.target.wants/udp-sniffer.service"
        self.assertTrue(os.path.islink(wants))
        self.install()
        st = os.stat("/" + BINARY)
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (0, 0, 0o700))
        self.assertEqual(run(["getcap", "/" + BINARY]).stdout.decode().split()[1:],
                         ["cap_net_raw=ep"])
        self.assertTrue(os.path.islink(wants))
        got = run(["dpkg", "--purge", "udp-sniffer"])
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
        self.assertEqual(stat_override("/" + BINARY), "root root 700 /" + BINARY)
        self.assertEqual(unit_traces("/etc/systemd", "/var/lib/systemd"), [])

    def test_administrators_override_stands_and_the_capability_follows_it(self):
        """Whatever owner and mode the administrator gave, an upgrade (here a
        reinstall) keeps it; the capability is there only while the mode
        lets others not run the binary, and said to be gone otherwise."""
        self.install()
        member = self.make_user(member=True)
        other = self.make_user(member=False)
        for owner, mode, cap, other_status in (
                # Only the group may run it (as the package's own 0754, but
                # unreadable to others too): the capability stays.
                ("root %s" % GROUP, "0750", True, 126),
                # Every user may run it: with the capability that would be
                # capture for all, so it goes, and only root captures.
                ("root root", "0755", False, 1),
                ("root %s" % GROUP, "0751", False, 1)):
            with self.subTest(override="%s %s" % (owner, mode)):
                run(["dpkg-statoverride", "--remove", "/" + BINARY])
                got = run(["dpkg-statoverride", "--update", "--add"] + owner.split() +
                          [mode, "/" + BINARY])
                self.assertEqual(got.returncode, 0, got.stderr)
                got = self.install(expect_setcap_note=not cap)
                self.assertEqual(stat_override("/" + BINARY),
                                 "%s %s /%s" % (owner, mode.lstrip("0"), BINARY))
                self.assertEqual(stat.S_IMODE(os.stat("/" + BINARY).st_mode), int(mode, 8))
                caps = run(["getcap", "/" + BINARY]).stdout.decode().split()[1:]
                self.assertEqual(caps, ["cap_net_raw=ep"] if cap else [])
                if cap:
                    # It opens its socket (start_monitor waits for that).
                    self.start_monitor(self.as_user(member) + ["/" + BINARY])
                    self.kill_monitor()
                else:
                    self.assertRegex(got.stderr.decode(), r"udp-sniffer: /usr/bin/udp_sniffer is "
                                     r"\S+ \d+, executable by every user, so it gets no "
                                     r"cap_net_raw: only root can capture with it")
                    got = run(self.as_user(member) + ["/" + BINARY], cwd=self.cwd)
                    self.assertEqual((got.returncode, got.stdout),
                                     (1, b"Starting...\nSocket Error\n"))
                got = run(self.as_user(other) + ["sh", "-c", "/" + BINARY], cwd=self.cwd)
                self.assertEqual(got.returncode, other_status, got.stdout + got.stderr)
        # Given back to the package: its own override and the capability.
        run(["dpkg-statoverride", "--remove", "/" + BINARY])
        self.install()
        self.check_installed_binary()
        got = run(["dpkg", "--remove", "udp-sniffer"])
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
        self.assertEqual(stat_override("/" + BINARY), "")

    def test_failed_setcap_is_reported_and_leaves_root_only(self):
        """The package's postinst run again where the binary sits on ramfs,
        which keeps no extended attributes: a copy of it bind-mounted over
        the installed one, in a mount namespace of its own."""
        self.install()
        member = self.make_user(member=True)
        ramfs = tempfile.mkdtemp(prefix="ramfs_", dir=self.tmp)
        script = """set -e
mount -t ramfs ramfs "$1"
cp -p /%(bin)s "$1/udp_sniffer"
mount --bind "$1/udp_sniffer" /%(bin)s
if /var/lib/dpkg/info/udp-sniffer.postinst configure 2> "$1/stderr"; then
  echo "postinst: 0"
else
  echo "postinst: $?"
fi
echo "stderr: $(tr '\\n' ' ' < "$1/stderr")"
echo "caps: $(getcap /%(bin)s)"
echo "mode: $(stat -c '%%U:%%G %%a' /%(bin)s)"
set +e
%(member)s /%(bin)s > "$1/member.out"
echo "member: $? $(tr '\\n' ' ' < "$1/member.out")"
""" % {"bin": BINARY, "member": " ".join(self.as_user(member))}
        got = run(["unshare", "--mount", "--propagation", "private", "--", "sh", "-c", script,
                   "sh", ramfs], cwd=self.cwd)
        self.assertEqual(got.returncode, 0, got.stdout + got.stderr)
        out = dict(line.split(": ", 1) for line in got.stdout.decode().splitlines())
        self.assertEqual(out["postinst"], "0")
        self.assertRegex(out["stderr"], r"setcap cap_net_raw\+ep /usr/bin/udp_sniffer failed.*"
                                        r"only root can capture")
        self.assertEqual(out["caps"], "")
        self.assertEqual(out["mode"], "root:%s 754" % GROUP)
        # A member may start it but can't open the socket; root still can (as above).
        self.assertEqual(out["member"], "1 Starting... Socket Error ")
        # The installed binary outside that namespace is untouched.
        self.check_installed_binary()


def in_throwaway_root():
    """In the container test_service.py boots for these tests: it gives the
    pid namespace it started from, which must not be this one, and the root
    is its overlay."""
    outer = os.environ.get("UDP_SNIFFER_THROWAWAY_ROOT")
    if not outer or outer == str(os.stat("/proc/self/ns/pid").st_ino):
        return False
    with open("/proc/self/mountinfo") as f:
        roots = [line.split(" - ")[1].split()[0] for line in f if line.split()[4] == "/"]
    return roots[-1:] == ["overlay"]


def in_private_netns_or_exit():
    """Like the end-to-end scripts: run again in a fresh network namespace
    with only lo, up."""
    parent = os.environ.get(e2e.NETNS_MARK)
    if parent is None:
        e2e.skip_unless_namespace_can_be_set_up(os.path.basename(sys.argv[0]))
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        env[e2e.NETNS_MARK] = e2e.netns_inode()
        os.execvpe("unshare", ["unshare", "--net", "--", sys.executable,
                               os.path.abspath(sys.argv[0])] + sys.argv[1:], env)
    if parent == e2e.netns_inode():
        print("still in the starting network namespace; refusing to run", flush=True)
        sys.exit(1)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=TIMEOUT_S)


def main():
    global BUILD
    modes = {"contents": ContentsTest, "root": RunsAsRootTest, "installed": InstalledTest,
             "reproducible": ReproducibleTest, "version": TreeVersionTest, "group": GroupTest}
    if len(sys.argv) < 3 or sys.argv[2] not in modes:
        print("usage: %s BUILD_DIR contents|reproducible|version|root|installed|group "
              "[unittest options]"
              % sys.argv[0],
              flush=True)
        sys.exit(2)
    mode = sys.argv[2]
    if mode not in ("contents", "reproducible", "version") and os.geteuid() != 0:
        print("SKIPPED: running the packaged monitor with its privilege needs root "
              "(a private network namespace, setcap, setpriv, dpkg); euid is %d" % os.geteuid(),
              flush=True)
        sys.exit(SKIP)
    if mode == "group":
        in_private_netns_or_exit()
    if mode == "installed":
        if not in_throwaway_root():
            print("refusing to install a package and make users here: the `installed` tests "
                  "run in the container of tests/install/test_service.py BUILD_DIR installed",
                  flush=True)
            sys.exit(1)
        if dpkg_status("udp-sniffer"):
            print("SKIPPED: a udp-sniffer package is installed on this machine (%s); "
                  "the test would replace it" % dpkg_status("udp-sniffer"), flush=True)
            sys.exit(SKIP)
        in_private_netns_or_exit()
    BUILD = os.path.abspath(sys.argv.pop(1))
    sys.argv.pop(1)
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(modes[mode])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
