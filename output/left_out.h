// SPDX-License-Identifier: BSD-2-Clause
// Reports left out of the log: their count since start, and the lines on
// standard error that say it.
#pragma once

#include <cstddef>
#include <string_view>

namespace output {

// `count` reports of the batch being written are left out, for `cause`.
void leave_out(std::size_t count, std::string_view cause);

// Reports that a full disk or the file-size limit left out, or that were
// cut and could not be taken back, are said on standard error: "N reports
// left out of log.txt so far: CAUSE" (the running total since start), and
// "reports reach log.txt again; N left out in all" once a batch is written
// again, at most one line a second. The write of a batch says a line when
// one is due; left_out_unsaid is true while one is held back, and
// say_left_out says it once its second has passed (for a loop that waits).
bool left_out_unsaid();
void say_left_out();

// After each batch, `stored` when it put at least one report in the log
// whole: whether reports are being left out, and a line when one is due.
void batch_done(bool stored);

}  // namespace output
