#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Capture benchmark: udp_sniffer against two floors that format nothing and
against tcpdump, on the same loopback traffic inside a private network
namespace made by this script.

    python3 benchmarks/capture_bench.py BUILD_DIR      (as root)

BUILD_DIR holds udp_sniffer and benchmarks/{floor_loop,batch_floor,
bench_sender}, as `make bench` builds them. The candidates:

- udp_sniffer, the build under test;
- floor (floor_loop): the same raw socket and 2 MiB kernel queue, one
  blocking receive and one write of a report-sized block per datagram;
- batch_floor: the monitor with the formatting taken out: its own
  receive loop (take_datagram), output, log file and status line, each
  datagram adding a report-sized block to the batch, unformatted, and its
  status line. It is what batched writing costs when formatting is free;
- tcpdump -i lo -n -X udp > file, the peer;
- any build named in BENCH_EXTRA.

Every datagram comes from one sender process (bench_sender), to a port that
a socket of its own holds. Paced, it sends datagram i at start + i / rate,
in bursts of up to 8 (one sendmmsg) when it is late; a flood is such bursts
back to back. It reports what it sent and in how long, and the rate it
really reached is printed beside the losses.

The parts, in order (BENCH_PARTS picks them):

modes: for each payload size and each mode (paced at 5,000 and at 3,000 a
  second, sparse at 200 a second, a flood as fast as the sender can), every
  candidate gets the same datagrams; candidates are interleaved and each run
  is repeated, and the medians are printed. CPU time is the candidate's own
  user + system time, every thread's, read from /proc/PID/task/*/schedstat
  (nanoseconds) once it is ready and idle and again once it has handled the
  traffic (no CPU used for 1.5 s), before it is stopped, so start-up is
  left out. Peak RSS is VmHWM
  from /proc/PID/status. The ratios are medians of per-repetition ratios.
targets: 40,000 datagrams of 1,400 bytes paced at 89,000/s (1 Gbit/s) and
  at 150,000/s (1.7 Gbit/s), 3 runs per candidate, losses of each run.
search: the zero-loss rate, for each candidate and each target size: the
  highest paced rate at which it loses nothing of 40,000 datagrams in each
  of 3 tries. First a flood: a candidate that keeps all of it 3 times keeps
  everything this sender can send (">="). Otherwise a bisection on a log
  scale between 2,000/s (assumed kept; a candidate that keeps nothing ends
  as "<" the lowest rate tried) and the rate the flood reached, until the
  bounds are within 5 %; a rate passes only if all 3 tries lose nothing and
  fails at the first loss. The rate printed is the lowest the sender
  reached in the tries of the highest rate that passed.
sustained: for each candidate in turn, interleaved and repeated, a flood
  bounded in time (BENCH_SUSTAINED_S seconds) rather than in count, with
  the candidates' working directories, and so their logs, on a real file
  system (BENCH_LOG_DIR; tmpfs is refused). Besides the kept share and the
  CPU per datagram it gives the log's rate (its length at the end over the
  flood's seconds) and its resident page-cache bytes, sampled with
  cachestat(2) (mincore(2) where it is missing) every BENCH_SAMPLE_S
  seconds through the flood and once it has drained (the largest sample,
  and the median), the largest sum of the Dirty and Writeback lines of
  /proc/meminfo (the whole machine's), and the log's own largest dirty and
  writeback bytes (cachestat(2) only).
  A run whose file system falls under BENCH_MIN_FREE_GIB free is cut
  short: its sender stopped, the run marked.
alloc: udp_sniffer under valgrind, fed 10 and then 10,000 datagrams; the
  heap allocation counts must be equal. It is the build without the
  system-call filter (benchmarks/udp_sniffer_unconfined): under valgrind
  the filter would apply to valgrind's own calls too.

With BENCH_MEMORY_MAX every candidate runs in a memory cgroup made by this
script under its own, with that bound (as a unit's MemoryMax=: cgroup v1's
memory.limit_in_bytes and memory.memsw.limit_in_bytes, or v2's memory.max
and memory.swap.max = 0), which then charges it the log's page cache; the
sender stays outside. The targets then give the cgroup's peak charge of
each run (where the kernel keeps one) and how often a charge met the bound.
The cgroup is removed at the end.

Last, a summary of the targets with the measured figure of each and "met"
or "NOT met" ("not measured" when a part or a candidate it needs was left
out). The CPU targets against "today's main" need that build as a
candidate: BENCH_EXTRA="main=PATH" (BENCH_REFERENCE names another extra).

Environment knobs (defaults in brackets):
  BENCH_PARTS [modes,targets,search,alloc]   which parts run (sustained too)
  BENCH_MODES [paced,paced-low,sparse,flood] which modes the first part runs
  BENCH_REPS [5]               repetitions of each mode
  BENCH_SIZES [64,512,1400]    payloads of the paced and flood modes
  BENCH_TARGET_SIZES [64,1400] payloads of paced-low, sparse and the search
  BENCH_PACED_COUNT [10000], BENCH_PACED_RATE [5000]
  BENCH_PACED_LOW_COUNT [6000], BENCH_PACED_LOW_RATE [3000]
  BENCH_SPARSE_COUNT [1000], BENCH_SPARSE_RATE [200]
  BENCH_FLOOD_COUNT [50000]
  BENCH_TARGET_RATES [89000,150000], BENCH_TARGET_COUNT [40000],
  BENCH_TARGET_RUNS [3]        the fixed paced targets, at 1,400 bytes
  BENCH_SEARCH_COUNT [40000], BENCH_SEARCH_TRIES [3], BENCH_SEARCH_LOW [2000],
  BENCH_SEARCH_TOL [0.05]      the zero-loss search
  BENCH_SUSTAINED_S [20], BENCH_SUSTAINED_SIZES [1400], BENCH_SUSTAINED_REPS [3],
  BENCH_SAMPLE_S [0.25], BENCH_MIN_FREE_GIB [20]     the sustained flood
  BENCH_LOG_DIR [the temporary directory]  where the candidates run, and
                               their logs go (the sustained part needs a
                               real file system there)
  BENCH_ONLY                   comma list of candidate names to run (all)
  BENCH_MEMORY_MAX             a memory bound for the candidates, as 128M
  BENCH_EXTRA="NAME=PATH,..."  other builds of the monitor as candidates
  BENCH_REFERENCE              which extra is "today's main" [the first]
The service's bound, paced at 1 Gbit/s for 10 s, the logs on a real disk:
  BENCH_PARTS=targets BENCH_TARGET_RATES=89000 BENCH_TARGET_COUNT=890000
  BENCH_MEMORY_MAX=128M BENCH_LOG_DIR=DIR_ON_DISK
A quick look at one change, a few minutes:
  BENCH_PARTS=modes,targets BENCH_MODES=flood BENCH_REPS=1 BENCH_SIZES=1400
The sustained flood of doc/performance.md's figures (some 30 GB of log a run at
most, deleted after each):
  BENCH_PARTS=sustained BENCH_LOG_DIR=DIR_ON_DISK
