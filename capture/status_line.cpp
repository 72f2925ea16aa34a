// SPDX-License-Identifier: BSD-2-Clause
// Status line: the six counters on one line, ended by a carriage return,
// waiting in the output until the reports they count are in the log.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

#include "capture/capture.h"
#include "output/output.h"
#include "text/text.h"

namespace {

// A label with the separator before it, padded so that it goes in as one
// store; the counter after it overwrites the padding.
struct Part {
  char label[16];
  std::size_t size;
  const std::int64_t *counter;
};
template <std::size_t N>
constexpr Part part(const char (&label)[N], const std::int64_t *counter) {
  static_assert(N - 1 <= sizeof Part::label);
  Part p{};
  for (std::size_t i = 0; i + 1 < N; ++i) p.label[i] = label[i];
  p.size = N - 1;
  p.counter = counter;
  return p;
}

// The line: each counter after its label, then a carriage return.
constexpr Part kParts[] = {part("TCP : ", &tcp),          part("   UDP : ", &udp),
                           part("   ICMP : ", &icmp),     part("   IGMP : ", &igmp),
                           part("   Others : ", &others), part("   Total : ", &total)};

// The longest line, every counter at 20 digits (the largest 64-bit value):
// no store of a line reaches past it, a label's padding included.
constexpr std::size_t kCounterDigits = 20;
constexpr std::size_t longest_line() {
  std::size_t n = 1;
  for (const Part &p : kParts) n += p.size + kCounterDigits;
  return n;
}
constexpr std::size_t kLongestLine = longest_line();
static_assert(kLongestLine <= output::kStatusLineRoom);
static_assert(sizeof Part::label <= kCounterDigits);

}  // namespace

void write_status_line() {
  char *p = output::begin_status_line();
  // Unrolled, so that each label's size is a constant.
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    ((std::memcpy(p, kParts[I].label, sizeof kParts[I].label),
      p = text::put_uint(p + kParts[I].size, static_cast<std::uint64_t>(*kParts[I].counter))),
     ...);
  }
  (std::make_index_sequence<std::size(kParts)>{});
  *p++ = '\r';
  output::end_status_line(p);
}
