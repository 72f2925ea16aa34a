// Report text buffer, its single write to the log, and decimal digits.
#include "report/report_text.h"

#include "report/report.h"

FILE *logfile = nullptr;

namespace report_text {

char out[kCapacity];

void emit(const char *p) {
  if (logfile == nullptr || p == out) return;
  // The log stream is unbuffered, so this is one write of the whole report.
  std::fwrite(out, 1, static_cast<std::size_t>(p - out), logfile);
}

char *spill(char *p) {
  emit(p);
  return out;
}

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

}  // namespace

char *put_uint(char *p, std::uint64_t value) {
  char digits[20];
  char *end = digits + sizeof digits;
  char *d = end;
  while (value >= 100) {
    const auto pair = static_cast<unsigned>(value % 100) * 2;
    value /= 100;
    d -= 2;
    d[0] = kDigitPairs[pair];
    d[1] = kDigitPairs[pair + 1];
  }
  if (value >= 10) {
    const auto pair = static_cast<unsigned>(value) * 2;
    d -= 2;
    d[0] = kDigitPairs[pair];
    d[1] = kDigitPairs[pair + 1];
  } else {
    *--d = static_cast<char>('0' + value);
  }
  const auto n = static_cast<std::size_t>(end - d);
  std::memcpy(p, d, n);
  return p + n;
}

}  // namespace report_text
