// SPDX-License-Identifier: BSD-2-Clause
// Fuzz target: ProcessPacket on hostile bytes, laid out as the receive loop lays them out.
//
// An input is a five-byte prefix and then the datagram bytes. Byte 0 picks
// the received length: even means the number of datagram bytes given (what
// a receive of those bytes returns); odd means the signed 32-bit value in
// bytes 1 to 4, little-endian, so that it can be negative, 0, or shorter or
// longer than the bytes given. Values above kMaxDatagram, which no receive
// into a buffer of that size can return, are taken modulo kMaxDatagram + 1.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture/capture.h"
#include "output/log_file.h"
#include "output/output.h"
#include "report/datagram.h"
#include "report/report.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FUZZ_POISON 1
#endif
#endif
#if !defined(FUZZ_POISON) && defined(__SANITIZE_ADDRESS__)
#define FUZZ_POISON 1
#endif
#ifdef FUZZ_POISON
#include <sanitizer/asan_interface.h>
#endif

namespace {

constexpr int kBufferSize = kMaxDatagram;
constexpr std::size_t kPrefix = 5;

unsigned char *buffer = nullptr;
std::size_t dirty = 0;  // bytes of the buffer the last input wrote

bool set_up() {
  // One heap block of exactly the receive buffer's size, so that a read
  // past its end is caught.
  buffer = static_cast<unsigned char *>(std::calloc(kBufferSize, 1));
  // A real log, opened as the program opens its log, and a real standard
  // output, so every batch of reports and status lines is written as it is
  // in the program. The log's name is gone once it is open: nothing is
  // left behind.
  char dir[] = "/tmp/process_packet_fuzzer_XXXXXX";
  if (buffer == nullptr || mkdtemp(dir) == nullptr) std::abort();
  const std::string path = std::string(dir) + "/log.txt";
  logfile = log_file::open(path.c_str(), nullptr);
  unlink(path.c_str());
  rmdir(dir);
  if (logfile == nullptr || std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return true;
}

// A long run would fill the disk: the log is emptied now and then, as a
// rotation empties it.
void keep_the_log_small() {
  static unsigned inputs = 0;
  if (++inputs % 4096 != 0) return;
  const int fd = log_file::descriptor(logfile);
  if (lseek(fd, 0, SEEK_END) > (off_t{64} << 20) && ftruncate(fd, 0) != 0) std::abort();
}

int received_length(const std::uint8_t *data, std::size_t n, std::size_t given) {
  if (n < kPrefix || (data[0] & 1u) == 0) return static_cast<int>(given);
  const std::uint32_t raw =
      static_cast<std::uint32_t>(data[1]) | static_cast<std::uint32_t>(data[2]) << 8 |
      static_cast<std::uint32_t>(data[3]) << 16 | static_cast<std::uint32_t>(data[4]) << 24;
  std::int32_t size;
  std::memcpy(&size, &raw, sizeof size);
  if (size > kBufferSize) size %= kBufferSize + 1;
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t n) {
  static const bool ready = set_up();
  (void)ready;
#ifdef FUZZ_POISON
  ASAN_UNPOISON_MEMORY_REGION(buffer, kBufferSize);
#endif
  // Each input starts from the zero-filled buffer of a fresh start, so that
  // a finding never depends on the inputs before it.
  std::memset(buffer, 0, dirty);

  const std::size_t skip = n < kPrefix ? n : kPrefix;
  std::size_t given = n - skip;
  if (given > static_cast<std::size_t>(kBufferSize)) given = kBufferSize;
  const int size = received_length(data, n, given);

  // Bytes given past the received length stand for an earlier, longer
  // datagram; the loop clears them only up to the header region.
  if (given > 0) std::memcpy(buffer, data + skip, given);
  dirty = given;
  if (size < kHeaderRegion) {
    const int from = size < 0 ? 0 : size;
    std::memset(buffer + from, 0, static_cast<std::size_t>(kHeaderRegion - from));
  }
#ifdef FUZZ_POISON
  // Header reads stay within the header region and dumps within the
  // received length: nothing may touch the bytes past both.
  const int readable = size > kHeaderRegion ? size : kHeaderRegion;
  ASAN_POISON_MEMORY_REGION(buffer + readable, static_cast<std::size_t>(kBufferSize - readable));
#endif
  ProcessPacket(buffer, size);
  output::write_waiting();  // as the receive loop does when the queue runs dry
  keep_the_log_small();
  return 0;
}