"""

import ctypes
import errno
import math
import mmap
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import reference_report as ref  # noqa: E402
import sniffer_e2e as e2e  # noqa: E402

PORT = 9999
SETTLE_S = 1.5   # no CPU used for this long: the candidate has drained its queue
# Before the traffic only start-up has to be over; 0.5 s idle is plenty.
SETTLE_BEFORE_S = 0.5
BOUND_S = 120.0  # any single wait gives up after this
# The peer as measured: text dump with hex and ASCII, no name resolution,
# UDP only, stdout redirected to a file (fully buffered by stdio).
TCPDUMP = ["tcpdump", "-i", "lo", "-n", "-X", "udp"]
MONITOR = "udp_sniffer"
TARGET_SIZE = 1400
FLOOD_RATIO_MAX = 1.1       # CPU per datagram, monitor / batched floor
SEARCH_RATIO_MIN = 10.0     # zero-loss rate at 1,400 B, monitor / tcpdump
RSS_MAX_KIB = 4096


def env_int(name, default):
    return int(os.environ.get(name, default))


def env_list(name, default, kind=int):
    return [kind(s) for s in os.environ.get(name, default).split(",") if s.strip()]


PARTS = env_list("BENCH_PARTS", "modes,targets,search,alloc", str)
REPS = env_int("BENCH_REPS", 5)
SIZES = env_list("BENCH_SIZES", "64,512,1400")
TARGET_SIZES = env_list("BENCH_TARGET_SIZES", "64,1400")
ALL_MODES = [
    # name, label, datagrams, rate (0: flood), payload sizes
    ("paced", "paced", env_int("BENCH_PACED_COUNT", 10000), env_int("BENCH_PACED_RATE", 5000),
     SIZES),
    ("paced-low", "paced", env_int("BENCH_PACED_LOW_COUNT", 6000),
     env_int("BENCH_PACED_LOW_RATE", 3000), TARGET_SIZES),
    ("sparse", "sparse", env_int("BENCH_SPARSE_COUNT", 1000), env_int("BENCH_SPARSE_RATE", 200),
     TARGET_SIZES),
    ("flood", "flood", env_int("BENCH_FLOOD_COUNT", 50000), 0, SIZES),
]
MODE_NAMES = env_list("BENCH_MODES", "paced,paced-low,sparse,flood", str)
MODES = [m for m in ALL_MODES if m[0] in MODE_NAMES]
TARGET_RATES = env_list("BENCH_TARGET_RATES", "89000,150000")
TARGET_COUNT = env_int("BENCH_TARGET_COUNT", 40000)
TARGET_RUNS = env_int("BENCH_TARGET_RUNS", 3)
SEARCH_COUNT = env_int("BENCH_SEARCH_COUNT", 40000)
SEARCH_TRIES = env_int("BENCH_SEARCH_TRIES", 3)
SEARCH_LOW = env_int("BENCH_SEARCH_LOW", 2000)
SEARCH_TOL = float(os.environ.get("BENCH_SEARCH_TOL", "0.05"))
SUSTAINED_S = float(os.environ.get("BENCH_SUSTAINED_S", "20"))
SUSTAINED_SIZES = env_list("BENCH_SUSTAINED_SIZES", "1400")
SUSTAINED_REPS = env_int("BENCH_SUSTAINED_REPS", 3)
SAMPLE_S = float(os.environ.get("BENCH_SAMPLE_S", "0.25"))
MIN_FREE_BYTES = float(os.environ.get("BENCH_MIN_FREE_GIB", "20")) * (1 << 30)
LOG_DIR = os.environ.get("BENCH_LOG_DIR") or None
MEMORY_MAX = os.environ.get("BENCH_MEMORY_MAX") or None
# The sender's count for a flood bounded in time: more than it can send.
SUSTAINED_COUNT = 10 ** 12
MIB = float(1 << 20)

STARTED = time.monotonic()
monitor_rss = []  # VmHWM of every run of the monitor, KiB


def progress(text):
    t = int(time.monotonic() - STARTED)
    print("[%2d:%02d] %s" % (t // 60, t % 60, text), flush=True)


def mode_label(mode):
    _, label, _, rate, _ = mode
    return label if rate == 0 else "%s %d/s" % (label, rate)


def cpu_ns(pid):
    """The process's run time so far, all its threads together (any a
    candidate may start): /proc/PID/schedstat alone is its first thread's."""
    total = 0
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except FileNotFoundError:
            pass  # a thread that ended meanwhile
    return total


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wait_settled(pid, settle):
    """Until the process has used no CPU for `settle` seconds (bounded)."""
    deadline = time.monotonic() + BOUND_S
    last, since = cpu_ns(pid), time.monotonic()
    while time.monotonic() - since < settle:
        if time.monotonic() > deadline:
            raise RuntimeError("candidate %d still busy after %.0f s" % (pid, BOUND_S))
        time.sleep(0.05)
        now = cpu_ns(pid)
        if now != last:
            last, since = now, time.monotonic()


