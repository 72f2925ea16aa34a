// SPDX-License-Identifier: BSD-2-Clause
// The log's page cache, on a real file in the working directory, with the
// cache module built small (1 MiB chunks, 8 MiB in flight): from the first
// write on only the last few chunks stay, after a truncate too, and every
// byte written reads back. Most writes are followed by fdatasync, so that
// the disk has taken every page before the next step: what a step may drop
// does not depend on how fast the disk is. Without it, the disk is behind
// at every step, and what stays is bounded by what may be in flight.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "output/log_cache.h"

namespace {

static_assert(log_cache::kChunkBytes == 1 << 20 && log_cache::kInFlightBytes == 8 << 20,
              "the test builds the cache module small");

constexpr std::size_t kWrite = 256 * 1024;  // a batch
constexpr off_t kChunk = log_cache::kChunkBytes;
// While the disk keeps up: under a chunk not yet queued, the chunk just
// queued and the two before it.
constexpr off_t kMostResident = 4 * kChunk;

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
  // size seen after any write goes to `most`. Without `synced`, no write
  // waits for the disk.
  void append(off_t bytes, char fill, off_t *most = nullptr, bool synced = true) {
    const std::string batch(kWrite, fill);
    for (off_t done = 0; done < bytes; done += static_cast<off_t>(kWrite)) {
      ASSERT_EQ(write(fd_, batch.data(), kWrite), static_cast<ssize_t>(kWrite));
      if (synced) {
        ASSERT_EQ(fdatasync(fd_), 0);
      }
      end_ += static_cast<off_t>(kWrite);
      log_cache::after_write(fd_, end_);
      if (most != nullptr) *most = std::max(*most, resident(fd_));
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

TEST_F(LogCache, OnlyTheLastChunksStayFromTheStart) {
  off_t most = 0;
  append(80 * kChunk, 'b', &most);
  EXPECT_GT(most, 0);
  EXPECT_LE(most, kMostResident) << "of a log of " << end_ << " bytes";
  EXPECT_TRUE(reads_back(0, end_, 'b'));
}

// Pages still on their way are skipped two chunks behind, and dropped once
// the writer has waited for them: at most what may be in flight, and the
// chunk not yet queued, stays.
TEST_F(LogCache, WhereTheDiskFallsBehindTheInFlightBoundHolds) {
  off_t most = 0;
  append(80 * kChunk, 'w', &most, false);
  EXPECT_LE(most, log_cache::kInFlightBytes + kChunk) << "of a log of " << end_ << " bytes";
  EXPECT_TRUE(reads_back(0, end_, 'w'));
}

// A rotation's truncate moves the end back; the chunks start afresh from
// there and the pages behind the new end still go.
TEST_F(LogCache, AfterATruncateTheChunksStartFromTheNewEnd) {
  append(20 * kChunk, 'c');
  ASSERT_EQ(ftruncate(fd_, 0), 0);
  end_ = 0;
  off_t most = 0;
  append(20 * kChunk, 'd', &most);
  EXPECT_LE(most, kMostResident) << "of a log of " << end_ << " bytes";
  EXPECT_TRUE(reads_back(0, end_, 'd'));
}

}  // namespace
