// SPDX-License-Identifier: BSD-2-Clause
// Reports left out of the log: their count since start, and the lines on
// standard error that say it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace output {

// `count` reports of the batch being written are left out, for `cause`.
void leave_out(std::size_t count, std::string_view cause);

// A line about them is due at most once a second (left_out.cpp says which);
// left_out_unsaid is true while one is held back, and say_left_out says it
// once due, for a loop that waits.
bool left_out_unsaid();
void say_left_out();

// After each batch; `stored`: it put a report in the log whole.
void batch_done(bool stored);

// From the last write on no line is said: the monitor's last line gives
// left_out_total, the count since start.
void hold_left_out_lines();
std::uint64_t left_out_total();

}  // namespace output
