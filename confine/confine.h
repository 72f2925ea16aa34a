// SPDX-License-Identifier: BSD-2-Clause
// Confinement: the privileges the monitor gives up once its capture socket
// is open, and the system calls it may still make.
#pragma once

#include <cstddef>
#include <cstdint>

// Once the capture socket is open: a root start becomes `_udp-sniffer`, or
// `nobody` where there is none, with no supplementary groups, proven from
// procfs to be neither the host's root nor its group; a start with
// capabilities alone drops them all; either way no-new-privileges is set.
// (Root of a user namespace where that user isn't mapped stays root there,
// every capability and the bounding set emptied, but only when it is not
// root outside and the host's root is mapped nowhere in it.) False when a
// step fails or can't be confirmed: the caller must not go on.
bool drop_privileges();

// What the filter lets the monitor do to its log.
struct LogCalls {
  int fd;           // -1: no log
  bool takes_back;  // a cut report may be truncated away: its file system reserves no space
  std::size_t longest_reservation;  // past the end, where it does
  // How far into the file a reservation may reach: the file-size limit at
  // open (from 2^63 on, UINT64_MAX included: none).
  std::uint64_t reserve_bound;
};

// One argument of a call that must hold one value. Integers (descriptors,
// signal and resource numbers, flags) are compared in their low 32 bits,
// all they mean to the kernel and all glibc is sure to set; a null pointer
// whole. A length held to a bound is compared whole (a negative one is
// huge), with its bound in the low word.
//
// A sum pin holds offset + length, as 64-bit values, to `value`. It follows
// a pin that holds the length to the low word, so the sum carries at most
// once into the high word, and its bound is below 2^63, so that can't wrap.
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

// One allowed call: through when every pin holds; left out of the filter
// when `when` is false (a log call without a log, say).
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

// Last step of start-up, after drop_privileges: a seccomp filter of the
// calls of filter_rules (the receive loop's, the log writes, the lines on
// standard error, the exits); any other call ends the process by SIGSYS.
// It receives on `sock` only, writes to standard output, standard error and
// the log only, truncates the log only where `log` says so, reserves no
// further than its bound and maps nothing anonymous longer than a page.
// False when the filter can't be installed.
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
