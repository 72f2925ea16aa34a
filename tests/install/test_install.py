#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Install and manual-page checks: `make install` and `cmake --install` put
exactly the program and its gzipped manual page under DESTDIR/PREFIX, and the
manual page carries the project version, renders cleanly, names every message
the program prints, and shows an example report that is true to the log
format.

    python3 tests/install/test_install.py BUILD_DIR [unittest options]
"""

import sys

sys.dont_write_bytecode = True

import os  # noqa: E402
import gzip  # noqa: E402
import re  # noqa: E402
import shutil  # noqa: E402
import stat  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SOURCE, "tests", "e2e"))
import reference_report as ref  # noqa: E402
sys.path.insert(0, HERE)
from tree_version import tree_version  # noqa: E402

MAN_SOURCE = os.path.join(SOURCE, "doc", "udp_sniffer.8.in")
BUILD = None
TIMEOUT_S = 300


def tree(root):
    """Every path under `root`, relative, directories with a trailing slash."""
    found = set()
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for d in dirnames:
            found.add(os.path.normpath(os.path.join(rel, d)) + "/")
        for f in filenames:
            found.add(os.path.normpath(os.path.join(rel, f)))
    return found


def expected_tree(prefix):
    """The two programs and their manual pages under `prefix`, and the
    directories that lead to them."""
    files = {prefix.strip("/") + "/bin/udp_sniffer",
             prefix.strip("/") + "/share/man/man8/udp_sniffer.8.gz",
             prefix.strip("/") + "/bin/udp_sniffer-pcap",
             prefix.strip("/") + "/share/man/man1/udp_sniffer-pcap.1.gz"}
    dirs = set()
    for f in files:
        parts = f.split("/")[:-1]
        for i in range(1, len(parts) + 1):
            dirs.add("/".join(parts[:i]) + "/")
    return files | dirs


def quiet_env(**extra):
    # The outer make's job server and level must not leak into a nested make.
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL")}
    env.update(extra)
    return env


class InstallTest(unittest.TestCase):
    def setUp(self):
        self.destdir = tempfile.mkdtemp(prefix="udp_sniffer_install_")
        self.addCleanup(shutil.rmtree, self.destdir, ignore_errors=True)

    def check_tree(self, prefix):
        self.assertEqual(sorted(tree(self.destdir)), sorted(expected_tree(prefix)))
        binary = os.path.join(self.destdir, prefix.strip("/"), "bin", "udp_sniffer")
        page = os.path.join(self.destdir, prefix.strip("/"), "share", "man", "man8",
                            "udp_sniffer.8.gz")
        self.assertEqual(stat.S_IMODE(os.stat(binary).st_mode), 0o755)
        self.assertEqual(stat.S_IMODE(os.stat(page).st_mode), 0o644)
        with open(page, "rb") as got:
            self.assertEqual(gzip.decompress(got.read()), man_page_text(),
                             "installed manual page differs from the configured one")
        with open(binary, "rb") as f:
            self.assertEqual(f.read(4), b"\x7fELF")

    def test_make_install_honours_destdir_and_prefix(self):
        for prefix in (None, "/opt/udp"):
            with self.subTest(prefix=prefix):
                shutil.rmtree(self.destdir)
                os.mkdir(self.destdir)
                args = ["make", "-s", "-C", SOURCE, "install", "BUILD=" + BUILD,
                        "DESTDIR=" + self.destdir]
                if prefix is not None:
                    args.append("PREFIX=" + prefix)
                run = subprocess.run(args, env=quiet_env(), capture_output=True,
                                     timeout=TIMEOUT_S)
                self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
                self.check_tree(prefix or "/usr/local")

    def test_cmake_install_with_destdir_env(self):
        run = subprocess.run(["cmake", "--install", BUILD, "--prefix", "/usr"],
                             env=quiet_env(DESTDIR=self.destdir), capture_output=True,
                             timeout=TIMEOUT_S)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.check_tree("/usr")


def man_page():
    """The page as the build configures it from doc/udp_sniffer.8.in."""
    return os.path.join(BUILD, "doc", "udp_sniffer.8")


def man_page_text():
    with open(man_page(), "rb") as f:
        return f.read()


def example_block(page, after):
    """The no-fill block that follows the line `after` in the page source,
    with the roff escapes it uses turned back into plain bytes."""
    lines = page.split(b"\n")
    start = lines.index(after)
    begin = lines.index(b".nf", start) + 1
    end = lines.index(b".fi", begin)
    text = b"\n".join(lines[begin:end])
    # The example uses \- for a literal hyphen and nothing else.
    leftover = re.sub(rb"\\-", b"", text)
    assert b"\\" not in leftover, "unexpected roff escape in the example"
    return text.replace(b"\\-", b"-")


def hex_bytes_of_block(report, label, next_label):
    """The bytes a dump block shows, read back from its hexadecimal column.
    The labels of the dump blocks are the last lines with their text (the
    decoded sections above them use the same titles)."""
    body = report.rsplit(b"\n" + label + b"\n", 1)[1].split(b"\n" + next_label, 1)[0]
    out = bytearray()
    for line in body.split(b"\n"):
        hex_part = line[:3 + 16 * 3]
        out += bytes.fromhex(hex_part.decode("ascii"))
    return bytes(out)


class ManPageTest(unittest.TestCase):
    def test_version_is_the_trees_version(self):
        th = [line for line in man_page_text().split(b"\n") if line.startswith(b".TH ")]
        self.assertEqual(len(th), 1)
        self.assertRegex(th[0].decode(), r'^\.TH UDP_SNIFFER 8 \S+ "%s" '
                         % re.escape(tree_version(SOURCE)))
        # Configured, never written by hand: the source names no version.
        with open(MAN_SOURCE, "rb") as f:
            source = f.read()
        self.assertIn(b'"@PROJECT_VERSION@"', source)
        # The output's sizes are filled in too, each the same at every mention;
        # the unit test ManualPage.SaysTheSizesCompiledIn checks their values.
        source = source.replace(b"@PROJECT_VERSION@", tree_version(SOURCE).encode())
        pieces = re.split(rb"@(BATCH_SIZE|RESERVE_SIZE|CACHE_CHUNK_SIZE|CACHE_IN_FLIGHT_SIZE)@",
                          source)
        pattern, named = re.escape(pieces[0]), set()
        for name, text in zip(pieces[1::2], pieces[2::2]):
            pattern += (rb"(?P=%s)" if name in named else rb"(?P<%s>\d+ [KM]iB)") % name
            pattern += re.escape(text)
            named.add(name)
        self.assertIn(b"@BATCH_SIZE@", source)
        self.assertRegex(man_page_text(), re.compile(b"^" + pattern + b"$", re.S))

    def test_footers_whole_at_80_columns(self):
        # A snapshot's version is long: with the program's name before it,
        # it ran into the date.
        for page in (man_page(), os.path.join(BUILD, "doc", "udp_sniffer-pcap.1")):
            with self.subTest(page=os.path.basename(page)):
                run = subprocess.run(["man", "-l", page], capture_output=True, timeout=TIMEOUT_S,
                                     env=quiet_env(MANWIDTH="80", MANPAGER="cat", PAGER="cat",
                                                   LC_ALL="C.UTF-8"))
                self.assertEqual(run.returncode, 0, run.stderr)
                footer = run.stdout.decode("utf-8").rstrip("\n").rsplit("\n", 1)[1]
                self.assertRegex(footer, r"^%s +\d{4}-\d\d-\d\d +UDP_SNIFFER\S*\(\d\)$"
                                 % re.escape(tree_version(SOURCE)))

    def test_renders_without_warnings(self):
        run = subprocess.run(["groff", "-man", "-ww", "-z", man_page()], capture_output=True,
                             timeout=TIMEOUT_S)
        self.assertEqual((run.returncode, run.stderr), (0, b""))

    def test_man_shows_every_section_and_message(self):
        run = subprocess.run(["man", "-l", man_page()], capture_output=True, timeout=TIMEOUT_S,
                             env=quiet_env(MANWIDTH="100", MAN_KEEP_FORMATTING="",
                                           MANPAGER="cat", PAGER="cat", LC_ALL="C.UTF-8"))
        self.assertEqual(run.returncode, 0, run.stderr)
        rendered = run.stdout.decode("utf-8")
        shown = re.sub(r"\s+", " ", rendered)
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "OUTPUT", "EXIT STATUS", "FILES",
                        "PRIVILEGES", "NOTES", "BUGS", "SEE ALSO"):
            with self.subTest(heading=heading):
                self.assertRegex(rendered, r"(?m)^%s$" % heading)
        # The program's own messages, to the byte, and how to grant the privilege.
        for text in ("Starting...", "Socket Error", "Recvfrom error , failed to get packets",
                     "Unable to create file.", "Unable to allocate buffer.",
                     "setcap cap_net_raw+ep", "/proc/net/raw", "drops"):
            with self.subTest(text=text):
                self.assertIn(text, shown)
        # Shown in no-fill mode, so its runs of three spaces survive.
        line = ref.status_line(udp=1, total=1).rstrip(b"\r").decode()
        self.assertRegex(rendered, r"(?m)^ +%s$" % re.escape(line))

    def test_example_report_is_true_to_the_log_format(self):
        page = man_page_text()
        shown = example_block(page, b"address 192.0.2.1, is reported as:")
        # Rebuild the datagram from the example's own hex columns ...
        datagram = (hex_bytes_of_block(shown, b"IP Header", b"UDP Header")
                    + hex_bytes_of_block(shown, b"UDP Header", b"Data Payload")
                    + hex_bytes_of_block(shown, b"Data Payload", b"\n#"))
        # ... check that it is a well-formed datagram a kernel would deliver ...
        ihl = (datagram[0] & 0x0F) * 4
        self.assertEqual(ref.internet_checksum(datagram[:ihl]), 0, "IPv4 header checksum")
        self.assertEqual(ref.be16(datagram, 2), len(datagram), "IPv4 total length")
        self.assertEqual(ref.be16(datagram, ihl + 4), len(datagram) - ihl, "UDP length")
        # ... and that the whole report, decoded fields included, is what the
        # log holds for it (the page starts at the banner: the report's two
        # leading line feeds are not shown).
        self.assertEqual(b"\n\n" + shown, ref.udp_report(datagram))


def main():
    global BUILD
    if len(sys.argv) < 2:
        print("usage: %s BUILD_DIR [unittest options]" % sys.argv[0], flush=True)
        sys.exit(2)
    BUILD = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
