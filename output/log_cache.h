// SPDX-License-Identifier: BSD-2-Clause
// The log's page cache, kept to a few chunks at its end by the writer
// (log_cache.cpp says why).
#pragma once

#include <sys/types.h>

namespace log_cache {

// Some four chunks and a batch stay in memory while the disk keeps up; the
// test builds smaller ones.
#ifndef LOG_CACHE_CHUNK_BYTES
#define LOG_CACHE_CHUNK_BYTES (8 << 20)
#endif
inline constexpr off_t kChunkBytes = LOG_CACHE_CHUNK_BYTES;

// The most of the log on its way to the disk before the writer waits.
#ifndef LOG_CACHE_IN_FLIGHT_BYTES
#define LOG_CACHE_IN_FLIGHT_BYTES (256 << 20)
#endif
inline constexpr off_t kInFlightBytes = LOG_CACHE_IN_FLIGHT_BYTES;

// For a log just opened and emptied: forgets the earlier one.
void forget();

// After a write that left the log ending at `end`; an end moved back (a
// rotation's truncate) starts the chunks afresh there.
void after_write(int fd, off_t end);

}  // namespace log_cache
