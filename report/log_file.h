// SPDX-License-Identifier: BSD-2-Clause
// Report log file: how it is opened. What is written to it, and when, is
// the output's (report/output.h).
#pragma once

#include <cstdio>

namespace log_file {

// Opens the log `name` for the reports: created private to its owner
// (0600) when missing, emptied when present (keeping its mode and owner),
// and with every write landing at the current end of the file. Never
// through a symbolic link, and only a regular file with a single link:
// anything else is left untouched and counts as a log that can't be
// opened. Null when it can't be opened.
FILE *open(const char *name);

}  // namespace log_file
