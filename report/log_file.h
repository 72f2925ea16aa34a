// SPDX-License-Identifier: BSD-2-Clause
// Report log file: how it is opened, and how reports gather in a batch and
// reach it, whole. Start-up opens it and the receive loop says when a batch
// is written; the reports themselves use the rest.
#pragma once

#include <cstddef>
#include <cstdio>

#include "report/report_text.h"

namespace log_file {

// Why the log could not be opened: what is wrong with it, as words that
// follow its name, and the errno of the call that failed (0: none did).
struct OpenFailure {
  const char *cause;
  int error;
};

// Opens the log `name` for the reports: created private to its owner
// (0600) when missing, emptied when present and the effective user's own
// (keeping its mode and owner), and with every write landing at the current
// end of the file. Another user's file is never written to: it is removed
// and a new one created in its place. Never through a symbolic link, and
// only a regular file with a single link: anything else is left untouched
// and counts as a log that can't be opened. Null when it can't be opened,
// with `why` saying why.
FILE *open(const char *name, OpenFailure &why);

// Lifts a block on the signals a log write defers, which the monitor may
// have inherited: each write restores the mask it found, so an inherited
// block would outlast every write. Their dispositions are left as found.
void unblock_deferred_signals();

// Forgets what is known of the file behind `logfile` (its end, the space
// reserved past it), so that the next batch looks at it afresh: for a
// caller that points `logfile` at another file.
void forget_file();

// Cuts the last `bytes` off the file of `fd`, the tail of a report that a
// write of this process could not finish, but only while they are still
// the end of the file: never the bytes of another writer, never past a
// truncation (the file is never made longer), and never a log whose file
// system was seen to reserve space when it was opened. True when they were
// cut.
bool take_back(int fd, std::size_t bytes);

// Whether take_back may cut the log opened last: only where its file
// system reserves no space (found out by open). Elsewhere its length is
// changed by its writes alone.
bool takes_back();

// A batch is written once it has gathered this much. One write(2) of a
// small report costs a file system several times what the same bytes cost
// inside a large write: under a flood of 1,400-byte datagrams the monitor
// spent some 7.0, 6.4, 5.3 and 4.9 us a datagram with batches of 128, 256,
// 512 and 1,024 KiB. 512 KiB keeps most of that gain at half the memory
// and half the reports held back.
inline constexpr std::size_t kBatchBytes = 512 * 1024;

// Space is reserved ahead of the reports in steps of this much, so that a
// file nobody else touches costs one write a batch and a reservation every
// few batches (a sparse datagram's report is under 1 KiB); no reservation
// is ever longer. At most this much stays reserved past the end when the
// monitor ends, until the file is next truncated.
inline constexpr std::size_t kReserveStepBytes = 2 * kBatchBytes;

// Bytes gathered and not yet written.
std::size_t pending();

// Writes the gathered reports to `logfile`, normally in one write(2), the
// terminating signals deferred until it is complete. Space is reserved
// before the write where the file system can, and the batch is fitted to
// the file-size limit, so that a full disk or the limit leaves reports out
// whole instead of cutting one; where no reservation can be made, a report
// that a write cut is taken back (take_back).
void write_batch();

// Where the next report is built, with room for the largest one (a batch
// past kBatchBytes is written first). The report ends where end_report is
// told; only then does it belong to the batch.
char *begin_report();
void end_report(const char *p);

// End of the batch's room; a block that nears it is larger than any report.
extern char *const batch_end;

// For such a block only: writes what is built so far, the block's front
// included, and returns fresh room to go on with.
char *spill(char *p);

}  // namespace log_file
