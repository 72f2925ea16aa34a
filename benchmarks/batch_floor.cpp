// SPDX-License-Identifier: BSD-2-Clause
// The batched floor: the monitor's receive loop with the formatting taken
// out. The same socket and 2 MiB kernel queue, the same receive (up to 8
// queued datagrams a call, each in a buffer of its own, without blocking;
// block for one only when nothing is queued), the same log file (appended to) and
// the same 2 ms nap when the queue runs dry under dense traffic. Each datagram adds its
// report's length to a batch and one status line, with the digits put down
// by hand, to a buffer of its own; the batch goes to log.txt in one write
// when it passes kBatchBytes or when the queue runs dry, and the status
// lines that count it go to standard output right after. The log bytes come
// from a block filled once at start: nothing is formatted or copied.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "benchmarks/report_size.h"

namespace {

constexpr int kBufferSize = 65536;
constexpr int kBuffers = 8;
constexpr int kHeaderRegion = 120;

// The batch is written once it holds this many bytes. Must match the
// monitor's threshold, or the two are not doing the same writes.
constexpr long kBatchBytes = 512 << 10;

// A status line as the monitor writes it for UDP traffic, and room for
// every line of a full batch: at most one per report, and the shortest
// report (an empty datagram) is 753 bytes.
constexpr int kStatusLineMax = 6 * 20 + 64;
constexpr long kStatusBytes = (kBatchBytes / report_bytes(28) + 2) * kStatusLineMax;

// The monitor's nap policy, constant for constant.
constexpr timespec kNap = {0, 2000000};
constexpr int kWakeupsBetweenTrialNaps = 32;

unsigned char buffers[kBuffers][kBufferSize];
mmsghdr messages[kBuffers];
iovec vectors[kBuffers];
char block[kBatchBytes + kMaxReportBytes];
long batched = 0;  // log bytes owed, all taken from the front of block
char status[kStatusBytes];
long status_used = 0;
long udp = 0;

int receive(int sock, bool wait) {
  for (int i = 0; i < kBuffers; ++i) {
    vectors[i] = {buffers[i], kBufferSize};
    messages[i] = {};
    messages[i].msg_hdr.msg_iov = &vectors[i];
    messages[i].msg_hdr.msg_iovlen = 1;
  }
  return wait ? recvmmsg(sock, messages, 1, 0, nullptr)
              : recvmmsg(sock, messages, kBuffers, MSG_DONTWAIT, nullptr);
}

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
  p = put_count(p, udp);
  p = put(p, "   ICMP : 0   IGMP : 0   Others : 0   Total : ");
  p = put_count(p, udp);
  *p++ = '\r';
  status_used = p - status;
}

// The batch, then the status lines that count it.
void write_batch(int log) {
  if (batched > 0) (void)!write(log, block, static_cast<size_t>(batched));
  if (status_used > 0) (void)!write(1, status, static_cast<size_t>(status_used));
  batched = 0;
  status_used = 0;
}

}  // namespace

int main() {
  std::memset(block, 'x', sizeof block);
  const int log = open("log.txt", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return 1;
  const int sock = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  if (sock < 0) return 1;
  const int queue = 2 << 20;
  if (setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &queue, sizeof queue) != 0)
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &queue, sizeof queue);

  bool napped = false;
  int taken_since_nap = 0;
  int wakeups_before_nap = 0;
  for (;;) {
    int n = receive(sock, false);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      write_batch(log);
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
      n = receive(sock, true);
    }
    if (n <= 0) return 1;
    for (int i = 0; i < n; ++i) {
      ++taken_since_nap;
      const int size = static_cast<int>(messages[i].msg_len);
      if (size < kHeaderRegion)
        std::memset(buffers[i] + size, 0, static_cast<std::size_t>(kHeaderRegion - size));
      ++udp;
      batched += report_bytes(size);
      add_status_line();
      if (batched >= kBatchBytes || status_used > kStatusBytes - kStatusLineMax) write_batch(log);
    }
  }
}
