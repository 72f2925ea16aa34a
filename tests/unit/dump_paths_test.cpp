// SPDX-License-Identifier: BSD-2-Clause
// Dump block, every way of building lines (tables, byte shuffles, two lines
// a step): each
// must give the same hand-checked text for every byte value.
#include <algorithm>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "report/report_text.h"

namespace report_text {

const char *way_name(DumpWay way) {
  switch (way) {
    case DumpWay::tables: return "tables";
    case DumpWay::shuffles: return "shuffles";
    case DumpWay::paired_shuffles: return "paired_shuffles";
  }
  return "unknown";
}

// Found by GoogleTest beside the type, so that test names and failures read
// the way's name rather than its bytes.
void PrintTo(DumpWay way, std::ostream *os) { *os << way_name(way); }

}  // namespace report_text

namespace {

using report_text::DumpWay;

class DumpPaths : public ::testing::TestWithParam<DumpWay> {
 protected:
  void SetUp() override {
    // The ways are in order: a processor that has one has those before it.
    if (GetParam() > report_text::fastest_dump_way()) {
      GTEST_SKIP() << "this processor lacks the instructions for this way";
    }
  }

  // The block as this way builds it, in room with the headroom a report's
  // room keeps after its cursor.
  std::string dump(const std::vector<unsigned char> &bytes) const {
    std::vector<char> room(report_text::dump_block_bytes(bytes.size()) + report_text::kHeadroom);
    const char *end = report_text::dump_way(GetParam())(room.data(), bytes.data(),
                                                        static_cast<int>(bytes.size()));
    return {room.data(), static_cast<std::size_t>(end - room.data())};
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

TEST_P(DumpPaths, ThreeFullLinesThenOneByte) {
  // Three full lines and a short one after them, each line with only its
  // own bytes.
  EXPECT_EQ(dump(hex_bytes("41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50"
                           "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"
                           "20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F"
                           "7F")),
            "    41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50         ABCDEFGHIJKLMNOP\n"
            "    00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F         ................\n"
            "    20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F          !\"#$%&'()*+,-./\n"
            "    7F                                                      \x7f\n");
}

// The dump as its rule says, written out plainly: per line of up to 16
// bytes, three spaces, " %02X" per byte, spaces to where the text column
// starts, then the byte itself from 32 to 128 inclusive and "." otherwise.
std::string by_the_rule(const std::vector<unsigned char> &bytes) {
  std::string expected;
  for (std::size_t at = 0; at < bytes.size(); at += 16) {
    const std::size_t end = std::min(bytes.size(), at + 16);
    expected += "   ";
    for (std::size_t i = at; i < end; ++i) {
      char hex[8];
      std::snprintf(hex, sizeof hex, " %02X", bytes[i]);
      expected += hex;
    }
    expected += std::string(3 * (at + 16 - end), ' ') + "         ";
    for (std::size_t i = at; i < end; ++i)
      expected += bytes[i] >= 32 && bytes[i] <= 128 ? static_cast<char>(bytes[i]) : '.';
    expected += '\n';
  }
  return expected;
}

// Every byte value in every column: 16 lines of 16 rising bytes.
TEST_P(DumpPaths, EveryByteValue) {
  std::vector<unsigned char> bytes;
  for (unsigned b = 0; b < 256; ++b) bytes.push_back(static_cast<unsigned char>(b));
  EXPECT_EQ(dump(bytes), by_the_rule(bytes));
}

// A short last line of every length, alone and after one, two or three
// full lines, with no zero byte among them, printable and not,
// so that hex or text of the padding in the gap or past the line shows.
TEST_P(DumpPaths, ShortLineOfEveryLength) {
  for (std::size_t full : {0, 16, 32, 48}) {
    for (std::size_t k = 1; k < 16; ++k) {
      std::vector<unsigned char> bytes;
      for (std::size_t i = 0; i < full + k; ++i)
        bytes.push_back(static_cast<unsigned char>(i % 2 ? 0xE0 + i % 16 : 0x41 + i % 26));
      EXPECT_EQ(dump(bytes), by_the_rule(bytes)) << full << " + " << k << " bytes";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, DumpPaths,
                         ::testing::Values(DumpWay::tables, DumpWay::shuffles,
                                           DumpWay::paired_shuffles),
                         [](const auto &info) { return report_text::way_name(info.param); });

}  // namespace
