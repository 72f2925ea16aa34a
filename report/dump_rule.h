// SPDX-License-Identifier: BSD-2-Clause
// The dump rule: how a dump block's lines are laid out and which bytes its
// text column shows as themselves. Every way of building dump lines
// (report/dump.cpp) is made of these names, so a change of rule is an
// edit here.
#pragma once

#include <cstddef>

namespace report_text {

// A line: three spaces, " XX" for each of up to 16 bytes, three spaces for
// each missing byte of a short last line, nine spaces, the bytes as text,
// a line feed. The text column starts at the same place on every line.
inline constexpr std::size_t kDumpBytesPerLine = 16;
inline constexpr std::size_t kDumpIndent = 3;
inline constexpr std::size_t kDumpHexWidth = 3;  // a space and two hexadecimal digits
inline constexpr std::size_t kDumpGap = 9;
inline constexpr std::size_t kDumpHexEnd = kDumpIndent + kDumpHexWidth * kDumpBytesPerLine;
inline constexpr std::size_t kDumpTextColumn = kDumpHexEnd + kDumpGap;
inline constexpr std::size_t kDumpLineBytes = kDumpTextColumn + kDumpBytesPerLine + 1;

// The text column shows the bytes from 32 to 128 inclusive as themselves
// (127 and 128 too, on purpose, though they are not ASCII text) and every
// other byte as the placeholder.
inline constexpr unsigned char kDumpFirstShown = 32;
inline constexpr unsigned char kDumpLastShown = 128;
inline constexpr char kDumpPlaceholder = '.';
constexpr bool is_dump_printable(unsigned char b) {
  return b >= kDumpFirstShown && b <= kDumpLastShown;
}

// Bytes of a dump block of `n` bytes: full lines, then a short last line.
constexpr std::size_t dump_block_bytes(std::size_t n) {
  const std::size_t rest = n % kDumpBytesPerLine;
  return n / kDumpBytesPerLine * kDumpLineBytes + (rest == 0 ? 0 : kDumpTextColumn + rest + 1);
}

}  // namespace report_text
