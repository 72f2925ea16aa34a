// SPDX-License-Identifier: BSD-2-Clause
// Diagnostics: what the monitor has to say about itself (a failure's cause,
// what it missed) goes to standard error as whole lines that begin
// "udp_sniffer: ", never to standard output or the log.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace diagnostics {

// Writes one line: "udp_sniffer: ", the parts in order, a line feed, in one
// write(2). A standard error that can't take it at once (a full pipe that
// nobody reads) loses the line rather than hold the capture up. A line too
// long for its buffer is cut, and still ends with its line feed.
void say(std::initializer_list<std::string_view> parts);

// Plain decimal text of `value`, in `room`, for a part of a line.
std::string_view decimal(std::uint64_t value, char (&room)[24]);

// The system's text for the error number `err`, as strerror gives it in
// the C locale; safe once confined (it neither allocates nor reads a file).
std::string_view error_text(int err);

inline constexpr std::int64_t kSecond = 1000000000;  // in the clock's nanoseconds

// Lines of one kind come at most once a second: `last` is when the kind
// was last said (start it at kNever). True, and `last` moved to now, when
// another may be said now. Costs no system call.
inline constexpr std::int64_t kNever = INT64_MIN / 2;
bool line_due(std::int64_t &last);

// The coarse monotonic clock, in nanoseconds: read without a system call.
std::int64_t coarse_now();

// At start-up: notes whether standard output and standard error are the
// same terminal. Where they are, a line said just after a status line
// starts on a fresh line, so that the count on the screen stays readable.
void watch_terminal();

// Standard output has just been given status lines (the last one ends in
// a carriage return, with no line feed).
void status_line_shown();

}  // namespace diagnostics
