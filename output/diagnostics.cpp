// SPDX-License-Identifier: BSD-2-Clause
// Diagnostics: one line on standard error a call, skipped when it would block.
#include "output/diagnostics.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "kernel/calls.h"
#include "text/text.h"

namespace diagnostics {
namespace {

constexpr std::string_view kPrefix = "udp_sniffer: ";
// Far longer than any line; at most PIPE_BUF, so a pipe takes it whole or not.
constexpr std::size_t kMaxLine = 512;

// Two coarse readings a second apart may be a tick (4 to 10 ms) less.
constexpr std::int64_t kLineGap = kSecond + 20000000;

bool shared_terminal = false;  // standard output and standard error are one terminal
bool after_status = false;     // and its cursor is at the start of a status line

}  // namespace

void say(std::initializer_list<std::string_view> parts) {
  char line[kMaxLine];
  std::size_t n = 0;
  auto append = [&](std::string_view text) {
    const std::size_t take = std::min(text.size(), sizeof line - 1 - n);
    std::memcpy(line + n, text.data(), take);
    n += take;
  };
  // Over the status line, which ends in a carriage return, the two would mix.
  if (after_status) append("\n");
  append(kPrefix);
  for (const std::string_view part : parts) append(part);
  line[n++] = '\n';
  // A blocking write to a pipe nobody reads would stop the capture.
  pollfd err{STDERR_FILENO, POLLOUT, 0};
  if (kernel::poll_now(&err, 1) != 1 || (err.revents & POLLOUT) == 0) return;
  // A pipe whose reader has gone polls writable, and its write raises
  // SIGPIPE, which would end the monitor at a remote flood's first drop
  // line. Ignored for this write, the line is lost as in a full pipe (a
  // blocked SIGPIPE would wait and end it later). Standard output keeps
  // the default.
  const kernel::SignalAction ignore{SIG_IGN, 0, nullptr, 0};
  kernel::SignalAction kept{};
  const bool ignoring = kernel::sigaction(SIGPIPE, &ignore, &kept) == 0;
  if (kernel::write(STDERR_FILENO, line, n) > 0) after_status = false;
  if (ignoring) kernel::sigaction(SIGPIPE, &kept, nullptr);
}

std::string_view decimal(std::uint64_t value, char (&room)[24]) {
  // put_uint may store a few bytes past its digits; 24 leaves room for 20.
  const char *end = text::put_uint(room, value);
  return {room, static_cast<std::size_t>(end - room)};
}

std::string_view error_text(int err) {
  // strerror would build "Unknown error N" in memory it may have to map.
  const char *text = strerrordesc_np(err);
  return text != nullptr ? text : "unknown error";
}

std::int64_t coarse_now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

bool line_due(std::int64_t &last) {
  const std::int64_t now = coarse_now();
  if (now - last < kLineGap) return false;
  last = now;
  return true;
}

void watch_terminal() {
  struct stat out {};
  struct stat err {};
  shared_terminal = isatty(STDOUT_FILENO) == 1 && isatty(STDERR_FILENO) == 1 &&
                    fstat(STDOUT_FILENO, &out) == 0 && fstat(STDERR_FILENO, &err) == 0 &&
                    out.st_rdev == err.st_rdev;
}

void status_line_shown() { after_status = shared_terminal; }

}  // namespace diagnostics
