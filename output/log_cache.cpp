// SPDX-License-Identifier: BSD-2-Clause
// The log's page cache: writeback started behind the end, what is written
// dropped (output/log_cache.h).
#include "output/log_cache.h"

#include <fcntl.h>

#include <algorithm>

namespace log_cache {
namespace {

// Every this many steps, everything behind is dropped: pages the disk took
// longer than two steps for, which both drops of their window skipped.
constexpr unsigned kStepsBetweenSweeps = 64;

std::uint64_t written = 0;  // since start, whatever became of the file
off_t started_to = 0;       // writeback has been started up to here
off_t drop_from = 0;        // the next drop starts here
unsigned steps = 0;

}  // namespace

void forget() {
  written = 0;
  started_to = 0;
  drop_from = 0;
  steps = 0;
}

void after_write(int fd, off_t end, std::size_t bytes) {
  written += bytes;
  if (end < started_to) {
    started_to = end / kWindowBytes * kWindowBytes;
    drop_from = std::min(drop_from, started_to);
  }
  if (written < kQuietBytes || end - started_to < 2 * kWindowBytes) return;
  const off_t to =
      std::min((end - kWindowBytes) / kWindowBytes * kWindowBytes, started_to + 2 * kWindowBytes);
  // Queued for the disk, not waited for.
  sync_file_range(fd, started_to, to - started_to, SYNC_FILE_RANGE_WRITE);
  // What was started a step ago has had the time of a window's writes to
  // reach the disk, and is dropped; pages still being written are skipped,
  // never waited for, and the window is tried once more at the next step.
  if (++steps % kStepsBetweenSweeps == 0) drop_from = 0;
  if (started_to > drop_from)
    posix_fadvise(fd, drop_from, started_to - drop_from, POSIX_FADV_DONTNEED);
  drop_from = std::max<off_t>(started_to - kWindowBytes, 0);
  started_to = to;
}

}  // namespace log_cache
