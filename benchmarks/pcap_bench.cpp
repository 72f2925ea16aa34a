// SPDX-License-Identifier: BSD-2-Clause
// udp_sniffer-pcap's log reader against a plain line-by-line reference
// reader, on the same log text in memory, records to a pcap on /dev/null.
// The log is rendered by the monitor's own report code.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "output/log_file.h"
#include "output/output.h"
#include "pcap/log_reader.h"
#include "pcap/pcap_writer.h"
#include "report/datagram.h"
#include "report/report.h"

namespace {

constexpr std::size_t kLogBytes = std::size_t{64} << 20;
constexpr std::size_t kPiece = std::size_t{1} << 20;  // as the program reads

// A log of UDP reports with `payload`-byte payloads, `count` different
// datagrams, written by print_udp_packet to a log of its own and read back.
std::string render_log(unsigned payload, unsigned count) {
  char dir[] = "/tmp/pcap_bench_XXXXXX";
  if (mkdtemp(dir) == nullptr) return {};
  const std::string path = std::string(dir) + "/log.txt";
  LogStream *log = log_file::open(path.c_str(), nullptr);
  if (log == nullptr) return {};
  LogStream *saved = logfile;
  logfile = log;
  std::vector<unsigned char> d(kMaxDatagram, 0);
  const unsigned size = 28 + payload;
  for (unsigned n = 0; n < count; ++n) {
    const unsigned char ip[20] = {0x45,
                                  0,
                                  static_cast<unsigned char>(size >> 8),
                                  static_cast<unsigned char>(size),
                                  static_cast<unsigned char>(n >> 8),
                                  static_cast<unsigned char>(n),
                                  0x40,
                                  0,
                                  64,
                                  17,
                                  0x12,
                                  0x34,
                                  127,
                                  0,
                                  0,
                                  1,
                                  127,
                                  0,
                                  0,
                                  1};
    std::memcpy(d.data(), ip, sizeof ip);
    const unsigned char udp[8] = {0xBB,
                                  0x6C,
                                  0x27,
                                  0x0F,
                                  static_cast<unsigned char>((size - 20) >> 8),
                                  static_cast<unsigned char>(size - 20),
                                  0xAB,
                                  0xCD};
    std::memcpy(d.data() + 20, udp, sizeof udp);
    for (unsigned i = 0; i < payload; ++i) d[28 + i] = static_cast<unsigned char>(i * 7 + n);
    print_udp_packet(d.data(), static_cast<int>(size));
  }
  output::write_waiting();
  logfile = saved;
  close(log_file::descriptor(log));
  std::string text;
  if (FILE *f = std::fopen(path.c_str(), "rb")) {
    char chunk[1 << 16];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, got);
    std::fclose(f);
  }
  unlink(path.c_str());
  rmdir(dir);
  return text;
}

// The same reports over and over, up to kLogBytes of text.
const std::string &log_text(unsigned payload) {
  static std::string text;
  static unsigned made_for = ~0u;
  if (made_for != payload) {
    const std::string one = render_log(payload, 64);
    text.clear();
    while (text.size() < kLogBytes) text += one;
    made_for = payload;
  }
  return text;
}

struct Tally {
  pcap_file::Writer *writer;
  unsigned long long records = 0;
  unsigned long long bytes = 0;
  unsigned long long skipped = 0;
};

void on_record(void *context, const unsigned char *datagram, std::size_t size, std::uint64_t line) {
  auto *t = static_cast<Tally *>(context);
  ++t->records;
  t->bytes += size;
  pcap_file::put_record(t->writer, datagram, size, line);
}

void on_skipped(void *context, std::uint64_t /*line*/, const char * /*why*/) {
  ++static_cast<Tally *>(context)->skipped;
}

pcap_file::Writer writer;

int dev_null() {
  static const int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  return fd;
}

void report(benchmark::State &state, const Tally &t, std::size_t text_bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(text_bytes) * state.iterations());
  state.counters["records"] =
      static_cast<double>(t.records) / static_cast<double>(state.iterations());
  state.counters["record_bytes"] =
      static_cast<double>(t.bytes) / static_cast<double>(state.iterations());
  if (t.skipped != 0) state.SkipWithError("the reader skipped part of the monitor's own log");
}

// The converter's reader, fed as the program feeds it.
void BM_Reader(benchmark::State &state) {
  const std::string &text = log_text(static_cast<unsigned>(state.range(0)));
  Tally t{&writer};
  pcap_log::Reader *r = pcap_log::new_reader({&t, on_record, on_skipped});
  for (auto _ : state) {
    pcap_file::start(&writer, dev_null(), pcap_log::kMaxDatagram);
    for (std::size_t at = 0; at < text.size(); at += kPiece)
      pcap_log::feed(r, text.data() + at, std::min(kPiece, text.size() - at));
    pcap_log::finish(r);
    pcap_file::flush(&writer);
  }
  pcap_log::delete_reader(r);
  report(state, t, text.size());
}

// The reference: the plain way, one line at a time, the hex column of each
// dump line read with strtoul, a record at each closing rule. It checks
// nothing; it is the speed of the obvious reader.
void reference_read(const std::string &text, Tally &t) {
  std::vector<unsigned char> datagram;
  std::uint64_t line_number = 0;
  std::uint64_t banner = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(at, nl - at);
    at = nl + 1;
    ++line_number;
    if (line.rfind("****", 0) == 0) {
      datagram.clear();
      banner = line_number;
    } else if (line.rfind("    ", 0) == 0 && line.size() > 60) {
      const std::string hex = line.substr(3, 48);
      for (std::size_t i = 0; i + 3 <= hex.size(); i += 3) {
        const std::string pair = hex.substr(i + 1, 2);
        if (pair == "  ") break;
        datagram.push_back(static_cast<unsigned char>(std::strtoul(pair.c_str(), nullptr, 16)));
      }
    } else if (line == std::string(59, '#')) {
      ++t.records;
      t.bytes += datagram.size();
      pcap_file::put_record(t.writer, datagram.data(), datagram.size(), banner);
    }
  }
}

void BM_Reference(benchmark::State &state) {
  const std::string &text = log_text(static_cast<unsigned>(state.range(0)));
  Tally t{&writer};
  for (auto _ : state) {
    pcap_file::start(&writer, dev_null(), pcap_log::kMaxDatagram);
    reference_read(text, t);
    pcap_file::flush(&writer);
  }
  report(state, t, text.size());
}

}  // namespace

// Side by side for each payload: a DNS-sized datagram, a full Ethernet
// frame's worth, the largest.
BENCHMARK(BM_Reader)->ArgName("payload")->Arg(64)->Arg(1400)->Arg(65507)->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_Reference)
    ->ArgName("payload")
    ->Arg(64)
    ->Arg(1400)
    ->Arg(65507)
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
