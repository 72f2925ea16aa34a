// SPDX-License-Identifier: BSD-2-Clause
// Text at a cursor: fixed pieces and decimal digits, for the reports, the
// status line and the lines on standard error alike.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace text {

template <std::size_t N>
inline char *put(char *p, const char (&text)[N]) {
  std::memcpy(p, text, N - 1);
  return p + (N - 1);
}

// Fixed text of up to 16 bytes, padded so that it goes in as one store of
// all 16; the cursor moves past the text alone, and the next text
// overwrites the padding.
struct Piece {
  char text[16];
  std::size_t size;
};
template <std::size_t N>
constexpr Piece piece(const char (&text)[N]) {
  static_assert(N - 1 <= sizeof Piece::text);
  Piece piece{};
  for (std::size_t i = 0; i + 1 < N; ++i) piece.text[i] = text[i];
  piece.size = N - 1;
  return piece;
}
inline char *put(char *p, const Piece &piece) {
  std::memcpy(p, piece.text, sizeof piece.text);
  return p + piece.size;
}

// Decimal digits of `value`. Bytes and 16-bit values, most header fields,
// take one store each (put_uint), which may reach 8 bytes from `p`: the
// cursor always has room behind it, and the next text overwrites the rest.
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

}  // namespace text
