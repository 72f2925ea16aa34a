// SPDX-License-Identifier: BSD-2-Clause
// The batched floor: the monitor's receive loop with the formatting taken
// out. It links the monitor's own take_datagram (capture/receive_loop.cpp:
// the same receive of up to 8 queued datagrams a call, each in a buffer of
// its own, the same 2 ms nap when the queue runs dry under dense traffic,
// the same threshold) and supplies the two things that loop calls on:
// write_output, which writes the batch to log.txt (appended to) in one
// write and then the status lines that count it, and log_file::pending.
// Each datagram adds its report's length to the batch and one status line,
// with the digits put down by hand, to a buffer of its own. The log bytes
// come from a block filled once at start: nothing is formatted or copied.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "benchmarks/report_size.h"
#include "capture/capture.h"
#include "report/log_file.h"

namespace {

constexpr long kBatchBytes = static_cast<long>(log_file::kBatchBytes);

// A status line as the monitor writes it for UDP traffic, and room for
// every line of a full batch: at most one per report, and the shortest
// report (an empty datagram) is 753 bytes.
constexpr int kStatusLineMax = 6 * 20 + 64;
constexpr long kStatusBytes = (kBatchBytes / report_bytes(28) + 2) * kStatusLineMax;

char block[kBatchBytes + kMaxReportBytes];
long batched = 0;  // log bytes owed, all taken from the front of block
char status[kStatusBytes];
long status_used = 0;
long counted = 0;
int log_fd = -1;

char *put(char *p, const char *text) {
  while (*text != '\0') *p++ = *text++;
  return p;
}

char *put_count(char *p, long v) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) *p++ = digits[--n];
  return p;
}

void add_status_line() {
  char *p = status + status_used;
  p = put(p, "TCP : 0   UDP : ");
  p = put_count(p, counted);
  p = put(p, "   ICMP : 0   IGMP : 0   Others : 0   Total : ");
  p = put_count(p, counted);
  *p++ = '\r';
  status_used = p - status;
}

}  // namespace

// What the monitor's loop calls on, in place of the monitor's own.
std::size_t log_file::pending() { return static_cast<std::size_t>(batched); }

// The batch, then the status lines that count it.
void write_output() {
  if (batched > 0) (void)!write(log_fd, block, static_cast<size_t>(batched));
  if (status_used > 0) (void)!write(1, status, static_cast<size_t>(status_used));
  batched = 0;
  status_used = 0;
}

int main() {
  std::memset(block, 'x', sizeof block);
  log_fd = open("log.txt", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (log_fd < 0) return 1;
  const int sock = open_capture_socket();
  if (sock < 0) return 1;
  auto *buffers = static_cast<unsigned char *>(std::calloc(kReceiveBuffers, kReceiveBufferBytes));
  if (buffers == nullptr) return 1;

  for (;;) {
    unsigned char *datagram = nullptr;
    const int size = take_datagram(sock, buffers, datagram);
    if (size < 0) return 1;
    ++counted;
    batched += report_bytes(size);
    add_status_line();
    if (status_used > kStatusBytes - kStatusLineMax) write_output();
  }
}
