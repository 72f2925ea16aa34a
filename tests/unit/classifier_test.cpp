// SPDX-License-Identifier: BSD-2-Clause
// Classifier: counters per protocol byte, which report runs, and the status line after it.
#include <climits>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "capture/capture.h"
#include "fixtures.h"
#include "log_capture.h"
#include "output/log_file.h"
#include "output/output.h"
#include "report/report.h"

namespace {

// Runs hand-built 28-byte IPv4 datagrams through ProcessPacket and checks the two things it
// produces: the report in the log and the status line on standard output. The tallies are globals
// that outlive a call, so the fixture zeroes them before a test, and a test that runs several
// independent cases must zero them again itself. Expected status lines come from the helper
// status_line, which is itself checked against literal text. Tests that swap the global logfile or
// stdout put the old value back before making their comparisons.
class Classifier : public ::testing::Test {
 protected:
  void SetUp() override { tcp = udp = icmp = igmp = others = total = 0; }

  // A 28-byte datagram whose protocol byte is `protocol`, in a receive buffer.
  static std::vector<unsigned char> datagram(unsigned protocol) {
    auto bytes = hex_bytes(
        "45 00 00 1C 00 01 00 00 40 00 00 00 7F 00 00 01 7F 00 00 01"
        "00 35 00 35 00 08 00 00");
    // Offset 9 of the IPv4 header is the protocol field, which the hex text leaves as 00. The
    // header checksum stays zero whatever is put here, and the cast keeps the low eight bits, so
    // 255 is the largest usable value.
    bytes[9] = static_cast<unsigned char>(protocol);
    return in_receive_buffer(bytes);
  }
};

TEST_F(Classifier, FirstUdpDatagramStatusLine) {
  const auto buffer = datagram(17);
  std::string log;
  const std::string out =
      capture_stdout([&] { log = capture_log([&] { ProcessPacket(buffer.data(), 28); }); });
  EXPECT_EQ(out, "TCP : 0   UDP : 1   ICMP : 0   IGMP : 0   Others : 0   Total : 1\r");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(log.rfind("\n\n***********************UDP Packet*************************\n", 0), 0u);
}

// The tests' status line, which the other cases take, is the hand-written one.
TEST(StatusLineModel, IsTheHandWrittenLine) {
  EXPECT_EQ(status_line({.udp = 1, .total = 1}),
            "TCP : 0   UDP : 1   ICMP : 0   IGMP : 0   Others : 0   Total : 1\r");
  // Different values in the fields make a swapped pair visible, and they also fix the positional
  // order as TCP, UDP, ICMP, IGMP, others, total.
  EXPECT_EQ(status_line({2, 3, 4, 5, 6, 20}),
            "TCP : 2   UDP : 3   ICMP : 4   IGMP : 5   Others : 6   Total : 20\r");
}

TEST_F(Classifier, EachProtocolByteGoesToItsCounterAndReport) {
  struct {
    unsigned protocol;
    std::string status;
    const char *banner;  // nullptr: no report at all
  } cases[] = {
      {1, status_line({.icmp = 1, .total = 1}), "ICMP Packet"},
      {2, status_line({.igmp = 1, .total = 1}), nullptr},
      {6, status_line({.tcp = 1, .total = 1}), "TCP Packet"},
      {17, status_line({.udp = 1, .total = 1}), "UDP Packet"},
      {0, status_line({.others = 1, .total = 1}), nullptr},
      {50, status_line({.others = 1, .total = 1}), nullptr},
      {255, status_line({.others = 1, .total = 1}), nullptr},
  };
  for (const auto &c : cases) {
    // GoogleTest calls SetUp once per test, not per row; without this call the second row would
    // already show a total of 2.
    SetUp();
    const auto buffer = datagram(c.protocol);
    std::string log;
    const std::string out =
        capture_stdout([&] { log = capture_log([&] { ProcessPacket(buffer.data(), 28); }); });
    EXPECT_EQ(out, c.status) << "protocol " << c.protocol;
    if (c.banner == nullptr) {
      EXPECT_EQ(log, "") << "protocol " << c.protocol;
    } else {
      // Two newlines and 23 asterisks come before the protocol's name, which puts it at index 25.
      EXPECT_EQ(log.find(c.banner), 25u) << "protocol " << c.protocol;
      EXPECT_EQ(log.find("Packet*"), log.rfind("Packet*")) << "exactly one report";
    }
  }
}

TEST_F(Classifier, OneStatusLinePerCallWithRunningCounts) {
  const unsigned sequence[] = {17, 6, 2, 17, 1, 99, 17};
  std::string out = capture_stdout([&] {
    (void)capture_log([&] {
      // The temporary vector lives until the end of the full expression, so its data stays valid
      // throughout the call.
      for (unsigned protocol : sequence) ProcessPacket(datagram(protocol).data(), 28);
    });
  });
  EXPECT_EQ(out,
            status_line({.udp = 1, .total = 1}) + status_line({.tcp = 1, .udp = 1, .total = 2}) +
                status_line({.tcp = 1, .udp = 1, .igmp = 1, .total = 3}) +
                status_line({.tcp = 1, .udp = 2, .igmp = 1, .total = 4}) +
                status_line({.tcp = 1, .udp = 2, .icmp = 1, .igmp = 1, .total = 5}) +
                status_line({.tcp = 1, .udp = 2, .icmp = 1, .igmp = 1, .others = 1, .total = 6}) +
                status_line({.tcp = 1, .udp = 3, .icmp = 1, .igmp = 1, .others = 1, .total = 7}));
}

TEST_F(Classifier, ReportIsWholeBeforeTheStatusLineThatCountsIt) {
  // The log and standard output share one stream here, so their bytes land
  // in the order the classifier writes them.
  const TestLog t = open_test_log();
  ASSERT_NE(t.log, nullptr);
  // The duplicate lets fclose below close this stream without closing the log's own descriptor.
  FILE *shared = fdopen(dup(log_file::descriptor(t.log)), "a");
  ASSERT_NE(shared, nullptr);
  // Unbuffered, so that a status line reaches the file when it is printed; held in a stdio buffer
  // it could land after later log bytes.
  std::setvbuf(shared, nullptr, _IONBF, 0);
  LogStream *saved_log = logfile;
  FILE *saved_out = stdout;
  logfile = t.log;
  stdout = shared;
  ProcessPacket(datagram(17).data(), 28);
  ProcessPacket(datagram(2).data(), 28);
  // Must come before the globals are restored and the file is read.
  output::write_waiting();
  stdout = saved_out;
  logfile = saved_log;
  std::fclose(shared);
  const std::string text = file_bytes(t.path);
  close_test_log(t);
  const std::string first_status = status_line({.udp = 1, .total = 1});
  const std::string second_status = status_line({.udp = 1, .igmp = 1, .total = 2});
  const std::string rule = "\n###########################################################";
  EXPECT_EQ(text.rfind("\n\n***********************UDP Packet", 0), 0u);
  // Protocol 2 adds a status line but no report, so both status lines follow the first report's
  // closing rule directly. Were the text shorter than this tail, the unsigned subtraction would
  // wrap and substr would throw, failing the test.
  EXPECT_EQ(text.substr(text.size() - first_status.size() - second_status.size() - rule.size()),
            rule + first_status + second_status);
}

TEST_F(Classifier, CountersGoPastTheSigned32BitRange) {
  udp = INT_MAX;
  total = INT_MAX;
  others = INT_MAX - 1;
  const auto buffer = datagram(17);
  std::string out =
      capture_stdout([&] { (void)capture_log([&] { ProcessPacket(buffer.data(), 28); }); });
  // The total is INT_MAX + 1, not the sum of the counters, so it is counted separately.
  EXPECT_EQ(out, status_line({.udp = 2147483648, .others = 2147483646, .total = 2147483648}));
  // One more TCP packet takes this past the unsigned 32-bit maximum, and the total to the largest
  // signed 64-bit value. The udp and others counts carry over from the first half.
  tcp = 4294967295;
  total = 9223372036854775806;
  out = capture_stdout([&] { (void)capture_log([&] { ProcessPacket(datagram(6).data(), 28); }); });
  EXPECT_EQ(out, status_line({.tcp = 4294967296,
                              .udp = 2147483648,
                              .others = 2147483646,
                              .total = 9223372036854775807}));
}

TEST_F(Classifier, NoLogMeansNoReportButTheTallyGoesOn) {
  LogStream *saved = logfile;
  logfile = nullptr;
  const std::string out = capture_stdout([&] { ProcessPacket(datagram(17).data(), 28); });
  logfile = saved;
  EXPECT_EQ(out, status_line({.udp = 1, .total = 1}));
}

}  // namespace
