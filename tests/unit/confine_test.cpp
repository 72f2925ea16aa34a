// SPDX-License-Identifier: BSD-2-Clause
// The monitor's system-call filter, in a process of its own per call: the
// calls the monitor makes survive it, any other ends the process by SIGSYS,
// and without the filter every one of them survives. The calls that must
// end it are made by number, as the kernel sees them, so that no libc's
// choice of call changes what is tried.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "confine/confine.h"
#include "kernel/calls.h"
#include "output/sizes.h"

// glibc's fortify failure: what a fortified call that would overflow its
// buffer calls, and where a stack-protector failure ends as well.
extern "C" [[noreturn]] void __chk_fail();  // NOLINT(bugprone-reserved-identifier)

namespace {

using kernel::a;

// What the filter is built for, opened before it is installed.
struct Fds {
  int sock;      // the capture socket's place
  int log;       // the log's
  int other;     // a descriptor inherited from whoever started the process
  pid_t parent;  // another process: the test's own
};

// A system call as the kernel sees it: its number and arguments, made
// through the i386 entry (int $0x80) where `i386` says so.
struct Call {
  long nr;
  long args[6];
  bool i386 = false;
};

// What the monitor does, which must survive the filter, or a call that must
// end the process there (made once the filter is in, its arguments worked
// out before).
struct Case {
  const char *name;
  void (*survives)(const Fds &);
  Call (*refused)(const Fds &);
};

constexpr Case survives(const char *name, void (*run)(const Fds &)) { return {name, run, nullptr}; }
constexpr Case refused(const char *name, Call (*call)(const Fds &)) {
  return {name, nullptr, call};
}

char text[] = "confine_test\n";
// Room for what a call that survives unconfined writes back.
alignas(16) unsigned char scratch[4096];
char *const kNoArguments[] = {nullptr};

// The longest reservation the monitor makes, as the monitor has it.
constexpr off_t kStep = static_cast<off_t>(output::kReserveStepBytes);
// A whole value's high word, its low word left as it is.
constexpr long kHighWord = 1L << 32;
constexpr long kX32 = 0x40000000L;  // x32's calls: the same architecture, this bit set
const timespec kShortNap = {0, 1000};
const timespec kNoWait = {0, 0};

long page_bytes() { return sysconf(_SC_PAGESIZE); }

// Another process than the child, and than the test that made it: a signal
// to a thread of the one from the other finds none (ESRCH).
constexpr long kInit = 1;

// A case that must die breaks one pin of its call's rule and keeps every
// other (Confine.EveryPinHasACaseThatBreaksItAlone checks which), or makes a
// call that has no rule.
const Case kCases[] = {
    // What the receive loop, the log writes and the exits do, through the
    // monitor's own calls.
    survives("recv_on_socket",
             [](const Fds &f) { (void)kernel::recv(f.sock, text, sizeof text, MSG_DONTWAIT); }),
    survives("recvmmsg_on_socket",
             [](const Fds &f) {
               mmsghdr m{};
               (void)kernel::recvmmsg(f.sock, &m, 1, MSG_DONTWAIT);
             }),
    survives("write_stdout_stderr_log",
             [](const Fds &f) {
               (void)kernel::write(STDOUT_FILENO, text, 0);
               (void)kernel::write(STDERR_FILENO, text, 0);
               (void)kernel::write(f.log, text, sizeof text);
             }),
    // Its end, a reservation past it of up to one step, and the limit.
    survives("log_seek_reserve_and_limit",
             [](const Fds &f) {
               const off_t end = kernel::lseek(f.log, 0, SEEK_END);
               (void)kernel::fallocate(f.log, FALLOC_FL_KEEP_SIZE, end, 4096);
               (void)kernel::fallocate(f.log, FALLOC_FL_KEEP_SIZE, end, kStep);
               rlimit limit{};
               (void)kernel::file_size_limit(&limit);
             }),
    // Its page cache: writeback started and waited for, written pages dropped.
    survives("log_writeback_and_drop",
             [](const Fds &f) {
               (void)kernel::sync_file_range(f.log, 0, 4096, SYNC_FILE_RANGE_WRITE);
               (void)kernel::sync_file_range(f.log, 0, 4096, SYNC_FILE_RANGE_WAIT_BEFORE);
               (void)kernel::fadvise(f.log, 0, 4096, POSIX_FADV_DONTNEED);
             }),
    survives("signal_mask_and_nap",
             [](const Fds &) {
               sigset_t set, old;
               sigemptyset(&set);
               sigaddset(&set, SIGINT);
               kernel::sigprocmask(SIG_BLOCK, &set, &old);
               kernel::sigprocmask(SIG_SETMASK, &old, nullptr);
               kernel::nap(kShortNap);
             }),
    survives("sigpipe_ignored_around_a_line",
             [](const Fds &) {
               const kernel::SignalAction ignore{SIG_IGN, 0, nullptr, 0};
               kernel::SignalAction kept{};
               (void)kernel::sigaction(SIGPIPE, &ignore, &kept);
               (void)kernel::sigaction(SIGPIPE, &kept, nullptr);
             }),
    // libc's own, on the way out: what abort() takes.
    survives("what_abort_takes",
             [](const Fds &) {
               (void)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                          0);
               struct sigaction old {};
               (void)sigaction(SIGABRT, nullptr, &old);
               (void)getpid();
               (void)syscall(SYS_gettid);
               iovec v{text, 0};
               (void)!writev(STDERR_FILENO, &v, 1);
             }),
    // What the lines on standard error need: the drop count, the bound on
    // a wait, whether standard error takes a line now, the coarse clock
    // (a system call only where the kernel maps no time page).
    survives("drop_count_wait_bound_and_stderr",
             [](const Fds &f) {
               std::uint32_t info[SK_MEMINFO_VARS];
               socklen_t length = sizeof info;
               (void)kernel::getsockopt(f.sock, SOL_SOCKET, SO_MEMINFO, info, &length);
               const timeval limit{0, 500000};
               (void)kernel::setsockopt(f.sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
               pollfd err{STDERR_FILENO, POLLOUT, 0};
               (void)kernel::poll_now(&err, 1);
               timespec ts{};
               (void)syscall(SYS_clock_gettime, CLOCK_MONOTONIC_COARSE, &ts);
             }),

    // Calls with no rule. Whatever a libc's fstat makes, no stat of any
    // kind is allowed, not even of the log: the filter can't see which
    // path a stat names.
    refused("openat",
            [](const Fds &) {
              return Call{SYS_openat, {AT_FDCWD, a("/dev/null"), O_RDONLY}};
            }),
    refused("socket",
            [](const Fds &) {
              return Call{SYS_socket, {AF_INET, SOCK_DGRAM, 0}};
            }),
    refused("execve",
            [](const Fds &) {
              return Call{SYS_execve, {a("/bin/true"), a(kNoArguments), a(kNoArguments)}};
            }),
    refused("fstat_log",
            [](const Fds &f) {
              return Call{SYS_fstat, {f.log, a(scratch)}};
            }),
    refused("newfstatat_log",
            [](const Fds &f) {
              return Call{SYS_newfstatat, {f.log, a(""), a(scratch), AT_EMPTY_PATH}};
            }),
    refused("statx_log",
            [](const Fds &f) {
              return Call{SYS_statx, {f.log, a(""), AT_EMPTY_PATH, STATX_SIZE, a(scratch)}};
            }),
    refused("stat_a_path",
            [](const Fds &) {
              return Call{SYS_newfstatat, {AT_FDCWD, a("/etc/passwd"), a(scratch), 0}};
            }),
    refused("kill",
            [](const Fds &) {
              return Call{SYS_kill, {getpid(), 0}};
            }),
    // Where space is reserved, the log is never cut.
    refused("ftruncate_log",
            [](const Fds &f) {
              return Call{SYS_ftruncate, {f.log, 0}};
            }),
#if defined(__x86_64__)
    // Another architecture's call whose number and arguments, read as
    // x86-64's, are an allowed one: i386's getpid is x86-64's writev, here
    // to standard error.
    refused("i386_call",
            [](const Fds &) {
              return Call{20, {STDERR_FILENO}, true};
            }),
    refused("x32_write",
            [](const Fds &) {
              return Call{kX32 | SYS_write, {STDOUT_FILENO, a(text), 0}};
            }),
#endif

    // Each pin of each rule, broken alone.
    refused("write_other_descriptor",
            [](const Fds &f) {
              return Call{SYS_write, {f.other, a(text), sizeof text}};
            }),
    refused("recv_on_other_descriptor",
            [](const Fds &f) {
              return Call{SYS_recvfrom, {f.other, a(text), sizeof text, MSG_DONTWAIT, 0, 0}};
            }),
    refused("recvmmsg_on_other_descriptor",
            [](const Fds &f) {
              return Call{SYS_recvmmsg, {f.other, a(scratch), 1, MSG_DONTWAIT, 0}};
            }),
    refused("writev_to_stdout",
            [](const Fds &) {
              return Call{SYS_writev, {STDOUT_FILENO, a(scratch), 0}};
            }),
    refused("signal_to_another_process",
            [](const Fds &) {
              return Call{SYS_tgkill, {kInit, getpid(), SIGABRT}};
            }),
    refused("signal_to_another_thread",
            [](const Fds &) {
              return Call{SYS_tgkill, {getpid(), kInit, SIGABRT}};
            }),
    refused("another_signal_to_itself",
            [](const Fds &) {
              return Call{SYS_tgkill, {getpid(), getpid(), 0}};
            }),
    // SIGABRT's action, and SIGPIPE's, set to ignore for a line's write and back.
    refused("action_of_another_signal",
            [](const Fds &) {
              return Call{SYS_rt_sigaction, {SIGINT, 0, a(scratch), kernel::kSigsetBytes}};
            }),
    refused("executable_page",
            [](const Fds &) {
              return Call{SYS_mmap,
                          {0, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0}};
            }),
    refused("shared_page",
            [](const Fds &) {
              return Call{SYS_mmap,
                          {0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0}};
            }),
    // abort()'s message takes one page: no mapping may be longer.
    refused("mapping_longer_than_a_page",
            [](const Fds &) {
              return Call{SYS_mmap,
                          {0, page_bytes() + 1, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                           -1, 0}};
            }),
    refused("mapping_of_16_GiB_and_a_page",
            [](const Fds &) {
              return Call{SYS_mmap,
                          {0, (16L << 30) + page_bytes(), PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0}};
            }),
    refused("page_naming_a_descriptor",
            [](const Fds &f) {
              return Call{SYS_mmap,
                          {0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, f.log, 0}};
            }),
    refused("lseek_on_stdout",
            [](const Fds &) {
              return Call{SYS_lseek, {STDOUT_FILENO, 0, SEEK_CUR}};
            }),
    refused("limit_of_another_process",
            [](const Fds &f) {
              return Call{SYS_prlimit64, {f.parent, RLIMIT_FSIZE, 0, a(scratch)}};
            }),
    refused("another_limit",
            [](const Fds &) {
              return Call{SYS_prlimit64, {0, RLIMIT_NOFILE, 0, a(scratch)}};
            }),
    refused("setting_a_limit",
            [](const Fds &) {
              static const rlimit kNone{RLIM_INFINITY, RLIM_INFINITY};
              return Call{SYS_prlimit64, {0, RLIMIT_FSIZE, a(&kNone), 0}};
            }),
    // A new limit's pointer null in its low word alone (unmapped: EFAULT).
    refused("setting_a_limit_at_4_GiB",
            [](const Fds &) {
              return Call{SYS_prlimit64, {0, RLIMIT_FSIZE, kHighWord, a(scratch)}};
            }),
    // The log's length and contents are its writes' alone: no cut, no
    // hole, no range moved, zeroed or added, no stretch, no reservation
    // longer than a step, nor of another file.
    refused("reservation_of_another_file",
            [](const Fds &f) {
              return Call{SYS_fallocate, {f.other, FALLOC_FL_KEEP_SIZE, 0, 4096}};
            }),
    refused("fallocate_stretching_the_file",
            [](const Fds &f) {
              return Call{SYS_fallocate, {f.log, 0, 0, 4096}};
            }),
    refused(
        "punch_a_hole",
        [](const Fds &f) {
          return Call{SYS_fallocate, {f.log, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, 0, 4096}};
        }),
    refused("collapse_a_range",
            [](const Fds &f) {
              return Call{SYS_fallocate, {f.log, FALLOC_FL_COLLAPSE_RANGE, 0, 4096}};
            }),
    refused("zero_a_range",
            [](const Fds &f) {
              return Call{SYS_fallocate, {f.log, FALLOC_FL_ZERO_RANGE, 0, 4096}};
            }),
    refused("insert_a_range",
            [](const Fds &f) {
              return Call{SYS_fallocate, {f.log, FALLOC_FL_INSERT_RANGE, 0, 4096}};
            }),
    refused("reservation_longer_than_a_step",
            [](const Fds &f) {
              return Call{SYS_fallocate, {f.log, FALLOC_FL_KEEP_SIZE, 0, kStep + 1}};
            }),
    refused("reservation_of_a_negative_length",
            [](const Fds &f) {
              return Call{SYS_fallocate, {f.log, FALLOC_FL_KEEP_SIZE, 0, -1}};
            }),
    refused("reservation_of_4_GiB_and_a_step",
            [](const Fds &f) {
              return Call{SYS_fallocate, {f.log, FALLOC_FL_KEEP_SIZE, 0, kHighWord + kStep}};
            }),
    // The log's writeback alone, waited for only where it is under way; no
    // other advice, nor another file's.
    refused("writeback_of_another_file",
            [](const Fds &f) {
              return Call{SYS_sync_file_range, {f.other, 0, 4096, SYNC_FILE_RANGE_WRITE}};
            }),
    refused("wait_for_another_file",
            [](const Fds &f) {
              return Call{SYS_sync_file_range, {f.other, 0, 4096, SYNC_FILE_RANGE_WAIT_BEFORE}};
            }),
    refused("writeback_that_waits",
            [](const Fds &f) {
              return Call{SYS_sync_file_range,
                          {f.log, 0, 4096,
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                               SYNC_FILE_RANGE_WAIT_AFTER}};
            }),
    refused("advice_on_another_file",
            [](const Fds &f) {
              return Call{SYS_fadvise64, {f.other, 0, 4096, POSIX_FADV_DONTNEED}};
            }),
    refused("other_advice",
            [](const Fds &f) {
              return Call{SYS_fadvise64, {f.log, 0, 4096, POSIX_FADV_WILLNEED}};
            }),
    refused("getsockopt_other_descriptor",
            [](const Fds &f) {
              return Call{SYS_getsockopt, {f.other, SOL_SOCKET, SO_MEMINFO, a(scratch), 0}};
            }),
    refused("getsockopt_other_level",
            [](const Fds &f) {
              return Call{SYS_getsockopt, {f.sock, IPPROTO_IP, SO_MEMINFO, a(scratch), 0}};
            }),
    refused("getsockopt_other_option",
            [](const Fds &f) {
              return Call{SYS_getsockopt, {f.sock, SOL_SOCKET, SO_RCVBUF, a(scratch), 0}};
            }),
    refused("setsockopt_other_descriptor",
            [](const Fds &f) {
              return Call{SYS_setsockopt, {f.other, SOL_SOCKET, SO_RCVTIMEO, a(scratch), 0}};
            }),
    refused("setsockopt_other_level",
            [](const Fds &f) {
              return Call{SYS_setsockopt, {f.sock, IPPROTO_IP, SO_RCVTIMEO, a(scratch), 0}};
            }),
    refused("setsockopt_other_option",
            [](const Fds &f) {
              return Call{SYS_setsockopt, {f.sock, SOL_SOCKET, SO_RCVBUF, a(scratch), 0}};
            }),
    refused("fine_clock_by_system_call",
            [](const Fds &) {
              return Call{SYS_clock_gettime, {CLOCK_REALTIME, a(scratch)}};
            }),
    // The nap is a relative one on the monotonic clock.
    refused("nap_on_another_clock",
            [](const Fds &) {
              return Call{SYS_clock_nanosleep, {CLOCK_REALTIME, 0, a(&kShortNap), 0}};
            }),
    refused("nap_until_a_time",
            [](const Fds &) {
              return Call{SYS_clock_nanosleep, {CLOCK_MONOTONIC, TIMER_ABSTIME, a(&kNoWait), 0}};
            }),
#if defined(SYS_poll)
    refused("poll_of_two",
            [](const Fds &) {
              static pollfd two[2] = {{STDERR_FILENO, POLLOUT, 0}, {STDIN_FILENO, POLLIN, 0}};
              return Call{SYS_poll, {a(two), 2, 0}};
            }),
    refused("poll_that_waits",
            [](const Fds &) {
              static pollfd err{STDERR_FILENO, POLLOUT, 0};
              return Call{SYS_poll, {a(&err), 1, 1}};
            }),
#else
    // arm64 has ppoll alone, whose timeout is in memory the filter can't
    // read: what is pinned instead is that no signal mask is set.
    refused("ppoll_of_two",
            [](const Fds &) {
              static pollfd two[2] = {{STDERR_FILENO, POLLOUT, 0}, {STDIN_FILENO, POLLIN, 0}};
              return Call{SYS_ppoll, {a(two), 2, a(&kNoWait), 0, kernel::kSigsetBytes}};
            }),
    refused("ppoll_with_a_signal_mask",
            [](const Fds &) {
              static pollfd err{STDERR_FILENO, POLLOUT, 0};
              return Call{SYS_ppoll,
                          {a(&err), 1, a(&kNoWait), a(scratch), kernel::kSigsetBytes}};
            }),
    refused("ppoll_with_a_signal_mask_at_4_GiB",
            [](const Fds &) {
              static pollfd err{STDERR_FILENO, POLLOUT, 0};
              return Call{SYS_ppoll, {a(&err), 1, a(&kNoWait), kHighWord, kernel::kSigsetBytes}};
            }),
#endif
};

// Where the log's file system reserves no space: a cut report is taken
// back by a truncate of the log, and nothing reserves.
const Case kTakeBackCases[] = {
    survives("take_back",
             [](const Fds &f) {
               (void)kernel::write(f.log, text, sizeof text);
               const off_t end = kernel::lseek(f.log, 0, SEEK_END);
               (void)kernel::ftruncate(f.log, end - 1);
             }),
    refused("ftruncate_other_descriptor",
            [](const Fds &f) {
              return Call{SYS_ftruncate, {f.other, 0}};
            }),
    refused("reservation",
            [](const Fds &f) {
              return Call{SYS_fallocate, {f.log, FALLOC_FL_KEEP_SIZE, 0, 4096}};
            }),
};

// Under a file-size limit a reservation ends within it, the offset and the
// length added as 64-bit values: ext4 doesn't hold a KEEP_SIZE reservation
// to the limit, so that without this bound one far past the end would
// reserve the disk. The bound is 4 GiB and 8 MiB, so that both words and
// the carry between them matter.
constexpr off_t kLimit = (off_t{1} << 32) + (8 << 20);
constexpr off_t kCarries = 0xffffff00;  // a low word that carries with a page added
static_assert(kStep <= (8 << 20));

Call limited_reservation(const Fds &f, off_t offset, off_t length) {
  return Call{SYS_fallocate, {f.log, FALLOC_FL_KEEP_SIZE, offset, length}};
}

const Case kLimitCases[] = {
    survives("a_step_from_the_start",
             [](const Fds &f) { (void)kernel::fallocate(f.log, FALLOC_FL_KEEP_SIZE, 0, kStep); }),
    survives("a_step_ending_at_the_limit",
             [](const Fds &f) {
               (void)kernel::fallocate(f.log, FALLOC_FL_KEEP_SIZE, kLimit - kStep, kStep);
             }),
    survives(
        "carried_into_the_high_word_and_within",
        [](const Fds &f) { (void)kernel::fallocate(f.log, FALLOC_FL_KEEP_SIZE, kCarries, 4096); }),
    refused("a_byte_past_the_limit",
            [](const Fds &f) { return limited_reservation(f, kLimit - kStep + 1, kStep); }),
    refused("starting_at_the_limit",
            [](const Fds &f) { return limited_reservation(f, kLimit, 1); }),
    // The low word within the bound's, the high word past it.
    refused("far_past_the_end",
            [](const Fds &f) { return limited_reservation(f, 2 * kHighWord + 4096, 4096); }),
    // The carry alone takes it past: without it, the low word is within.
    refused("carried_past_the_limit",
            [](const Fds &f) { return limited_reservation(f, kHighWord + kCarries, 4096); }),
    refused("a_negative_offset", [](const Fds &f) { return limited_reservation(f, -4096, 4096); }),
    // The other pins of the rule stand as they do without a limit.
    refused("reservation_of_another_file_under_the_limit",
            [](const Fds &f) {
              return Call{SYS_fallocate, {f.other, FALLOC_FL_KEEP_SIZE, 0, 4096}};
            }),
    refused("stretching_under_the_limit",
            [](const Fds &f) {
              return Call{SYS_fallocate, {f.log, 0, 0, 4096}};
            }),
    refused("reservation_longer_than_a_step_under_the_limit",
            [](const Fds &f) { return limited_reservation(f, 0, kStep + 1); }),
    refused("reservation_of_4_GiB_and_a_step_under_the_limit",
            [](const Fds &f) { return limited_reservation(f, 0, kHighWord + kStep); }),
};

// Without a log, nothing may touch the descriptor the log would have had.
const Case kNoLogCases[] = {
    refused("write_log",
            [](const Fds &f) {
              return Call{SYS_write, {f.log, a(text), 1}};
            }),
    refused("lseek_log",
            [](const Fds &f) {
              return Call{SYS_lseek, {f.log, 0, SEEK_CUR}};
            }),
    refused("writeback_log",
            [](const Fds &f) {
              return Call{SYS_sync_file_range, {f.log, 0, 4096, SYNC_FILE_RANGE_WRITE}};
            }),
    refused("drop_log",
            [](const Fds &f) {
              return Call{SYS_fadvise64, {f.log, 0, 4096, POSIX_FADV_DONTNEED}};
            }),
};

// Makes the call; its result doesn't matter, only whether the process
// lives on.
void make(const Call &c) {
#if defined(__x86_64__)
  if (c.i386) {
    long result;
    asm volatile("int $0x80"
                 : "=a"(result)
                 : "a"(c.nr), "b"(c.args[0]), "c"(c.args[1]), "d"(c.args[2])
                 : "memory", "r8", "r9", "r10", "r11");
    (void)result;
    return;
  }
#endif
  (void)syscall(c.nr, c.args[0], c.args[1], c.args[2], c.args[3], c.args[4], c.args[5]);
}

#if defined(__x86_64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kNativeArch = AUDIT_ARCH_AARCH64;
#endif

// How a child that ran a case ended, and the system call it entered last
// (its number and architecture), which for one the filter ended is the
// call that ended it (the tracer's stop on entry comes before the filter
// runs); -1 when no call could be seen.
struct Outcome {
  int status;
  long last_call;
  std::uint32_t last_arch;
};

// Names of the calls the monitor and these cases make; others by number.
const char *call_name(long nr) {
  struct Name {
    long nr;
    const char *name;
  };
#define CALL(name) \
  { SYS_##name, #name }
  static const Name kNames[] = {
      CALL(read),
      CALL(write),
      CALL(writev),
      CALL(openat),
      CALL(close),
      CALL(socket),
      CALL(execve),
      CALL(recvfrom),
      CALL(recvmmsg),
      CALL(lseek),
      CALL(fallocate),
      CALL(ftruncate),
      CALL(sync_file_range),
      CALL(fadvise64),
      CALL(prlimit64),
      CALL(rt_sigprocmask),
      CALL(rt_sigaction),
      CALL(clock_nanosleep),
      CALL(restart_syscall),
      CALL(exit_group),
      CALL(getpid),
      CALL(getppid),
      CALL(gettid),
      CALL(tgkill),
      CALL(kill),
      CALL(mmap),
      CALL(munmap),
      CALL(newfstatat),
      CALL(fstat),
      CALL(statx),
      CALL(prctl),
      CALL(futex),
      CALL(brk),
      CALL(ppoll),
      CALL(getsockopt),
      CALL(setsockopt),
      CALL(clock_gettime),
  };
#undef CALL
  for (const Name &n : kNames) {
    if (n.nr == nr) return n.name;
  }
#if defined(SYS_poll)  // arm64 has ppoll alone
  if (nr == SYS_poll) return "poll";
#endif
  return nullptr;
}

std::string call_text(long nr, std::uint32_t arch) {
  if (arch != kNativeArch) return std::to_string(nr) + " of another architecture";
  if ((nr & kX32) != 0) return std::to_string(nr) + " (x32's " + call_text(nr & ~kX32, arch) + ")";
  const char *name = call_name(nr);
  return std::to_string(nr) + (name != nullptr
                                   ? std::string(" (") + name + ")"
                                   : " (ausyscall " + std::to_string(nr) + " names it)");
}

std::string how_it_ended(const Outcome &o) {
  std::string text;
  if (WIFEXITED(o.status)) {
    text = "exited with status " + std::to_string(WEXITSTATUS(o.status));
    if (WEXITSTATUS(o.status) == 3) text += " (the filter could not be installed)";
  } else if (WIFSIGNALED(o.status)) {
    text = std::string("ended by ") + strsignal(WTERMSIG(o.status));
  } else {
    text = "ended in an unknown way";
  }
  if (o.last_call < 0) return text + "; no system call seen (ptrace refused?)";
  text += WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGSYS ? " at system call "
                                                                : "; last system call ";
  return text + call_text(o.last_call, o.last_arch);
}

// The log's calls as the monitor has them: its descriptor (-1: none),
// whether a cut is taken back, the longest reservation, and no file-size
// limit, or `limit`.
LogCalls log_calls(int log_fd, bool takes_back) {
  return {log_fd, takes_back, output::kReserveStepBytes, UINT64_MAX};
}
LogCalls limited_log_calls(int log_fd, off_t limit) {
  return {log_fd, false, output::kReserveStepBytes, static_cast<std::uint64_t>(limit)};
}

// As the monitor installs it: after no-new-privileges, which the kernel
// requires of a process without CAP_SYS_ADMIN (a build as an ordinary user).
bool confine_as_monitor(int sock, const LogCalls &log) {
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && confine(sock, log);
}

// Whether `pin` holds for the call's arguments, as the filter compares
// them, or (`low_word`) with each whole value cut to its low word: an
// offset of a sum to its low word, the length as it is.
bool holds(const Pin &pin, const Call &c, bool low_word) {
  const auto low = [](std::uint64_t v) { return v & 0xffffffffU; };
  const auto value = static_cast<std::uint64_t>(c.args[pin.arg]);
  if (pin.sum) {
    const std::uint64_t offset = low_word ? low(value) : value;
    const auto length = static_cast<std::uint64_t>(c.args[pin.length_arg]);
    return offset <= pin.value && length <= pin.value - offset;
  }
  const bool whole = pin.whole && !low_word;
  const std::uint64_t compared = whole ? value : low(value);
  const std::uint64_t against = whole ? pin.value : low(pin.value);
  return pin.at_most ? compared <= against : compared == against;
}

// Whether the call is the rule's and breaks its pin `p` alone: every other
// pin holds, and `p` doesn't (with `high_word`: it would, were its value
// cut to the low word).
bool breaks_alone(const Rule &rule, std::size_t p, const Call &c, bool high_word) {
  if (c.i386 || c.nr != rule.nr) return false;
  for (std::size_t q = 0; q < rule.count; ++q) {
    if (q != p && !holds(rule.pins[q], c, false)) return false;
  }
  return !holds(rule.pins[p], c, false) && (!high_word || holds(rule.pins[p], c, true));
}

bool same_rule(const Rule &x, const Rule &y) {
  if (x.nr != y.nr || x.count != y.count) return false;
  for (std::size_t i = 0; i < x.count; ++i) {
    const Pin &p = x.pins[i];
    const Pin &q = y.pins[i];
    if (p.arg != q.arg || p.value != q.value || p.whole != q.whole || p.at_most != q.at_most ||
        p.sum != q.sum || p.length_arg != q.length_arg) {
      return false;
    }
  }
  return true;
}

class Confine : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");
    fds_.sock = socket(AF_INET, SOCK_DGRAM, 0);
    char name[] = "/tmp/confine_test_log_XXXXXX";
    fds_.log = mkstemp(name);
    if (fds_.log >= 0) unlink(name);
    fds_.other = open("/dev/null", O_RDWR);
    fds_.parent = getpid();
    ASSERT_GE(fds_.sock, 0);
    ASSERT_GE(fds_.log, 0);
    ASSERT_GE(fds_.other, 0);
  }
  void TearDown() override {
    for (const int fd : {fds_.sock, fds_.log, fds_.other}) {
      if (fd >= 0) close(fd);
    }
  }

