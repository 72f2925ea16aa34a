// SPDX-License-Identifier: BSD-2-Clause
// The log's page cache, kept to a few chunks at the log's end from its
// first byte, by the receive loop between its batch writes.
#pragma once

#include <sys/types.h>

namespace log_cache {

// Once the log's end passes a chunk, that chunk's writeback is started and
// the chunk two before it is dropped. While the disk keeps up, some four
// chunks and a batch stay in memory; the test builds smaller chunks.
#ifndef LOG_CACHE_CHUNK_BYTES
#define LOG_CACHE_CHUNK_BYTES (8 << 20)
#endif
inline constexpr off_t kChunkBytes = LOG_CACHE_CHUNK_BYTES;

// The most of the log on its way to the disk: past it, the writer waits
// for the oldest chunk still on its way, and drops it.
#ifndef LOG_CACHE_IN_FLIGHT_BYTES
#define LOG_CACHE_IN_FLIGHT_BYTES (256 << 20)
#endif
inline constexpr off_t kInFlightBytes = LOG_CACHE_IN_FLIGHT_BYTES;

// Forgets what was done to an earlier log: for a log just opened and emptied.
void forget();

// After a write that left the log of `fd` ending at `end`. An end that
// moved back (a rotation's truncate) starts the chunks afresh from there.
void after_write(int fd, off_t end);

}  // namespace log_cache
