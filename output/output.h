// SPDX-License-Identifier: BSD-2-Clause
// Output: the batch that reports and status lines wait in, and how it is
// written. One call writes both, the reports first, so that no line on the
// screen ever counts a report that isn't in the log yet. When to write is
// the receive loop's; nothing but the output writes the log or the status
// lines.
#pragma once

#include "output/sizes.h"

namespace output {

// The one rule of when the output should be written: the batch has reached
// kBatchBytes, or holds as many reports or status lines as it has room
// for. The receive loop asks it while datagrams are queued; the output
// itself writes early only where a caller outside the loop leaves no room
// for the next report or line.
bool full();

// Writes what waits: the batch of reports to the log, normally in one
// write(2) with the terminating signals deferred until it is complete, then
// the status lines to standard output. Before any wait.
void write_waiting();

// On the way out: writes what waits, as write_waiting does, but says no
// left-out line, so that the monitor's last line can say the total once,
// beside the reason it ends (output::left_out_total).
void write_last();

// A report is built in pieces: begin_report says where the next piece
// goes, end_report where it ended. A report of several pieces (the report
// operations write theirs through PrintData and print_ip_header) is opened
// first and belongs to the batch once closed; a piece written while none is
// open is a report of its own. A report has kReportRoom bytes of room.
void open_report();
void close_report();
char *begin_report();
void end_report(char *p);

// The slow roads of begin_report and end_report, while no report is open.
char *begin_lone_report();
void end_lone_report(const char *p);
// Where the open report's pieces end so far, null while none is open;
// here, and the calls above inline, so that a piece costs no call.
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

// Where the next status line is built, with kStatusLineRoom bytes of room;
// it ends where end_status_line is told.
char *begin_status_line();
void end_status_line(const char *p);

}  // namespace output
