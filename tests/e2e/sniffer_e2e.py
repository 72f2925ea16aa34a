# SPDX-License-Identifier: BSD-2-Clause
"""Plumbing shared by the end-to-end scripts: the root check, the private
network namespace, the monitor process and loopback senders."""

import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SKIP = 77
# UDP_SNIFFER_E2E_CONFINED=0 says the binary is built without its
# system-call filter (a sanitizer build); the default is a confined build.
CONFINED = os.environ.get("UDP_SNIFFER_E2E_CONFINED", "1") != "0"
WAIT_S = 30.0
POLL_S = 0.01
# Holds the inode of the namespace the script was started in; set only on
# the copy of the script that runs inside the new namespace.
NETNS_MARK = "UDP_SNIFFER_E2E_PARENT_NETNS"


def netns_inode():
    return str(os.stat("/proc/self/ns/net").st_ino)


def setup_or_exit():
    """Skip when not root, move into a fresh network namespace with only lo
    (up), and return the monitor binary named on the command line. Removes
    that argument so unittest sees the rest."""
    if os.geteuid() != 0:
        print("SKIPPED: %s needs root (raw sockets, a private network namespace "
              "and setpriv); euid is %d" % (os.path.basename(sys.argv[0]), os.geteuid()),
              flush=True)
        sys.exit(SKIP)
    if len(sys.argv) < 2:
        print("usage: %s PATH/TO/udp_sniffer [unittest options]" % sys.argv[0], flush=True)
        sys.exit(2)
    parent = os.environ.get(NETNS_MARK)
    if parent is None:
        skip_unless_namespace_can_be_set_up(os.path.basename(sys.argv[0]))
        env = dict(os.environ, PYTHONDONTWRITEBYTECODE="1")
        env[NETNS_MARK] = netns_inode()
        argv = ["unshare", "--net", "--", sys.executable,
                os.path.abspath(sys.argv[0])] + sys.argv[1:]
        try:
            os.execvpe("unshare", argv, env)
        except OSError as e:
            print("cannot run unshare (util-linux): %s" % e, flush=True)
            sys.exit(1)
    # Never send anything unless this really is a namespace of our own.
    if parent == netns_inode():
        print("still in the starting network namespace; refusing to run", flush=True)
        sys.exit(1)
    links = sorted(name for _, name in socket.if_nameindex())
    if links != ["lo"]:
        print("unexpected links in the private namespace: %s" % links, flush=True)
        sys.exit(1)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True, timeout=WAIT_S)
    binary = os.path.abspath(sys.argv.pop(1))
    if not os.access(binary, os.X_OK):
        print("not an executable: %s" % binary, flush=True)
        sys.exit(1)
    return binary


def skip_unless_namespace_can_be_set_up(name):
    """Root may still lack what the tests need: a container can withhold
    CAP_SYS_ADMIN (no namespace of its own), CAP_NET_ADMIN (no bringing up
    its loopback) or CAP_NET_RAW, or forbid unshare outright. Tried once
    here, in a namespace that is thrown away; a gap is a skip with the
    system's own words, as a missing root is."""
    try:
        probe = subprocess.run(["unshare", "--net", "--", "ip", "link", "set", "lo", "up"],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=WAIT_S)
    except OSError as e:
        print("cannot run unshare (util-linux) and ip (iproute2): %s" % e, flush=True)
        sys.exit(1)
    if probe.returncode != 0:
        print("SKIPPED: %s can't set up a network namespace of its own here "
              "(unshare --net, ip link set lo up): %s"
              % (name, (probe.stdout + probe.stderr).decode(errors="replace").strip()),
              flush=True)
        sys.exit(SKIP)
    try:
        socket.socket(socket.AF_INET, socket.SOCK_RAW, 17).close()
    except OSError as e:
        print("SKIPPED: %s needs raw sockets, which this root may not open: %s" % (name, e),
              flush=True)
        sys.exit(SKIP)


def die_with_parent():
    """Runs in the child before exec: should this script be killed (a test
    runner's timeout), the monitor goes too instead of blocking forever.
    The signals tests stop it with get their default action back: a script
    started with nohup, or as a background job of another script, has
    SIGHUP, SIGINT and SIGQUIT ignored, and an ignored signal stays ignored
    across exec, so its monitor would never end by them."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    for sig in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM):
        signal.signal(sig, signal.SIG_DFL)


def monitor_ready(proc):
    """The monitor's raw socket for protocol 17 exists: datagrams sent
    before it would be missed."""
    return bool(socket_inodes(proc.pid) & raw_udp_inodes())


def spawn(command, cwd, stdout_path, stderr_path, before_exec=None):
    """Starts `command` in `cwd`, stdin empty, stdout and stderr to files;
    `before_exec` runs in the child too (a umask, a resource limit)."""
    def child():
        die_with_parent()
        if before_exec is not None:
            before_exec()
    with open(stdout_path, "wb") as out, open(stderr_path, "wb") as err:
        return subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=err, close_fds=True, preexec_fn=child)


def as_user(uid, gid=None, *options):
    """The command prefix that runs what follows as `uid` (and `gid`, the
    same number unless given) with no supplementary groups; `options` are
    more of setpriv's own."""
    return ["setpriv", "--reuid=%s" % uid, "--regid=%s" % (uid if gid is None else gid),
            "--clear-groups"] + list(options) + ["--"]


