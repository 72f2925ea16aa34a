// SPDX-License-Identifier: BSD-2-Clause
// Confinement: the privileges the monitor gives up once its capture socket
// is open, and the system calls it may still make.
#pragma once

#include <cstddef>
#include <cstdint>

// Once the capture socket is open: a root start becomes the user `nobody`
// with no supplementary groups (root of a user namespace where `nobody`
// isn't mapped stays root there, with every capability and the bounding
// set emptied, but only when that root is not root outside the namespace
// too), a start with capabilities alone drops them all, and either way
// no-new-privileges is set. False when a step fails or the result can't be
// confirmed; the caller must not go on then.
bool drop_privileges();

// What the filter lets the monitor do to its log: the descriptor (-1: no
// log), whether a cut report may be taken back by a truncate (only where
// its file system reserves no space) and, where it can't, the longest
// reservation past the end.
struct LogCalls {
  int fd;
  bool takes_back;
  std::size_t longest_reservation;
};

// One argument of a call that must hold one value. Integers (descriptors,
// signal and resource numbers, flags) are compared in their low 32 bits,
// which hold all they mean to the kernel and all that glibc is sure to
// set; a pointer that must be null is compared whole. A length that must
// not pass a bound is compared whole too (a negative one is huge), and its
// bound fits in the low word.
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

// One allowed call: the filter lets it through when every pin holds, and
// leaves it out when `when` is false (a log call without a log, say).
struct Rule {
  bool when;
  long nr;
  Pin pins[3];
  std::size_t count;
};

template <typename... Pins>
constexpr Rule allow_if(bool when, long nr, Pins... pins) {
  static_assert(sizeof...(pins) <= 3);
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
// and by a take-back's cut only where `log` says so. False when the filter
// can't be installed.
bool confine(int sock, const LogCalls &log);

// The step of drop_privileges or confine that failed, in words, and the
// errno of the call that failed (0: a check found what must not be).
struct StepFailure {
  const char *step;
  int error;
};
extern StepFailure privilege_failure;
