# SPDX-License-Identifier: BSD-2-Clause
"""Makes the running monitor do what a parser taken over would: a system
call of the test's choosing, made from inside the confined process (the
filter sees it as the monitor's own), or a receive that fails. Through
ptrace, on x86_64 only: at a system call's entry the call's number and
arguments are swapped, and the original call is made again afterwards,
so the monitor goes on as before. The filter runs after the tracer's stop
at entry, so it judges the swapped call."""

import ctypes
import errno
import os
import platform

PTRACE_GETREGS = 12
PTRACE_SETREGS = 13
PTRACE_DETACH = 17
PTRACE_SYSCALL = 24
PTRACE_SEIZE = 0x4206
PTRACE_INTERRUPT = 0x4207
PTRACE_GET_SYSCALL_INFO = 0x420e
PTRACE_O_TRACESYSGOOD = 1
PTRACE_O_TRACEEXEC = 0x10
SYSCALL_INFO_ENTRY = 1
SYSCALL_INFO_EXIT = 2
WALL = 0x40000000

# x86_64 numbers.
SYS = {"gettid": 186, "fallocate": 285, "recvfrom": 45, "recvmmsg": 299, "mmap": 9,
       "unlink": 87, "unlinkat": 263, "rename": 82, "renameat": 264, "renameat2": 316}
SYSCALL_INSTRUCTION_BYTES = 2
SUPPORTED = platform.machine() == "x86_64"

_libc = ctypes.CDLL(None, use_errno=True)
_libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
_libc.ptrace.restype = ctypes.c_long


class Regs(ctypes.Structure):
    """struct user_regs_struct of x86_64."""
    _fields_ = [(name, ctypes.c_ulonglong) for name in (
        "r15", "r14", "r13", "r12", "rbp", "rbx", "r11", "r10", "r9", "r8", "rax", "rcx",
        "rdx", "rsi", "rdi", "orig_rax", "rip", "cs", "eflags", "rsp", "ss", "fs_base",
        "gs_base", "ds", "es", "fs", "gs")]


class SyscallInfo(ctypes.Structure):
    """struct ptrace_syscall_info, as far as the entry's number and the exit's value."""
    _fields_ = [("op", ctypes.c_uint8), ("pad", ctypes.c_uint8 * 3), ("arch", ctypes.c_uint32),
                ("instruction_pointer", ctypes.c_uint64), ("stack_pointer", ctypes.c_uint64),
                ("nr_or_rval", ctypes.c_int64), ("rest", ctypes.c_uint64 * 7)]


class Ended(Exception):
    """The tracee ended; `status` is its wait status."""

    def __init__(self, status):
        super().__init__("the process ended (wait status %#x)" % status)
        self.status = status

    def signal(self):
        return os.WTERMSIG(self.status) if os.WIFSIGNALED(self.status) else None


def _ptrace(request, pid, addr=None, data=None):
    if _libc.ptrace(request, pid, addr, data) == -1:
        err = ctypes.get_errno()
        raise OSError(err, "ptrace(%#x): %s" % (request, os.strerror(err)))


class Tracee:
    """The monitor, seized and stopped at the entry of one of its system
    calls: `call` makes another in its place, `fail` makes the entered call
    fail, `enter` goes on to a call of its choosing; `detach` lets it go on.
    `release`, when given, is called once the process is held: what lets a
    process waiting to exec the monitor go on, so its start is traced."""

    def __init__(self, pid, release=None):
        self.pid = pid
        # An exec is an event stop, not a SIGTRAP the monitor would be sent.
        _ptrace(PTRACE_SEIZE, pid, None, PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXEC)
        _ptrace(PTRACE_INTERRUPT, pid)
        self._wait()
        self.nr = None
        if release is not None:
            release()
        self._to_entry()

    def _wait(self):
        _, status = os.waitpid(self.pid, WALL)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            raise Ended(status)
        return status

    def _info(self):
        info = SyscallInfo()
        _ptrace(PTRACE_GET_SYSCALL_INFO, self.pid, ctypes.sizeof(info), ctypes.byref(info))
        return info

    def _step(self):
        """On to the next system-call stop, passing the tracee's own
        signals on; the stop's info."""
        deliver = 0
        while True:
            _ptrace(PTRACE_SYSCALL, self.pid, None, deliver)
            status = self._wait()
            deliver = 0
            sig = os.WSTOPSIG(status)
            if sig == (5 | 0x80):
                return self._info()
            if status >> 16 == 0:  # a signal of its own, not a stop of the tracer's
                deliver = sig

    def _to_entry(self, names=None):
        """On to the entry of the next call (of `names`, when given)."""
        while True:
            info = self._step()
            if info.op != SYSCALL_INFO_ENTRY:
                continue
            self.nr = info.nr_or_rval
            if names is None or any(self.nr == SYS[n] for n in names):
                return

    def enter(self, names):
        """On to the entry of the next call of `names`; its name."""
        self._to_entry(names)
        return next(n for n in names if self.nr == SYS[n])

    def regs(self):
        regs = Regs()
        _ptrace(PTRACE_GETREGS, self.pid, None, ctypes.byref(regs))
        return regs

    def set_regs(self, regs):
        _ptrace(PTRACE_SETREGS, self.pid, None, ctypes.byref(regs))

    def _to_exit(self):
        while True:
            info = self._step()
            if info.op == SYSCALL_INFO_EXIT:
                return info.nr_or_rval

    def call(self, name, *args):
        """Makes the call `name` with `args` in place of the one entered and
        returns its result (a negative errno for a failure); then the
        original call is entered again. Raises Ended when the process ends
        instead (the filter's SIGSYS)."""
        saved = self.regs()
        regs = self.regs()
        regs.orig_rax = SYS[name]
        for field, value in zip(("rdi", "rsi", "rdx", "r10", "r8", "r9"), args):
            setattr(regs, field, value & 0xFFFFFFFFFFFFFFFF)
        self.set_regs(regs)
        result = self._to_exit()
        # Back to the system-call instruction with the original number:
        # the original call is made again, as after a restart.
        saved.rip -= SYSCALL_INSTRUCTION_BYTES
        saved.rax = saved.orig_rax
        self.set_regs(saved)
        self._to_entry()
        return result

    def fail_receive(self, err=errno.EIO):
        """The next receive (recv or recvmmsg) fails with `err`: it is made
        a gettid, which the filter allows, whose result becomes -err."""
        if not any(self.nr == SYS[n] for n in ("recvfrom", "recvmmsg")):
            self._to_entry(("recvfrom", "recvmmsg"))
        regs = self.regs()
        regs.orig_rax = SYS["gettid"]
        self.set_regs(regs)
        self._to_exit()
        regs = self.regs()
        regs.rax = (-err) & 0xFFFFFFFFFFFFFFFF
        self.set_regs(regs)

    def detach(self):
        _ptrace(PTRACE_DETACH, self.pid, None, 0)
