// SPDX-License-Identifier: BSD-2-Clause
// System-call filter: the calls the monitor may still make once its
// privileges are given up, as a seccomp filter of its own.
//
// The list is what the receive loop, the log writes, the lines on standard
// error and the exits were seen to call under strace (glibc 2.36, x86_64:
// sparse traffic, bursts, 65,000-byte datagrams, a full file system, a
// file-size limit, SIGSTOP and SIGCONT during a nap), and what abort() and
// a fortify or stack-protector failure call on their way out. Every
// descriptor argument is pinned, so that a descriptor the monitor
// inherited is of no use to whoever might take over its parser. Anything
// else ends the process at once.
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <initializer_list>

#include "confine/confine.h"

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
// The same generic numbering and glibc code paths as x86_64 above, though
// not measured there.
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "no system-call allow-list for this architecture (see confine/filter.cpp)"
#endif

// One argument that must hold one value. Integers (descriptors, signal and
// resource numbers, flags) are compared in their low 32 bits, which hold
// all they mean to the kernel and all that glibc is sure to set; a pointer
// that must be null is compared whole. A length that must not pass a bound
// is compared whole too (a negative one is huge), and its bound fits in
// the low word.
struct Pin {
  unsigned arg;
  std::uint64_t value;
  bool whole;
  bool at_most;
};

constexpr Pin arg(unsigned n, long value) {
  return {n, static_cast<std::uint64_t>(value) & 0xffffffffU, false, false};
}
constexpr Pin null_arg(unsigned n) { return {n, 0, true, false}; }
constexpr Pin at_most_arg(unsigned n, std::uint32_t value) { return {n, value, true, true}; }

// One allowed call, allowed only when every pin holds.
struct Rule {
  long nr;
  std::initializer_list<Pin> pins;
};

constexpr std::uint32_t kNrOffset = offsetof(seccomp_data, nr);
constexpr std::uint32_t kArchOffset = offsetof(seccomp_data, arch);

constexpr std::uint32_t arg_offset(unsigned n, bool high) {
  const std::uint32_t at = offsetof(seccomp_data, args) + 8 * n;
  const bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  return at + (high == little ? 4 : 0);
}

// The largest filter the rules below can make; the kernel takes up to 4,096.
constexpr std::size_t kMaxInstructions = 256;
sock_filter program[kMaxInstructions];
std::size_t length = 0;

bool emit(sock_filter instruction) {
  if (length == kMaxInstructions) return false;
  program[length++] = instruction;
  return true;
}

bool emit_stmt(std::uint16_t code, std::uint32_t k) { return emit(sock_filter BPF_STMT(code, k)); }

bool emit_jump(std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
  return emit(sock_filter BPF_JUMP(code, k, jt, jf));
}

// A rule without pins is the number compared and allow. With pins, each one
// is loaded and compared, any mismatch going to the final load of the
// number again, where the next rule starts from; the number's own mismatch
// goes there as well.
bool emit_rule(const Rule &rule) {
  if (rule.pins.size() == 0) {
    return emit_jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(rule.nr), 0, 1) &&
           emit_stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  }
  std::size_t checks = 0;
  for (const Pin &pin : rule.pins) checks += pin.whole ? 2 : 1;
  // Each check is a load and a compare, then the allow.
  std::size_t after = 2 * checks + 1;
  if (after > 255) return false;
  if (!emit_jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(rule.nr), 0,
                 static_cast<std::uint8_t>(after))) {
    return false;
  }
  for (const Pin &pin : rule.pins) {
    for (const bool high : {false, true}) {
      if (high && !pin.whole) continue;
      const auto value = static_cast<std::uint32_t>(high ? pin.value >> 32 : pin.value);
      after -= 2;
      const auto to_next = static_cast<std::uint8_t>(after);
      // A bound's low word: past it goes to the next rule.
      const bool bound = pin.at_most && !high;
      if (!emit_stmt(BPF_LD | BPF_W | BPF_ABS, arg_offset(pin.arg, high)) ||
          !emit_jump(BPF_JMP | (bound ? BPF_JGT : BPF_JEQ) | BPF_K, value, bound ? to_next : 0,
                     bound ? 0 : to_next)) {
        return false;
      }
    }
  }
  return emit_stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW) &&
         emit_stmt(BPF_LD | BPF_W | BPF_ABS, kNrOffset);
}

bool emit_rules(std::initializer_list<Rule> rules) {
  for (const Rule &rule : rules) {
    if (!emit_rule(rule)) return false;
  }
  return true;
}

}  // namespace

bool confine(int sock, const LogCalls &log) {
  length = 0;
  const int log_fd = log.fd;
  const long pid = getpid();
  bool built =
      // The architecture first: the same number means another call elsewhere.
      emit_stmt(BPF_LD | BPF_W | BPF_ABS, kArchOffset) &&
      emit_jump(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0) &&
      emit_stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS) &&
      emit_stmt(BPF_LD | BPF_W | BPF_ABS, kNrOffset);
