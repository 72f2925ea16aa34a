// SPDX-License-Identifier: BSD-2-Clause
// Decimal digits of 32- and 64-bit values.
#include "text/text.h"

namespace text {

namespace {

unsigned digit_count(std::uint64_t v) {
  unsigned n = 1;
  for (; v >= 10000; v /= 10000) n += 4;
  return n + (v >= 10) + (v >= 100) + (v >= 1000);
}

// From the bit length: 1233 / 4096 is just over log10(2), which gives the
// digit count of the smallest value of that length; one compare with the
// next power of ten settles it.
unsigned digit_count(std::uint32_t v) {
  static constexpr std::uint32_t kPowers[] = {0,      10,      100,      1000,      10000,
                                              100000, 1000000, 10000000, 100000000, 1000000000};
  const auto bits = static_cast<unsigned>(32 - __builtin_clz(v | 1));
  const unsigned t = bits * 1233 >> 12;
  return t + (v >= kPowers[t]);
}

// Digits go straight to their place, two at a time from the right, with no
// scratch copy; `end` is where the last digit ends.
template <typename Uint>
char *put_digits(char *end, Uint value) {
  char *d = end;
  while (value >= 100) {
    const auto pair = static_cast<unsigned>(value % 100) * 2;
    value /= 100;
    d -= 2;
    std::memcpy(d, kDigitPairs + pair, 2);
  }
  if (value >= 10) {
    std::memcpy(d - 2, kDigitPairs + static_cast<unsigned>(value) * 2, 2);
  } else {
    d[-1] = static_cast<char>('0' + value);
  }
  return end;
}

}  // namespace

char *put_u32(char *p, std::uint32_t value) { return put_digits(p + digit_count(value), value); }

char *put_u64(char *p, std::uint64_t value) { return put_digits(p + digit_count(value), value); }

}  // namespace text
