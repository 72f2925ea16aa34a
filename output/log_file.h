// SPDX-License-Identifier: BSD-2-Clause
// Report log file: how it is opened, what is known of it between batches
// (its end, the space reserved past it, the file-size limit), and how a
// batch's reports are written to it.
#pragma once

#include <cstddef>
#include <cstdint>

// The report log stream: only the output writes it, a batch of whole
// reports at a time, so it is nothing a stream function takes (no FILE *
// to print into ahead of the batch). Null when it couldn't be created.
struct LogStream;
extern LogStream *logfile;

namespace log_file {

// Why the log could not be opened: what is wrong with it, as words that
// follow its name, and the errno of the call that failed (0: none did).
struct OpenNote {
  const char *cause = nullptr;
  int error = 0;
};

// Opens the log `name` for the reports: created private to its owner
// (0600) when missing, emptied when present and the effective user's own
// (keeping its mode and owner), and with every write landing at the current
// end of the file; one its owner made read-only is left as it is, and so
// is another user's, empty or not. Never through a symbolic link, and only
// a regular file with a single link: anything else is left untouched and
// counts as a log that can't be opened. Null when it can't be opened, with
// `why` (when not null) saying why. There is one log stream: opening
// another takes its place.
LogStream *open(const char *name, OpenNote *why);

// The descriptor of `log`, for the system-call filter's pins and for the
// batch's writes.
int descriptor(const LogStream *log);

// Whether take_back may cut the log: only where its file system reserves no
// space, as the open found. The system-call filter allows the truncate
// there alone.
bool takes_back();

// How far past its start the log may ever be reserved: the file-size limit
// as the open found it (UINT64_MAX: none). The system-call filter holds
// every reservation to it; where space is reserved, so do the log's writes,
// should the limit be raised later.
std::uint64_t reserve_bound();

// On the freshly emptied log `fd`, as open empties it: forgets what was
// known of any earlier one (its end, the space reserved past it), and a
// first reservation there tells whether its file system reserves space.
// Where it does, a write is never cut short for want of room, and nothing
// but the writes changes the log's length: a cut report is never taken
// back (its front stays, should another writer have used the room or a
// file-size limit set later cut the write). Where the file system can't
// reserve, a cut report is taken back.
void settle(int fd);

// Writes the `reports` reports of `batch` (report k ends at ends[k]) to
// `fd`, fitted to the file-size limit and to the space the file system can
// reserve, with the terminating signals deferred. Whatever it leaves out
// is counted as left out, with its cause.
void write_reports(int fd, const char *batch, const std::uint32_t *ends, std::size_t reports);

// Cuts the last `bytes` off the file of `fd`, the tail of a report that a
// write of this process could not finish, but only while they are still
// the end of the file: never the bytes of another writer, never past a
// truncation (the file is never made longer), and never a log whose file
// system reserves space (takes_back). True when they were cut.
bool take_back(int fd, std::size_t bytes);

// Lifts a block on the signals a write defers, which the monitor may have
// inherited: each write restores the mask it found, so an inherited block
// would outlast every write. Their dispositions are left as found.
void unblock_deferred_signals();

}  // namespace log_file
