// SPDX-License-Identifier: BSD-2-Clause
// Receive loop policy: when to take a datagram, when to write what waits,
// when to nap and when to block.
//
// What holds whatever the traffic does:
// - Datagrams are handed on one at a time, in arrival order, and each one
//   goes to exactly one ProcessPacket call; one receive call may take
//   several that are queued, each into a buffer of its own.
// - In every buffer the bytes from the received length up to the header
//   region read as zero.
// - Reports and status lines wait in the output (output/output.h), which
//   writes the batch first, so a status line never counts a report that
//   isn't in the file. A kill can only cut reports that no status line has
//   counted yet.
// - Nothing waits unwritten while the loop naps or blocks: before either,
//   the log holds every counted report and the screen the current count.
// - While datagrams are queued, output is written only when the batch has
//   passed its threshold, so a flood costs one write per batch.
// - A wait for the next datagram is bounded only while the kernel's drop
//   count may have changed unsaid, or a line about reports left out is held
//   back; otherwise it blocks until one comes.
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

// How long the loop lets datagrams gather while traffic is dense: well
// under one frame of a display (about 16 ms), so the status line looks just
// as live, yet long enough that one wake-up serves several datagrams.
constexpr timespec kNap = {0, 2000000};
constexpr int kWakeupsBetweenTrialNaps = 32;

// A bounded wait ends after this long without a datagram, so that a drop
// count that changed before the queue ran dry is said within 2 s (half a
// second for the wait, up to a second for a line held back by the one
// before), and so is a held-back line about reports left out.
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

// While traffic is dense, a short nap lets a few datagrams gather, so that
// one wake-up serves several of them. A nap that found nothing turns
// napping off for a while, so that sparse traffic keeps one wake-up per
// datagram.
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

// Without `wait`, up to kReceiveBuffers queued datagrams in one call: a
// flood of small datagrams then costs a fraction of a system call each,
// and none queued is EAGAIN. With `wait`, a plain recv blocks for one
// datagram into the first buffer: the loop only blocks while napping is
// off, that is on sparse traffic, where a wake-up finds one datagram, and
// for one datagram a recv is the cheapest receive call (doc/performance.md
// has both measurements); should more be queued, the next call takes them.
// The kernel only fills in the lengths, so the headers are laid out once.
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

// Sets the socket's receive timeout only when it has to change: on sparse
// traffic it stays bounded from one datagram to the next, so that a wait
// costs no call more than the receive. Should it fail, the wait stays as
// it was.
void bound_wait(int sock, bool bounded) {
  if (bounded == wait_bounded) return;
  const timeval limit = bounded ? kDropWait : timeval{0, 0};
  if (kernel::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0)
    wait_bounded = bounded;
}

// Blocks for one datagram. A bounded wait that runs out, or a wait that a
// stop and continue cut short, reads the drop count, says a line held back
// and waits again.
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
  // While datagrams are queued, the output is written only once it is full.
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
    // Fewer than asked for: the queue was empty then, so the next call
    // goes straight to the dry queue's steps instead of asking again (one
    // system call less for every wake-up on sparse traffic). A wait takes
    // one, fewer than that, so it counts as having emptied the queue.
    queue_dry = n < kReceiveBuffers;
    received = n;
    handed = 0;
  }
  const int i = handed++;
  taken_since_nap = true;
  datagram = buffers + static_cast<std::ptrdiff_t>(i) * kReceiveBufferBytes;
  // A datagram never exceeds its buffer: an IPv4 datagram is at most 65,535 bytes.
  const int size = static_cast<int>(messages[i].msg_len);
  // Zero-filled past the datagram, so that one shorter than its headers
  // claim shows zeros, never the bytes of an earlier datagram.
  if (size < kHeaderRegion)
    std::memset(datagram + size, 0, static_cast<std::size_t>(kHeaderRegion - size));
  return size;
}
