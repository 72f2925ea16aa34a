// SPDX-License-Identifier: BSD-2-Clause
// Dump block: line layout, padding of the last line, the text column rule.
#include <cctype>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "report/report.h"

namespace {

std::string dump(const std::vector<unsigned char> &bytes, int size) {
  return capture_log([&] { PrintData(bytes.data(), size); });
}

struct DumpCase {
  const char *name;
  const char *bytes;
  int size;
  const char *expected;
};

const DumpCase kDumpCases[] = {
    {"zero size writes nothing", "45 00", 0, ""},
    {"negative size writes nothing", "45 00", -5, ""},
    {"four bytes: one short line", "45 00 00 1C", 4,
     "    45 00 00 1C                                             E...\n"},
    {"sixteen bytes: one full line, no padding", "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F",
     16, "    00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F         ................\n"},
    {"seventeen bytes: a full line, then one byte",
     "41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50 51", 17,
     "    41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50         ABCDEFGHIJKLMNOP\n"
     "    51                                                      Q\n"},
    {"text column keeps 32 to 128 and dots the rest", "1F 20 7E 7F 80 81 FF 0A", 8,
     "    1F 20 7E 7F 80 81 FF 0A                                 . ~\x7f\x80...\n"},
    {"hex digits are two uppercase per byte", "0A FF AB 00 5C", 5,
     "    0A FF AB 00 5C                                          ....\\\n"},
    {"size shorter than the bytes given reads only size bytes", "61 62 63 64", 2,
     "    61 62                                                   ab\n"},
};

// GoogleTest prints a parameter it has no printer for as raw bytes, in the
// test list and in every failure; the case's own words read better.
void PrintTo(const DumpCase &c, std::ostream *os) { *os << '"' << c.name << '"'; }

class DumpBlock : public ::testing::TestWithParam<DumpCase> {};

TEST_P(DumpBlock, WritesExactText) {
  const DumpCase &c = GetParam();
  EXPECT_EQ(dump(hex_bytes(c.bytes), c.size), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, DumpBlock, ::testing::ValuesIn(kDumpCases), [](const auto &info) {
  // Test names may hold letters, digits and underscores only.
  std::string name;
  for (const char *c = info.param.name; *c != '\0'; ++c) {
    const auto u = static_cast<unsigned char>(*c);
    if (std::isalnum(u)) {
      name += *c;
    } else if (u == ' ' && !name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  return name;
});

TEST(DumpBlockSize, LengthFollowsLineCountForEveryRemainder) {
  const std::vector<unsigned char> bytes(64, 0x41);
  for (int n = 1; n <= 64; ++n) {
    const int expected = 77 * (n / 16) + (n % 16 != 0 ? 61 + n % 16 : 0);
    EXPECT_EQ(static_cast<int>(dump(bytes, n).size()), expected) << "n = " << n;
  }
}

TEST(DumpBlockSize, BlockLargerThanAnyDatagramComesOutWhole) {
  // Far more than a report's buffer holds: the block must still be complete
  // and in order, never cut or overrun.
  const int n = 300000 + 7;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i)
    bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i / 16);
  const std::string text = dump(bytes, n);
  ASSERT_EQ(text.size(), 77u * (n / 16) + 61 + 7);
  // Line 4660 holds sixteen bytes of value 4660 mod 256 = 0x34 ('4'); the
  // last seven bytes are 18750 mod 256 = 0x3E ('>').
  EXPECT_EQ(text.substr(77u * 4660, 77),
            "    34 34 34 34 34 34 34 34 34 34 34 34 34 34 34 34         4444444444444444\n");
  EXPECT_EQ(text.substr(text.size() - 68),
            "    3E 3E 3E 3E 3E 3E 3E                                    >>>>>>>\n");
}

}  // namespace
