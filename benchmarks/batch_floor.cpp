// SPDX-License-Identifier: BSD-2-Clause
// The batched floor: the monitor with the formatting taken out. It runs the
// monitor's own receive loop (take_datagram: the same receive of queued
// datagrams, the same nap, the same writes of what waits, the same reading
// of the kernel's drop count) and its own
// output, log file and status line; each datagram adds to the batch a
// block as long as its UDP report, left as the batch's bytes happen to be,
// so that nothing is formatted or copied, and one status line.
#include <cstdlib>

#include "benchmarks/report_size.h"
#include "capture/capture.h"
#include "output/log_file.h"
#include "output/output.h"
#include "receive_loop.h"
#include "report/report.h"
#include "socket/socket.h"

int main() {
  auto *buffers = static_cast<unsigned char *>(std::calloc(kReceiveBuffers, kReceiveBufferBytes));
  if (buffers == nullptr) return 1;
  logfile = log_file::open("log.txt", nullptr);
  if (logfile == nullptr) return 1;
  const int sock = open_capture_socket();
  if (sock < 0) return 1;
  watch_drops(sock);

  for (;;) {
    unsigned char *datagram = nullptr;
    const int size = take_datagram(sock, buffers, datagram);
    if (size < 0) return 1;
    ++udp;
    ++total;
    output::open_report();
    output::end_report(output::begin_report() + report_bytes(size));
    output::close_report();
    write_status_line();
  }
}