def parse_bytes(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    text = text.strip().upper()
    if text and text[-1] in units:
        return int(text[:-1]) * units[text[-1]]
    return int(text)


class MemoryCgroup:
    """A memory cgroup of this script's own, a child of the one it runs in,
    with a bound on memory and on memory + swap; candidates enter it as
    they start (before exec, so that all they charge is charged there)."""

    def __init__(self, limit):
        self.limit = limit
        path = None
        with open("/proc/self/cgroup") as f:
            lines = [line.rstrip("\n").split(":", 2) for line in f]
        for _, controllers, rel in lines:
            if "memory" in controllers.split(","):
                path, self.v1 = "/sys/fs/cgroup/memory" + rel, True
        if path is None:
            rel = next(rel for hier, _, rel in lines if hier == "0")
            path, self.v1 = "/sys/fs/cgroup" + rel, False
        self.path = os.path.join(path.rstrip("/"), "capture_bench_%d" % os.getpid())
        os.mkdir(self.path)
        try:
            if self.v1:
                self.write("memory.limit_in_bytes", limit)
                if os.path.exists(os.path.join(self.path, "memory.memsw.limit_in_bytes")):
                    self.write("memory.memsw.limit_in_bytes", limit)
                self.peak_file = "memory.max_usage_in_bytes"
            else:
                self.write("memory.max", limit)
                if os.path.exists(os.path.join(self.path, "memory.swap.max")):
                    self.write("memory.swap.max", 0)
                self.peak_file = "memory.peak"
        except OSError:
            self.remove()
            raise

    def write(self, name, value):
        with open(os.path.join(self.path, name), "w") as f:
            f.write("%d" % value)

    def enter(self):
        """In the child, before exec."""
        self.write("cgroup.procs", os.getpid())

    def reset_peak(self):
        if self.v1:
            self.write("memory.max_usage_in_bytes", 0)

    def peak(self):
        """The largest charge since the last reset (v1) or since the cgroup
        was made (v2's memory.peak), None where the kernel keeps none."""
        try:
            return int(read(os.path.join(self.path, self.peak_file)))
        except (OSError, ValueError):
            return None

    def failures(self):
        """How often a charge met the bound so far (v2's "max" events; v1's
        memory.failcnt and memory.memsw.failcnt: with both bounds a charge
        meets the one of memory + swap first)."""
        try:
            if self.v1:
                return sum(int(read(os.path.join(self.path, name)))
                           for name in ("memory.failcnt", "memory.memsw.failcnt")
                           if os.path.exists(os.path.join(self.path, name)))
            events = read(os.path.join(self.path, "memory.events")).decode().split()
            return int(events[events.index("max") + 1])
        except (OSError, ValueError):
            return None

    def remove(self):
        deadline = time.monotonic() + 10
        while True:
            try:
                os.rmdir(self.path)
                return
            except FileNotFoundError:
                return
            except OSError:
                # Busy while a killed candidate is still being reaped.
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)


cgroup = None  # the MemoryCgroup of BENCH_MEMORY_MAX


def candidate_start():
    e2e.die_with_parent()
    if cgroup is not None:
        cgroup.enter()


class Candidate:
    def __init__(self, name, argv, ready, seen, stop_signal):
        self.name, self.argv, self.ready, self.seen = name, argv, ready, seen
        self.stop_signal = stop_signal


def sniffer_ready(proc, d):
    return bool(e2e.socket_inodes(proc.pid) & e2e.raw_udp_inodes())


def sniffer_seen(d):
    # The total of the last whole status line; a line the tests' model of
    # it doesn't match stops the run rather than count nothing.
    out = read(os.path.join(d, "stdout"))
    end = out.rfind(b"\r")
    if end < 0:
        return 0
    line = out[max(out.rfind(b"\r", 0, end), out.rfind(b"\n", 0, end)) + 1:end + 1]
    counters = ref.status_counters(line)
    if counters is None:
        raise RuntimeError("udp_sniffer's status line is not as expected: %r" % line)
    return counters[-1]


def floor_seen(d):
    m = re.search(rb"floor received (\d+)", read(os.path.join(d, "stderr")))
    if not m:
        raise RuntimeError("floor gave no count")
    return int(m.group(1))


def tcpdump_ready(proc, d):
    return b"listening on" in read(os.path.join(d, "stderr"))


def tcpdump_seen(d):
    m = re.search(rb"(\d+) packets? captured", read(os.path.join(d, "stderr")))
    if not m:
        raise RuntimeError("tcpdump gave no count")
    return int(m.group(1))


# cachestat(2) (Linux 6.5) counts a file's pages in the page cache, dirty
# and under writeback, without a mapping: a mapping of the log, as
# mincore(2) needs, would make the kernel look for it in every page it
# writes back, slowing the very writer being measured. mincore is the
# fallback where cachestat is missing.
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                      ctypes.c_long]
libc.munmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
libc.mincore.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
MAP_FAILED = ctypes.c_void_p(-1).value
SYS_CACHESTAT = {"x86_64": 451, "aarch64": 451}.get(os.uname().machine)


class CachestatRange(ctypes.Structure):
    _fields_ = [("off", ctypes.c_uint64), ("len", ctypes.c_uint64)]


class Cachestat(ctypes.Structure):
    _fields_ = [("nr_cache", ctypes.c_uint64), ("nr_dirty", ctypes.c_uint64),
                ("nr_writeback", ctypes.c_uint64), ("nr_evicted", ctypes.c_uint64),
                ("nr_recently_evicted", ctypes.c_uint64)]


def resident_by_mincore(fd):
    size = os.fstat(fd).st_size
    if size == 0:
        return 0
    addr = libc.mmap(None, size, mmap.PROT_READ, mmap.MAP_SHARED, fd, 0)
    if addr is None or addr == MAP_FAILED:
        raise OSError(ctypes.get_errno(), "mmap of the log")
    try:
        pages = (size + mmap.PAGESIZE - 1) // mmap.PAGESIZE
        vec = ctypes.create_string_buffer(pages)
        if libc.mincore(addr, size, vec) != 0:
            raise OSError(ctypes.get_errno(), "mincore of the log")
        # The low bit of each byte: the page is resident; the others are 0.
        return (pages - vec.raw.count(0)) * mmap.PAGESIZE
    finally:
        libc.munmap(addr, size)


