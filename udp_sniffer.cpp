// SPDX-License-Identifier: BSD-2-Clause
// udp_sniffer: start-up, the capture socket and the receive loop.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "capture/capture.h"
#include "capture/diagnostics.h"
#include "report/log_file.h"
#include "report/output.h"
#include "report/report.h"

int sock_raw = -1;

namespace {

// The receive buffers, process-wide: they live until the process ends, and
// a leak checker at exit sees them still held.
unsigned char *buffers = nullptr;

// Descriptors 0, 1 and 2 are made open before anything else is, so that
// neither the log nor the socket can be given one of them: started with
// standard output closed (`>&-`), the log would otherwise become standard
// output and get every status line. Closed ones are opened onto /dev/null,
// or onto the root directory where there is none (writes to it fail).
void open_standard_descriptors() {
  for (;;) {
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0) fd = open("/", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    if (fd > 2) {
      close(fd);
      return;
    }
  }
}

}  // namespace

int main() {
  open_standard_descriptors();
  output::unblock_deferred_signals();

  // Zero-filled, so that a datagram shorter than its headers claim never
  // shows stray bytes, even the first one.
  buffers = static_cast<unsigned char *>(std::calloc(kReceiveBuffers, kReceiveBufferBytes));
  if (buffers == nullptr) {
    std::fputs("Unable to allocate buffer.\n", stdout);
    return 1;
  }

  // A write past a file-size limit then fails as on a full disk, instead
  // of ending the process; the log keeps whole reports only either way.
  std::signal(SIGXFSZ, SIG_IGN);
  // Private to whoever started the monitor, appended to, and written in
  // batches of whole reports.
  log_file::OpenFailure why{};
  logfile = log_file::open("log.txt", &why);
  if (logfile == nullptr) std::fputs("Unable to create file.", stdout);
  std::fputs("Starting...\n", stdout);
  std::fflush(stdout);
  // After the message, which ends on the same line as "Starting...".
  if (logfile == nullptr) {
    diagnostics::say({"log.txt ", why.cause, why.error != 0 ? ": " : "",
                      why.error != 0 ? std::strerror(why.error) : ""});
  }

  sock_raw = open_capture_socket();
  if (sock_raw < 0) {
    std::fputs("Socket Error\n", stdout);
    return 1;
  }
  // Sanitizer builds leave the filter out: their run-time needs calls the
  // monitor itself never makes.
#ifdef UDP_SNIFFER_UNCONFINED
  constexpr bool kConfined = false;
#else
  constexpr bool kConfined = true;
#endif
  const int log_fd = logfile == nullptr ? -1 : fileno(logfile);
  if (!drop_privileges() || (kConfined && !confine(sock_raw, log_fd, output::takes_back()))) {
    std::fputs("Unable to drop privileges.\n", stdout);
    std::fflush(stdout);
    const StepFailure &step = privilege_failure;
    diagnostics::say({"cannot drop privileges: ", step.step, step.error != 0 ? ": " : "",
                      step.error != 0 ? std::strerror(step.error) : ""});
    return 1;
  }

  for (;;) {
    unsigned char *datagram = nullptr;
    const int size = take_datagram(sock_raw, buffers, datagram);
    if (size < 0) {
      std::fputs("Recvfrom error , failed to get packets\n", stdout);
      return 1;
    }
    ProcessPacket(datagram, size);
  }
}
