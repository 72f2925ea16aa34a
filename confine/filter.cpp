// SPDX-License-Identifier: BSD-2-Clause
// System-call filter: the calls the monitor may still make once its
// privileges are given up, as a seccomp filter of its own.
//
// The program's own calls are made by number (kernel/calls.h), so the list
// holds whatever libc it runs on. libc's are the way out's: exit_group, and
// abort()'s, after a fortify or stack-protector message or not (getpid,
// gettid, tgkill, rt_sigaction of SIGABRT, rt_sigprocmask, writev, a page's
// mmap), and clock_gettime where the vDSO's time page is missing. Every
// descriptor argument is pinned, so that an inherited descriptor is of no
// use to whoever takes over the parser. Anything else ends the process.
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
// make test-arm64 runs the filter's unit tests and a confined capture with
// stops and continues on Debian's arm64 kernel (6.1), emulated, with a
// static glibc 2.36; untried there: a full disk, a file-size limit, a stop
// that cuts a nap.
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
// the sum is below the length), the carry added to the offset's high word,
// both words compared with the bound's. `after`: the instructions after the
// block up to the rule's allow, which a failed check jumps past.
bool emit_sum(const Pin &pin, std::size_t after) {
  const auto high = static_cast<std::uint32_t>(pin.value >> 32);
  const auto low = static_cast<std::uint32_t>(pin.value);
  std::size_t at = 0;  // instructions of the block emitted so far
  // From the jump being emitted past the rest of the block and the rule.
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
         // An offset high word past the bound's fails; one within it takes
         // the carry without wrapping.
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

// The number compared, each pin loaded and compared, allow. With pins, any
// mismatch, the number's too, jumps to the number's reload that ends the
// rule, where the next one starts.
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
  // A KEEP_SIZE reservation is not checked against the file-size limit
  // (ext4, at any offset), so under a limit the filter bounds it. Without
  // one, only the largest file bounds it, as it bounds the writes.
  const bool bounded = log.reserve_bound < kNoBound;
  const int lf = log.fd;
  const long pid = getpid();
  const auto page = static_cast<std::uint32_t>(sysconf(_SC_PAGESIZE));
  // The length is compared whole to a bound in the low word; the step is
  // far shorter (udp_sniffer.cpp checks it).
  const auto step =
      static_cast<std::uint32_t>(std::min<std::size_t>(log.longest_reservation, UINT32_MAX));
  // The most frequent first: a call runs the list down to its rule (the
  // kernel runs no filter for calls allowed whatever their arguments).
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
      // abort(): it signals itself; a fortify or stack-protector message
      // goes to standard error from an anonymous page.
      allow(             SYS_getpid),
      allow(             SYS_gettid),
      allow(             SYS_tgkill,          arg(0, pid), arg(1, pid), arg(2, SIGABRT)),
      allow(             SYS_rt_sigaction,    arg(0, SIGABRT)),        // should SIGABRT be caught
      allow(             SYS_writev,          arg(0, STDERR_FILENO)),
      // That message is far shorter than a page; nothing else is mapped.
      allow(             SYS_mmap,            at_most_arg(1, page), arg(2, PROT_READ | PROT_WRITE),
                                              arg(3, MAP_PRIVATE | MAP_ANONYMOUS), arg(4, -1)),
      // The log: its end found by a seek (no stat: its path is memory the
      // filter can't read), the file-size limit read, never set. Only its
      // writes change its length, and a take-back's truncate where the file
      // system reserves nothing: a reservation is KEEP_SIZE, past the end, a
      // step at most (no hole punched, no range collapsed, zeroed, inserted).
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
      // Its page cache kept small (output/log_cache.cpp): writeback started,
      // waited for, written pages dropped; nothing else.
      allow_if(logged,   SYS_sync_file_range, arg(0, lf), arg(3, SYNC_FILE_RANGE_WRITE)),
      allow_if(logged,   SYS_sync_file_range, arg(0, lf), arg(3, SYNC_FILE_RANGE_WAIT_BEFORE)),
      allow_if(logged,   SYS_fadvise64,       arg(0, lf), arg(3, POSIX_FADV_DONTNEED)),
      // The lines on standard error, rare, last: the drop count (at most
      // once a second), the receive timeout that bounds a wait while it may
      // have changed unsaid, the coarse clock where there is no vDSO page,
      // SIGPIPE ignored around a line's write, and a poll of one descriptor
      // without a wait (which descriptor is memory the filter can't read).
      allow(             SYS_getsockopt,      arg(0, sock), arg(1, SOL_SOCKET), arg(2, SO_MEMINFO)),
      allow(             SYS_setsockopt,      arg(0, sock), arg(1, SOL_SOCKET), arg(2, SO_RCVTIMEO)),
      allow(             SYS_clock_gettime,   arg(0, CLOCK_MONOTONIC_COARSE)),
      allow(             SYS_rt_sigaction,    arg(0, SIGPIPE)),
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
