// SPDX-License-Identifier: BSD-2-Clause
// The log's page cache, kept small by the writer itself.
//
// Left to itself, the kernel keeps every page of a log that only grows: a
// long flood fills gigabytes, each new page costs the writer a reclaim,
// and days of running push the machine's other files out of memory. So
// each chunk the log passes goes to the disk at once and is dropped two
// chunks later, when the disk has as a rule taken it (pages still on
// their way are skipped, not waited for). Only when the disk falls
// kInFlightBytes behind does the writer wait, a chunk at a time, and drop
// what it took: no backlog in the page cache, and what the disk can't
// take is lost in the receive queue, where the drop count says so.
#include "output/log_cache.h"

#include <fcntl.h>

#include "kernel/calls.h"

namespace log_cache {
namespace {

static_assert(kInFlightBytes >= 3 * kChunkBytes && kInFlightBytes % kChunkBytes == 0);

off_t queued_to = 0;  // writeback has been started up to here

void drop(int fd, off_t from) { kernel::fadvise(fd, from, kChunkBytes, POSIX_FADV_DONTNEED); }

}  // namespace

void forget() { queued_to = 0; }

void after_write(int fd, off_t end) {
  if (end < queued_to) queued_to = end / kChunkBytes * kChunkBytes;
  // A chunk a write at most: a batch is shorter, and an end moved on by
  // another writer is caught up a chunk at a time.
  if (end - queued_to < kChunkBytes) return;
  kernel::sync_file_range(fd, queued_to, kChunkBytes, SYNC_FILE_RANGE_WRITE);
  queued_to += kChunkBytes;
  if (queued_to >= 3 * kChunkBytes) drop(fd, queued_to - 3 * kChunkBytes);
  const off_t oldest = queued_to - kInFlightBytes - kChunkBytes;
  if (oldest >= 0) {
    // At once while the disk keeps up.
    kernel::sync_file_range(fd, oldest, kChunkBytes, SYNC_FILE_RANGE_WAIT_BEFORE);
    drop(fd, oldest);
  }
}

}  // namespace log_cache
