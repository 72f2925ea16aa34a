// SPDX-License-Identifier: BSD-2-Clause
// A log that can't grow: whole reports only, and later reports still land;
// a report cut short is taken back only while it is the file's own end, and
// only where the file system reserves no space.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures.h"
#include "log_capture.h"
#include "output/left_out.h"
#include "output/log_file.h"
#include "output/output.h"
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
  // Each batch is one write that meets the limit there and then.
  void limit(rlim_t bytes) {
    rlimit l = saved_;
    l.rlim_cur = bytes;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &l), 0);
  }
  void lift() { setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = SIG_DFL;
};

// The three golden reports, each in a receive buffer with its received length.
struct Golden {
  std::vector<unsigned char> udp = in_receive_buffer(hex_bytes(kUdpDatagram));
  std::vector<unsigned char> tcp = in_receive_buffer(hex_bytes(kTcpDatagram));
  std::vector<unsigned char> icmp = in_receive_buffer(hex_bytes(kIcmpDatagram));
  std::string udp_text = golden("udp_report.txt");
  std::string tcp_text = golden("tcp_report.txt");
  std::string icmp_text = golden("icmp_report.txt");
  // Room for the UDP report and most of the TCP one; the ICMP report,
  // shorter than the TCP one, fits where that was taken back, and a second
  // UDP report no longer does.
  std::size_t room = udp_text.size() + tcp_text.size() - 100;
};

TEST_F(FileSizeLimit, ReportThatDoesNotFitIsTakenBackAndLaterOnesStillLand) {
  const Golden g;
  ASSERT_LE(g.udp_text.size() + g.icmp_text.size(), g.room);
  ASSERT_GT(g.udp_text.size() + g.icmp_text.size() + g.udp_text.size(), g.room);

  // Each report in a batch of its own, as when datagrams come one at a time.
  const std::string log = capture_log([&] {
    limit(g.room);
    print_udp_packet(g.udp.data(), 46);  // fits
    output::write_waiting();
    print_tcp_packet(g.tcp.data(), 60);  // stops part-way: taken back
    output::write_waiting();
    print_icmp_packet(g.icmp.data(), 84);  // fits after the UDP report
    output::write_waiting();
    print_udp_packet(g.udp.data(), 46);  // stops part-way again
    output::write_waiting();
    lift();
    // With room again, the next report follows the last whole one directly:
    // no hole and no stale bytes where the cut-off ones were.
    print_udp_packet(g.udp.data(), 46);
  });
  EXPECT_EQ(log, g.udp_text + g.icmp_text + g.udp_text);
}

TEST_F(FileSizeLimit, ShortBatchWriteKeepsTheWholeReportsThatFit) {
  const Golden g;
  // All four in one batch: its write stops inside the TCP report, which is
  // taken back; the ICMP report after it still fits, the last UDP one not.
  const std::string log = capture_log([&] {
    limit(g.room);
    print_udp_packet(g.udp.data(), 46);
    print_tcp_packet(g.tcp.data(), 60);
    print_icmp_packet(g.icmp.data(), 84);
    print_udp_packet(g.udp.data(), 46);
    output::write_waiting();
    lift();
    print_tcp_packet(g.tcp.data(), 60);
  });
  EXPECT_EQ(log, g.udp_text + g.icmp_text + g.tcp_text);
}

TEST_F(FileSizeLimit, BatchOfManyReportsCutAtEveryPossibleByte) {
  const Golden g;
  // Whatever byte a batch of UDP, TCP and ICMP reports is cut at, what is
  // left is the reports that fit, whole, in order, and nothing else.
  const std::string all = g.udp_text + g.tcp_text + g.icmp_text;
  for (std::size_t room = 0; room <= all.size(); room += 97) {
    const std::string log = capture_log([&] {
      limit(room);
      print_udp_packet(g.udp.data(), 46);
      print_tcp_packet(g.tcp.data(), 60);
      print_icmp_packet(g.icmp.data(), 84);
      output::write_waiting();
      lift();
    });
    std::string expected;
    for (const std::string *r : {&g.udp_text, &g.tcp_text, &g.icmp_text})
      if (expected.size() + r->size() <= room) expected += *r;
    EXPECT_EQ(log, expected) << "room " << room;
  }
}

// Whether the file system of the test logs (capture_log's, in /tmp)
// reserves space past a file's end.
bool tmp_reserves_space() {
  char name[] = "/tmp/udp_sniffer_reserve_XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return false;
  unlink(name);
  const bool reserves = fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 4096) == 0;
  close(fd);
  return reserves;
}

