// SPDX-License-Identifier: BSD-2-Clause
// A file of the effective user's own, opened to be written from empty: how
// the monitor opens its log and the converter its pcap.
#pragma once

#include <sys/stat.h>

namespace files {

// Why a file was refused: words that follow its name, and the errno of the
// call that failed (0: none did).
struct Refusal {
  const char *cause = nullptr;
  int error = 0;
};

// Opens `name` for writing and empties it: created 0600, with no access
// ACL, when missing; otherwise only a regular file of one link that the
// effective user owns and may write, and not `not_this` (by device and
// inode; null: no such file). Never through a symbolic link, never opening
// a FIFO or a device; another user's file, empty or not, is left as it is.
// -1 when refused, with `why` (when not null) saying why.
int open_own_file(const char *name, const struct stat *not_this, Refusal *why);

}  // namespace files
