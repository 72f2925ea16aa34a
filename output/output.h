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

// A report is built in pieces: begin_report says where the next goes,
// end_report where it ended. A report of several (PrintData and
// print_ip_header write pieces of the reports) is opened first and joins the
// batch when closed; a piece with none open is a report of its own. A
// report has kReportRoom bytes of room.
void open_report();
void close_report();
char *begin_report();
void end_report(char *p);

// begin_report and end_report while no report is open.
char *begin_lone_report();
void end_lone_report(const char *p);
// Where the open report ends so far, null while none is open: inline, so
// that a piece costs no call.
extern char *open_report_end;

inline void open_report() { open_report_end = begin_lone_report(); }
inline char *begin_report() {
  return open_report_end != nullptr ? open_report_end : begin_lone_report();
}
inline void end_report(char *p) {
  if (open_report_end != nullptr) {
    open_report_end = p;
  } else {
    end_lone_report(p);
  }
}

// The same for a status line, with kStatusLineRoom bytes of room.
char *begin_status_line();
void end_status_line(const char *p);

}  // namespace output
