// SPDX-License-Identifier: BSD-2-Clause
// The log's page cache, kept to a few windows at the log's end once a run
// has written enough for it to matter.
//
// Left to itself, the kernel keeps every page of a log that only grows:
// under a long flood the cache takes gigabytes, the writer pays for each
// new page at the page allocator, and a monitor left running for days
// pushes the rest of the machine's files out of memory. Here the log's
// writeback is started a window behind its end, and what was started a
// window before that is dropped; pages still on their way to the disk are
// left for a later call, so that nothing here waits for the disk.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace log_cache {

// Writeback starts for the whole windows that lie at least a window behind
// the end, once two windows have gathered since the last start; what the
// start before that queued is dropped then, and tried again at the next
// step. The log's pages in the cache, while the disk keeps up: under two
// windows and a batch not yet queued, the window just queued and what is
// left of the one before, four windows and a batch at most (64.5 MiB;
// the cache test builds the module with smaller sizes). What the
// disk has not yet taken stays besides, until a later step drops it. What
// was written before the first step is queued two windows a write, so that
// no one call queues gigabytes.
#ifndef LOG_CACHE_WINDOW_BYTES
#define LOG_CACHE_WINDOW_BYTES (16 << 20)
#endif
inline constexpr off_t kWindowBytes = LOG_CACHE_WINDOW_BYTES;

// Nothing is done before this much has been written since start. A page
// dropped here costs its writeback and its release in the monitor itself,
// instead of in the kernel's flusher and reclaim later (doc/performance.md
// has what that costs a datagram). A flood that a warm cache takes whole
// (250,000 datagrams of 1,400 bytes make 1.8 GiB of log) and traffic that
// is not a flood cost what they did; it is past a few gigabytes that each
// new page of the cache comes slow and the machine's memory fills.
#ifndef LOG_CACHE_QUIET_BYTES
#define LOG_CACHE_QUIET_BYTES (std::uint64_t{2} << 30)
#endif
inline constexpr std::uint64_t kQuietBytes = LOG_CACHE_QUIET_BYTES;

// Forgets what was done to an earlier log: for a log just opened and emptied.
void forget();

// After a write that stored `bytes` and left the log of `fd` ending at
// `end`. An end that moved back (a rotation's truncate) starts the windows
// afresh from there.
void after_write(int fd, off_t end, std::size_t bytes);

}  // namespace log_cache
