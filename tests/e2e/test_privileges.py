#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Least privilege: once its socket is open the monitor gives up root (for
`nobody`), or as root of a user namespace of its own every capability, or
its capabilities alone, sets no-new-privileges and confines itself to its
system calls, while it goes on capturing and reporting; when it can't,
start-up fails.

    python3 tests/e2e/test_privileges.py build/udp_sniffer [unittest options]

UDP_SNIFFER_E2E_CONFINED=0 says the binary is built without its system-call
filter (a sanitizer build); the default is a confined build.
"""

import sys

sys.dont_write_bytecode = True

import ctypes  # noqa: E402
import errno  # noqa: E402
import os  # noqa: E402
import platform  # noqa: E402
import pwd  # noqa: E402
import shutil  # noqa: E402
import signal  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import unittest  # noqa: E402

import reference_report as ref  # noqa: E402
import sniffer_e2e as e2e  # noqa: E402
from test_capture import START, PacedCapture  # noqa: E402

# An ordinary user with no entry in the user database: what a start with
# the raw-network capability alone runs as here.
PLAIN_UID = 23456
AS_PLAIN_USER = e2e.as_user(PLAIN_UID)
NO_CAPS = "0000000000000000"
# /proc/PID/status "Seccomp": 2 is a filter in force, 0 none.
SECCOMP_MODE = "2" if e2e.CONFINED else "0"

# The system-call numbers the failure cases make fail, by architecture.
SYSCALLS = {
    "x86_64": {"setgroups": 116, "setresuid": 117, "setresgid": 119, "capset": 126,
               "prctl": 157},
    "aarch64": {"setgroups": 159, "setresuid": 147, "setresgid": 149, "capset": 91,
                "prctl": 167},
}
PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ALLOW = 0x7FFF0000
SECCOMP_RET_ERRNO = 0x00050000
# Classic BPF: load a word of seccomp_data, compare and jump, return.
BPF_LD_W_ABS = 0x20
BPF_JEQ_K = 0x15
BPF_RET_K = 0x06


# The package's own system user, which a root start becomes where it
# exists; `nobody` where it doesn't.
OWN_USER = "_udp-sniffer"
# A uid for it in a user database of the test's own.
OWN_UID = 34567


def unprivileged_ids():
    """The user and group a root start becomes on this system."""
    for name in (OWN_USER, "nobody"):
        try:
            entry = pwd.getpwnam(name)
            return entry.pw_uid, entry.pw_gid
        except KeyError:
            continue
    return 65534, 65534


def passwd_with(*entries):
    """This system's user database with `entries` (lines) in place of any
    of the same names."""
    names = {entry.split(":", 1)[0] for entry in entries}
    with open("/etc/passwd") as f:
        kept = [line for line in f if line.split(":", 1)[0] not in names]
    return "".join(kept + [entry + "\n" for entry in entries])


def without(database, name):
    """The user database text `database` without the user `name`."""
    return "".join(line for line in database.splitlines(True)
                   if line.split(":", 1)[0] != name)


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_char_p)]


def failing_call(name, first_arg=None):
    """A function for spawn's before_exec that makes the system call `name`
    fail with EPERM in the process it then runs (only when its first
    argument is `first_arg`, if given); every other call goes through.
    Root may install it without no-new-privileges."""
    def insn(code, k, jt=0, jf=0):
        return struct.pack("=HBBI", code, jt, jf, k)
    nr = SYSCALLS[platform.machine()][name]
    fail = insn(BPF_RET_K, SECCOMP_RET_ERRNO | errno.EPERM)
    allow = insn(BPF_RET_K, SECCOMP_RET_ALLOW)
    if first_arg is None:
        code = [insn(BPF_LD_W_ABS, 0), insn(BPF_JEQ_K, nr, 0, 1), fail, allow]
    else:
        # args[0], low word (offset 16 on little-endian machines).
        code = [insn(BPF_LD_W_ABS, 0), insn(BPF_JEQ_K, nr, 0, 3),
                insn(BPF_LD_W_ABS, 16), insn(BPF_JEQ_K, first_arg, 0, 1), fail, allow]
    program = b"".join(code)

    def install():
        prog = SockFprog(len(code), program)
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(prog), 0, 0) != 0:
            os.write(2, b"cannot install the test's filter\n")
            os._exit(99)
    return install


def ids(n):
    """The Uid/Gid line of a process whose real, effective, saved and
    filesystem ids are all n."""
    return "\t".join([str(n)] * 4)


# Makes a user namespace, waits for a line while its maps are written from
# outside, becomes its root, makes a network namespace and runs the monitor
# (argv[1]) there.
MAPPED_BY_THE_PARENT = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
if libc.unshare(0x10000000) != 0:
    sys.exit("unshare(CLONE_NEWUSER): " + os.strerror(ctypes.get_errno()))
sys.stdin.readline()
os.setresgid(0, 0, 0)
os.setresuid(0, 0, 0)
if libc.unshare(0x40000000) != 0:
    sys.exit("unshare(CLONE_NEWNET): " + os.strerror(ctypes.get_errno()))
os.execvp("sh", ["sh", "-c", 'ip link set lo up && exec "$0" </dev/null', sys.argv[1]])
"""


