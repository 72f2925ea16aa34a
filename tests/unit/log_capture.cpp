// SPDX-License-Identifier: BSD-2-Clause
// Test helpers: temporary-file capture of the log and of standard output, hex fixtures.
#include "log_capture.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "output/log_file.h"
#include "output/output.h"
#include "report/datagram.h"
#include "report/report.h"

namespace {

// Swaps a global destination for a temporary file, runs a function and returns the bytes it wrote.
// Both captures call output::write_waiting before the swap and again before undoing it, so that
// waiting output lands on the right side. The log is read back through its path, standard output
// through the stream itself, which is rewound here first. The other helpers turn hex fixtures into
// bytes and read golden files.
std::string drain(FILE *f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char chunk[4096];
  std::size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
  return text;
}

}  // namespace

TestLog open_test_log() {
  // mkdtemp replaces the six X in place, so this must be a writable array, and the path is built
  // only afterwards.
  char dir[] = "/tmp/udp_sniffer_log_XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  TestLog t{dir, std::string(dir) + "/log.txt", nullptr};
  t.log = log_file::open(t.path.c_str(), nullptr);
  EXPECT_NE(t.log, nullptr);
  return t;
}

void close_test_log(const TestLog &t) {
  if (t.log != nullptr) close(log_file::descriptor(t.log));
  unlink(t.path.c_str());
  // rmdir removes only an empty directory, so the log is unlinked first.
  rmdir(t.dir.c_str());
}

std::string capture_log(const std::function<void()> &f) {
  output::write_waiting();  // what an earlier test left goes where it belongs
  const TestLog t = open_test_log();
  LogStream *saved = logfile;
  logfile = t.log;
  f();
  output::write_waiting();
  logfile = saved;
  // Read before close_test_log unlinks the path.
  std::string text = file_bytes(t.path);
  close_test_log(t);
  return text;
}

std::string capture_stdout(const std::function<void()> &f) {
  FILE *tmp = std::tmpfile();
  EXPECT_NE(tmp, nullptr);
  std::fflush(stdout);
  FILE *saved = stdout;
  output::write_waiting();
  stdout = tmp;  // glibc lets the standard stream pointer be replaced
  f();
  output::write_waiting();
  stdout = saved;
  std::string text = drain(tmp);
  std::fclose(tmp);
  return text;
}

std::vector<unsigned char> hex_bytes(const char *text) {
  std::vector<unsigned char> bytes;
  int nibbles = 0;
  unsigned value = 0;
  for (const char *c = text; *c != '\0'; ++c) {
    unsigned digit;
    if (*c >= '0' && *c <= '9') {
      digit = static_cast<unsigned>(*c - '0');
    } else if (*c >= 'A' && *c <= 'F') {
      digit = static_cast<unsigned>(*c - 'A' + 10);
    } else if (*c >= 'a' && *c <= 'f') {
      digit = static_cast<unsigned>(*c - 'a' + 10);
    } else {
      // Skipped even between the two digits of one byte: "4 5" gives 0x45.
      continue;
    }
    // The high digit comes first: "1C" gives 1, then 1 * 16 + 12 = 28.
    value = value << 4 | digit;
    if (++nibbles == 2) {
      bytes.push_back(static_cast<unsigned char>(value));
      nibbles = 0;
      value = 0;
    }
  }
  EXPECT_EQ(nibbles, 0) << "odd number of hex digits in fixture";
  return bytes;
}

std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << "can't read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string golden(const char *name) { return file_bytes(std::string(GOLDEN_DIR) + "/" + name); }

std::vector<unsigned char> in_receive_buffer(const std::vector<unsigned char> &bytes) {
  std::vector<unsigned char> buffer(kMaxDatagram, 0);
  std::copy(bytes.begin(), bytes.end(), buffer.begin());
  return buffer;
}
