#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Capture benchmark: udp_sniffer against the floor (one blocking receive and
one write of a report-sized block per datagram, formatting nothing) and
against tcpdump, on the same loopback traffic inside a private network
namespace made by this script.

    python3 benchmarks/capture_bench.py BUILD_DIR      (as root)

BUILD_DIR holds udp_sniffer and benchmarks/{floor_loop,bench_sender}, as
`make bench` builds them. For each payload size, and for each mode (paced at
a rate every candidate keeps up with, and a flood as fast as one sender
process can), every candidate gets the same number of datagrams from the same
sender; candidates are interleaved and each run is repeated, and the medians
are printed. CPU time is the candidate's own user + system time, read from
/proc/PID/schedstat (nanoseconds) once it is ready and again once it has
handled the traffic, before it is stopped, so start-up is left out. Peak RSS
is VmHWM from /proc/PID/status.

Then an allocation check: udp_sniffer under valgrind, fed 10 and then 10,000
datagrams; the heap allocation counts must be equal.

Environment knobs (defaults in brackets): BENCH_REPS [5], BENCH_SIZES
[64,512,1400], BENCH_PACED_COUNT [10000], BENCH_PACED_RATE [5000 a second],
BENCH_FLOOD_COUNT [50000]; BENCH_EXTRA="NAME=PATH,..." adds other builds of
the monitor as candidates (to compare a change against the code before it).
"""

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
import sniffer_e2e as e2e  # noqa: E402

PORT = 9999
SETTLE_S = 1.5   # no CPU used for this long: the candidate has drained its queue
BOUND_S = 120.0  # any single wait gives up after this
# The peer as measured: text dump with hex and ASCII, no name resolution,
# UDP only, stdout redirected to a file (fully buffered by stdio).
TCPDUMP = ["tcpdump", "-i", "lo", "-n", "-X", "udp"]


def env_int(name, default):
    return int(os.environ.get(name, default))


REPS = env_int("BENCH_REPS", 5)
SIZES = [int(s) for s in os.environ.get("BENCH_SIZES", "64,512,1400").split(",")]
PACED_COUNT = env_int("BENCH_PACED_COUNT", 10000)
PACED_RATE = env_int("BENCH_PACED_RATE", 5000)
FLOOD_COUNT = env_int("BENCH_FLOOD_COUNT", 50000)


def cpu_ns(pid):
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def read(path):
    with open(path, "rb") as f:
        return f.read()


def wait_settled(pid):
    """Until the process has used no CPU for SETTLE_S (bounded)."""
    deadline = time.monotonic() + BOUND_S
    last, since = cpu_ns(pid), time.monotonic()
    while time.monotonic() - since < SETTLE_S:
        if time.monotonic() > deadline:
            raise RuntimeError("candidate %d still busy after %.0f s" % (pid, BOUND_S))
        time.sleep(0.05)
        now = cpu_ns(pid)
        if now != last:
            last, since = now, time.monotonic()


class Candidate:
    def __init__(self, name, argv, ready, seen, stop_signal):
        self.name, self.argv, self.ready, self.seen = name, argv, ready, seen
        self.stop_signal = stop_signal


def sniffer_ready(proc, d):
    return bool(e2e.socket_inodes(proc.pid) & e2e.raw_udp_inodes())


def sniffer_seen(d):
    totals = re.findall(rb"Total : (\d+)\r", read(os.path.join(d, "stdout")))
    return int(totals[-1]) if totals else 0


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


def run_one(cand, sender, size, count, rate):
    d = tempfile.mkdtemp(prefix="udp_sniffer_bench_")
    proc = None
    try:
        with open(os.path.join(d, "stdout"), "wb") as out, \
                open(os.path.join(d, "stderr"), "wb") as err:
            proc = subprocess.Popen(cand.argv, cwd=d, stdin=subprocess.DEVNULL,
                                    stdout=out, stderr=err, close_fds=True,
                                    preexec_fn=e2e.die_with_parent)
        e2e.wait_until(lambda: cand.ready(proc, d), "%s to be ready" % cand.name, alive=proc)
        wait_settled(proc.pid)
        cpu0 = cpu_ns(proc.pid)
        limit = max(10.0, 4.0 * count / rate) if rate else 60.0
        res = subprocess.run([sender, str(count), str(size), str(rate), str(PORT), str(limit)],
                             capture_output=True, timeout=limit + 30)
        if res.returncode != 0:
            raise RuntimeError("sender failed: %r %r" % (res.stdout, res.stderr))
        sent = int(res.stdout.split()[1])
        wait_settled(proc.pid)
        cpu1 = cpu_ns(proc.pid)
        rss = peak_rss_kib(proc.pid)
        proc.send_signal(cand.stop_signal)
        proc.wait(timeout=BOUND_S)
        seen = cand.seen(d)
        return {"sent": sent, "seen": seen, "lost": sent - seen,
                "ns": (cpu1 - cpu0) / max(seen, 1), "rss": rss}
    finally:
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait(timeout=BOUND_S)
        shutil.rmtree(d, ignore_errors=True)


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def bench(cands, sender):
    modes = [("paced", PACED_COUNT, PACED_RATE), ("flood", FLOOD_COUNT, 0)]
    results = {}  # (mode, size, name) -> [run]
    for mode, count, rate in modes:
        for rep in range(REPS):
            for size in SIZES:
                # Rotate the order so that no candidate always runs first.
                k = (rep + SIZES.index(size)) % len(cands)
                for cand in cands[k:] + cands[:k]:
                    r = run_one(cand, sender, size, count, rate)
                    results.setdefault((mode, size, cand.name), []).append(r)
                    print("  %-5s %5d B  rep %d  %-11s seen %6d lost %6d  %7.0f ns/dgram  %5d KiB"
                          % (mode, size, rep + 1, cand.name, r["seen"], r["lost"], r["ns"],
                             r["rss"]), flush=True)
    return modes, results


def report(cands, modes, results):
    names = [c.name for c in cands]
    print()
    print("Medians of %d runs; paced: %d datagrams at %d/s; flood: %d datagrams as fast as "
          "one sender can" % (REPS, PACED_COUNT, PACED_RATE, FLOOD_COUNT))
    print("peer: %s > file" % " ".join(TCPDUMP))
    print()
    print("| mode  | payload | candidate   |   seen |   lost | CPU ns/datagram | peak RSS KiB |")
    print("|-------|--------:|-------------|-------:|-------:|----------------:|-------------:|")
    for mode, _, _ in modes:
        for size in SIZES:
            for name in names:
                rs = results[(mode, size, name)]
                print("| %-5s | %7d | %-11s | %6d | %6d | %15.0f | %12d |"
                      % (mode, size, name, median([r["seen"] for r in rs]),
                         median([r["lost"] for r in rs]), median([r["ns"] for r in rs]),
                         max(r["rss"] for r in rs)))
    print()
    print("Ratios of CPU per datagram (median of the per-repetition ratios):")
    print()
    print("| mode  | payload | udp_sniffer / floor | tcpdump / udp_sniffer | lost: udp_sniffer vs tcpdump |")
    print("|-------|--------:|--------------------:|----------------------:|-----------------------------:|")
    for mode, _, _ in modes:
        for size in SIZES:
            s = results[(mode, size, "udp_sniffer")]
            f = results[(mode, size, "floor")]
            t = results[(mode, size, "tcpdump")]
            sf = median([a["ns"] / b["ns"] for a, b in zip(s, f)])
            ts = median([a["ns"] / b["ns"] for a, b in zip(t, s)])
            print("| %-5s | %7d | %19.2f | %21.2f | %13d vs %-13d |"
                  % (mode, size, sf, ts, median([r["lost"] for r in s]),
                     median([r["lost"] for r in t])))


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
    floor = os.path.join(build, "benchmarks", "floor_loop")
    sender = os.path.join(build, "benchmarks", "bench_sender")
    if shutil.which("tcpdump") is None:
        print("tcpdump is missing (tools/install-deps.sh bench installs it)")
        return 1
    with open("/proc/cpuinfo") as f:
        model = next((line.split(":", 1)[1].strip() for line in f
                      if line.startswith("model name")), "unknown CPU")
    print("machine: %d cores (nproc), %s" % (os.cpu_count(), model))
    cands = [
        Candidate("udp_sniffer", [sniffer], sniffer_ready, sniffer_seen, signal.SIGKILL),
        Candidate("floor", [floor], sniffer_ready, floor_seen, signal.SIGTERM),
        Candidate("tcpdump", TCPDUMP, tcpdump_ready, tcpdump_seen, signal.SIGINT),
    ]
    for extra in filter(None, os.environ.get("BENCH_EXTRA", "").split(",")):
        name, path = extra.split("=", 1)
        cands.append(Candidate(name, [os.path.abspath(path)], sniffer_ready, sniffer_seen,
                               signal.SIGKILL))
    modes, results = bench(cands, sender)
    report(cands, modes, results)

    print()
    if shutil.which("valgrind") is None:
        print("allocation check: valgrind is missing, skipped")
        return 0
    few, many = heap_allocs(sniffer, sender, 10), heap_allocs(sniffer, sender, 10000)
    print("allocation check (valgrind): %d heap allocations after 10 datagrams, %d after "
          "10000: %s" % (few, many, "independent of traffic" if few == many else "GROWS"))
    return 0 if few == many else 1


if __name__ == "__main__":
    sys.exit(main())
