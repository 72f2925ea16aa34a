// SPDX-License-Identifier: BSD-2-Clause
// udp_sniffer: start-up, the capture socket and the receive loop.
#include <sys/socket.h>

#include <netinet/in.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "capture/capture.h"
#include "report/log_file.h"
#include "report/report.h"

int sock_raw = -1;

namespace {

constexpr int kBufferSize = 65536;

// Header fields and header dumps never reach past this many bytes:
// an IPv4 header of up to 60 bytes, then a TCP header of up to 60.
constexpr int kHeaderRegion = 120;
static_assert(kHeaderRegion <= kBufferSize);

// Kernel receive queue of the capture socket: deep enough that a burst of
// datagrams waits in the kernel instead of being dropped while a large
// report is written. Fixed (the kernel doubles it for its bookkeeping), the
// same size as the usual packet-capture ring.
constexpr int kReceiveQueueBytes = 2 << 20;

// How long the loop lets datagrams gather while traffic is dense: well
// under one frame of a display (about 16 ms), so the status line looks just
// as live, yet long enough that one wake-up serves several datagrams.
constexpr timespec kNap = {0, 2000000};
constexpr int kWakeupsBetweenTrialNaps = 32;

// Standard output is flushed only before the loop would block, so a flood
// costs one write per full buffer while a pause always shows the last count.
char stdout_buffer[1 << 16];

// The receive buffer, process-wide: it lives until the process ends, and a
// leak checker at exit sees it still held.
unsigned char *buffer = nullptr;

}  // namespace

int main() {
  // Zero-filled, so that a datagram shorter than its headers claim never
  // shows stray bytes, even the first one.
  buffer = static_cast<unsigned char *>(std::calloc(kBufferSize, 1));
  if (buffer == nullptr) {
    std::fputs("Unable to allocate buffer.\n", stdout);
    return 1;
  }
  std::setvbuf(stdout, stdout_buffer, _IOFBF, sizeof stdout_buffer);

  // A write past a file-size limit then fails as on a full disk, instead
  // of ending the process; the log keeps whole reports only either way.
  std::signal(SIGXFSZ, SIG_IGN);
  // Private to whoever started the monitor, appended to, unbuffered: each
  // report is built whole and handed over in one write.
  logfile = log_file::open("log.txt");
  if (logfile == nullptr) std::fputs("Unable to create file.", stdout);
  std::fputs("Starting...\n", stdout);
  std::fflush(stdout);

  sock_raw = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  if (sock_raw < 0) {
    std::fputs("Socket Error\n", stdout);
    return 1;
  }
  // Past the system's limit only with the admin capability; otherwise the
  // kernel caps it at that limit (or leaves the default): either way it runs.
  if (setsockopt(sock_raw, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveQueueBytes,
                 sizeof kReceiveQueueBytes) != 0) {
    setsockopt(sock_raw, SOL_SOCKET, SO_RCVBUF, &kReceiveQueueBytes, sizeof kReceiveQueueBytes);
  }
  if (!drop_privileges()) {
    std::fputs("Unable to drop privileges.\n", stdout);
    return 1;
  }

  bool napped = false;         // the queue ran dry just after a nap
  int taken_since_nap = 0;     // datagrams taken since that nap
  int wakeups_before_nap = 0;  // after a nap that found nothing, block this often first
  for (;;) {
    // Take what is queued without blocking; only when nothing is, show the
    // count and wait.
    int size = static_cast<int>(recv(sock_raw, buffer, kBufferSize, MSG_DONTWAIT));
    if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      std::fflush(stdout);
      // While traffic is dense, a short nap lets a few datagrams gather, so
      // that one wake-up serves several of them; the count is on the screen
      // before it. A nap that found nothing turns napping off for a while,
      // so that sparse traffic keeps one wake-up per datagram.
      bool nap;
      if (napped) {
        nap = taken_since_nap > 0;
        if (!nap) wakeups_before_nap = kWakeupsBetweenTrialNaps;
      } else if (wakeups_before_nap > 0) {
        --wakeups_before_nap;
        nap = false;
      } else {
        nap = true;
      }
      napped = nap;
      if (nap) {
        taken_since_nap = 0;
        nanosleep(&kNap, nullptr);
        continue;
      }
      size = static_cast<int>(recv(sock_raw, buffer, kBufferSize, 0));
    }
    ++taken_since_nap;
    if (size < 0) {
      std::fputs("Recvfrom error , failed to get packets\n", stdout);
      return 1;
    }
    if (size < kHeaderRegion)
      std::memset(buffer + size, 0, static_cast<std::size_t>(kHeaderRegion - size));
    ProcessPacket(buffer, size);
  }
}
