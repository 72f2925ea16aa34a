// SPDX-License-Identifier: BSD-2-Clause
// The log's page cache: writeback started behind the end, what is written
// dropped, by a thread of its own (output/log_cache.h).
#include "output/log_cache.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace log_cache {
namespace {

// Every this many steps, everything behind is dropped: pages the disk took
// longer than two steps for, which both drops of their window skipped.
constexpr unsigned kStepsBetweenSweeps = 64;

// The windows: touched by whoever steps, the keeper once it runs, the
// writer before that. `started_to` is read by the writer too, to tell
// when a step is due.
std::atomic<off_t> started_to{0};  // writeback has been started up to here
off_t last_from = 0;               // where the last step started it
off_t drop_from = 0;               // the next drop starts here
unsigned steps = 0;

// The writer's: whether the keeper runs (set before the first step is
// asked for), and what was written since start, whatever became of it.
bool keeper_runs = false;
std::uint64_t written = 0;

// The hand-over, all through one futex word, the only one the process waits
// on: the keeper waits while it holds the value it last saw, and the writer
// moves it on for each step it asks for. Before that, it carries the
// keeper's confinement: 0 waiting for it, 1 asked, kConfined or kFailed.
constexpr std::uint32_t kAsked = 1;
constexpr std::uint32_t kConfined = 2;
constexpr std::uint32_t kFailed = 3;
std::atomic<std::uint32_t> word{0};
std::atomic<off_t> asked_end{0};
std::atomic<bool> busy{false};  // a step asked for and not yet done
int keeper_fd = -1;
bool (*confine_keeper)() = nullptr;

void futex_wait(std::uint32_t seen) {
  syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, seen, nullptr);
}
void futex_wake() { syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1); }

// Waits until the word no longer holds `seen`; returns what it holds.
std::uint32_t wait_past(std::uint32_t seen) {
  std::uint32_t now;
  while ((now = word.load(std::memory_order_acquire)) == seen) futex_wait(seen);
  return now;
}

void step(int fd, off_t end) {
  off_t from = started_to.load(std::memory_order_relaxed);
  if (end < from) {
    from = end / kWindowBytes * kWindowBytes;
    last_from = std::min(last_from, from);
    drop_from = std::min(drop_from, from);
  }
  if (end - from < 2 * kWindowBytes) {
    started_to.store(from, std::memory_order_relaxed);
    return;
  }
  // The writer, when it steps itself, queues two windows a step, so that
  // no one of its calls queues gigabytes; the keeper catches up at once.
  off_t to = (end - kWindowBytes) / kWindowBytes * kWindowBytes;
  if (!keeper_runs) to = std::min(to, from + 2 * kWindowBytes);
  // Queued for the disk, not waited for, but this may wait for room in
  // the device's queue, which is why it is the keeper's to do.
  sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE);
  started_to.store(to, std::memory_order_relaxed);
  // What the last two steps queued has had at least the time of this one
  // to reach the disk, and is dropped; pages still being written are
  // skipped, never waited for: each step's range is tried at the two steps
  // after it, and what the disk took longer over goes at a sweep.
  if (++steps % kStepsBetweenSweeps == 0) drop_from = 0;
  if (from > drop_from) posix_fadvise(fd, drop_from, from - drop_from, POSIX_FADV_DONTNEED);
  drop_from = last_from;
  last_from = from;
}

void *keep(void *) {
  wait_past(0);
  const bool confined = confine_keeper == nullptr || confine_keeper();
  word.store(confined ? kConfined : kFailed, std::memory_order_release);
  futex_wake();
  if (!confined) return nullptr;
  for (std::uint32_t seen = kConfined;;) {
    seen = wait_past(seen);
    step(keeper_fd, asked_end.load(std::memory_order_relaxed));
    busy.store(false, std::memory_order_release);
  }
}

}  // namespace

void forget() {
  written = 0;
  started_to.store(0, std::memory_order_relaxed);
  last_from = 0;
  drop_from = 0;
  steps = 0;
}

bool start_keeper(int fd, int *error) {
  keeper_fd = fd;
  // Every signal stays the writer's: the keeper is started with all blocked.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kKeeperStackBytes);
  pthread_t thread;
  *error = pthread_create(&thread, &attr, keep, nullptr);
  pthread_attr_destroy(&attr);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (*error != 0) return false;
  pthread_detach(thread);
  return true;
}

bool let_keeper_go(bool (*confine_thread)()) {
  confine_keeper = confine_thread;
  word.store(kAsked, std::memory_order_release);
  futex_wake();
  keeper_runs = wait_past(kAsked) == kConfined;
  return keeper_runs;
}

const void *keeper_word() { return &word; }

void after_write(int fd, off_t end, std::size_t bytes) {
  written += bytes;
  if (written < kQuietBytes) return;
  const off_t from = started_to.load(std::memory_order_relaxed);
  if (end >= from && end - from < 2 * kWindowBytes) return;
  if (!keeper_runs) return step(fd, end);
  // A keeper still at its last step is not asked again: the next write
  // asks with an end further on.
  if (busy.load(std::memory_order_acquire)) return;
  busy.store(true, std::memory_order_relaxed);
  asked_end.store(end, std::memory_order_relaxed);
  word.fetch_add(1, std::memory_order_release);
  futex_wake();
}

}  // namespace log_cache