def resident_bytes(path):
    """Bytes of the file at `path` that are in the page cache, and of those
    the dirty and writeback ones (None where cachestat(2) is missing)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except FileNotFoundError:
        return 0, 0
    try:
        if SYS_CACHESTAT is not None:
            whole = CachestatRange(0, 0)  # a length of 0: to the end of the file
            stat = Cachestat()
            if libc.syscall(SYS_CACHESTAT, fd, ctypes.byref(whole), ctypes.byref(stat), 0) == 0:
                return (stat.nr_cache * mmap.PAGESIZE,
                        (stat.nr_dirty + stat.nr_writeback) * mmap.PAGESIZE)
            if ctypes.get_errno() != errno.ENOSYS:
                raise OSError(ctypes.get_errno(), "cachestat of %s" % path)
        return resident_by_mincore(fd), None
    finally:
        os.close(fd)


def dirty_and_writeback_bytes():
    """The machine's Dirty + Writeback (/proc/meminfo), in bytes."""
    total = 0
    with open("/proc/meminfo") as f:
        for line in f:
            if line.startswith(("Dirty:", "Writeback:")):
                total += int(line.split()[1]) * 1024
    return total


class CacheWatch:
    """Samples, while a sustained flood runs, the log's resident bytes and
    the machine's dirty memory; stops the flood should the disk near full."""

    def __init__(self, d):
        self.log = os.path.join(d, "log.txt")
        self.d = d
        self.started = None
        self.resident = []  # (seconds since the first sample, bytes)
        self.dirty = []
        self.log_dirty = []  # the log's own dirty and writeback bytes
        self.cut = False

    def sample(self, sender):
        now = time.monotonic()
        if self.started is None:
            self.started = now
        cached, dirty = resident_bytes(self.log)
        self.resident.append((now - self.started, cached))
        if dirty is not None:
            self.log_dirty.append(dirty)
        self.dirty.append(dirty_and_writeback_bytes())
        st = os.statvfs(self.d)
        if st.f_bavail * st.f_frsize < MIN_FREE_BYTES and sender.poll() is None:
            sender.kill()
            self.cut = True

    def log_bytes(self):
        try:
            return os.path.getsize(self.log)
        except FileNotFoundError:
            return 0


def run_one(cand, sender, size, count, rate, measure_cpu=True, seconds=None, watch=False):
    """One candidate, started afresh, fed `count` datagrams (for at most
    `seconds` when given); what it saw, lost, cost and held, and the rate
    the sender reached. With `watch`, the log's rate and page cache too."""
    d = tempfile.mkdtemp(prefix="udp_sniffer_bench_", dir=LOG_DIR)
    proc = None
    feed = None
    try:
        with open(os.path.join(d, "stdout"), "wb") as out, \
                open(os.path.join(d, "stderr"), "wb") as err:
            if cgroup is not None:
                cgroup.reset_peak()
            proc = subprocess.Popen(cand.argv, cwd=d, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, close_fds=True,
                                    preexec_fn=candidate_start)
        e2e.wait_until(lambda: cand.ready(proc, d), "%s to be ready" % cand.name, alive=proc)
        if measure_cpu:
            wait_settled(proc.pid, SETTLE_BEFORE_S)
        cpu0 = cpu_ns(proc.pid)
        limit = seconds or (max(10.0, 4.0 * count / rate) if rate else 60.0)
        cache = CacheWatch(d) if watch else None
        feed = subprocess.Popen([sender, str(count), str(size), str(rate), str(PORT), str(limit)],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                preexec_fn=e2e.die_with_parent)
        if cache is not None:
            deadline = time.monotonic() + limit + 30
            while feed.poll() is None and time.monotonic() < deadline:
                cache.sample(feed)
                time.sleep(SAMPLE_S)
        stdout, stderr = feed.communicate(timeout=limit + 30)
        # A flood bounded in time sends fewer than its count, which the
        # sender's status says; its line says what it did send.
        words = stdout.split()
        if len(words) < 4 or words[0] != b"sent" or (feed.returncode != 0 and seconds is None
                                                      and not (cache and cache.cut)):
            raise RuntimeError("sender failed: %r %r" % (stdout, stderr))
        sent, elapsed = int(words[1]), float(words[3])
        wait_settled(proc.pid, SETTLE_S)
        cpu1 = cpu_ns(proc.pid)
        rss = peak_rss_kib(proc.pid)
        r = {}
        if cache is not None:
            cache.sample(feed)
            log = cache.log_bytes()
            sizes = [b for _, b in cache.resident]
            # The flood's second half: what stays once a start has settled.
            late = [b for t, b in cache.resident if t >= elapsed / 2] or sizes
            r = {"log_rate": log / elapsed if elapsed > 0 else 0.0, "log": log,
                 "resident_max": max(sizes), "resident_median": median(sizes),
                 "resident_late_max": max(late), "dirty_max": max(cache.dirty),
                 "log_dirty_max": max(cache.log_dirty) if cache.log_dirty else float("nan"),
                 "cut": cache.cut}
        proc.send_signal(cand.stop_signal)
        proc.wait(timeout=BOUND_S)
        seen = cand.seen(d)
        # The monitor's own count of reports it left out of its log, as its
        # last line on standard error said it (0 when it said none).
        left = [int(n) for n in e2e.LEFT_OUT_LINE.findall(read(os.path.join(d, "stderr")))]
        r["left_out"] = left[-1] if left else 0
        r["charge"] = cgroup.peak() if cgroup is not None else None
        if cand.name == MONITOR:
            monitor_rss.append(rss)
        r.update({"sent": sent, "seen": seen, "lost": sent - seen,
                  "ns": (cpu1 - cpu0) / max(seen, 1), "rss": rss,
                  "reached": sent / elapsed if elapsed > 0 else float("inf")})
        return r
    finally:
        for p in (feed, proc):
            if p is not None and p.poll() is None:
                p.kill()
                p.wait(timeout=BOUND_S)
        shutil.rmtree(d, ignore_errors=True)
        if watch:
            # Gigabytes of log freed: the file system's commit of that (and
            # its discards, on a file system mounted with them) is over
            # before the next run, not in the middle of it.
            os.sync()


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def rotated(cands, k):
    """So that no candidate always runs first."""
    k %= len(cands)
    return cands[k:] + cands[:k]


