// SPDX-License-Identifier: BSD-2-Clause
// The output's sizes follow the batch size: however small the reports, a
// flood's log is written one whole batch at a time. Built at more than one
// batch size (OUTPUT_BATCH_BYTES), so that a size that something else caps
// shows.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "capture/capture.h"
#include "log_capture.h"
#include "output/log_file.h"
#include "output/output.h"
#include "report/datagram.h"
#include "report/report.h"

namespace {

// The smallest report's datagram: IPv4 version 1, no header length, so
// that the ICMP header is read from byte 0 on and its type (16) has no
// note; protocol 1; every other byte zero; nothing received past the
// ICMP header.
std::vector<unsigned char> smallest_report_datagram() {
  std::vector<unsigned char> bytes(8, 0);
  bytes[0] = 0x10;
  auto buffer = in_receive_buffer(bytes);
  buffer[9] = 1;
  return buffer;
}

// The log of one datagram through the classifier; its status line goes
// to a capture of its own.
std::string log_of(const std::vector<unsigned char> &datagram, int size) {
  std::string log;
  (void)capture_stdout([&] { log = capture_log([&] { ProcessPacket(datagram.data(), size); }); });
  return log;
}

// Lengths of the reports in `log`, each ending with its closing rule.
std::vector<std::size_t> report_lengths(const std::string &log) {
  const std::string rule = "\n###########################################################";
  std::vector<std::size_t> lengths;
  std::size_t start = 0;
  for (std::size_t at; (at = log.find(rule, start)) != std::string::npos;) {
    lengths.push_back(at + rule.size() - start);
    start = at + rule.size();
  }
  return lengths;
}

TEST(BatchSize, SmallestReportIsTheOneNamed) {
  // Every value of byte 0 (version and header length), and for a header
  // length above 0 a transport byte with a note, one without and one of
  // two digits, for each report the classifier hands datagrams to;
  // everything else zero, which is one digit wherever a field is read, and
  // nothing received past the headers.
  std::size_t reports = 0;
  for (const Route &route : kRoutes) reports += route.report != nullptr ? 1 : 0;
  const std::string log = capture_log([] {
    for (const Route &route : kRoutes) {
      if (route.report == nullptr) continue;
      for (unsigned b0 = 0; b0 < 256; ++b0) {
        for (const unsigned char transport : {0, 1, 11, 16}) {
          std::vector<unsigned char> buffer(kMaxDatagram, 0);
          buffer[0] = static_cast<unsigned char>(b0);
          if ((b0 & 0x0F) != 0) buffer[(b0 & 0x0F) * 4] = transport;
          route.report(buffer.data(), 0);
        }
      }
    }
  });
  const auto lengths = report_lengths(log);
  ASSERT_EQ(lengths.size(), reports * 256 * 4);
  EXPECT_EQ(*std::min_element(lengths.begin(), lengths.end()), output::kSmallestReport);

  const auto smallest = smallest_report_datagram();
  EXPECT_EQ(log_of(smallest, 8).size(), output::kSmallestReport);
}

// Feeds `count` copies of a datagram the way the receive loop does while
// datagrams are queued, and returns the size of every write the log got,
// seen as the file's growth after each step.
std::vector<std::size_t> log_writes(const std::vector<unsigned char> &datagram, int size,
                                    long count) {
  const TestLog t = open_test_log();
  std::vector<std::size_t> writes;
  if (t.log == nullptr) return writes;
  LogStream *saved = logfile;
  logfile = t.log;
  off_t seen = 0;
  auto note_growth = [&] {
    const off_t end = lseek(log_file::descriptor(t.log), 0, SEEK_END);
    if (end != seen) writes.push_back(static_cast<std::size_t>(end - seen));
    seen = end;
  };
  (void)capture_stdout([&] {
    for (long i = 0; i < count; ++i) {
      if (output::full()) output::write_waiting();
      ProcessPacket(datagram.data(), size);
      note_growth();
    }
    output::write_waiting();
    note_growth();
  });
  logfile = saved;
  close_test_log(t);
  return writes;
}

TEST(BatchSize, LogWritesFollowTheBatchSize) {
  std::vector<unsigned char> large(28 + 1400, 0x41);
  std::copy_n(hex_bytes("45 00 05 94 00 01 00 00 40 11 00 00 7F 00 00 01 7F 00 00 01"
                        "30 39 27 0F 05 80 00 00")
                  .begin(),
              28, large.begin());
  struct Traffic {
    const char *name;
    std::vector<unsigned char> datagram;
    int size;
  };
  const Traffic traffic[] = {
      // The most reports and status lines a byte: what a count would cap.
      {"smallest reports", smallest_report_datagram(), 8},
      {"1,400-byte UDP payloads", in_receive_buffer(large), static_cast<int>(large.size())},
  };
  for (const Traffic &t : traffic) {
    SCOPED_TRACE(t.name);
    const std::string one = log_of(t.datagram, t.size);
    ASSERT_FALSE(one.empty());
    // A batch is written at the first report that takes it to kBatchBytes.
    const std::size_t reports = (output::kBatchBytes + one.size() - 1) / one.size();
    const std::size_t batch = reports * one.size();
    const auto writes = log_writes(t.datagram, t.size, static_cast<long>(3 * reports + 1));
    ASSERT_EQ(writes.size(), 4u) << "batch of " << output::kBatchBytes << " bytes";
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(writes[i], batch) << "write " << i;
    EXPECT_EQ(writes[3], one.size()) << "what was left at the end";
  }
}

}  // namespace