# The same, but root there forks, and its child makes a user namespace in
# turn, whose maps (argv[3], argv[4]) root writes from one namespace up;
# the child runs the monitor there, with the user database argv[2].
NESTED_MAPPED = """
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
binary, passwd, uid_map, gid_map = sys.argv[1:5]
if libc.unshare(0x10000000) != 0:
    sys.exit("unshare(CLONE_NEWUSER): " + os.strerror(ctypes.get_errno()))
sys.stdin.readline()
os.setresgid(0, 0, 0)
os.setresuid(0, 0, 0)
# The switch made it undumpable, its /proc files the host root's.
libc.prctl(4, 1, 0, 0, 0)
ready_r, ready_w = os.pipe()
go_r, go_w = os.pipe()
child = os.fork()
if child == 0:
    if libc.unshare(0x10000000) != 0:
        os._exit(3)
    os.write(ready_w, b"x")
    os.read(go_r, 1)
    os.setresgid(0, 0, 0)
    os.setresuid(0, 0, 0)
    os.execvp("unshare", ["unshare", "-m", "-n", "sh", "-c",
                          'mount --bind "$1" /etc/passwd && ip link set lo up && exec "$0" </dev/null',
                          binary, passwd])
os.read(ready_r, 1)
for name, text in (("uid_map", uid_map), ("gid_map", gid_map)):
    fd = os.open("/proc/%d/%s" % (child, name), os.O_WRONLY)
    os.write(fd, text.encode())
    os.close(fd)
os.write(go_w, b"x")
sys.exit(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
"""