def names_of(cands):
    return [c.name for c in cands]


# ---- modes: CPU per datagram, losses, peak RSS ----

def bench_modes(cands, sender):
    results = {}  # (mode name, size, candidate) -> [run], in repetition order
    for mode in MODES:
        name, _, count, rate, sizes = mode
        progress("mode %s: %d datagrams, %d repetitions, sizes %s"
                 % (mode_label(mode), count, REPS, sizes))
        for rep in range(REPS):
            for size in sizes:
                for cand in rotated(cands, rep + sizes.index(size)):
                    r = run_one(cand, sender, size, count, rate)
                    results.setdefault((name, size, cand.name), []).append(r)
                    progress("  %-12s %5d B  rep %d  %-11s seen %6d lost %6d  %7.0f ns/dgram  "
                             "%5d KiB  sender %7.0f/s"
                             % (mode_label(mode), size, rep + 1, cand.name, r["seen"],
                                r["lost"], r["ns"], r["rss"], r["reached"]))
    return results


def ratio(results, mode, size, a, b):
    """Median of the per-repetition ratios of CPU per datagram, a / b."""
    ra, rb = results.get((mode, size, a)), results.get((mode, size, b))
    if not ra or not rb:
        return None
    return median([x["ns"] / y["ns"] for x, y in zip(ra, rb) if y["ns"] > 0])


def report_modes(cands, results, reference):
    names = names_of(cands)
    print()
    print("Medians of %d runs; the sender's rate is the median it reached." % REPS)
    for mode in MODES:
        print("  %s: %d datagrams%s" % (mode_label(mode), mode[2],
                                        " as fast as one sender can" if mode[3] == 0 else ""))
    print("peer: %s > file" % " ".join(TCPDUMP))
    print()
    print("| mode         | payload | candidate   |   seen |   lost | CPU ns/datagram | "
          "peak RSS KiB | sender/s |")
    print("|--------------|--------:|-------------|-------:|-------:|----------------:|"
          "-------------:|---------:|")
    for mode in MODES:
        for size in mode[4]:
            for name in names:
                rs = results[(mode[0], size, name)]
                print("| %-12s | %7d | %-11s | %6d | %6d | %15.0f | %12d | %8.0f |"
                      % (mode_label(mode), size, name, median([r["seen"] for r in rs]),
                         median([r["lost"] for r in rs]), median([r["ns"] for r in rs]),
                         max(r["rss"] for r in rs), median([r["reached"] for r in rs])))
    pairs = [(MONITOR, "floor"), (MONITOR, "batch_floor"), ("tcpdump", MONITOR)]
    if reference is not None:
        pairs.append((MONITOR, reference))
    pairs = [(a, b) for a, b in pairs if a in names and b in names]
    lost_col = MONITOR in names and "tcpdump" in names
    if not pairs:
        return
    print()
    print("Ratios of CPU per datagram (median of the per-repetition ratios):")
    print()
    heads = ["%s / %s" % p for p in pairs]
    print("| mode         | payload | " + " | ".join(heads)
          + (" | lost: %s vs tcpdump |" % MONITOR if lost_col else " |"))
    print("|--------------|--------:|" + "|".join("-" * (len(h) + 1) + ":" for h in heads)
          + ("|-----------------------------:|" if lost_col else "|"))
    for mode in MODES:
        for size in mode[4]:
            cells = ["%*.2f" % (len(h), ratio(results, mode[0], size, a, b))
                     for h, (a, b) in zip(heads, pairs)]
            line = "| %-12s | %7d | " % (mode_label(mode), size) + " | ".join(cells)
            if lost_col:
                lost = "%d vs %d" % tuple(
                    median([r["lost"] for r in results[(mode[0], size, name)]])
                    for name in (MONITOR, "tcpdump"))
                line += " | %28s |" % lost
            else:
                line += " |"
            print(line)


# ---- targets: losses at fixed paced rates ----

def bench_targets(cands, sender):
    results = {}  # (rate, candidate) -> [run]
    for rate in TARGET_RATES:
        progress("target: %d datagrams of %d B paced at %d/s, %d runs"
                 % (TARGET_COUNT, TARGET_SIZE, rate, TARGET_RUNS))
        for run in range(TARGET_RUNS):
            for cand in rotated(cands, run):
                r = run_one(cand, sender, TARGET_SIZE, TARGET_COUNT, rate)
                results.setdefault((rate, cand.name), []).append(r)
                progress("  %6d/s run %d  %-11s lost %6d  left out %6d  %7.0f ns/dgram  "
                         "sender %7.0f/s%s"
                         % (rate, run + 1, cand.name, r["lost"], r["left_out"], r["ns"],
                            r["reached"], fmt_charge(r["charge"])))
    return results


def fmt_charge(charge):
    return "" if charge is None else "  peak charge %.0f MiB" % (charge / MIB)


