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

// Writeback starts, a window at a time, for whole windows that lie at least
// a window behind the end; what it started one step earlier is dropped.
// The log's pages in the cache: under a window of them dirty at the end, a
// window and a batch being written, and what the disk has not yet taken.
#ifndef LOG_CACHE_WINDOW_BYTES
#define LOG_CACHE_WINDOW_BYTES (16 << 20)
#endif
inline constexpr off_t kWindowBytes = LOG_CACHE_WINDOW_BYTES;

// Nothing is done before this much has been written since start: a burst
// that a warm cache takes whole costs no more than it did, and so does
// traffic that is not a flood.
#ifndef LOG_CACHE_QUIET_BYTES
#define LOG_CACHE_QUIET_BYTES (64 << 20)
#endif
inline constexpr std::uint64_t kQuietBytes = LOG_CACHE_QUIET_BYTES;

// Forgets what was done to an earlier log: for a log just opened and emptied.
void forget();

// After a write that stored `bytes` and left the log of `fd` ending at
// `end`. An end that moved back (a rotation's truncate) starts the windows
// afresh from there.
void after_write(int fd, off_t end, std::size_t bytes);

}  // namespace log_cache
