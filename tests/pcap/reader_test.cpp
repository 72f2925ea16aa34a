// SPDX-License-Identifier: BSD-2-Clause
// The log reader on reports the monitor's own report code renders: each one
// back to the datagram's bytes, whatever its kind, in any size of pieces,
// and the rule for a datagram shorter than its headers.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../unit/fixtures.h"
#include "../unit/log_capture.h"
#include "capture/capture.h"
#include "pcap/log_reader.h"
#include "report/report.h"

namespace {

using Report = void (*)(const unsigned char *, int);

struct Record {
  std::vector<unsigned char> bytes;
  std::uint64_t line;
};

struct Seen {
  std::vector<Record> records;
  std::vector<std::string> skipped;
};

void on_record(void *context, const unsigned char *d, std::size_t n, std::uint64_t line) {
  static_cast<Seen *>(context)->records.push_back({{d, d + n}, line});
}

void on_skipped(void *context, std::uint64_t line, const char *why) {
  static_cast<Seen *>(context)->skipped.push_back("line " + std::to_string(line) + ": " + why);
}

// The log read back, fed in pieces of `piece` bytes.
Seen read_back(const std::string &log, std::size_t piece = 1 << 20) {
  Seen seen;
  pcap_log::Reader *r = pcap_log::new_reader({&seen, on_record, on_skipped});
  for (std::size_t at = 0; at < log.size(); at += piece)
    pcap_log::feed(r, log.data() + at, std::min(piece, log.size() - at));
  pcap_log::finish(r);
  pcap_log::delete_reader(r);
  return seen;
}

std::string render(Report op, const std::vector<unsigned char> &datagram, int size) {
  const auto buffer = in_receive_buffer(datagram);
  return capture_log([&] { op(buffer.data(), size); });
}

struct RoundTrip {
  const char *name;
  Report op;
  const char *datagram;  // the bytes received
  int size;              // the received length
  const char *record;    // what the record holds, when not the bytes received
};

// TCP and ICMP reports, which the capture socket never gets, and the
// layouts that move the dump blocks' boundaries.
const RoundTrip kRoundTrips[] = {
    {"udp", print_udp_packet, kUdpDatagram, 46, nullptr},
    {"tcp_syn_ack_with_options", print_tcp_packet, kTcpDatagram, 60, nullptr},
    {"icmp_echo_reply", print_icmp_packet, kIcmpDatagram, 84, nullptr},
    {"tcp_every_flag_no_payload", print_tcp_packet,
     "45 00 00 28 00 07 00 00 40 06 00 00 0A 00 00 01 0A 00 00 02"
     "C3 50 00 50 00 00 00 01 80 00 00 00 50 3F FF FF 12 34 00 09",
     40, nullptr},
    // Data offset 0: an empty TCP header dump; the fields come from the
    // payload dump's bytes.
    {"tcp_data_offset_0", print_tcp_packet,
     "45 00 00 2C 00 07 00 00 40 06 00 00 0A 00 00 01 0A 00 00 02"
     "00 16 D4 31 00 00 00 09 00 00 00 00 00 C1 01 00 AB CD 00 00 61 62 63 64",
     44, nullptr},
    {"icmp_ttl_expired_code_1", print_icmp_packet,
     "45 C0 00 38 00 01 00 00 40 01 00 00 0A 00 00 01 0A 00 00 02"
     "0B 01 12 34 00 00 00 00"
     "45 00 00 1C 00 02 00 00 01 11 00 00 0A 00 00 02 0A 00 00 03 30 39 00 35 00 08 00 00",
     56, nullptr},
    {"icmp_echo_request_no_note", print_icmp_packet,
     "45 00 00 1C 00 01 00 00 40 01 00 00 7F 00 00 01 7F 00 00 01 08 00 F7 FF 00 00 00 00", 28,
     nullptr},
    {"udp_ihl6_options", print_udp_packet,
     "46 00 00 23 00 01 00 00 40 11 00 00 7F 00 00 01 7F 00 00 01 94 04 00 00"
     "9C 40 00 35 00 0B 00 00 41 42 43",
     35, nullptr},
    {"udp_ihl15_options", print_udp_packet,
     "4F 00 00 44 00 01 00 00 40 11 00 00 7F 00 00 01 7F 00 00 01"
     "01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01"
     "01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 01 00"
     "9C 40 00 35 00 08 00 00",
     68, nullptr},
    {"udp_empty_payload", print_udp_packet,
     "45 00 00 1C 00 01 00 00 40 11 00 00 7F 00 00 01 7F 00 00 01 9C 40 00 35 00 08 00 00", 28,
     nullptr},
    // Shorter than its headers: the UDP header dump shows zeros for the four
    // bytes that never arrived, and the record ends at the total length.
    {"udp_header_cut_after_4_bytes", print_udp_packet,
     "45 00 00 18 00 01 00 00 40 11 00 00 7F 00 00 01 7F 00 00 01 9C 40 00 35", 24, nullptr},
    {"ipv4_header_alone", print_udp_packet,
     "45 00 00 14 00 01 00 00 40 11 00 00 7F 00 00 01 7F 00 00 01", 20, nullptr},
    {"tcp_header_cut_after_10_bytes", print_tcp_packet,
     "45 00 00 1E 00 01 00 00 40 06 00 00 7F 00 00 01 7F 00 00 01 00 50 C3 50 00 00 00 01 00 00",
     30, nullptr},
    // A total length below the header bytes that did arrive (not zeros):
    // every dumped byte is the datagram's.
    {"total_length_below_whole_headers", print_udp_packet,
     "45 00 00 14 00 01 00 00 40 11 00 00 7F 00 00 01 7F 00 00 01 9C 40 00 35 00 08 00 01", 28,
     nullptr},
    // What the rule can't tell: trailing zero bytes that did arrive look
    // like bytes that didn't, and the record ends at the total length.
    {"zero_checksum_past_total_length", print_udp_packet,
     "45 00 00 1A 00 01 00 00 40 11 00 00 7F 00 00 01 7F 00 00 01 9C 40 00 35 00 08 00 00", 28,
     "45 00 00 1A 00 01 00 00 40 11 00 00 7F 00 00 01 7F 00 00 01 9C 40 00 35 00 08"},
};

TEST(ReadBack, EachReportGivesItsDatagram) {
  for (const RoundTrip &c : kRoundTrips) {
    SCOPED_TRACE(c.name);
    const auto datagram = hex_bytes(c.datagram);
    ASSERT_EQ(datagram.size(), static_cast<std::size_t>(c.size));
    const std::string log = render(c.op, datagram, c.size);
    const Seen seen = read_back(log);
    EXPECT_EQ(seen.skipped, std::vector<std::string>{});
    ASSERT_EQ(seen.records.size(), 1u);
    EXPECT_EQ(seen.records[0].bytes, c.record != nullptr ? hex_bytes(c.record) : datagram);
    EXPECT_EQ(seen.records[0].line, 3u);  // the banner's, after the log's two empty lines
  }
}

// Every report the classifier hands datagrams to, taken from its route
// table, so that a report kind routed there fails here until it is read.
TEST(ReadBack, EveryRoutedReportKind) {
  for (const Route &route : kRoutes) {
    if (route.report == nullptr) continue;
    SCOPED_TRACE(route.protocol);
    // 20 bytes of IPv4 header, 20 of a transport header (a TCP data offset
    // of 5 words at byte 32) and 4 of payload.
    auto datagram = hex_bytes(
        "45 00 00 2C 00 01 00 00 40 00 00 00 7F 00 00 01 7F 00 00 02"
        "9C 40 00 35 00 00 00 01 00 00 00 00 50 18 01 00 00 00 00 00 61 62 63 64");
    datagram[9] = static_cast<unsigned char>(route.protocol);
    const Seen seen = read_back(render(route.report, datagram, 44));
    EXPECT_EQ(seen.skipped, std::vector<std::string>{});
    ASSERT_EQ(seen.records.size(), 1u);
    EXPECT_EQ(seen.records[0].bytes, datagram);
  }
}

TEST(ReadBack, EveryByteValueInThePayload) {
  std::vector<unsigned char> d = hex_bytes(
      "45 00 01 1C 00 01 00 00 40 11 00 00 7F 00 00 01 7F 00 00 01 9C 40 00 35 01 08 00 00");
  for (unsigned b = 0; b < 256; ++b) d.push_back(static_cast<unsigned char>(b));
  const Seen seen = read_back(render(print_udp_packet, d, static_cast<int>(d.size())));
  EXPECT_EQ(seen.skipped, std::vector<std::string>{});
  ASSERT_EQ(seen.records.size(), 1u);
  EXPECT_EQ(seen.records[0].bytes, d);
}

// A line cut between two pieces of input is the same line: every piece
// size, across the banner, the field lines, full and short dump lines.
TEST(ReadBack, PiecesOfAnySizeGiveTheSameRecords) {
  const auto udp = hex_bytes(kUdpDatagram);
  const auto tcp = hex_bytes(kTcpDatagram);
  const auto icmp = hex_bytes(kIcmpDatagram);
  const std::string log = render(print_udp_packet, udp, 46) + render(print_tcp_packet, tcp, 60) +
                          render(print_icmp_packet, icmp, 84);
  const Seen whole = read_back(log);
  ASSERT_EQ(whole.records.size(), 3u);
  EXPECT_EQ(whole.records[1].bytes, tcp);
  EXPECT_EQ(whole.records[2].bytes, icmp);
  for (std::size_t piece = 1; piece <= 160; ++piece) {
    SCOPED_TRACE(piece);
    const Seen seen = read_back(log, piece);
    EXPECT_EQ(seen.skipped, whole.skipped);
    ASSERT_EQ(seen.records.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(seen.records[i].bytes, whole.records[i].bytes);
      EXPECT_EQ(seen.records[i].line, whole.records[i].line);
    }
  }
}

// Following a live log: its last report ends with the closing rule and no
// line feed, and is taken as soon as the reader has caught up with it; a
// rule not yet whole waits for the rest.
TEST(ReadBack, CaughtUpTakesTheLastReportAtItsRule) {
  const std::string report = render(print_udp_packet, hex_bytes(kUdpDatagram), 46);
  Seen seen;
  pcap_log::Reader *r = pcap_log::new_reader({&seen, on_record, on_skipped});
  const std::size_t half_rule = report.size() - 30;
  pcap_log::feed(r, report.data(), half_rule);
  pcap_log::caught_up(r);
  EXPECT_EQ(seen.records.size(), 0u);
  pcap_log::feed(r, report.data() + half_rule, report.size() - half_rule);
  pcap_log::caught_up(r);
  ASSERT_EQ(seen.records.size(), 1u);
  pcap_log::caught_up(r);
  pcap_log::feed(r, report.data(), report.size());  // the next report, from its "\n\n"
  pcap_log::caught_up(r);
  ASSERT_EQ(seen.records.size(), 2u);
  // The report's 30 lines after its banner, an empty line, then the banner.
  EXPECT_EQ(seen.records[1].line, seen.records[0].line + 31);
  pcap_log::finish(r);
  EXPECT_EQ(seen.records.size(), 2u);
  EXPECT_EQ(seen.skipped, std::vector<std::string>{});

  // Truncated under a report it was reading: that one is cut short, and the
  // lines count from the top again.
  const std::string log = report + report;
  pcap_log::feed(r, log.data(), report.size() + 200);
  pcap_log::restart(r);
  pcap_log::feed(r, log.data(), log.size());
  pcap_log::finish(r);
  pcap_log::delete_reader(r);
  ASSERT_EQ(seen.records.size(), 5u);
  EXPECT_EQ(seen.records[4].line, seen.records[1].line);
  EXPECT_EQ(seen.skipped,
            std::vector<std::string>{"line 34: report cut short: the log was truncated"});
}

}  // namespace
