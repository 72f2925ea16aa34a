// SPDX-License-Identifier: BSD-2-Clause
// Output: what waits to be written, and when it is written. Reports gather
// in a batch for the log and status lines in a buffer of their own for
// standard output; one call writes both, the reports first, so that no line
// on the screen ever counts a report that isn't in the log yet. The receive
// loop says when; nothing else writes the log or the status lines.
#pragma once

#include <algorithm>
#include <cstddef>

#include "report/report_text.h"

namespace output {

// A batch is written once it has gathered this much. A file system takes a
// small write at several times the cost of the same bytes inside a large
// one; half a megabyte keeps most of that gain, at half the memory and half
// the reports held back of twice the size (doc/performance.md). Every other
// size of the output follows from this one, so changing it is this one
// edit; the batch test builds it at other sizes (OUTPUT_BATCH_BYTES) to show
// that the log's writes follow.
#ifndef OUTPUT_BATCH_BYTES
#define OUTPUT_BATCH_BYTES (512 * 1024)
#endif
inline constexpr std::size_t kBatchBytes = OUTPUT_BATCH_BYTES;

// The shortest report any datagram gives: an ICMP report of a datagram
// whose IPv4 header claims no length (IHL 0), so that no header is dumped,
// whose type (byte 0, then) has no note, every other field a single digit
// and no payload. A batch holds at most kMaxReports reports.
inline constexpr std::size_t kSmallestReport = 592;
inline constexpr std::size_t kMaxReports = kBatchBytes / kSmallestReport + 1;

// Space is reserved ahead of the reports in steps of this much, so that a
// file nobody else touches costs one write a batch and a reservation every
// few batches; no reservation is ever longer (the system-call filter holds
// the monitor to it), not even one of a whole batch. At most this much stays
// reserved past the end when the monitor ends, until the file is next
// truncated.
inline constexpr std::size_t kReserveStepBytes =
    std::max(2 * kBatchBytes, kBatchBytes + report_text::kCapacity);

// Room for any one status line; the status-line code checks that its
// longest line fits.
inline constexpr std::size_t kStatusLineRoom = 256;

// Lifts a block on the signals a write defers, which the monitor may have
// inherited: each write restores the mask it found, so an inherited block
// would outlast every write. Their dispositions are left as found.
void unblock_deferred_signals();

// On the freshly emptied log `fd`, which log_file::open has just opened:
// forgets what was known of any earlier one (its end, the space reserved
// past it), and a first reservation there tells whether its file system
// reserves space. Where it does, a write is never cut short for want of
// room, and nothing but the writes changes the log's length: a cut report
// is never taken back (its front stays, should another writer have used
// the room or a file-size limit set later cut the write). Where the file
// system can't reserve, a cut report is taken back.
void settle_log_file(int fd);

// Whether take_back may cut the log: only where its file system reserves no
// space, as settle_log_file found. The system-call filter allows the
// truncate there alone.
bool takes_back();

// While datagrams are queued: writes what waits once the batch has reached
// kBatchBytes, so that a flood costs one write a batch.
void write_if_batch_full();

// Writes what waits: the batch of reports to `logfile`, normally in one
// write(2) with the terminating signals deferred until it is complete, then
// the status lines to standard output. Before any wait, and on the way out.
void write_waiting();

// Reports that a full disk or the file-size limit left out, or that were
// cut and could not be taken back, are said on standard error: "N reports
// left out of log.txt so far: CAUSE" (the running total since start), and
// "reports reach log.txt again; N left out in all" once a batch is written
// again, at most one line a second. The write of a batch says a line when
// one is due; left_out_unsaid is true while one is held back, and
// say_left_out says it once its second has passed (for a loop that waits).
bool left_out_unsaid();
void say_left_out();

// Where the next report is built, with room for the largest one. The
// report ends where end_report is told; only then does it belong to the
// batch.
char *begin_report();
void end_report(const char *p);

// End of the batch's room; a block that nears it is larger than any report.
extern char *const batch_end;

// For such a block only: writes what is built so far, the block's front
// included, and returns fresh room to go on with.
char *spill(char *p);

// Where the next status line is built, with kStatusLineRoom bytes of room;
// it ends where end_status_line is told.
char *begin_status_line();
void end_status_line(const char *p);

// Cuts the last `bytes` off the file of `fd`, the tail of a report that a
// write of this process could not finish, but only while they are still
// the end of the file: never the bytes of another writer, never past a
// truncation (the file is never made longer), and never a log whose file
// system reserves space (takes_back). True when they were cut.
bool take_back(int fd, std::size_t bytes);

}  // namespace output
