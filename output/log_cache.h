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
// left for a later step. That work is a thread's of its own, the keeper's:
// starting writeback may wait for room in the device's queue, and it and
// the dropping cost what the kernel's flusher and reclaim would otherwise
// pay on other processors, none of which the receive loop should wait for.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace log_cache {

// A step is due once two windows have gathered past where writeback was
// last started: it starts writeback up to the last whole window at least a
// window behind the end, then drops what the two steps before started
// (each step's range is tried twice; every 64 steps, everything behind).
// The log's pages in the cache, while the disk takes each range within a
// step: under two windows and a batch not yet queued and the range just
// queued, some two windows, four windows and a batch at most (64.5 MiB);
// with the range before still on its way, two windows more (96.5 MiB; the
// cache test builds the module with smaller windows). What the disk has
// not yet taken stays besides, up to the kernel's own limit on dirty
// pages, until a later step drops it. A writer that steps itself (no
// keeper) queues two windows a step, so that no one of its calls queues
// gigabytes.
#ifndef LOG_CACHE_WINDOW_BYTES
#define LOG_CACHE_WINDOW_BYTES (16 << 20)
#endif
inline constexpr off_t kWindowBytes = LOG_CACHE_WINDOW_BYTES;

// Nothing is done before this much has been written since start, at most.
// Even off the receive loop, writing back and dropping the log's pages as
// it grows slows the writer a little (they share the file's locks and its
// journal), enough for a short flood to lose a few datagrams now and then
// (doc/performance.md); the kernel itself starts writing back only once
// some tenth of the memory is dirty. A flood that a warm cache takes whole
// (250,000 datagrams of 1,400 bytes make 1.8 GiB of log) and traffic that
// is not a flood cost what they did; it is past that that each new page
// of the cache comes slow and the machine's memory fills. Where the memory
// the monitor may use is small (a machine's, or its control group's limit,
// the service's 128 MiB say), an eighth of it is the quiet start instead:
// there the cache fills that memory, and the writer pays for its reclaim,
// long before 2 GiB.
#ifndef LOG_CACHE_QUIET_BYTES
#define LOG_CACHE_QUIET_BYTES (std::uint64_t{2} << 30)
#endif
inline constexpr std::uint64_t kQuietBytes = LOG_CACHE_QUIET_BYTES;

// The quiet start for a process that may use `memory` bytes.
constexpr std::uint64_t quiet_bytes_for(std::uint64_t memory) {
  return memory / 8 < kQuietBytes ? memory / 8 : kQuietBytes;
}

// The bytes a control group's memory.max holds ("max": none, UINT64_MAX),
// and UINT64_MAX for anything else.
std::uint64_t memory_max_bytes(const char *text, std::size_t length);

// Forgets what was done to an earlier log: for a log just opened and
// emptied, before the keeper starts.
void forget();

// Starts the keeper for the log of `fd`, with every signal blocked, once
// privileges are dropped (it inherits the writer's credentials) and before
// the writer's system-call filter is installed (that filter allows no new
// thread, and the quiet start is read from /proc and /sys first: the
// memory this process may use, the machine's, or the least memory.max of
// its control group and those above it, where lower). It does nothing
// until let_keeper_go. False (`*error` is pthread_create's error) when it
// can't be started: each step is then taken by the writer itself. Without
// a call to it the quiet start is kQuietBytes.
bool start_keeper(int fd, int *error);

// Lets the keeper go: it calls `confine_thread` first, when not null, to
// install the writer's filter on itself, and is waited for. False when that
// failed: the keeper has ended, unconfined, and the process must not go on.
bool let_keeper_go(bool (*confine_thread)());

// The one word the keeper and the writer wait and wake on (futex(2)),
// for the system-call filter.
const void *keeper_word();

// After a write that stored `bytes` and left the log of `fd` ending at
// `end`: asks the keeper for a step when one is due and it is not still at the last one
// (the writer never waits for it). An end that moved back (a rotation's
// truncate) starts the windows afresh from there.
void after_write(int fd, off_t end, std::size_t bytes);

}  // namespace log_cache
