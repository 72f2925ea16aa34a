// SPDX-License-Identifier: BSD-2-Clause
// A log that can't grow: whole reports only, and later reports still land.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "log_capture.h"
#include "report/report.h"

namespace {

// A file size limit makes a write stop part-way, the way a full disk does,
// without needing a filesystem of our own: the kernel stores what fits
// below the limit and fails the rest with EFBIG (SIGXFSZ ignored).
class FileSizeLimit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  void TearDown() override {
    lift();
    std::signal(SIGXFSZ, saved_handler_);
  }
  // Unbuffered, as the program sets the log, so that each report is one
  // write that meets the limit there and then.
  void limit(rlim_t bytes) {
    ASSERT_EQ(std::setvbuf(logfile, nullptr, _IONBF, 0), 0);
    rlimit l = saved_;
    l.rlim_cur = bytes;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &l), 0);
  }
  void lift() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = SIG_DFL;
};

TEST_F(FileSizeLimit, ReportThatDoesNotFitIsTakenBackAndLaterOnesStillLand) {
  const auto udp = in_receive_buffer(hex_bytes(kUdpDatagram));
  const auto tcp = in_receive_buffer(hex_bytes(kTcpDatagram));
  const auto icmp = in_receive_buffer(hex_bytes(kIcmpDatagram));
  const std::string udp_text = golden("udp_report.txt");
  const std::string tcp_text = golden("tcp_report.txt");
  const std::string icmp_text = golden("icmp_report.txt");
  // Room for the UDP report and most of the TCP one; the ICMP report, shorter
  // than the TCP one, fits where that was taken back.
  const std::size_t room = udp_text.size() + tcp_text.size() - 100;
  ASSERT_LE(udp_text.size() + icmp_text.size(), room);
  ASSERT_GT(udp_text.size() + icmp_text.size() + udp_text.size(), room);

  const std::string log = capture_log([&] {
    limit(room);
    print_udp_packet(udp.data(), 46);    // fits
    print_tcp_packet(tcp.data(), 60);    // stops part-way: taken back
    print_icmp_packet(icmp.data(), 84);  // fits after the UDP report
    print_udp_packet(udp.data(), 46);    // stops part-way again
    lift();
    // With room again, the next report follows the last whole one directly:
    // no hole and no stale bytes where the cut-off ones were.
    print_udp_packet(udp.data(), 46);
  });
  EXPECT_EQ(log, udp_text + icmp_text + udp_text);
}

}  // namespace
