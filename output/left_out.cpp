// SPDX-License-Identifier: BSD-2-Clause
// Reports left out of the log: counted as the log's writes leave them out
// (a full disk, the file-size limit, a cut report that could not be taken
// back), and said on standard error at most once a second: "N reports left
// out of log.txt so far: CAUSE", and "reports reach log.txt again; N left
// out in all" once a batch is written again.
#include "output/left_out.h"

#include <cstdint>

#include "output/diagnostics.h"

namespace output {
namespace {

struct LeftOut {
  std::uint64_t total;     // since start
  std::uint64_t said;      // the total the last line said
  std::string_view cause;  // the latest
  bool leaving_out;        // the last batch left reports out
  bool again_unsaid;       // reports were written again since that line
  std::int64_t last_line;  // when a line was last said
  std::size_t in_batch;    // left out of the batch being written
  bool held;               // the last write: its total goes in the last line
};
LeftOut left{0, 0, {}, false, false, diagnostics::kNever, 0, false};

}  // namespace

void leave_out(std::size_t count, std::string_view cause) {
  left.total += count;
  left.in_batch += count;
  left.cause = cause;
}

void batch_done(bool stored) {
  if (left.in_batch > 0) {
    left.leaving_out = true;
    left.again_unsaid = false;
  } else if (stored && left.leaving_out) {
    left.leaving_out = false;
    left.again_unsaid = true;
  }
  left.in_batch = 0;
  say_left_out();
}

void hold_left_out_lines() { left.held = true; }

std::uint64_t left_out_total() { return left.total; }

bool left_out_unsaid() { return left.total != left.said || left.again_unsaid; }

void say_left_out() {
  if (left.held || !left_out_unsaid() || !diagnostics::line_due(left.last_line)) return;
  char total[24];
  if (left.again_unsaid) {
    diagnostics::say({"reports reach log.txt again; ", diagnostics::decimal(left.total, total),
                      " left out in all"});
  } else {
    diagnostics::say({diagnostics::decimal(left.total, total),
                      left.total == 1 ? " report" : " reports",
                      " left out of log.txt so far: ", left.cause});
  }
  left.said = left.total;
  left.again_unsaid = false;
}

}  // namespace output
