// SPDX-License-Identifier: BSD-2-Clause
// Report text: decimal digits.
#include "report/report_text.h"

namespace report_text {

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

unsigned digit_count(std::uint64_t v) {
  unsigned n = 1;
  for (; v >= 10000; v /= 10000) n += 4;
  return n + (v >= 10) + (v >= 100) + (v >= 1000);
}

}  // namespace

// Digits go straight to their place, two at a time from the right, with no
// scratch copy: header fields are short, so this is a handful of stores.
char *put_uint(char *p, std::uint64_t value) {
  char *const end = p + digit_count(value);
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

}  // namespace report_text
