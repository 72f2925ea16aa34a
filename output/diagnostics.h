// SPDX-License-Identifier: BSD-2-Clause
// Diagnostics: what the monitor says of itself (a failure's cause, what it
// missed), as whole lines on standard error that begin "udp_sniffer: ",
// never on standard output or in the log.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace diagnostics {

// One line of the parts, in one write(2); cut if too long, still ending in
// a line feed. Lost, rather than hold the capture up or end it, when
// standard error can't take it now or its reader has gone. Not to be
// called with SIGPIPE blocked.
void say(std::initializer_list<std::string_view> parts);

// `value` in decimal, in `room`, for a part of a line.
std::string_view decimal(std::uint64_t value, char (&room)[24]);

// strerror's text in the C locale; safe once confined (no allocation, no file).
std::string_view error_text(int err);

inline constexpr std::int64_t kSecond = 1000000000;  // in the clock's nanoseconds

// Lines of one kind come at most once a second: `last` is when one was
// said (kNever at first). True, and `last` set to now, when one may be
// said now. No system call.
inline constexpr std::int64_t kNever = INT64_MIN / 2;
bool line_due(std::int64_t &last);

// The coarse monotonic clock, in nanoseconds, with no system call.
std::int64_t coarse_now();

// At start-up: whether standard output and error are one terminal, where
// a line said after a status line starts on a fresh line.
void watch_terminal();

// Status lines were just written (the last ends in a carriage return).
void status_line_shown();

}  // namespace diagnostics
