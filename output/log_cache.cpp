// SPDX-License-Identifier: BSD-2-Clause
// The log's page cache, kept small by the writer itself.
//
// Left to itself, the kernel keeps every page of a log that only grows:
// under a long flood the cache takes gigabytes, each new page then costs
// the writer a reclaim, and a monitor left running for days pushes the
// rest of the machine's files out of memory. So each whole chunk is handed
// to the disk as soon as the log passes it, and dropped two chunks later,
// when the disk has as a rule taken it; pages still on their way are
// skipped there, not waited for. Only where the disk falls behind by
// kInFlightBytes does the writer wait for it, a chunk at a time, and drop
// what it took: the page cache then holds no backlog, and what the disk
// can't take is lost in the receive queue, where the drop count says so.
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
  // One chunk a write at most: a batch is shorter than a chunk, and an end
  // moved on by another writer is caught up with a chunk at a time.
  if (end - queued_to < kChunkBytes) return;
  kernel::sync_file_range(fd, queued_to, kChunkBytes, SYNC_FILE_RANGE_WRITE);
  queued_to += kChunkBytes;
  if (queued_to >= 3 * kChunkBytes) drop(fd, queued_to - 3 * kChunkBytes);
  const off_t oldest = queued_to - kInFlightBytes - kChunkBytes;
  if (oldest >= 0) {
    // Returns at once where the disk took it, as it does while it keeps up.
    kernel::sync_file_range(fd, oldest, kChunkBytes, SYNC_FILE_RANGE_WAIT_BEFORE);
    drop(fd, oldest);
  }
}

}  // namespace log_cache
