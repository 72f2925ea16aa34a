// SPDX-License-Identifier: BSD-2-Clause
// Confinement: the privileges the monitor gives up once its capture socket
// is open, and the system calls it may still make.
#pragma once

#include <cstddef>
#include <cstdint>

// Once the capture socket is open: a root start becomes the package's
// system user `_udp-sniffer`, or `nobody` where there is none, with no
// supplementary groups, proven from procfs to be neither the host's root
// nor its group (root of a user namespace where that user isn't
// mapped stays root there, with every capability and the bounding set
// emptied, but only when that root is not root outside the namespace and
// the host's root is mapped nowhere in it), a start with capabilities
// alone drops them all, and either way no-new-privileges is set. False
// when a step fails or the result can't be confirmed; the caller must not
// go on then.
bool drop_privileges();

// What the filter lets the monitor do to its log: the descriptor (-1: no
// log), whether a cut report may be taken back by a truncate (only where
// its file system reserves no space) and, where it can't, the longest
// reservation past the end and how far into the file any reservation may
// reach: the file-size limit as the log was opened (UINT64_MAX, or any
// bound from 2^63 on: none, the file system's largest file).
struct LogCalls {
  int fd;
  bool takes_back;
  std::size_t longest_reservation;
  std::uint64_t reserve_bound;
};

// One argument of a call that must hold one value. Integers (descriptors,
// signal and resource numbers, flags) are compared in their low 32 bits,
// which hold all they mean to the kernel and all that glibc is sure to
// set; a pointer that must be null is compared whole. A length that must
// not pass a bound is compared whole too (a negative one is huge), and its
// bound fits in the low word.
//
// A sum pin bounds two arguments together, an offset and a length, as full
// 64-bit values: offset + length must not pass `value`. It comes after a
// pin that holds the length to the low word, so that the sum has at most
// one carry into the high word, and its bound is below 2^63 (a file size),
// so that the offset's high word plus that carry can't wrap.
struct Pin {
  unsigned arg;
  std::uint64_t value;
  bool whole;
  bool at_most;
  bool sum = false;
  unsigned length_arg = 0;
};

constexpr Pin arg(unsigned n, long value) {
  return {n, static_cast<std::uint64_t>(value) & 0xffffffffU, false, false};
}
constexpr Pin null_arg(unsigned n) { return {n, 0, true, false}; }
constexpr Pin at_most_arg(unsigned n, std::uint32_t value) { return {n, value, true, true}; }
constexpr Pin sum_at_most(unsigned offset, unsigned length, std::uint64_t bound) {
  return {offset, bound, true, true, true, length};
}

// One allowed call: the filter lets it through when every pin holds, and
// leaves it out when `when` is false (a log call without a log, say).
struct Rule {
  bool when;
  long nr;
  Pin pins[4];
  std::size_t count;
};

template <typename... Pins>
constexpr Rule allow_if(bool when, long nr, Pins... pins) {
  static_assert(sizeof...(pins) <= 4);
  return {when, nr, {pins...}, sizeof...(pins)};
}
template <typename... Pins>
constexpr Rule allow(long nr, Pins... pins) {
  return allow_if(true, nr, pins...);
}

// The filter's table: the calls the monitor may still make, in the order
// the filter tries them, for a capture socket `sock` and the log's `log`.
struct FilterRules {
  Rule rules[32];
  std::size_t count;
};
FilterRules filter_rules(int sock, const LogCalls &log);

// Last step of start-up, after drop_privileges: a seccomp filter that lets
// the process make only the calls of filter_rules (those of the receive
// loop, the log writes, the lines on standard error and the exits),
// receive on `sock` only and write to standard output, standard error and
// the log only; any other call ends it by SIGSYS. The log's length is changed by its writes alone,
// and by a take-back's cut only where `log` says so; no reservation ends
// past `log`'s bound, and no anonymous mapping is longer than a page. False
// when the filter can't be installed.
bool confine(int sock, const LogCalls &log);

// The filter of any table, as confine() installs its own: the architecture
// checked first (with x32's calls, which share it), whatever the rules say.
bool install_filter(const FilterRules &table);

// The step of drop_privileges or confine that failed, in words, and the
// errno of the call that failed (0: a check found what must not be).
struct StepFailure {
  const char *step;
  int error;
};
extern StepFailure privilege_failure;
