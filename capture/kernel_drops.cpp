// SPDX-License-Identifier: BSD-2-Clause
// Kernel drops: the capture socket's own count of the datagrams the kernel
// dropped there (the one /proc/net/raw shows), said on standard error.
#include <linux/sock_diag.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>

#include "capture/capture.h"
#include "capture/diagnostics.h"

namespace {

constexpr std::int64_t kSecond = 1000000000;

int watched = -1;         // the capture socket, once its count could be read
std::uint32_t known = 0;  // the count as last read
std::uint32_t said = 0;   // the count the last line said
bool taken = false;       // datagrams were taken since the last read
std::int64_t last_read = 0;
std::int64_t last_said = diagnostics::kNever;

// Read once a receive call, which a flood makes thousands of times a
// second: the coarse clock costs no system call, not even where the fine
// one has to make one.
std::int64_t now() { return diagnostics::coarse_now(); }

bool read_count(int sock, std::uint32_t &count) {
  std::uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t length = sizeof info;
  if (getsockopt(sock, SOL_SOCKET, SO_MEMINFO, info, &length) != 0) return false;
  if (length <= SK_MEMINFO_DROPS * sizeof info[0]) {
    errno = ENOPROTOOPT;
    return false;
  }
  count = info[SK_MEMINFO_DROPS];
  return true;
}

void cannot_read(int err) {
  diagnostics::say(
      {"cannot read the kernel's count of dropped datagrams: ", diagnostics::error_text(err)});
  watched = -1;
}

void say_count() {
  char digits[24];
  diagnostics::say({diagnostics::decimal(known, digits), known == 1 ? " datagram" : " datagrams",
                    " dropped by the kernel since start"});
  said = known;
}

void check_at(std::int64_t time) {
  std::uint32_t count = 0;
  if (!read_count(watched, count)) {
    cannot_read(errno);
    return;
  }
  known = count;
  last_read = time;
  taken = false;
  if (known != said && diagnostics::line_due(last_said)) say_count();
}

}  // namespace

void watch_drops(int sock) {
  std::uint32_t count = 0;
  if (!read_count(sock, count)) {
    cannot_read(errno);
    return;
  }
  // Said as a total since start: should the kernel have dropped some
  // already, between the socket's opening and now, they count too.
  watched = sock;
  known = count;
  said = 0;
  last_read = now();
}

void drops_after_receive() {
  taken = true;
  if (watched < 0) return;
  const std::int64_t time = now();
  if (time - last_read >= kSecond) check_at(time);
}

bool drops_unsettled() { return watched >= 0 && (taken || known != said); }

void check_drops() {
  if (watched >= 0) check_at(now());
}
