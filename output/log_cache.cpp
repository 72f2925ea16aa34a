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
#include <cstring>

#include "kernel/calls.h"

namespace log_cache {
namespace {

// Every this many steps, everything behind is dropped: pages the disk took
// longer than two steps for, which both tries of their range skipped.
constexpr unsigned kStepsBetweenSweeps = 64;

// The keeper touches a few pages of its stack.
constexpr std::size_t kKeeperStackBytes = 256 << 10;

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
std::uint64_t quiet = kQuietBytes;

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
  kernel::sync_file_range(fd, from, to - from, SYNC_FILE_RANGE_WRITE);
  started_to.store(to, std::memory_order_relaxed);
  // What the last two steps queued has had at least the time of this one
  // to reach the disk, and is dropped; pages still being written are
  // skipped, never waited for: each step's range is tried at the two steps
  // after it, and what the disk took longer over goes at a sweep.
  if (++steps % kStepsBetweenSweeps == 0) drop_from = 0;
  if (from > drop_from) kernel::fadvise(fd, drop_from, from - drop_from, POSIX_FADV_DONTNEED);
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

// Up to `size` - 1 bytes of the file at `path`, ended by a NUL; 0 when it
// can't be read.
std::size_t read_small_file(const char *path, char *text, std::size_t size) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  std::size_t got = 0;
  while (got + 1 < size) {
    const ssize_t n = read(fd, text + got, size - 1 - got);
    if (n < 0) got = 0;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fd);
  text[got] = '\0';
  return got;
}

}  // namespace

std::uint64_t memory_max_bytes(const char *text, std::size_t length) {
  std::uint64_t value = 0;
  std::size_t i = 0;
  for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (value > (UINT64_MAX - 9) / 10) return UINT64_MAX;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  const bool whole = i > 0 && (i == length || (text[i] == '\n' && i + 1 == length));
  return whole ? value : UINT64_MAX;
}

namespace {

// The least of the limits in the file `name` of the group `group` (its
// path in /proc/self/cgroup, up to the end of its line) and of every group
// above it, in the hierarchy mounted at `root`.
std::uint64_t least_limit(const char *root, const char *group, const char *name) {
  char path[4096];
  const std::size_t base = std::strlen(root);
  std::memcpy(path, root, base + 1);
  std::size_t end = base;
  const std::size_t room = sizeof path - std::strlen(name) - 2;
  for (const char *c = group; *c != '\0' && *c != '\n' && end < room; ++c) path[end++] = *c;
  std::uint64_t least = UINT64_MAX;
  // From the group itself up to the root's children (the root has none).
  while (end > base) {
    path[end] = '/';
    std::memcpy(path + end + 1, name, std::strlen(name) + 1);
    char text[32];
    const std::size_t got = read_small_file(path, text, sizeof text);
    if (got > 0) least = std::min(least, memory_max_bytes(text, got));
    while (end > base && path[end - 1] != '/') --end;
    if (end > base) --end;  // the slash
  }
  return least;
}

// The path of the group on the line of /proc/self/cgroup that starts with
// `prefix` ("0::", the unified hierarchy's, or a line whose controllers
// are "memory"), or null.
const char *group_of(const char *lines, const char *prefix, bool anywhere) {
  for (const char *line = lines; *line != '\0';) {
    const char *at = anywhere ? std::strchr(line, ':') : line;
    if (at != nullptr && std::strncmp(at, prefix, std::strlen(prefix)) == 0)
      return at + std::strlen(prefix);
    line = std::strchr(line, '\n');
    if (line == nullptr) break;
    ++line;
  }
  return nullptr;
}

// Sets the quiet start from the memory this process may use.
void fit_quiet_start() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGESIZE);
  std::uint64_t memory = pages > 0 && page > 0
                             ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                             : UINT64_MAX;
  char lines[4096];
  if (read_small_file("/proc/self/cgroup", lines, sizeof lines) > 0) {
    // The unified hierarchy ("0::/PATH"), and a memory controller of its
    // own where the older one is still mounted ("N:memory:/PATH").
    const char *unified = group_of(lines, "0::", false);
    if (unified != nullptr)
      memory = std::min(memory, least_limit("/sys/fs/cgroup", unified, "memory.max"));
    const char *v1 = group_of(lines, ":memory:", true);
    if (v1 != nullptr) {
      memory = std::min(memory, least_limit("/sys/fs/cgroup/memory", v1, "memory.limit_in_bytes"));
    }
  }
  quiet = quiet_bytes_for(memory);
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
  fit_quiet_start();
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
  if (written < quiet) return;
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