def wait_until(condition, what, alive=None, timeout=WAIT_S):
    """Poll `condition` until it holds; fail with `what` after `timeout`.
    `alive` (a Popen) stops the wait early when that process has ended."""
    deadline = time.monotonic() + timeout
    while True:
        if condition():
            return
        if alive is not None and alive.poll() is not None:
            if condition():
                return
            raise AssertionError("process ended (status %s) while waiting for %s"
                                 % (alive.returncode, what))
        if time.monotonic() > deadline:
            raise AssertionError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(POLL_S)


def raw_udp_inodes():
    """Inodes of the raw sockets for protocol 17 in this namespace."""
    inodes = set()
    with open("/proc/net/raw") as f:
        next(f)
        for line in f:
            fields = line.split()
            if fields[1].endswith(":0011"):
                inodes.add(fields[9])
    return inodes


def socket_inodes(pid):
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    try:
        names = os.listdir(fd_dir)
    except FileNotFoundError:
        return inodes
    for name in names:
        try:
            target = os.readlink(os.path.join(fd_dir, name))
        except FileNotFoundError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[len("socket:["):-1])
    return inodes


def raw_udp_sockets(pid):
    """The raw sockets for protocol 17 in the network namespace of process
    `pid`: their inodes, each with the kernel's count of the datagrams it
    dropped (the last column of /proc/net/raw)."""
    sockets = {}
    try:
        with open("/proc/%d/net/raw" % pid) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[1].endswith(":0011"):
                    sockets[fields[9]] = int(fields[-1])
    except (FileNotFoundError, ProcessLookupError):
        pass
    return sockets


DROP_LINE = re.compile(rb"udp_sniffer: ([0-9]+) datagrams? dropped by the kernel since start")


def drop_figures(err, case):
    """The totals of the kernel-drop lines in `err` (standard error), in
    order; `case` fails should any line be something else, or a figure go
    down."""
    figures = []
    for line in err.split(b"\n")[:-1]:
        m = DROP_LINE.fullmatch(line)
        case.assertIsNotNone(m, "not a drop line on standard error: %r" % line)
        figures.append(int(m.group(1)))
    case.assertTrue(err == b"" or err.endswith(b"\n"), "standard error ends %r" % err[-80:])
    case.assertEqual(figures, sorted(figures), "drop figures out of order")
    return figures


LEFT_OUT_LINE = re.compile(rb"udp_sniffer: ([0-9]+) reports? left out of log.txt so far: (.+)")
AGAIN_LINE = re.compile(rb"udp_sniffer: reports reach log.txt again; ([0-9]+) left out in all")


def whole_reports_under(reports, limit):
    """The log a limit of `limit` bytes leaves of `reports`: each in order
    where it still fits whole (reports differ by a few bytes, so a shorter
    one may fit after a longer one did not)."""
    log = b""
    for report in reports:
        if len(log) + len(report) <= limit:
            log += report
    return log


def wait_left_out(case, proc, count, cause):
    """Waits until the last left-out line of `proc`'s standard error says
    `count` reports were left out for `cause`."""
    wait_until(lambda: left_out_lines(case.stderr(), case)[-1:] == [(count, cause)],
               "a line saying %d reports were left out" % count, alive=proc)


def left_out_lines(err, case):
    """The lines about reports left out in `err` (standard error), in
    order, as (total, cause) pairs, the cause None for a line that says
    reports are written again; `case` fails should any line be something
    else, or a total go down."""
    lines = []
    for line in err.split(b"\n")[:-1]:
        m = LEFT_OUT_LINE.fullmatch(line)
        if m is not None:
            lines.append((int(m.group(1)), m.group(2).decode()))
            continue
        m = AGAIN_LINE.fullmatch(line)
        case.assertIsNotNone(m, "not a left-out line on standard error: %r" % line)
        lines.append((int(m.group(1)), None))
    totals = [total for total, _ in lines]
    case.assertEqual(totals, sorted(totals), "left-out totals out of order")
    return lines


def raw_udp_inodes_of(pid):
    """Inodes of the raw sockets for protocol 17 in the network namespace
    of process `pid`."""
    return set(raw_udp_sockets(pid))


def proc_status(pid):
    """The fields of /proc/PID/status, values as the kernel writes them."""
    fields = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            fields[name] = value.strip()
    return fields


def mount_options(path):
    """The options of the mount that holds `path`, from /proc/self/mountinfo
    (the last one mounted on the longest matching mount point)."""
    real = os.path.realpath(path)
    best, options = "", []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            point = re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), fields[4])
            inside = real == point or real.startswith(point.rstrip("/") + "/")
            if inside and len(point) >= len(best):
                best, options = point, fields[5].split(",")
    return options


