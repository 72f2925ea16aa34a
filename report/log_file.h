// SPDX-License-Identifier: BSD-2-Clause
// Report log file: how it is opened and how reports reach it, whole.
// Internal to report/ but for the opening, which start-up does.
#pragma once

#include <cstddef>
#include <cstdio>

namespace log_file {

// Opens the log `name` for the reports: created private to its owner
// (0600) when missing, emptied when present (keeping its mode and owner),
// and with every write landing at the current end of the file. Unbuffered,
// so that each write call is one write(2). Null when it can't be opened.
FILE *open(const char *name);

// Writes `length` bytes to `log` in one write, with the terminating
// signals deferred until it is complete. A write that comes up short (a
// full disk, a file-size limit) is taken back, so that the file only ever
// holds whole writes.
void write_whole(FILE *log, const char *data, std::size_t length);

}  // namespace log_file
