// SPDX-License-Identifier: BSD-2-Clause
// Receive loop policy: when to take a datagram, when to write what waits,
// when to nap and when to block.
//
// What holds whatever the traffic does:
// - Datagrams are taken one at a time, in arrival order, and each one goes
//   to exactly one ProcessPacket call.
// - Reports gather in the log batch and status lines in their own buffer;
//   both are written together, the batch first (write_output), so a status
//   line never counts a report that isn't in the file. A kill can only cut
//   reports that no status line has counted yet.
// - Nothing waits unwritten while the loop naps or blocks: before either,
//   the log holds every counted report and the screen the current count.
// - While datagrams are queued, output is written only when the batch has
//   passed its threshold, so a flood costs one write per batch.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "capture/capture.h"
#include "report/log_file.h"

namespace {

// Header fields and header dumps never reach past this many bytes:
// an IPv4 header of up to 60 bytes, then a TCP header of up to 60.
constexpr int kHeaderRegion = 120;
static_assert(kHeaderRegion <= kReceiveBufferBytes);

// How long the loop lets datagrams gather while traffic is dense: well
// under one frame of a display (about 16 ms), so the status line looks just
// as live, yet long enough that one wake-up serves several datagrams.
constexpr timespec kNap = {0, 2000000};
constexpr int kWakeupsBetweenTrialNaps = 32;

bool napped = false;         // the queue ran dry just after a nap
int taken_since_nap = 0;     // datagrams taken since that nap
int wakeups_before_nap = 0;  // after a nap that found nothing, block this often first

// While traffic is dense, a short nap lets a few datagrams gather, so that
// one wake-up serves several of them. A nap that found nothing turns
// napping off for a while, so that sparse traffic keeps one wake-up per
// datagram.
bool nap_now() {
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
  if (nap) taken_since_nap = 0;
  return nap;
}

}  // namespace

int take_datagram(int sock, unsigned char *buffer) {
  if (log_file::pending() >= log_file::kBatchBytes) write_output();
  int size;
  for (;;) {
    size = static_cast<int>(recv(sock, buffer, kReceiveBufferBytes, MSG_DONTWAIT));
    if (size >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    // The queue is dry: everything counted goes out before any wait.
    write_output();
    if (nap_now()) {
      nanosleep(&kNap, nullptr);
      continue;
    }
    size = static_cast<int>(recv(sock, buffer, kReceiveBufferBytes, 0));
    break;
  }
  if (size < 0) {
    write_output();
    return size;
  }
  ++taken_since_nap;
  // Zero-filled past the datagram, so that one shorter than its headers
  // claim shows zeros, never the bytes of an earlier datagram.
  if (size < kHeaderRegion)
    std::memset(buffer + size, 0, static_cast<std::size_t>(kHeaderRegion - size));
  return size;
}