class PrivilegeDrop(PacedCapture):

    def assertDropped(self, uid, gid):
        expected = {"Uid": ids(uid), "Gid": ids(gid), "Groups": "",
                    "CapInh": NO_CAPS, "CapPrm": NO_CAPS, "CapEff": NO_CAPS,
                    "CapAmb": NO_CAPS, "NoNewPrivs": "1", "Seccomp": SECCOMP_MODE}

        def now():
            status = e2e.proc_status(self.proc.pid)
            return status, {k: status.get(k) for k in expected}

        # The tests wait for the socket, which start-up opens just before it
        # gives privilege up and confines itself: those steps may still be
        # under way, so wait for them too (bounded), then compare.
        try:
            e2e.wait_until(lambda: now()[1] == expected, "privileges given up", alive=self.proc)
        except AssertionError:
            pass  # the comparison below says what differs
        status, got = now()
        self.assertEqual(got, expected)
        return status

    def capture_some(self):
        """It still receives on the socket and writes to the log it opened
        before giving up its privileges."""
        for payload in [b"after the drop", bytes(range(256)), b""]:
            seen = self.net.send_udp(payload)
            self.counted(ref.udp_report(seen), "%d-byte payload" % len(payload))

    def test_root_becomes_the_unprivileged_user(self):
        uid, gid = unprivileged_ids()
        self.start_logging_monitor()
        status = self.assertDropped(uid, gid)
        # Root could empty the bounding set, so nothing is left there either.
        self.assertEqual(status["CapBnd"], NO_CAPS)
        self.capture_some()
        self.assertDropped(uid, gid)
        # Opened as root, before the switch.
        self.assertEqual(os.stat(self.log_path).st_uid, 0)
        self.finish()

    def test_root_becomes_the_packages_own_user_where_it_exists(self):
        """With the package's system user in the user database (a user
        database of the test's own, bound over /etc/passwd in a mount
        namespace of the monitor's), a root start becomes that user; without
        it, `nobody`."""
        own = OWN_USER + ":x:%d:%d::/nonexistent:/usr/sbin/nologin" % (OWN_UID, OWN_UID)
        nobody = "nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin"
        databases = (
            ("with %s" % OWN_USER, passwd_with(own, nobody), (OWN_UID, OWN_UID)),
            ("with nobody alone", without(passwd_with(nobody), OWN_USER), (65534, 65534)),
        )
        for name, database, (uid, gid) in databases:
            with self.subTest(name):
                self.kill_monitor()
                self.count = 0
                self.out_seen = self.log_seen = self.expected_log = b""
                if os.path.exists(self.log_path):
                    os.unlink(self.log_path)
                fake = os.path.join(self.tmp, "passwd")
                with open(fake, "w") as f:
                    f.write(database)
                self.start_monitor(["unshare", "-m", "sh", "-c",
                                    'mount --bind "$1" /etc/passwd && exec "$0"', self.binary,
                                    fake])
                self.logging = True
                self.expected_out = START
                self.expect_stdout(START)
                self.assertDropped(uid, gid)
                self.capture_some()
                self.finish()

    def test_capability_alone_is_dropped(self):
        # A copy of its own with the capability, which the unprivileged user
        # can reach, where file capabilities take effect.
        where, reason = e2e.capability_dir([os.path.dirname(self.binary)])
        if where is None:
            self.skipTest(reason)
        copy_dir = tempfile.mkdtemp(prefix="udp_sniffer_cap_", dir=where)
        self.addCleanup(shutil.rmtree, copy_dir, ignore_errors=True)
        program = self.copy_for(PLAIN_UID, copy_dir)
        subprocess.run(["setcap", "cap_net_raw+ep", program], check=True, timeout=e2e.WAIT_S)
        self.start_monitor(AS_PLAIN_USER + [program])
        self.logging = True
        self.expected_out = START
        self.expect_stdout(START)
        self.assertDropped(PLAIN_UID, PLAIN_UID)
        self.capture_some()
        self.assertDropped(PLAIN_UID, PLAIN_UID)
        self.assertEqual(os.stat(self.log_path).st_uid, PLAIN_UID)
        self.finish()

    def copy_for(self, uid, directory=None):
        """A copy of the binary in `directory` (default: the test's own) that
        `uid` can reach and run, and a working directory that `uid` owns."""
        directory = directory or self.tmp
        for path in {directory, self.tmp}:
            os.chmod(path, 0o755)
        program = os.path.join(directory, "udp_sniffer")
        shutil.copy(self.binary, program)
        os.chmod(program, 0o755)
        os.chown(self.cwd, uid, uid)
        return program

    def test_root_of_its_own_user_namespace(self):
        """An ordinary user's `unshare -r -n`: root there, with only root
        mapped and so no `nobody`, yet nothing outside. The monitor keeps
        uid 0 of its namespace and gives up every capability instead."""
        probe = subprocess.run(AS_PLAIN_USER + ["unshare", "-r", "-n", "true"], capture_output=True,
                               timeout=e2e.WAIT_S)
        if probe.returncode != 0:
            self.skipTest("this kernel lets no unprivileged user make a user namespace: %s"
                          % probe.stderr.decode(errors="replace").strip())
        program = self.copy_for(PLAIN_UID)
        self.proc = e2e.spawn(AS_PLAIN_USER + ["unshare", "-r", "-n", "sh", "-c",
                                               'ip link set lo up && exec "$0"', program],
                              self.cwd, self.stdout_path, self.stderr_path)
        self.addCleanup(self.kill_monitor)
        # unshare and sh exec in turn, so this is the monitor's pid; its
        # socket is in its own network namespace.
        e2e.wait_until(lambda: bool(e2e.socket_inodes(self.proc.pid)
                                    & e2e.raw_udp_inodes_of(self.proc.pid)),
                       "the monitor's raw socket in its namespace", alive=self.proc)
        self.logging = True
        self.expected_out = START
        self.expect_stdout(START)
        # Ids as seen from here: uid 0 of the namespace is the user.
        status = self.assertDropped(PLAIN_UID, PLAIN_UID)
        self.assertEqual(status["CapBnd"], NO_CAPS)
        for payload in [b"in a namespace of its own", bytes(range(256))]:
            seen = send_in_namespace_of(self.proc.pid, payload)
            self.counted(ref.udp_report(seen), "%d-byte payload" % len(payload))
        status = self.assertDropped(PLAIN_UID, PLAIN_UID)
        self.assertEqual(status["CapBnd"], NO_CAPS)
        self.assertEqual(os.stat(self.log_path).st_uid, PLAIN_UID)
        self.finish()

    def run_to_its_end(self, command, before_exec=None):
        """Runs `command` in the test's directory and waits for it to end;
        returns its exit status."""
        proc = e2e.spawn(command, self.cwd, self.stdout_path, self.stderr_path, before_exec)
        try:
            proc.wait(timeout=e2e.WAIT_S)
        except subprocess.TimeoutExpired:
            self.fail("still running after %.0f s: it ran on" % e2e.WAIT_S)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=e2e.WAIT_S)
        return proc.returncode

    def assertFailedToDrop(self, status, cause, others_too=False):
        """`others_too`: standard error has lines of someone else's as well
        (a sanitizer's run-time); the cause is the monitor's only one."""
        self.assertEqual(self.stdout(), b"Starting...\nUnable to drop privileges.\n")
        self.assertEqual(status, 1)
        line = b"udp_sniffer: cannot drop privileges: " + cause + b"\n"
        err = self.stderr()
        if others_too:
            err = b"".join(x for x in err.splitlines(keepends=True)
                           if x.startswith(b"udp_sniffer: "))
        self.assertEqual(err, line)
        self.assertEqual(self.log(), b"")

    def test_failure_to_drop_ends_startup(self):
        """A step of giving up privilege that fails (made to fail by a filter
        the test starts the monitor under): the message, the step and its
        error on standard error, exit status 1, and nothing received."""
        denied = b": Operation not permitted"
        cases = [
            (b"setting no-new-privileges", failing_call("prctl", PR_SET_NO_NEW_PRIVS)),
            (b"dropping the supplementary groups", failing_call("setgroups")),
            (b"switching to the unprivileged user's group", failing_call("setresgid")),
            (b"switching to the unprivileged user", failing_call("setresuid")),
            (b"clearing the capabilities", failing_call("capset")),
        ]
        if e2e.CONFINED:
            cases.append((b"installing the system-call filter",
                          failing_call("prctl", first_arg=PR_SET_SECCOMP)))
        for step, before_exec in cases:
            with self.subTest(failing=step):
                self.assertFailedToDrop(self.run_to_its_end([self.binary], before_exec),
                                        step + denied)

    def test_root_of_a_namespace_that_is_root_outside(self):
        """Root's own `unshare -r -n` maps its uid 0 to uid 0 outside: the
        owner of every root file, whatever it can't do in the namespace.
        The monitor never runs on as that."""
        status = self.run_to_its_end(["unshare", "-r", "-n", "sh", "-c",
                                      'ip link set lo up && exec "$0"', self.binary])
        self.assertFailedToDrop(status, b"root of this user namespace is root outside it too")

    def test_host_root_mapped_anywhere_in_the_namespace(self):
        """Root of a user namespace whose map says uid 0 is another user
        outside, while the host's root is mapped in it all the same: a
        parent namespace that maps its uid 1000 to the host's root, with a
        child that maps uid 0 to that 1000; and root's own namespace with
        another namespace's procfs uid_map (an ordinary user's `unshare
        -r`, uid 0 there is PLAIN_UID) bound over the monitor's own. Either
        way the monitor would be the host's root with no capability (still
        the owner of every root file), so it fails closed."""
        helper = subprocess.Popen(AS_PLAIN_USER + ["unshare", "-r", "sleep", "60"],
                                  stdin=subprocess.DEVNULL, preexec_fn=e2e.die_with_parent)
        self.addCleanup(helper.wait, e2e.WAIT_S)
        self.addCleanup(helper.kill)
        helper_map = "/proc/%d/uid_map" % helper.pid

        def in_its_namespace():
            with open(helper_map) as f:
                return f.read().split()[:1] == ["0"] and os.readlink(
                    "/proc/%d/ns/user" % helper.pid) != os.readlink("/proc/self/ns/user")
        e2e.wait_until(in_its_namespace, "an ordinary user's namespace", alive=helper)
        up_and_exec = 'ip link set lo up && exec "$0"'
        routes = (
            ("nested", ["unshare", "-U", "--map-user=1000", "--map-group=1000", "--",
                        "unshare", "-r", "-n", "sh", "-c", up_and_exec, self.binary]),
            ("uid_map bound over", ["unshare", "-r", "-m", "-n", "sh", "-c",
                                    'mount --bind "$1" /proc/$$/uid_map && ' + up_and_exec,
                                    self.binary, helper_map]),
        )
        for name, command in routes:
            with self.subTest(name):
                self.assertFailedToDrop(
                    self.run_to_its_end(command),
                    b"root outside is mapped in this user namespace (it owns /proc here)")

    def test_unprivileged_user_that_is_root_outside(self):
        """A user namespace whose maps, written from outside, make its uid 0
        the host's 1000 and the user a root start becomes the host's root
        (or its group the host's group 0): the monitor would run on as the
        host's root, or in its group, with no capability, so it fails
        closed, whichever of the two it is."""
        uid, gid = unprivileged_ids()
        cases = (
            ("user and group", "0 1000 1\n%d 0 1\n" % uid, "0 1000 1\n%d 0 1\n" % gid,
             b"the unprivileged user is root outside this user namespace"),
            ("group alone", "0 1000 1\n%d 1001 1\n" % uid, "0 1000 1\n%d 0 1\n" % gid,
             b"the unprivileged user's group is group 0 outside this user namespace"),
        )
        os.chown(self.cwd, 1000, 1000)
        for name, uid_map, gid_map, cause in cases:
            with self.subTest(name):
                if os.path.exists(self.log_path):
                    os.unlink(self.log_path)
                self.assertFailedToDrop(self.run_in_mapped_namespace(uid_map, gid_map), cause)

    def test_unprivileged_user_that_owns_proc(self):
        """Nested user namespaces, the maps of each written from one
        namespace up: the outer one maps its 5000 to the host's root (or
        group 0), the inner one maps the package's user (from a user
        database of the test's own) to that 5000. The inner map names no
        id 0, but procfs's root, which the host's root owns, shows as that
        user's (or group's): the monitor fails closed."""
        own = OWN_USER + ":x:%d:%d::/nonexistent:/usr/sbin/nologin" % (OWN_UID, OWN_UID)
        fake = os.path.join(self.tmp, "passwd")
        with open(fake, "w") as f:
            f.write(passwd_with(own))
        os.chmod(self.tmp, 0o755)
        inner = "0 0 1\n%d 5000 1\n" % OWN_UID
        cases = (
            ("user", "0 1000 1\n5000 0 1\n", "0 1000 1\n5000 1001 1\n",
             b"the unprivileged user is root outside this user namespace (it owns /proc here)"),
            ("group", "0 1000 1\n5000 1001 1\n", "0 1000 1\n5000 0 1\n",
             b"the unprivileged user's group is group 0 outside this user namespace (it owns "
             b"/proc here)"),
        )
        os.chown(self.cwd, 1000, 1000)
        for name, uid_map, gid_map, cause in cases:
            with self.subTest(name):
                if os.path.exists(self.log_path):
                    os.unlink(self.log_path)
                self.assertFailedToDrop(self.run_in_mapped_namespace(
                    uid_map, gid_map, NESTED_MAPPED, fake, inner, inner), cause)

    def run_in_mapped_namespace(self, uid_map, gid_map, script=MAPPED_BY_THE_PARENT, *args):
        """Runs `script`, which makes a user namespace, waits for a line while
        this process writes its maps, and runs the monitor there as root (in
        a network namespace of its own); returns its exit status."""
        # Whoever the maps make it, it may run the copy (an installed binary
        # is its group's only).
        program = self.copy_for(1000)
        go_r, go_w = os.pipe()
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            proc = subprocess.Popen([sys.executable, "-c", script, program] + list(args),
                                    cwd=self.cwd, stdin=go_r, stdout=out, stderr=err,
                                    preexec_fn=e2e.die_with_parent)
        os.close(go_r)

        def family():
            """The script's process and those it started, depth first."""
            pids = [proc.pid]
            for pid in pids:
                try:
                    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                        pids += [int(child) for child in f.read().split()]
                except OSError:
                    pass
            return pids

        def confined():
            """The host ids of a confined process of the family, if any."""
            for pid in family():
                try:
                    status = e2e.proc_status(pid)
                except OSError:
                    continue
                if status.get("Seccomp") == "2":
                    return status["Uid"].split()[0], status["Gid"].split()[0]
            return None
        try:
            e2e.wait_until(lambda: os.readlink("/proc/%d/ns/user" % proc.pid)
                           != os.readlink("/proc/self/ns/user"),
                           "a user namespace of its own", alive=proc)
            for name, text in (("uid_map", uid_map), ("gid_map", gid_map)):
                fd = os.open("/proc/%d/%s" % (proc.pid, name), os.O_WRONLY)
                try:
                    os.write(fd, text.encode())
                finally:
                    os.close(fd)
            os.write(go_w, b"go\n")
            # A confined build that ran on is confined; any other, ended.
            e2e.wait_until(lambda: proc.poll() is not None or (e2e.CONFINED and confined()),
                           "the monitor to end")
            ran_on = proc.poll() is None and confined()
            if ran_on:
                self.fail("it ran on, confined, as host uid %s and gid %s" % ran_on)
        finally:
            os.close(go_w)
            for pid in reversed(family()):
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            proc.wait(timeout=e2e.WAIT_S)
        return proc.returncode

    def test_fake_namespace_map_is_not_believed(self):
        """A file system mounted over /proc that shows a namespace's map
        (uid 0 is 100000 outside), with a `nobody` of group 0 that root
        can't become: the map is not procfs's, so root fails closed instead
        of staying root."""
        fake = os.path.join(self.tmp, "passwd")
        with open(fake, "w") as f:
            f.write(without(passwd_with("nobody:x:65534:0:nobody:/nonexistent:/usr/sbin/nologin"),
                            OWN_USER))
        setup = ('mount --bind "$1" /etc/passwd && mount -t tmpfs fake /proc && '
                 'mkdir /proc/self && echo "0 100000 1" > /proc/self/uid_map && exec "$0"')
        status = self.run_to_its_end(["unshare", "-m", "sh", "-c", setup, self.binary, fake])
        # A sanitizer build's run-time reads /proc too, and warns first.
        self.assertFailedToDrop(status, b"/proc/self/uid_map is not on procfs",
                                others_too=not e2e.CONFINED)


# Run in the monitor's network namespace: sends one UDP datagram over
# loopback and prints it in hex as a raw socket there received it.
SEND_THERE = """
import socket, sys
listener = socket.socket(socket.AF_INET, socket.SOCK_RAW, 17)
listener.settimeout(%r)
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.sendto(bytes.fromhex(sys.argv[1]), ("127.0.0.1", 40000))
print(listener.recv(1 << 17).hex())
""" % e2e.WAIT_S


def send_in_namespace_of(pid, payload):
    done = subprocess.run(["nsenter", "--target", str(pid), "--net", "--", sys.executable,
                           "-c", SEND_THERE, payload.hex()],
                          capture_output=True, check=True, timeout=e2e.WAIT_S)
    return bytes.fromhex(done.stdout.decode().strip())


if __name__ == "__main__":
    e2e.MonitorCase.binary = e2e.setup_or_exit()
    unittest.main(verbosity=2)
