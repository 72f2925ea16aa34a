// SPDX-License-Identifier: BSD-2-Clause
// The log's page cache: writeback started behind the end, what is written
// dropped (output/log_cache.h).
#include "output/log_cache.h"

#include <fcntl.h>

namespace log_cache {
namespace {

std::uint64_t written = 0;  // since start, whatever became of the file
off_t started_to = 0;       // writeback has been started up to here

}  // namespace

void forget() {
  written = 0;
  started_to = 0;
}

void after_write(int fd, off_t end, std::size_t bytes) {
  written += bytes;
  if (end < started_to) started_to = end / kWindowBytes * kWindowBytes;
  if (written < kQuietBytes || end - started_to < 2 * kWindowBytes) return;
  const off_t to = (end - kWindowBytes) / kWindowBytes * kWindowBytes;
  // Queued for the disk, not waited for: at most the block layer's own
  // queue holds this back when it is full.
  sync_file_range(fd, started_to, to - started_to, SYNC_FILE_RANGE_WRITE);
  // What was started a step ago has had the time of a window's writes to
  // reach the disk. From the start of the file: pages that were still being
  // written at an earlier call (those are skipped, never waited for) go
  // now, and a range with none left costs next to nothing.
  if (started_to > 0) posix_fadvise(fd, 0, started_to, POSIX_FADV_DONTNEED);
  started_to = to;
}

}  // namespace log_cache
