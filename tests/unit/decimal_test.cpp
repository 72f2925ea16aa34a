// SPDX-License-Identifier: BSD-2-Clause
// Decimal digits of header fields and counters, at every change of road and
// of length: the byte table, 16 bits, 32 bits, 64 bits.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "text/text.h"

namespace {

TEST(Decimal, EveryLengthAndRoad) {
  const struct {
    std::uint64_t value;
    const char *text;
  } cases[] = {
      {0, "0"},
      {9, "9"},
      {10, "10"},
      {99, "99"},
      {100, "100"},
      {255, "255"},
      {256, "256"},
      {999, "999"},
      {1000, "1000"},
      {1023, "1023"},
      {1024, "1024"},
      {9999, "9999"},
      {10000, "10000"},
      {65535, "65535"},
      {99999, "99999"},
      {100000, "100000"},
      {999999999, "999999999"},
      {1000000000, "1000000000"},
      {4294967295, "4294967295"},
      {4294967296, "4294967296"},
      {9999999999999999999u, "9999999999999999999"},
      {10000000000000000000u, "10000000000000000000"},
      {18446744073709551615u, "18446744073709551615"},
  };
  for (const auto &c : cases) {
    // A guard after the room a number may take: the byte table's store is
    // four bytes and the 16-bit word's eight, and nothing may reach further.
    char out[32];
    std::memset(out, '#', sizeof out);
    char *end = text::put_uint(out, c.value);
    EXPECT_EQ(std::string(out, end), c.text) << c.value;
    const std::size_t store = c.value < 256 ? 4 : c.value < 65536 ? 8 : 0;
    const std::size_t reach = std::max(std::strlen(c.text), store);
    EXPECT_EQ(std::string(out + reach, out + sizeof out), std::string(sizeof out - reach, '#'))
        << c.value;
  }
}

// Every value a byte or a 16-bit field can hold: ports, lengths,
// checksums and identifications take every length of these two roads.
TEST(Decimal, Every16BitValue) {
  for (unsigned v = 0; v < 65536; ++v) {
    char out[16];
    char *end = text::put_uint(out, v);
    ASSERT_EQ(std::string(out, end), std::to_string(v));
  }
}

}  // namespace