def report_targets(cands, results):
    print()
    print("Paced targets: %d datagrams of %d B, %d runs each" % (TARGET_COUNT, TARGET_SIZE,
                                                              TARGET_RUNS))
    if cgroup is not None:
        print("every candidate in a memory cgroup bounded to %.0f MiB (%s); the bound met %s "
              "times in all" % (cgroup.limit / MIB, cgroup.path, cgroup.failures()))
    print()
    charged = cgroup is not None and cgroup.peak() is not None
    print("| rate/s  | candidate   | sender reached/s | lost in each run      | "
          "left out of the log  | CPU ns/datagram |" + (" peak charge MiB |" if charged else ""))
    print("|--------:|-------------|-----------------:|-----------------------|"
          "----------------------|----------------:|" + ("-----------------|" if charged else ""))
    for rate in TARGET_RATES:
        for name in names_of(cands):
            rs = results[(rate, name)]
            line = ("| %7d | %-11s | %16.0f | %-21s | %-20s | %15.0f |"
                    % (rate, name, min(r["reached"] for r in rs),
                       ", ".join(str(r["lost"]) for r in rs),
                       ", ".join(str(r["left_out"]) for r in rs), median([r["ns"] for r in rs])))
            if charged:
                line += " %-15s |" % ", ".join("%.0f" % (r["charge"] / MIB) for r in rs)
            print(line)


# ---- search: the zero-loss rate ----

def tries_pass(cand, sender, size, rate):
    """Up to SEARCH_TRIES fresh runs at `rate` (0: flood), stopping at the
    first loss. Returns whether none lost anything and the lowest rate the
    sender reached."""
    reached = []
    for t in range(SEARCH_TRIES):
        r = run_one(cand, sender, size, SEARCH_COUNT, rate, measure_cpu=False)
        reached.append(r["reached"])
        progress("  search %-11s %5d B  %7s/s try %d: lost %6d  sender %7.0f/s"
                 % (cand.name, size, rate or "flood", t + 1, r["lost"], r["reached"]))
        if r["lost"] > 0:
            return False, min(reached)
    return True, min(reached)


def zero_loss_rate(cand, sender, size):
    """(bound, rate): bound is "=" for the highest passing rate found, ">="
    when the candidate kept a whole flood, "<" when no rate tried passed."""
    kept, flood_rate = tries_pass(cand, sender, size, 0)
    if kept:
        return ">=", flood_rate
    lo, hi, best = float(SEARCH_LOW), flood_rate, None
    while hi > lo * (1 + SEARCH_TOL):
        mid = round(math.sqrt(lo * hi))
        kept, reached = tries_pass(cand, sender, size, mid)
        if kept:
            lo, best = mid, reached
        else:
            hi = mid
    return ("<", hi) if best is None else ("=", best)


def bench_search(cands, sender):
    found = {}  # (size, candidate) -> (bound, rate)
    for size in TARGET_SIZES:
        for cand in cands:
            progress("search: %s at %d B" % (cand.name, size))
            found[(size, cand.name)] = zero_loss_rate(cand, sender, size)
            progress("  zero-loss rate of %s at %d B: %s %.0f/s"
                     % ((cand.name, size) + found[(size, cand.name)]))
    return found


def fmt_rate(found):
    bound, rate = found
    return ("%s %s" % (bound, "{:,.0f}".format(rate))) if bound != "=" else \
        "{:,.0f}".format(rate)


def report_search(cands, found):
    print()
    print("Zero-loss rate: the highest paced rate at which nothing of %d datagrams is lost "
          "in each of %d tries (datagrams a second; \">=\": kept the sender's whole flood)"
          % (SEARCH_COUNT, SEARCH_TRIES))
    print()
    print("| candidate   | " + " | ".join("%8d B" % s for s in TARGET_SIZES) + " |")
    print("|-------------|" + "|".join("-----------:" for _ in TARGET_SIZES) + "|")
    for name in names_of(cands):
        print("| %-11s | " % name + " | ".join("%10s" % fmt_rate(found[(s, name)])
                                               for s in TARGET_SIZES) + " |")


# ---- sustained: a long flood, the log on a real file system ----

def file_system_type(path):
    return subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True,
                          check=True).stdout.strip()


def bench_sustained(cands, sender):
    where = LOG_DIR or tempfile.gettempdir()
    kind = file_system_type(where)
    progress("sustained: floods of %.0f s, %d repetitions, sizes %s, logs in %s (%s)"
             % (SUSTAINED_S, SUSTAINED_REPS, SUSTAINED_SIZES, where, kind))
    if kind in ("tmpfs", "ramfs"):
        raise RuntimeError("the sustained flood needs its logs on a real file system, not %s: "
                           "BENCH_LOG_DIR" % kind)
    results = {}  # (size, candidate) -> [run]
    for rep in range(SUSTAINED_REPS):
        for size in SUSTAINED_SIZES:
            for cand in rotated(cands, rep + SUSTAINED_SIZES.index(size)):
                r = run_one(cand, sender, size, SUSTAINED_COUNT, 0, seconds=SUSTAINED_S,
                            watch=True)
                results.setdefault((size, cand.name), []).append(r)
                progress("  sustained %5d B  rep %d  %-11s kept %5.1f %% of %9d  %6.0f ns/dgram  "
                         "log %5.0f MB/s  resident max %6.0f MiB median %6.0f second half max "
                         "%6.0f  dirty max %6.0f MiB, the log's %6.0f%s"
                         % (size, rep + 1, cand.name, 100.0 * r["seen"] / max(r["sent"], 1),
                            r["sent"], r["ns"], r["log_rate"] / 1e6, r["resident_max"] / MIB,
                            r["resident_median"] / MIB, r["resident_late_max"] / MIB,
                            r["dirty_max"] / MIB, r["log_dirty_max"] / MIB,
                            "  CUT (disk nearly full)" if r["cut"] else ""))
    return results


