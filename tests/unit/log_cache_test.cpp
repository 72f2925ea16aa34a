// SPDX-License-Identifier: BSD-2-Clause
// The log's page cache, on a real file in the working directory, with the
// cache module built small (a quiet start of 4 MiB, 1 MiB windows): nothing
// is dropped before the quiet start, past it the pages behind the end go
// and only the last few windows stay, after a truncate too, and every byte
// written reads back. Each write is followed by fdatasync, so that the
// disk has taken every page before the next step: what a step may drop
// does not depend on how fast the disk is. Steps are the writer's own here
// but in the one case that starts the keeper.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "output/log_cache.h"

namespace {

static_assert(log_cache::kWindowBytes == 1 << 20 && log_cache::kQuietBytes == 4 << 20,
              "the test builds the cache module small");

constexpr std::size_t kWrite = 256 * 1024;  // a batch
constexpr off_t kWindow = log_cache::kWindowBytes;
// While the disk keeps up: under two windows and a batch not yet queued,
// the window just queued and the one before.
constexpr off_t kMostResident = 4 * kWindow + static_cast<off_t>(kWrite);

// Bytes of the file of `fd` in the page cache.
off_t resident(int fd) {
  const off_t size = lseek(fd, 0, SEEK_END);
  if (size <= 0) return 0;
  void *map = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return -1;
  const long page = sysconf(_SC_PAGESIZE);
  std::vector<unsigned char> in((static_cast<std::size_t>(size) + page - 1) / page);
  const int got = mincore(map, static_cast<std::size_t>(size), in.data());
  munmap(map, static_cast<std::size_t>(size));
  if (got != 0) return -1;
  off_t pages = 0;
  for (const unsigned char p : in) pages += p & 1;
  return pages * page;
}

class LogCache : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "log_cache_test_XXXXXX";
    fd_ = mkstemp(name);
    ASSERT_GE(fd_, 0);
    unlink(name);
    ASSERT_EQ(fcntl(fd_, F_SETFL, O_APPEND), 0);
    // Where what is written lives only in memory (tmpfs, or an overlay
    // whose upper layer is one) there is no page cache to drop: a page
    // written, synced and dropped by hand stays.
    const std::string probe(kWrite, 'p');
    ASSERT_EQ(write(fd_, probe.data(), kWrite), static_cast<ssize_t>(kWrite));
    ASSERT_EQ(fdatasync(fd_), 0);
    ASSERT_EQ(posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED), 0);
    const off_t kept = resident(fd_);
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    if (kept != 0)
      GTEST_SKIP() << "this file system keeps what is written in memory: nothing to drop";
    log_cache::forget();
  }
  void TearDown() override {
    if (fd_ >= 0) close(fd_);
  }

  // Appends `bytes` (whole batches) of the byte `fill`, as the output
  // does, and hands each write to the cache module; the largest resident
  // size seen past `watch_from` goes to `most`.
  void append(off_t bytes, char fill, off_t watch_from = -1, off_t *most = nullptr) {
    const std::string batch(kWrite, fill);
    for (off_t done = 0; done < bytes; done += static_cast<off_t>(kWrite)) {
      ASSERT_EQ(write(fd_, batch.data(), kWrite), static_cast<ssize_t>(kWrite));
      ASSERT_EQ(fdatasync(fd_), 0);
      end_ += static_cast<off_t>(kWrite);
      log_cache::after_write(fd_, end_, kWrite);
      if (most != nullptr && end_ >= watch_from) *most = std::max(*most, resident(fd_));
    }
  }

  // Every byte of the file from `from` for `bytes` is `fill`.
  bool reads_back(off_t from, off_t bytes, char fill) const {
    std::string got(static_cast<std::size_t>(bytes), '\0');
    if (pread(fd_, got.data(), got.size(), from) != static_cast<ssize_t>(got.size())) return false;
    return got.find_first_not_of(fill) == std::string::npos;
  }

  int fd_ = -1;
  off_t end_ = 0;
};

TEST_F(LogCache, NothingIsDroppedBeforeTheQuietStart) {
  append(static_cast<off_t>(log_cache::kQuietBytes) - static_cast<off_t>(kWrite), 'a');
  EXPECT_EQ(resident(fd_), end_) << "a start shorter than the quiet one keeps the whole log";
}