#if defined(__x86_64__)
  // x32 calls share the architecture and set this bit in the number.
  built = built && emit_jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1) &&
          emit_stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
#endif
  // The most frequent first: every call runs the list down to its rule
  // (those allowed whatever their arguments the kernel remembers, and
  // runs no filter for). One log write a batch of reports.
  if (log_fd >= 0) built = built && emit_rules({{SYS_write, {arg(0, log_fd)}}});
  built = built &&
          emit_rules({
              {SYS_recvmmsg, {arg(0, sock)}},        // takes what is queued
              {SYS_write, {arg(0, STDOUT_FILENO)}},  // status lines, messages
              {SYS_recvfrom, {arg(0, sock)}},        // the blocking wait (recv)
              {SYS_rt_sigprocmask, {}},              // defers signals around a log write
              {SYS_clock_nanosleep, {}},             // the nap (nanosleep)
              {SYS_restart_syscall, {}},             // a nap resumed after SIGSTOP and SIGCONT
              {SYS_exit_group, {}},
              {SYS_write, {arg(0, STDERR_FILENO)}},
              // abort(), on its own or after a fortify or stack-protector
              // message, signals itself; the message goes to standard error
              // and is kept in an anonymous page.
              {SYS_getpid, {}},
              {SYS_gettid, {}},
              {SYS_tgkill, {arg(0, pid), arg(1, pid), arg(2, SIGABRT)}},
              {SYS_rt_sigaction, {arg(0, SIGABRT)}},  // should SIGABRT be caught
              {SYS_writev, {arg(0, STDERR_FILENO)}},
              {SYS_mmap,
               {arg(2, PROT_READ | PROT_WRITE), arg(3, MAP_PRIVATE | MAP_ANONYMOUS), arg(4, -1)}},
          });
  // The log, when it could be opened (its writes are above): its end found
  // by a seek (no stat of any kind: glibc makes fstat a newfstatat, whose
  // path the filter can't read) and the file-size limit read. Its length
  // is its writes' alone: space is only ever reserved past the end, a step
  // at most (no hole punched, no range collapsed, zeroed or inserted, no
  // end moved); and a cut report is taken back only where the file system
  // reserves nothing, which is the one place a truncate is left.
  if (log_fd >= 0) {
    built = built && emit_rules({
                         {SYS_lseek, {arg(0, log_fd)}},
                         {SYS_prlimit64, {arg(0, 0), arg(1, RLIMIT_FSIZE), null_arg(2)}},
                     });
    if (log.takes_back) {
      built = built && emit_rules({{SYS_ftruncate, {arg(0, log_fd)}}});
    } else {
      // The bound is compared in the low word, the high one must be zero.
      built = built && log.longest_reservation <= UINT32_MAX &&
              emit_rules({{SYS_fallocate,
                           {arg(0, log_fd), arg(1, FALLOC_FL_KEEP_SIZE),
                            at_most_arg(3, static_cast<std::uint32_t>(log.longest_reservation))}}});
    }
  }
  // What the monitor says on standard error, rare enough to come last: the
  // kernel's drop count, read at most once a second, the receive timeout
  // that bounds a wait while that count may have changed unsaid, and a
  // look whether standard error takes a line at once (one descriptor, no
  // wait: the descriptor itself is in memory the filter can't read). The
  // coarse clock is read without a system call where the kernel maps its
  // time page, as it commonly does; this is for where it doesn't.
  built = built && emit_rules({
                       {SYS_getsockopt, {arg(0, sock), arg(1, SOL_SOCKET), arg(2, SO_MEMINFO)}},
                       {SYS_setsockopt, {arg(0, sock), arg(1, SOL_SOCKET), arg(2, SO_RCVTIMEO)}},
                       {SYS_clock_gettime, {arg(0, CLOCK_MONOTONIC_COARSE)}},
                   });
#if defined(__x86_64__)
  built = built && emit_rules({{SYS_poll, {arg(1, 1), arg(2, 0)}}});
#else
  // glibc's poll is a ppoll there, its timeout a pointer.
  built = built && emit_rules({{SYS_ppoll, {arg(1, 1), null_arg(3)}}});
#endif
  built = built && emit_stmt(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS);
  if (!built) {
    privilege_failure = {"the system-call filter is too long", 0};
    return false;
  }
  const sock_fprog prog{static_cast<unsigned short>(length), program};
  // Through prctl rather than seccomp(2): a service's own system-call
  // filter allows prctl and commonly leaves seccomp(2) out.
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0) == 0) return true;
  privilege_failure = {"installing the system-call filter", errno};
  return false;
}
