// SPDX-License-Identifier: BSD-2-Clause
// The batch: reports and status lines gathered until the output is
// written, in one write(2) of the reports (the log's writes defer the
// terminating signals until it is complete), then one of the lines.
#include <cstdint>
#include <cstdio>

#include "kernel/calls.h"
#include "output/diagnostics.h"
#include "output/left_out.h"
#include "output/log_file.h"
#include "output/output.h"

namespace output {
namespace {

// A batch just under its threshold plus the largest report.
char batch[kBatchBytes + kReportRoom];
std::size_t used = 0;             // bytes of whole reports in the batch
std::uint32_t ends[kMaxReports];  // where each report of the batch ends
std::size_t reports = 0;
static_assert(kBatchBytes + kReportRoom <= UINT32_MAX);
static_assert(sizeof batch <= kReserveStepBytes);
static_assert(kSmallestReport > 0 && kSmallestReport <= kBatchBytes);

// Not standard output's own buffer, which would write lines out by itself,
// ahead of their reports. One line a datagram, so a batch of the smallest
// reports brings at most kMaxReports: the batch, not this, fills first.
char lines[kMaxReports * kStatusLineRoom];
std::size_t lines_used = 0;

bool reports_full() { return used >= kBatchBytes || reports == kMaxReports; }
bool lines_full() { return sizeof lines - lines_used < kStatusLineRoom; }

void write_batch() {
  if (used == 0) return;
  if (logfile != nullptr)
    log_file::write_reports(log_file::descriptor(logfile), batch, ends, reports);
  used = 0;
  reports = 0;
}

// The report built up to `end` belongs to the batch.
void close(const char *end) {
  const auto built = static_cast<std::size_t>(end - batch);
  if (built == used) return;  // nothing was built
  ends[reports++] = static_cast<std::uint32_t>(built);
  used = built;
}

}  // namespace

bool full() { return reports_full() || lines_full(); }

void write_last() {
  hold_left_out_lines();
  write_waiting();
}

void write_waiting() {
  write_batch();
  if (lines_used == 0) return;
  // Past standard output's stream, which holds nothing (its last write
  // was flushed): the write is the monitor's own call.
  kernel::write_all(fileno(stdout), lines, lines_used);
  diagnostics::status_line_shown();
  lines_used = 0;
}

char *open_report_end = nullptr;

void open_report() {
  // Only a caller outside the receive loop, which writes a full batch
  // before the next datagram, finds it full here: PrintData on its own,
  // say, whose blocks can be smaller than any report.
  if (reports_full()) write_waiting();
  open_report_end = batch + used;
}

void close_report() {
  close(open_report_end);
  open_report_end = nullptr;
}

char *begin_status_line() {
  if (lines_full()) write_waiting();
  return lines + lines_used;
}

void end_status_line(const char *p) { lines_used = static_cast<std::size_t>(p - lines); }

}  // namespace output