TEST_F(LogCache, PastTheQuietStartOnlyTheLastWindowsStay) {
  off_t most = 0;
  // Past the quiet start, and past a sweep of everything behind.
  append(80 * kWindow, 'b', static_cast<off_t>(log_cache::kQuietBytes) + 4 * kWindow, &most);
  EXPECT_GT(most, 0);
  EXPECT_LE(most, kMostResident) << "of a log of " << end_ << " bytes";
  EXPECT_TRUE(reads_back(0, end_, 'b'));
}

// A rotation's truncate moves the end back; the windows start afresh from
// there and the pages behind the new end still go.
TEST_F(LogCache, AfterATruncateTheWindowsStartFromTheNewEnd) {
  append(20 * kWindow, 'c');
  ASSERT_EQ(ftruncate(fd_, 0), 0);
  end_ = 0;
  off_t most = 0;
  append(20 * kWindow, 'd', 6 * kWindow, &most);
  EXPECT_LE(most, kMostResident) << "of a log of " << end_ << " bytes";
  EXPECT_TRUE(reads_back(0, end_, 'd'));
}

// The quiet start from the memory the process may use: an eighth of it,
// up to the built one; a control group's memory.max read exactly, anything
// but a whole number of bytes counting as no limit.
TEST(LogCacheQuietStart, FollowsTheMemoryBound) {
  constexpr std::uint64_t kMiB = 1 << 20;
  EXPECT_EQ(log_cache::quiet_bytes_for(16 * kMiB), 2 * kMiB);
  EXPECT_EQ(log_cache::quiet_bytes_for(32 * kMiB), log_cache::kQuietBytes);
  EXPECT_EQ(log_cache::quiet_bytes_for(UINT64_MAX), log_cache::kQuietBytes);
  EXPECT_EQ(log_cache::quiet_bytes_for(0), 0U);
  const struct {
    const char *text;
    std::uint64_t bytes;
  } kMemoryMax[] = {
      {"134217728\n", 134217728},
      {"134217728", 134217728},
      {"0\n", 0},
      {"max\n", UINT64_MAX},
      {"", UINT64_MAX},
      {"\n", UINT64_MAX},
      {"12k\n", UINT64_MAX},
      {"-1\n", UINT64_MAX},
      {"134217728\n\n", UINT64_MAX},
      {"18446744073709551615\n", UINT64_MAX},
      {"99999999999999999999\n", UINT64_MAX},
  };
  for (const auto &c : kMemoryMax) {
    EXPECT_EQ(log_cache::memory_max_bytes(c.text, std::strlen(c.text)), c.bytes) << c.text;
  }
}

// With the keeper, the steps are its own; the writer only asks. It is
// started once a process, so in a child; the child says what went wrong on
// standard error and exits 0 only when nothing did.
TEST_F(LogCache, TheKeeperStepsForTheWriter) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto in_child = [this] {
    int error = 0;
    if (!log_cache::start_keeper(fd_, &error) || !log_cache::let_keeper_go(nullptr)) {
      std::fprintf(stderr, "the keeper didn't start: %d\n", error);
      std::exit(1);
    }
    append(40 * kWindow, 'e');
    if (HasFailure()) std::exit(2);
    // The keeper answers in its own time: a write a while, each asking it
    // again, until only the last windows stay (bounded in writes and time).
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    off_t now = resident(fd_);
    for (int more = 0; now > kMostResident && more < 400; ++more) {
      if (std::chrono::steady_clock::now() > until) break;
      append(static_cast<off_t>(kWrite), 'e');
      now = resident(fd_);
    }
    if (now > kMostResident) {
      std::fprintf(stderr, "%lld bytes resident of a log of %lld\n", static_cast<long long>(now),
                   static_cast<long long>(end_));
      std::exit(3);
    }
    if (!reads_back(0, end_, 'e')) {
      std::fprintf(stderr, "the log doesn't read back\n");
      std::exit(4);
    }
    std::exit(0);
  };
  EXPECT_EXIT(in_child(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
