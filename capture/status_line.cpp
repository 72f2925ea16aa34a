// SPDX-License-Identifier: BSD-2-Clause
// Status line: the six counters on one line, ended by a carriage return,
// waiting in the output until the reports they count are in the log.
#include <cstdint>

#include "capture/capture.h"
#include "output/output.h"
#include "text/text.h"

namespace {

// The labels, each with the separator before it.
constexpr char kTcp[] = "TCP : ";
constexpr char kUdp[] = "   UDP : ";
constexpr char kIcmp[] = "   ICMP : ";
constexpr char kIgmp[] = "   IGMP : ";
constexpr char kOthers[] = "   Others : ";
constexpr char kTotal[] = "   Total : ";

// A counter of 20 digits at most (the largest 64-bit value); each label's
// size counts one byte more than its text, which with the carriage return
// leaves room to spare.
constexpr std::size_t kCounterDigits = 20;
constexpr std::size_t kLongestLine = sizeof kTcp + sizeof kUdp + sizeof kIcmp + sizeof kIgmp +
                                     sizeof kOthers + sizeof kTotal + 6 * kCounterDigits;
static_assert(kLongestLine <= output::kStatusLineRoom);

char *put_counter(char *p, std::int64_t counter) {
  return text::put_uint(p, static_cast<std::uint64_t>(counter));
}

}  // namespace

void write_status_line() {
  using text::put;
  char *p = put(output::begin_status_line(), kTcp);
  p = put_counter(p, tcp);
  p = put(p, kUdp);
  p = put_counter(p, udp);
  p = put(p, kIcmp);
  p = put_counter(p, icmp);
  p = put(p, kIgmp);
  p = put_counter(p, igmp);
  p = put(p, kOthers);
  p = put_counter(p, others);
  p = put(p, kTotal);
  p = put_counter(p, total);
  *p++ = '\r';
  output::end_status_line(p);
}