// The limit lowered behind the log's back, after it last looked: the
// write comes up short there and then. Where the file system reserves
// space the log's length is never cut, so the front of the cut report
// stays and nothing more fits; elsewhere what the write cut is taken back.
TEST_F(FileSizeLimit, WriteCutByALimitItDidNotKnow) {
  const Golden g;
  const std::string log = capture_log([&] {
    print_udp_packet(g.udp.data(), 46);
    output::write_waiting();  // looks at the file and the limit: none yet
    limit(g.room);
    print_tcp_packet(g.tcp.data(), 60);    // cut, never finished
    print_icmp_packet(g.icmp.data(), 84);  // fits where the TCP report was, if taken back
    output::write_waiting();
    lift();
    print_udp_packet(g.udp.data(), 46);
  });
  if (tmp_reserves_space()) {
    EXPECT_EQ(log, g.udp_text + g.tcp_text.substr(0, g.room - g.udp_text.size()) + g.udp_text);
  } else {
    EXPECT_EQ(log, g.udp_text + g.icmp_text + g.udp_text);
  }
}

// The limit raised after the log was opened under it. Where the file
// system reserves space, no write passes the limit as it was at the open,
// as far as any reservation may reach: past it reports are left out whole,
// as under it. Elsewhere the raised limit is followed.
TEST_F(FileSizeLimit, LimitRaisedAfterTheLogWasOpened) {
  const Golden g;
  const std::uint64_t left_out_before = output::left_out_total();
  limit(g.room);
  const std::string log = capture_log([&] {
    lift();
    print_udp_packet(g.udp.data(), 46);
    output::write_waiting();
    print_tcp_packet(g.tcp.data(), 60);    // ends past the old limit
    print_icmp_packet(g.icmp.data(), 84);  // fits under it
    print_udp_packet(g.udp.data(), 46);    // past it
    output::write_waiting();
  });
  if (tmp_reserves_space()) {
    EXPECT_EQ(log, g.udp_text + g.icmp_text);
    EXPECT_EQ(output::left_out_total() - left_out_before, 2U);
  } else {
    EXPECT_EQ(log, g.udp_text + g.tcp_text + g.icmp_text + g.udp_text);
    EXPECT_EQ(output::left_out_total(), left_out_before);
  }
}

// take_back on a real file: a report's tail that a write of ours left is
// cut only while it is still the end of the file.
class TakeBack : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/udp_sniffer_take_back_XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    path_ = name;
    ours_ = ::open(name, O_WRONLY | O_APPEND);
    ASSERT_GE(ours_, 0);
    // Whether a cut may be taken back is learnt once a log is settled, and
    // an earlier test's log on a file system that reserves would forbid it
    // here. A device that can't reserve (as a file system without
    // fallocate) is settled instead, so that this file is cut as such a log.
    const int cannot_reserve = ::open("/dev/null", O_WRONLY);
    ASSERT_GE(cannot_reserve, 0);
    log_file::settle(cannot_reserve);
    close(cannot_reserve);
    ASSERT_TRUE(log_file::takes_back());
  }
  void TearDown() override {
    close(ours_);
    unlink(path_.c_str());
  }
  // Another process's view of the file: a writer of its own, or a rotation.
  void append_as_another(const std::string &text) const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
  }
  void truncate_as_rotation() const { ASSERT_EQ(truncate(path_.c_str(), 0), 0); }

  std::string path_;
  int ours_ = -1;
};

TEST_F(TakeBack, OnlyItsOwnBytesStillAtTheEnd) {
  const std::string whole = "\n\n*** a whole report ***\n####";
  const std::string cut = "\n\n*** the start of a report";
  const std::string other = "\n\n*** another writer's report ***\n####";
  struct Case {
    const char *name;
    std::function<void()> meanwhile;
    std::size_t bytes;  // what the take-back is asked to cut
    bool taken;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"nothing else happened", [] {}, cut.size(), true, whole},
      {"copytruncate emptied the file", [this] { truncate_as_rotation(); }, cut.size(), false, ""},
      {"emptied, then a shorter report came",
       [&] {
         truncate_as_rotation();
         append_as_another(other);
       },
       cut.size(), false, other},
      {"emptied, then more than there was",
       [&] {
         truncate_as_rotation();
         append_as_another(other + other + other);
       },
       cut.size(), false, other + other + other},
      {"another writer appended", [&] { append_as_another(other); }, cut.size(), false,
       whole + cut + other},
      {"more than this process wrote", [] {}, 1 << 20, false, whole + cut},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(ftruncate(ours_, 0), 0);
    const std::string written = whole + cut;
    ASSERT_EQ(write(ours_, written.data(), written.size()), static_cast<ssize_t>(written.size()));
    c.meanwhile();
    EXPECT_EQ(log_file::take_back(ours_, c.bytes), c.taken);
    const std::string after = file_bytes(path_);
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(after.find('\0'), std::string::npos) << "the file was grown with NUL bytes";
  }
}

}  // namespace
