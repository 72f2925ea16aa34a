#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""An autopkgtest virt server for a testbed that has nothing but what its
root holds:

    autopkgtest ... -- tests/install/virt_testbed.py ROOT

ROOT is a minimal Debian root (tools/testbed.sh) that the caller has made
ready and removes afterwards: a throwaway copy (an overlay), /dev with the
few devices a container gets, /sys, /run. Each command runs there as root
with every capability its caller has, in mount, PID, IPC, UTS and cgroup
namespaces of its own, with its own /proc: the testbed sees none of this
machine's files or processes. The root is made the mount namespace's own
by pivot_root, not by chroot: in a chroot the kernel refuses a user
namespace, which the tests make. It shares this machine's network
namespace, through which apt reaches the archive; the tests make network
namespaces of their own. Nothing is reverted: the caller throws the copy
away."""

import sys

sys.dont_write_bytecode = True
sys.path.insert(0, "/usr/share/autopkgtest/lib")

import ctypes  # noqa: E402
import os  # noqa: E402
import subprocess  # noqa: E402

import VirtSubproc  # noqa: E402

ROOT = None

# Tests marked isolation-container need a testbed that is one: namespaces
# of its own and root with the capabilities to make more.
capabilities = ["isolation-container", "root-on-testbed"]


PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
MNT_DETACH = 2


def enter(argv):
    """`--enter ROOT -- ARGV`: runs as the first process of new namespaces
    (see hook_open), makes ROOT their root and executes ARGV there.
    pivot_root(".", ".") stacks the old root on the new one, and the lazy
    unmount takes it away: from then on only the testbed's own files are
    left, so that last step is done from here, not by a tool of either."""
    root = argv[0]
    os.chdir(root)
    for args in (["mount", "--make-rprivate", "/"],
                 ["mount", "-t", "proc", "-o", "nosuid,nodev,noexec", "proc", root + "/proc"],
                 ["pivot_root", ".", "."]):
        subprocess.run(args, check=True)
    if ctypes.CDLL(None, use_errno=True).umount2(b".", MNT_DETACH) != 0:
        sys.exit("virt_testbed: umount2: %s" % os.strerror(ctypes.get_errno()))
    os.chdir("/")
    os.execve("/usr/bin/env", ["env", "-i", "PATH=" + PATH, "HOME=/root", "LANG=C.UTF-8",
                               "SHELL=/bin/sh"] + argv[2:], {"PATH": PATH})


def hook_open():
    VirtSubproc.auxverb = ["unshare", "--mount", "--pid", "--ipc", "--uts", "--cgroup", "--fork",
                           "--kill-child", "--", sys.executable, os.path.abspath(__file__),
                           "--enter", ROOT, "--"]


def hook_downtmp(path):
    return VirtSubproc.downtmp_mktemp(path)


def hook_revert():
    VirtSubproc.bomb("this testbed can't be reverted; the caller makes a new one")


def hook_cleanup():
    VirtSubproc.downtmp_remove()


def hook_capabilities():
    return capabilities


if __name__ == "__main__":
    if sys.argv[1:2] == ["--enter"] and sys.argv[3:4] == ["--"]:
        enter(sys.argv[2:])
    if len(sys.argv) != 2:
        sys.stderr.write("usage: %s ROOT\n" % sys.argv[0])
        sys.exit(2)
    ROOT = sys.argv[1]
    VirtSubproc.main()
