// SPDX-License-Identifier: BSD-2-Clause
// Dump block, both ways of building full lines (byte shuffles and tables):
// each must give the same hand-checked text for every byte value.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "report/report.h"
#include "report/report_text.h"

namespace {

class DumpPaths : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !report_text::wide_dump_available()) {
      GTEST_SKIP() << "no SSSE3 on this processor";
    }
    report_text::wide_dump = GetParam();
  }
  void TearDown() override { report_text::wide_dump = report_text::wide_dump_available(); }

  static std::string dump(const std::vector<unsigned char> &bytes) {
    return capture_log([&] { PrintData(bytes.data(), static_cast<int>(bytes.size())); });
  }
};

TEST_P(DumpPaths, FullLineOfMixedBytes) {
  EXPECT_EQ(
      dump(hex_bytes("00 1F 20 41 7E 7F 80 81 9F A0 C3 FE FF 0A 39 5C")),
      "    00 1F 20 41 7E 7F 80 81 9F A0 C3 FE FF 0A 39 5C         .. A~\x7f\x80.......9\\\n");
}

TEST_P(DumpPaths, FullLinesThenAShortOne) {
  // 35 bytes: two full lines and three bytes; the text column of each line
  // holds only that line's bytes.
  EXPECT_EQ(dump(hex_bytes("30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66"
                           "F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF"
                           "5A 0D 20")),
            "    30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66         0123456789abcdef\n"
            "    F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF         ................\n"
            "    5A 0D 20                                                Z. \n");
}

// Every byte value in every column: 16 lines of 16 rising bytes. The expected
// text follows the rule directly: " %02X" per byte, then the byte itself from
// 32 to 128 inclusive and "." otherwise.
TEST_P(DumpPaths, EveryByteValue) {
  std::vector<unsigned char> bytes;
  for (unsigned b = 0; b < 256; ++b) bytes.push_back(static_cast<unsigned char>(b));
  std::string expected;
  for (unsigned line = 0; line < 16; ++line) {
    expected += "   ";
    for (unsigned i = 0; i < 16; ++i) {
      char hex[8];
      std::snprintf(hex, sizeof hex, " %02X", line * 16 + i);
      expected += hex;
    }
    expected += "         ";
    for (unsigned i = 0; i < 16; ++i) {
      const unsigned b = line * 16 + i;
      expected += b >= 32 && b <= 128 ? static_cast<char>(b) : '.';
    }
    expected += '\n';
  }
  EXPECT_EQ(dump(bytes), expected);
}

INSTANTIATE_TEST_SUITE_P(Ways, DumpPaths, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "shuffles" : "tables"; });

}  // namespace
