// SPDX-License-Identifier: BSD-2-Clause
// One dump line read back: its hex column to bytes, its text column checked
// against them, by the same rule the monitor writes them with.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "report/dump_rule.h"

namespace pcap_log {

enum class DumpLine : std::uint8_t { ok, malformed, text_disagrees };

namespace dump_line_detail {

using report_text::kDumpBytesPerLine;
using report_text::kDumpGap;
using report_text::kDumpHexEnd;
using report_text::kDumpHexWidth;
using report_text::kDumpIndent;
using report_text::kDumpTextColumn;

// Uppercase hexadecimal digits to their value; anything else to 0xFF, whose
// high bits mark it. The monitor writes uppercase only.
constexpr std::array<std::uint8_t, 256> make_nibbles() {
  std::array<std::uint8_t, 256> t{};
  for (auto &v : t) v = 0xFF;
  for (unsigned c = '0'; c <= '9'; ++c) t[c] = static_cast<std::uint8_t>(c - '0');
  for (unsigned c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::uint8_t>(c - 'A' + 10);
  return t;
}
inline constexpr auto kNibble = make_nibbles();

constexpr std::array<char, 256> make_text() {
  std::array<char, 256> t{};
  for (unsigned b = 0; b < 256; ++b) {
    t[b] = report_text::is_dump_printable(static_cast<unsigned char>(b))
               ? static_cast<char>(b)
               : report_text::kDumpPlaceholder;
  }
  return t;
}
inline constexpr auto kText = make_text();

inline unsigned char at(const char *s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

}  // namespace dump_line_detail

// Bytes a dump line of `length` characters (its line feed left out) holds:
// a full line is 16, a short last line 1 to 15; 0 for no dump line's length.
constexpr unsigned dump_line_bytes(std::size_t length) {
  using namespace dump_line_detail;
  if (length == kDumpTextColumn + kDumpBytesPerLine) return kDumpBytesPerLine;
  if (length > kDumpTextColumn && length < kDumpTextColumn + kDumpBytesPerLine)
    return static_cast<unsigned>(length - kDumpTextColumn);
  return 0;
}

// Reads the dump line `s` of `length` characters into `out` (room for 16
// bytes), `k` = dump_line_bytes(length) of them, k > 0. Every character is
// checked: the spaces where the monitor writes spaces, two uppercase
// digits a byte, and each text character the one its byte is shown as.
inline DumpLine read_dump_line(const char *s, unsigned k, unsigned char *out) {
  using namespace dump_line_detail;
  unsigned spaces = 0;  // stays 0 while every space is a space
  unsigned digits = 0;  // stays below 16 while every digit is a digit
  unsigned text = 0;    // stays 0 while the text column agrees
  for (std::size_t i = 0; i < kDumpIndent; ++i) spaces |= at(s, i) ^ ' ';
  for (unsigned i = 0; i < k; ++i) {
    const std::size_t h = kDumpIndent + kDumpHexWidth * i;
    const unsigned hi = kNibble[at(s, h + 1)];
    const unsigned lo = kNibble[at(s, h + 2)];
    spaces |= at(s, h) ^ ' ';
    digits |= hi | lo;
    const auto b = static_cast<unsigned char>(hi << 4 | lo);
    out[i] = b;
    text |= static_cast<unsigned char>(kText[b]) ^ at(s, kDumpTextColumn + i);
  }
  for (std::size_t i = kDumpIndent + kDumpHexWidth * k; i < kDumpHexEnd + kDumpGap; ++i)
    spaces |= at(s, i) ^ ' ';
  if (spaces != 0 || digits > 0x0F) return DumpLine::malformed;
  return text == 0 ? DumpLine::ok : DumpLine::text_disagrees;
}

}  // namespace pcap_log
