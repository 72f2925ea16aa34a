// SPDX-License-Identifier: BSD-2-Clause
// Report text: the pieces every report is built of, written at a cursor.
// Internal to report/; the report operations themselves are declared in
// report.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "output/output.h"
#include "output/sizes.h"
#include "report/datagram.h"
#include "report/dump_rule.h"
#include "text/text.h"

namespace report_text {

using text::put;
using text::put_uint;

// Room kept free after the cursor for one dump line (with the slack of its
// overlapping stores) or for any run of fixed report text.
inline constexpr std::size_t kHeadroom = 4096;
// Room for a whole report of the largest datagram: its three dump blocks
// cover at most kMaxDatagram bytes plus at most three short last lines.
inline constexpr std::size_t kCapacity =
    kDumpLineBytes * (kMaxDatagram / kDumpBytesPerLine + 3) + 2 * kHeadroom;
static_assert(kCapacity <= output::kReportRoom);

// Dump block of `size` bytes from `data` (nothing when size <= 0), at most
// kMaxDatagram of them, which the room a report gets holds.
using DumpBlock = char *(*)(char *p, const unsigned char *data, int size);

// How dump lines are built: from tables, with 16-byte shuffles (SSSE3), or
// two lines at a time with 32-byte shuffles (AVX2). The text is the same
// every way. The ways are in order: a processor that has one has those
// before it; dump_way gives the builder of any way up to the fastest this
// processor has.
enum class DumpWay { tables, shuffles, paired_shuffles };
DumpWay fastest_dump_way();
DumpBlock dump_way(DumpWay way);

// The fastest way, chosen once at start-up, where the processor is known.
extern const DumpBlock dump_block;

// What every report ends with, from `p` in its open piece on: the dump
// blocks of the IPv4 header, of the transport header (after its label,
// `header_len` bytes from offset `iph`) and of the payload after it, each
// after its label line, then the closing rule of 59 '#' with no line feed.
struct Label {
  char text[16];  // padded, so that it goes in as one store
  std::size_t size;
};
void dump_blocks(char *p, const unsigned char *datagram, unsigned iph, const Label &label,
                 unsigned header_len, int payload);
template <std::size_t N>
constexpr Label label(const char (&text)[N]) {
  static_assert(N - 1 <= sizeof Label::text);
  Label l{};
  for (std::size_t i = 0; i + 1 < N; ++i) l.text[i] = text[i];
  l.size = N - 1;
  return l;
}

// Decoded IPv4 header section, from the first 20 bytes of the datagram.
char *ip_section(char *p, const unsigned char *datagram);

// A report's banner, as its first piece.
template <std::size_t N>
inline void banner(const char (&text)[N]) {
  output::end_report(put(output::begin_report(), text));
}

// Fields are built from bytes, never by casting the buffer to a header struct.
inline unsigned be16(const unsigned char *p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }
inline std::uint32_t be32(const unsigned char *p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

// Bytes left for a payload that starts `used` bytes into a datagram of
// `size` received bytes; zero when the headers claim more than arrived.
inline int bytes_after(int size, unsigned used) {
  const long long left = static_cast<long long>(size) - used;
  return left > 0 ? static_cast<int>(left) : 0;
}

// IPv4 header length in bytes: the low nibble of byte 0 counts 32-bit words
// (RFC 791), so it lies between 0 and 60.
inline unsigned ip_header_bytes(const unsigned char *datagram) { return (datagram[0] & 0x0Fu) * 4; }
static_assert(0x0F * 4 == kMaxIpv4HeaderBytes);
// A transport header the reports read, after the IPv4 header, keeps to the
// header region: TCP's data offset counts at most 15 words, and the UDP and
// ICMP headers are 8 bytes.
static_assert(15 * 4 == kMaxTcpHeaderBytes && 8 <= kMaxTcpHeaderBytes);

}  // namespace report_text
