// SPDX-License-Identifier: BSD-2-Clause
// Classifier: counters per protocol byte, which report runs, and the status line after it.
#include <climits>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "capture/capture.h"
#include "log_capture.h"
#include "output/log_file.h"
#include "output/output.h"
#include "report/report.h"

namespace {

// Runs hand-built IPv4 datagrams through ProcessPacket and compares the exact status line on
// standard output and the report in the log. The counters are globals that outlive a test, so
// SetUp zeroes them before each one. Most tests wrap the call in two captures, the log inside
// standard output, so that both results of one call can be checked. Two tests swap the global
// logfile themselves, and one of these swaps stdout too; they put the saved pointers back before
// checking the results.
class Classifier : public ::testing::Test {
 protected:
  void SetUp() override { tcp = udp = icmp = igmp = others = total = 0; }

  // A 28-byte datagram whose protocol byte is `protocol`, in a receive buffer.
  static std::vector<unsigned char> datagram(unsigned protocol) {
    // Header length 5 words (20 bytes) and total length 0x001C = 28, which leaves 8 bytes after
    // the IPv4 header. Byte 9, zero here, is the protocol field filled in below.
    auto bytes = hex_bytes(
        "45 00 00 1C 00 01 00 00 40 00 00 00 7F 00 00 01 7F 00 00 01"
        "00 35 00 35 00 08 00 00");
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
  // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
  // check.
  EXPECT_EQ(log.rfind("\n\n***********************UDP Packet*************************\n", 0), 0u);
}

TEST_F(Classifier, EachProtocolByteGoesToItsCounterAndReport) {
  struct {
    unsigned protocol;
    const char *status;
    const char *banner;  // nullptr: no report at all
  } cases[] = {
      {1, "TCP : 0   UDP : 0   ICMP : 1   IGMP : 0   Others : 0   Total : 1\r", "ICMP Packet"},
      {2, "TCP : 0   UDP : 0   ICMP : 0   IGMP : 1   Others : 0   Total : 1\r", nullptr},
      {6, "TCP : 1   UDP : 0   ICMP : 0   IGMP : 0   Others : 0   Total : 1\r", "TCP Packet"},
      {17, "TCP : 0   UDP : 1   ICMP : 0   IGMP : 0   Others : 0   Total : 1\r", "UDP Packet"},
      {0, "TCP : 0   UDP : 0   ICMP : 0   IGMP : 0   Others : 1   Total : 1\r", nullptr},
      {50, "TCP : 0   UDP : 0   ICMP : 0   IGMP : 0   Others : 1   Total : 1\r", nullptr},
      {255, "TCP : 0   UDP : 0   ICMP : 0   IGMP : 0   Others : 1   Total : 1\r", nullptr},
  };
  for (const auto &c : cases) {
    // The framework runs SetUp once per test, not once per case; without this call the second case
    // would already show a Total of 2.
    SetUp();
    const auto buffer = datagram(c.protocol);
    std::string log;
    const std::string out =
        capture_stdout([&] { log = capture_log([&] { ProcessPacket(buffer.data(), 28); }); });
    EXPECT_EQ(out, c.status) << "protocol " << c.protocol;
    if (c.banner == nullptr) {
      EXPECT_EQ(log, "") << "protocol " << c.protocol;
    } else {
      // The banner's title follows two line feeds and 23 asterisks: 2 + 23 = 25.
      EXPECT_EQ(log.find(c.banner), 25u) << "protocol " << c.protocol;
      // The first and last match coincide only when the text doesn't occur twice.
      EXPECT_EQ(log.find("Packet*"), log.rfind("Packet*")) << "exactly one report";
    }
  }
}

TEST_F(Classifier, OneStatusLinePerCallWithRunningCounts) {
  // No reset between these, so each line carries the earlier counts: 17 comes three times and
  // takes UDP to 3, while 99 has no counter of its own and goes to Others.
  const unsigned sequence[] = {17, 6, 2, 17, 1, 99, 17};
  std::string out = capture_stdout([&] {
    (void)capture_log([&] {
      // The temporary vector lives until the end of the full expression, so its pointer stays
      // valid throughout the call.
      for (unsigned protocol : sequence) ProcessPacket(datagram(protocol).data(), 28);
    });
  });
  EXPECT_EQ(out,
            "TCP : 0   UDP : 1   ICMP : 0   IGMP : 0   Others : 0   Total : 1\r"
            "TCP : 1   UDP : 1   ICMP : 0   IGMP : 0   Others : 0   Total : 2\r"
            "TCP : 1   UDP : 1   ICMP : 0   IGMP : 1   Others : 0   Total : 3\r"
            "TCP : 1   UDP : 2   ICMP : 0   IGMP : 1   Others : 0   Total : 4\r"
            "TCP : 1   UDP : 2   ICMP : 1   IGMP : 1   Others : 0   Total : 5\r"
            "TCP : 1   UDP : 2   ICMP : 1   IGMP : 1   Others : 1   Total : 6\r"
            "TCP : 1   UDP : 3   ICMP : 1   IGMP : 1   Others : 1   Total : 7\r");
}

TEST_F(Classifier, ReportIsWholeBeforeTheStatusLineThatCountsIt) {
  // The log and standard output share one stream here, so their bytes land
  // in the order the classifier writes them.
  const TestLog t = open_test_log();
  ASSERT_NE(t.log, nullptr);
  // A duplicate descriptor shares the file offset with the log's own, and fclose on this stream
  // leaves the log's descriptor open.
  FILE *shared = fdopen(dup(log_file::descriptor(t.log)), "a");
  ASSERT_NE(shared, nullptr);
  // Unbuffered, so that what is written to this stream reaches the file at once and not at fclose.
  std::setvbuf(shared, nullptr, _IONBF, 0);
  LogStream *saved_log = logfile;
  FILE *saved_out = stdout;
  logfile = t.log;
  stdout = shared;
  ProcessPacket(datagram(17).data(), 28);
  ProcessPacket(datagram(2).data(), 28);
  // Output may still be waiting in the batch; it has to go out while logfile and stdout both point
  // at the test file.
  output::write_waiting();
  stdout = saved_out;
  logfile = saved_log;
  std::fclose(shared);
  const std::string text = file_bytes(t.path);
  close_test_log(t);
  const std::string first_status =
      "TCP : 0   UDP : 1   ICMP : 0   IGMP : 0   Others : 0   Total : 1\r";
  const std::string second_status =
      "TCP : 0   UDP : 1   ICMP : 0   IGMP : 1   Others : 0   Total : 2\r";
  const std::string rule = "\n###########################################################";
  EXPECT_EQ(text.rfind("\n\n***********************UDP Packet", 0), 0u);
  // Protocol 2 gets no report, so the file must end with the first report's closing rule and then
  // both status lines back to back.
  EXPECT_EQ(text.substr(text.size() - first_status.size() - second_status.size() - rule.size()),
            rule + first_status + second_status);
}

TEST_F(Classifier, CountersGoPastTheSigned32BitRange) {
  // One UDP datagram takes udp and total from 2147483647 to 2147483648; others starts one lower
  // and must stay at 2147483646.
  udp = INT_MAX;
  total = INT_MAX;
  others = INT_MAX - 1;
  const auto buffer = datagram(17);
  std::string out =
      capture_stdout([&] { (void)capture_log([&] { ProcessPacket(buffer.data(), 28); }); });
  EXPECT_EQ(out,
            "TCP : 0   UDP : 2147483648   ICMP : 0   IGMP : 0   Others : 2147483646   Total : "
            "2147483648\r");
  // The next step takes tcp past the unsigned 32-bit range, to 4294967296, and total to
  // 9223372036854775807, the largest signed 64-bit value. The udp and others counts carry over
  // from the first half.
  tcp = 4294967295;
  total = 9223372036854775806;
  out = capture_stdout([&] { (void)capture_log([&] { ProcessPacket(datagram(6).data(), 28); }); });
  EXPECT_EQ(out,
            "TCP : 4294967296   UDP : 2147483648   ICMP : 0   IGMP : 0   Others : 2147483646   "
            "Total : 9223372036854775807\r");
}

TEST_F(Classifier, NoLogMeansNoReportButTheTallyGoesOn) {
  LogStream *saved = logfile;
  // With a null logfile print_udp_packet returns before it builds anything, so the status line is
  // the only output left to check.
  logfile = nullptr;
  const std::string out = capture_stdout([&] { ProcessPacket(datagram(17).data(), 28); });
  logfile = saved;
  EXPECT_EQ(out, "TCP : 0   UDP : 1   ICMP : 0   IGMP : 0   Others : 0   Total : 1\r");
}

}  // namespace
