// SPDX-License-Identifier: BSD-2-Clause
// ProcessPacket per datagram, with the log and standard output going to sinks
// that only count, so what is measured is classifying and formatting.
#define _GNU_SOURCE 1
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "capture/capture.h"
#include "report/report.h"

namespace {

// Bytes handed to each sink; the write function only adds them up.
long long log_sink_bytes = 0;
long long stdout_sink_bytes = 0;

ssize_t count_write(void *counter, const char *, size_t n) {
  *static_cast<long long *>(counter) += static_cast<long long>(n);
  return static_cast<ssize_t>(n);
}

FILE *open_sink(long long *counter) {
  cookie_io_functions_t io{};
  io.write = count_write;
  return fopencookie(counter, "w", io);
}

// A datagram laid out as the receive loop lays it out: at the front of a
// zero-filled 65,536-byte buffer.
std::vector<unsigned char> make_datagram(unsigned protocol, unsigned transport_header,
                                         unsigned payload) {
  std::vector<unsigned char> b(65536, 0);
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

  // Unbuffered like the real log, so each batch of reports is one call of
  // the sink; status lines reach standard output when their buffer fills.
  static char stdout_buffer[1 << 16];
  FILE *saved_log = logfile;
  FILE *saved_stdout = stdout;
  FILE *log = open_sink(&log_sink_bytes);
  FILE *out = open_sink(&stdout_sink_bytes);
  std::setvbuf(log, nullptr, _IONBF, 0);
  std::setvbuf(out, stdout_buffer, _IOFBF, sizeof stdout_buffer);
  logfile = log;
  stdout = out;
  log_sink_bytes = stdout_sink_bytes = 0;
  for (auto _ : state) ProcessPacket(buffer.data(), size);
  write_output();
  const auto log_bytes = static_cast<double>(log_sink_bytes);
  stdout = saved_stdout;
  logfile = saved_log;
  std::fclose(out);
  std::fclose(log);

  // Batches and status lines reach the sinks only when they fill, so the
  // per-datagram figure includes a share of their writes.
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