  // In a child: the filter of `table` (when `confined`) after
  // no-new-privileges, as the monitor has it, the case, then a plain
  // exit_group, the way the monitor's own exit ends.
  [[noreturn]] static void run(const Fds &fds, const FilterRules &table, bool confined,
                               const Case &c) {
    const Call call = c.refused != nullptr ? c.refused(fds) : Call{};
    if (confined && (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !install_filter(table))) {
      syscall(SYS_exit_group, 3);
    }
    if (c.refused != nullptr) {
      make(call);
    } else {
      c.survives(fds);
    }
    syscall(SYS_exit_group, 0);
    std::abort();
  }

  // The same in a child that this process traces from one system call to
  // the next, so that a call the filter ends can be named.
  static Outcome run_traced(const Fds &fds, const FilterRules &table, const Case &c) {
    const pid_t pid = fork();
    if (pid == 0) {
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      raise(SIGSTOP);  // until the tracer is ready
      run(fds, table, true, c);
    }
    Outcome o{0, -1, 0};
    if (pid < 0 || waitpid(pid, &o.status, 0) != pid) return o;
    // Where tracing is refused, the child just goes on, unnamed calls and all.
    const bool traced =
        WIFSTOPPED(o.status) &&
        ptrace(PTRACE_SETOPTIONS, pid, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) == 0;
    if (!traced) kill(pid, SIGCONT);
    int deliver = 0;
    for (;;) {
      if (traced) ptrace(PTRACE_SYSCALL, pid, nullptr, deliver);
      deliver = 0;
      if (waitpid(pid, &o.status, 0) != pid || WIFEXITED(o.status) || WIFSIGNALED(o.status)) {
        return o;
      }
      if (!WIFSTOPPED(o.status)) continue;
      if (WSTOPSIG(o.status) != (SIGTRAP | 0x80)) {
        deliver = WSTOPSIG(o.status);  // a signal of the child's own: pass it on
        continue;
      }
      __ptrace_syscall_info info{};
      if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
          info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        o.last_call = static_cast<long>(info.entry.nr);
        o.last_arch = info.arch;
      }
    }
  }

  // Each case under the filter of `table`: one that survives exits as the
  // monitor does; one that must die ends by SIGSYS at the very call it
  // makes, not at a helper call before it.
  void expect_filter(const FilterRules &table, const Case *cases, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
      const Case &c = cases[i];
      SCOPED_TRACE(c.name);
      const Outcome o = run_traced(fds_, table, c);
      if (c.refused == nullptr) {
        EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0)
            << c.name << " should survive the filter, but " << how_it_ended(o);
        continue;
      }
      const Call call = c.refused(fds_);
      const std::uint32_t arch = call.i386 ? AUDIT_ARCH_I386 : kNativeArch;
      EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGSYS && o.last_call == call.nr &&
                  o.last_arch == arch)
          << c.name << " should end by SIGSYS at system call " << call_text(call.nr, arch)
          << ", but " << how_it_ended(o);
    }
  }
  void expect_filter(const LogCalls &log, const Case *cases, std::size_t count) const {
    expect_filter(filter_rules(fds_.sock, log), cases, count);
  }

  Fds fds_{-1, -1, -1, 0};
};

