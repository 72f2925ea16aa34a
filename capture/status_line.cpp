// SPDX-License-Identifier: BSD-2-Clause
// Status line: the six counters on one line, ended by a carriage return,
// waiting in the output until the reports they count are in the log.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "capture/capture.h"
#include "output/output.h"
#include "text/text.h"

namespace {

// A label with the separator before it (padded: one store, which the
// counter after it overwrites), and its counter.
struct Part {
  text::Piece label;
  const std::int64_t *counter;
};
// The line: each counter after its label, then a carriage return.
constexpr Part kParts[] = {
    {text::piece("TCP : "), &tcp},          {text::piece("   UDP : "), &udp},
    {text::piece("   ICMP : "), &icmp},     {text::piece("   IGMP : "), &igmp},
    {text::piece("   Others : "), &others}, {text::piece("   Total : "), &total}};

// The longest line, every counter at 20 digits (the largest 64-bit value):
// no store of a line reaches past it, a label's padding included.
constexpr std::size_t kCounterDigits = 20;
constexpr std::size_t longest_line() {
  std::size_t n = 1;
  for (const Part &p : kParts) n += p.label.size + kCounterDigits;
  return n;
}
constexpr std::size_t kLongestLine = longest_line();
static_assert(kLongestLine <= output::kStatusLineRoom);
static_assert(sizeof text::Piece::text <= kCounterDigits);

}  // namespace

void write_status_line() {
  char *p = output::begin_status_line();
  // Unrolled, so that each label's size is a constant.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((p = text::put_uint(text::put(p, kParts[I].label),
                         static_cast<std::uint64_t>(*kParts[I].counter))),
     ...);
  }
  (std::make_index_sequence<std::size(kParts)>{});
  *p++ = '\r';
  output::end_status_line(p);
}
