// SPDX-License-Identifier: BSD-2-Clause
// UDP, TCP and ICMP reports: whole golden reports and the layout edge cases.
#include <cctype>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "log_capture.h"
#include "report/report.h"

namespace {

using Report = void (*)(const unsigned char *, int);

// Runs one report function on the decoded bytes and returns the text it logged. `size` is passed
// on as given and is never derived from `hex`, so a test can claim fewer bytes than the buffer
// holds, or a negative count.
std::string report(Report op, const char *hex, int size) {
  const auto buffer = in_receive_buffer(hex_bytes(hex));
  return capture_log([&] { op(buffer.data(), size); });
}

// The text between the nth `from` (counting from 1) and the next `to`,
// exclusive of both, or a marker when either is missing.
std::string between(const std::string &text, const std::string &from, const std::string &to,
                    int nth = 1) {
  // With `nth` at 1 the loop below never runs; at 2 it searches once more, from one character past
  // the first hit. The npos test matters: npos + 1 wraps to 0, so the search would start over at
  // the front and find an earlier occurrence again.
  auto start = text.find(from);
  while (--nth > 0 && start != std::string::npos) start = text.find(from, start + 1);
  // Returning a marker makes a failed comparison show which delimiter was absent, where `substr`
  // could throw or cut out unrelated text.
  if (start == std::string::npos) return "<no " + from + ">";
  // Searching from behind `from` means a `to` that stands earlier in the text is ignored.
  const auto end = text.find(to, start + from.size());
  if (end == std::string::npos) return "<no " + to + ">";
  return text.substr(start + from.size(), end - start - from.size());
}

const std::string kRule = "\n###########################################################";
// Built from `kRule`, so it must stay defined after it. The newline ending the label and the one
// opening the rule leave one empty line between them. Compared with the end of a report, it also
// demands that nothing follows the last `#`, not even a newline.
const std::string kEmptyPayloadEnd = "Data Payload\n" + kRule;

std::string tail(const std::string &text, std::size_t n) {
  // A text shorter than `n` comes back whole, because `text.size() - n` would wrap around and
  // `substr` would throw.
  return text.size() < n ? text : text.substr(text.size() - n);
}

TEST(GoldenReport, Udp) {
  EXPECT_EQ(report(print_udp_packet, kUdpDatagram, 46), golden("udp_report.txt"));
}

TEST(GoldenReport, Tcp) {
  EXPECT_EQ(report(print_tcp_packet, kTcpDatagram, 60), golden("tcp_report.txt"));
}

TEST(GoldenReport, IcmpEchoReply) {
  EXPECT_EQ(report(print_icmp_packet, kIcmpDatagram, 84), golden("icmp_report.txt"));
}

TEST(GoldenReport, TwoInARowLeaveOneEmptyLineBetweenRuleAndBanner) {
  // Both reports read the same buffer, so the comparison with two golden copies also shows that
  // the first leaves nothing behind that alters the second.
  const auto buffer = in_receive_buffer(hex_bytes(kUdpDatagram));
  const std::string text = capture_log([&] {
    print_udp_packet(buffer.data(), 46);
    print_udp_packet(buffer.data(), 46);
  });
  EXPECT_EQ(text, golden("udp_report.txt") + golden("udp_report.txt"));
  EXPECT_NE(text.find("#\n\n*****"), std::string::npos);
}

// --- UDP layout -----------------------------------------------------------

TEST(UdpReport, NoPayloadPutsTheRuleRightAfterTheLabel) {
  // 28 is the 20-byte IP header plus the 8-byte UDP header. The buffer still holds the payload
  // bytes, so it is the size that must stop the dump.
  const std::string text = report(print_udp_packet, kUdpDatagram, 28);
  EXPECT_EQ(tail(text, kEmptyPayloadEnd.size()), kEmptyPayloadEnd);
}

TEST(UdpReport, SizeShorterThanHeadersStillDumpsBothHeaders) {
  const std::string text = report(print_udp_packet, kUdpDatagram, 10);
  EXPECT_NE(text.find("   |-Destination Port : 54321\n"), std::string::npos);
  // The heading occurs first above the decoded fields and again in the dump, hence the 2. The 20
  // header bytes fill one row of 16 and leave 4 for the next, although the size given is 10.
  EXPECT_EQ(between(text, "\n\nIP Header\n", "UDP Header\n", 2),
            "    45 00 00 2E 1C 46 40 00 40 11 B1 E6 AC 10 0A 63         E....F@.@......c\n"
            "    AC 10 0A 0C                                             ....\n");
  // The dots that end the IP dump's last row are part of the delimiter, which picks the dump's UDP
  // heading over the one above the decoded fields.
  EXPECT_EQ(between(text, "....\nUDP Header\n", "Data Payload\n"),
            "    00 35 D4 31 00 1A FF FF                                 .5.1....\n");
  EXPECT_EQ(tail(text, kEmptyPayloadEnd.size()), kEmptyPayloadEnd);
}

TEST(UdpReport, NegativeAndExtremeSizesWriteNoPayload) {
  // 27 is one byte short of the 28 header bytes, the nearest size below an empty payload. Taking
  // 28 from INT_MIN or INT_MIN + 1 would overflow an int.
  for (int size : {-1, -5, INT_MIN, INT_MIN + 1, 0, 27}) {
    const std::string text = report(print_udp_packet, kUdpDatagram, size);
    EXPECT_EQ(tail(text, kEmptyPayloadEnd.size()), kEmptyPayloadEnd) << "size " << size;
  }
}

TEST(UdpReport, OptionsWidenTheIpDumpAndMoveTheUdpHeader) {
  // IHL 6: four option bytes (NOP NOP NOP EOL), then the UDP header at 24.
  const std::string text = report(print_udp_packet,
                                  "46 00 00 24 00 01 00 00 40 11 00 00 7F 00 00 01 7F 00 00 01"
                                  "01 01 01 00"
                                  "04 D2 16 2E 00 0C 12 34"
                                  "61 62 63 64",
                                  36);
  EXPECT_NE(text.find("   |-IP Header Length  : 6 DWORDS or 24 Bytes\n"), std::string::npos);
  // The bytes at offset 24 give 04 D2 = 1234, 16 2E = 5678, 00 0C = 12 and 12 34 = 4660. Reading
  // at a fixed offset of 20 would take the options 01 01 for the source port and print 257.
  EXPECT_NE(text.find("   |-Source Port      : 1234\n   |-Destination Port : 5678\n"
                      "   |-UDP Length       : 12\n   |-UDP Checksum     : 4660\n"),
            std::string::npos);
  // The dump covers 24 bytes, 16 and then 8, with the options ending the second row. Byte 7F is
  // expected as itself in the text column, not as a dot.
  EXPECT_EQ(between(text, "\n\nIP Header\n", "UDP Header\n", 2),
            "    46 00 00 24 00 01 00 00 40 11 00 00 7F 00 00 01         F..$....@...\x7f...\n"
            "    7F 00 00 01 01 01 01 00                                 \x7f.......\n");
  EXPECT_EQ(between(text, "Data Payload\n", kRule),
            "    61 62 63 64                                             abcd\n");
}

TEST(UdpReport, IhlZeroReadsTheUdpHeaderFromTheStart) {
  const std::string text = report(print_udp_packet,
                                  "40 00 00 1C 00 01 00 00 40 11 00 00 7F 00 00 01 7F 00 00 01"
                                  "02 03 04 05",
                                  24);
  // A header length of 0 leaves the IP dump without a row, so the two headings follow each other
  // directly.
  EXPECT_NE(text.find("\n\nIP Header\nUDP Header\n    40 00 00 1C 00 01 00 00"), std::string::npos);
  // Ports and length come from the IPv4 header's own first eight bytes.
  EXPECT_NE(text.find("   |-Source Port      : 16384\n   |-Destination Port : 28\n"
                      "   |-UDP Length       : 1\n   |-UDP Checksum     : 0\n"),
            std::string::npos);
  // The payload starts at 0 + 8, which leaves 24 - 8 = 16 bytes, exactly one full row.
  EXPECT_EQ(between(text, "Data Payload\n", kRule),
            "    40 11 00 00 7F 00 00 01 7F 00 00 01 02 03 04 05         @...\x7f...\x7f.......\n");
}

TEST(UdpReport, BytesBeyondTheTotalLengthAreDumpedAsPayload) {
  // Total length says 28, the UDP length says 8, yet 4 more bytes arrived.
  const std::string text = report(print_udp_packet,
                                  "45 00 00 1C 00 01 00 00 40 11 00 00 7F 00 00 01 7F 00 00 01"
                                  "00 35 00 35 00 08 00 00 7A 7A 7A 7A",
                                  32);
  EXPECT_EQ(between(text, "Data Payload\n", kRule),
            "    7A 7A 7A 7A                                             zzzz\n");
}

// --- TCP layout -----------------------------------------------------------

const char *const kTcpFlagLabels =
    "   |-Urgent Flag          : %d\n   |-Acknowledgement Flag : %d\n"
    "   |-Push Flag            : %d\n   |-Reset Flag           : %d\n"
    "   |-Synchronise Flag     : %d\n   |-Finish Flag          : %d\n";

TEST(TcpReport, FlagsComeFromTheLowSixBitsOfByte13) {
  struct {
    const char *byte13;
    // One character per flag in the order of the printed labels, urgent (bit 5) down to finish
    // (bit 0). For example 12 is 0001 0010, whose low six bits are 010010: acknowledgement and
    // synchronise. C0 sets just the two bits above them, so it prints as all zeros.
    const char *flags;
  } cases[] = {
      {"12", "010010"}, {"C0", "000000"}, {"3F", "111111"},
      {"20", "100000"}, {"01", "000001"}, {"FF", "111111"},
  };
  for (const auto &c : cases) {
    // The 50 that ends the literal is byte 12, a data offset of 5 and so a 20-byte header. The
    // spliced value lands on byte 13, and six zero bytes complete the header.
    const std::string hex = std::string(
                                "45 00 00 28 00 01 00 00 40 06 00 00 7F 00 00 01 7F 00 00 01"
                                "00 50 00 51 00 00 00 00 00 00 00 00 50") +
                            c.byte13 + "00 00 00 00 00 00";
    const std::string text = report(print_tcp_packet, hex.c_str(), 40);
    char expected[512];
    std::snprintf(expected, sizeof expected, kTcpFlagLabels, c.flags[0] - '0', c.flags[1] - '0',
                  c.flags[2] - '0', c.flags[3] - '0', c.flags[4] - '0', c.flags[5] - '0');
    // Searching for the six lines as one block checks their order as well as their values.
    EXPECT_NE(text.find(expected), std::string::npos) << "byte 13 = " << c.byte13 << "\n" << text;
  }
}

TEST(TcpReport, DataOffsetZeroDumpsNoHeaderAndPayloadFromTheIpHeaderEnd) {
  // The datagram stops 8 bytes into the TCP header. The data offset belongs at byte 20 + 12 = 32,
  // beyond those 28 bytes, and reads as 0 from the buffer. The payload then starts at 20 + 0 and
  // takes in the 8 bytes of ports and sequence number.
  const std::string text = report(print_tcp_packet,
                                  "45 00 00 1C 00 01 00 00 40 06 00 00 7F 00 00 01 7F 00 00 01"
                                  "00 50 00 51 00 00 00 07",
                                  28);
  EXPECT_NE(text.find("   |-Header Length      : 0 DWORDS or 0 BYTES\n"), std::string::npos);
  EXPECT_NE(text.find("TCP Header\nData Payload\n"
                      "    00 50 00 51 00 00 00 07                                 .P.Q....\n" +
                      kRule),
            std::string::npos);
}

TEST(TcpReport, MaximalHeadersStayInsideTheHeaderRegion) {
  // IHL 15 and data offset 15: 60 + 60 bytes of headers claimed by a datagram
  // of 20 bytes; the rest of the region reads as the zeros the buffer holds.
  const std::string text =
      report(print_tcp_packet, "4F 00 00 14 00 01 00 00 40 06 00 00 7F 00 00 01 7F 00 00 01", 20);
  EXPECT_NE(text.find("   |-IP Header Length  : 15 DWORDS or 60 Bytes\n"), std::string::npos);
  // After a 60-byte IP header the data offset is read at 60 + 12 = 72, where the buffer holds
  // zero.
  EXPECT_NE(text.find("   |-Header Length      : 0 DWORDS or 0 BYTES\n"), std::string::npos);
  EXPECT_EQ(tail(text, kEmptyPayloadEnd.size()), kEmptyPayloadEnd);
  // A full row is 77 characters: 60 up to the text column, 16 of text and a newline. The 60 header
  // bytes make three such rows and one of 12 bytes, which takes 60 + 12 + 1.
  EXPECT_EQ(between(text, "DATA Dump                         \nIP Header\n", "TCP Header\n").size(),
            77u * 3 + 61 + 12);
}

TEST(TcpReport, EmptyPayload) {
  // The bytes are those of the golden report with the size cut from 60 to 52, so the last 8 are in
  // the buffer but must not be dumped.
  const std::string text = report(print_tcp_packet, kTcpDatagram, 52);
  EXPECT_EQ(tail(text, kEmptyPayloadEnd.size()), kEmptyPayloadEnd);
}

// --- ICMP layout ----------------------------------------------------------

TEST(IcmpReport, TypeLineAnnotatesOnlyEchoReplyAndTimeExceeded) {
  struct {
    const char *type_code;
    const char *lines;
  } cases[] = {
      {"00 00", "   |-Type : 0  (ICMP Echo Reply)\n   |-Code : 0\n"},
      {"0B 00", "   |-Type : 11  (TTL Expired)\n   |-Code : 0\n"},
      {"0B 01", "   |-Type : 11  (TTL Expired)\n   |-Code : 1\n"},
      {"08 00", "   |-Type : 8\n   |-Code : 0\n"},
      {"03 03", "   |-Type : 3\n   |-Code : 3\n"},
      {"FF FF", "   |-Type : 255\n   |-Code : 255\n"},
  };
  for (const auto &c : cases) {
    // The checksum bytes F7 FF (63487) stay the same for every type and code, so the report is
    // expected to print the field as it arrived, whether or not it matches.
    const std::string hex =
        std::string("45 00 00 1C 00 01 00 00 40 01 00 00 7F 00 00 01 7F 00 00 01") + c.type_code +
        "F7 FF 00 00 00 00";
    const std::string text = report(print_icmp_packet, hex.c_str(), 28);
    // The match runs from the ICMP heading to the next section's, so an extra line or a note on
    // types 8, 3 or 255 would fail it.
    EXPECT_NE(text.find(std::string("\nICMP Header\n") + c.lines +
                        "   |-Checksum : 63487\n\nIP Header\n"),
              std::string::npos)
        << c.type_code << "\n"
        << text;
    EXPECT_EQ(tail(text, kEmptyPayloadEnd.size()), kEmptyPayloadEnd);
  }
}

}  // namespace