def report_sustained(cands, results, reference):
    print()
    print("Sustained flood: %.0f s as fast as one sender can, logs on %s; medians of %d runs "
          "(resident: the log's page-cache bytes, sampled every %.2f s: the largest sample, "
          "the median, the largest of the flood's second half; dirty: the machine's Dirty + "
          "Writeback, largest sample; the log's: its own dirty and writeback pages, by "
          "cachestat(2), largest sample)"
          % (SUSTAINED_S, LOG_DIR or tempfile.gettempdir(), SUSTAINED_REPS, SAMPLE_S))
    print()
    print("| payload | candidate   | kept % | worst kept % | sent/s | CPU ns/datagram | log MB/s | "
          "resident max MiB | median | second half max | dirty max MiB | the log's |")
    print("|--------:|-------------|-------:|-------------:|-------:|----------------:|---------:|"
          "-----------------:|-------:|----------------:|--------------:|----------:|")
    for size in SUSTAINED_SIZES:
        for name in names_of(cands):
            rs = results[(size, name)]
            print("| %7d | %-11s | %6.1f | %12.1f | %6.0f | %15.0f | %8.0f | %16.0f | %6.0f | "
                  "%15.0f | %13.0f | %9.0f |"
                  % (size, name, median([100.0 * r["seen"] / max(r["sent"], 1) for r in rs]),
                     min(100.0 * r["seen"] / max(r["sent"], 1) for r in rs),
                     median([r["reached"] for r in rs]), median([r["ns"] for r in rs]),
                     median([r["log_rate"] for r in rs]) / 1e6,
                     median([r["resident_max"] for r in rs]) / MIB,
                     median([r["resident_median"] for r in rs]) / MIB,
                     median([r["resident_late_max"] for r in rs]) / MIB,
                     median([r["dirty_max"] for r in rs]) / MIB,
                     median([r["log_dirty_max"] for r in rs]) / MIB))
    print()
    print("Largest resident sample of any run: "
          + ", ".join("%s %.0f MiB" % (name, max(r["resident_max"] for s in SUSTAINED_SIZES
                                                  for r in results[(s, name)]) / MIB)
                      for name in names_of(cands)))
    print("Largest dirty and writeback sample of the log in any run: "
          + ", ".join("%s %.0f MiB" % (name, max(r["log_dirty_max"] for s in SUSTAINED_SIZES
                                                  for r in results[(s, name)]) / MIB)
                      for name in names_of(cands)))
    pairs = [(MONITOR, "floor"), (MONITOR, "batch_floor")]
    if reference is not None:
        pairs.append((MONITOR, reference))
    pairs = [(a, b) for a, b in pairs if a in names_of(cands) and b in names_of(cands)]
    for a, b in pairs:
        for size in SUSTAINED_SIZES:
            xs = [x["ns"] / y["ns"] for x, y in zip(results[(size, a)], results[(size, b)])
                  if y["ns"] > 0]
            print("CPU per datagram %s / %s at %d B: median %.2f (runs: %s)"
                  % (a, b, size, median(xs), ", ".join("%.2f" % x for x in xs)))


# ---- alloc: heap allocations independent of traffic ----

def heap_allocs(binary, sender, count):
    """udp_sniffer under valgrind, fed `count` datagrams one at a time; the
    number of heap allocations valgrind counted."""
    d = tempfile.mkdtemp(prefix="udp_sniffer_alloc_")
    proc = None
    try:
        with open(os.path.join(d, "stdout"), "wb") as out, \
                open(os.path.join(d, "stderr"), "wb") as err:
            proc = subprocess.Popen(["valgrind", "--tool=memcheck", "--leak-check=no", binary],
                                    cwd=d, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                    close_fds=True, preexec_fn=e2e.die_with_parent)
        e2e.wait_until(lambda: sniffer_ready(proc, d), "udp_sniffer under valgrind", alive=proc,
                       timeout=BOUND_S)
        # Slow enough that valgrind's much slower monitor drops nothing.
        subprocess.run([sender, str(count), "64", "2000", str(PORT), "60"], check=True,
                       capture_output=True, timeout=120)
        e2e.wait_until(lambda: sniffer_seen(d) == count, "%d datagrams counted" % count,
                       alive=proc, timeout=BOUND_S)
        proc.send_signal(signal.SIGINT)  # valgrind prints its summary on a fatal signal
        proc.wait(timeout=BOUND_S)
        m = re.search(rb"total heap usage: ([\d,]+) allocs", read(os.path.join(d, "stderr")))
        if not m:
            raise RuntimeError("no heap summary from valgrind")
        return int(m.group(1).replace(b",", b""))
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait(timeout=BOUND_S)
        shutil.rmtree(d, ignore_errors=True)


# ---- the summary of the targets ----

def summary(reference, modes, targets, found, allocs):
    lines = []

    def verdict(ok, what):
        lines.append(("%-14s" % ("met" if ok else "NOT met")) + what)

    def unmeasured(what, why):
        lines.append("not measured  %s (%s)" % (what, why))

    for rate in TARGET_RATES:
        what = "paced %d/s of %d B (%d datagrams), 0 lost in each of %d runs" % (
            rate, TARGET_SIZE, TARGET_COUNT, TARGET_RUNS)
        rs = targets.get((rate, MONITOR)) if targets else None
        if not rs:
            unmeasured(what, "targets part or %s left out" % MONITOR)
            continue
        reached = min(r["reached"] for r in rs)
        losses = ", ".join(str(r["lost"]) for r in rs)
        if reached < 0.98 * rate:
            unmeasured(what, "the sender reached only %.0f/s; lost %s" % (reached, losses))
        else:
            verdict(all(r["lost"] == 0 for r in rs), "%s: lost %s, sender %.0f/s"
                    % (what, losses, reached))

    for size in (64, TARGET_SIZE):
        what = "flood, %d B: CPU per datagram %s / batch_floor <= %.1f" % (
            size, MONITOR, FLOOD_RATIO_MAX)
        x = ratio(modes, "flood", size, MONITOR, "batch_floor") if modes else None
        if x is None:
            unmeasured(what, "flood mode, size or a candidate left out")
        else:
            verdict(x <= FLOOD_RATIO_MAX, "%s: %.2f" % (what, x))

    what = "zero-loss rate at %d B >= %.0f x tcpdump's" % (TARGET_SIZE, SEARCH_RATIO_MIN)
    mon = found.get((TARGET_SIZE, MONITOR)) if found else None
    peer = found.get((TARGET_SIZE, "tcpdump")) if found else None
    if mon is None or peer is None:
        unmeasured(what, "search part, size or a candidate left out")
    else:
        # A lower bound for the monitor (">=") still meets the target if it
        # is high enough; an upper bound ("<") can only fail it.
        x = mon[1] / peer[1]
        verdict(x >= SEARCH_RATIO_MIN and mon[0] != "<",
                "%s: %s/s vs %s/s, %.1f x" % (what, fmt_rate(mon), fmt_rate(peer), x))

    for mode in ALL_MODES:
        if mode[0] == "flood":
            continue
        what = "%s: CPU per datagram %s / %s <= 1.00" % (mode_label(mode), MONITOR,
                                                         reference or "today's main")
        if reference is None:
            unmeasured(what, "no reference build: BENCH_EXTRA=main=PATH")
            continue
        xs = [(size, ratio(modes, mode[0], size, MONITOR, reference) if modes else None)
              for size in mode[4]]
        if any(x is None for _, x in xs):
            unmeasured(what, "mode or a candidate left out")
        else:
            verdict(all(x <= 1.0 for _, x in xs),
                    "%s: %s" % (what, ", ".join("%.3f at %d B" % (x, s) for s, x in xs)))

    what = "peak RSS of %s <= %d KiB" % (MONITOR, RSS_MAX_KIB)
    if monitor_rss:
        verdict(max(monitor_rss) <= RSS_MAX_KIB, "%s: %d KiB" % (what, max(monitor_rss)))
    else:
        unmeasured(what, "%s never ran" % MONITOR)

    what = "heap allocations independent of traffic"
    if allocs is None:
        unmeasured(what, "alloc part left out or valgrind missing")
    else:
        verdict(allocs[0] == allocs[1], "%s: %d after 10 datagrams, %d after 10000"
                % ((what,) + allocs))

    print()
    print("Targets (%s; medians of this run):" % MONITOR)
    for line in lines:
        print("  " + line)


