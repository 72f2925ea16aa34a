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
// the status lines to standard output. Before any wait, and on the way out.
void write_waiting();

// Where the next report is built, with kReportRoom bytes of room. The
// report ends where end_report is told; only then does it belong to the
// batch.
char *begin_report();
void end_report(const char *p);

// Where the next status line is built, with kStatusLineRoom bytes of room;
// it ends where end_status_line is told.
char *begin_status_line();
void end_status_line(const char *p);

}  // namespace output
