// SPDX-License-Identifier: BSD-2-Clause
// Reports left out of the log: counted as the log's writes leave them out,
// and said on standard error at most once a second.
#include "output/left_out.h"

#include <cstdint>

#include "output/diagnostics.h"

namespace output {
namespace {

// Reports left out of the file since start, and what the last line said.
// Only the write of a batch knows which reports it left out and why.
std::uint64_t left_out = 0;
std::uint64_t left_out_said = 0;
std::string_view left_out_cause;  // the latest
bool leaving_out = false;         // the last batch left reports out
bool again_unsaid = false;        // reports were written again since that line
std::int64_t left_out_line = diagnostics::kNever;
std::size_t left_in_batch = 0;  // left out of the batch being written

}  // namespace

void leave_out(std::size_t count, std::string_view cause) {
  left_out += count;
  left_in_batch += count;
  left_out_cause = cause;
}

void batch_done(bool stored) {
  if (left_in_batch > 0) {
    leaving_out = true;
    again_unsaid = false;
  } else if (stored && leaving_out) {
    leaving_out = false;
    again_unsaid = true;
  }
  left_in_batch = 0;
  say_left_out();
}

bool left_out_unsaid() { return left_out != left_out_said || again_unsaid; }

void say_left_out() {
  if (!left_out_unsaid() || !diagnostics::line_due(left_out_line)) return;
  char total[24];
  if (again_unsaid) {
    diagnostics::say({"reports reach log.txt again; ", diagnostics::decimal(left_out, total),
                      " left out in all"});
  } else {
    diagnostics::say({diagnostics::decimal(left_out, total), left_out == 1 ? " report" : " reports",
                      " left out of log.txt so far: ", left_out_cause});
  }
  left_out_said = left_out;
  again_unsaid = false;
}

}  // namespace output