def main():
    if os.geteuid() != 0:
        print("capture_bench needs root (raw sockets, a private network namespace)")
        return 1
    if len(sys.argv) == 2:
        # setup_or_exit re-runs this script in a fresh network namespace with
        # the same arguments, and there takes the binary off the command line.
        build = os.path.abspath(sys.argv[1])
        sys.argv = [sys.argv[0], os.path.join(build, "udp_sniffer"), build]
    elif len(sys.argv) != 3 or os.environ.get(e2e.NETNS_MARK) is None:
        print(__doc__)
        return 2
    sniffer = e2e.setup_or_exit()
    build = sys.argv[1]
    bench_dir = os.path.join(build, "benchmarks")
    sender = os.path.join(bench_dir, "bench_sender")
    if shutil.which("tcpdump") is None:
        print("tcpdump is missing (tools/install-deps.sh bench installs it)")
        return 1
    with open("/proc/cpuinfo") as f:
        model = next((line.split(":", 1)[1].strip() for line in f
                      if line.startswith("model name")), "unknown CPU")
    print("machine: %d cores (nproc), %s; load average %s"
          % (os.cpu_count(), model, " ".join(read("/proc/loadavg").decode().split()[:3])))
    cands = [
        Candidate(MONITOR, [sniffer], sniffer_ready, sniffer_seen, signal.SIGKILL),
        Candidate("floor", [os.path.join(bench_dir, "floor_loop")], sniffer_ready, floor_seen,
                  signal.SIGTERM),
        Candidate("batch_floor", [os.path.join(bench_dir, "batch_floor")], sniffer_ready,
                  sniffer_seen, signal.SIGKILL),
        Candidate("tcpdump", TCPDUMP, tcpdump_ready, tcpdump_seen, signal.SIGINT),
    ]
    extras = []
    for extra in filter(None, os.environ.get("BENCH_EXTRA", "").split(",")):
        name, path = extra.split("=", 1)
        extras.append(name)
        cands.append(Candidate(name, [os.path.abspath(path)], sniffer_ready, sniffer_seen,
                               signal.SIGKILL))
    only = env_list("BENCH_ONLY", "", str)
    if only:
        cands = [c for c in cands if c.name in only]
    reference = os.environ.get("BENCH_REFERENCE") or (extras[0] if extras else None)
    if reference is not None and reference not in names_of(cands):
        reference = None
    print("candidates: %s; parts: %s" % (", ".join(names_of(cands)), ", ".join(PARTS)))
    global cgroup
    if MEMORY_MAX is not None:
        cgroup = MemoryCgroup(parse_bytes(MEMORY_MAX))
        print("memory cgroup %s, bounded to %d bytes" % (cgroup.path, cgroup.limit))
    try:
        return run_parts(cands, sender, bench_dir, reference)
    finally:
        if cgroup is not None:
            cgroup.remove()


def run_parts(cands, sender, bench_dir, reference):
    modes = targets = found = allocs = None
    if "modes" in PARTS and MODES:
        modes = bench_modes(cands, sender)
        report_modes(cands, modes, reference)
    if "sustained" in PARTS:
        report_sustained(cands, bench_sustained(cands, sender), reference)
    if "targets" in PARTS:
        targets = bench_targets(cands, sender)
        report_targets(cands, targets)
    if "search" in PARTS:
        found = bench_search(cands, sender)
        report_search(cands, found)
    if "alloc" in PARTS:
        print()
        if shutil.which("valgrind") is None:
            print("allocation check: valgrind is missing, skipped")
        else:
            progress("allocation check under valgrind")
            unconfined = os.path.join(bench_dir, "udp_sniffer_unconfined")
            allocs = (heap_allocs(unconfined, sender, 10), heap_allocs(unconfined, sender, 10000))
            print("allocation check (valgrind): %d heap allocations after 10 datagrams, %d "
                  "after 10000: %s" % (allocs + ("independent of traffic" if allocs[0] == allocs[1]
                                                 else "GROWS",)))
    summary(reference, modes, targets, found, allocs)
    progress("done")
    return 1 if allocs is not None and allocs[0] != allocs[1] else 0


if __name__ == "__main__":
    sys.exit(main())