TEST_F(Confine, CallsOutsideTheListEndBySigsysAtThatCall) {
  expect_filter(log_calls(fds_.log, false), kCases, std::size(kCases));
}

TEST_F(Confine, WithoutTheFilterEveryCallSurvives) {
  const FilterRules none{};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(run(fds_, none, false, c), ::testing::ExitedWithCode(0), "");
  }
}

// Where the log's file system reserves no space, a cut report is taken back
// by a truncate of the log, and nothing reserves.
TEST_F(Confine, WhereNothingIsReservedACutIsTakenBack) {
  expect_filter(log_calls(fds_.log, true), kTakeBackCases, std::size(kTakeBackCases));
}

TEST_F(Confine, UnderAFileSizeLimitAReservationEndsWithinIt) {
  expect_filter(limited_log_calls(fds_.log, kLimit), kLimitCases, std::size(kLimitCases));
}

// Without a log, nothing may touch the descriptor the log would have had.
TEST_F(Confine, NoLogNoLogCalls) {
  expect_filter(log_calls(-1, false), kNoLogCases, std::size(kNoLogCases));
}

// The architecture is checked before any rule, and on x86-64 so is x32's
// bit: even a rule naming such a number lets no call through.
TEST_F(Confine, OtherArchitecturesEndWhateverTheRules) {
#if defined(__x86_64__)
  FilterRules table{};
  table.rules[table.count++] = allow(kX32 | SYS_getpid);
  table.rules[table.count++] = allow(20);  // i386's getpid, x86-64's writev
  table.rules[table.count++] = allow(SYS_exit_group);
  const Case cases[] = {
      refused("x32_getpid",
              [](const Fds &) {
                return Call{kX32 | SYS_getpid, {}};
              }),
      refused("i386_getpid",
              [](const Fds &) {
                return Call{20, {}, true};
              }),
  };
  expect_filter(table, cases, std::size(cases));
#else
  GTEST_SKIP() << "one ABI only on this architecture";
#endif
}

