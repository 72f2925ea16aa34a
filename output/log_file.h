// SPDX-License-Identifier: BSD-2-Clause
// Report log file: opening it, what is known of it between batches (its
// end, the space reserved past it, the file-size limit), and the writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "files/own_file.h"

// The report log: no FILE *, so that nothing but the batch can write it.
// Null when it couldn't be opened.
struct LogStream;
extern LogStream *logfile;

namespace log_file {

// Why the log could not be opened.
using OpenNote = files::Refusal;

// Opens the log `name` as files::open_own_file opens a file, every write
// landing at its end: null when refused, with `why` (when not null) saying
// why. Opening another log takes this one's place.
LogStream *open(const char *name, OpenNote *why);

// For the system-call filter's pins and the batch's writes.
int descriptor(const LogStream *log);

// take_back may cut the log: its file system reserves no space, as the
// open found. The system-call filter allows the truncate there alone.
bool takes_back();

// The file-size limit as the open found it (UINT64_MAX: none). The
// system-call filter holds every reservation to it; where space is
// reserved, so do the log's writes, should the limit be raised later.
std::uint64_t reserve_bound();

// On the freshly emptied log `fd`: forgets what was known of an earlier
// one, and a first reservation tells whether its file system reserves
// space. Where it does, nothing but the writes changes the log's length (a
// cut report's front stays); where not, a cut report is taken back.
void settle(int fd);

// Writes the `reports` reports of `batch` (report k ends at ends[k]) to
// `fd`, fitted to the file-size limit and the space the file system can
// reserve, the terminating signals deferred; what it leaves out is counted.
void write_reports(int fd, const char *batch, const std::uint32_t *ends, std::size_t reports);

// Cuts the last `bytes`, the tail of a report this process could not
// finish, off the file of `fd`, only while they are still its end (never
// another writer's bytes, never past a truncation, never growing the file)
// and only where takes_back. True when they were cut.
bool take_back(int fd, std::size_t bytes);

// Lifts an inherited block on the signals a write defers: each write
// restores the mask it found, so the block would outlast every write.
void unblock_deferred_signals();

}  // namespace log_file
