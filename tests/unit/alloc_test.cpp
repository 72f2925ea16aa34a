// SPDX-License-Identifier: BSD-2-Clause
// Heap allocations of the classifier and the reports: a fixed number, however
// many datagrams go through. Its own executable, because it replaces the C
// allocator's entry points to count every call (operator new ends up there).
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capture.h"
#include "fixtures.h"
#include "log_capture.h"
#include "output/log_file.h"
#include "report/datagram.h"
#include "report/report.h"

// glibc's own entry points of its allocator, which the replacements below
// forward to; the parameters carry glibc's names so that the definitions
// match its declarations.
// NOLINTBEGIN(bugprone-reserved-identifier)
extern "C" {
void *__libc_malloc(std::size_t __size);
void *__libc_calloc(std::size_t __nmemb, std::size_t __size);
void *__libc_realloc(void *__ptr, std::size_t __size);
void *__libc_memalign(std::size_t __alignment, std::size_t __size);
}

namespace {
long allocations = 0;
}

extern "C" {
void *malloc(std::size_t __size) {
  ++allocations;
  return __libc_malloc(__size);
}
void *calloc(std::size_t __nmemb, std::size_t __size) {
  ++allocations;
  return __libc_calloc(__nmemb, __size);
}
void *realloc(void *__ptr, std::size_t __size) {
  ++allocations;
  return __libc_realloc(__ptr, __size);
}
void *aligned_alloc(std::size_t __alignment, std::size_t __size) {
  ++allocations;
  return __libc_memalign(__alignment, __size);
}
void *memalign(std::size_t __alignment, std::size_t __size) {
  ++allocations;
  return __libc_memalign(__alignment, __size);
}
int posix_memalign(void **__memptr, std::size_t __alignment, std::size_t __size) {
  ++allocations;
  *__memptr = __libc_memalign(__alignment, __size);
  return *__memptr == nullptr ? ENOMEM : 0;
}
}
// NOLINTEND(bugprone-reserved-identifier)

namespace {

// A mix of datagrams: the UDP, TCP (with options) and ICMP ones of the golden
// reports, IGMP, an unknown protocol and a UDP datagram cut to its IPv4 header.
struct Datagram {
  std::vector<unsigned char> buffer;
  int size;
};

std::vector<Datagram> traffic() {
  std::vector<Datagram> out;
  for (const char *text : {kUdpDatagram, kTcpDatagram, kIcmpDatagram}) {
    const auto bytes = hex_bytes(text);
    out.push_back({in_receive_buffer(bytes), static_cast<int>(bytes.size())});
  }
  Datagram igmp = out[2], other = out[2], header_only = out[0];
  igmp.buffer[9] = 2;
  other.buffer[9] = 50;
  header_only.size = 20;
  // As the receive loop leaves it: zeros where the cut bytes were.
  std::fill(header_only.buffer.begin() + 20, header_only.buffer.begin() + kHeaderRegion, 0);
  out.push_back(igmp);
  out.push_back(other);
  out.push_back(header_only);
  return out;
}

TEST(Allocations, DoNotGrowWithTraffic) {
  const auto datagrams = traffic();
  std::vector<unsigned char> largest = datagrams[0].buffer;
  for (std::size_t i = 28; i < largest.size(); ++i) largest[i] = static_cast<unsigned char>(i);

  // The log opened as the monitor opens it, stdout fully buffered as it is.
  const TestLog t = open_test_log();
  FILE *out = std::fopen("/dev/null", "w");
  ASSERT_NE(t.log, nullptr);
  ASSERT_NE(out, nullptr);
  static char out_buffer[1 << 16];
  std::setvbuf(out, out_buffer, _IOFBF, sizeof out_buffer);
  LogStream *saved_log = logfile;
  FILE *saved_stdout = stdout;
  logfile = t.log;
  stdout = out;

  auto feed = [&](long n) {
    const long before = allocations;
    for (long i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i) % datagrams.size();
      ProcessPacket(datagrams[k].buffer.data(), datagrams[k].size);
      if (i % 1000 == 999) ProcessPacket(largest.data(), kMaxDatagram);
    }
    return allocations - before;
  };
  const long first = feed(10);
  const long next = feed(10000);

  std::fflush(out);
  stdout = saved_stdout;
  logfile = saved_log;
  std::fclose(out);
  close_test_log(t);
  EXPECT_EQ(next, 0) << "the first 10 datagrams took " << first << " allocations";
  EXPECT_EQ(total, 10010 + 10);
}

}  // namespace
