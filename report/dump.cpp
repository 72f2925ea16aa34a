// Dump block: sixteen bytes a line in hexadecimal, then the same bytes as text.
#include <array>

#include "report/report.h"
#include "report/report_text.h"

namespace report_text {
namespace {

// The text column keeps 32 to 128 inclusive: 127 and 128 are written as the
// bytes themselves, not as points, and every other value becomes a point.
constexpr bool is_dump_printable(unsigned char b) { return b >= 32 && b <= 128; }

// " XX" for every byte value, padded to four bytes so that a line can be
// built with one fixed-size store per byte (each store overlaps the next).
constexpr std::array<std::array<char, 4>, 256> make_hex_table() {
  constexpr char kDigits[] = "0123456789ABCDEF";
  std::array<std::array<char, 4>, 256> table{};
  for (unsigned b = 0; b < 256; ++b) table[b] = {' ', kDigits[b >> 4], kDigits[b & 15], ' '};
  return table;
}

constexpr std::array<char, 256> make_text_table() {
  std::array<char, 256> table{};
  for (unsigned b = 0; b < 256; ++b) {
    table[b] = is_dump_printable(static_cast<unsigned char>(b)) ? static_cast<char>(b) : '.';
  }
  return table;
}

constexpr auto kHex = make_hex_table();
constexpr auto kText = make_text_table();

// Enough spaces for the widest gap: 15 missing bytes of 3, then 9.
constexpr char kSpaces[] = "                                                            ";
static_assert(sizeof kSpaces - 1 >= 15 * 3 + 9);

char *dump_line(char *p, const unsigned char *data, unsigned k) {
  std::memcpy(p, kSpaces, 4);  // three spaces, and one more the first byte overwrites
  p += 3;
  for (unsigned i = 0; i < k; ++i) {
    std::memcpy(p, kHex[data[i]].data(), 4);
    p += 3;
  }
  // Missing bytes of a short last line keep the text column in place.
  const unsigned gap = (16 - k) * 3 + 9;
  std::memcpy(p, kSpaces, gap);
  p += gap;
  for (unsigned i = 0; i < k; ++i) p[i] = kText[data[i]];
  p += k;
  *p++ = '\n';
  return p;
}

}  // namespace

char *dump_block(char *p, const unsigned char *data, int size) {
  if (size <= 0) return p;
  const auto n = static_cast<unsigned>(size);
  unsigned done = 0;
  for (; n - done >= 16; done += 16) {
    if (out_end - p < static_cast<std::ptrdiff_t>(kReserve)) p = spill(p);
    p = dump_line(p, data + done, 16);
  }
  if (done < n) {
    if (out_end - p < static_cast<std::ptrdiff_t>(kReserve)) p = spill(p);
    p = dump_line(p, data + done, n - done);
  }
  return p;
}

}  // namespace report_text

void PrintData(const unsigned char *data, int size) {
  if (logfile == nullptr) return;
  report_text::emit(report_text::dump_block(report_text::out, data, size));
}
