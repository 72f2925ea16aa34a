// SPDX-License-Identifier: BSD-2-Clause
// Status line: the six counters on one line, ended by a carriage return,
// gathered until the reports they count are in the log.
#include <cstdio>
#include <cstring>

#include "capture/capture.h"
#include "report/log_file.h"
#include "report/report_text.h"

namespace {

// Six counters of at most 20 digits each, and the labels.
constexpr std::size_t kMaxLine = 6 * 20 + 64;

// Lines wait here rather than in standard output's own buffer, which would
// write them out by itself when it filled, ahead of their reports.
char lines[1 << 16];
std::size_t used = 0;

}  // namespace

void write_status_line() {
  using report_text::put;
  using report_text::put_uint;
  if (sizeof lines - used < kMaxLine) write_output();
  char *const line = lines + used;
  char *p = put(line, "TCP : ");
  p = put_uint(p, static_cast<std::uint64_t>(tcp));
  p = put(p, "   UDP : ");
  p = put_uint(p, static_cast<std::uint64_t>(udp));
  p = put(p, "   ICMP : ");
  p = put_uint(p, static_cast<std::uint64_t>(icmp));
  p = put(p, "   IGMP : ");
  p = put_uint(p, static_cast<std::uint64_t>(igmp));
  p = put(p, "   Others : ");
  p = put_uint(p, static_cast<std::uint64_t>(others));
  p = put(p, "   Total : ");
  p = put_uint(p, static_cast<std::uint64_t>(total));
  *p++ = '\r';
  used = static_cast<std::size_t>(p - lines);
}

void write_output() {
  log_file::write_batch();
  if (used == 0) return;
  std::fwrite(lines, 1, used, stdout);
  std::fflush(stdout);
  used = 0;
}
