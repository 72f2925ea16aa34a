// SPDX-License-Identifier: BSD-2-Clause
// Receive loop policy: when to take a datagram, when to write what waits,
// when to nap and when to block.
//
// What holds whatever the traffic does:
// - Datagrams go one at a time, in arrival order, each to exactly one
//   ProcessPacket call; a receive call may take several, a buffer each.
// - Past the received length, a buffer reads as zero up to the header region.
// - The output writes the batch before the status lines, so a line never
//   counts a report not in the file, and a kill cuts only uncounted ones.
// - Before a nap or a block, the log holds every counted report and the
//   screen the current count.
// - While datagrams are queued, output is written only once the batch is
//   past its threshold: a flood costs one write a batch.
// - A wait is bounded only while the drop count may have changed unsaid or
//   a line about reports left out is held back; otherwise it blocks.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "kernel/calls.h"
#include "output/left_out.h"
#include "output/output.h"
#include "receive_loop.h"
#include "socket/socket.h"

namespace {

// A wait takes one datagram and must read as fewer than a full call.
static_assert(kReceiveBuffers > 1);
static_assert(kHeaderRegion <= kReceiveBufferBytes);

// Well under a display's frame (about 16 ms), so the status line looks as
// live, yet one wake-up serves several datagrams.
constexpr timespec kNap = {0, 2000000};
constexpr int kWakeupsBetweenTrialNaps = 32;

// So that a drop count changed before the queue ran dry, or a held-back
// line about reports left out, is said within 2 s (half a second here, up
// to a second more while the line before holds it back).
constexpr timeval kDropWait = {0, 500000};

// Datagrams of the last receive call, and the next one to hand on.
mmsghdr messages[kReceiveBuffers];
iovec vectors[kReceiveBuffers];
int received = 0;
int handed = 0;
bool queue_dry = false;  // the last call found the queue empty after it

bool napped = false;           // the queue ran dry just after a nap
bool taken_since_nap = false;  // a datagram was taken since that nap
int wakeups_before_nap = 0;    // after a nap that found nothing, block this often first
bool wait_bounded = false;     // the socket's receive timeout is kDropWait, not none

// A short nap lets dense traffic gather; one that found nothing turns
// napping off for a while, so sparse traffic keeps a wake-up a datagram.
bool nap_now() {
  bool nap;
  if (napped) {
    nap = taken_since_nap;
    if (!nap) wakeups_before_nap = kWakeupsBetweenTrialNaps;
  } else if (wakeups_before_nap > 0) {
    --wakeups_before_nap;
    nap = false;
  } else {
    nap = true;
  }
  napped = nap;
  if (nap) taken_since_nap = false;
  return nap;
}

// Without `wait`, up to kReceiveBuffers queued datagrams in one call (none
// queued: EAGAIN), so a flood costs a fraction of a call each. With it, a
// recv blocks for one into the first buffer: the loop blocks only on
// sparse traffic, where a wake-up finds one, and recv is then the cheapest
// (doc/performance.md). The kernel fills in only the lengths, so the
// headers are laid out once.
int receive(int sock, unsigned char *buffers, bool wait) {
  if (vectors[0].iov_base != buffers) {
    for (int i = 0; i < kReceiveBuffers; ++i) {
      vectors[i] = {buffers + static_cast<std::ptrdiff_t>(i) * kReceiveBufferBytes,
                    static_cast<std::size_t>(kReceiveBufferBytes)};
      messages[i].msg_hdr.msg_iov = &vectors[i];
      messages[i].msg_hdr.msg_iovlen = 1;
    }
  }
  if (!wait) return kernel::recvmmsg(sock, messages, kReceiveBuffers, MSG_DONTWAIT);
  const ssize_t got = kernel::recv(sock, buffers, kReceiveBufferBytes, 0);
  if (got < 0) return -1;
  messages[0].msg_len = static_cast<unsigned>(got);
  return 1;
}

// Only on a change, so that on sparse traffic a wait costs no call but the
// receive. On failure the wait stays as it was.
void bound_wait(int sock, bool bounded) {
  if (bounded == wait_bounded) return;
  const timeval limit = bounded ? kDropWait : timeval{0, 0};
  if (kernel::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0)
    wait_bounded = bounded;
}

// A wait that runs out, or that a stop and continue cut short, reads the
// drop count, says a held-back line and waits again.
int wait_for_datagram(int sock, unsigned char *buffers) {
  for (;;) {
    bound_wait(sock, drops_unsettled() || output::left_out_unsaid());
    const int n = receive(sock, buffers, true);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return n;
    check_drops();
    output::say_left_out();
  }
}

}  // namespace

int take_datagram(int sock, unsigned char *buffers, unsigned char *&datagram) {
  if (output::full()) output::write_waiting();
  if (handed == received) {
    int n = -1;
    for (;;) {
      if (!queue_dry) {
        n = receive(sock, buffers, false);
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
      }
      // The queue is dry: everything counted goes out before any wait.
      output::write_waiting();
      if (nap_now()) {
        kernel::nap(kNap);
        queue_dry = false;
        continue;
      }
      n = wait_for_datagram(sock, buffers);
      break;
    }
    if (n <= 0) {
      const int err = n < 0 ? errno : EPROTO;
      output::write_last();
      errno = err;  // for the caller's message
      return -1;
    }
    drops_after_receive();
    // Fewer than asked: the queue was empty, so the next call doesn't ask
    // again (a call less a wake-up on sparse traffic). A wait's one counts
    // as fewer.
    queue_dry = n < kReceiveBuffers;
    received = n;
    handed = 0;
  }
  const int i = handed++;
  taken_since_nap = true;
  datagram = buffers + static_cast<std::ptrdiff_t>(i) * kReceiveBufferBytes;
  // A datagram never exceeds its buffer: an IPv4 datagram is at most 65,535 bytes.
  const int size = static_cast<int>(messages[i].msg_len);
  // A datagram shorter than its headers claim shows zeros, never an
  // earlier datagram's bytes.
  if (size < kHeaderRegion)
    std::memset(datagram + size, 0, static_cast<std::size_t>(kHeaderRegion - size));
  return size;
}