// Loosening any pin of any rule must fail a test: for every pin of every
// rule, in each filter the cases run under, some case run under a filter
// with that same rule is that rule's call, keeps its every other pin and
// breaks this one; for a pin on a whole value, one breaks it in the high
// word alone.
TEST_F(Confine, EveryPinHasACaseThatBreaksItAlone) {
  struct Cases {
    LogCalls log;
    const char *where;
    const Case *cases;
    std::size_t count;
  };
  const Cases sets[] = {
      {log_calls(fds_.log, false), "", kCases, std::size(kCases)},
      {log_calls(fds_.log, true), ", where a cut is taken back", kTakeBackCases,
       std::size(kTakeBackCases)},
      {limited_log_calls(fds_.log, kLimit), ", under a file-size limit", kLimitCases,
       std::size(kLimitCases)},
      {log_calls(-1, false), ", without a log", kNoLogCases, std::size(kNoLogCases)},
  };
  for (const Cases &set : sets) {
    const FilterRules table = filter_rules(fds_.sock, set.log);
    for (std::size_t r = 0; r < table.count; ++r) {
      const Rule &rule = table.rules[r];
      for (std::size_t p = 0; p < rule.count; ++p) {
        const Pin &pin = rule.pins[p];
        for (const bool high_word : {false, true}) {
          if (high_word && !pin.whole) continue;
          bool found = false;
          for (const Cases &any : sets) {
            const FilterRules theirs = filter_rules(fds_.sock, any.log);
            bool has_rule = false;
            for (std::size_t i = 0; i < theirs.count; ++i) {
              has_rule = has_rule || same_rule(theirs.rules[i], rule);
            }
            for (std::size_t i = 0; has_rule && i < any.count; ++i) {
              const Case &c = any.cases[i];
              found = found ||
                      (c.refused != nullptr && breaks_alone(rule, p, c.refused(fds_), high_word));
            }
          }
          EXPECT_TRUE(found) << "no case breaks argument " << pin.arg << " alone"
                             << (high_word ? ", in its high word only," : "") << " of rule " << r
                             << ", for system call " << call_text(rule.nr, kNativeArch)
                             << set.where;
        }
      }
    }
  }
}

// The monitor's exits: a message through standard output's stream, then
// exit() with its flush and its handlers; abort(), and a fortify failure
// with its message on standard error, which must end by SIGABRT (their own
// signal), not by the filter.
TEST_F(Confine, ExitsStayTheirOwn) {
#ifdef CONFINE_TEST_SANITIZED
  GTEST_SKIP() << "AddressSanitizer makes calls of its own before every call that doesn't "
                  "return (sigaltstack); sanitizer builds of the monitor run unconfined";
#endif
  const LogCalls log = log_calls(fds_.log, false);
  EXPECT_EXIT(
      {
        if (!confine_as_monitor(fds_.sock, log)) syscall(SYS_exit_group, 3);
        std::fputs("Recvfrom error , failed to get packets\n", stdout);
        std::exit(1);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_EXIT(
      {
        if (!confine_as_monitor(fds_.sock, log)) syscall(SYS_exit_group, 3);
        std::abort();
      },
      ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_EXIT(
      {
        if (!confine_as_monitor(fds_.sock, log)) syscall(SYS_exit_group, 3);
        __chk_fail();
      },
      ::testing::KilledBySignal(SIGABRT), "buffer overflow detected");
}

}  // namespace
