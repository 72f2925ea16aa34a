// SPDX-License-Identifier: BSD-2-Clause
// System-call filter: the calls the monitor may still make once its
// privileges are given up, as a seccomp filter of its own.
//
// The receive loop, the log writes and the lines on standard error make
// their calls by number (kernel/calls.h), so that the list is theirs
// whatever libc the program runs on. libc's own calls are those of the
// way out: exit_group (exit), and abort()'s, on its own or after a fortify
// or stack-protector message (getpid, gettid, tgkill, rt_sigaction of
// SIGABRT, rt_sigprocmask, writev and mmap of a page for its message), and
// clock_gettime, where the coarse clock's time page (the vDSO) is missing.
// Every descriptor argument is pinned, so that a descriptor the monitor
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

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "confine/confine.h"

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
// The same list, run on Debian's arm64 kernel (6.1) under emulation with a
// static glibc 2.36 build (make test-arm64): every case of the filter's
// unit tests, and a confined capture of 101 datagrams (one, then rounds of
// ten, each stopped and continued), in which the kernel's trace points saw
// write, rt_sigprocmask, recvfrom, recvmmsg, clock_nanosleep, setsockopt,
// getsockopt, lseek, fallocate and prlimit64. A full file system and a
// file-size limit weren't tried there, and no stop happened to cut a nap.
constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
#error "no system-call allow-list for this architecture (see confine/filter.cpp)"
#endif

constexpr std::uint32_t kNrOffset = offsetof(seccomp_data, nr);
constexpr std::uint32_t kArchOffset = offsetof(seccomp_data, arch);

constexpr std::uint32_t arg_offset(unsigned n, bool high) {
  const std::uint32_t at = offsetof(seccomp_data, args) + 8 * n;
  const bool little = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
  return at + (high == little ? 4 : 0);
}

// A reservation bound at or past this is none (no file is that long).
constexpr std::uint64_t kNoBound = std::uint64_t{1} << 63;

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

// Instructions a sum pin takes (emit_sum below).
constexpr std::size_t kSumInstructions = 17;

// A plain pin is a load and a compare a word it checks.
std::size_t instructions(const Pin &pin) {
  if (pin.sum) return kSumInstructions;
  return pin.whole ? 4 : 2;
}

// offset + length <= bound, in 64 bits: the low words added (a carry when
// the sum comes out below the length), the carry added to the offset's high
// word, and the two words compared with the bound's. `after` is how many
// instructions follow the block up to and including the rule's allow; a
// failed check jumps past them, to the next rule.
bool emit_sum(const Pin &pin, std::size_t after) {
  const auto high = static_cast<std::uint32_t>(pin.value >> 32);
  const auto low = static_cast<std::uint32_t>(pin.value);
  std::size_t at = 0;  // instructions of the block emitted so far
  // From the jump about to be emitted, past the rest of the block and the rule.
  const auto fail = [&] { return static_cast<std::uint8_t>(kSumInstructions - at - 1 + after); };
  const auto stmt = [&](std::uint16_t code, std::uint32_t k) {
    ++at;
    return emit_stmt(code, k);
  };
  const auto jump = [&](std::uint16_t code, std::uint32_t k, std::uint8_t jt, std::uint8_t jf) {
    ++at;
    return emit_jump(code, k, jt, jf);
  };
  return stmt(BPF_LD | BPF_W | BPF_ABS, arg_offset(pin.arg, true)) &&
         // An offset high word past the bound's fails at once, and one at
         // most the bound's takes a carry without wrapping.
         jump(BPF_JMP | BPF_JGT | BPF_K, high, fail(), 0) &&
         stmt(BPF_LD | BPF_W | BPF_ABS, arg_offset(pin.length_arg, false)) &&
         stmt(BPF_MISC | BPF_TAX, 0) &&
         stmt(BPF_LD | BPF_W | BPF_ABS, arg_offset(pin.arg, false)) &&
         stmt(BPF_ALU | BPF_ADD | BPF_X, 0) && stmt(BPF_ST, 0) &&  // the sum's low word
         jump(BPF_JMP | BPF_JGE | BPF_X, 0, 2, 0) &&               // no carry
         stmt(BPF_LDX | BPF_IMM, 1) && stmt(BPF_JMP | BPF_JA, 1) && stmt(BPF_LDX | BPF_IMM, 0) &&
         stmt(BPF_LD | BPF_W | BPF_ABS, arg_offset(pin.arg, true)) &&
         stmt(BPF_ALU | BPF_ADD | BPF_X, 0) &&  // the sum's high word
         jump(BPF_JMP | BPF_JGT | BPF_K, high, fail(), 0) &&
         jump(BPF_JMP | BPF_JGE | BPF_K, high, 0, 2) &&  // below the bound's: within it
         stmt(BPF_LD | BPF_MEM, 0) && jump(BPF_JMP | BPF_JGT | BPF_K, low, fail(), 0) &&
         at == kSumInstructions;
}

