// SPDX-License-Identifier: BSD-2-Clause
// The floor the monitor is measured against: the same socket, the same
// blocking receive into a buffer of kMaxDatagram, and one write per datagram of
// a block as long as the monitor's UDP report of it, with no formatting,
// and the monitor's handling of the log's page cache after each write.
// Writes its count to standard error when it gets SIGTERM or SIGINT.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "benchmarks/report_size.h"
#include "output/log_cache.h"
#include "report/datagram.h"
#include "socket/socket.h"

namespace {

volatile sig_atomic_t stop = 0;
long count = 0;

void on_stop(int) { stop = 1; }

void report_count() {
  char digits[32];
  int n = 0;
  long v = count;
  do {
    digits[sizeof digits - 1 - n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  const char label[] = "floor received ";
  (void)!write(2, label, sizeof label - 1);
  (void)!write(2, digits + sizeof digits - n, static_cast<size_t>(n));
  (void)!write(2, "\n", 1);
}

}  // namespace

int main() {
  static unsigned char buffer[kMaxDatagram];
  static char block[kMaxReportBytes];
  std::memset(block, 'x', sizeof block);

  const int log = open("log.txt", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) return 1;
  // The monitor's socket and kernel queue.
  const int sock = open_capture_socket();
  if (sock < 0) {
    std::fputs("Socket Error\n", stdout);
    return 1;
  }
  // No SA_RESTART: the signal ends the blocking receive.
  struct sigaction sa {};
  sa.sa_handler = on_stop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  off_t end = 0;
  while (stop == 0) {
    const int size = static_cast<int>(recv(sock, buffer, kMaxDatagram, 0));
    if (size < 0) break;
    ++count;
    const ssize_t n = write(log, block, static_cast<size_t>(report_bytes(size)));
    if (n > 0) {
      end += n;
      log_cache::after_write(log, end);
    }
  }
  report_count();
  return 0;
}
