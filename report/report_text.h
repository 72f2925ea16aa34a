// SPDX-License-Identifier: BSD-2-Clause
// Report text: the pieces every report is built of, written at a cursor.
// Internal to report/ (the status line borrows put and put_uint); the report
// operations themselves are declared in report.h, and the batch the reports
// are built in, in log_file.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "report/dump_rule.h"

namespace report_text {

// The largest datagram the receive loop can hand over.
inline constexpr int kMaxDatagram = 65536;
// Room kept free after the cursor for one dump line (with the slack of its
// overlapping stores) or for any run of fixed report text.
inline constexpr std::size_t kHeadroom = 4096;
// Room for a whole report of the largest datagram: its three dump blocks
// cover at most kMaxDatagram bytes plus at most three short last lines.
inline constexpr std::size_t kCapacity =
    kDumpLineBytes * (kMaxDatagram / kDumpBytesPerLine + 3) + 2 * kHeadroom;

template <std::size_t N>
inline char *put(char *p, const char (&text)[N]) {
  std::memcpy(p, text, N - 1);
  return p + (N - 1);
}

// Decimal digits of `value`. Most header fields are a byte or 16 bits, so
// those take the short roads: a byte is one store from a table, 16 bits one
// store of a word built with no branch. Either store may reach up to 8 bytes
// from `p`; the next piece of text overwrites what lies past the digits
// (the cursor always has room behind it).
char *put_u32(char *p, std::uint32_t value);
char *put_u64(char *p, std::uint64_t value);

// "00" to "99".
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// "0" to "255", each padded to 3 characters and followed by its length.
struct ByteText {
  char text[256][4];
};
constexpr ByteText make_byte_text() {
  ByteText t{};
  for (unsigned b = 0; b < 256; ++b) {
    unsigned n = 0;
    if (b >= 100) t.text[b][n++] = static_cast<char>('0' + b / 100);
    if (b >= 10) t.text[b][n++] = static_cast<char>('0' + b / 10 % 10);
    t.text[b][n++] = static_cast<char>('0' + b % 10);
    t.text[b][3] = static_cast<char>(n);
  }
  return t;
}
inline constexpr ByteText kByteText = make_byte_text();

// 256 to 65,535: all five digit places in one word, the first digit in the
// lowest byte, shifted down past the leading zeros. Checksums and
// identifications change from datagram to datagram, and a branch on their
// length would guess wrong every few.
inline char *put_u16(char *p, std::uint32_t value) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  const std::uint32_t rest = value % 10000;
  std::uint16_t middle;
  std::uint16_t last;
  std::memcpy(&middle, kDigitPairs + rest / 100 * 2, 2);
  std::memcpy(&last, kDigitPairs + rest % 100 * 2, 2);
  const std::uint64_t places =
      ('0' + value / 10000) | std::uint64_t{middle} << 8 | std::uint64_t{last} << 24;
  const unsigned digits = 3 + (value >= 1000) + (value >= 10000);
  const std::uint64_t word = places >> (8 * (5 - digits));
  std::memcpy(p, &word, 8);
  return p + digits;
#else
  return put_u32(p, value);
#endif
}

inline char *put_uint(char *p, std::uint64_t value) {
  if (value < 256) {
    std::memcpy(p, kByteText.text[value], 4);
    return p + kByteText.text[value][3];
  }
  if (value < 65536) return put_u16(p, static_cast<std::uint32_t>(value));
  if (value <= UINT32_MAX) return put_u32(p, static_cast<std::uint32_t>(value));
  return put_u64(p, value);
}

// How dump lines are built: from tables, or with 16-byte shuffles (SSSE3).
// The text is the same either way; set at start-up to the fastest the
// processor has, and by tests to run each way it has.
enum class DumpWay { tables, shuffles };
extern DumpWay dump_way;
DumpWay fastest_dump_way();

// Dump block of `size` bytes from `data` (nothing when size <= 0).
char *dump_block(char *p, const unsigned char *data, int size);

// What every report ends with: the dump blocks of the IPv4 header, of the
// transport header (after its `label`, `header_len` bytes from offset `iph`)
// and of the payload after it, each after its label line, then the closing
// rule of 59 '#' with no line feed.
template <std::size_t N>
inline char *dump_blocks(char *p, const unsigned char *datagram, unsigned iph,
                         const char (&label)[N], unsigned header_len, int payload) {
  p = put(p, "IP Header\n");
  p = dump_block(p, datagram, static_cast<int>(iph));
  p = put(p, label);
  p = dump_block(p, datagram + iph, static_cast<int>(header_len));
  p = put(p, "Data Payload\n");
  p = dump_block(p, datagram + iph + header_len, payload);
  return put(p, "\n###########################################################");
}

// Decoded IPv4 header section, from the first 20 bytes of the datagram.
char *ip_section(char *p, const unsigned char *datagram);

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

}  // namespace report_text
