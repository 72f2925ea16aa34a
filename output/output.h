// SPDX-License-Identifier: BSD-2-Clause
// Output: the batch that reports and status lines wait in, and its writes.
// Nothing else writes the log or the status lines; when to write is the
// receive loop's.
#pragma once

#include "output/sizes.h"

namespace output {

// The batch has reached kBatchBytes, or has no room for another report or
// status line: the receive loop writes what waits.
bool full();

// Writes what waits: the reports to the log, then the status lines to
// standard output, so that no line counts a report not yet in the log.
void write_waiting();

// write_waiting on the way out, saying no left-out line: the monitor's last
// line gives the total.
void write_last();

// A report is built in pieces between open_report and close_report, when
// it joins the batch: begin_report says where the next piece goes,
// end_report where it ended. A piece written while no report is open
// (PrintData on its own) opens and closes one of its own. A report has
// kReportRoom bytes of room.
void open_report();
void close_report();

// Where the open report ends so far, null while none is open. Inline and
// unchecked, so that a piece costs one load and one store of it; hidden,
// so that position-independent code reaches it without the GOT.
[[gnu::visibility("hidden")]] extern char *open_report_end;

inline bool report_open() { return open_report_end != nullptr; }
inline char *begin_report() { return open_report_end; }
inline void end_report(char *p) { open_report_end = p; }

// The same for a status line, with kStatusLineRoom bytes of room.
char *begin_status_line();
void end_status_line(const char *p);

}  // namespace output
