// A log that can't grow: whole reports only, and later reports still land.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "report/report.h"

namespace {

// The datagrams behind the golden reports (see report_test.cpp).
constexpr const char *kUdpDatagram =
    "45 00 00 2E 1C 46 40 00 40 11 B1 E6 AC 10 0A 63 AC 10 0A 0C"
    "00 35 D4 31 00 1A FF FF"
    "48 65 6C 6C 6F 20 1F 7E 7F 80 81 FF 0A 00 41 42 43 44";

constexpr const char *kTcpDatagram =
    "45 00 00 3C 1C 46 40 00 40 06 B1 E6 AC 10 0A 63 AC 10 0A 0C"
    "01 BB C3 50 FF FF FF FF 00 00 00 01 80 12 72 10 FF FF 01 02"
    "02 04 05 B4 01 03 03 07 04 02 00 00"
    "47 45 54 20 2F 0D 0A 7E";

constexpr const char *kIcmpDatagram =
    "45 00 00 54 01 02 00 00 FF 01 FF FF 0A 00 00 01 C0 A8 64 FF"
    "00 00 F7 FF 00 01 00 02"
    "20 21 22 23 24 25 26 27 28 29 2A 2B 2C 2D 2E 2F"
    "30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F"
    "40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F"
    "50 51 52 53 54 55 56 57";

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