// A rule without pins is the number compared and allow. With pins, each one
// is loaded and compared, any mismatch going to the final load of the
// number again, where the next rule starts from; the number's own mismatch
// goes there as well.
bool emit_rule(const Rule &rule) {
  if (rule.count == 0) {
    return emit_jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(rule.nr), 0, 1) &&
           emit_stmt(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  }
  // The checks, then the allow.
  std::size_t after = 1;
  for (std::size_t i = 0; i < rule.count; ++i) after += instructions(rule.pins[i]);
  if (after > 255) return false;
  if (!emit_jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(rule.nr), 0,
                 static_cast<std::uint8_t>(after))) {
    return false;
  }
  for (std::size_t i = 0; i < rule.count; ++i) {
    const Pin &pin = rule.pins[i];
    if (pin.sum) {
      after -= kSumInstructions;
      if (!emit_sum(pin, after)) return false;
      continue;
    }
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

}  // namespace

FilterRules filter_rules(int sock, const LogCalls &log) {
  const bool logged = log.fd >= 0;
  const bool cuts = logged && log.takes_back;
  const bool reserves = logged && !log.takes_back;
  // A reservation is never a way round the file-size limit, which a
  // KEEP_SIZE reservation is not checked against (ext4, at any offset):
  // under a limit it ends within it. Without one, nothing but the file
  // system's largest file bounds it, as nothing bounds the writes either.
  const bool bounded = log.reserve_bound < kNoBound;
  const int lf = log.fd;
  const long pid = getpid();
  const auto page = static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE));
  // A reservation's length is compared whole against a bound in the low
  // word (the monitor's step is far shorter: udp_sniffer.cpp checks it).
  const auto step =
      static_cast<std::uint32_t>(std::min<std::size_t>(log.longest_reservation, UINT32_MAX));
  // The most frequent first: every call runs the list down to its rule
  // (those allowed whatever their arguments the kernel remembers, and
  // runs no filter for).
  // clang-format off
  const Rule rules[] = {
      //       when      call                 pins
      allow_if(logged,   SYS_write,           arg(0, lf)),             // one log write a batch
      allow(             SYS_recvmmsg,        arg(0, sock)),           // takes what is queued
      allow(             SYS_write,           arg(0, STDOUT_FILENO)),  // status lines, messages
      allow(             SYS_recvfrom,        arg(0, sock)),           // the blocking wait (recv)
      allow(             SYS_rt_sigprocmask),                          // defers signals around a log write
      allow(             SYS_clock_nanosleep, arg(0, CLOCK_MONOTONIC), arg(1, 0)),  // the nap
      allow(             SYS_restart_syscall),                         // a nap resumed after a stop
      allow(             SYS_exit_group),
      allow(             SYS_write,           arg(0, STDERR_FILENO)),  // the lines on standard error
      // abort(), on its own or after a fortify or stack-protector message,
      // signals itself; the message goes to standard error and is kept in
      // an anonymous page.
      allow(             SYS_getpid),
      allow(             SYS_gettid),
      allow(             SYS_tgkill,          arg(0, pid), arg(1, pid), arg(2, SIGABRT)),
      allow(             SYS_rt_sigaction,    arg(0, SIGABRT)),        // should SIGABRT be caught
      allow(             SYS_writev,          arg(0, STDERR_FILENO)),
      // abort()'s message is far shorter than a page, and the monitor maps
      // nothing else once confined.
      allow(             SYS_mmap,            at_most_arg(1, page), arg(2, PROT_READ | PROT_WRITE),
                                              arg(3, MAP_PRIVATE | MAP_ANONYMOUS), arg(4, -1)),
      // The log: its end found by a seek (no stat of any kind: a stat's
      // path is memory the filter can't read) and the
      // file-size limit read, never set. Its length is its writes' alone:
      // space is only ever reserved past the end, a step at most (no hole
      // punched, no range collapsed, zeroed or inserted, no end moved); a
      // cut report is taken back only where the file system reserves
      // nothing, the one place a truncate is left.
      allow_if(logged,   SYS_lseek,           arg(0, lf)),
      allow_if(logged,   SYS_prlimit64,       arg(0, 0), arg(1, RLIMIT_FSIZE), null_arg(2)),
      allow_if(cuts,     SYS_ftruncate,       arg(0, lf)),
      allow_if(reserves && bounded,
                         SYS_fallocate,       arg(0, lf), arg(1, FALLOC_FL_KEEP_SIZE),
                                              at_most_arg(3, step),
                                              sum_at_most(2, 3, log.reserve_bound)),
      allow_if(reserves && !bounded,
                         SYS_fallocate,       arg(0, lf), arg(1, FALLOC_FL_KEEP_SIZE),
                                              at_most_arg(3, step)),
      // Its page cache kept small (output/log_cache.h): writeback started,
      // waited for where the disk falls behind, written pages dropped,
      // nothing else.
      allow_if(logged,   SYS_sync_file_range, arg(0, lf), arg(3, SYNC_FILE_RANGE_WRITE)),
      allow_if(logged,   SYS_sync_file_range, arg(0, lf), arg(3, SYNC_FILE_RANGE_WAIT_BEFORE)),
      allow_if(logged,   SYS_fadvise64,       arg(0, lf), arg(3, POSIX_FADV_DONTNEED)),
      // What the monitor says on standard error, rare enough to come last:
      // the kernel's drop count, read at most once a second, the receive
      // timeout that bounds a wait while that count may have changed
      // unsaid, the coarse clock where the kernel maps no time page (it
      // commonly does, and then it costs no call), SIGPIPE ignored around
      // a line's write, and a look whether standard error takes a line at
      // once (one descriptor, no wait: the descriptor itself is in memory
      // the filter can't read).
      allow(             SYS_getsockopt,      arg(0, sock), arg(1, SOL_SOCKET), arg(2, SO_MEMINFO)),
      allow(             SYS_setsockopt,      arg(0, sock), arg(1, SOL_SOCKET), arg(2, SO_RCVTIMEO)),
      allow(             SYS_clock_gettime,   arg(0, CLOCK_MONOTONIC_COARSE)),
      allow(             SYS_rt_sigaction,    arg(0, SIGPIPE)),        // ignored for a line's write, and back
#if defined(__x86_64__)
      allow(             SYS_poll,            arg(1, 1), arg(2, 0)),
#else
      allow(             SYS_ppoll,           arg(1, 1), null_arg(3)),  // its timeout a pointer
#endif
  };
  // clang-format on
  static_assert(sizeof rules / sizeof rules[0] <= sizeof(FilterRules::rules) / sizeof(Rule));
  FilterRules table{};
  for (const Rule &rule : rules) {
    if (rule.when) table.rules[table.count++] = rule;
  }
  return table;
}

bool confine(int sock, const LogCalls &log) { return install_filter(filter_rules(sock, log)); }

bool install_filter(const FilterRules &table) {
  length = 0;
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
  for (std::size_t i = 0; i < table.count; ++i) built = built && emit_rule(table.rules[i]);
  // Anything else ends the process at once.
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
