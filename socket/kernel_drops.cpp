// SPDX-License-Identifier: BSD-2-Clause
// Kernel drops: the capture socket's own count of the datagrams the kernel
// dropped there (the one /proc/net/raw shows), said on standard error as
// "N datagrams dropped by the kernel since start".
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "kernel/calls.h"
#include "output/diagnostics.h"
#include "socket/socket.h"

namespace {

int watched = -1;         // the capture socket, while its count can be read
std::uint32_t known = 0;  // the count as last read
std::uint32_t said = 0;   // the count the last line said
bool taken = false;       // datagrams were taken since the last read
std::int64_t last_read = 0;
std::int64_t last_said = diagnostics::kNever;

// Reads the count into `known`. A kernel that can't give it is said once,
// and the count is watched no more.
bool read_count() {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  int err = 0;
  if (kernel::getsockopt(watched, SOL_SOCKET, SO_MEMINFO, info, &length) != 0) {
    err = errno;
  } else if (length <= SK_MEMINFO_DROPS * sizeof info[0]) {
    err = ENOPROTOOPT;
  }
  if (err != 0) {
    diagnostics::say(
        {"cannot read the kernel's count of dropped datagrams: ", diagnostics::error_text(err)});
    watched = -1;
    return false;
  }
  known = info[SK_MEMINFO_DROPS];
  last_read = diagnostics::coarse_now();
  taken = false;
  return true;
}

// Reads the count and says a change, unless a line went out less than a
// second ago.
void check() {
  if (!read_count() || known == said || !diagnostics::line_due(last_said)) return;
  char digits[24];
  diagnostics::say({diagnostics::decimal(known, digits), known == 1 ? " datagram" : " datagrams",
                    " dropped by the kernel since start"});
  said = known;
}

}  // namespace

void watch_drops(int sock) {
  // Said as a total since start: should the kernel have dropped some
  // already, between the socket's opening and now, they count too.
  watched = sock;
  said = 0;
  read_count();
}

void drops_after_receive() {
  taken = true;
  // Once a receive call, which a flood makes thousands of times a second:
  // the coarse clock costs no system call, so the count costs one a second.
  if (watched >= 0 && diagnostics::coarse_now() - last_read >= diagnostics::kSecond) check();
}

bool drops_unsettled() { return watched >= 0 && (taken || known != said); }

void check_drops() {
  if (watched >= 0) check();
}

bool final_drops(std::uint32_t &count) {
  if (watched < 0) return false;
  // Quietly: the figure goes into the line that says why the monitor ends.
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  if (kernel::getsockopt(watched, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 ||
      length <= SK_MEMINFO_DROPS * sizeof info[0]) {
    return false;
  }
  count = info[SK_MEMINFO_DROPS];
  return true;
}
