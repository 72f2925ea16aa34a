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

// A full line of 16 bytes: every store has a fixed size and offset, so it
// compiles to straight-line code with no call.
char *dump_full_line(char *p, const unsigned char *data) {
  std::memcpy(p, kSpaces, 4);  // three spaces, and one more the first byte overwrites
  for (unsigned i = 0; i < 16; ++i) std::memcpy(p + 3 + 3 * i, kHex[data[i]].data(), 4);
  std::memcpy(p + 51, kSpaces, 9);
  for (unsigned i = 0; i < 16; ++i) p[60 + i] = kText[data[i]];
  p[76] = '\n';
  return p + kLineBytes;
}

// The short last line of 1 to 15 bytes: the gap of the missing bytes keeps
// the text column where it is on a full line. The gap goes in as one
// fixed-size store of the widest gap; the text column overwrites its excess.
char *dump_short_line(char *p, const unsigned char *data, unsigned k) {
  std::memcpy(p, kSpaces, 4);
  for (unsigned i = 0; i < k; ++i) std::memcpy(p + 3 + 3 * i, kHex[data[i]].data(), 4);
  // The last byte's store left its pad space in the gap, so refill the gap.
  std::memcpy(p + 3 + 3 * k, kSpaces, 15 * 3 + 9);
  p += 60;
  for (unsigned i = 0; i < k; ++i) p[i] = kText[data[i]];
  p[k] = '\n';
  return p + k + 1;
}

}  // namespace

char *dump_block(char *p, const unsigned char *data, int size) {
  if (size <= 0) return p;
  const auto n = static_cast<unsigned>(size);
  unsigned done = 0;
  for (; n - done >= 16; done += 16) {
    if (out_end - p < static_cast<std::ptrdiff_t>(kReserve)) p = spill(p);
    p = dump_full_line(p, data + done);
  }
  if (done < n) {
    if (out_end - p < static_cast<std::ptrdiff_t>(kReserve)) p = spill(p);
    p = dump_short_line(p, data + done, n - done);
  }
  return p;
}

}  // namespace report_text

void PrintData(const unsigned char *data, int size) {
  if (logfile == nullptr) return;
  report_text::emit(report_text::dump_block(report_text::out, data, size));
}