def capability_dir(extra=()):
    """A writable directory whose file system honours file capabilities, for
    a copy of the monitor that is given cap_net_raw: the kernel ignores them
    on a file system mounted nosuid (a tmpfs /tmp often is, in autopkgtest
    testbeds among others) and runs nothing on one mounted noexec. The
    temporary directory first, then /var/tmp and `extra`. Returns (path,
    None), or (None, the reason none fits)."""
    tried = []
    for path in [tempfile.gettempdir(), "/var/tmp"] + list(extra):
        if not os.path.isdir(path) or not os.access(path, os.W_OK | os.X_OK):
            tried.append("%s (not a writable directory)" % path)
            continue
        flags = {"nosuid", "noexec"} & set(mount_options(path))
        if flags:
            tried.append("%s (mounted %s)" % (path, ",".join(sorted(flags))))
            continue
        return path, None
    return None, "no directory where file capabilities take effect: " + ", ".join(tried)


def first_difference(actual, expected):
    """A short, readable account of where two byte strings part."""
    n = min(len(actual), len(expected))
    at = next((i for i in range(n) if actual[i] != expected[i]), n)
    lo = max(0, at - 120)
    return ("lengths %d (actual) vs %d (expected); first difference at byte %d\n"
            "  actual:   %r\n  expected: %r"
            % (len(actual), len(expected), at, actual[lo:at + 80], expected[lo:at + 80]))


class MonitorCase(unittest.TestCase):
    """A fresh temp dir per test; `start_monitor` runs the binary there and
    always SIGKILLs it at cleanup."""

    binary = None

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="udp_sniffer_e2e_")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.cwd = os.path.join(self.tmp, "cwd")
        os.mkdir(self.cwd)
        self.stdout_path = os.path.join(self.tmp, "stdout")
        self.stderr_path = os.path.join(self.tmp, "stderr")
        self.log_path = os.path.join(self.cwd, "log.txt")
        self.proc = None
        self.out_seen = b""
        self.stalled = False
        self.log_seen = b""

    def assertBytesEqual(self, actual, expected, what):
        if actual != expected:
            self.fail("%s differs: %s" % (what, first_difference(actual, expected)))

    def start_monitor(self, command=None, before_exec=None):
        """Runs `command` (default: the binary alone) in the temp dir;
        `before_exec` as for spawn."""
        if command is None:
            command = [self.binary]
        self.proc = spawn(command, self.cwd, self.stdout_path, self.stderr_path, before_exec)
        self.addCleanup(self.kill_monitor)
        wait_until(lambda: monitor_ready(self.proc),
                   "the monitor's raw socket for protocol 17", alive=self.proc)

    def kill_monitor(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
        if self.proc is not None:
            self.proc.wait(timeout=WAIT_S)

    def stdout(self):
        with open(self.stdout_path, "rb") as f:
            return f.read()

    def stderr(self):
        with open(self.stderr_path, "rb") as f:
            return f.read()

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read()

    def expect_stdout(self, text):
        """Wait for `text` as the next bytes on stdout. Later checks go on
        from what was actually written, so one fault fails one check."""
        if self.stalled:
            self.fail("not waiting for %r: an earlier wait on stdout timed out" % text)
        start = len(self.out_seen)
        try:
            wait_until(lambda: len(self.stdout()) >= start + len(text),
                       "stdout to show %r" % text, alive=self.proc)
        except AssertionError:
            # One timeout per test is enough to report a hang.
            self.stalled = True
            raise
        finally:
            out = self.stdout()
            self.out_seen = out
        self.assertBytesEqual(out[start:], text, "stdout from byte %d" % start)

    def expect_log(self, report, what):
        """log.txt keeps what it had and now ends with `report`, whole."""
        before = self.log_seen
        log = self.log()
        self.log_seen = log
        self.assertBytesEqual(log[:len(before)], before, "log.txt before %s" % what)
        self.assertBytesEqual(log[len(before):], report, "log.txt entry for %s" % what)


class Loopback:
    """Senders and a listener on 127.0.0.1. The listener is a raw socket of
    the test's own for protocol 17, so it sees each datagram exactly as the
    monitor does, with the kernel's id and checksums."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_RAW, 17)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
        self.listener.settimeout(WAIT_S)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        # IPPROTO_RAW implies IP_HDRINCL and never receives, so each crafted
        # datagram reaches the raw sockets for 17 once, like a real one.
        self.raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
        self.raw.setsockopt(socket.IPPROTO_IP, socket.IP_HDRINCL, 1)

    def close(self):
        for s in (self.listener, self.udp, self.raw):
            s.close()

    def send_udp(self, payload, port=40000):
        self.udp.sendto(payload, ("127.0.0.1", port))
        return self.listener.recv(1 << 17)

    def send_crafted(self, datagram):
        self.raw.sendto(datagram, (socket.inet_ntoa(datagram[16:20]), 0))
        return self.listener.recv(1 << 17)
