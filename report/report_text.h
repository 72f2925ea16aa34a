// SPDX-License-Identifier: BSD-2-Clause
// Report text: the pieces every report is built of, written at a cursor.
// Internal to report/; report.h declares the report operations.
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

// Room past the cursor for a dump line (with its overlapping stores' slack)
// or any run of fixed text; and for a whole report of the largest datagram,
// whose three blocks dump at most kMaxDatagram bytes and three short lines.
inline constexpr std::size_t kHeadroom = 4096;
inline constexpr std::size_t kCapacity =
    kDumpLineBytes * (kMaxDatagram / kDumpBytesPerLine + 3) + 2 * kHeadroom;
static_assert(kCapacity <= output::kReportRoom);

// Dump block of `size` bytes (none when size <= 0, at most kMaxDatagram).
using DumpBlock = char *(*)(char *p, const unsigned char *data, int size);

// How dump lines are built, the same text every way: from tables, with
// 16-byte shuffles (SSSE3), or two lines at a time (AVX2). A processor
// that has a way has those before it; dump_way gives any up to the fastest.
enum class DumpWay { tables, shuffles, paired_shuffles };
DumpWay fastest_dump_way();
DumpBlock dump_way(DumpWay way);

// The fastest way, chosen once at start-up (hidden: called without the GOT).
[[gnu::visibility("hidden")]] extern const DumpBlock dump_block;

// What every report ends with, from `p` in its open piece on: the dump
// blocks, each after its label line, of the IPv4 header, of the transport
// header (`header_len` bytes from offset `iph`) and of the payload, then the
// closing rule of 59 '#' with no line feed. The reports pass PrintData as
// `block`, so that this header needs none of report.h, which they define.
using Block = void (*)(const unsigned char *data, int size);
inline void dump_blocks(char *p, const unsigned char *datagram, unsigned iph,
                        const text::Piece &label, unsigned header_len, int payload, Block block) {
  // A view is never longer than a receive buffer; a payload past that,
  // which no receive can give, is cut there, so the report keeps to its room.
  payload = std::min(payload, kMaxDatagram - static_cast<int>(iph + header_len));
  output::end_report(put(p, "IP Header\n"));
  block(datagram, static_cast<int>(iph));
  output::end_report(put(output::begin_report(), label));
  block(datagram + iph, static_cast<int>(header_len));
  output::end_report(put(output::begin_report(), "Data Payload\n"));
  block(datagram + iph + header_len, payload);
  output::end_report(
      put(output::begin_report(), "\n###########################################################"));
}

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
// (RFC 791), so 0 to 60.
inline unsigned ip_header_bytes(const unsigned char *datagram) { return (datagram[0] & 0x0Fu) * 4; }
// Header reads keep to the header region: TCP's data offset counts at most
// 15 words, and the UDP and ICMP headers are 8 bytes.
static_assert(0x0F * 4 == kMaxIpv4HeaderBytes);
static_assert(15 * 4 == kMaxTcpHeaderBytes && 8 <= kMaxTcpHeaderBytes);

}  // namespace report_text
