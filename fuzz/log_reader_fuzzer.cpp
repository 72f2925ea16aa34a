// SPDX-License-Identifier: BSD-2-Clause
// Fuzz target: udp_sniffer-pcap's log reader on hostile text.
//
// The input is the log. Its first byte also picks the size of the pieces
// it is fed in (1 to 256 bytes, or whole), so that lines cut between pieces
// are read as often as whole ones; the follower's calls come in between.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pcap/log_reader.h"

namespace {

void on_record(void * /*context*/, const unsigned char *datagram, std::size_t size,
               std::uint64_t /*line*/) {
  // Every byte of a record must be readable, and no record longer than a
  // datagram can be.
  if (size > pcap_log::kMaxDatagram) std::abort();
  unsigned sum = 0;
  for (std::size_t i = 0; i < size; ++i) sum += datagram[i];
  static volatile unsigned sink;
  sink = sum;
}

void on_skipped(void * /*context*/, std::uint64_t /*line*/, const char *why) {
  if (why == nullptr || why[0] == '\0') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t n) {
  static pcap_log::Reader *reader = pcap_log::new_reader({nullptr, on_record, on_skipped});
  if (reader == nullptr) std::abort();
  const std::size_t piece = n == 0 || data[0] == 0 ? n + 1 : data[0];
  const auto *text = reinterpret_cast<const char *>(data);
  for (std::size_t at = 0; at < n; at += piece) {
    const std::size_t size = n - at < piece ? n - at : piece;
    pcap_log::feed(reader, text + at, size);
    if (data[0] & 0x80) pcap_log::caught_up(reader);
  }
  if (n > 1 && data[1] == 'T') pcap_log::restart(reader);
  pcap_log::finish(reader);
  return 0;
}
