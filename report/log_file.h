// SPDX-License-Identifier: BSD-2-Clause
// Report log file: how it is opened. What is written to it, and when, is
// the output's (report/output.h).
#pragma once

#include <cstdio>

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
// with `why` (when given) saying why.
FILE *open(const char *name, OpenFailure *why = nullptr);

}  // namespace log_file
