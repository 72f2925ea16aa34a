// SPDX-License-Identifier: BSD-2-Clause
// IPv4 section: every field line, byte order, and the header length in words and bytes.
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "report/report.h"

namespace {

// Checks the text of the IPv4 section against headers written as hex. Each header is laid at the
// front of a zero-filled receive buffer, print_ip_header runs with the log pointed at a temporary
// file, and what the file holds is compared. One test matches the whole section exactly, while the
// table test looks only for the line or lines its changed bytes affect.
std::string section(const char *hex) {
  const auto buffer = in_receive_buffer(hex_bytes(hex));
  // The length passed stays 20 even where the header's low nibble gives 0, 24 or 60 bytes: the
  // printed header length is expected to follow the nibble.
  return capture_log([&] { print_ip_header(buffer.data(), 20); });
}

TEST(IpSection, DecodesAWholeHeader) {
  // Fields of two bytes are big-endian: 1C 46 is 28 * 256 + 70 = 7238, and B1 E6 is 177 * 256 +
  // 230 = 45542.
  EXPECT_EQ(section("45 00 00 3C 1C 46 40 00 40 06 B1 E6 AC 10 0A 63 AC 10 0A 0C"),
            "\n"
            "IP Header\n"
            "   |-IP Version        : 4\n"
            "   |-IP Header Length  : 5 DWORDS or 20 Bytes\n"
            "   |-Type Of Service   : 0\n"
            "   |-IP Total Length   : 60  Bytes(Size of Packet)\n"
            "   |-Identification    : 7238\n"
            "   |-TTL      : 64\n"
            "   |-Protocol : 6\n"
            "   |-Checksum : 45542\n"
            "   |-Source IP        : 172.16.10.99\n"
            "   |-Destination IP   : 172.16.10.12\n");
}

// The line is searched for as it stands, so spacing counts, and its closing newline keeps a value
// such as 1 from matching 10. It may span two adjacent lines, as the address cases do.
struct FieldCase {
  const char *header;
  const char *line;
};

// Each header differs from the one above in the field its line shows.
const FieldCase kFieldCases[] = {
    {"46 00 00 3C 1C 46 40 00 40 06 B1 E6 AC 10 0A 63 AC 10 0A 0C",
     "   |-IP Header Length  : 6 DWORDS or 24 Bytes\n"},
    {"40 00 00 3C 1C 46 40 00 40 06 B1 E6 AC 10 0A 63 AC 10 0A 0C",
     "   |-IP Header Length  : 0 DWORDS or 0 Bytes\n"},
    {"4F 00 00 3C 1C 46 40 00 40 06 B1 E6 AC 10 0A 63 AC 10 0A 0C",
     "   |-IP Header Length  : 15 DWORDS or 60 Bytes\n"},
    {"F5 00 00 3C 1C 46 40 00 40 06 B1 E6 AC 10 0A 63 AC 10 0A 0C",
     "   |-IP Version        : 15\n"},
    {"45 FF 00 3C 1C 46 40 00 40 06 B1 E6 AC 10 0A 63 AC 10 0A 0C",
     "   |-Type Of Service   : 255\n"},
    {"45 00 01 00 1C 46 40 00 40 06 B1 E6 AC 10 0A 63 AC 10 0A 0C",
     "   |-IP Total Length   : 256  Bytes(Size of Packet)\n"},
    {"45 00 FF FF FF FE 40 00 40 06 B1 E6 AC 10 0A 63 AC 10 0A 0C",
     "   |-Identification    : 65534\n"},
    {"45 00 00 3C 1C 46 40 00 FF 06 B1 E6 AC 10 0A 63 AC 10 0A 0C", "   |-TTL      : 255\n"},
    {"45 00 00 3C 1C 46 40 00 40 FE B1 E6 AC 10 0A 63 AC 10 0A 0C", "   |-Protocol : 254\n"},
    {"45 00 00 3C 1C 46 40 00 40 06 FF FF AC 10 0A 63 AC 10 0A 0C", "   |-Checksum : 65535\n"},
    {"45 00 00 3C 1C 46 40 00 40 06 00 01 AC 10 0A 63 AC 10 0A 0C", "   |-Checksum : 1\n"},
    {"45 00 00 3C 1C 46 40 00 40 06 B1 E6 00 00 00 00 FF FF FF FF",
     "   |-Source IP        : 0.0.0.0\n   |-Destination IP   : 255.255.255.255\n"},
    {"45 00 00 3C 1C 46 40 00 40 06 B1 E6 01 02 0A 64 7F 00 00 01",
     "   |-Source IP        : 1.2.10.100\n   |-Destination IP   : 127.0.0.1\n"},
};

TEST(IpSection, FieldLines) {
  for (const FieldCase &c : kFieldCases) {
    EXPECT_NE(section(c.header).find(c.line), std::string::npos)
        << "header " << c.header << "\nwanted line: " << c.line << "\ngot:\n"
        << section(c.header);
  }
}

}  // namespace
