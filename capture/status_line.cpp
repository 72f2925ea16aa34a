// SPDX-License-Identifier: BSD-2-Clause
// Status line: the six counters on one line, ended by a carriage return.
#include <cstdio>
#include <cstring>

#include "capture/capture.h"
#include "report/report_text.h"

void write_status_line() {
  using report_text::put;
  using report_text::put_uint;
  // Six counters of at most 20 digits each, and the labels.
  char line[6 * 20 + 64];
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
  std::fwrite(line, 1, static_cast<std::size_t>(p - line), stdout);
}
