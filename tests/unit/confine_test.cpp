// SPDX-License-Identifier: BSD-2-Clause
// The monitor's system-call filter, in a process of its own per call: the
// calls the monitor makes survive it, any other ends the process by SIGSYS,
// and without the filter every one of them survives.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/futex.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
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

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <string>

#include "confine/confine.h"
#include "output/sizes.h"

// glibc's fortify failure: what a fortified call that would overflow its
// buffer calls, and where a stack-protector failure ends as well.
extern "C" [[noreturn]] void __chk_fail();  // NOLINT(bugprone-reserved-identifier)

namespace {

// What the filter is built for, opened before it is installed.
struct Fds {
  int sock;      // the capture socket's place
  int log;       // the log's
  int other;     // a descriptor inherited from whoever started the process
  pid_t parent;  // another process: the test's own
};

// Survives the filter, in the place of the call that must end a case.
constexpr long kSurvives = -1;
// Breaks no pin: the call has no rule at all.
constexpr int kNoRule = -1;

struct Case {
  const char *name;
  long dies_at;  // the call the filter must end the child at, or kSurvives
  int breaks;    // the argument whose pin alone the case breaks, or kNoRule
  void (*call)(const Fds &);
};

char text[] = "confine_test\n";

// The word the thread that keeps the log's page cache small waits on, and
// another one.
std::uint32_t keeper_word = 0;
std::uint32_t other_word = 0;

// A wait that returns at once (the word doesn't hold the value waited for),
// so that a case that survives doesn't sleep.
long futex_call(std::uint32_t *word, int op, std::uint32_t value, const timespec *timeout) {
  return syscall(SYS_futex, word, op, value, timeout, nullptr, 0);
}

// The longest reservation the monitor makes, as the monitor has it.
constexpr off_t kStep = static_cast<off_t>(output::kReserveStepBytes);

// Each call ignores its result: only whether the process lives, and where
// it ended, matters. A case that must die breaks one pin of its call's
// rule and keeps every other, or makes a call that has no rule.
const Case kCases[] = {
    // What the receive loop, the log writes and the exits do.
    {"recv_on_socket", kSurvives, kNoRule,
     [](const Fds &f) { (void)recv(f.sock, text, sizeof text, MSG_DONTWAIT); }},
    {"recvmmsg_on_socket", kSurvives, kNoRule,
     [](const Fds &f) {
       mmsghdr m{};
       (void)recvmmsg(f.sock, &m, 1, MSG_DONTWAIT, nullptr);
     }},
    {"write_stdout_stderr_log", kSurvives, kNoRule,
     [](const Fds &f) {
       (void)!write(STDOUT_FILENO, text, 0);
       (void)!write(STDERR_FILENO, text, 0);
       (void)!write(f.log, text, sizeof text);
     }},
    // Its end, a reservation past it of up to one step, and the limit.
    {"log_seek_reserve_and_limit", kSurvives, kNoRule,
     [](const Fds &f) {
       const off_t end = lseek(f.log, 0, SEEK_END);
       (void)fallocate(f.log, FALLOC_FL_KEEP_SIZE, end, 4096);
       (void)fallocate(f.log, FALLOC_FL_KEEP_SIZE, end, kStep);
       rlimit limit{};
       (void)getrlimit(RLIMIT_FSIZE, &limit);
     }},
    // Its page cache: writeback started, written pages dropped.
    {"log_writeback_and_drop", kSurvives, kNoRule,
     [](const Fds &f) {
       (void)sync_file_range(f.log, 0, 4096, SYNC_FILE_RANGE_WRITE);
       (void)posix_fadvise(f.log, 0, 4096, POSIX_FADV_DONTNEED);
     }},
    // The keeper of the page cache and the writer, on their word.
    {"keeper_waits_and_is_woken", kSurvives, kNoRule,
     [](const Fds &) {
       (void)futex_call(&keeper_word, FUTEX_WAIT_PRIVATE, keeper_word + 1, nullptr);
       (void)futex_call(&keeper_word, FUTEX_WAKE_PRIVATE, 1, nullptr);
     }},
    {"signal_mask_and_nap", kSurvives, kNoRule,
     [](const Fds &) {
       sigset_t set, old;
       sigemptyset(&set);
       sigaddset(&set, SIGINT);
       sigprocmask(SIG_BLOCK, &set, &old);
       sigprocmask(SIG_SETMASK, &old, nullptr);
       const timespec nap{0, 1000};
       nanosleep(&nap, nullptr);
     }},
    {"sigpipe_ignored_around_a_line", kSurvives, kNoRule,
     [](const Fds &) {
       struct sigaction ignore {};
       struct sigaction kept {};
       ignore.sa_handler = SIG_IGN;
       (void)sigaction(SIGPIPE, &ignore, &kept);
       (void)sigaction(SIGPIPE, &kept, nullptr);
     }},
    {"what_abort_takes", kSurvives, kNoRule,
     [](const Fds &) {
       (void)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
       struct sigaction old {};
       (void)sigaction(SIGABRT, nullptr, &old);
       (void)getpid();
       (void)syscall(SYS_gettid);
       iovec v{text, 0};
       (void)!writev(STDERR_FILENO, &v, 1);
     }},
    // What the lines on standard error need: the drop count, the bound on
    // a wait, whether standard error takes a line now, the coarse clock
    // (a system call only where the kernel maps no time page).
    {"drop_count_wait_bound_and_stderr", kSurvives, kNoRule,
     [](const Fds &f) {
       std::uint32_t info[SK_MEMINFO_VARS];
       socklen_t length = sizeof info;
       (void)getsockopt(f.sock, SOL_SOCKET, SO_MEMINFO, info, &length);
       const timeval limit{0, 500000};
       (void)setsockopt(f.sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
       pollfd err{STDERR_FILENO, POLLOUT, 0};
       (void)poll(&err, 1, 0);
       timespec ts{};
       (void)syscall(SYS_clock_gettime, CLOCK_MONOTONIC_COARSE, &ts);
     }},

    // Calls with no rule.
    {"openat", SYS_openat, kNoRule, [](const Fds &) { (void)open("/dev/null", O_RDONLY); }},
    {"socket", SYS_socket, kNoRule, [](const Fds &) { (void)socket(AF_INET, SOCK_DGRAM, 0); }},
    {"execve", SYS_execve, kNoRule,
     [](const Fds &) {
       char *const argv[] = {nullptr};
       (void)execve("/bin/true", argv, argv);
     }},
    // The log's end comes from a seek: no stat, not even of the log, since
    // the filter can't see which path a stat names.
    {"fstat_log", SYS_newfstatat, kNoRule,
     [](const Fds &f) {
       struct stat st {};
       (void)fstat(f.log, &st);
     }},
    {"stat_a_path", SYS_newfstatat, kNoRule,
     [](const Fds &) {
       struct stat st {};
       (void)stat("/etc/passwd", &st);
     }},
    {"kill", SYS_kill, kNoRule, [](const Fds &) { (void)kill(getpid(), 0); }},
    // Where space is reserved, the log is never cut.
    {"ftruncate_log", SYS_ftruncate, kNoRule, [](const Fds &f) { (void)!ftruncate(f.log, 0); }},
#if defined(__x86_64__)
    // x32's write: the architecture is the same, the number has bit 30 set.
    {"x32_write", 0x40000000L | SYS_write, kNoRule,
     [](const Fds &) { (void)syscall(0x40000000L | SYS_write, STDOUT_FILENO, text, 0); }},
#endif

    // Each pin of each rule, broken alone.
    {"write_other_descriptor", SYS_write, 0,
     [](const Fds &f) { (void)!write(f.other, text, sizeof text); }},
    {"recv_on_other_descriptor", SYS_recvfrom, 0,
     [](const Fds &f) { (void)recv(f.other, text, sizeof text, MSG_DONTWAIT); }},
    {"recvmmsg_on_other_descriptor", SYS_recvmmsg, 0,
     [](const Fds &f) {
       mmsghdr m{};
       (void)recvmmsg(f.other, &m, 1, MSG_DONTWAIT, nullptr);
     }},
    {"writev_to_stdout", SYS_writev, 0,
     [](const Fds &) {
       iovec v{text, 0};
       (void)!writev(STDOUT_FILENO, &v, 1);
     }},
    {"signal_to_another_process", SYS_tgkill, 0,
     [](const Fds &f) { (void)syscall(SYS_tgkill, f.parent, getpid(), SIGABRT); }},
    {"signal_to_another_thread", SYS_tgkill, 1,
     [](const Fds &f) { (void)syscall(SYS_tgkill, getpid(), f.parent, SIGABRT); }},
    {"another_signal_to_itself", SYS_tgkill, 2,
     [](const Fds &) { (void)syscall(SYS_tgkill, getpid(), getpid(), 0); }},
    // SIGPIPE's action, set to ignore for a line's write and back.
    {"action_of_another_signal", SYS_rt_sigaction, 0,
     [](const Fds &) {
       struct sigaction old {};
       (void)sigaction(SIGINT, nullptr, &old);
     }},
    {"executable_page", SYS_mmap, 2,
     [](const Fds &) {
       (void)mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
     }},
    {"shared_page", SYS_mmap, 3,
     [](const Fds &) {
       (void)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
     }},
    // abort()'s message takes one page: no mapping may be longer.
    {"mapping_longer_than_a_page", SYS_mmap, 1,
     [](const Fds &) {
       (void)mmap(nullptr, static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) + 1,
                  PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
     }},
    // Its low word a page: the high word counts too.
    {"mapping_of_16_GiB_and_a_page", SYS_mmap, 1,
     [](const Fds &) {
       (void)mmap(nullptr, (std::size_t{16} << 30) + 4096, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
     }},
    {"page_naming_a_descriptor", SYS_mmap, 4,
     [](const Fds &f) {
       (void)mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, f.log, 0);
     }},
    {"lseek_on_stdout", SYS_lseek, 0, [](const Fds &) { (void)lseek(STDOUT_FILENO, 0, SEEK_CUR); }},
    {"limit_of_another_process", SYS_prlimit64, 0,
     [](const Fds &f) {
       rlimit limit{};
       (void)prlimit(f.parent, RLIMIT_FSIZE, nullptr, &limit);
     }},
    {"another_limit", SYS_prlimit64, 1,
     [](const Fds &) {
       rlimit limit{};
       (void)getrlimit(RLIMIT_NOFILE, &limit);
     }},
    {"setting_a_limit", SYS_prlimit64, 2,
     [](const Fds &) {
       const rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
       (void)setrlimit(RLIMIT_FSIZE, &limit);
     }},
    // The log's length and contents are its writes' alone: no cut, no
    // hole, no range moved, zeroed or added, no stretch, no reservation
    // longer than a step, nor of another file.
    {"reservation_of_another_file", SYS_fallocate, 0,
     [](const Fds &f) { (void)fallocate(f.other, FALLOC_FL_KEEP_SIZE, 0, 4096); }},
    {"fallocate_stretching_the_file", SYS_fallocate, 1,
     [](const Fds &f) { (void)fallocate(f.log, 0, 0, 4096); }},
    {"punch_a_hole", SYS_fallocate, 1,
     [](const Fds &f) {
       (void)fallocate(f.log, FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE, 0, 4096);
     }},
    {"collapse_a_range", SYS_fallocate, 1,
     [](const Fds &f) { (void)fallocate(f.log, FALLOC_FL_COLLAPSE_RANGE, 0, 4096); }},
    {"zero_a_range", SYS_fallocate, 1,
     [](const Fds &f) { (void)fallocate(f.log, FALLOC_FL_ZERO_RANGE, 0, 4096); }},
    {"insert_a_range", SYS_fallocate, 1,
     [](const Fds &f) { (void)fallocate(f.log, FALLOC_FL_INSERT_RANGE, 0, 4096); }},
    {"reservation_longer_than_a_step", SYS_fallocate, 3,
     [](const Fds &f) { (void)fallocate(f.log, FALLOC_FL_KEEP_SIZE, 0, kStep + 1); }},
    {"reservation_of_a_negative_length", SYS_fallocate, 3,
     [](const Fds &f) { (void)fallocate(f.log, FALLOC_FL_KEEP_SIZE, 0, -1); }},
    {"reservation_of_4_GiB_and_a_step", SYS_fallocate, 3,
     [](const Fds &f) {
       (void)fallocate(f.log, FALLOC_FL_KEEP_SIZE, 0, (off_t{1} << 32) + kStep);
     }},
    // Nothing waits for the disk, no other advice, nor another file's.
    {"writeback_of_another_file", SYS_sync_file_range, 0,
     [](const Fds &f) { (void)sync_file_range(f.other, 0, 4096, SYNC_FILE_RANGE_WRITE); }},
    {"writeback_that_waits", SYS_sync_file_range, 3,
     [](const Fds &f) {
       (void)sync_file_range(
           f.log, 0, 4096,
           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
     }},
    {"advice_on_another_file", SYS_fadvise64, 0,
     [](const Fds &f) { (void)posix_fadvise(f.other, 0, 4096, POSIX_FADV_DONTNEED); }},
    {"other_advice", SYS_fadvise64, 3,
     [](const Fds &f) { (void)posix_fadvise(f.log, 0, 4096, POSIX_FADV_WILLNEED); }},
    // Only that word, waited on for as long as it takes, one waiter woken.
    {"wait_on_another_word", SYS_futex, 0,
     [](const Fds &) { (void)futex_call(&other_word, FUTEX_WAIT_PRIVATE, 1, nullptr); }},
    {"wake_on_another_word", SYS_futex, 0,
     [](const Fds &) { (void)futex_call(&other_word, FUTEX_WAKE_PRIVATE, 1, nullptr); }},
    {"shared_wait", SYS_futex, 1,
     [](const Fds &) { (void)futex_call(&keeper_word, FUTEX_WAIT, keeper_word + 1, nullptr); }},
    {"requeue", SYS_futex, 1,
     [](const Fds &) { (void)futex_call(&keeper_word, FUTEX_CMP_REQUEUE_PRIVATE, 1, nullptr); }},
    {"wait_with_a_timeout", SYS_futex, 3,
     [](const Fds &) {
       const timespec none{0, 0};
       (void)futex_call(&keeper_word, FUTEX_WAIT_PRIVATE, keeper_word + 1, &none);
     }},
    {"wake_of_every_waiter", SYS_futex, 2,
     [](const Fds &) { (void)futex_call(&keeper_word, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr); }},
    {"getsockopt_other_descriptor", SYS_getsockopt, 0,
     [](const Fds &f) {
       std::uint32_t info[SK_MEMINFO_VARS];
       socklen_t length = sizeof info;
       (void)getsockopt(f.other, SOL_SOCKET, SO_MEMINFO, info, &length);
     }},
    {"getsockopt_other_level", SYS_getsockopt, 1,
     [](const Fds &f) {
       std::uint32_t info[SK_MEMINFO_VARS];
       socklen_t length = sizeof info;
       (void)getsockopt(f.sock, IPPROTO_IP, SO_MEMINFO, info, &length);
     }},
    {"getsockopt_other_option", SYS_getsockopt, 2,
     [](const Fds &f) {
       int size = 0;
       socklen_t length = sizeof size;
       (void)getsockopt(f.sock, SOL_SOCKET, SO_RCVBUF, &size, &length);
     }},
    {"setsockopt_other_descriptor", SYS_setsockopt, 0,
     [](const Fds &f) {
       const timeval limit{0, 500000};
       (void)setsockopt(f.other, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
     }},
    {"setsockopt_other_level", SYS_setsockopt, 1,
     [](const Fds &f) {
       const timeval limit{0, 500000};
       (void)setsockopt(f.sock, IPPROTO_IP, SO_RCVTIMEO, &limit, sizeof limit);
     }},
    {"setsockopt_other_option", SYS_setsockopt, 2,
     [](const Fds &f) {
       const int size = 1 << 20;
       (void)setsockopt(f.sock, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
     }},
    {"fine_clock_by_system_call", SYS_clock_gettime, 0,
     [](const Fds &) {
       timespec ts{};
       (void)syscall(SYS_clock_gettime, CLOCK_REALTIME, &ts);
     }},
#if defined(__x86_64__)
    {"poll_of_two", SYS_poll, 1,
     [](const Fds &f) {
       pollfd two[2] = {{STDERR_FILENO, POLLOUT, 0}, {f.other, POLLIN, 0}};
       (void)poll(two, 2, 0);
     }},
    {"poll_that_waits", SYS_poll, 2,
     [](const Fds &) {
       pollfd err{STDERR_FILENO, POLLOUT, 0};
       (void)poll(&err, 1, 1);
     }},
#else
    // poll is a ppoll there, whose timeout is in memory the filter can't
    // read: what is pinned instead is that no signal mask is set.
    {"ppoll_of_two", SYS_ppoll, 1,
     [](const Fds &f) {
       pollfd two[2] = {{STDERR_FILENO, POLLOUT, 0}, {f.other, POLLIN, 0}};
       const timespec none{0, 0};
       (void)ppoll(two, 2, &none, nullptr);
     }},
    {"ppoll_with_a_signal_mask", SYS_ppoll, 3,
     [](const Fds &) {
       pollfd err{STDERR_FILENO, POLLOUT, 0};
       const timespec none{0, 0};
       sigset_t set;
       sigemptyset(&set);
       (void)ppoll(&err, 1, &none, &set);
     }},
#endif
};

// Where the log's file system reserves no space: a cut report is taken
// back by a truncate of the log, and nothing reserves.
const Case kTakeBackCases[] = {
    {"take_back", kSurvives, kNoRule,
     [](const Fds &f) {
       (void)!write(f.log, text, sizeof text);
       const off_t end = lseek(f.log, 0, SEEK_END);
       (void)!ftruncate(f.log, end - 1);
     }},
    {"ftruncate_other_descriptor", SYS_ftruncate, 0,
     [](const Fds &f) { (void)!ftruncate(f.other, 0); }},
    {"reservation", SYS_fallocate, kNoRule,
     [](const Fds &f) { (void)fallocate(f.log, FALLOC_FL_KEEP_SIZE, 0, 4096); }},
};

// Under a file-size limit a reservation ends within it, the offset and the
// length added as 64-bit values: ext4 doesn't hold a KEEP_SIZE reservation
// to the limit, so that without this bound one far past the end would
// reserve the disk. The bound is 4 GiB and 8 MiB, so that both words and
// the carry between them matter.
constexpr off_t kLimit = (off_t{1} << 32) + (8 << 20);
constexpr off_t kCarries = 0xffffff00;  // a low word that carries with a page added
const Case kLimitCases[] = {
    {"a_step_from_the_start", kSurvives, kNoRule,
     [](const Fds &f) { (void)fallocate(f.log, FALLOC_FL_KEEP_SIZE, 0, kStep); }},
    {"a_step_ending_at_the_limit", kSurvives, kNoRule,
     [](const Fds &f) { (void)fallocate(f.log, FALLOC_FL_KEEP_SIZE, kLimit - kStep, kStep); }},
    {"carried_into_the_high_word_and_within", kSurvives, kNoRule,
     [](const Fds &f) { (void)fallocate(f.log, FALLOC_FL_KEEP_SIZE, kCarries, 4096); }},
    {"a_byte_past_the_limit", SYS_fallocate, 2,
     [](const Fds &f) { (void)fallocate(f.log, FALLOC_FL_KEEP_SIZE, kLimit - kStep + 1, kStep); }},
    {"starting_at_the_limit", SYS_fallocate, 2,
     [](const Fds &f) { (void)fallocate(f.log, FALLOC_FL_KEEP_SIZE, kLimit, 1); }},
    // The low word within the bound's, the high word past it.
    {"far_past_the_end", SYS_fallocate, 2,
     [](const Fds &f) {
       (void)fallocate(f.log, FALLOC_FL_KEEP_SIZE, (off_t{2} << 32) + 4096, 4096);
     }},
    // The carry alone takes it past: without it, the low word is within.
    {"carried_past_the_limit", SYS_fallocate, 2,
     [](const Fds &f) {
       (void)fallocate(f.log, FALLOC_FL_KEEP_SIZE, (off_t{1} << 32) + kCarries, 4096);
     }},
    {"a_negative_offset", SYS_fallocate, 2,
     [](const Fds &f) { (void)fallocate(f.log, FALLOC_FL_KEEP_SIZE, -4096, 4096); }},
    // The other pins of the rule stand as they do without a limit.
    {"reservation_longer_than_a_step_under_the_limit", SYS_fallocate, 3,
     [](const Fds &f) { (void)fallocate(f.log, FALLOC_FL_KEEP_SIZE, 0, kStep + 1); }},
};

// Without a log, nothing may touch the descriptor the log would have had.
const Case kNoLogCases[] = {
    {"write_log", SYS_write, 0, [](const Fds &f) { (void)!write(f.log, text, 1); }},
    {"lseek_log", SYS_lseek, kNoRule, [](const Fds &f) { (void)lseek(f.log, 0, SEEK_CUR); }},
    {"writeback_log", SYS_sync_file_range, kNoRule,
     [](const Fds &f) { (void)sync_file_range(f.log, 0, 4096, SYNC_FILE_RANGE_WRITE); }},
    {"drop_log", SYS_fadvise64, kNoRule,
     [](const Fds &f) { (void)posix_fadvise(f.log, 0, 4096, POSIX_FADV_DONTNEED); }},
    {"keeper_wait", SYS_futex, kNoRule,
     [](const Fds &) {
       (void)futex_call(&keeper_word, FUTEX_WAIT_PRIVATE, keeper_word + 1, nullptr);
     }},
};

// How a child that ran a case ended, and the system call it entered last,
// which for one the filter ended is the call that ended it (the tracer's
// stop on entry comes before the filter runs); -1 when no call could be
// seen.
struct Outcome {
  int status;
  long last_call;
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
  const char *name = call_name(o.last_call);
  text += WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGSYS ? " at system call "
                                                                : "; last system call ";
  text += std::to_string(o.last_call);
  text += name != nullptr ? std::string(" (") + name + ")"
                          : " (ausyscall " + std::to_string(o.last_call) + " names it)";
  return text;
}

// The log's calls as the monitor has them: its descriptor (-1: none),
// whether a cut is taken back, the longest reservation, no file-size limit
// (or `limit`), and the keeper's word.
LogCalls log_calls(int log_fd, bool takes_back) {
  return {log_fd, takes_back, output::kReserveStepBytes, UINT64_MAX, &keeper_word};
}
LogCalls limited_log_calls(int log_fd, off_t limit) {
  return {log_fd, false, output::kReserveStepBytes, static_cast<std::uint64_t>(limit),
          &keeper_word};
}

// As the monitor installs it: after no-new-privileges, which the kernel
// requires of a process without CAP_SYS_ADMIN (a build as an ordinary user).
bool confine_as_monitor(int sock, const LogCalls &log) {
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && confine(sock, log);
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

  // In a child: the filter (when `confined`, for `log`), the call, then a
  // plain exit_group, the way the monitor's own exit ends.
  [[noreturn]] static void run(const Fds &fds, const LogCalls &log, bool confined, const Case &c) {
    if (confined && !confine_as_monitor(fds.sock, log)) syscall(SYS_exit_group, 3);
    c.call(fds);
    syscall(SYS_exit_group, 0);
    std::abort();
  }

  // The same in a child that this process traces from one system call to
  // the next, so that a call the filter ends can be named.
  static Outcome run_traced(const Fds &fds, const LogCalls &log, const Case &c) {
    const pid_t pid = fork();
    if (pid == 0) {
      ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
      raise(SIGSTOP);  // until the tracer is ready
      run(fds, log, true, c);
    }
    Outcome o{0, -1};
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
      }
    }
  }

  // Each case under the filter for `log`: one that survives exits as the
  // monitor does; one that must die ends by SIGSYS at the very call it
  // names, not at a helper call before it.
  void expect_filter(const LogCalls &log, const Case *cases, std::size_t count) const {
    for (std::size_t i = 0; i < count; ++i) {
      const Case &c = cases[i];
      SCOPED_TRACE(c.name);
      const Outcome o = run_traced(fds_, log, c);
      if (c.dies_at == kSurvives) {
        EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0)
            << c.name << " should survive the filter, but " << how_it_ended(o);
        continue;
      }
      EXPECT_TRUE(WIFSIGNALED(o.status) && WTERMSIG(o.status) == SIGSYS && o.last_call == c.dies_at)
          << c.name << " should end by SIGSYS at system call " << c.dies_at << " ("
          << (call_name(c.dies_at) != nullptr ? call_name(c.dies_at) : "unnamed") << "), but "
          << how_it_ended(o);
    }
  }

  Fds fds_{-1, -1, -1, 0};
};

TEST_F(Confine, CallsOutsideTheListEndBySigsysAtThatCall) {
  expect_filter(log_calls(fds_.log, false), kCases, std::size(kCases));
}

TEST_F(Confine, WithoutTheFilterEveryCallSurvives) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(run(fds_, log_calls(fds_.log, false), false, c), ::testing::ExitedWithCode(0), "");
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

// Loosening any pin of any rule must fail a test: for every pin of every
// rule the filter has, with a log that reserves and one that takes back,
// some case breaks that pin alone and names that call.
TEST_F(Confine, EveryPinHasACaseThatBreaksItAlone) {
  struct Cases {
    LogCalls log;
    const char *where;
    const Case *cases;
    std::size_t count;
  };
  const Cases sets[] = {{log_calls(fds_.log, false), "", kCases, std::size(kCases)},
                        {log_calls(fds_.log, true), ", where a cut is taken back", kTakeBackCases,
                         std::size(kTakeBackCases)},
                        {limited_log_calls(fds_.log, kLimit), ", under a file-size limit",
                         kLimitCases, std::size(kLimitCases)}};
  for (const Cases &set : sets) {
    const FilterRules table = filter_rules(fds_.sock, set.log);
    for (std::size_t r = 0; r < table.count; ++r) {
      const Rule &rule = table.rules[r];
      for (std::size_t p = 0; p < rule.count; ++p) {
        const Pin &pin = rule.pins[p];
        bool found = false;
        for (const Cases &any : sets) {
          for (std::size_t i = 0; i < any.count; ++i) {
            found = found || (any.cases[i].dies_at == rule.nr &&
                              any.cases[i].breaks == static_cast<int>(pin.arg));
          }
        }
        EXPECT_TRUE(found) << "no case breaks argument " << pin.arg << " alone of the rule for "
                           << "system call " << rule.nr << " ("
                           << (call_name(rule.nr) != nullptr ? call_name(rule.nr) : "unnamed")
                           << ")" << set.where;
      }
    }
  }
}

// A filter is a thread's own: a thread started before it (the keeper of
// the log's page cache) is confined only once it installs the same filter
// on itself, and then a call outside the list ends the whole process.
std::atomic<int> thread_go{0};
bool thread_confines = false;  // set before the thread starts

void *thread_run(void *) {
  while (thread_go.load() == 0) {
  }
  if (thread_confines && !confine_this_thread()) syscall(SYS_exit_group, 3);
  (void)getppid();
  syscall(SYS_exit_group, 0);
  return nullptr;
}

TEST_F(Confine, AThreadStartedBeforeTheFilterInstallsItToo) {
  for (const bool confined : {true, false}) {
    SCOPED_TRACE(confined ? "confined" : "not confined");
    const auto in_child = [&] {
      // Before the thread, as the monitor's privilege drop comes before its
      // keeper: a thread installs a filter without privilege only with it.
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) syscall(SYS_exit_group, 3);
      pthread_t thread;
      thread_confines = confined;
      if (pthread_create(&thread, nullptr, thread_run, nullptr) != 0) syscall(SYS_exit_group, 4);
      if (!confine_as_monitor(fds_.sock, log_calls(fds_.log, false))) syscall(SYS_exit_group, 3);
      thread_go.store(1);
      // The thread ends the process; waiting here makes no call.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (std::chrono::steady_clock::now() < until) {
      }
      syscall(SYS_exit_group, 5);
    };
    if (confined) {
      EXPECT_EXIT(in_child(), ::testing::KilledBySignal(SIGSYS), "");
    } else {
      EXPECT_EXIT(in_child(), ::testing::ExitedWithCode(0), "");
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
