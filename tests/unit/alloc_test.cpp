// Heap allocations of the classifier and the reports: a fixed number, however
// many datagrams go through. Its own executable, because it replaces the C
// allocator's entry points to count every call (operator new ends up there).
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capture.h"
#include "log_capture.h"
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

// A mix of datagrams: UDP with and without payload, TCP with options, ICMP,
// IGMP, an unknown protocol, a header-only datagram and a largest one.
std::vector<std::vector<unsigned char>> traffic() {
  const char *udp =
      "45 00 00 27 A9 59 40 00 40 11 93 6A 7F 00 00 01 7F 00 00 01"
      "BB 6C 27 0F 00 13 FE 26 68 65 6C 6C 6F 20 77 6F 72 6C 64";
  const char *tcp =
      "46 00 00 3C 00 01 00 00 40 06 00 00 0A 00 00 01 0A 00 00 02 01 01 01 00"
      "00 50 C0 00 00 00 00 01 00 00 00 02 80 18 FF FF 00 00 00 00 01 01 08 0A"
      "00 00 00 01 00 00 00 02 41 42 43 44";
  const char *icmp =
      "45 00 00 1C 00 01 00 00 40 01 00 00 7F 00 00 01 7F 00 00 01 00 00 FF FF 00 01 00 01";
  std::vector<std::vector<unsigned char>> out;
  for (const char *text : {udp, tcp, icmp}) out.push_back(in_receive_buffer(hex_bytes(text)));
  auto igmp = out[2];
  igmp[9] = 2;
  auto other = out[2];
  other[9] = 50;
  auto header_only = out[0];
  header_only[2] = 0, header_only[3] = 20;
  out.push_back(igmp);
  out.push_back(other);
  out.push_back(header_only);
  return out;
}

TEST(Allocations, DoNotGrowWithTraffic) {
  const auto datagrams = traffic();
  const int sizes[] = {39, 60, 28, 28, 28, 20};
  std::vector<unsigned char> largest = datagrams[0];
  for (std::size_t i = 28; i < largest.size(); ++i) largest[i] = static_cast<unsigned char>(i);

  // Streams set up as the monitor sets them: log unbuffered, stdout fully buffered.
  FILE *log = std::fopen("/dev/null", "w");
  FILE *out = std::fopen("/dev/null", "w");
  ASSERT_NE(log, nullptr);
  ASSERT_NE(out, nullptr);
  std::setvbuf(log, nullptr, _IONBF, 0);
  static char out_buffer[1 << 16];
  std::setvbuf(out, out_buffer, _IOFBF, sizeof out_buffer);
  FILE *saved_log = logfile, *saved_stdout = stdout;
  logfile = log;
  stdout = out;

  auto feed = [&](long n) {
    const long before = allocations;
    for (long i = 0; i < n; ++i) {
      const auto k = static_cast<std::size_t>(i) % datagrams.size();
      ProcessPacket(datagrams[k].data(), sizes[k]);
      if (i % 1000 == 999) ProcessPacket(largest.data(), 65536);
    }
    return allocations - before;
  };
  const long first = feed(10);
  const long next = feed(10000);

  std::fflush(out);
  stdout = saved_stdout;
  logfile = saved_log;
  std::fclose(out);
  std::fclose(log);
  EXPECT_EQ(next, 0) << "the first 10 datagrams took " << first << " allocations";
  EXPECT_EQ(total, 10010 + 10);
}

}  // namespace
