// SPDX-License-Identifier: BSD-2-Clause
// ProcessPacket per datagram, with the log and standard output going to
// /dev/null, so what is measured is classifying, formatting and the writes'
// system calls, not a file system.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "capture/capture.h"
#include "output/log_file.h"
#include "output/output.h"
#include "report/datagram.h"
#include "report/report.h"

namespace {

// Bytes of the log that one ProcessPacket of `buffer` gives: one report
// written to a log of its own, opened as the program opens its log.
long long report_bytes(const unsigned char *buffer, int size) {
  char dir[] = "/tmp/format_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return -1;
  const std::string path = std::string(dir) + "/log.txt";
  LogStream *saved_log = logfile;
  FILE *saved_stdout = stdout;
  LogStream *log = log_file::open(path.c_str(), nullptr);
  FILE *out = std::fopen("/dev/null", "w");
  long long bytes = -1;
  if (log != nullptr && out != nullptr) {
    logfile = log;
    stdout = out;
    ProcessPacket(buffer, size);
    output::write_waiting();
    bytes = lseek(log_file::descriptor(log), 0, SEEK_END);
  }
  stdout = saved_stdout;
  logfile = saved_log;
  if (out != nullptr) std::fclose(out);
  if (log != nullptr) close(log_file::descriptor(log));
  unlink(path.c_str());
  rmdir(dir);
  return bytes;
}

// A datagram laid out as the receive loop lays it out: at the front of a
// zero-filled buffer of kMaxDatagram.
std::vector<unsigned char> make_datagram(unsigned protocol, unsigned transport_header,
                                         unsigned payload) {
  std::vector<unsigned char> b(kMaxDatagram, 0);
  const unsigned total_len = 20 + transport_header + payload;
  const unsigned char ip[20] = {0x45,
                                0x00,
                                static_cast<unsigned char>(total_len >> 8),
                                static_cast<unsigned char>(total_len),
                                0xA9,
                                0x59,
                                0x40,
                                0x00,
                                0x40,
                                static_cast<unsigned char>(protocol),
                                0x93,
                                0x6A,
                                0x7F,
                                0x00,
                                0x00,
                                0x01,
                                0x7F,
                                0x00,
                                0x00,
                                0x01};
  std::memcpy(b.data(), ip, sizeof ip);
  unsigned char *t = b.data() + 20;
  t[0] = 0xBB, t[1] = 0x6C, t[2] = 0x27, t[3] = 0x0F;  // ports 47980 -> 9999
  if (protocol == 17) {
    t[4] = static_cast<unsigned char>((8 + payload) >> 8);
    t[5] = static_cast<unsigned char>(8 + payload);
  } else {
    t[12] = static_cast<unsigned char>((transport_header / 4) << 4);
    t[13] = 0x18;  // PSH, ACK
  }
  // A payload with every byte value, printable or not.
  for (unsigned i = 0; i < payload; ++i)
    t[transport_header + i] = static_cast<unsigned char>(i * 7);
  return b;
}

void run(benchmark::State &state, unsigned protocol, unsigned transport_header) {
  const auto payload = static_cast<unsigned>(state.range(0));
  const auto buffer = make_datagram(protocol, transport_header, payload);
  const int size = static_cast<int>(20 + transport_header + payload);

  const long long bytes_per_report = report_bytes(buffer.data(), size);

  // The log is one of its own, opened as the monitor opens it and emptied
  // whenever it passes 64 MiB, as a rotation empties it; standard output
  // goes to /dev/null, fully buffered as the monitor's is. Every batch and
  // every run of status lines is the write it is in the monitor.
  static char stdout_buffer[1 << 16];
  LogStream *saved_log = logfile;
  FILE *saved_stdout = stdout;
  char dir[] = "/tmp/format_bench_XXXXXX";
  const bool made = mkdtemp(dir) != nullptr;
  const std::string path = std::string(dir) + "/log.txt";
  LogStream *log = made ? log_file::open(path.c_str(), nullptr) : nullptr;
  unlink(path.c_str());
  if (made) rmdir(dir);
  FILE *out = std::fopen("/dev/null", "w");
  if (log == nullptr || out == nullptr || bytes_per_report < 0) {
    if (log != nullptr) close(log_file::descriptor(log));
    if (out != nullptr) std::fclose(out);
    state.SkipWithError("can't open /dev/null or a log of its own");
    return;
  }
  std::setvbuf(out, stdout_buffer, _IOFBF, sizeof stdout_buffer);
  logfile = log;
  stdout = out;
  const int fd = log_file::descriptor(log);
  for (auto _ : state) {
    if (output::full()) {  // as the receive loop does before each datagram
      output::write_waiting();
      if (lseek(fd, 0, SEEK_END) > (off_t{64} << 20) && ftruncate(fd, 0) != 0) break;
    }
    ProcessPacket(buffer.data(), size);
  }
  output::write_waiting();
  stdout = saved_stdout;
  logfile = saved_log;
  std::fclose(out);
  close(fd);

  // Batches and status lines are written only when they fill, so the
  // per-datagram figure includes a share of their writes.
  const auto log_bytes =
      static_cast<double>(bytes_per_report) * static_cast<double>(state.iterations());
  state.counters["log_bytes_per_s"] =
      benchmark::Counter(static_cast<double>(log_bytes), benchmark::Counter::kIsRate);
  state.counters["log_bytes_per_dgram"] =
      benchmark::Counter(static_cast<double>(log_bytes), benchmark::Counter::kAvgIterations);
  state.counters["dgrams_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Udp(benchmark::State &state) { run(state, 17, 8); }
void BM_Tcp32ByteHeader(benchmark::State &state) { run(state, 6, 32); }

}  // namespace

BENCHMARK(BM_Udp)->ArgName("payload")->Arg(0)->Arg(64)->Arg(512)->Arg(1472)->Arg(65507);
BENCHMARK(BM_Tcp32ByteHeader)->ArgName("payload")->Arg(0)->Arg(512)->Arg(1448);

BENCHMARK_MAIN();
